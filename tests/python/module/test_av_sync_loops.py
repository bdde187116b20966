"""Ten passes of a looped file in three sounds (Vorbis at 48 and 44.1 kHz,
Opus), on both sinks: each pass's picture and tone together, and the last
pass's sound within 5 ms of the first's on the passes' time. The rules and
the measurement are avsupport's."""
import unittest

import avsupport as av

# Faults of today's code, by test name (see avsupport.AvTestCase).
KNOWN_FAULTS = {
    "test_loop_vorbis_48k_sonar": "issue 24 fault 6: each pass plays more sound than the pass",
    "test_loop_vorbis_48k_waveout": "issue 24 fault 6: each pass plays more sound than the pass",
    "test_loop_vorbis_44k_sonar": "issue 24 fault 6: each pass plays more sound than the pass",
    "test_loop_vorbis_44k_waveout": "issue 24 fault 6: each pass plays more sound than the pass",
    "test_loop_opus_sonar": "issue 24 fault 6: each pass plays less sound than the pass",
    "test_loop_opus_waveout": "issue 24 fault 6: each pass plays less sound than the pass",
}


class AvLoopTest(av.AvTestCase):
    known_faults = KNOWN_FAULTS


av.add_tests(AvLoopTest, ["loop_vorbis_48k", "loop_vorbis_44k", "loop_opus"])


if __name__ == "__main__":
    unittest.main()
