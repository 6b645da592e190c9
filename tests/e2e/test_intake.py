"""Documents, sequence files and vellumo: links reaching the real program, as the desktop hands
them over: on the command line of the launch that starts it, or of a later launch that forwards
them to the running window.

The stand-in's pages report their address when they have loaded and what the page's hook
received, each with a POST, so the test reads the page's side from the stand-in's record.
"""

import json
import os
import subprocess
import threading
import time
import urllib.parse

import harness
from harness import poll
from test_web_host import AccessibleCase

PAGE = """<!doctype html><html><head><meta charset="utf-8"><title>Albums</title>
<style>html,body{margin:0;height:100%;background:#1f7a4d}</style></head><body><script>
let loadedAt = null;
window.vlReceive = path => fetch('/api/received', {method: 'POST',
  body: JSON.stringify({path: path, after: (performance.now() - loadedAt) / 1000})});
// The page's way to the shell: "o" asks for the file chooser, "d" twice at once, "f" for the
// folder chooser and then the file chooser, "x" sends what the shell drops.
document.addEventListener('keydown', e => {
  const shell = window.webkit.messageHandlers.vellumo;
  if (e.key === 'x') { shell.postMessage('other'); shell.postMessage({ask: 'choosePhotos'}); shell.postMessage(7); }
  if (e.key === 'o') shell.postMessage('choosePhotos');
  if (e.key === 'd') { shell.postMessage('choosePhotos'); shell.postMessage('choosePhotos'); }
});
// On the key's release, so the chooser that opens does not get the key as a search.
document.addEventListener('keyup', e => {
  const shell = window.webkit.messageHandlers.vellumo;
  if (e.key === 'f') { shell.postMessage('chooseFolder'); shell.postMessage('choosePhotos'); }
});
addEventListener('load', () => {
  loadedAt = performance.now();
  fetch('/api/loaded', {method: 'POST', body: location.pathname + location.search});
});
</script></body></html>"""

PAGES = {"/": PAGE, "/?p=k9": PAGE, "/?p=b2": PAGE}


class IntakeCase(harness.Case):
    # The album's answer is held a moment, so the home page's load is not cancelled before it
    # reaches the server.
    STANDIN = {"pages": PAGES, "replies": {"/api/open-file": json.dumps({"id": "k9", "title": "Mare"})},
               "reply_delay": 1.0}

    def setUp(self):
        if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
            self.skipTest("no session bus: every launch is its own first (run under dbus-run-session)")
        super().setUp()

    def page_requests(self):
        """The pages asked for and the posts made, in order, without the probes."""
        return [(e["method"], e["path"]) for e in self.events("request") if e["path"] != "/api/whoami"]

    def loaded(self):
        return [e["body"] for e in self.events("request", path="/api/loaded")]

    def received(self):
        return [json.loads(e["body"]) for e in self.events("request", path="/api/received")]

    def start_on_home(self, *arguments):
        process, window = self.start_and_show(*arguments)
        try:
            poll(lambda: "/" in self.loaded(), 20, what="the home page's load")
        except AssertionError as error:
            # "busy" means a server this test did not start held the shared port.
            shown, image = self.page(window)
            image.save(os.path.join(self.output, "no-home-page.png"))
            raise AssertionError("%s; the window shows the %s page" % (error, shown)) from None
        return process, window


class Documents(IntakeCase):
    def test_a_document_given_at_launch_is_posted_once_after_the_home_page_and_its_album_shown(self):
        photo = os.path.join(self.tmp, "Foto al mare", "caff\u00e8 \"1\".jpg")
        os.makedirs(os.path.dirname(photo))
        with open(photo, "wb") as f:
            f.write(b"\xff\xd8\xff")
        process, window = self.start_and_show(photo)
        poll(lambda: "/?p=k9" in self.loaded(), 20, what="the album page named by the server")
        requests = self.page_requests()
        posts = [e for e in self.events("request", method="POST", path="/api/open-file")]
        self.assertEqual(len(posts), 1, requests)
        self.assertEqual(json.loads(posts[0]["body"]), {"file": photo})
        # The page and the post leave from two processes (WebKit's and Vellumo's), so which
        # reaches the server first is a race; the order of the two requests is a unit test's.
        self.assertIn(("GET", "/"), requests)
        self.assertLess(requests.index(("POST", "/api/open-file")), requests.index(("GET", "/?p=k9")), requests)
        self.assertIsNone(process.poll())

    def test_a_sequence_file_reaches_the_hook_six_tenths_of_a_second_after_the_load(self):
        # The folder's name ends in "<", so the path holds "</script>".
        sequence = os.path.join(self.tmp, "Gita al lago <", "script> \u00e8 'vera' \"\\\".VLSEQ")
        os.makedirs(os.path.dirname(sequence))
        with open(sequence, "w", encoding="utf-8") as f:
            json.dump({"photos": ["a.jpg"]}, f)
        self.start_on_home(sequence)
        got = poll(self.received, 10, what="the page's hook to receive the path")
        self.assertEqual([g["path"] for g in got], [sequence])
        # The page's load event comes just before the view reports the finished load.
        self.assertGreaterEqual(got[0]["after"], 0.58)
        self.assertLess(got[0]["after"], 5.0)
        self.assertEqual(self.events("request", path="/api/open-file"), [], "a sequence file was posted")


