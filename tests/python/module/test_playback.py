"""Playback driven by host frames: state reports, errors, pause, resume,
seek, looping and buffering on a slow stream."""
import os
import time
import unittest

import playersupport as support
from playersupport import State

import quill
import _videoplayer

VideoPlayer = _videoplayer.VideoPlayer
NS = 1000000000


class StateReportTest(unittest.TestCase):
    def test_video_only_file_reports_in_order_up_to_done(self):
        quill.clear_log()
        player, recorder = support.open_player(support.QUADRANTS)
        support.tick_until(lambda: State.DONE in recorder.states, "DONE")
        states = recorder.states
        # Changes within one tick are seen only as their end state, so any
        # state but the last two may be skipped; none comes twice or back.
        self.assertEqual(states, sorted(set(states)), states)
        self.assertEqual(states[-2:], [State.PLAYING, State.DONE])
        self.assertTrue(set(states) <= set([State.PARSING_METADATA, State.INITIAL_BUFFERING,
                                            State.PLAYING, State.DONE]), states)
        self.assertEqual(recorder.errors, 0)
        self.assertIsNone(player.validate())
        self.assertIn("VideoController: playback is finished", quill.log_lines())
        self.assertEqual(player.duration, 800000000)
        # Nothing more happens in DONE.
        support.tick_for(0.05)
        self.assertEqual(recorder.states[-1], State.DONE)
        self.assertEqual(len(recorder.states), len(states))

    def test_callbacks_that_raise_never_reach_the_host_frame(self):
        player = VideoPlayer(quill.open_stream(support.QUADRANTS))
        calls = []

        def raising(*args):
            calls.append(len(args))
            raise ValueError("from script")
        player.on_state_change = raising
        player.on_create_textures = raising
        support.tick_until(lambda: player.state == State.DONE, "DONE")  # tick() never raises
        self.assertIn(1, calls)
        self.assertIn(3, calls)
        self.assertIsNone(player.validate())


class ErrorTest(unittest.TestCase):
    def play_until_error(self, stream):
        player = VideoPlayer(stream)
        recorder = support.Recorder(player)
        support.tick_until(lambda: recorder.errors, "on_error")
        support.tick_for(0.05)
        self.assertEqual(recorder.errors, 1)  # reported once only
        return player, recorder

    def test_stream_that_is_not_webm(self):
        player, recorder = self.play_until_error(quill.memory_stream("this is not a WebM file\n" * 64))
        with self.assertRaises(_videoplayer.VideoPlayerError) as caught:
            player.validate()
        self.assertEqual(str(caught.exception), "video stream is invalid (could not read metadata)")
        # The controller went to DONE, but the tick saw the error first.
        self.assertEqual(player.state, State.DONE)
        self.assertNotIn(State.DONE, recorder.states)
        with self.assertRaises(_videoplayer.VideoPlayerError) as caught:
            player.get_video_info()
        self.assertEqual(str(caught.exception), "video information is not yet parsed")

    def test_corrupt_stream(self):
        path = os.path.join(support.FIXTURES, "corrupted.webm")
        player, recorder = self.play_until_error(quill.open_stream(path))
        with self.assertRaises(_videoplayer.VideoPlayerError) as caught:
            player.validate()
        self.assertEqual(str(caught.exception), "video stream is corrupt")
        self.assertTrue(isinstance(caught.exception, quill.StdRuntimeError))
        # After the error no state change is reported any more.
        self.assertNotIn(State.DONE, recorder.states)


