"""Every input the fuzz targets (and hand-made hostile files) found, played
through the module as a game plays it, with sound: the host never dies and
no player is stuck, a bad file ends in one clear error after the pictures
before its damage, a good one plays to its end. The inputs are copies of
shared/fuzz-findings in tests/fixtures/fuzz."""
import gc
import os
import unittest

import quill
import sonar
import _videoplayer

import playersupport as support

State = _videoplayer.State
FUZZ = os.path.join(support.FIXTURES, "fuzz")
FINDINGS = os.path.join(support.ROOT, "..", "shared", "fuzz-findings")
CORRUPT = "video stream is corrupt"
UNDECODABLE = "video codec is not supported"
TOO_LARGE = "video picture is too large"
NO_AUDIO = "audio codec is not supported"

# File: (the error texts it may end in, None for none; pictures it must show
# at least). Where two errors are found the first one told stands: which
# comes first depends on how far the reader got.
CASES = {
    # Element headers reaching past their parents, cut off by the end of the
    # file: libwebm asserted when fed again, aborting the host. The second
    # one's only picture does not decode.
    "demuxer-libwebm-assert-cuepoint-eof.webm": ({CORRUPT}, 0),
    "demuxer-libwebm-assert-blockgroup-trickle.webm": ({CORRUPT, UNDECODABLE}, 0),
    # Pictures declared too large to decode (gigabytes): those before play.
    "huge-frame-9k.webm": ({TOO_LARGE, CORRUPT}, 1),
    "huge-frame-29k.webm": ({TOO_LARGE, CORRUPT}, 1),
    # Vorbis at 4294967295 Hz: refused, not 1.65 billion frames of silence.
    "vorbis-header-rate-4294967295.webm": ({NO_AUDIO}, 0),
    # Opus blocks at the top of the time range: the sums there saturate.
    "opus-time-near-int64max.min.webm": (None, 0),
    # An OpusHead the decoder refuses.
    "opusfuzz-harness-deadlock.min.webm": ({NO_AUDIO}, 0),
    # A good file of 2.5 ms Opus frames.
    "opus_2.5ms_3s.webm": (None, 0),
}


class FuzzFindingsTest(unittest.TestCase):
    def setUp(self):
        sonar.set_audio_device("software")
        self.before = support.tracked_counts()

    def tearDown(self):
        gc.collect()
        support.reap()
        self.assertEqual(support.grown_blocks(self.before), {})

    def test_the_table_lists_every_finding(self):
        listed = set(CASES)
        self.assertEqual(set(os.listdir(FUZZ)), listed)
        if os.path.isdir(FINDINGS):
            self.assertLessEqual(set(n for n in os.listdir(FINDINGS) if n.endswith(".webm")), listed)

    def play(self, name):
        """Plays `name` to DONE or its first error: (errors told, the error
        text or None, pictures shown)."""
        stream = quill.open_stream(os.path.join(FUZZ, name))
        player = _videoplayer.VideoPlayer(stream, _videoplayer.WaveOutAudioSink(), 0, False)
        recorder = support.Recorder(player)
        support.tick_until(lambda: player.state == State.DONE or recorder.errors, name, timeout=30)
        support.tick_for(0.05)  # no second error comes
        text = None
        try:
            player.validate()
        except _videoplayer.VideoPlayerError as error:
            text = str(error)
        return recorder.errors, text, player.get_statistics()["pictures_shown"]

    def test_each_finding_plays_to_its_end_or_one_clear_error(self):
        for name in sorted(CASES):
            errors, pictures = CASES[name]
            told, text, shown = self.play(name)
            support.reap()
            if errors is None:
                self.assertEqual((told, text), (0, None), name)
            else:
                self.assertEqual(told, 1, name)
                self.assertIn(text, errors, name)
            self.assertGreaterEqual(shown, pictures, name)

if __name__ == "__main__":
    unittest.main()
