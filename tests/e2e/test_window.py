"""The real Vellumo's window and life cycle: the window at first launch, its saved frame, the
ways it ends, the second launch, and the window-less update check."""

import configparser
import os
import signal
import subprocess
import time
import unittest

import harness
import update_world
from harness import SCREEN, poll


class FirstLaunch(harness.Case):
    # A runtime that cannot start: nothing answers, so the waiting page stays for 15 s.
    STANDIN = {"exit_at_once": True}

    def test_window_is_centred_at_its_size_with_minimum_hints_and_waiting_page(self):
        process, window = self.start_and_show()
        width, height = 1440, 900
        self.assertEqual(self.geometry(window),
                         ((SCREEN[0] - width) // 2, (SCREEN[1] - height) // 2, width, height))
        hints = self.display.run("xprop", "-id", str(window), "WM_NORMAL_HINTS").stdout
        self.assertIn("program specified minimum size: 1100 by 700", hints)
        self.wait_page(window, "waiting", timeout=10)
        self.assertIsNone(process.poll())


class RestoredFrame(harness.Case):
    """What is in the defaults file at launch, and where the window comes up (no window manager,
    so the program's own placement is what shows)."""

    STANDIN = {"exit_at_once": True}
    CENTRED = (240, 90, 1440, 900)

    def on_screen(self, frame):
        x, y, w, h = frame
        return x >= 0 and y >= 0 and x + w <= SCREEN[0] and y + h <= SCREEN[1]

    CASES = [
        # (what, file contents, check of the window's frame)
        ("saved frame that fits", b"[Window Frames]\nmain=300 120 1200 760\n",
         lambda self, f: self.assertEqual(f, (300, 120, 1200, 760))),
        ("saved frame off the screen", b"[Window Frames]\nmain=5000 3000 1300 800\n",
         lambda self, f: (self.assertEqual(f[2:], (1300, 800)), self.assertTrue(self.on_screen(f), f))),
        ("saved frame larger than the screen", b"[Window Frames]\nmain=-50 -40 2500 1400\n",
         lambda self, f: self.assertTrue(self.on_screen(f) and f[2] >= 1100 and f[3] >= 700, f)),
        ("saved frame below the minimum size", b"[Window Frames]\nmain=100 100 800 500\n",
         lambda self, f: (self.assertEqual(f[2:], (1100, 700)), self.assertTrue(self.on_screen(f), f))),
        ("unreadable frame value", b"[Window Frames]\nmain=wide and tall\n",
         lambda self, f: self.assertEqual(f, self.CENTRED)),
        ("file that is no key file", b"\xff\xfe[[[ not a key file\n\x00",
         lambda self, f: self.assertEqual(f, self.CENTRED)),
    ]

    def test_window_comes_up_where_the_defaults_file_says_within_the_screen(self):
        os.makedirs(os.path.dirname(self.frames_file))
        for what, contents, check in self.CASES:
            with self.subTest(what):
                with open(self.frames_file, "wb") as f:
                    f.write(contents)
                process, window = self.start_and_show()
                try:
                    check(self, self.geometry(window))
                finally:
                    harness.stop_process(process)
                    self.assertEqual(process.returncode, 0)


class SavedFrame(harness.Case):
    """Under a real window manager, so moves and resizes are the user's kind."""

    STANDIN = {"exit_at_once": True}

    def setUp(self):
        super().setUp()
        self.start_window_manager()

    def saved_frame(self):
        keys = configparser.ConfigParser(interpolation=None)
        keys.read(self.frames_file)
        return keys.get("Window Frames", "main", fallback=None)

    def test_moved_and_resized_window_comes_back_and_keeps_its_minimum(self):
        first, window = self.start_and_show_managed()
        centred = self.geometry(window)

        # The window manager holds it to the minimum size.
        self.display.run("xdotool", "windowsize", str(window), "900", "500")
        poll(lambda: self.geometry(window)[2:] == (1100, 700), 5, what="the window at its minimum size")

        self.display.run("xdotool", "windowsize", str(window), "1250", "780")
        self.display.run("xdotool", "windowmove", str(window), "130", "170")
        poll(lambda: self.geometry(window)[2:] == (1250, 780) and self.geometry(window)[:2] != centred[:2], 5,
             what="the window moved and resized")
        moved = self.geometry(window)
        poll(lambda: self.saved_frame() and self.saved_frame().endswith(" 1250 780"), 5,
             what="the frame saved while running")

        self.close_window()
        self.assertEqual(self.wait_exit(first, 10), 0)

        second, window = self.start_and_show_managed()
        self.assertEqual(self.geometry(window), moved)
        self.assertNotEqual(moved, centred)

        # Moved and closed at once, before the save that follows a move: saved at quit.
        saved_before = self.saved_frame()
        self.display.run("xdotool", "windowmove", str(window), "400", "60")
        poll(lambda: self.geometry(window)[:2] != moved[:2], 5, what="the window moved again")
        moved_again = self.geometry(window)
        self.close_window()
        self.assertEqual(self.wait_exit(second, 10), 0)
        self.assertNotEqual(self.saved_frame(), saved_before)

        third, window = self.start_and_show_managed()
        self.assertEqual(self.geometry(window), moved_again)


class Ending(harness.Case):
    """Every way of ending goes through the quit path: status 0, and the running server is asked
    to terminate by Vellumo itself."""

    # It stays after SIGTERM, so each signal it gets is seen, not just the first; and it drops
    # the parent-death signal, so the one SIGTERM it gets is Vellumo's request.
    STANDIN = {"ignore_term": True, "drop_death_signal": True}

    def setUp(self):
        super().setUp()
        # Closing is the window manager's business; without one, GTK now and then drops a
        # delete request sent straight to the window.
        self.start_window_manager()

    WAYS = {
        "window closed": lambda self, process, window: self.close_window(),
        "SIGTERM": lambda self, process, window: process.send_signal(signal.SIGTERM),
        "SIGINT": lambda self, process, window: process.send_signal(signal.SIGINT),
        "SIGHUP": lambda self, process, window: process.send_signal(signal.SIGHUP),
    }

    def test_each_way_of_ending_quits_with_status_0_and_terminates_the_server(self):
        for way, end in self.WAYS.items():
            with self.subTest(way=way):
                self.clear_events()
                process, window = self.start_and_show_managed()
                try:
                    self.wait_page(window, "ready", timeout=15, save_as="home-before-" + way.replace(" ", "-"))
                    server = self.events("start")[0]["pid"]
                    end(self, process, window)
                    self.assertEqual(self.wait_exit(process, 10), 0)
                    terms = poll(lambda: self.events("signal", pid=server, signal="SIGTERM"), 2,
                                 what="the server's SIGTERM")
                    self.assertEqual([t["sender"] for t in terms], [process.pid])
                finally:
                    # The stand-in outlives SIGTERM: end it before the next way needs the port.
                    self.end_started()


class SecondLaunch(harness.Case):
    def setUp(self):
        if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
            self.skipTest("no session bus: every launch is its own first (run under dbus-run-session)")
        super().setUp()

    def test_second_launch_exits_at_once_and_the_first_stays_alone(self):
        first, window = self.start_and_show()
        self.wait_page(window, "ready", timeout=15)
        second = self.launch(name="second")
        self.assertEqual(self.wait_exit(second, 10), 0)
        self.assertIsNone(first.poll(), "the first Vellumo ended")
        self.assertEqual(self.windows(), [window])
        self.assertEqual(len(self.events("start")), 1, "the second launch started a server")
        self.assertTrue(self.bus_name_owned(), "the first Vellumo holds no name on the session bus")
        self.assert_page_now(window, "ready", "first-after-second-launch")


class DrawProbe(harness.Case):
    """The start-up benchmark's probe: the web view's loads and draws with their times on the
    standard error when VELLUMO_DRAW_PROBE is set, and not a word of it otherwise."""

    def marks(self, process):
        with open(process.stderr_path, encoding="utf-8", errors="replace") as f:
            return [line.split(" ", 3)[1:] for line in f.read().splitlines() if line.startswith("vellumo-probe ")]

    def test_probe_prints_the_home_page_load_and_its_draws_only_when_asked(self):
        process, window = self.start_and_show(env=self.environment(VELLUMO_DRAW_PROBE="1"))
        self.wait_page(window, "ready", timeout=15)

        def drawn_after_commit():
            marks = self.marks(process)
            commits = [i for i, m in enumerate(marks) if m[0] == "load-committed" and m[2:] == ["http://127.0.0.1:4860/"]]
            return commits and any(m[0] == "draw" for m in marks[commits[0]:]) and marks

        marks = poll(drawn_after_commit, 10, what="a draw after the home page's commit")
        now = time.monotonic()
        events = [m[0] for m in marks]
        for name in ("map", "load-request", "load-committed", "load-finished", "draw"):
            self.assertIn(name, events)
        # CLOCK_MONOTONIC, as the benchmark's own clock: within this run, in order.
        times = [int(m[1]) / 1e6 for m in marks]
        self.assertTrue(all(process.started_at <= t <= now for t in times), (process.started_at, times, now))
        self.assertEqual(times, sorted(times))
        self.assertLess(events.index("load-request"), events.index("load-finished"))
        harness.stop_process(process)

        for value in (None, "", "0"):
            with self.subTest(VELLUMO_DRAW_PROBE=value):
                env = self.environment() if value is None else self.environment(VELLUMO_DRAW_PROBE=value)
                quiet, window = self.start_and_show(env=env)
                self.wait_page(window, "ready", timeout=15)
                harness.stop_process(quiet)
                with open(quiet.stderr_path, encoding="utf-8", errors="replace") as f:
                    self.assertNotIn("vellumo-probe", f.read())


class CheckUpdate(update_world.UpdateCase):
    """A run whose feed takes the request and never answers: the request's own deadline ends
    the check, and the process, well before the mode's bound."""

    FEED = None
    DEADLINE = 15
    BOUND = 60

    def expect_port_free(self):
        # This class checks that nothing listens on the port during the run.
        harness.Case.expect_port_free(self)

    def test_check_update_shows_nothing_listens_nowhere_and_ends_at_the_feeds_deadline(self):
        process = self.check_update()
        while process.poll() is None and self.elapsed(process) < self.BOUND + 10:
            self.assertEqual(self.windows(), [])
            self.assertEqual(self.display.run("xdotool", "search", "--onlyvisible", "--name", ".", check=False)
                             .stdout.split(), [], "some window is visible")
            self.assertEqual(harness.listeners_on_port(), [])
            self.assertFalse(self.bus.name_owned("org.vellumo.Vellumo"),
                             "the update check registered the application on the bus")
            time.sleep(1)
        self.assertEqual(self.wait_exit(process, 1), 0)
        elapsed = self.elapsed(process)
        self.assertGreaterEqual(elapsed, self.DEADLINE - 0.5)
        self.assertLess(elapsed, self.BOUND)
        self.assertEqual(len(self.feed.requests), 1)
        self.assertEqual(self.bus.notices(), [])
        self.assertIsNone(self.notified_version())
        self.assertEqual(self.events("start"), [], "a server was started")


if __name__ == "__main__":
    unittest.main()
