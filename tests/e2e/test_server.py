"""The real Vellumo against real local servers on the port: which page the window ends on and
when, the eviction of a stale server, and how the runtime is started and ended."""

import glob
import os
import signal
import time
import unittest

import harness
from harness import VERSION, poll

FOREIGN_DATA = "/home/someone-else/.local/share/Vellumo"


def gaps(events):
    return [b["t"] - a["t"] for a, b in zip(events, events[1:])]


OWN = object()  # stands for this test's support folder in a row


class ProbeOutcome(harness.Case):
    """One row a server's behaviour: the page the window ends on, how many probes reached the
    server, and in which span after launch the page appears. A server of a row is started by
    the test before Vellumo, so it answers the very first probe (the bundled runtime then finds
    the port taken and exits)."""

    CASES = {
        "own_server_is_ready_at_once": dict(
            listener={"data": OWN, "version": VERSION}, page="ready", probes=1, shown=(0, 8)),
        "nothing_listening_ends_on_error_page": dict(
            listener=None, page="error", probes=0, shown=(13.5, 20), waiting_at=10),
        "always_404_ends_on_error_page": dict(
            listener={"status": 404}, page="error", probes=61, shown=(13.5, 20), waiting_at=10),
        "foreign_server_ends_on_busy_page": dict(
            listener={"data": FOREIGN_DATA, "version": VERSION}, page="busy", probes=13, shown=(2.5, 10)),
    }

    def check_outcome(self, listener, page, probes, shown, waiting_at=None):
        if listener is None:
            self.bundle.configure(record=self.record, exit_at_once=True)
        else:
            self.start_listener(**{k: (self.support if v is OWN else v) for k, v in listener.items()})
        process, window = self.start_and_show()
        if waiting_at is not None:
            time.sleep(max(0, process.started_at + waiting_at - time.monotonic()))
            self.assert_page_now(window, "waiting", "waiting-at-%ds" % waiting_at)
        self.wait_page(window, page, timeout=process.started_at + shown[1] - time.monotonic())
        seen_after = time.monotonic() - process.started_at
        self.assertGreaterEqual(seen_after, shown[0], "the %s page came too early" % page)

        # Final: nothing probes any more (a retry would come within 0.25 s).
        time.sleep(1)
        self.assertEqual(len(self.probes()), probes)
        if probes > 1:
            self.assertGreaterEqual(min(gaps(self.probes())), 0.24, "probes less than 0.25 s apart")
        if page == "ready":
            self.assertEqual([e["method"] for e in self.events("request", path="/")], ["GET"])
        self.assertIsNone(process.poll())

    def test_missing_runtime_logs_one_line_and_ends_on_error_page(self):
        os.remove(self.bundle.node)
        process, window = self.start_and_show()
        self.wait_page(window, "error", timeout=22)
        with open(process.stderr_path, encoding="utf-8", errors="replace") as f:
            logged = [line for line in f if line.startswith("server: ")]
        self.assertEqual(len(logged), 1, logged)
        self.assertEqual(self.events("start"), [])


def _outcome_test(case):
    def test(self):
        self.check_outcome(**case)
    return test


for _name, _case in ProbeOutcome.CASES.items():
    setattr(ProbeOutcome, "test_" + _name, _outcome_test(_case))


class StaleServer(harness.Case):
    """A server of an earlier run holds the port: it answers with this copy's data folder but an
    old version, so the bundled runtime finds the port taken and exits. The first reply is held
    half a second, so Vellumo sees its own server gone by then."""

    def stale_listener(self, **extra):
        return self.start_listener(data=self.support, version="0.9-old", first_reply_delay=0.5, **extra)

    def bundled_starts(self):
        return self.events("start", name="bundled")

    def test_stale_server_is_evicted_and_replaced(self):
        listener = self.stale_listener()
        process, window = self.start_and_show()
        self.wait_page(window, "ready", timeout=15, save_as="home-of-fresh-server")

        signals = self.events("signal", name="listener", signal="SIGTERM")
        self.assertTrue(signals, "the stale server got no SIGTERM")
        self.assertEqual(listener.wait(5), 0)
        first, fresh = self.bundled_starts()
        # The eviction stops waiting once the stale server is gone, well before its 3 s limit.
        self.assertLess(fresh["t"] - signals[0]["t"], 2.0)
        self.assertTrue(self.events("exit", pid=first["pid"], reason="port taken"))
        self.assertTrue(self.events("listening", pid=fresh["pid"]))
        self.assertEqual(fresh["ppid"], process.pid)
        self.assertTrue(self.events("request", pid=fresh["pid"], path="/"), "the home page came from elsewhere")
        # The new series of probes begins half a second after the fresh server was started,
        # which came after the stale one was signalled.
        fresh_probes = self.events("request", pid=fresh["pid"], path="/api/whoami")
        self.assertTrue(fresh_probes)
        self.assertGreaterEqual(fresh_probes[0]["t"] - signals[0]["t"], 0.48)
        # The log was emptied again for the fresh server: only its own lines remain.
        with open(self.server_log, encoding="utf-8") as f:
            self.assertEqual(f.read(), "standin out 1\nstandin err 1\nstandin out 2\n")

    def test_stale_server_that_ignores_sigterm_is_accepted_after_the_one_restart(self):
        listener = self.stale_listener(ignore_term=True)
        process, window = self.start_and_show()
        self.wait_page(window, "ready", timeout=20, save_as="home-of-stale-server")

        signals = self.events("signal", name="listener", signal="SIGTERM")
        self.assertEqual(len(signals), 1)
        self.assertIsNone(listener.poll(), "the stale server should still run")
        starts = self.bundled_starts()
        self.assertEqual(len(starts), 2)
        for start in starts:
            self.assertTrue(self.events("exit", pid=start["pid"], reason="port taken"))
        # The eviction waited its 3 s for the listener before starting the fresh server.
        self.assertGreaterEqual(starts[1]["t"] - signals[0]["t"], 2.8)
        self.assertTrue(self.events("request", name="listener", path="/"))
        time.sleep(1)
        self.assertEqual(len(self.events("signal", name="listener")), 1, "evicted more than once")


