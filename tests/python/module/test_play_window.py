"""The play command's window on a virtual display: what is on screen is the
picture the player decoded, scaled down when the display is smaller, and the
keys do what they say, each followed by the state and media time it leads
to. Without a display --window says so and fails."""
import os
import Queue
import re
import subprocess
import sys
import threading
import time
import unittest

import audiosupport as audio
import displaysupport as display
import playersupport as support

import prism
import prismwindow

PLAY = os.path.join(support.ROOT, "scripts", "play.py")
BAR = 6  # the progress bar under the picture
# The bar's colours as B, G, R: played, downloaded.
PLAYED, DOWNLOADED = b"\x28\x3c\xe6", b"\x78\x78\x78"


def pixel(colours, width, x, y):
    return colours[(y * width + x) * 3:(y * width + x) * 3 + 3]


class WindowPixelsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.display = display.VirtualDisplay(1024, 768)
        os.environ.update(cls.display.settings())

    @classmethod
    def tearDownClass(cls):
        for name in cls.display.settings():
            del os.environ[name]
        cls.display.stop()

    def on_screen(self, window, texture, x, y, width, height, expected):
        """Shows the texture until the screen holds `expected` (B, G, R
        bytes) in the rectangle; returns what it held last."""
        deadline = time.time() + display.TIMEOUT
        while True:
            window.show(texture, 0.5, 1.0)
            shown = display.colour_bytes(self.display.grab(x, y, width, height))
            if shown == expected or time.time() > deadline:
                return shown

    def test_each_picture_on_screen_is_the_one_decoded(self):
        width, height = support.QUADRANTS_SIZE
        window = prismwindow.Window("quadrants.webm", width, height)
        _, x, y, w, h = self.display.find_window("^quadrants.webm$")
        self.assertEqual((w, h), (width, height + BAR))
        player, recorder = support.open_player(support.QUADRANTS)
        pictures = [support.quadrant_picture(k) for k in range(support.QUADRANTS_PICTURES)]
        seen = []
        while len(seen) < len(pictures):
            shown = len(seen)
            support.tick_until(lambda: recorder.texture and recorder.texture.update_count > shown, "picture %d" % shown)
            player.pause()  # the picture stays while the screen is read
            decoded = recorder.texture.pixels()
            self.assertIn(decoded, pictures)
            expected = display.colour_bytes(decoded)
            self.assertEqual(self.on_screen(window, recorder.texture, x, y, width, height, expected), expected,
                             "picture %d on screen" % pictures.index(decoded))
            screen = display.colour_bytes(self.display.grab(x, y, w, h))
            # The bar: half played, all downloaded.
            self.assertEqual(pixel(screen, w, w // 4, height + BAR // 2), PLAYED)
            self.assertEqual(pixel(screen, w, 3 * w // 4, height + BAR // 2), DOWNLOADED)
            seen.append(pictures.index(decoded))
            player.resume()
        self.assertEqual(seen, range(len(pictures)))
        window.close()
        del player
        support.reap()

    def test_the_keys_reach_script_by_name_in_order(self):
        window = prismwindow.Window("keys", 64, 32)
        shown = self.display.find_window("^keys$")[0]
        self.display.run("xdotool", "windowfocus", "--sync", shown)
        # "a" is no key of the window's: it is left out.
        self.display.run("xdotool", "key", "space", "Left", "Right", "Home", "l", "a", "m", "Up", "Down", "q", "Escape")
        expected = ["space", "left", "right", "home", "l", "m", "up", "down", "q", "escape"]
        names = []
        deadline = time.time() + display.TIMEOUT
        while len(names) < len(expected) and time.time() < deadline:
            window.show(None, 0.0, 0.0)
            names += window.events()
            time.sleep(display.POLL)
        self.assertEqual(names, expected)
        window.close()

    def test_a_picture_larger_than_the_display_is_scaled_down_to_fit(self):
        width, height = 2048, 1024  # twice the display's width
        red, blue = b"\x00\x00\xff\xff", b"\xff\x00\x00\xff"
        texture = prism.PrismTextureRes(width, height)
        texture.update_pixels(0, 0, width, height, (red * (width // 2) + blue * (width // 2)) * height, width * 4)
        window = prismwindow.Window("large", width, height)
        _, x, y, w, h = self.display.find_window("^large$")
        self.assertLessEqual(w, self.display.size[0])
        self.assertLessEqual(h, self.display.size[1])
        self.assertAlmostEqual(float(w) / (h - BAR), 2.0, delta=0.02)
        left = (0, 0, 255)
        deadline = time.time() + display.TIMEOUT
        while True:
            window.show(texture, 0.0, 0.0)
            screen = display.colour_bytes(self.display.grab(x, y, w, h))
            sides = [tuple(bytearray(pixel(screen, w, column, (h - BAR) // 2))) for column in (w // 4, 3 * w // 4)]
            if sides == [left, (255, 0, 0)] or time.time() > deadline:
                break
        self.assertEqual(sides, [left, (255, 0, 0)])
        window.close()


class Play(object):
    """scripts/play.py in a window, its output read line by line as it
    comes."""

    PROGRESS = re.compile(r"^  (\w+) +([\d.]+) s / ([\d.]+) s  downloaded [\d.]+ s( +paused)?$")

    def __init__(self, test, screen, *arguments):
        self.test = test
        command = [sys.executable, PLAY, support.SAMPLE, "--window", "--audio-device", "software",
                   "--out", audio.scratch("play-window")] + list(arguments)
        self.process = subprocess.Popen(command, env=screen.environment(), stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT)
        self.output = []
        self.lines = Queue.Queue()
        self.reader = threading.Thread(target=self.read)
        self.reader.start()

    def read(self):
        for line in iter(self.process.stdout.readline, b""):
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def wait_for(self, what, match, timeout=support.TIMEOUT):
        """The first line from now for which match(line) is true."""
        deadline = time.time() + timeout
        while True:
            try:
                line = self.lines.get(timeout=max(0.0, deadline - time.time()))
            except Queue.Empty:
                line = None
            if line is None:
                self.test.fail("no line of %s within %.0f s:\n%s" % (what, timeout, "\n".join(self.output)))
            self.output.append(line)
            found = match(line)
            if found:
                return found

    def line(self, pattern):
        return self.wait_for(pattern, re.compile(pattern).search)

    def progress(self, what, predicate):
        """The first progress line whose (state, media s, paused) satisfy
        predicate."""
        def match(line):
            found = self.PROGRESS.match(line)
            if found:
                state, media, paused = found.group(1), float(found.group(2)), bool(found.group(4))
                return (state, media, paused) if predicate(state, media, paused) else None
        return self.wait_for(what, match)

    def end(self):
        self.reader.join(support.TIMEOUT)
        return self.process.wait()

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.end()


class PlayWindowKeysTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.display = display.VirtualDisplay(1024, 768)

    @classmethod
    def tearDownClass(cls):
        cls.display.stop()

    def start(self, *arguments):
        play = Play(self, self.display, *arguments)
        self.window = self.display.find_window("^sample.webm")[0]
        self.display.run("xdotool", "windowfocus", "--sync", self.window)
        return play, lambda name: self.display.run("xdotool", "key", name)

    def quit(self, play, key):
        key("q")
        self.ended(play, r"key q: quit at")

    def ended(self, play, how):
        play.line(how)
        play.line(r"^summary:")
        self.assertEqual(play.end(), 0, "\n".join(play.output))

    def test_keys_pause_seek_loop_and_quit(self):
        play, key = self.start()
        try:
            duration = 6.003
            play.progress("playing past 1 s", lambda state, media, paused: state == "PLAYING" and media >= 1.0)

            key("space")
            at = float(play.line(r"key space: pause at ([\d.]+) s").group(1))
            for _ in range(2):  # the picture stands on screen, and so does the time
                state, media, paused = play.progress("paused", lambda state, media, paused: paused)
                self.assertEqual(state, "PLAYING")
                self.assertAlmostEqual(media, at, delta=0.05)
            key("space")
            play.line(r"key space: resume")
            play.progress("playing on", lambda state, media, paused: state == "PLAYING" and media > at + 0.2)

            key("Left")  # back 5 s from under 5 s: the start
            play.line(r"key left: seek to 0\.000 s")
            play.progress("playing from the start", lambda state, media, paused: state == "PLAYING" and media < at)
            key("Right")
            target = float(play.line(r"key right: seek to ([\d.]+) s").group(1))
            self.assertGreaterEqual(target, 5.0)
            play.progress("playing near the end", lambda state, media, paused: state == "DONE" or (
                state == "PLAYING" and media >= target - 0.05))
            play.progress("the end, the window still open", lambda state, media, paused: state == "DONE")
            key("Left")  # a finished player starts again, 5 s before the end
            back = float(play.line(r"key left: seek to ([\d.]+) s once playing").group(1))
            self.assertAlmostEqual(back, duration - 5, delta=0.001)
            play.progress("playing again", lambda state, media, paused: state == "PLAYING" and back <= media < target)
            play.progress("the end again", lambda state, media, paused: state == "DONE")

            key("l")  # looping, from where it ended: a second pass follows
            play.line(r"key l: looping on, initialised again at")
            play.line(r"pass 2 begins")
            key("Home")
            play.line(r"key home: seek to 0\.000 s")
            play.progress("the first pass again", lambda state, media, paused: state == "PLAYING" and media < 1.0)

            self.quit(play, key)
        finally:
            play.stop()

    def test_up_down_and_m_change_the_sinks_volume_and_closing_the_window_ends(self):
        play, key = self.start("--sink", "sonar", "--volume", "0.5")
        try:
            play.progress("playing", lambda state, media, paused: state == "PLAYING")
            key("Down")
            play.line(r"key down: volume 0\.4")
            key("Up")
            key("Up")
            play.line(r"key up: volume 0\.5")
            play.line(r"key up: volume 0\.6")
            key("m")
            play.line(r"key m: muted")
            self.display.close_window(self.window)
            self.ended(play, r"key close: quit at")
        finally:
            play.stop()


class NoDisplayTest(unittest.TestCase):
    def test_the_module_loads_no_sdl(self):
        # The window is the host's: a game that plays video opens none.
        maps = subprocess.check_output([sys.executable, "-c", "import _videoplayer; print(open('/proc/self/maps').read())"])
        self.assertIn("_videoplayer.so", maps)
        self.assertNotIn("libSDL2", maps)

    def test_window_without_a_display_says_so_and_fails(self):
        environment = dict(os.environ)
        environment.pop("DISPLAY", None)
        environment.pop("WAYLAND_DISPLAY", None)
        process = subprocess.Popen([sys.executable, PLAY, support.SAMPLE, "--window"], env=environment,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        output = process.communicate()[0]
        self.assertEqual(process.returncode, 2, output)
        self.assertIn("--window needs a display: there is no display", output)
        self.assertNotIn("playing", output)


if __name__ == "__main__":
    unittest.main()