class AlbumLinks(IntakeCase):
    def test_an_album_link_that_starts_the_application_makes_the_album_the_first_page(self):
        self.start_and_show("vellumo://album/b-2")
        poll(lambda: self.loaded(), 20, what="the first page's load")
        self.assertEqual(self.page_requests()[0], ("GET", "/?p=b2"))
        self.assertNotIn(("GET", "/"), self.page_requests())

    def test_a_second_launch_with_an_album_link_shows_it_in_the_running_window_and_exits(self):
        first, window = self.start_on_home()
        # As a launcher with startup notification starts it: the window comes forward with
        # that launch's id and the time of the user's action.
        startup_id = "vellumo-e2e-%d_TIME4242" % os.getpid()
        second = self.launch("vellumo://album/b2", name="second",
                             env=self.environment(DESKTOP_STARTUP_ID=startup_id))
        self.assertEqual(self.wait_exit(second, 15), 0)
        poll(lambda: "/?p=b2" in self.loaded(), 10, what="album b2 in the running window")
        properties = self.display.run("xprop", "-id", str(window), "_NET_WM_USER_TIME").stdout
        self.assertIn("_NET_WM_USER_TIME(CARDINAL) = 4242", properties)
        self.assertEqual(self.windows(), [window])
        self.assertIsNone(first.poll())
        self.assertEqual(len(self.events("start")), 1, "the second launch started a server")


class ImportAlert(AccessibleCase):
    """An import link whose file is not in the send folder: the alert, and nothing else."""

    def test_a_missing_send_file_shows_the_alert_and_nothing_else_happens(self):
        process, window = self.start_on_page(env=self.accessible_environment())
        before = self.events("request")
        second = self.launch("vellumo://import?id=4f2a-77", name="second", env=self.accessible_environment())
        buttons, _ = self.expect_dialog(process.pid, [
            "Non trovo la sequenza mandata da Montrel",
            "Il file dell'invio non c'\u00e8 pi\u00f9. Rimandala da Montrel (\u2318\u21e7B), oppure salvala come "
            "file .vlseq e aprila con un doppio clic.",
        ], ["OK"])
        self.click(buttons[0])
        self.gone(process.pid)
        self.assertEqual(self.wait_exit(second, 15), 0)
        # A page load's own report would come within this barrier's time.
        self.assertEqual(self.where()["url"], "http://127.0.0.1:4860/")
        after = [e for e in self.events("request") if e not in before and e["path"] != "/api/answer"]
        self.assertEqual(after, [], "something was asked of the server")
        self.assertEqual(self.windows(), [window])
        self.assertFalse(os.path.exists(os.path.join(self.data_home, "Montrel")), "the send folder was made")


