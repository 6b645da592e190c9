"""The real Vellumo with the real bundled runtime and web application: a stale server of an
earlier run that answers at once is still evicted, however quickly it answers; and a proxy in
the environment does not stand between the window and the local server."""

import http.client
import json
import os
import signal
import socket
import time
import urllib.request

import harness
from harness import PORT, poll


def whoami():
    """The identity reply on the port, asked directly (no proxy), or None."""
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        with opener.open("http://127.0.0.1:%d/api/whoami" % PORT, timeout=1) as reply:
            return json.load(reply)
    except (OSError, ValueError, http.client.HTTPException):
        # A reply cut short: the stale server was ended while it answered.
        return None


def parent_of(pid):
    with open("/proc/%d/stat" % pid, encoding="ascii", errors="replace") as f:
        return int(f.read().rsplit(")", 1)[1].split()[1])


class StaleServerWithRealRuntime(harness.Case):
    """The bundled runtime takes over 100 ms to fail on the taken port, so the stale server's
    answer to the first probe comes while the server of this run is still running."""

    RUNS = 20

    def setUp(self):
        super().setUp()
        self.bundle = harness.RealBundle(os.path.join(self.tmp, "real"))

    def test_stale_server_answering_at_once_is_evicted_every_time(self):
        for run in range(self.RUNS):
            with self.subTest(run=run):
                self.clear_events()
                listener = self.start_listener(data=self.support, version="0.9-old")
                process, window = self.start_and_show()
                try:
                    fresh = poll(lambda: (lambda r: r if r and r.get("version") == self.bundle.version else None)(
                        whoami()), 20, what="the fresh server of version %s on the port" % self.bundle.version)
                    self.assertEqual(fresh["data"], self.support)
                    self.assertEqual(listener.wait(5), 0, "the stale server is still running")
                    terms = self.events("signal", name="listener", signal="SIGTERM")
                    self.assertEqual([t["sender"] for t in terms], [process.pid])
                    [owner] = harness.listeners_on_port()
                    self.assertEqual(parent_of(owner), process.pid, "the port is not held by Vellumo's server")
                finally:
                    harness.stop_process(process)
                    self.started.remove(process)
                self.assertEqual(process.returncode, 0)
                poll(lambda: not harness.listeners_on_port(), 10, what="the server to end with Vellumo")


class StaleServerIgnoringSigtermWithRealRuntime(harness.Case):
    """A stale server that outlives SIGTERM keeps the port: the real fresh server ends on the
    taken port, the one restart is spent, and the stale server's pages are shown; it is
    signalled once and never more, and the quit leaves it as it was."""

    def setUp(self):
        super().setUp()
        self.bundle = harness.RealBundle(os.path.join(self.tmp, "real"))

    def test_stale_server_is_signalled_once_then_used_and_the_quit_is_clean(self):
        listener = self.start_listener(data=self.support, version="0.9-old", ignore_term=True)
        process, window = self.start_and_show()
        self.wait_page(window, "ready", timeout=25, save_as="home-of-stale-server")
        terms = self.events("signal", name="listener", signal="SIGTERM")
        self.assertEqual([t["sender"] for t in terms], [process.pid])
        self.assertTrue(self.events("request", name="listener", path="/"), "the home page came from elsewhere")
        self.assertEqual(harness.listeners_on_port(), [listener.pid])
        # Both real servers of this run found the port taken and ended: none is left below Vellumo.
        with open(self.server_log, encoding="utf-8") as f:
            self.assertIn("cannot listen on 127.0.0.1:%d" % PORT, f.read())
        self.assertEqual([p for p in self.own_leftovers() if p != listener.pid and parent_of(p) == process.pid], [])
        harness.stop_process(process)
        self.assertEqual(process.returncode, 0)
        time.sleep(0.5)
        self.assertIsNone(listener.poll(), "the stale server was ended after all")
        self.assertEqual(len(self.events("signal", name="listener")), 1, "signalled more than once")


class ProxyInTheEnvironment(harness.Case):
    """Managed desktops set a proxy for everyone; the window must still reach 127.0.0.1."""

    def test_window_shows_the_local_server_with_a_proxy_that_does_not_answer(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            dead = "http://127.0.0.1:%d/" % s.getsockname()[1]
        proxies = {name: dead for name in ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                           "ALL_PROXY")}
        proxies.update(no_proxy="localhost", NO_PROXY="localhost")
        process, window = self.start_and_show(env=self.environment(**proxies))
        self.wait_page(window, "ready", timeout=15, save_as="home-through-no-proxy")
        self.assertTrue(self.events("request", path="/"), "the home page never reached the local server")
        self.assertIsNone(process.poll())


if __name__ == "__main__":
    import unittest
    unittest.main()
