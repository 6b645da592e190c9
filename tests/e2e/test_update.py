"""The real Vellumo's background update check against a feed served on loopback and a
notification server double on a private session bus."""

import configparser
import json
import os
import signal
import time
import unittest

import harness
import update_world
from harness import poll
from update_world import ENGLISH, FEED_PATH, ITALIAN

# Well before the 60 s bound: the run ends itself, it is not the bound that ends it.
ENDS_ITSELF = 20


class UpdateNotice(update_world.UpdateCase):
    def run_to_end(self, *arguments, **kwargs):
        process = self.check_update(*arguments, **kwargs)
        self.assertEqual(self.wait_exit(process, ENDS_ITSELF), 0)
        return process

    def test_newer_version_is_announced_once_in_italian_and_again_only_with_ask(self):
        self.run_to_end()
        notices = self.bus.notices()
        self.assertEqual(len(notices), 1, notices)
        self.assertEqual(notices[0]["summary"], "Vellumo 9.0")
        self.assertEqual(notices[0]["body"], ITALIAN)
        self.assertEqual(notices[0]["app"], "Vellumo")
        self.assertEqual(notices[0]["hints"].get("sound-name"), "message-new-instant")
        self.assertEqual(notices[0]["hints"].get("x-vellumo-id"), "update-9.0")
        self.assertEqual(self.notified_version(), "9.0")
        self.assertEqual([(r["method"], r["path"]) for r in self.feed.requests], [("GET", FEED_PATH)])

        self.run_to_end()
        self.assertEqual(len(self.feed.requests), 2, "the second run reads the feed again")
        self.assertEqual(len(self.bus.notices()), 1, "announced again without --ask")

        self.run_to_end("--ask")
        notices = self.bus.notices()
        self.assertEqual(len(notices), 2, "--ask announces again")
        self.assertEqual(notices[1]["summary"], "Vellumo 9.0")
        self.assertEqual(notices[1]["hints"].get("x-vellumo-id"), "update-9.0")
        self.assertEqual(self.notified_version(), "9.0")

    def test_body_is_english_when_italian_is_not_the_first_language(self):
        self.run_to_end(language="en_US:it_IT")
        notices = self.bus.notices()
        self.assertEqual([(n["summary"], n["body"]) for n in notices], [("Vellumo 9.0", ENGLISH)])

    def test_feed_without_a_newer_version_posts_nothing_and_records_nothing(self):
        # The bundle is 7.3.1-e2e, that is 7, 3, 0: 7.3.1 would be newer.
        bodies = [json.dumps({"version": harness.VERSION}), json.dumps({"version": "7.3"}),
                  json.dumps({"version": 9.0}), "not json"]
        for runs, body in enumerate(bodies, 1):
            self.feed.body = body
            self.run_to_end()
            self.assertEqual(len(self.feed.requests), runs, body)
            self.assertEqual(self.bus.notices(), [], body)
            self.assertIsNone(self.notified_version(), body)

    def test_record_is_on_disk_when_it_appears_and_keeps_the_other_keys(self):
        # A frame saved by a window, as the file holds it, must survive the run's write.
        os.makedirs(os.path.dirname(self.frames_file))
        with open(self.frames_file, "w", encoding="utf-8") as f:
            f.write("[Window Frames]\nmain=100 80 1200 800 0 0 1920 1080 \n")
        process = self.check_update()
        # Killed the moment the record is seen: nothing may be waiting for a later flush.
        poll(lambda: self.notified_version() or process.poll() is not None, ENDS_ITSELF,
             interval=0.005, what="the record or the end of the run")
        if process.poll() is None:
            process.send_signal(signal.SIGKILL)
        process.wait(5)
        keys = configparser.ConfigParser(interpolation=None)
        keys.read(self.frames_file, encoding="utf-8")
        self.assertEqual(keys.get("Defaults", "notifiedVersion"), "9.0")
        self.assertEqual(keys.get("Window Frames", "main"), "100 80 1200 800 0 0 1920 1080")
        self.assertEqual(len(self.bus.notices()), 1)

        self.run_to_end()
        self.assertEqual(len(self.bus.notices()), 1, "the record outlived the kill")


