"""get_statistics(): the counters agree with what the test made happen."""
import os
import struct
import subprocess
import unittest

import _videoplayer
import quill
import sonar
from _videoplayer import State, VideoPlayer

import audiosupport as audio
import playersupport as support
import test_audio

NUMBERED = os.path.join(support.HERE, "fixtures", "numbered.webm")  # 40 fps, a keyframe every 10
NUMBERED_60 = os.path.join(support.HERE, "fixtures", "numbered-60.webm")  # the same 120 pictures at 60 fps
# 75 numbered pictures at 25 fps, with Opus: a tone at each whole second
AV_NUMBERED = os.path.join(support.HERE, "fixtures", "av-numbered.webm")
CORRUPT_FRAME = os.path.join(support.HERE, "fixtures", "corrupt-frame.webm")  # 30 pictures, the 16th undecodable
# The first BGRA pixel of numbered picture k (flat grey of luma 16 + k).
PICTURE_OF_PIXEL = dict((bytes(support.bgra(16 + k, 128, 128)), k) for k in range(120))
NS = 1000000000
KEYS = ["alpha_decode_failures", "audio_frames_played", "audio_ran_dry", "av_offset", "av_offset_mean",
        "av_offset_worst", "buffering_episodes", "buffering_time", "decode_failures", "frame_interval",
        "pictures_decoded", "pictures_dropped_late", "pictures_dropped_overtaken", "pictures_shown"]


