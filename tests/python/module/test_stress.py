"""Many players at once over real files, driven by random script calls:
pause, resume, seek, destroy and replace, looped or not. No player may hang
(each seek is left within a bound), no sanitizer may report, and once every
player is gone so are their tracked blocks and their threads.

The run is seeded (VP_STRESS_SEED picks another seed; the seed is printed
with any failure) and sized by build: the sanitizer builds run slower, so
they run fewer players."""
import gc
import os
import random
import time
import unittest

import playersupport as support
from playersupport import State

import quill
import _videoplayer

VideoPlayer = _videoplayer.VideoPlayer
NS = 1000000000
CORPUS = support.CORPUS

# Small pictures, so that many players fit on two processors: plain and
# alpha VP8 and VP9, AV1, audio tracks, a truncated file, a damaged one and
# files that fail at open.
FILES = [support.QUADRANTS] + [os.path.join(support.FIXTURES, name) for name in (
    "video-only.webm", "vp8-vorbis.webm", "vp9-alpha-vorbis.webm", "no-cues.webm", "live.webm",
    "truncated.webm", "corrupted.webm", "not-webm.webm", "av1/av1-vorbis.webm",
    "av1/av1-long-gop.webm")] + [os.path.join(CORPUS, name) for name in (
        "nestegg/seek.webm", "nestegg/split.webm", "jswebm/clock.webm", "node-ebml/test.webm",
        "mediabunny/trim-buck-bunny.webm", "nestegg/bug1200148.webm")]


def build_kind():
    preload = os.environ.get("LD_PRELOAD", "")
    return "tsan" if "libtsan" in preload else "asan" if "libasan" in preload else "normal"


# (players at once, seconds of random calls) per build.
SIZES = {"normal": (32, 20.0), "asan": (24, 15.0), "tsan": (16, 15.0)}
# A seek is left (INITIAL_BUFFERING ends) within this, even on a loaded
# sanitizer build; a hang is what never ends.
SEEK_BOUND = {"normal": 10.0, "asan": 20.0, "tsan": 40.0}


def thread_count():
    return len(os.listdir("/proc/self/task"))


class Slot(object):
    """One player and what the run knows of it."""

    def __init__(self, rng, looped_seeks, cyclic):
        self.path = rng.choice(FILES)
        self.looped = rng.random() < 0.4
        self.player = VideoPlayer(quill.open_stream(self.path), None, 0, self.looped)
        self.recorder = support.Recorder(self.player)
        if rng.random() < 0.3 and cyclic:
            # The pattern of an object holding its player with its own
            # bound method as a callback: a cycle through the player.
            self.player.on_error = self.on_error
        self.seek_deadline = None  # set while a seek has not been left
        self.seek_target = None
        self.may_seek = looped_seeks or not self.looped
        self.next_call = 0.0

    def on_error(self, player):
        self.recorder.on_error(player)

    def describe(self):
        return "%s%s, state %d, target %s" % (os.path.basename(self.path), " looped" if self.looped else "",
                                               self.player.state, self.seek_target)


class StressTest(unittest.TestCase):
    longMessage = True

    @classmethod
    def setUpClass(cls):
        # One-time blocks of host and module are made before counting.
        held = [VideoPlayer(quill.open_stream(support.QUADRANTS))]
        support.Recorder(held[0])
        support.tick_until(lambda: held[0].state == State.DONE, "the warm-up run")
        del held[:]
        gc.collect()
        support.reap()

    def run_players(self, looped_seeks=False, cyclic=False, players=None, seconds=None):
        kind = build_kind()
        count, duration = SIZES[kind]
        count = players or count
        duration = seconds or duration
        seed = int(os.environ.get("VP_STRESS_SEED", "20261224"))
        rng = random.Random(seed)
        where = "seed %d, %s build" % (seed, kind)
        before_blocks = support.tracked_counts()
        before_threads = thread_count()

        slots = [Slot(rng, looped_seeks, cyclic) for _ in range(count)]
        calls = dict(pause=0, resume=0, seek=0, replace=0)
        seeks_left = 0
        start = time.time()
        while time.time() - start < duration:
            quill.tick()
            now = time.time()
            for i, slot in enumerate(slots):
                if slot.seek_deadline is not None:
                    if slot.player.state != State.INITIAL_BUFFERING or slot.recorder.errors:
                        slot.seek_deadline = None
                        seeks_left += 1
                    elif now > slot.seek_deadline:
                        self.fail("a player never came back from a seek (%s): %s" % (where, slot.describe()))
                if now < slot.next_call:
                    continue
                slot.next_call = now + rng.uniform(0.05, 0.5)
                call = rng.choice(("pause", "resume", "seek", "seek", "seek", "replace"))
                # A player is neither seeked again nor destroyed before it has
                # left its last seek, or a hang would go unseen.
                if (call == "seek" and not slot.may_seek) or (call in ("seek", "replace") and
                                                               slot.seek_deadline is not None):
                    call = "pause" if rng.random() < 0.5 else "resume"
                calls[call] += 1
                if call == "pause":
                    slot.player.pause()
                elif call == "resume":
                    slot.player.resume()
                elif call == "seek":
                    # Anywhere, past the end too.
                    slot.seek_target = rng.randint(0, max(slot.player.duration, NS) * 5 // 4)
                    slot.player.seek(slot.seek_target)
                    if slot.player.state == State.INITIAL_BUFFERING and not slot.recorder.errors:
                        slot.seek_deadline = now + SEEK_BOUND[kind]
                else:
                    # Destroyed at once, in whatever state; the reaper
                    # finishes it off the script thread.
                    slot.recorder.texture = None
                    slots[i] = Slot(rng, looped_seeks, cyclic)
            time.sleep(support.FRAME)
        self.assertGreater(calls["seek"], count, where)
        self.assertGreater(seeks_left, 0, where)

        del slots[:], slot
        gc.collect()
        support.reap()
        self.assertEqual(support.grown_blocks(before_blocks), {}, where)
        for name in ("VideoPlayer", "PrismTextureRes"):
            self.assertEqual(support.live(name), 0, name + ", " + where)
        # Joined threads leave the process at once; allow the interpreter's
        # own bookkeeping a moment.
        support.tick_until(lambda: thread_count() <= before_threads, "the threads to end (%s)" % where,
                           timeout=10.0)
        return calls

    def test_many_players_under_random_script_calls(self):
        self.run_players()

    def test_many_players_with_seeks_on_looped_players(self):
        self.run_players(looped_seeks=True)

    def test_many_players_whose_callbacks_refer_back(self):
        self.run_players(cyclic=True)


if __name__ == "__main__":
    unittest.main()
