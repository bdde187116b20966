"""Destroying players: the host thread never waits for the workers, and
once the reaper is done every block and object the module made is gone."""
import gc
import os
import time
import unittest

import playersupport as support
from playersupport import State

import quill
import _videoplayer

VideoPlayer = _videoplayer.VideoPlayer
# "At once": far below what joining a reader, a decoder and a converter
# would take, with room for slow sanitizer builds.
AT_ONCE = 0.25
CLASSES = ("VideoPlayer", "PrismTextureRes")


def destroy(player):
    """Drops the last reference to `player`; returns the seconds it took."""
    start = time.time()
    del player[:]
    gc.collect()
    return time.time() - start


class LifetimeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # A first full run, so that one-time allocations of the host and the
        # module (registries, logs, statistics) are made before counting.
        held = [VideoPlayer(quill.open_stream(support.QUADRANTS))]
        support.Recorder(held[0])
        support.tick_until(lambda: held[0].state == State.DONE, "the warm-up run")
        held[0].clear_textures()
        del held[:]
        support.reap()

    def setUp(self):
        self.before = support.tracked_counts()

    def assert_everything_back(self):
        support.reap()
        self.assertEqual(support.grown_blocks(self.before), {})
        for name in CLASSES:
            self.assertEqual(support.live(name), 0, name)

    def test_playing_player_is_destroyed_at_once_and_reaped(self):
        stream = quill.open_stream(support.SAMPLE)
        held = [VideoPlayer(stream)]
        recorder = support.Recorder(held[0])
        support.tick_until(lambda: held[0].state == State.PLAYING and recorder.texture is not None, "PLAYING")
        self.assertEqual(support.live("VideoPlayer"), 1)
        recorder.texture = None
        self.assertLess(destroy(held), AT_ONCE)
        self.assertEqual(support.live("VideoPlayer"), 0)
        del stream
        self.assert_everything_back()

    def test_player_on_a_stalled_stream_is_destroyed_at_once(self):
        streams = [quill.throttled_stream(support.SAMPLE, 100000)]
        stream = streams[0]
        held = [VideoPlayer(stream)]
        recorder = support.Recorder(held[0])
        support.tick_until(lambda: held[0].state == State.PLAYING, "PLAYING")
        stream.set_rate(0)
        # The reader runs into bytes that do not arrive and blocks there.
        support.tick_until(lambda: streams[0].arrived_bytes() < streams[0].size(), "a stalled read")
        support.tick_for(0.1)
        recorder.texture = None
        self.assertLess(destroy(held), AT_ONCE)
        # The reader is stuck in the stream, so its controller cannot go yet;
        # the record keeps the stream alive meanwhile.
        support.tick_for(0.1)
        self.assertEqual(support.tracked_counts().get("PlayerData"), 1)
        stream.arrive_all()
        del stream, streams[:]
        self.assert_everything_back()

    def test_many_players_destroyed_in_one_frame(self):
        players = [VideoPlayer(quill.open_stream(support.QUADRANTS)) for _ in range(4)]
        support.tick_for(0.05)
        self.assertEqual(support.live("VideoPlayer"), 4)
        self.assertLess(destroy(players), AT_ONCE)
        self.assert_everything_back()

    def test_player_that_fails_to_initialise_leaves_nothing(self):
        with self.assertRaises(ValueError):
            VideoPlayer(None)
        with self.assertRaises(TypeError):
            VideoPlayer(5)
        self.assert_everything_back()

    def test_callback_that_drops_the_last_reference(self):
        held = [VideoPlayer(quill.open_stream(support.QUADRANTS))]
        dropped = []

        def on_state_change(p):
            if held:
                del held[:]
                dropped.append(p.state)
        held[0].on_state_change = on_state_change
        support.tick_until(lambda: dropped, "the callback")
        support.tick_for(0.05)
        self.assertEqual(support.live("VideoPlayer"), 0)
        self.assert_everything_back()


if __name__ == "__main__":
    unittest.main()
