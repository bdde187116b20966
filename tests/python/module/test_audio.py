"""Sound from script: players with a WaveOutAudioSink (and, where it
matters, a SonarSink) on the software device, heard through the audio output
layer's WAV capture. The audio clock drives the pictures: a tone and a white
picture made for the same media time reach the listener and the texture
within one picture interval, from the start and after a seek; an audio-only
file plays to its end on that clock, in its own duration."""
import gc
import os
import threading
import time
import unittest

import quill
import sonar
import _videoplayer

import audiosupport as audio
import playersupport as support

State = _videoplayer.State
PICTURE_INTERVAL = 1 / 30.0
# The peak of each channel of bakape/with_sound_vp9.webm (Opus 5.1: FL, FR,
# FC, LFE, SL, SR) as ffmpeg's libopus decode gives it (astats).
SURROUND_PEAKS = [616, 399, 8789, 0, 83, 45]


def thread_count():
    return len(os.listdir("/proc/self/task"))


# ThreadSanitizer's runtime starts a helper thread of its own with the
# process's first thread: made here, it is in every count the tests take.
_first = threading.Thread(target=lambda: None)
_first.start()
_first.join()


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
        # After a failure (which may have left a worker stuck) the failure is
        # what counts: no time goes on waiting for what cannot end.
        if self.failed():
            return
        support.reap()
        self.assertEqual(support.grown_blocks(self.before), {})
        # Every worker of the players (reader, decoders, feeding threads) and
        # every destroy thread has been joined.
        support.tick_until(lambda: thread_count() <= self.threads, "the module's threads to end", timeout=10)

    def failed(self):
        result = self._resultForDoCleanups  # unittest's record of this run, in Python 2.7
        return any(case is self for case, _ in result.errors + result.failures)

    def play(self, path, sink, looped=False):
        player = _videoplayer.VideoPlayer(quill.open_stream(path), sink, 0, looped)
        return player, support.Recorder(player)

    def play_heard(self, path, sink, name, timeout=30.0):
        """Plays `path` to DONE in real time through `sink`, capturing what
        was heard: (recorder, player's duration in s, (rate, channels,
        values) of the capture)."""
        capture = audio.Capture(audio.scratch(name))
        player, recorder = self.play(path, sink)
        audio.RealTimeLoop(player, recorder).run(lambda: player.state == State.DONE, timeout=timeout)
        duration = player.duration / audio.NS
        player = None  # the last reference: destroyed here
        return recorder, duration, capture.stop()

    def check_pictures_after_the_sound(self, sink):
        # The sound ends at 0.5 s, the pictures at 2 s: the clock runs on
        # past the end of the sound, and every picture is shown.
        player, recorder = self.play(os.path.join(support.FIXTURES, "short-audio.webm"), sink)
        audio.RealTimeLoop(player, recorder).run(lambda: player.state == State.DONE)
        stats = player.get_statistics()
        self.assertEqual(recorder.errors, 0)
        self.assertEqual(stats["pictures_decoded"], 30)
        self.assertEqual(stats["pictures_shown"], 30)
        self.assertGreaterEqual(player.media_time / audio.NS, 2.0 - 1 / 15.0)
        player = None  # the last reference: destroyed here

    def check_surround(self, sink, expected_peaks):
        # Six Opus channels: each channel the device gets peaks where the
        # reference says.
        recorder, duration, (rate, channels, values) = self.play_heard(
            support.corpus("bakape/with_sound_vp9.webm"), sink, "surround.wav")
        self.assertEqual(recorder.errors, 0)
        peaks = [max(abs(v) for v in values[ch::channels]) for ch in range(channels)]
        self.assertEqual(len(peaks), len(expected_peaks), peaks)
        for ch, (peak, expected) in enumerate(zip(peaks, expected_peaks)):
            self.assertAlmostEqual(peak, expected, delta=2 + expected * 0.05, msg="channel %d: %r" % (ch, peaks))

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
        self.assertEqual(unpaired, [], "tones heard without a white picture near them: tones %r, white uploads %r"
                         % (heard, loop.flashes))
        self.assertEqual(len(offsets), expected, "tones %r, white uploads %r" % (heard, loop.flashes))
        worst = max(abs(x) for x in offsets)
        self.assertLessEqual(worst, PICTURE_INTERVAL, "A/V offsets %r" % offsets)
        player = None  # the last reference: destroyed here
        return offsets