class StatisticsTest(unittest.TestCase):
    def test_documented_and_zero_before_playing(self):
        doc = VideoPlayer.get_statistics.__doc__
        self.assertTrue(doc.startswith("Returns playback counters since initialization as a dict"), doc)
        for key in KEYS:
            self.assertIn(key, doc)
        player = quill.create_without_init("_videoplayer", "VideoPlayer")
        self.assertEqual(player.get_statistics(), dict((key, 0) for key in KEYS))

    def test_a_seek_counts_the_pictures_it_skips_as_dropped(self):
        player, recorder = support.open_player(NUMBERED)
        support.tick_until(lambda: player.state == State.PLAYING, "PLAYING")
        before = player.get_statistics()
        player.seek(NS * 1225 // 1000)  # picture 49; its keyframe is picture 40
        support.tick_until(lambda: player.state == State.DONE, "DONE")
        stats = player.get_statistics()
        dropped = stats["pictures_dropped_late"] + stats["pictures_dropped_overtaken"]
        self.assertGreaterEqual(dropped - before["pictures_dropped_late"] - before["pictures_dropped_overtaken"], 9,
                                (before, stats))
        self.assertEqual(stats["decode_failures"], 0)
        self.assertEqual(recorder.errors, 0)

    def test_a_stalled_stream_is_one_buffering_episode(self):
        stream = quill.throttled_stream(support.SAMPLE, 100000)
        player = VideoPlayer(stream)
        recorder = support.Recorder(player)
        support.tick_until(lambda: player.state == State.PLAYING, "PLAYING")
        self.assertEqual(player.get_statistics()["buffering_episodes"], 0)
        stream.set_rate(0)
        support.tick_until(lambda: State.BUFFERING in recorder.states, "BUFFERING", timeout=3)
        support.tick_for(0.1)
        stream.arrive_all()
        support.tick_until(lambda: recorder.states[-1] == State.PLAYING, "PLAYING again")
        stats = player.get_statistics()
        self.assertEqual(stats["buffering_episodes"], 1, stats)
        self.assertGreaterEqual(stats["buffering_time"], NS * 21 // 10)  # the stall and the 2 s follow-up pause

    def test_a_60_fps_file_shows_the_picture_each_host_frame_covers_most(self):
        # Its timestamps (0, 17, 33 ms ...) sit on the host frames' own
        # boundaries: read at the tick time alone, jitter finds two pictures
        # due in one frame and none in the next. The host clock is stepped by
        # hand, so only the choice is tested: before each frame the test
        # waits until the decoder has the pictures that frame may want, which
        # a busy machine would otherwise deliver late.
        cases = [  # (host rate, jitter of each frame's time in ms, in turn; its median is 0)
            (60, [0]),
            (60, [0, 3, 0, -3, 0]),
            (100, [0]),
            (100, [0, 1, 0, -1, 0]),
            (50, [0]),
        ]
        for rate, jitter in cases:
            shown, stats = self.play_on_manual_clock(NUMBERED_60, rate, jitter)
            what = (rate, jitter, shown, stats)
            self.assertEqual(shown, sorted(set(shown)), what)  # in order, each once
            self.assertEqual(stats["pictures_decoded"], 120, what)
            self.assertEqual(stats["pictures_shown"], len(shown), what)
            self.assertEqual(stats["pictures_dropped_late"], 0, what)
            self.assertEqual(stats["pictures_dropped_overtaken"], 120 - len(shown), what)
            self.assertAlmostEqual(stats["frame_interval"], NS / rate, delta=NS // 1000)
            # Until three host frames have been measured the pictures are
            # chosen at the media time itself: one of the first may go.
            settled = [k for k in shown if k >= 3]
            if rate >= 60:
                self.assertEqual(settled, list(range(3, 120)), what)
            else:
                # One picture in six has no frame of its own; never two in a row.
                gaps = [b - a for a, b in zip(settled, settled[1:])]
                self.assertLessEqual(max(gaps), 2, what)
                self.assertAlmostEqual(len(shown), 100, delta=2, msg=what)

    def play_on_manual_clock(self, path, rate, jitter):
        """Plays `path` to its end with host frames `rate` times a second on
        the manual clock; frame n at n / rate s plus jitter[n % len] ms.
        Before each frame the workers settle, so every picture a frame may
        want has been converted however busy the machine is. Returns the
        pictures uploaded, in order, and the statistics."""
        quill.set_manual_clock(0)
        try:
            player, recorder = support.open_player(path)
            loop = audio.ManualClockLoop(player, recorder, rate, jitter)
            shown, count = [], [0]

            def each():
                texture = recorder.texture
                if texture is not None and texture.update_count != count[0]:
                    count[0] = texture.update_count
                    shown.append(PICTURE_OF_PIXEL.get(texture.pixels()[:4]))
            loop.run(lambda: player.state == State.DONE, 10, each=each)
            stats = player.get_statistics()
            self.assertEqual(recorder.errors, 0)
            player = recorder = loop = None
            support.reap()
            return shown, stats
        finally:
            quill.use_real_clock()

    def test_a_corrupt_frame_counts_as_a_failed_decode(self):
        player, recorder = support.open_player(CORRUPT_FRAME)
        support.tick_until(lambda: player.state == State.DONE, "DONE")
        stats = player.get_statistics()
        self.assertEqual((stats["decode_failures"], stats["pictures_decoded"], stats["alpha_decode_failures"]),
                         (1, 29, 0), stats)
        self.assertEqual(stats["pictures_shown"] + stats["pictures_dropped_late"] +
                         stats["pictures_dropped_overtaken"], 29, stats)



class AvOffsetTest(test_audio.ManualClockTestCase):
    """av_offset, av_offset_mean and av_offset_worst against what was heard:
    each picture's time minus the media time of the sound heard at the host
    time it was written, for those written once the sound began. A file of numbered pictures at 25 fps plays on the
    manual clock at 60 host frames a second, so its pictures are written at
    five phases of the host frame, a few ms either side of their sound; the
    test knows each picture's number from its pixels and its time from
    ffprobe, and the sound heard at every host time from the tones' onsets
    in the capture, set against their onsets in ffmpeg's decode of the same
    file (so the codec's smear of an onset cancels). Kept apart from the
    other statistics: it holds for any way the module measures the offset
    that agrees with what is heard."""

    def test_offsets_are_the_pictures_times_against_the_sound_heard_waveout(self):
        self.check(_videoplayer.WaveOutAudioSink())

    def test_offsets_are_the_pictures_times_against_the_sound_heard_sonar(self):
        self.check(_videoplayer.SonarSink(sonar.GetDirectSoundPtr(), sonar.GetStreamPositionPtr(), 0))

    def check(self, sink):
        capture = audio.Capture(audio.scratch("av-offset.wav"))
        player = VideoPlayer(quill.open_stream(AV_NUMBERED), sink, 0, False)
        recorder = support.Recorder(player)
        loop = audio.ManualClockLoop(player, recorder)
        written = []  # (host s, picture number) of every picture written

        def look():
            texture = recorder.texture
            if texture is not None and texture.update_count != len(written):
                self.assertEqual(texture.update_count, len(written) + 1, "two pictures in one host frame")
                written.append((quill.timestamp() / audio.NS, PICTURE_OF_PIXEL.get(texture.pixels()[:4])))

        loop.run(lambda: player.state == State.DONE, 10, each=look)
        stats = player.get_statistics()
        player = None
        rate, channels, values = capture.stop()
        heard = [capture.start + t for t in audio.onsets(rate, channels, values)]
        made = audio.onsets(48000, 2, ffmpeg_pcm(AV_NUMBERED))
        self.assertEqual((len(heard), len(made)), (3, 3), (heard, made))
        # The host time at which media time 0 was heard: one per tone, alike
        # to within the onsets' sample.
        zeros = [h - m for h, m in zip(heard, made)]
        self.assertLess(max(zeros) - min(zeros), 0.0001, zeros)
        zero = sum(zeros) / len(zeros)

        self.assertNotIn(None, [k for _, k in written], "a picture no number names")
        times = ffprobe_picture_times(AV_NUMBERED)
        self.assertEqual(len(times), 75)
        self.assertEqual(stats["pictures_shown"], len(written), stats)
        # A picture written before any of the sound was heard (in the host
        # frame the waveOut sink starts it in) has no sound to be measured
        # against, and is not counted.
        offsets = [times[k] - (host - zero) for host, k in written if host > zero + 0.001]
        self.assertGreaterEqual(len(offsets), len(written) - 1, written)
        worst = max(offsets, key=abs)
        mean = sum(offsets) / len(offsets)
        what = (stats, ["%+.2f" % (x * 1000) for x in offsets])
        # The file is made so that the figures are not noise: the worst is
        # early or late by ms with a sign of its own (-7.3 ms against +6 ms
        # the other way), the mean and the last picture's are off zero.
        self.assertLess(worst, -0.005, what)
        self.assertLess(max(offsets), -worst - 0.001, what)
        self.assertLess(mean, -0.0003, what)
        self.assertGreater(abs(offsets[-1]), 0.0003, what)
        # What the statistics may differ by: the onsets' sample in the two
        # decodes (the module's clock matched to under a microsecond).
        for key, expected in (("av_offset", offsets[-1]), ("av_offset_mean", mean), ("av_offset_worst", worst)):
            self.assertAlmostEqual(stats[key] / audio.NS, expected, delta=0.00005, msg=(key, what))


# ffmpeg's tools run without the sanitizer runtime the interpreter may have
# preloaded.
TOOL_ENV = dict((k, v) for k, v in os.environ.items() if k != "LD_PRELOAD")


def ffprobe_picture_times(path):
    """The pictures' times (s) as ffprobe reads them from the file: 6 ms
    after the sound's first sample (make-fixtures), not k / 25 s."""
    out = subprocess.check_output(["ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                                   "packet=pts_time", "-of", "csv=p=0", path], env=TOOL_ENV)
    return sorted(float(line) for line in out.split())


def ffmpeg_pcm(path):
    """ffmpeg's libopus decode of the file's audio: 48 kHz stereo values."""
    data = subprocess.check_output(["ffmpeg", "-v", "error", "-nostdin", "-c:a", "libopus", "-i", path,
                                    "-map", "0:a:0", "-f", "s16le", "-ac", "2", "-ar", "48000", "-"], env=TOOL_ENV)
    return struct.unpack("<%dh" % (len(data) // 2), data)


if __name__ == "__main__":
    unittest.main()
