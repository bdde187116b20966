"""get_statistics(): the counters agree with what the test made happen."""
import os
import unittest

import _videoplayer
import quill
from _videoplayer import State, VideoPlayer

import playersupport as support

NUMBERED = os.path.join(support.HERE, "fixtures", "numbered.webm")  # 40 fps, a keyframe every 10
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


if __name__ == "__main__":
    unittest.main()
