"""What the end-to-end tests share: a private X display, a bundle around the real Vellumo with a
stand-in runtime, the program's window, screenshots and which page they show, and a cleanup
that ends only the processes a test started, by their id.

Run by /usr/bin/python3 (Debian's PIL and numpy). VELLUMO_BINARY names the built program,
VELLUMO_E2E_OUTPUT the folder for screenshots and logs; CTest passes both.
"""

import contextlib
import io
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import numpy
from PIL import Image

PORT = 4860
SCREEN = (1920, 1080)
HERE = os.path.dirname(os.path.abspath(__file__))
VERSION = "7.3.1-e2e"

# The status pages' colours, and the stand-in home page's.
BACKGROUND = (0xEC, 0xEC, 0xEC)
HOME_COLOUR = (0x1F, 0x7A, 0x4D)


def binary():
    path = os.environ.get("VELLUMO_BINARY")
    if not path or not os.access(path, os.X_OK):
        raise unittest.SkipTest("VELLUMO_BINARY does not name the built Vellumo")
    return path


def poll(check, timeout, interval=0.05, what="condition"):
    """check() until it gives something true, or fail after timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        result = check()
        if result:
            return result
        if time.monotonic() >= deadline:
            raise AssertionError("timed out after %.1f s waiting for %s" % (timeout, what))
        time.sleep(interval)


def pid_alive(pid):
    """True while pid exists and is not a zombie."""
    try:
        with open("/proc/%d/stat" % pid, encoding="ascii", errors="replace") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return False


def cmdline(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        return ""


def listeners_on_port():
    """Ids of the processes listening on the port, through the same lsof the program uses."""
    out = subprocess.run(["/usr/bin/lsof", "-ti", "tcp:%d" % PORT, "-sTCP:LISTEN"],
                         capture_output=True, text=True).stdout
    return [int(line) for line in out.split() if line.strip().isdigit()]


def port_answers():
    with contextlib.closing(socket.socket()) as s:
        s.settimeout(0.5)
        return s.connect_ex(("127.0.0.1", PORT)) == 0


class Display:
    """A private Xvfb screen of 1920×1080, so no other window of the machine gets in the way."""

    def __init__(self):
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "%dx%dx24" % SCREEN, "-nolisten", "tcp",
             "-noreset"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as r:
            number = r.readline().strip()
        if not number:
            self.process.kill()
            self.process.wait()
            raise RuntimeError("Xvfb did not start")
        self.name = ":" + number

    def run(self, *command, check=True):
        return subprocess.run(command, env=dict(os.environ, DISPLAY=self.name), capture_output=True, text=True,
                              check=check, timeout=30)

    def screenshot(self):
        png = subprocess.run(["import", "-display", self.name, "-window", "root", "png:-"], capture_output=True,
                             check=True, timeout=30).stdout
        return Image.open(io.BytesIO(png)).convert("RGB")

    def stop(self):
        stop_process(self.process)


def stop_process(process, grace=5.0):
    """End one process this test started, by its id: SIGTERM, then SIGKILL after the grace."""
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(grace)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


class Bundle:
    """bin/Vellumo beside share/vellumo/ with an Info.json and a stand-in `node`."""

    def __init__(self, root, record, version=VERSION, program=None, **standin):
        self.root = root
        self.bin = os.path.join(root, "bin", "Vellumo")
        self.resources = os.path.join(root, "share", "vellumo")
        self.node = os.path.join(self.resources, "node")
        self.script = os.path.join(self.resources, "app", "server.mjs")
        os.makedirs(os.path.dirname(self.bin))
        os.makedirs(os.path.dirname(self.script))
        try:
            os.link(program or binary(), self.bin)
        except OSError:
            shutil.copy2(program or binary(), self.bin)
        with open(os.path.join(self.resources, "Info.json"), "w", encoding="utf-8") as f:
            json.dump({"CFBundleName": "Vellumo", "CFBundleShortVersionString": version}, f)
        with open(self.script, "w", encoding="utf-8") as f:
            f.write("// never run: the stand-in runtime answers in its place\n")
        shutil.copy(os.path.join(HERE, "standin.py"), self.node)
        os.chmod(self.node, 0o755)
        self.configure(record=record, version=version, **standin)

    def configure(self, **standin):
        with open(os.path.join(self.resources, "standin.json"), "w", encoding="utf-8") as f:
            json.dump(standin, f)


def built_resources():
    """The build's own resource folder (the real web application and runtime), or skip."""
    path = os.environ.get("VELLUMO_RESOURCES")
    if not path or not os.path.isfile(os.path.join(path, "app", "server.mjs")):
        raise unittest.SkipTest("VELLUMO_RESOURCES does not name a build with the web application")
    return path


