"""A virtual X display for the window tests: Xvfb started on a free display
number, the windows on it found by title, and their pixels read back from
the X server (ffmpeg's x11grab), as a screenshot would."""
import ctypes
import os
import re
import select
import signal
import subprocess
import time
import unittest

PR_SET_PDEATHSIG = 1

TIMEOUT = 10.0
POLL = 0.05


def _tool_environment(display=None):
    """The environment of the X server and the tools: without the sanitizer
    runtime that the tests' interpreter is started with, which they are not
    built for."""
    environment = dict((k, v) for k, v in os.environ.items() if k != "LD_PRELOAD")
    if display:
        environment["DISPLAY"] = display
    return environment


def _end_with_parent():
    # A test process that a sanitizer report aborts runs no clean-up: the
    # server it started ends with it all the same.
    ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def _found(program):
    return any(os.access(os.path.join(d, program), os.X_OK) for d in os.environ.get("PATH", "").split(os.pathsep))


class VirtualDisplay(object):
    def __init__(self, width=1024, height=768):
        if not _found("Xvfb"):
            raise unittest.SkipTest("Xvfb is not installed (scripts/setup installs it)")
        self.size = (width, height)
        # Servers left to pick a free display themselves, starting at once
        # (tests side by side, another suite on the machine), can both name
        # the same one; the loser exits and its name belongs to the other.
        # So each asks for a number of its own, from its process id, and
        # takes another if that one is in use (the server then exits). Only
        # a display our own server still holds once it serves is taken.
        for attempt in range(20):
            if self._start(width, height, 100 + (os.getpid() * 31 + attempt * 977) % 30000):
                return
        raise AssertionError("Xvfb did not keep a display of its own")

    def _start(self, width, height, number):
        read, write = os.pipe()
        devnull = open(os.devnull, "w")
        # Xvfb writes the display number to the pipe once it takes
        # connections; one it cannot have ends it at once. Without -noreset
        # the server resets as its last client leaves, and a window opened
        # during the reset (a slow machine makes it long) finds no display.
        self.process = subprocess.Popen(
            ["Xvfb", ":%d" % number, "-displayfd", str(write), "-screen", "0", "%dx%dx24" % (width, height),
             "-nolisten", "tcp", "-noreset"],
            stdout=devnull, stderr=devnull, env=_tool_environment(), preexec_fn=_end_with_parent)
        os.close(write)
        ready = select.select([read], [], [], TIMEOUT)[0]
        written = os.read(read, 32).strip() if ready else ""
        os.close(read)
        if not written:
            running = self.process.poll() is None
            self.stop()
            if running:
                raise AssertionError("Xvfb did not start within %.0f s" % TIMEOUT)
            return False  # the display is someone else's
        self.name = ":" + written
        # Ready by its own word; taken as ready once a client is served.
        deadline = time.time() + TIMEOUT
        while subprocess.call(["xdotool", "getdisplaygeometry"], env=_tool_environment(self.name),
                              stdout=devnull, stderr=devnull) != 0:
            if time.time() > deadline:
                self.stop()
                raise AssertionError("Xvfb on %s serves no client within %.0f s" % (self.name, TIMEOUT))
            time.sleep(POLL)
        return self.process.poll() is None

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait()

    def settings(self):
        """What a window of ours needs to open on this display. Xvfb has no
        GPU: SDL's own software renderer draws, and the window's surface is
        X's own, rather than OpenGL on Mesa's llvmpipe, whose uninstrumented
        threads ThreadSanitizer reports."""
        return {"DISPLAY": self.name, "SDL_RENDER_DRIVER": "software", "SDL_FRAMEBUFFER_ACCELERATION": "0"}

    def environment(self):
        """The environment of a program of ours to run on the display."""
        environment = dict(os.environ)
        environment.update(self.settings())
        return environment

    def run(self, *command):
        return subprocess.check_output(list(command), env=_tool_environment(self.name))

    def find_window(self, title_pattern):
        """(id, x, y, width, height) of the first window whose title matches."""
        deadline = time.time() + TIMEOUT
        while True:
            ids = subprocess.Popen(["xdotool", "search", "--name", title_pattern], env=_tool_environment(self.name),
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE).communicate()[0].split()
            if ids:
                shell = self.run("xdotool", "getwindowgeometry", "--shell", ids[0])
                values = dict(re.findall(r"(\w+)=(\d+)", shell))
                return ids[0], int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])
            if time.time() > deadline:
                raise AssertionError("no window titled like %r appeared" % title_pattern)
            time.sleep(POLL)

    def close_window(self, window):
        """Asks the window to close as a window manager's close button does:
        a WM_DELETE_WINDOW message of the WM_PROTOCOLS it takes part in."""
        xlib = ctypes.CDLL("libX11.so.6")
        xlib.XOpenDisplay.restype = ctypes.c_void_p
        xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        xlib.XInternAtom.restype = ctypes.c_ulong
        xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        xlib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
        xlib.XFlush.argtypes = xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
        connection = xlib.XOpenDisplay(self.name)
        if not connection:
            raise AssertionError("cannot reach %s" % self.name)
        try:
            event = _ClientMessageEvent(type=_CLIENT_MESSAGE, window=int(window), format=32,
                                        message_type=xlib.XInternAtom(connection, b"WM_PROTOCOLS", 0))
            event.data[0] = xlib.XInternAtom(connection, b"WM_DELETE_WINDOW", 0)
            padded = _Event(message=event)
            xlib.XSendEvent(connection, int(window), 0, 0, ctypes.byref(padded))
            xlib.XFlush(connection)
        finally:
            xlib.XCloseDisplay(connection)

    def grab(self, x, y, width, height):
        """The BGRA bytes on screen in the rectangle, rows without gaps."""
        return self.run("ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "x11grab", "-draw_mouse", "0", "-video_size",
                        "%dx%d" % (width, height), "-i", "%s+%d,%d" % (self.name, x, y), "-frames:v", "1",
                        "-f", "rawvideo", "-pix_fmt", "bgra", "-")

    def screenshot(self, path, x, y, width, height):
        self.run("ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "x11grab", "-draw_mouse", "0", "-video_size",
                 "%dx%d" % (width, height), "-i", "%s+%d,%d" % (self.name, x, y), "-frames:v", "1", path)


_CLIENT_MESSAGE = 33


class _ClientMessageEvent(ctypes.Structure):
    """Xlib's XClientMessageEvent, with its data as five longs."""
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class _Event(ctypes.Union):
    """Xlib's XEvent: any event, padded to 24 longs."""
    _fields_ = [("message", _ClientMessageEvent), ("padding", ctypes.c_long * 24)]


def colour_bytes(pixels):
    """B, G, R of every pixel: what a 24-bit screen holds of BGRA bytes."""
    data = bytearray(pixels)
    del data[3::4]
    return bytes(data)


def rows(pixels, width, x, y, w, h):
    """The BGRA bytes of a rectangle of a picture width pixels wide."""
    pitch = width * 4
    return b"".join(pixels[(y + r) * pitch + x * 4:(y + r) * pitch + (x + w) * 4] for r in range(h))
