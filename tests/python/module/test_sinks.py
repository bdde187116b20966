"""Sinks handed from player to player, as a game keeps one sink object for
every video: a sink another player holds is refused, a sink whose player is
gone plays the next file as a new sink would, however that player ended, and
the engine sink refuses arguments it cannot play with. Both sinks, on the
software device."""
import gc
import os
import unittest

import quill
import sonar
import _videoplayer

import audiosupport as audio
import playersupport as support
from test_audio import AudioTestCase, ManualClockTestCase

State = _videoplayer.State
NS = audio.NS
SHORT = os.path.join(support.FIXTURES, "vp8-vorbis.webm")  # 2 s, Vorbis 44.1 kHz
TEN_CHANNELS = os.path.join(support.HERE, "fixtures", "ten-channels.webm")  # 2 s, audio only


def sonar_sink(channel=0):
    return _videoplayer.SonarSink(sonar.GetDirectSoundPtr(), sonar.GetStreamPositionPtr(), channel)


SINKS = [("waveout", _videoplayer.WaveOutAudioSink), ("sonar", sonar_sink)]


class SinkTestCase(AudioTestCase):
    def play(self, path, sink, looped=False):
        player = _videoplayer.VideoPlayer(quill.open_stream(path), sink, 0, looped)
        return player, support.Recorder(player)

    def check_plays_as_new(self, player, recorder, what):
        """Plays `player` to DONE in real time: it plays its file in about
        its duration, without buffering, with sound, from 0."""
        loop = audio.RealTimeLoop(player, recorder)
        started = quill.timestamp() / NS
        first = []
        loop.run(lambda: first.append(player.media_time) or player.state == State.DONE, timeout=15)
        took = quill.timestamp() / NS - started
        stats = player.get_statistics()
        duration = player.duration / NS
        self.assertEqual(recorder.errors, 0, what)
        self.assertEqual(stats["buffering_episodes"], 0, what)
        self.assertGreater(stats["audio_frames_played"], 0, what)
        self.assertLess(min(first) / NS, 0.1, "%s: the clock began at %.3f s" % (what, min(first) / NS))
        self.assertGreaterEqual(player.media_time / NS, duration - 0.05, what)
        self.assertLess(took, duration + 1.0, "%s: %.2f s for %.2f s" % (what, took, duration))


class SharedSinkTest(SinkTestCase):
    def test_a_sink_another_player_holds_is_refused_and_the_first_plays_on(self):
        for name, make_sink in SINKS:
            sink = make_sink()
            first, recorder = self.play(SHORT, sink)
            support.tick_until(lambda: first.state == State.PLAYING and first.media_time > 0.2 * NS, name)
            with self.assertRaises(RuntimeError, msg=name):
                self.play(SHORT, sink)
            # A player already there is refused the same way, and keeps what
            # it had.
            other, _ = self.play(SHORT, None)
            with self.assertRaises(RuntimeError, msg=name):
                other.__init__(quill.open_stream(SHORT), sink)
            self.assertIsNone(other.audio_sink)
            at = first.media_time
            support.tick_until(lambda: first.media_time > at + 0.2 * NS, name + ": the first player's clock")
            self.assertEqual(first.state, State.PLAYING)
            # Both go in one frame: the sink's feeding thread is stopped once.
            first = other = None
            gc.collect()
            support.reap()
            # Once its player is gone the sink is free for the next.
            player, recorder = self.play(SHORT, sink)
            self.check_plays_as_new(player, recorder, name + " after the refusal")
            player = None

    def test_two_engine_sinks_on_one_channel(self):
        first, _ = self.play(SHORT, sonar_sink(1))
        with self.assertRaises(RuntimeError):
            self.play(SHORT, sonar_sink(1))
        # Another channel is another output.
        second, recorder = self.play(SHORT, sonar_sink(2))
        self.check_plays_as_new(second, recorder, "a sink on channel 2 beside one on channel 1")
        first = second = None
        gc.collect()
        support.reap()
        # The channel's player gone (reaped or not), a new sink on it plays.
        player, recorder = self.play(SHORT, sonar_sink(1))
        self.check_plays_as_new(player, recorder, "a new sink on the channel")
        player = None


class ReusedSinkTest(SinkTestCase):
    ENDINGS = ["deleted while paused", "deleted before its first tick", "deleted after DONE", "deleted while playing",
               "init again with the sink while paused"]

    def end_first_player(self, ending, sink):
        """Plays a first file to the sink and ends it as `ending` says; the
        player (and recorder) to go on with."""
        player, recorder = self.play(SHORT, sink)
        if ending != "deleted before its first tick":
            target = State.DONE if ending == "deleted after DONE" else State.PLAYING
            support.tick_until(lambda: player.state == target and (target == State.DONE or
                                                                   player.media_time > 0.3 * NS), ending)
        if "paused" in ending:
            player.pause()
            support.tick_for(0.1)
        if ending.startswith("init again"):
            player.__init__(quill.open_stream(SHORT), sink)
            recorder = support.Recorder(player)
            return player, recorder
        player = None
        gc.collect()
        return self.play(SHORT, sink)

    def test_the_next_file_plays_as_on_a_new_sink_however_the_player_ended(self):
        for name, make_sink in SINKS:
            sink = make_sink()
            for ending in self.ENDINGS:
                player, recorder = self.end_first_player(ending, sink)
                self.check_plays_as_new(player, recorder, "%s, %s" % (name, ending))
                player = None
                gc.collect()

    def test_after_a_file_no_device_plays_the_next_one_sounds(self):
        # Ten channels: no device takes them and no downmix names them; the
        # file still lasts its two seconds, and the sink plays the stereo
        # file after it with sound.
        for name, make_sink in SINKS:
            sink = make_sink()
            player, recorder = self.play(TEN_CHANNELS, sink)
            started = quill.timestamp() / NS
            audio.RealTimeLoop(player, recorder).run(lambda: player.state == State.DONE, timeout=10)
            took = quill.timestamp() / NS - started
            self.assertGreater(took, player.duration / NS - 0.1, "%s: %.2f s for the ten channels" % (name, took))
            player = None
            gc.collect()
            capture = audio.Capture(audio.scratch("after-ten.wav"))
            player, recorder = self.play(SHORT, sink)
            self.check_plays_as_new(player, recorder, name + " after ten channels")
            player = None
            gc.collect()
            rate, channels, values = capture.stop()
            self.assertTrue(any(abs(v) > 1000 for v in values), name + ": nothing was heard")


