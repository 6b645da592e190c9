"""The real Vellumo when things go wrong around it: a server that dies, hangs or trickles, two
copies at once, no session bus, folders it cannot write, a full disk under its defaults, and
ends by signal at any moment of its start."""

import configparser
import contextlib
import ctypes
import json
import os
import random
import signal
import sqlite3
import subprocess
import time
import unittest
import urllib.request

import harness
import update_world
from harness import PORT, VERSION, poll


def gaps(events):
    return [b["t"] - a["t"] for a, b in zip(events, events[1:])]


def descendants(pid):
    """Ids of every living process below pid, from /proc's parent links."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry, encoding="ascii", errors="replace") as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(parent, []).append(int(entry))
    found, queue = [], [pid]
    while queue:
        for child in children.get(queue.pop(), []):
            found.append(child)
            queue.append(child)
    return [p for p in found if harness.pid_alive(p)]


def local_request(path, body=None, timeout=5):
    """A request to the local server as the shell makes it: no proxy, no Origin."""
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    data = None if body is None else json.dumps(body).encode()
    with opener.open(urllib.request.Request("http://127.0.0.1:%d%s" % (PORT, path), data=data), timeout=timeout) as r:
        return json.load(r)


CLONE_NEWNS = 0x00020000


def private_mounts():
    """Gives this test process (and what it starts from now on) a mount table of its own, so a
    file system it mounts is seen by no one else and goes with it however it ends. False when
    the system does not allow it: the mounts are then made in the shared table."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNS) != 0:
        return False
    return subprocess.run(["mount", "--make-rprivate", "/"], capture_output=True).returncode == 0


class Mounts:
    """File systems mounted for one test inside its own folder, and taken away at its end.
    Without the right to mount, a test that needs one is skipped."""

    private = None  # whether this process has its own mount table (tried once)

    def __init__(self, case):
        self.case = case
        self.points = []
        case.addCleanup(self.unmount_all)
        if os.geteuid() == 0 and Mounts.private is None:
            Mounts.private = private_mounts()

    def tmpfs(self, where, size):
        os.makedirs(where, exist_ok=True)
        if os.geteuid() != 0:
            raise unittest.SkipTest("mounting a small file system needs root")
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%s,mode=0755" % size, "vellumo-e2e", where],
                              capture_output=True, text=True)
        if done.returncode != 0:
            raise unittest.SkipTest("cannot mount a tmpfs here: " + done.stderr.strip())
        self.points.append(where)

    def read_only(self, where):
        """Makes a folder this test mounted read-only (even root cannot write it then)."""
        subprocess.run(["mount", "-o", "remount,ro", where], check=True, capture_output=True)

    def unmount_all(self):
        # What runs from there must end before its file system can go.
        self.case.end_started()
        for where in reversed(self.points):
            if subprocess.run(["umount", where], capture_output=True).returncode != 0:
                subprocess.run(["umount", "-l", where], capture_output=True)
        self.points.clear()


def unwritable_folder(case, mounts, where, populate=None):
    """`where` as a folder that nobody can write: a read-only tmpfs for root (whom permissions
    do not stop), mode 0555 for anyone else. populate(where) fills it first."""
    if os.geteuid() == 0:
        mounts.tmpfs(where, "1m")
        if populate:
            populate(where)
        mounts.read_only(where)
    else:
        os.makedirs(where, exist_ok=True)
        if populate:
            populate(where)
        for folder, subfolders, _ in os.walk(where):
            os.chmod(folder, 0o555)
        case.addCleanup(lambda: [os.chmod(f, 0o755) for f, _, _ in os.walk(where)])
    with contextlib.suppress(OSError):
        with open(os.path.join(where, ".probe"), "w"):
            pass
        case.skipTest("%s stayed writable" % where)


def key_file(path):
    keys = configparser.ConfigParser(interpolation=None)
    keys.optionxform = str
    with open(path, encoding="utf-8") as f:
        keys.read_file(f)
    return keys


