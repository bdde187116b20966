"""Pictures and sound together through plain playback, seeks (back,
forward, a storm, in the last of the sound, past its end), a pause and sound
that starts after the pictures, on both sinks: the rules and the
measurement are avsupport's."""
import unittest

import avsupport as av

# Faults of today's code, by test name (see avsupport.AvTestCase).
KNOWN_FAULTS = {
    "test_plain_sonar": "issue 24 fault 16: the first picture reaches the texture 33 ms before its sound",
    "test_seek_backward_sonar": "issue 24 fault 1: after a backward seek the clock reads the time before it",
    "test_seek_backward_waveout": "issue 24 fault 1: after a backward seek the clock reads the time before it",
    "test_seek_forward_sonar": "issue 24 faults 4, 16: the sound resumes 33-100 ms after the picture",
    "test_seek_forward_waveout": "issue 24 fault 4: the sound resumes 33 ms after the picture",
    "test_seek_storm_sonar": "issue 24 faults 1, 4: backward seeks buffer, the sound resumes late",
    "test_seek_storm_waveout": "issue 24 fault 1: after a backward seek the clock reads the time before it",
    "test_seek_in_the_last_of_the_sound_sonar": "issue 24 fault 1: after a backward seek the clock reads the time "
                                                "before it",
    "test_seek_in_the_last_of_the_sound_waveout": "issue 24 fault 2: a seek while the feeding thread drains is lost",
    "test_seek_past_the_sound_sonar": "issue 24 fault 3: no start after a seek into a stretch with no sound",
    "test_seek_past_the_sound_waveout": "issue 24 fault 3: no start after a seek into a stretch with no sound",
    "test_pause_and_resume_sonar": "issue 24 fault 5: the engine plays on after a pause; resume drops and buffers",
    "test_sound_1s_late_sonar": "issue 24 fault 13: the clock jumps to the first sound, then BUFFERING (or stuck)",
    "test_sound_1s_late_waveout": "issue 24 fault 13: the clock jumps to the first sound, then BUFFERING (or stuck)",
    "test_sound_2s_late_sonar": "issue 24 fault 13: stuck in INITIAL_BUFFERING",
    "test_sound_2s_late_waveout": "issue 24 fault 13: stuck in INITIAL_BUFFERING",
}


class AvSyncTest(av.AvTestCase):
    known_faults = KNOWN_FAULTS


av.add_tests(AvSyncTest, ["plain", "seek_backward", "seek_forward", "seek_storm", "seek_in_the_last_of_the_sound",
                          "seek_past_the_sound", "pause_and_resume", "sound_1s_late", "sound_2s_late"])


if __name__ == "__main__":
    unittest.main()
