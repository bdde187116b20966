"""Script patterns that must not lose a picture, leak a player, block the
script thread or report without end: a file of one picture, re-Init, a
player held in a cycle through its own callbacks, re-Init on a stalled
stream, and host frames run from inside callbacks."""
import gc
import os
import time
import unittest

import playersupport as support
from playersupport import State

import prism
import quill
import _videoplayer

VideoPlayer = _videoplayer.VideoPlayer
ONE_PICTURE = os.path.join(support.HERE, "fixtures", "one-picture.webm")
NOT_WEBM = os.path.join(support.FIXTURES, "not-webm.webm")
PICTURES = [support.quadrant_picture(k) for k in range(support.QUADRANTS_PICTURES)]
# "At once": far below what joining a reader that waits for bytes would
# take (for ever), with room for slow sanitizer builds.
AT_ONCE = 0.25


def warm_up():
    """A first full run, so that one-time allocations of the host and the
    module are made before blocks are counted."""
    held = [support.open_player(support.QUADRANTS)[0]]
    support.tick_until(lambda: held[0].state == State.DONE, "the warm-up run")
    del held[:]
    gc.collect()
    support.reap()


class OutputTest(unittest.TestCase):
    def test_one_picture_file_shows_its_picture(self):
        # The texture is made inside on_create_textures, as scripts do; the
        # file's only picture is also its last, dropped at the next tick.
        player, recorder = support.open_player(ONE_PICTURE)
        support.tick_until(lambda: player.state == State.DONE, "DONE")
        self.assertEqual(recorder.texture_requests, [support.QUADRANTS_SIZE])
        self.assertEqual(recorder.texture.update_count, 1)
        self.assertEqual(recorder.texture.pixels(), PICTURES[0])

    def test_reinit_shows_the_new_stream_from_its_first_picture(self):
        # The same one-picture stream again, rewound: its picture has the
        # time of the one last written, and must be written all the same.
        stream = quill.open_stream(ONE_PICTURE)
        player = VideoPlayer(stream)
        recorder = support.Recorder(player)
        support.tick_until(lambda: player.state == State.DONE, "the first run")
        texture = recorder.texture
        player.clear_textures()
        stream.seek(0)
        player.__init__(stream)
        support.tick_until(lambda: recorder.states.count(State.DONE) == 2, "the second run")
        self.assertIs(recorder.texture, texture)  # the texture fits: no new one asked for
        self.assertEqual(texture.update_count, 3)  # picture, clearing, picture
        self.assertEqual(texture.pixels(), PICTURES[0])

    def test_reinit_reports_the_new_streams_first_state(self):
        # Both streams stall: each controller stays in PARSING_METADATA,
        # and the second one's is a report of its own.
        streams = [quill.throttled_stream(support.QUADRANTS, 0) for _ in range(2)]
        player = VideoPlayer(streams[0])
        recorder = support.Recorder(player)
        support.tick_for(0.05)
        player.__init__(streams[1])
        support.tick_for(0.05)
        self.assertEqual(recorder.states, [State.PARSING_METADATA] * 2)
        for stream in streams:
            stream.arrive_all()

    def test_reinit_forgets_the_old_streams_errors(self):
        player, recorder = support.open_player(NOT_WEBM)
        support.tick_until(lambda: recorder.errors == 1, "the first error")
        self.assertRaises(_videoplayer.VideoPlayerError, player.validate)
        player.__init__(quill.open_stream(support.QUADRANTS))
        self.assertIsNone(player.validate())
        support.tick_until(lambda: player.state == State.DONE, "the good file")
        self.assertIsNone(player.validate())
        self.assertEqual(recorder.states[-1], State.DONE)
        # A bad stream after it is reported as the first error was.
        player.__init__(quill.open_stream(NOT_WEBM))
        support.tick_until(lambda: recorder.errors == 2, "the second error")
        with self.assertRaises(_videoplayer.VideoPlayerError) as caught:
            player.validate()
        self.assertEqual(str(caught.exception), "video stream is invalid (could not read metadata)")


