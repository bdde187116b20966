"""Pictures and sound together through plain playback, seeks (back,
forward, a storm, in the last of the sound, past its end), a pause and sound
that starts after the pictures, on both sinks: the rules and the
measurement are avsupport's."""
import unittest

import avsupport as av

# Faults of today's code, by test name (see avsupport.AvTestCase).
KNOWN_FAULTS = {
    "test_plain_sonar": "issue 24 fault 16: the first picture reaches the texture 33 ms before its sound",
    "test_seek_backward_sonar": "issue 24 fault 16: the engine sink's clock runs ahead of what is heard",
    "test_seek_forward_sonar": "issue 24 fault 16: the engine sink's clock runs ahead of what is heard",
    "test_seek_storm_sonar": "issue 24 fault 16: the engine sink's clock runs ahead of what is heard",
    "test_seek_in_the_last_of_the_sound_sonar": "issue 24 fault 16: the engine sink's clock runs ahead of what is heard",
    "test_seek_past_the_sound_sonar": "issue 24 fault 16: the engine sink's clock runs ahead of what is heard",
    "test_pause_and_resume_sonar": "issue 24 fault 5: the engine plays on after a pause; resume drops and buffers",
    "test_sound_1s_late_sonar": "issue 24 fault 16: the engine sink's clock runs ahead of what is heard",
    "test_sound_2s_late_sonar": "issue 24 fault 16: the engine sink's clock runs ahead of what is heard",
}


class AvSyncTest(av.AvTestCase):
    known_faults = KNOWN_FAULTS


av.add_tests(AvSyncTest, ["plain", "seek_backward", "seek_forward", "seek_storm", "seek_in_the_last_of_the_sound",
                          "seek_past_the_sound", "pause_and_resume", "sound_1s_late", "sound_2s_late"])


if __name__ == "__main__":
    unittest.main()