class NoNotificationService(update_world.UpdateCase):
    BUS = "bare"

    def test_nothing_is_fetched_with_or_without_ask(self):
        for arguments in ((), ("--ask",)):
            process = self.check_update(*arguments)
            self.assertEqual(self.wait_exit(process, ENDS_ITSELF), 0, arguments)
            self.assertEqual(self.feed.requests, [], arguments)
            self.assertIsNone(self.notified_version())



class ActivatableNotificationService(update_world.UpdateCase):
    """A notification server the bus would start on demand counts only when the user may be asked."""

    BUS = "activatable"

    def test_only_a_run_with_ask_fetches_and_the_bus_starts_the_server_for_the_notice(self):
        process = self.check_update()
        self.assertEqual(self.wait_exit(process, ENDS_ITSELF), 0)
        self.assertEqual(self.feed.requests, [])
        self.assertFalse(self.bus.name_owned(update_world.NOTIFICATIONS))

        process = self.check_update("--ask")
        self.assertEqual(self.wait_exit(process, ENDS_ITSELF), 0)
        self.assertEqual(len(self.feed.requests), 1)
        self.assertTrue(self.bus.name_owned(update_world.NOTIFICATIONS), "the bus did not start the server")
        self.assertEqual([(n["summary"], n["body"]) for n in self.bus.notices()], [("Vellumo 9.0", ITALIAN)])
        self.assertEqual(self.notified_version(), "9.0")


class MuteBus(update_world.UpdateCase):
    """No callback ever comes: only the mode's bound can end the run."""

    BUS = "mute"
    BOUND = 60

    def test_run_ends_with_status_zero_at_its_bound_and_twice_as_late_with_ask(self):
        process = self.check_update()
        asking = self.check_update("--ask")
        self.assertEqual(self.wait_exit(process, self.BOUND + 10), 0)
        self.assertGreaterEqual(self.elapsed(process), self.BOUND - 0.5)
        # The run that may ask the user has 120 s: well past the first bound it is still there.
        time.sleep(2)
        self.assertIsNone(asking.poll(), "the --ask run ended at the bound without --ask")
        harness.stop_process(asking)
        self.assertEqual(self.feed.requests, [])
        self.assertIsNone(self.notified_version())


class WindowOpenDuringTheRun(update_world.UpdateCase):
    """A daily run while the user has the window open: neither loses what the other keeps in
    the defaults file, and the window goes on as it was."""

    def expect_port_free(self):
        harness.Case.expect_port_free(self)

    def saved_frame(self):
        keys = configparser.ConfigParser(interpolation=None)
        keys.read_string(self.defaults())
        return keys.get("Window Frames", "main", fallback=None)

    def move_and_wait_for_the_save(self, window, x, y):
        before = self.saved_frame()
        self.display.run("xdotool", "windowmove", str(window), str(x), str(y))
        return poll(lambda: (lambda f: f if f and f != before else None)(self.saved_frame()), 5,
                    what="the moved frame saved")

    def test_window_and_check_keep_each_others_keys(self):
        self.start_window_manager()
        app, window = self.start_and_show_managed()
        self.wait_page(window, "ready", timeout=15)
        self.move_and_wait_for_the_save(window, 150, 120)

        run = self.check_update()
        self.assertEqual(self.wait_exit(run, ENDS_ITSELF), 0)
        self.assertEqual(self.notified_version(), "9.0")
        self.assertEqual(len(self.bus.notices()), 1)
        self.assert_page_now(window, "ready", "window-after-the-check")
        self.assertIsNone(app.poll(), "the window ended with the check")

        moved = self.move_and_wait_for_the_save(window, 260, 90)
        self.assertEqual(self.notified_version(), "9.0", "the window's save erased the check's record")
        self.close_window()
        self.assertEqual(self.wait_exit(app, 10), 0)
        self.assertEqual(self.saved_frame(), moved)
        self.assertEqual(self.notified_version(), "9.0")


if __name__ == "__main__":
    unittest.main()