class ManualClockTestCase(AudioTestCase):
    """An AudioTestCase on the host's manual clock, from the clock's time at
    the start of the test."""

    def setUp(self):
        AudioTestCase.setUp(self)
        quill.set_manual_clock(quill.timestamp())

    def tearDown(self):
        quill.use_real_clock()
        AudioTestCase.tearDown(self)


class WaveOutSinkTest(AudioTestCase):
    def test_pictures_and_sound_in_sync(self):
        self.check_sync(audio.FLASH_BEEP, _videoplayer.WaveOutAudioSink)

    def test_in_sync_after_a_seek(self):
        self.check_sync(audio.FLASH_BEEP, _videoplayer.WaveOutAudioSink, seek_to=3.5)

    def test_av1_file_in_sync_after_a_seek(self):
        self.check_sync(audio.FLASH_BEEP_AV1, _videoplayer.WaveOutAudioSink, seek_to=3.5)

    def test_opus_file_in_sync_after_a_seek(self):
        self.check_sync(audio.FLASH_BEEP_OPUS, _videoplayer.WaveOutAudioSink, seek_to=3.5)

    def test_surround_opus_plays_all_six_channels(self):
        self.check_surround(_videoplayer.WaveOutAudioSink(), SURROUND_PEAKS)

    def test_truncated_live_recording_plays_to_its_end_with_sound(self):
        # MediaRecorder's file: the audio track first, no Cues, the last byte
        # missing. What it holds plays; at most the damage is reported.
        errors = []
        capture = audio.Capture(audio.scratch("chrome57.wav"))
        player, recorder = self.play(support.corpus("ts-ebml/chrome57.webm"), _videoplayer.WaveOutAudioSink())
        player.on_error = lambda p: errors.append(p.validate())
        audio.RealTimeLoop(player, recorder).run(lambda: player.state == State.DONE, timeout=30)
        shown = recorder.texture.update_count if recorder.texture else 0
        player = None  # the last reference: destroyed here
        rate, channels, values = capture.stop()
        self.assertLessEqual(set(errors), {"video stream is corrupt"})
        self.assertGreater(shown, 1)
        loud = [i for i in range(0, len(values), channels) if abs(values[i]) > 300]
        self.assertTrue(loud, "nothing was heard")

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

    def test_pictures_after_the_end_of_the_sound_play_to_the_end(self):
        self.check_pictures_after_the_sound(_videoplayer.WaveOutAudioSink())

    def test_pause_holds_the_audio_clock(self):
        player, recorder = self.play(os.path.join(support.FIXTURES, "vp8-vorbis.webm"),
                                     _videoplayer.WaveOutAudioSink())
        support.tick_until(lambda: player.state == State.PLAYING and player.media_time > 0.2 * audio.NS,
                           "playing with sound")
        player.pause()
        # The device pauses at once: the clock holds from the next frame on.
        support.tick_for(0.05)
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

    def test_worker_threads_carry_their_names(self):
        # What a profiler or `top -H` shows of a playing player's threads.
        player, recorder = self.play(os.path.join(support.FIXTURES, "vp8-vorbis.webm"),
                                     _videoplayer.WaveOutAudioSink())
        support.tick_until(lambda: player.state == State.PLAYING and player.media_time > 0.1 * audio.NS,
                           "playing with sound")
        names = set()
        for task in os.listdir("/proc/self/task"):
            try:
                with open("/proc/self/task/%s/comm" % task) as comm:
                    names.add(comm.read().strip())
            except IOError:
                pass  # a thread that ended meanwhile
        for name in ("vp-reader", "vp-decode", "vp-convert", "vp-audio", "vp-sink", "vp-wave-soft"):
            self.assertIn(name, names)
        player = None  # the last reference: destroyed here

    def test_looped_file_with_sound_keeps_playing(self):
        player, recorder = self.play(os.path.join(support.FIXTURES, "vp8-vorbis.webm"),
                                     _videoplayer.WaveOutAudioSink(), looped=True)
        duration = [0]

        def past_one_loop():
            duration[0] = duration[0] or player.duration
            return duration[0] and support.looped_time(player) > duration[0] + 0.3 * audio.NS
        support.tick_until(past_one_loop, "a second pass of the loop")
        self.assertNotEqual(player.state, State.DONE)
        self.assertEqual(recorder.errors, 0)
        player = None  # the last reference: destroyed here

    def test_looped_file_with_shorter_sound_keeps_the_sound_at_its_time(self):
        # 0.5 s of sound in each 2 s pass: each pass's sound begins with the
        # pass, not right after the sound of the pass before.
        capture = audio.Capture(audio.scratch("short-audio-loop.wav"))
        player, recorder = self.play(os.path.join(support.FIXTURES, "short-audio.webm"),
                                     _videoplayer.WaveOutAudioSink(), looped=True)
        audio.RealTimeLoop(player, recorder).run(
            lambda: player.duration and support.looped_time(player) > 2 * player.duration + 0.7 * audio.NS)
        period = player.duration / audio.NS
        self.assertEqual(recorder.errors, 0)
        player = None  # the last reference: destroyed here
        rate, channels, values = capture.stop()
        found = audio.onsets(rate, channels, values, threshold=1000)
        self.assertGreaterEqual(len(found), 3, found)
        for k, onset in enumerate(found[:3]):
            self.assertAlmostEqual(onset - found[0], k * period, delta=0.03, msg="onsets %r, pass %.3f s" % (found, period))

    def test_destroying_a_playing_player_returns_at_once(self):
        for name in ("vp8-vorbis.webm", "av1/av1-vorbis.webm"):
            player, recorder = self.play(os.path.join(support.FIXTURES, name), _videoplayer.WaveOutAudioSink())
            support.tick_until(lambda: player.state == State.PLAYING, "playing " + name)
            started = time.time()
            player = None  # the last reference: destroyed here
            self.assertLess(time.time() - started, 0.05, name)


