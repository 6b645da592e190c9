"""The real Vellumo with the real bundled runtime and album application: the page's own "add
photos" (Ctrl+O, as its "Aggiungi foto…" button) reaches the desktop's file chooser through the
shell, the photo chosen is imported by the real server, and the window shows it in its album."""

import json
import os
import time
import urllib.request

import numpy
from PIL import Image

import harness
from harness import PORT, poll

# The photo's colour, which nothing else on the album page has.
COLOUR = (12, 201, 77)


def ask(path):
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        with opener.open("http://127.0.0.1:%d%s" % (PORT, path), timeout=2) as reply:
            return json.load(reply)
    except (OSError, ValueError):
        return None


class AddPhotosInTheWindow(harness.Case):
    def setUp(self):
        if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
            self.skipTest("no session bus (run under dbus-run-session)")
        super().setUp()
        self.bundle = harness.RealBundle(os.path.join(self.tmp, "real"))
        self.start_window_manager()

    def choosers(self):
        found = self.display.run("xdotool", "search", "--onlyvisible", "--name", "^Scegli le foto$", check=False)
        return found.stdout.split()

    def shows_photo(self, window):
        x, y, w, h = self.geometry(window)
        image = self.display.screenshot().crop((x, y, x + w, y + h))
        rgb = numpy.asarray(image.convert("RGB"), dtype=numpy.int32)
        close = numpy.all(numpy.abs(rgb - numpy.array(COLOUR)) <= 6, axis=2).sum()
        return image if close > 20000 else None

    def test_the_chosen_photo_is_imported_and_shown_in_its_album(self):
        folder = os.path.join(self.tmp, "Gita in barca")
        os.makedirs(folder)
        photo = os.path.join(folder, "barca.png")
        Image.new("RGB", (480, 360), COLOUR).save(photo)
        process, window = self.start_and_show_managed()
        poll(lambda: (ask("/api/whoami") or {}).get("version") == self.bundle.version, 20,
             what="the bundled server on the port")
        self.display.run("xdotool", "windowactivate", "--sync", str(window))

        # The page takes the key once its script runs; until then the key does nothing.
        def chooser_after_key():
            if not self.choosers():
                self.display.run("xdotool", "windowactivate", "--sync", str(window))
                self.display.run("xdotool", "key", "ctrl+o")
                time.sleep(0.7)
            return self.choosers()
        poll(chooser_after_key, 30, interval=0.1, what="the file chooser")
        self.display.screenshot().save(os.path.join(self.output, "chooser.png"))
        self.display.run("xdotool", "windowactivate", "--sync", self.choosers()[0])
        self.display.run("xdotool", "key", "--delay", "60", "ctrl+l")
        self.display.run("xdotool", "type", "--delay", "20", photo)
        time.sleep(0.5)  # the location entry completes what was typed before it takes Return
        self.display.run("xdotool", "key", "--delay", "200", "Return")

        def album():
            albums = (ask("/api/albums") or {}).get("albums", [])
            return next((a for a in albums if a["title"] == "Gita in barca" and a["count"] == 1), None)
        poll(album, 20, what="the album of the chosen photo in the catalogue")
        shown = poll(lambda: self.shows_photo(window), 20, interval=0.3, what="the photo in the window")
        shown.save(os.path.join(self.output, "album-with-added-photo.png"))
        self.assertIsNone(process.poll())