class RealBundle:
    """bin/Vellumo beside a copy of the build's resources: the real runtime and web application."""

    def __init__(self, root):
        resources = built_resources()
        self.root = root
        self.bin = os.path.join(root, "bin", "Vellumo")
        self.resources = os.path.join(root, "share", "vellumo")
        os.makedirs(os.path.dirname(self.bin))
        os.makedirs(self.resources)
        try:
            os.link(binary(), self.bin)
        except OSError:
            shutil.copy2(binary(), self.bin)
        shutil.copytree(os.path.join(resources, "app"), os.path.join(self.resources, "app"), symlinks=True)
        shutil.copy(os.path.join(resources, "Info.json"), self.resources)
        os.symlink(os.path.realpath(os.path.join(resources, "node")), os.path.join(self.resources, "node"))
        with open(os.path.join(self.resources, "Info.json"), encoding="utf-8") as f:
            self.version = json.load(f)["CFBundleShortVersionString"]


def page_area(image):
    """The part of a window's image that the web view shows: without the menu bar above it, and
    without what lies beyond the window (a framed window's reported place can be off by its
    border): the rows and columns that are mostly of a page's colour."""
    rgb = numpy.asarray(image, dtype=numpy.int32)
    page_coloured = numpy.all(rgb == BACKGROUND, axis=2) | numpy.all(rgb == HOME_COLOUR, axis=2)
    rows = numpy.flatnonzero(page_coloured.mean(axis=1) > 0.5)
    columns = numpy.flatnonzero(page_coloured.mean(axis=0) > 0.5)
    if rows.size == 0 or columns.size == 0:
        return image
    return image.crop((int(columns[0]), int(rows[0]), int(columns[-1]) + 1, int(rows[-1]) + 1))


def classify(image):
    """Which page a window's image shows: "ready" (the stand-in home page), "waiting", "busy",
    "error", or "other" (blank, half drawn, anything else).

    The status pages share their light grey background and differ in their text: the waiting
    page's is grey only, the error page's near-black only, the busy page's both, with the grey
    sentence on a line of its own. So the text is cut into lines (runs of rows that hold text
    pixels) and each line is called dark or grey by its darkest pixel.
    """
    rgb = numpy.asarray(page_area(image), dtype=numpy.int32)
    total = rgb.shape[0] * rgb.shape[1]
    if numpy.all(rgb == HOME_COLOUR, axis=2).sum() > 0.95 * total:
        return "ready"
    if numpy.all(rgb == BACKGROUND, axis=2).sum() < 0.9 * total:
        return "other"
    text = numpy.abs(rgb - BACKGROUND).max(axis=2) > 10
    luminance = (rgb[..., 0] * 299 + rgb[..., 1] * 587 + rgb[..., 2] * 114) // 1000
    darkest_per_row = numpy.where(text, luminance, 256).min(axis=1)
    lines = []
    for darkest in darkest_per_row:
        if darkest < 256:
            if lines and lines[-1][1]:
                lines[-1][0] = min(lines[-1][0], darkest)
            else:
                lines.append([darkest, True])
        elif lines:
            lines[-1][1] = False
    darkest_of_lines = [d for d, _ in lines]
    dark = sum(1 for d in darkest_of_lines if d < 0x50)
    grey = sum(1 for d in darkest_of_lines if 0x70 <= d <= 0xA0)
    if not lines or dark + grey < len(lines):
        return "other"
    if dark and grey:
        return "busy"
    if dark:
        return "error"
    return "waiting"


