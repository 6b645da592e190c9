"""What the background update check's end-to-end tests share: the loopback-feed build of
Vellumo, an update feed served on loopback by this test process, and a private session bus
with or without a notification server double (dbusmock's notification_daemon template).

VELLUMO_FEED_BINARY names the build whose feed is http://127.0.0.1:VELLUMO_FEED_PORT/
vellumo/version.json; CTest passes both.
"""

import http.server
import json
import os
import socket
import subprocess
import threading
import time
import unittest

import dbus

import harness
from harness import poll

FEED_PATH = "/vellumo/version.json"
ITALIAN = "C'\u00e8 una versione nuova. Apri il programma per aggiornarlo con un clic."
ENGLISH = "A new version is out. Open the app to update with one click."
NOTIFICATIONS = "org.freedesktop.Notifications"


def feed_binary():
    path = os.environ.get("VELLUMO_FEED_BINARY")
    if not path or not os.access(path, os.X_OK):
        raise unittest.SkipTest("VELLUMO_FEED_BINARY does not name the loopback-feed Vellumo")
    return path


def feed_port():
    return int(os.environ.get("VELLUMO_FEED_PORT") or 0) or None


class Feed:
    """The update feed on 127.0.0.1: answers `body`, or, with body None, takes the request and
    never answers. Every request is recorded."""

    def __init__(self, port, body=None):
        self.body = body
        self.requests = []
        self.release = threading.Event()
        feed = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                feed.requests.append({"method": "GET", "path": self.path, "headers": dict(self.headers)})
                if feed.body is None:
                    feed.release.wait()
                    return
                data = feed.body.encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()


BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=%s</listen>
  <auth>EXTERNAL</auth>
  <servicedir>%s</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def notification_server_command(log):
    return ["/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon", "-l", log]


class PrivateBus:
    """A session bus of this test's own. Only the services this test names can be started on
    demand, so nothing of the machine's own desktop can answer for a notification server."""

    def __init__(self, folder, activatable_log=None):
        """With activatable_log, the bus starts the notification server double when it is
        first called (its calls logged there)."""
        os.makedirs(folder, exist_ok=True)
        socket_path = os.path.join(folder, "bus")
        services = os.path.join(folder, "services")
        os.makedirs(services, exist_ok=True)
        self.address = "unix:path=" + socket_path
        if activatable_log:
            with open(os.path.join(services, NOTIFICATIONS + ".service"), "w", encoding="utf-8") as f:
                f.write("[D-BUS Service]\nName=%s\nExec=%s\n"
                        % (NOTIFICATIONS, " ".join(notification_server_command(activatable_log))))
        config = os.path.join(folder, "bus.conf")
        with open(config, "w", encoding="utf-8") as f:
            f.write(BUS_CONFIG % (socket_path, services))
        # What the bus starts finds the bus through the usual variable.
        self.daemon = subprocess.Popen(["dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile"],
                                       env=dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.address),
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.started = [self.daemon]
        poll(lambda: os.path.exists(socket_path), 10, what="the private bus")
        self.connection = poll(self._connect, 10, what="a connection to the private bus")
        self.notifier = None

    def _connect(self):
        try:
            return dbus.bus.BusConnection(self.address)
        except dbus.DBusException:
            return None

    def name_owned(self, name):
        return bool(self.connection.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")
                    .NameHasOwner(name, dbus_interface="org.freedesktop.DBus"))

    def start_notification_server(self, log):
        """dbusmock's notification daemon on this bus; its calls are read back through the mock."""
        self.notifier = subprocess.Popen(
            notification_server_command(log), env=dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.address), stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        self.started.append(self.notifier)
        poll(lambda: self.name_owned(NOTIFICATIONS), 20, what="the notification server double on the bus")

    def notices(self):
        """The Notify calls the double received, as dicts, oldest first."""
        mock = dbus.Interface(self.connection.get_object(NOTIFICATIONS, "/org/freedesktop/Notifications"),
                              "org.freedesktop.DBus.Mock")
        notices = []
        for _, args in mock.GetMethodCalls("Notify"):
            app, replaces, icon, summary, body, actions, hints, timeout = args
            notices.append({"app": str(app), "summary": str(summary), "body": str(body),
                            "hints": {str(k): str(v) for k, v in hints.items()}})
        return notices

    def stop(self):
        self.connection.close()
        for process in reversed(self.started):
            harness.stop_process(process)


class MuteBus:
    """A bus address whose socket takes every connection and never says a word."""

    def __init__(self, folder):
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, "mute-bus")
        self.address = "unix:path=" + path
        self.listener = socket.socket(socket.AF_UNIX)
        self.listener.bind(path)
        self.listener.listen(8)
        self.connections = []
        self.thread = threading.Thread(target=self._take, daemon=True)
        self.thread.start()

    def _take(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            self.connections.append(connection)

    def stop(self):
        self.listener.shutdown(socket.SHUT_RDWR)
        self.listener.close()
        for connection in self.connections:
            connection.close()


class UpdateCase(harness.Case):
    """One background run's world: the loopback-feed Vellumo, a feed, a private bus."""

    PROGRAM = staticmethod(feed_binary)
    FEED = json.dumps({"version": "9.0"})  # None: a feed that never answers
    # "notifier": with the server double running; "activatable": the bus starts it when called;
    # "bare": none; "mute": a bus that never answers
    BUS = "notifier"

    def setUp(self):
        super().setUp()
        port = feed_port()
        if not port:
            raise unittest.SkipTest("VELLUMO_FEED_PORT does not name the feed's port")
        self.feed = Feed(port, self.FEED)
        self.addCleanup(self.feed.stop)
        folder = os.path.join(self.tmp, "bus")
        if self.BUS == "mute":
            self.bus = MuteBus(folder)
        else:
            # Logged in the test's folder: a server the bus started is then found and ended
            # with the test's other leftovers.
            self.bus = PrivateBus(folder, os.path.join(self.tmp, "activated.log") if self.BUS == "activatable" else None)
        self.addCleanup(self.bus.stop)
        if self.BUS == "notifier":
            self.bus.start_notification_server(os.path.join(self.output, "notifications.log"))

    def expect_port_free(self):
        # The background mode never touches the server's port, and other tests may hold it.
        pass

    def check_update(self, *arguments, language="it_IT"):
        """Starts one background run on the private bus with `language` first."""
        env = self.environment(DBUS_SESSION_BUS_ADDRESS=self.bus.address, LANGUAGE=language, LANG="C.UTF-8")
        for name in ("LC_ALL", "LC_MESSAGES"):
            env.pop(name, None)
        return self.launch("--check-update", *arguments, env=env)

    def defaults(self):
        try:
            with open(self.frames_file, encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def notified_version(self):
        for line in self.defaults().splitlines():
            if line.startswith("notifiedVersion="):
                return line.split("=", 1)[1]
        return None

    def elapsed(self, process):
        return time.monotonic() - process.started_at
