"""Sound from script: players with a WaveOutAudioSink (and, where it
matters, a SonarSink) on the software device, heard through the audio output
layer's WAV capture. The audio clock drives the pictures: a tone and a white
picture made for the same media time reach the listener and the texture
within one picture interval, from the start and after a seek; an audio-only
file plays to its end on that clock, in its own duration."""
import gc
import os
import time
import unittest

import quill
import sonar
import _videoplayer

import audiosupport as audio
import playersupport as support

State = _videoplayer.State
PICTURE_INTERVAL = 1 / 30.0


def thread_count():
    return len(os.listdir("/proc/self/task"))


class AudioTestCase(unittest.TestCase):
    def setUp(self):
        sonar.set_audio_device("software")
        # The engine's mixer closes its device a frame after its channels
        # empty; a capture started before then would record its format.
        support.tick_until(lambda: not sonar.device_open(), "the engine's device to close")
        self.before = support.tracked_counts()
        self.threads = thread_count()

    def tearDown(self):
        gc.collect()
        support.reap()
        self.assertEqual(support.grown_blocks(self.before), {})
        # Every worker of the players (reader, decoders, feeding threads) and
        # every destroy thread has been joined.
        support.tick_until(lambda: thread_count() <= self.threads, "the module's threads to end", timeout=10)

    def play(self, path, sink, looped=False):
        player = _videoplayer.VideoPlayer(quill.open_stream(path), sink, 0, looped)
        return player, support.Recorder(player)

    def check_sync(self, path, sink_factory, seek_to=None):
        capture = audio.Capture(audio.scratch("sync.wav"))
        player, recorder = self.play(path, sink_factory())
        loop = audio.RealTimeLoop(player, recorder)
        seek_host_time = []
        if seek_to is not None:
            def seek_once():
                if not seek_host_time and player.media_time >= 1.5 * audio.NS:
                    seek_host_time.append(quill.timestamp() / audio.NS)
                    player.seek(int(seek_to * audio.NS))
            loop.run(lambda: player.state == State.DONE, each=seek_once)
        else:
            loop.run(lambda: player.state == State.DONE)
        rate, channels, values = capture.stop()
        self.assertEqual(recorder.errors, 0)
        heard = [capture.start + t for t in audio.onsets(rate, channels, values)]
        offsets, unpaired = audio.pair_offsets(loop.flashes, heard)
        expected = len(audio.FLASH_TIMES) if seek_to is None else len(
            [t for t in audio.FLASH_TIMES if t < 1.5]) + len([t for t in audio.FLASH_TIMES if t >= seek_to])
        self.assertEqual(unpaired, [], "tones heard without a white picture near them")
        self.assertEqual(len(offsets), expected, "tones %r, white uploads %r" % (heard, loop.flashes))
        worst = max(abs(x) for x in offsets)
        self.assertLessEqual(worst, PICTURE_INTERVAL, "A/V offsets %r" % offsets)
        player = None  # the last reference: destroyed here
        return offsets