class Case(unittest.TestCase):
    """One test's world: its own folder, HOME and XDG folders, X display and bundle."""

    STANDIN = {}  # the bundled stand-in's settings for the class; a test may reconfigure
    PROGRAM = None  # the Vellumo to bundle; None: VELLUMO_BINARY

    def setUp(self):
        self.output = os.path.join(os.environ.get("VELLUMO_E2E_OUTPUT") or tempfile.gettempdir(),
                                   self.id().split(".", 1)[-1])
        shutil.rmtree(self.output, ignore_errors=True)
        os.makedirs(self.output)
        self.tmp = tempfile.mkdtemp(prefix="vellumo-e2e-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.home = os.path.join(self.tmp, "home")
        self.data_home = os.path.join(self.home, ".local", "share")
        self.config_home = os.path.join(self.home, ".config")
        self.runtime = os.path.join(self.tmp, "runtime")
        self.record = os.path.join(self.tmp, "record")
        for folder in (self.data_home, self.config_home, self.runtime, self.record):
            os.makedirs(folder)
        os.chmod(self.runtime, 0o700)
        self.support = os.path.join(self.data_home, "Vellumo")
        self.server_log = os.path.join(self.support, "server.log")
        self.frames_file = os.path.join(self.config_home, "Vellumo", "defaults.ini")

        self.started = []  # Popen objects of this test, ended in reverse order
        self.addCleanup(self.end_started)
        self.expect_port_free()
        self.display = Display()
        self.addCleanup(self.display.stop)
        self.bundle = Bundle(os.path.join(self.tmp, "bundle"), self.record,
                             program=self.PROGRAM() if self.PROGRAM else None, **self.STANDIN)

    # --- processes -------------------------------------------------------------------------

    def environment(self, **changes):
        env = dict(os.environ)
        for name in ("VL_DATA", "STANDIN_CONFIG", "WAYLAND_DISPLAY", "XDG_DATA_HOME", "XDG_CONFIG_HOME",
                     "XDG_CACHE_HOME"):
            env.pop(name, None)
        env.update(HOME=self.home, XDG_DATA_HOME=self.data_home, XDG_CONFIG_HOME=self.config_home,
                   XDG_CACHE_HOME=os.path.join(self.home, ".cache"), XDG_RUNTIME_DIR=self.runtime,
                   DISPLAY=self.display.name, GDK_BACKEND="x11", NO_AT_BRIDGE="1",
                   PWD=self.home)
        env.update(changes)
        return env

    def launch(self, *arguments, env=None, name="vellumo"):
        """Start the bundle's Vellumo; its standard streams go to files in the output folder."""
        runs = sum(1 for p in self.started if getattr(p, "name", None) == name)
        label = name if runs == 0 else "%s-%d" % (name, runs + 1)
        out = open(os.path.join(self.output, label + ".stdout"), "wb")
        err = open(os.path.join(self.output, label + ".stderr"), "wb")
        self.addCleanup(out.close)
        self.addCleanup(err.close)
        process = subprocess.Popen([self.bundle.bin, *arguments], env=env or self.environment(), stdout=out,
                                   stderr=err, stdin=subprocess.DEVNULL, cwd=self.home)
        process.name = name
        process.stderr_path = err.name
        process.started_at = time.monotonic()
        self.started.append(process)
        return process

    def start_listener(self, **standin):
        """A server on the port that this test starts itself, not through Vellumo."""
        config = os.path.join(self.tmp, "listener.json")
        with open(config, "w", encoding="utf-8") as f:
            json.dump(dict(record=self.record, name="listener", **standin), f)
        process = subprocess.Popen(
            ["/usr/bin/python3", "-I", "-S", os.path.join(HERE, "standin.py")],
            env=dict(self.environment(), STANDIN_CONFIG=config), stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        # One that ignores SIGTERM would only make the cleanup wait.
        process.grace = 0 if standin.get("ignore_term") else 5.0
        # Reaped the moment it ends, as a server left by an earlier run would be by init: a
        # zombie still passes Vellumo's existence test and would stretch its wait to 3 s.
        threading.Thread(target=process.wait, daemon=True).start()
        self.started.append(process)
        poll(lambda: self.events("listening", name="listener"), 10, what="the test's listener")
        return process

    def own_leftovers(self):
        """Processes started for this test that outlived Vellumo (stand-ins, which run from the
        test's own folder): found by that folder in their command line, never by name."""
        pids = []
        for entry in os.listdir("/proc"):
            if entry.isdigit() and int(entry) != os.getpid() and self.tmp + "/" in cmdline(int(entry)):
                if pid_alive(int(entry)):
                    pids.append(int(entry))
        return pids

    def end_started(self):
        for process in reversed(self.started):
            stop_process(process, getattr(process, "grace", 5.0))
        for pid in self.own_leftovers():
            os.kill(pid, signal.SIGKILL)
        poll(lambda: not self.own_leftovers(), 5, what="this test's stand-ins to end")

    def expect_port_free(self):
        """Nothing of an earlier test may hold the port; someone else's process is waited for."""
        try:
            poll(lambda: not listeners_on_port(), 15, interval=0.2, what="port %d to be free" % PORT)
        except AssertionError:
            pids = listeners_on_port()
            self.fail("port %d is taken by %s, not started by this test"
                      % (PORT, ", ".join("%d (%s)" % (p, cmdline(p)) for p in pids)))

    def wait_exit(self, process, timeout):
        try:
            return process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.fail("Vellumo (pid %d) still running after %.1f s" % (process.pid, timeout))

    def start_window_manager(self):
        """openbox on this test's display: moves, resizes and closes become the user's kind."""
        wm = subprocess.Popen(["openbox", "--sm-disable"], env=self.environment(), stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
        self.addCleanup(stop_process, wm)
        poll(lambda: "window id" in self.display.run("xprop", "-root", "_NET_SUPPORTING_WM_CHECK",
                                                     check=False).stdout, 10, what="openbox")

    def managed(self, window):
        return "=" in self.display.run("xprop", "-id", str(window), "_NET_FRAME_EXTENTS", check=False).stdout

    def start_and_show_managed(self, *arguments, **kwargs):
        process, window = self.start_and_show(*arguments, **kwargs)
        poll(lambda: self.managed(window), 10, what="openbox to frame the window")
        return process, window

    def close_window(self):
        """The window manager's close, as the title bar's button gives it (WM_DELETE_WINDOW)."""
        self.display.run("wmctrl", "-c", "Vellumo")

    def bus_name_owned(self):
        """Whether the application's name is taken on the session bus (GtkApplication's)."""
        out = subprocess.run(
            ["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
             "--method", "org.freedesktop.DBus.NameHasOwner", "org.vellumo.Vellumo"],
            capture_output=True, text=True, timeout=10, check=True).stdout.strip()
        self.assertIn(out, ("(true,)", "(false,)"))
        return out == "(true,)"

    # --- the stand-ins' records ------------------------------------------------------------

    def events(self, kind=None, **match):
        try:
            with open(os.path.join(self.record, "events.jsonl"), encoding="utf-8") as f:
                entries = [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []
        return [e for e in entries if (kind is None or e["event"] == kind)
                and all(e.get(k) == v for k, v in match.items())]

    def clear_events(self):
        with open(os.path.join(self.record, "events.jsonl"), "w", encoding="utf-8"):
            pass

    def probes(self):
        return self.events("request", path="/api/whoami")

    # --- the window ------------------------------------------------------------------------

    def windows(self):
        result = self.display.run("xdotool", "search", "--onlyvisible", "--name", "^Vellumo$", check=False)
        return [int(w) for w in result.stdout.split()]

    def wait_window(self, timeout=20):
        return poll(lambda: (lambda w: w[0] if len(w) == 1 else None)(self.windows()), timeout,
                    what="one visible window titled Vellumo")

    def geometry(self, window):
        out = self.display.run("xdotool", "getwindowgeometry", "--shell", str(window)).stdout
        values = dict(line.split("=", 1) for line in out.split())
        return tuple(int(values[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))

    def page(self, window):
        """(page name, window image) of what the window shows now."""
        x, y, w, h = self.geometry(window)
        image = self.display.screenshot().crop((x, y, x + w, y + h))
        return classify(image), image

    def wait_page(self, window, expected, timeout, save_as=None):
        """Poll screenshots until the window shows expected; keep the last one for people."""
        last = []

        def check():
            last[:] = self.page(window)
            return last[0] == expected

        try:
            poll(check, timeout, interval=0.2, what="the %s page (last seen: %s)" % (expected, "%s"))
        except AssertionError as error:
            raise AssertionError(str(error) % (last[0] if last else "nothing")) from None
        finally:
            if last:
                last[1].save(os.path.join(self.output, (save_as or expected) + ".png"))
        return last[1]

    def assert_page_now(self, window, expected, save_as):
        name, image = self.page(window)
        image.save(os.path.join(self.output, save_as + ".png"))
        self.assertEqual(name, expected, "window shows %s, see %s.png" % (name, save_as))

    def start_and_show(self, *arguments, **kwargs):
        process = self.launch(*arguments, **kwargs)
        return process, self.wait_window()