def fill_up(case, folder):
    """Fills the file system of folder until not one more block fits; gives the filler's path."""
    filler = os.path.join(folder, "filler")
    with open(filler, "wb", buffering=0) as f:
        with contextlib.suppress(OSError):
            while True:
                f.write(b"\0" * 4096)
    room = os.path.join(folder, "room")
    with case.assertRaises(OSError):
        with open(room, "wb") as f:
            f.write(b"x" * 4096)
            f.flush()
            os.fsync(f.fileno())
    with contextlib.suppress(FileNotFoundError):
        os.remove(room)
    return filler


SAVED_DEFAULTS = b"[Window Frames]\nmain=300 120 1200 760\n\n[Defaults]\nnotifiedVersion=6.4\n"


class ServerCrash(harness.Case):
    """The server dies a second after the home page was served."""

    STANDIN = {"crash_after": 1.0}

    def test_window_stays_nothing_respawns_and_quit_is_clean(self):
        process, window = self.start_and_show()
        self.wait_page(window, "ready", timeout=15)
        [start] = self.events("start")
        poll(lambda: self.events("exit", reason="crash"), 5, what="the server to crash")
        poll(lambda: not harness.pid_alive(start["pid"]), 5, what="the crashed server to be gone")
        time.sleep(3)
        self.assertIsNone(process.poll(), "Vellumo ended with its server")
        self.assertEqual(self.windows(), [window])
        self.assert_page_now(window, "ready", "after-the-crash")
        self.assertEqual(len(self.events("start")), 1, "the server was started again")
        self.assertEqual(harness.listeners_on_port(), [])
        probes = len(self.probes())
        process.send_signal(signal.SIGTERM)
        self.assertEqual(self.wait_exit(process, 10), 0)
        self.assertEqual(len(self.probes()), probes, "probed after the decision")
        with open(process.stderr_path, encoding="utf-8", errors="replace") as f:
            logged = f.read()
        self.assertNotIn("CRITICAL", logged)
        self.assertNotIn("server: ", logged)


class HungServer(harness.Case):
    """A server that takes every identity request and never answers it, listening before
    Vellumo starts, so that every probe reaches it."""

    def test_each_probe_takes_its_one_second_and_the_error_page_comes_at_the_end(self):
        self.start_listener(hang_whoami=True)
        process, window = self.start_and_show()
        time.sleep(max(0, process.started_at + 40 - time.monotonic()))
        self.assert_page_now(window, "waiting", "waiting-at-40s")
        # 61 probes of 1 s each, 0.25 s apart: about 76 s.
        self.wait_page(window, "error", timeout=process.started_at + 90 - time.monotonic())
        shown = time.monotonic() - process.started_at
        time.sleep(1.5)
        probes = self.probes()
        spans = gaps(probes)
        self.assertEqual(len(probes), 61, ["%.2f" % g for g in spans])
        self.assertGreaterEqual(min(spans), 1.2, "a probe gave up before its second")
        self.assertLess(max(spans), 1.8, "a probe waited beyond its second")
        self.assertGreaterEqual(shown, 74)
        self.assertLess(shown - (probes[-1]["t"] - probes[0]["t"]), 8, "the error page came late after the last probe")
        self.assertIsNone(process.poll())
        process.send_signal(signal.SIGTERM)
        self.assertEqual(self.wait_exit(process, 10), 0)


class TricklingServer(harness.Case):
    """The first identity replies come slowly or never end; the rest at once. The probe's one
    second bounds the whole reply, and a reply that never ends is cut at its size limit."""

    CASES = {
        # mode, trickled replies, seconds between bytes, probes before the window is ready,
        # (shortest, longest) span between those probes
        "status line and headers a byte at a time": ("headers", 3, 0.1, 4, (1.2, 1.8)),
        "body a byte at a time": ("body", 3, 0.1, 4, (1.2, 1.8)),
        "body without end": ("endless", 3, 0, 4, (0.24, 0.9)),
        "whole reply within the second": ("body", 1, 0.005, 1, None),
    }

    def test_slow_and_endless_replies_cost_a_try_each(self):
        for what, (mode, replies, step, probes, span) in self.CASES.items():
            with self.subTest(what):
                self.clear_events()
                self.bundle.configure(record=self.record, version=VERSION,
                                      trickle={"mode": mode, "replies": replies, "step": step})
                process, window = self.start_and_show()
                try:
                    self.wait_page(window, "ready", timeout=15, save_as="ready-" + mode)
                    time.sleep(1)
                    seen = self.probes()
                    self.assertEqual(len(seen), probes)
                    if span:
                        self.assertGreaterEqual(min(gaps(seen)), span[0])
                        self.assertLess(max(gaps(seen)), span[1])
                        # The window let go of each slow reply: the server saw its writes fail.
                        poll(lambda: len(self.events("trickle cut")) == replies, 10,
                             what="the server to see %d replies cut off" % replies)
                    self.assertEqual(len(self.events("request", path="/")), 1)
                finally:
                    harness.stop_process(process)
                    self.end_started()
                self.assertEqual(process.returncode, 0)