class RuntimeLaunch(harness.Case):
    def test_runtime_gets_two_arguments_its_data_folder_and_one_log_for_both_streams(self):
        os.makedirs(self.support)
        with open(self.server_log, "w", encoding="utf-8") as f:
            f.write("left by an earlier run, longer than what the new server writes\n" * 4)
        env = self.environment(VL_DATA="/somewhere/else/Vellumo", VELLUMO_E2E_MARK="kept as it is: à = b")
        process, window = self.start_and_show(env=env)
        [start] = poll(lambda: self.events("start"), 10, what="the runtime to start")
        self.assertEqual(start["executable"], self.bundle.node)
        self.assertEqual(start["argv"], [self.bundle.script, "4860"])
        self.assertTrue(os.path.isabs(start["argv"][0]))
        names = [entry.split("=", 1)[0] for entry in start["env"]]
        self.assertEqual(sorted(set(names)), sorted(names), "a variable is in the environment twice")
        received = dict(entry.split("=", 1) for entry in start["env"])
        self.assertEqual(received["VL_DATA"], self.support)
        inherited = {k: v for k, v in env.items() if k != "VL_DATA"}
        self.assertEqual({k: received.get(k) for k in inherited}, inherited)
        self.wait_page(window, "ready", timeout=15)
        with open(self.server_log, encoding="utf-8") as f:
            self.assertEqual(f.read(), "standin out 1\nstandin err 1\nstandin out 2\n")

    def test_toolkit_gl_left_off_without_a_gpu_is_not_passed_on_and_the_users_is(self):
        if glob.glob("/dev/dri/renderD*"):
            self.skipTest("this machine has a render node: the GL in use decides")

        def gl_loaded(pid):
            with open("/proc/%d/maps" % pid, encoding="utf-8", errors="replace") as f:
                return "libGLX_mesa" in f.read()

        cases = [
            # (what, extra environment, GL driver in the window's process, GDK_GL the runtime gets)
            ("software only: GTK's GL stays off", {}, False, None),
            ("accelerated compositing asked for", {"VELLUMO_HARDWARE_ACCELERATION": "always"}, True, None),
            ("the user's own setting", {"GDK_GL": "gles"}, True, "gles"),
        ]
        for what, extra, loaded, passed in cases:
            with self.subTest(what):
                self.clear_events()
                env = self.environment(**extra)
                process, window = self.start_and_show(env=env)
                self.wait_page(window, "ready", timeout=15)
                [start] = poll(lambda: self.events("start"), 10, what="the runtime to start")
                received = dict(entry.split("=", 1) for entry in start["env"])
                self.assertEqual(received.get("GDK_GL"), passed)
                self.assertEqual(gl_loaded(process.pid), loaded)
                harness.stop_process(process)

    def test_first_run_creates_the_support_folder_and_its_log(self):
        data_home = os.path.join(self.tmp, "fresh", "data", "home")  # none of it exists yet
        support = os.path.join(data_home, "Vellumo")
        process, window = self.start_and_show(env=self.environment(XDG_DATA_HOME=data_home))
        [start] = poll(lambda: self.events("start"), 10, what="the runtime to start")
        self.assertEqual(dict(e.split("=", 1) for e in start["env"])["VL_DATA"], support)
        self.assertTrue(os.path.isdir(support))
        self.wait_page(window, "ready", timeout=15)
        with open(os.path.join(support, "server.log"), encoding="utf-8") as f:
            self.assertEqual(f.read(), "standin out 1\nstandin err 1\nstandin out 2\n")

    def test_server_is_gone_within_a_second_of_vellumo_being_killed(self):
        process, window = self.start_and_show()
        self.wait_page(window, "ready", timeout=15)
        [start] = self.events("start")
        self.assertNotEqual(start["death_signal"], 0, "the server was given no parent-death signal")
        process.send_signal(signal.SIGKILL)
        killed = time.monotonic()
        process.wait(5)
        poll(lambda: not harness.pid_alive(start["pid"]), max(0.0, killed + 1.0 - time.monotonic()),
             interval=0.02, what="the server to end")
        self.assertFalse(harness.port_answers())


if __name__ == "__main__":
    unittest.main()