class Drops(IntakeCase):
    def drag_onto_window(self, window, *paths):
        source = subprocess.Popen(["/usr/bin/python3", os.path.join(harness.HERE, "drag_source.py"),
                                   *("file://" + urllib.parse.quote(p) for p in paths)],
                                  env=self.environment(), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.started.append(source)
        said = []
        threading.Thread(target=lambda: said.extend(line.strip() for line in source.stdout), daemon=True).start()
        poll(lambda: self.display.run("xdotool", "search", "--onlyvisible", "--name", "^drag-source$",
                                      check=False).stdout.strip(), 10, what="the drag source's window")
        x, y, w, h = self.geometry(window)
        move = lambda px, py: self.display.run("xdotool", "mousemove", "--sync", str(px), str(py))
        move(1810, 110)
        time.sleep(0.3)
        self.display.run("xdotool", "mousedown", "1")
        # Small steps first: GTK starts a drag once the pointer has moved past its threshold.
        for offset in range(2, 40, 2):
            move(1810 - offset, 110)
            if "begin" in said:
                break
            time.sleep(0.05)
        poll(lambda: "begin" in said, 10, what="the drag to begin")
        for step in range(1, 11):
            move(1810 + (x + w // 2 - 1810) * step // 10, 110 + (y + h // 2 - 110) * step // 10)
            time.sleep(0.05)
        # The view takes a position only once it has the drop's data, which it asks for as the
        # pointer moves over it: small moves until the position the pointer is at is taken, and
        # the drop comes there.
        nudge = [0]

        def taken():
            if said and said[-1] == "accepted":
                return True
            nudge[0] += 1
            move(x + w // 2 + nudge[0] % 5, y + h // 2)
            return False
        poll(taken, 20, interval=0.3, what="the view to take the drop (the source heard %s)" % said)
        # Still taken once any answer to the last move has come: the drop goes there.
        time.sleep(0.5)
        poll(taken, 20, interval=0.3, what="the view to take the drop (the source heard %s)" % said)
        self.display.run("xdotool", "mouseup", "1")
        poll(lambda: "end" in said, 10, what="the drag to end (the source heard %s)" % said)
        source.terminate()
        source.wait()

    def test_files_dropped_onto_the_page_are_opened_as_documents_not_shown_raw(self):
        photo = os.path.join(self.tmp, "mare e sole.jpg")
        other = os.path.join(self.tmp, "altra.jpg")
        for path in (photo, other):
            with open(path, "wb") as f:
                f.write(b"\xff\xd8\xff")
        process, window = self.start_on_home()
        # WebKit leaves some synthetic drops here without effect although every step of them was
        # taken (the source heard the same in both cases): the photo is dropped again then, as a
        # person would. What each drop did is checked below.
        for _ in range(3):
            self.drag_onto_window(window, photo, other)
            deadline = time.monotonic() + 5
            while "/?p=k9" not in self.loaded() and time.monotonic() < deadline:
                time.sleep(0.1)
            if "/?p=k9" in self.loaded():
                break
        self.assertIn("/?p=k9", self.loaded(), "the album of the dropped photo")
        posts = self.events("request", method="POST", path="/api/open-file")
        self.assertEqual([json.loads(p["body"]) for p in posts], [{"file": photo}])
        self.assertEqual(self.loaded(), ["/", "/?p=k9"], "the window left the local pages")
        self.assertIsNone(process.poll())


class PhotoChooser(IntakeCase):
    def setUp(self):
        super().setUp()
        self.start_window_manager()

    def choosers(self, title="Scegli le foto"):
        found = self.display.run("xdotool", "search", "--onlyvisible", "--name", f"^{title}$", check=False)
        return found.stdout.split()

    def test_the_page_asks_for_the_chooser_and_the_chosen_photo_is_opened(self):
        photo = os.path.join(self.tmp, "scelta.jpg")
        with open(photo, "wb") as f:
            f.write(b"\xff\xd8\xff")
        process, window = self.start_on_home()
        poll(lambda: self.managed(window), 10, what="openbox to frame the window")
        self.display.run("xdotool", "windowactivate", "--sync", str(window))
        # The page's own script sends these, so the modal chooser does not hold the second "o" back.
        self.display.run("xdotool", "key", "--delay", "60", "x", "d")
        poll(self.choosers, 10, what="the file chooser")
        time.sleep(0.5)
        self.assertEqual(len(self.choosers()), 1, "other messages, or a second request, opened a chooser")
        self.display.run("xdotool", "windowactivate", "--sync", self.choosers()[0])
        self.display.run("xdotool", "key", "--delay", "60", "ctrl+l")
        self.display.run("xdotool", "type", "--delay", "20", photo)
        time.sleep(0.5)  # the location entry completes what was typed before it takes Return
        self.display.screenshot().save(os.path.join(self.output, "chooser-typed.png"))
        self.display.run("xdotool", "key", "--delay", "200", "Return")
        poll(lambda: "/?p=k9" in self.loaded(), 15, what="the chosen photo's album")
        posts = self.events("request", method="POST", path="/api/open-file")
        self.assertEqual([json.loads(p["body"]) for p in posts], [{"file": photo}])
        poll(lambda: not self.choosers(), 5, what="the chooser to close")
        self.assertIsNone(process.poll())

    def test_the_page_asks_for_the_folder_chooser_and_the_chosen_folder_is_opened(self):
        folder = os.path.join(self.tmp, "Vacanze")
        os.makedirs(folder)
        with open(os.path.join(folder, "spiaggia.jpg"), "wb") as f:
            f.write(b"\xff\xd8\xff")
        # The folder chooser opens in the user's pictures folder: here the folder to choose.
        os.makedirs(self.config_home, exist_ok=True)
        with open(os.path.join(self.config_home, "user-dirs.dirs"), "w") as f:
            f.write(f'XDG_PICTURES_DIR="{folder}"\n')
        process, window = self.start_on_home()
        poll(lambda: self.managed(window), 10, what="openbox to frame the window")
        self.display.run("xdotool", "windowactivate", "--sync", str(window))
        self.display.run("xdotool", "key", "f")
        poll(lambda: self.choosers("Scegli una cartella"), 10, what="the folder chooser")
        time.sleep(0.5)
        self.assertEqual(self.choosers(), [], "a second chooser opened over the first")
        self.display.run("xdotool", "windowactivate", "--sync", self.choosers("Scegli una cartella")[0])
        self.display.screenshot().save(os.path.join(self.output, "folder-chooser.png"))
        # Return is the chooser's "Apri": it takes the folder shown.
        self.display.run("xdotool", "key", "--delay", "200", "Return")
        poll(lambda: "/?p=k9" in self.loaded(), 15, what="the chosen folder's album")
        posts = self.events("request", method="POST", path="/api/open-file")
        self.assertEqual([json.loads(p["body"]) for p in posts], [{"file": folder}])
        poll(lambda: not self.choosers("Scegli una cartella"), 5, what="the chooser to close")
        self.assertIsNone(process.poll())
