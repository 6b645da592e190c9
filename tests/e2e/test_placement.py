"""Where the first window comes up under a real window manager, which adds a frame of its own
around the window."""

import re

import harness
from harness import SCREEN, poll


class CentredUnderWindowManager(harness.Case):
    STANDIN = {"exit_at_once": True}

    def frame_extents(self, window):
        out = self.display.run("xprop", "-id", str(window), "_NET_FRAME_EXTENTS", check=False).stdout
        numbers = [int(n) for n in re.findall(r"\d+", out.split("=", 1)[-1])] if "=" in out else []
        return tuple(numbers) if len(numbers) == 4 else None

    def test_first_window_is_centred_frame_and_all(self):
        self.start_window_manager()
        process, window = self.start_and_show_managed()
        left, right, top, bottom = poll(lambda: self.frame_extents(window), 10, what="the frame's extents")
        self.assertGreater(top, 0, "openbox gave the window no title bar")

        def frame():
            # xwininfo's absolute corner: xdotool counts the frame's offset once more under a
            # window manager.
            info = self.display.run("xwininfo", "-id", str(window)).stdout
            value = lambda name: int(re.search(name + r":\s+(-?\d+)", info).group(1))
            x, y = value("Absolute upper-left X"), value("Absolute upper-left Y")
            w, h = value("Width"), value("Height")
            return x - left, y - top, w + left + right, h + top + bottom

        def centred():
            x, y, w, h = frame()
            return abs(x - (SCREEN[0] - w) // 2) <= 1 and abs(y - (SCREEN[1] - h) // 2) <= 1

        try:
            poll(centred, 5, what="the framed window centred on the screen")
        except AssertionError:
            self.fail("frame at %s on a %dx%d screen" % (frame(), *SCREEN))
        self.assertEqual(frame()[2:], (1440 + left + right, 900 + top + bottom))
        self.assertIsNone(process.poll())


if __name__ == "__main__":
    import unittest
    unittest.main()