class NestedFrameTest(unittest.TestCase):
    def test_host_frame_run_inside_a_callback(self):
        # Scripts that pump the host loop from a callback: each state is
        # reported once and the texture is asked for once per picture size.
        # Nesting is bounded here so that a fault shows as repeated reports
        # rather than as a stack overflow.
        for nested_in in ("on_state_change", "on_create_textures"):
            player, recorder = support.open_player(support.QUADRANTS)
            depth = [0]

            def nesting(callback):
                def call(*args):
                    if depth[0] < 20:
                        depth[0] += 1
                        quill.tick()
                        depth[0] -= 1
                    callback(*args)
                return call
            setattr(player, nested_in, nesting(getattr(recorder, nested_in)))
            support.tick_until(lambda: player.state == State.DONE, "DONE, nested in " + nested_in)
            # Each change reported once: no state twice in a row, and in the
            # order playing goes, but for a stall that a loaded machine may
            # make on the way (BUFFERING, FINISHING_BUFFERING, PLAYING again).
            states = recorder.states
            self.assertEqual([a for a, b in zip(states, states[1:]) if a == b], [], (nested_in, states))
            unstalled = [s for s in states if s not in (State.BUFFERING, State.FINISHING_BUFFERING)]
            self.assertEqual(sorted(set(unstalled)), [a for a, b in zip(unstalled, [None] + unstalled) if a != b],
                             (nested_in, states))
            self.assertEqual(recorder.states[-1], State.DONE, nested_in)
            self.assertEqual(recorder.texture_requests, [support.QUADRANTS_SIZE], nested_in)
            self.assertIn(recorder.texture.pixels(), PICTURES, nested_in)


class Holder(object):
    """The usual script pattern: an object holding its player, with its own
    bound methods as the player's callbacks."""

    def __init__(self, path):
        self.player = VideoPlayer(quill.open_stream(path), None, 0, True)
        self.texture = None
        self.states = []
        self.player.on_state_change = self.on_state_change
        self.player.on_error = self.on_error
        self.player.on_create_textures = self.on_create_textures

    def on_state_change(self, player):
        self.states.append(player.state)

    def on_error(self, player):
        pass

    def on_create_textures(self, player, width, height):
        self.texture = prism.PrismTextureRes(width, height)
        player.bgra_texture = self.texture


class CycleTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        warm_up()

    def test_player_in_a_cycle_through_its_callbacks_is_collected(self):
        before = support.tracked_counts()
        receivers = quill.receiver_count()
        held = [Holder(support.QUADRANTS)]
        support.tick_until(lambda: held[0].texture is not None and held[0].texture.update_count, "a picture")
        texture = held[0].texture
        del held[:]
        gc.collect()
        self.assertEqual(support.live("VideoPlayer"), 0)
        support.reap()  # the controller's threads have ended
        written = texture.update_count
        support.tick_for(0.1)
        self.assertEqual(texture.update_count, written)
        del texture
        self.assertEqual(support.grown_blocks(before), {})
        self.assertEqual(support.live("PrismTextureRes"), 0)
        self.assertEqual(quill.receiver_count(), receivers)


class StalledStreamTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        warm_up()

    def test_new_controller_on_a_stream_a_stalled_reader_still_holds(self):
        # The old reader waits in a read of bytes that do not arrive; the new
        # controller must neither block the script thread nor read beside it.
        def reinit(stream, held):
            held[0].__init__(stream)

        def new_player(stream, held):
            del held[:]  # its controller goes to the reaper, its reader still stalled
            gc.collect()
            held.append(VideoPlayer(stream))
        for name, replace in (("re-Init", reinit), ("another player", new_player)):
            before = support.tracked_counts()
            stream = quill.throttled_stream(support.QUADRANTS, 0)
            held = [VideoPlayer(stream)]
            support.tick_for(0.05)
            self.assertEqual(held[0].state, State.PARSING_METADATA, name)
            start = time.time()
            replace(stream, held)
            self.assertLess(time.time() - start, AT_ONCE, name)
            recorder = support.Recorder(held[0])
            support.tick_for(0.1)
            self.assertEqual(held[0].state, State.PARSING_METADATA, name)
            self.assertEqual(support.tracked_counts().get("PlayerData"), 1, name)
            # Once the old reader's read returns, the old controller goes and
            # the new one reads the stream from where it was at the call.
            stream.arrive_all()
            support.tick_until(lambda: held[0].state == State.DONE, "DONE after the stall, " + name)
            self.assertEqual(recorder.errors, 0, name)
            self.assertEqual(recorder.states, sorted(set(recorder.states)), name)
            self.assertEqual(recorder.texture.pixels(), PICTURES[-1], name)
            del held[:], recorder, stream
            gc.collect()
            support.reap()
            self.assertEqual(support.grown_blocks(before), {}, name)


if __name__ == "__main__":
    unittest.main()
