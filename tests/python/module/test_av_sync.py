"""Pictures and sound together through plain playback, seeks (back,
forward, a storm, in the last of the sound, past its end), a pause and sound
that starts after the pictures, on both sinks: the rules and the
measurement are avsupport's."""
import unittest

import avsupport as av

class AvSyncTest(av.AvTestCase):
    """The cases below, each on both sinks."""


av.add_tests(AvSyncTest, ["plain", "seek_backward", "seek_forward", "seek_storm", "seek_in_the_last_of_the_sound",
                          "seek_past_the_sound", "pause_and_resume", "sound_1s_late", "sound_2s_late"])


if __name__ == "__main__":
    unittest.main()