NOBODY = 65534

# A server run as another user that answers as anyone could: with this copy's folder.
IMPOSTOR = r"""
import http.server, json, sys
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path == "/api/whoami":
            body, kind = json.dumps({"data": sys.argv[1], "version": sys.argv[2]}).encode(), "application/json"
        else:
            body, kind = b"<!doctype html><body style='margin:0;height:100vh;background:#1f7a4d'></body>", "text/html"
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
http.server.ThreadingHTTPServer(("127.0.0.1", 4860), Handler).serve_forever()
"""


class AnotherUsersServer(harness.Case):
    """Another user of the machine took the port first and names this copy's folder in its
    identity reply, with this copy's version or an old one. It is never taken for this copy's
    server: the window ends on the busy page, and nothing of the other user is signalled."""

    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("a server of another user needs root to start")
        if subprocess.run(["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups", "true"],
                          capture_output=True).returncode != 0:
            self.skipTest("setpriv cannot change the user here")

    def test_busy_page_whatever_version_it_names(self):
        for version in (VERSION, "0.9-old"):
            with self.subTest(version=version):
                self.clear_events()
                impostor = subprocess.Popen(
                    ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups",
                     "/usr/bin/python3", "-I", "-S", "-c", IMPOSTOR, self.support, version],
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd="/")
                self.started.append(impostor)
                poll(harness.port_answers, 10, what="the other user's server")
                process, window = self.start_and_show()
                try:
                    self.wait_page(window, "busy", timeout=12, save_as="busy-" + version)
                    time.sleep(1)
                    self.assert_page_now(window, "busy", "still-busy-" + version)
                    self.assertIsNone(impostor.poll(), "the other user's server was ended")
                    # The one server this copy started found the port taken; none came after it.
                    self.assertEqual(len(self.events("start")), 1)
                finally:
                    harness.stop_process(process)
                    self.end_started()
                self.assertEqual(process.returncode, 0)


class TwoAtOnce(harness.Case):
    """Two launches within a moment of each other under one user and one session bus."""

    ROUNDS = int(os.environ.get("VELLUMO_E2E_ROUNDS") or 4)

    def setUp(self):
        if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
            self.skipTest("no session bus: every launch is its own first (run under dbus-run-session)")
        super().setUp()

    def test_one_window_and_one_server(self):
        for run in range(self.ROUNDS):
            with self.subTest(run=run):
                self.clear_events()
                copies = [self.launch(name="first"), self.launch(name="second")]
                try:
                    window = self.wait_window()
                    self.wait_page(window, "ready", timeout=15)
                    ended = poll(lambda: [p for p in copies if p.poll() is not None], 10,
                                 what="one of the two copies to hand over and end")
                    time.sleep(1)
                    self.assertEqual(len(ended), 1, "both copies ended")
                    self.assertEqual(ended[0].returncode, 0)
                    self.assertEqual(self.windows(), [window])
                    self.assertEqual(len(self.events("start")), 1, "more than one server was started")
                    self.assertEqual(len(harness.listeners_on_port()), 1)
                    self.assertTrue(self.bus_name_owned())
                finally:
                    for process in copies:
                        harness.stop_process(process)
                        self.started.remove(process)
                self.assertEqual([p.returncode for p in copies], [0, 0])
                poll(lambda: not self.own_leftovers(), 5, what="the server to end with Vellumo")