class ControlTest(unittest.TestCase):
    def wait_playing(self, player, recorder):
        support.tick_until(lambda: player.state == State.PLAYING and recorder.texture is not None and
                           recorder.texture.update_count, "a picture")

    def test_pause_holds_the_clock_and_resume_plays_on(self):
        player, recorder = support.open_player(support.QUADRANTS)
        self.wait_playing(player, recorder)
        player.pause()
        self.assertIs(player.is_paused, True)
        held = player.media_time
        uploads = recorder.texture.update_count
        support.tick_for(0.3)
        self.assertEqual(player.media_time, held)
        self.assertEqual(player.state, State.PLAYING)
        self.assertEqual(recorder.texture.update_count, uploads)
        player.pause()  # a second pause changes nothing
        player.resume()
        self.assertIs(player.is_paused, False)
        support.tick_until(lambda: player.state == State.DONE, "DONE after resuming")
        self.assertGreater(player.media_time, held)

    def test_seek_buffers_from_the_target_and_plays_on(self):
        player, recorder = support.open_player(support.SAMPLE)
        self.wait_playing(player, recorder)
        target = 3 * NS
        player.seek(target)
        self.assertEqual(player.state, State.INITIAL_BUFFERING)
        self.assertEqual(player.media_time, target)
        uploads = recorder.texture.update_count
        support.tick_until(lambda: player.state == State.PLAYING and recorder.texture.update_count > uploads,
                           "a picture after the seek")
        self.assertGreaterEqual(player.media_time, target)
        self.assertLess(player.media_time, target + 2 * NS)
        self.assertGreaterEqual(player.downloaded_media_time, target)

    def test_seek_past_the_end_ends_playback(self):
        # Times beyond the signed range too: they must not wrap into times
        # before the start, which would play the file again.
        for target in (10 ** 12, (1 << 63) - 1, 1 << 63, (1 << 64) - 1):
            player, recorder = support.open_player(support.SAMPLE)
            self.wait_playing(player, recorder)
            uploads = recorder.texture.update_count
            player.seek(target)
            support.tick_until(lambda: player.state == State.DONE, "DONE after seeking to %d" % target)
            self.assertEqual(recorder.texture.update_count, uploads, target)
            self.assertEqual(recorder.errors, 0, target)

    def test_seek_is_ignored_while_parsing_and_after_a_failed_parse(self):
        stream = quill.throttled_stream(support.QUADRANTS, 0)
        player = VideoPlayer(stream)
        player.seek(NS // 2)
        self.assertEqual(player.state, State.PARSING_METADATA)
        # A DONE that never played has nothing to play again.
        failed = VideoPlayer(quill.open_stream(os.path.join(support.FIXTURES, "not-webm.webm")))
        support.tick_until(lambda: failed.state == State.DONE, "DONE")
        failed.seek(0)
        failed.replay()
        self.assertEqual(failed.state, State.DONE)

    def test_looped_file_never_reaches_done(self):
        player, recorder = support.open_player(support.QUADRANTS, looped=True)
        self.wait_playing(player, recorder)
        # Three runs of the 0.8 s file: more pictures than it holds.
        support.tick_until(lambda: recorder.texture.update_count > 2 * support.QUADRANTS_PICTURES,
                           "pictures of later runs")
        self.assertNotIn(State.DONE, recorder.states)
        self.assertNotEqual(player.state, State.DONE)
        self.assertEqual(recorder.errors, 0)


class Av1Test(unittest.TestCase):
    """An AV1 file (with Vorbis, played here on the host clock) as the VP8
    and VP9 ones: every picture to DONE; looped, a seek, a pause and the
    next pass."""
    PATH = os.path.join(support.FIXTURES, "av1", "av1-vorbis.webm")

    def test_plays_every_picture_to_done(self):
        player, recorder = support.open_player(self.PATH)
        support.tick_until(lambda: player.state == State.DONE, "DONE")
        stats = player.get_statistics()
        self.assertEqual((recorder.errors, stats["decode_failures"]), (0, 0))
        self.assertEqual(stats["pictures_decoded"], 30)
        self.assertEqual(recorder.texture_requests, [(64, 48)])
        self.assertIsNone(player.validate())

    def test_looped_seek_pause_and_next_pass(self):
        player, recorder = support.open_player(self.PATH, looped=True)
        support.tick_until(lambda: player.state == State.PLAYING and recorder.texture is not None, "PLAYING")
        player.seek(int(1.2 * NS))
        support.tick_until(lambda: player.state == State.PLAYING and player.media_time >= 1.2 * NS,
                           "playing after the seek")
        player.pause()
        held = player.media_time
        uploads = recorder.texture.update_count
        support.tick_for(0.2)
        self.assertEqual((player.media_time, recorder.texture.update_count), (held, uploads))
        player.resume()
        support.tick_until(lambda: support.looped_time(player) > player.duration + 0.3 * NS, "the second pass")
        self.assertEqual(recorder.errors, 0)
        self.assertNotEqual(player.state, State.DONE)


    def test_seek_without_cues_plays_on_to_done(self):
        # By cluster: the blocks from a cluster start that is no keyframe
        # fail to decode (counted) until the next keyframe, as with VP9.
        player, recorder = support.open_player(os.path.join(support.FIXTURES, "av1", "av1-no-cues.webm"))
        support.tick_until(lambda: player.state == State.PLAYING and recorder.texture is not None, "PLAYING")
        player.seek(int(1.2 * NS))
        uploads = recorder.texture.update_count
        support.tick_until(lambda: player.state == State.DONE, "DONE after the seek")
        self.assertGreater(recorder.texture.update_count, uploads)
        self.assertEqual(recorder.errors, 0)

class BufferingTest(unittest.TestCase):
    def test_slow_stream_buffers_and_resumes(self):
        quill.clear_log()
        stream = quill.throttled_stream(support.SAMPLE, 100000)
        player = VideoPlayer(stream)
        recorder = support.Recorder(player)
        support.tick_until(lambda: player.state == State.PLAYING, "PLAYING")
        # Nothing more arrives: the pictures run out.
        stream.set_rate(0)
        support.tick_until(lambda: State.BUFFERING in recorder.states, "BUFFERING", timeout=3)
        downloaded = player.downloaded_media_time
        held = player.media_time
        support.tick_for(0.1)
        self.assertEqual(player.media_time, held)  # the clock stands while buffering
        self.assertEqual(player.state, State.BUFFERING)
        stream.arrive_all()
        support.tick_until(lambda: recorder.states[-1] == State.PLAYING, "PLAYING again")
        states = recorder.states
        after = states[states.index(State.BUFFERING):]
        self.assertEqual(after, [State.BUFFERING, State.FINISHING_BUFFERING, State.PLAYING])
        self.assertGreater(player.downloaded_media_time, downloaded)
        log = quill.log_lines()
        for line in ("VideoController: starting buffering because audio/video queues are running low on frames",
                     "VideoController: starting buffering followup pause",
                     "VideoController: resuming playback after buffering"):
            self.assertIn(line, log)
        self.assertGreater(quill.statistics()["VideoPlayer/buffering"], 0)


if __name__ == "__main__":
    unittest.main()
