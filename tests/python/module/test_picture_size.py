"""Files whose frames declare pictures too large to decode: the pictures
before play, the stream stops with one error, and memory stays small."""
import os
import resource
import unittest

import playersupport as support

import _videoplayer
import quill

# 64x48 VP8, five pictures 100 ms apart, then one declaring 16320x16335.
HUGE_PICTURE = os.path.join(support.HERE, "fixtures", "huge-picture.webm")
# The fuzz inputs it comes from; damaged after the huge frame as well.
FUZZ_INPUTS = [os.path.join(support.FIXTURES, "fuzz", name)
               for name in ("huge-frame-9k.webm", "huge-frame-29k.webm")]
MEMORY_BOUND = 150 << 20  # decoding either huge picture took over 1.2 GB


def sanitized():
    # The sanitizer runtimes, preloaded into the interpreter, make the
    # resident size meaningless here.
    return "san" in os.environ.get("LD_PRELOAD", "")


class PictureSizeTest(unittest.TestCase):
    def play_until_error(self, path):
        quill.reset_tracked_peak()
        tracked_before = quill.tracked_total()[1]
        player, recorder = support.open_player(path)
        uploads = []  # media time of each picture written

        def note_upload():
            texture = recorder.texture
            if texture is not None and texture.update_count > len(uploads):
                uploads.append(player.media_time)
        support.tick_until(lambda: note_upload() or recorder.errors, "on_error")
        support.tick_for(0.05)
        self.assertEqual(recorder.errors, 1)
        self.assertLess(quill.tracked_peak() - tracked_before, MEMORY_BOUND)
        if not sanitized():
            self.assertLess(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024, MEMORY_BOUND)
        return player, uploads

    def validate_text(self, player):
        with self.assertRaises(_videoplayer.VideoPlayerError) as caught:
            player.validate()
        return str(caught.exception)

    def test_pictures_before_the_huge_one_play_then_the_error_comes(self):
        player, uploads = self.play_until_error(HUGE_PICTURE)
        self.assertEqual(self.validate_text(player), "video picture is too large")
        # Every upload is one of the five pictures, the last one (due at
        # 400 ms, shown from half a host frame before) among them: the error
        # waited for it.
        self.assertTrue(1 <= len(uploads) <= 5, uploads)
        self.assertGreaterEqual(uploads[-1], 400000000 - player.get_statistics()["frame_interval"] // 2)
        info = player.get_video_info()
        self.assertEqual((info["width"], info["height"], info["hasAlpha"]), (64, 48, 0))

    def test_fuzz_inputs_end_in_one_error_within_bounded_memory(self):
        for path in FUZZ_INPUTS:
            player, _ = self.play_until_error(path)
            # The reader meets the damage behind the huge frame while the
            # pictures before it still wait: that error may come first.
            self.assertIn(self.validate_text(player), ("video picture is too large", "video stream is corrupt"))
            del player
            support.reap()


if __name__ == "__main__":
    unittest.main()