class NoSessionBus(harness.Case):
    """No session bus to be found: the application runs on its own, without uniqueness."""

    ENVIRONMENTS = {
        # A bus address where nothing listens.
        "dead bus address": lambda self: {"DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(self.tmp, "no-bus")},
        # No address at all, and no program that could start a bus for the display.
        "no address": lambda self: {"DBUS_SESSION_BUS_ADDRESS": None, "PATH": os.path.join(self.tmp, "empty-path")},
    }

    def test_window_server_and_quit_work_without_a_bus(self):
        os.makedirs(os.path.join(self.tmp, "empty-path"))
        for what, changes in self.ENVIRONMENTS.items():
            with self.subTest(what):
                self.clear_events()
                env = self.environment()
                for name, value in changes(self).items():
                    if value is None:
                        env.pop(name, None)
                    else:
                        env[name] = value
                first, window = self.start_and_show(env=env)
                second = None
                try:
                    self.wait_page(window, "ready", timeout=15, save_as="ready-" + what.replace(" ", "-"))
                    [server] = self.events("start")
                    # Without uniqueness a second launch is a copy of its own: its server finds
                    # the port taken, and its window shows the first one's server.
                    second = self.launch(env=env, name="second")
                    windows = poll(lambda: (lambda w: w if len(w) == 2 else None)(self.windows()), 20,
                                   what="the second copy's window")
                    other = [w for w in windows if w != window][0]
                    self.wait_page(other, "ready", timeout=15, save_as="second-" + what.replace(" ", "-"))
                    self.assertIsNone(second.poll())
                    self.assertEqual(harness.listeners_on_port(), [server["pid"]])
                    first.send_signal(signal.SIGTERM)
                    self.assertEqual(self.wait_exit(first, 10), 0)
                    poll(lambda: self.events("signal", pid=server["pid"], signal="SIGTERM"), 5,
                         what="the first copy's server to be asked to end")
                    self.assertIsNone(second.poll(), "the second copy ended with the first")
                    second.send_signal(signal.SIGTERM)
                    self.assertEqual(self.wait_exit(second, 10), 0)
                finally:
                    for process in (first, second):
                        if process:
                            harness.stop_process(process)
                    self.end_started()


class UnwritableFolders(harness.Case):
    """The data home or the config home cannot be written (a read-only file system)."""

    def setUp(self):
        super().setUp()
        self.mounts = Mounts(self)

    def streams_of(self, process):
        """What reached Vellumo's own standard output and error."""
        texts = []
        for path in (process.stderr_path[:-len("stderr")] + "stdout", process.stderr_path):
            with open(path, encoding="utf-8", errors="replace") as f:
                texts.append(f.read())
        return tuple(texts)

    def server_output_with_vellumo(self, process):
        out, err = self.streams_of(process)
        return "standin out 1\nstandin out 2\n" in out and "standin err 1\n" in err

    def test_support_folder_that_cannot_be_made_leaves_the_server_output_with_vellumo(self):
        unwritable_folder(self, self.mounts, self.data_home)
        process, window = self.start_and_show()
        [start] = poll(lambda: self.events("start"), 10, what="the runtime to start")
        self.assertEqual(dict(e.split("=", 1) for e in start["env"])["VL_DATA"], self.support)
        self.assertFalse(os.path.exists(self.support))
        self.wait_page(window, "ready", timeout=15)
        # The log could not be opened, so the server writes where Vellumo writes.
        poll(lambda: self.server_output_with_vellumo(process), 5, what="the server's output in Vellumo's")
        process.send_signal(signal.SIGTERM)
        self.assertEqual(self.wait_exit(process, 10), 0)

    def test_support_folder_that_exists_but_takes_no_log(self):
        unwritable_folder(self, self.mounts, self.data_home,
                          lambda where: os.makedirs(os.path.join(where, "Vellumo")))
        process, window = self.start_and_show()
        self.wait_page(window, "ready", timeout=15)
        self.assertEqual(os.listdir(self.support), [])
        poll(lambda: self.server_output_with_vellumo(process), 5, what="the server's output in Vellumo's")
        process.send_signal(signal.SIGTERM)
        self.assertEqual(self.wait_exit(process, 10), 0)

    def test_config_folder_that_cannot_be_written_keeps_the_saved_frame_and_ends_cleanly(self):
        def saved(where):
            os.makedirs(os.path.join(where, "Vellumo"))
            with open(os.path.join(where, "Vellumo", "defaults.ini"), "wb") as f:
                f.write(SAVED_DEFAULTS)

        unwritable_folder(self, self.mounts, self.config_home, saved)
        self.start_window_manager()
        process, window = self.start_and_show_managed()
        self.wait_page(window, "ready", timeout=15)
        self.assertEqual(self.geometry(window)[2:], (1200, 760), "the saved frame was not read")
        # A move and a resize ask for a save that cannot happen.
        self.display.run("xdotool", "windowsize", str(window), "1250", "780")
        self.display.run("xdotool", "windowmove", str(window), "130", "170")
        poll(lambda: self.geometry(window)[2:] == (1250, 780), 5, what="the window resized")
        time.sleep(1.5)
        self.assertIsNone(process.poll())
        self.close_window()
        self.assertEqual(self.wait_exit(process, 10), 0)
        with open(self.frames_file, "rb") as f:
            self.assertEqual(f.read(), SAVED_DEFAULTS)


def tiny_config_home(case):
    """The case's config home becomes a 64 KiB file system holding the saved defaults."""
    case.mounts = Mounts(case)
    case.mounts.tmpfs(case.config_home, "64k")
    os.makedirs(os.path.dirname(case.frames_file))
    with open(case.frames_file, "wb") as f:
        f.write(SAVED_DEFAULTS)


class FullDisk(harness.Case):
    """The config home is a tiny file system, filled up while the window runs."""

    def setUp(self):
        super().setUp()
        tiny_config_home(self)
        self.start_window_manager()

    def config_files(self):
        return sorted(os.listdir(os.path.dirname(self.frames_file)))

    def move(self, window, x, y):
        before = self.geometry(window)
        self.display.run("xdotool", "windowmove", str(window), str(x), str(y))
        poll(lambda: self.geometry(window)[:2] != before[:2], 5, what="the window moved")

    def test_old_defaults_file_stays_whole_and_a_save_works_again_once_there_is_room(self):
        process, window = self.start_and_show_managed()
        self.wait_page(window, "ready", timeout=15)
        filler = fill_up(self, self.config_home)
        self.move(window, 150, 130)
        time.sleep(1.5)  # the save that follows a move
        self.move(window, 420, 60)
        self.close_window()  # and the save at quit
        self.assertEqual(self.wait_exit(process, 10), 0)
        with open(self.frames_file, "rb") as f:
            self.assertEqual(f.read(), SAVED_DEFAULTS)
        self.assertLessEqual(set(self.config_files()), {"defaults.ini", "defaults.ini.lock"},
                             "a piece of a failed save was left behind")

        os.remove(filler)
        process, window = self.start_and_show_managed()
        self.assertEqual(self.geometry(window)[2:], (1200, 760), "the saved frame was not read")
        self.move(window, 420, 60)
        self.close_window()
        self.assertEqual(self.wait_exit(process, 10), 0)
        keys = key_file(self.frames_file)
        self.assertEqual(keys.get("Defaults", "notifiedVersion"), "6.4")
        self.assertEqual(keys.get("Window Frames", "main").split()[2:], ["1200", "760"])
        self.assertNotEqual(keys.get("Window Frames", "main"), "300 120 1200 760", "nothing was saved with room")


class FullDiskUpdate(update_world.UpdateCase):
    """The update check announces a version while the disk under its defaults is full."""

    def setUp(self):
        super().setUp()
        tiny_config_home(self)
        fill_up(self, self.config_home)

    def test_the_notice_is_posted_the_old_file_kept_whole_and_the_status_is_0(self):
        process = self.check_update()
        self.assertEqual(self.wait_exit(process, 30), 0)
        self.assertEqual([n["summary"] for n in self.bus.notices()], ["Vellumo 9.0"])
        with open(self.frames_file, "rb") as f:
            self.assertEqual(f.read(), SAVED_DEFAULTS)
        self.assertLessEqual(set(os.listdir(os.path.dirname(self.frames_file))), {"defaults.ini", "defaults.ini.lock"})


class KilledDuringStart(harness.Case):
    """SIGKILL, SIGTERM or SIGINT at a random moment of the start, with the real bundled server.
    The moments come from a seeded generator (VELLUMO_E2E_SEED), so a failure can be replayed;
    VELLUMO_E2E_ROUNDS runs more of them."""

    SIGNALS = (signal.SIGKILL, signal.SIGTERM, signal.SIGINT)
    ROUNDS = int(os.environ.get("VELLUMO_E2E_ROUNDS") or 5)  # for each signal
    LATEST = 2.5  # seconds after exec: past the window, the server's start and the first page

    def setUp(self):
        super().setUp()
        self.bundle = harness.RealBundle(os.path.join(self.tmp, "real"))
        self.seed = int(os.environ.get("VELLUMO_E2E_SEED") or 4860)
        os.makedirs(os.path.dirname(self.frames_file))
        with open(self.frames_file, "wb") as f:
            f.write(SAVED_DEFAULTS)

    def import_one_photo(self):
        """A first, whole run that puts one photo into the catalogue."""
        photo = os.path.join(self.tmp, "Foto", "uno.jpg")
        os.makedirs(os.path.dirname(photo))
        with open(os.path.join(harness.HERE, "..", "..", "webapp", "test", "fixtures", "main-640x480.jpg"), "rb") as f:
            jpeg = f.read()
        with open(photo, "wb") as f:
            f.write(jpeg)
        process, window = self.start_and_show()
        poll(lambda: self.whoami_version() == self.bundle.version, 20, what="the real server")
        album = local_request("/api/open-file", {"file": photo})["id"]
        harness.stop_process(process)
        self.assertEqual(process.returncode, 0)
        poll(lambda: not self.own_leftovers(), 10, what="the server to end")
        return album

    def whoami_version(self):
        with contextlib.suppress(OSError, ValueError):
            return local_request("/api/whoami", timeout=1).get("version")
        return None

    def check_nothing_lost(self, moment):
        keys = key_file(self.frames_file)
        self.assertEqual(keys.get("Defaults", "notifiedVersion"), "6.4", moment)
        self.assertEqual(keys.get("Window Frames", "main"), "300 120 1200 760", moment)
        self.assertLessEqual(set(os.listdir(os.path.dirname(self.frames_file))), {"defaults.ini", "defaults.ini.lock"},
                             moment)
        catalogue = os.path.join(self.support, "catalogue.db")
        with contextlib.closing(sqlite3.connect(catalogue)) as db:
            self.assertEqual(db.execute("PRAGMA integrity_check").fetchone()[0], "ok", moment)
        # A new log is made beside the old one and renamed over it; no piece of it may stay.
        # (The rest of the folder is WebKit's own storage, named after the program.)
        self.assertEqual([n for n in os.listdir(self.support) if n.startswith("server.log.")], [], moment)

    def test_no_orphaned_server_and_nothing_lost_or_half_written(self):
        album = self.import_one_photo()
        rng = random.Random(self.seed)
        plan = [(sig, rng.uniform(0, self.LATEST)) for _ in range(self.ROUNDS) for sig in self.SIGNALS]
        for sig, delay in plan:
            moment = "%s at %.3f s (seed %d)" % (sig.name, delay, self.seed)
            with self.subTest(moment):
                process = self.launch()
                time.sleep(delay)
                below = descendants(process.pid)
                process.send_signal(sig)
                status = self.wait_exit(process, 10)
                self.started.remove(process)
                # Before its handlers are in place (and before it starts anything) the signal's
                # own action ends it.
                self.assertIn(status, (0, -sig) if sig != signal.SIGKILL else (-sig,), moment)
                poll(lambda: not any(harness.pid_alive(p) for p in below) and not self.own_leftovers(), 6,
                     what="every process Vellumo started to end (%s): %s" % (
                         moment, [(p, harness.cmdline(p)) for p in below if harness.pid_alive(p)]))
                self.assertEqual(harness.listeners_on_port(), [], moment)
                self.check_nothing_lost(moment)
        # A whole run afterwards still finds the album.
        process, window = self.start_and_show()
        poll(lambda: self.whoami_version() == self.bundle.version, 20, what="the real server")
        self.assertEqual(local_request("/api/albums/%s" % album)["photos"][0]["name"], "uno.jpg")
        harness.stop_process(process)
        self.assertEqual(process.returncode, 0)


if __name__ == "__main__":
    unittest.main()
