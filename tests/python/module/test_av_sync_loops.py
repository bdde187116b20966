"""Ten passes of a looped file in three sounds (Vorbis at 48 and 44.1 kHz,
Opus), on both sinks: each pass's picture and tone together, and the last
pass's sound within 5 ms of the first's on the passes' time. The rules and
the measurement are avsupport's."""
import unittest

import audiosupport as audio
import avsupport as av

class AvLoopTest(av.AvTestCase):
    """The cases below, each on both sinks."""


av.add_tests(AvLoopTest, ["loop_vorbis_48k", "loop_vorbis_44k", "loop_opus"])


class LoopSeamTest(av.AvTestCase):
    """A tone through the whole file, looped: each seam is no quieter for
    longer than the file's own end (its duration past the tone's 1 s)."""

    def check_seams(self, sink):
        for name in ("av-tone-loop-vorbis.webm", "av-tone-loop-opus.webm"):
            case = av.Case("seams", av.fixture(name), 0, av.LOOP_PASSES + 1, looped=True)
            result = av.measure(case, av.SINKS[sink])
            self.assertIsNone(result.ended, name)
            # The seams only: how the sink starts is not the loop's.
            quiet = [length for start, length in audio.silences(*audio.read_wav(audio.scratch("av-seams.wav")))
                     if start > 0.5]
            own = result.duration - 1.0
            self.assertLessEqual(len(quiet), av.LOOP_PASSES, "%s: quiet stretches %s" % (name, av.ms_list(quiet)))
            self.assertTrue(all(q <= own + 0.001 for q in quiet),
                            "%s: the seams are quiet for %s, the file for %.1f ms" % (name, av.ms_list(quiet), own * 1000))

    def test_seams_waveout(self):
        self.check_seams("waveout")

    def test_seams_sonar(self):
        self.check_seams("sonar")


if __name__ == "__main__":
    unittest.main()
