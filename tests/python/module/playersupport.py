"""Shared pieces of the _videoplayer script tests: fixture paths, bounded
waits driven by host frames, the expected pictures of quadrants.webm, and
accounting of the module's tracked blocks and live objects."""
import atexit
import gc
import os
import time

import quill
import prism  # noqa: F401  (the host's texture module, loaded before the player's)
import _videoplayer

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
FIXTURES = os.path.join(ROOT, "tests", "fixtures")
CORPUS = os.environ.get("VP_CORPUS_DIR", os.path.join(ROOT, "..", "shared", "corpus"))


def corpus(name):
    """The path of a file of the shared corpus."""
    return os.path.join(CORPUS, name)
QUADRANTS = os.path.join(HERE, "fixtures", "quadrants.webm")
SAMPLE = os.path.join(ROOT, "scripts", "sample", "sample.webm")

State = _videoplayer.State
ORDER = [State.UNINITIALIZED, State.PARSING_METADATA, State.INITIAL_BUFFERING, State.PLAYING,
         State.BUFFERING, State.FINISHING_BUFFERING, State.DONE]

# Waits end as soon as their condition holds. The longest wait of a passing
# run (the follow-up pause after buffering) takes about 2 s, also in the
# sanitizer builds; a wait that fails ends after this bound.
TIMEOUT = 10.0
FRAME = 0.004  # host frame pacing inside waits, so workers get the processors


def looped_time(player):
    """How far a looped player has played in all, in ns: its passes ended
    and the time within the pass being played."""
    return player.loop_count * player.duration + player.media_time


def tick_until(predicate, what, timeout=TIMEOUT):
    """Runs host frames until predicate() holds; fails after timeout."""
    deadline = time.time() + timeout
    while True:
        quill.tick()
        if predicate():
            return
        if time.time() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(FRAME)


def wait_until(predicate, what, timeout=TIMEOUT):
    """Waits, running no host frame, until predicate() holds (the worker
    threads' progress); fails after timeout."""
    deadline = time.time() + timeout
    while not predicate():
        if time.time() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.001)


def tick_for(seconds, each=None):
    """Runs host frames for a stretch of wall time, calling each() after
    every frame."""
    deadline = time.time() + seconds
    while time.time() < deadline:
        quill.tick()
        if each:
            each()
        time.sleep(FRAME)


def tracked_counts():
    return dict((tag, usage[0]) for tag, usage in quill.tracked_blocks().items() if usage[0])


def reap():
    """Host frames until every destroyed player's record is gone."""
    tick_until(lambda: not tracked_counts().get("PlayerData"), "the reaper")


def _reap_at_exit():
    # A destroy thread is joined only by a later host frame: a test process
    # that ended without one would leave finished threads unjoined.
    gc.collect()
    reap()


atexit.register(_reap_at_exit)


def grown_blocks(before):
    """Tags holding more live blocks than in `before`."""
    now = tracked_counts()
    return dict((tag, (before.get(tag, 0), count)) for tag, count in now.items() if count > before.get(tag, 0))


def live(class_name):
    return quill.live_instances().get(class_name, 0)


class Recorder(object):
    """The three callbacks of a player, recorded."""

    def __init__(self, player, make_textures=True):
        self.states = []
        self.errors = 0
        self.texture_requests = []
        self.texture = None
        self.make_textures = make_textures
        player.on_state_change = self.on_state_change
        player.on_error = self.on_error
        player.on_create_textures = self.on_create_textures

    def on_state_change(self, player):
        self.states.append(player.state)

    def on_error(self, player):
        self.errors += 1

    def on_create_textures(self, player, width, height):
        self.texture_requests.append((width, height))
        if self.make_textures:
            self.texture = prism.PrismTextureRes(width, height)
            player.bgra_texture = self.texture


def open_player(path, looped=False):
    player = _videoplayer.VideoPlayer(quill.open_stream(path), None, 0, looped)
    return player, Recorder(player)


# ------------------------------------------------------------ quadrants.webm

# (Y, Cb, Cr) of red, green, blue, white, as make-fixtures codes them.
QUADRANT_COLOURS = [(81, 90, 240), (145, 54, 34), (41, 240, 110), (235, 128, 128)]
QUADRANTS_SIZE = (64, 32)
QUADRANTS_PICTURES = 4


def clamp(value):
    return max(0, min(255, value))


def bgra(y, cb, cr):
    """Studio-range BT.601 to BGRA8 in the module's fixed-point arithmetic."""
    yp, cb, cr = 76283 * (y - 16), cb - 128, cr - 128
    b = clamp((yp + 132251 * cb + 32768) >> 16)
    g = clamp((yp - 25624 * cb - 53280 * cr + 32768) >> 16)
    r = clamp((yp + 104595 * cr + 32768) >> 16)
    return bytearray([b, g, r, 255])


def quadrant_picture(k):
    """The BGRA bytes of picture k: quadrants turned one place per picture."""
    w, h = QUADRANTS_SIZE
    quad = [bgra(*QUADRANT_COLOURS[(q + k) % 4]) for q in range(4)]
    out = bytearray()
    for y in range(h):
        top = 0 if y < h // 2 else 2
        out += quad[top] * (w // 2) + quad[top + 1] * (w // 2)
    return bytes(out)


def quadrant_average():
    """(r, g, b, a) means: every picture holds each colour on a quarter."""
    pixels = [bgra(*c) for c in QUADRANT_COLOURS]
    return tuple(sum(p[i] for p in pixels) / 4.0 / 255.0 for i in (2, 1, 0, 3))