class EngineSinkArgumentsTest(SinkTestCase):
    def test_arguments_the_engine_cannot_play_with_are_refused(self):
        submit, position = sonar.GetDirectSoundPtr(), sonar.GetStreamPositionPtr()
        for args in [(submit, position, -1), (submit, position, 4), (submit, position, 7), (0, position, 0),
                     (submit, 0, 0), (submit, submit, 0)]:
            with self.assertRaises(ValueError, msg=repr(args)):
                _videoplayer.SonarSink(*args)
        sink = sonar_sink(3)
        for volume in [2.0, 1.0001, -0.5, float("nan"), float("inf"), float("-inf")]:
            with self.assertRaises(ValueError, msg=repr(volume)):
                sink.volume = volume
        self.assertEqual(sink.volume, 1.0)
        sink.volume = 0.25
        self.assertEqual(sink.volume, 0.25)

    def test_init_again_does_not_move_the_channel_under_its_player(self):
        sink = sonar_sink(0)
        player, recorder = self.play(SHORT, sink)
        support.tick_until(lambda: player.state == State.PLAYING, "playing")
        with self.assertRaises(RuntimeError):
            sink.__init__(sonar.GetDirectSoundPtr(), sonar.GetStreamPositionPtr(), 2)
        at = player.media_time
        support.tick_until(lambda: player.media_time > at + 0.2 * NS, "the clock to go on")
        player = None
        gc.collect()
        # Its player gone, the sink may move; it plays on its new channel.
        sink.__init__(sonar.GetDirectSoundPtr(), sonar.GetStreamPositionPtr(), 2)
        player, recorder = self.play(SHORT, sink)
        self.check_plays_as_new(player, recorder, "moved to channel 2")
        player = None


class EngineSinkPauseTest(SinkTestCase, ManualClockTestCase):
    # On the manual clock: the pictures and the beeps are those of a machine
    # that keeps up, however loaded this one is.
    def pause_once(self, path, at, hold=0.5):
        """Plays `path` through the engine sink, paused for `hold` s from
        media time `at`: (player statistics, host times of the pause and
        the resume, the capture, the white uploads)."""
        capture = audio.Capture(audio.scratch("pause.wav"))
        player, recorder = self.play(path, sonar_sink())
        loop = audio.ManualClockLoop(player, recorder)
        loop.run(lambda: player.state == State.PLAYING and player.media_time > at * NS, 10)
        paused_at = quill.timestamp() / NS
        player.pause()
        loop.run(lambda: quill.timestamp() / NS > paused_at + hold, 10)
        resumed_at = quill.timestamp() / NS
        player.resume()
        loop.run(lambda: player.state == State.DONE, 15)
        stats = player.get_statistics()
        self.assertEqual(recorder.errors, 0)
        player = None
        return stats, paused_at, resumed_at, capture, capture.stop(), loop.flashes

    def test_pause_stops_the_sound_within_the_engines_lead_and_resume_plays_on(self):
        # A 440 Hz tone of 0.5 s on the left: after the pause at most what
        # the engine had mixed is heard (its lead, 100 ms, and a host
        # frame); the resume plays the rest, nothing lost.
        stats, paused_at, resumed_at, capture, (rate, channels, values), _ = self.pause_once(
            os.path.join(support.FIXTURES, "vorbis-left-tone.webm"), 0.15)
        loud = [capture.start + i / float(rate) for i in range(len(values) // channels)
                if abs(values[i * channels]) > 2000]
        before = [t for t in loud if t < resumed_at]
        after = [t for t in loud if t >= resumed_at]
        self.assertLess(before[-1] - paused_at, 0.13, "heard %.3f s after the pause" % (before[-1] - paused_at))
        self.assertTrue(after, "nothing heard after the resume")
        heard = (before[-1] - before[0]) + (after[-1] - after[0])
        self.assertAlmostEqual(heard, 0.5, delta=0.02)
        self.assertEqual(stats["buffering_episodes"], 0)

    def test_resume_neither_buffers_nor_loses_the_pictures(self):
        stats, paused_at, resumed_at, capture, (rate, channels, values), flashes = self.pause_once(
            audio.FLASH_BEEP, 1.5)
        self.assertEqual(stats["buffering_episodes"], 0)
        # The clock goes on from where it stood: no picture is passed over
        # for the pause (the engine's whole room, 13 pictures, once was).
        self.assertEqual(stats["pictures_dropped_overtaken"], 0)
        heard = [capture.start + t for t in audio.onsets(rate, channels, values)]
        offsets, unpaired = audio.pair_offsets(flashes, heard)
        self.assertEqual(unpaired, [])
        self.assertEqual(len(offsets), len(audio.FLASH_TIMES))
        self.assertLessEqual(max(abs(x) for x in offsets), 1 / 30.0, offsets)


if __name__ == "__main__":
    unittest.main()