class WaveOutSinkTest(AudioTestCase):
    def test_pictures_and_sound_in_sync(self):
        self.check_sync(audio.FLASH_BEEP, _videoplayer.WaveOutAudioSink)

    def test_in_sync_after_a_seek(self):
        self.check_sync(audio.FLASH_BEEP, _videoplayer.WaveOutAudioSink, seek_to=3.5)

    def test_audio_only_file_plays_to_done_in_its_duration(self):
        capture = audio.Capture(audio.scratch("audio-only.wav"))
        player, recorder = self.play(os.path.join(support.FIXTURES, "audio-only.webm"),
                                     _videoplayer.WaveOutAudioSink())
        loop = audio.RealTimeLoop(player, recorder)
        loop.run(lambda: player.state == State.DONE)
        duration = player.duration / audio.NS
        rate, channels, values = capture.stop()
        self.assertIn(State.PLAYING, recorder.states)
        self.assertEqual(recorder.states[-1], State.DONE)
        # What was heard: from the first sound to the last, the media
        # duration (the capture's silence before the start is not counted).
        loud = [i for i in range(0, len(values), channels) if values[i]]
        heard = (loud[-1] - loud[0]) / float(channels) / rate
        self.assertAlmostEqual(heard, duration, delta=0.02)
        self.assertGreaterEqual(player.media_time / audio.NS, duration - 0.02)
        player = None  # the last reference: destroyed here

    def test_pause_holds_the_audio_clock(self):
        player, recorder = self.play(os.path.join(support.FIXTURES, "vp8-vorbis.webm"),
                                     _videoplayer.WaveOutAudioSink())
        support.tick_until(lambda: player.state == State.PLAYING and player.media_time > 0.2 * audio.NS,
                           "playing with sound")
        player.pause()
        # A paused sink stops submitting and the engine plays what it holds
        # (up to its room of half a second): the clock stands once it ran dry.
        last = [player.media_time, quill.timestamp()]

        def clock_stood():
            now = player.media_time
            if now != last[0]:
                last[:] = [now, quill.timestamp()]
            return quill.timestamp() - last[1] >= 0.1 * audio.NS
        support.tick_until(clock_stood, "the engine to run dry after the pause", timeout=5)
        held = player.media_time
        support.tick_for(0.3)
        self.assertEqual(player.media_time, held)
        player.resume()
        support.tick_until(lambda: player.media_time > held + 0.1 * audio.NS, "the clock to run again")
        player.seek(int(0.5 * audio.NS))
        support.tick_until(lambda: player.state == State.PLAYING and player.media_time >= 0.5 * audio.NS,
                           "playing after the seek")
        support.tick_until(lambda: player.state == State.DONE, "the end")
        player = None  # the last reference: destroyed here

    def test_looped_file_with_sound_keeps_playing(self):
        player, recorder = self.play(os.path.join(support.FIXTURES, "vp8-vorbis.webm"),
                                     _videoplayer.WaveOutAudioSink(), looped=True)
        duration = [0]

        def past_one_loop():
            duration[0] = duration[0] or player.duration
            return duration[0] and player.media_time > duration[0] + 0.3 * audio.NS
        support.tick_until(past_one_loop, "a second pass of the loop")
        self.assertNotEqual(player.state, State.DONE)
        self.assertEqual(recorder.errors, 0)
        player = None  # the last reference: destroyed here

    def test_destroying_a_playing_player_returns_at_once(self):
        player, recorder = self.play(os.path.join(support.FIXTURES, "vp8-vorbis.webm"),
                                     _videoplayer.WaveOutAudioSink())
        support.tick_until(lambda: player.state == State.PLAYING, "playing")
        started = time.time()
        player = None  # the last reference: destroyed here
        self.assertLess(time.time() - started, 0.05)


class SonarSinkTest(AudioTestCase):
    def sink(self):
        return _videoplayer.SonarSink(sonar.GetDirectSoundPtr(), sonar.GetStreamPositionPtr(), 0)

    def test_pictures_and_sound_in_sync(self):
        self.check_sync(audio.FLASH_BEEP, self.sink)

    def test_resampled_file_in_sync_after_a_seek(self):
        self.check_sync(audio.FLASH_BEEP_44K, self.sink, seek_to=3.5)

    def test_pause_seek_loop_and_destroy(self):
        player, recorder = self.play(os.path.join(support.FIXTURES, "vp8-vorbis.webm"), self.sink(), looped=True)
        support.tick_until(lambda: player.state == State.PLAYING and player.media_time > 0.2 * audio.NS,
                           "playing with sound")
        player.pause()
        # A paused sink stops submitting and the engine plays what it holds
        # (up to its room of half a second): the clock stands once it ran dry.
        last = [player.media_time, quill.timestamp()]

        def clock_stood():
            now = player.media_time
            if now != last[0]:
                last[:] = [now, quill.timestamp()]
            return quill.timestamp() - last[1] >= 0.1 * audio.NS
        support.tick_until(clock_stood, "the engine to run dry after the pause", timeout=5)
        held = player.media_time
        support.tick_for(0.3)
        self.assertEqual(player.media_time, held)
        player.resume()
        player.seek(int(1.0 * audio.NS))
        support.tick_until(lambda: player.state == State.PLAYING and player.media_time >= 1.0 * audio.NS,
                           "playing after the seek")
        support.tick_until(lambda: player.media_time > player.duration + 0.2 * audio.NS, "the loop's second pass")
        self.assertEqual(recorder.errors, 0)
        player = None  # the last reference: destroyed here


if __name__ == "__main__":
    unittest.main()