class SonarSinkTest(AudioTestCase):
    def sink(self):
        return _videoplayer.SonarSink(sonar.GetDirectSoundPtr(), sonar.GetStreamPositionPtr(), 0)

    def test_pictures_and_sound_in_sync(self):
        self.check_sync(audio.FLASH_BEEP, self.sink)

    def test_resampled_file_in_sync_after_a_seek(self):
        self.check_sync(audio.FLASH_BEEP_44K, self.sink, seek_to=3.5)

    def test_resampled_file_keeps_its_duration_and_pitch(self):
        # 44.1 kHz stereo into the engine's 48 kHz: the tones 1 s apart in
        # the file are 1 s apart in the engine's output, 100 ms long, at 1 kHz.
        recorder, duration, (rate, channels, values) = self.play_heard(audio.FLASH_BEEP_44K, self.sink(),
                                                                       "pitch.wav")
        self.assertEqual((rate, channels), (48000, 2))
        found = audio.onsets(rate, channels, values)
        self.assertEqual(len(found), len(audio.FLASH_TIMES), found)
        self.assertAlmostEqual(found[-1] - found[0], audio.FLASH_TIMES[-1] - audio.FLASH_TIMES[0], delta=0.02)
        for onset in found:
            self.assertAlmostEqual(audio.peak_frequency(rate, channels, values, onset + 0.01), 1000, delta=5)
            tone = [abs(values[i * channels]) for i in range(int(onset * rate), int((onset + 0.2) * rate))]
            last_loud = max(i for i, v in enumerate(tone) if v >= 3000)
            self.assertAlmostEqual(last_loud / float(rate), 0.1, delta=0.01)

    def test_pictures_after_the_end_of_the_sound_play_to_the_end(self):
        self.check_pictures_after_the_sound(self.sink())

    def test_opus_file_in_sync(self):
        self.check_sync(audio.FLASH_BEEP_OPUS, self.sink)

    def test_av1_file_in_sync(self):
        self.check_sync(audio.FLASH_BEEP_AV1, self.sink)

    def test_surround_opus_is_downmixed_to_stereo(self):
        # The loud centre dominates: on each side about its peak at -3 dB,
        # over the normalised sum of a side's weights (1 + 2 x 0.707).
        side = SURROUND_PEAKS[2] * 0.7071 / (1 + 2 * 0.7071)
        self.check_surround(self.sink(), [side, side])

    def test_pause_seek_loop_and_destroy(self):
        for name in ("vp8-vorbis.webm", "av1/av1-vorbis.webm"):
            self.check_pause_seek_loop_and_destroy(os.path.join(support.FIXTURES, name))

    def check_pause_seek_loop_and_destroy(self, path):
        player, recorder = self.play(path, self.sink(), looped=True)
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
        support.tick_until(lambda: support.looped_time(player) > player.duration + 0.2 * audio.NS,
                           "the loop's second pass")
        self.assertEqual(recorder.errors, 0)
        player = None  # the last reference: destroyed here


if __name__ == "__main__":
    unittest.main()
