"""get_statistics(): the counters agree with what the test made happen."""
import os
import time
import unittest

import _videoplayer
import quill
from _videoplayer import State, VideoPlayer

import audiosupport
import playersupport as support

NUMBERED = os.path.join(support.HERE, "fixtures", "numbered.webm")  # 40 fps, a keyframe every 10
NUMBERED_60 = os.path.join(support.HERE, "fixtures", "numbered-60.webm")  # the same 120 pictures at 60 fps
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

    def test_a_60_fps_file_on_a_60_hz_loop_shows_every_picture(self):
        # Its timestamps (0, 17, 33 ms ...) sit on the host frames' own
        # boundaries: read at the tick time alone, jitter finds two pictures
        # due in one frame and none in the next. A frame the loop itself
        # stalled for may cost a picture; nothing else may.
        player, recorder = support.open_player(NUMBERED_60)
        loop = audiosupport.RealTimeLoop(player, recorder)
        seen = {"count": 0, "last": None, "stalls": 0}
        shown = []

        def each():
            now = time.time()
            if seen["last"] is not None and now - seen["last"] > 1.5 / audiosupport.HOST_FPS:
                seen["stalls"] += 1
            seen["last"] = now
            texture = recorder.texture
            if texture is not None and texture.update_count != seen["count"]:
                seen["count"] = texture.update_count
                shown.append(PICTURE_OF_PIXEL.get(texture.pixels()[:4]))

        loop.run(lambda: player.state == State.DONE, each=each)
        stats = player.get_statistics()
        missing = sorted(set(range(120)) - set(shown))
        # The first pictures are left out of the count: while the decoder's
        # threads start, a machine busy with other work can deliver one after
        # its host frame, and it is overtaken (no fault of the choice).
        settled = [p for p in missing if p >= 5]
        self.assertLessEqual(len(settled), seen["stalls"], (missing, seen, stats))
        self.assertEqual(shown, sorted(set(shown)), shown)  # in order, each once
        self.assertEqual(stats["pictures_shown"], len(shown))
        self.assertEqual(stats["pictures_decoded"], 120)
        self.assertEqual(stats["pictures_dropped_overtaken"] + stats["pictures_dropped_late"], len(missing), stats)
        self.assertAlmostEqual(stats["frame_interval"], NS / audiosupport.HOST_FPS, delta=NS // 1000)
        self.assertEqual(recorder.errors, 0)

    def test_a_corrupt_frame_counts_as_a_failed_decode(self):
        player, recorder = support.open_player(CORRUPT_FRAME)
        support.tick_until(lambda: player.state == State.DONE, "DONE")
        stats = player.get_statistics()
        self.assertEqual((stats["decode_failures"], stats["pictures_decoded"], stats["alpha_decode_failures"]),
                         (1, 29, 0), stats)
        self.assertEqual(stats["pictures_shown"] + stats["pictures_dropped_late"] +
                         stats["pictures_dropped_overtaken"], 29, stats)


if __name__ == "__main__":
    unittest.main()
