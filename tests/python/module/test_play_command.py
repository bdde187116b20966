"""The play command's driver (scripts/play.py) as a user runs it: the bundled
sample with sound through either sink on the software device, the WAV of what
was heard, and the summary with the A/V offset."""
import os
import re
import subprocess
import sys
import unittest

import audiosupport as audio
import playersupport as support

PLAY = os.path.join(support.ROOT, "scripts", "play.py")


class PlayCommandTest(unittest.TestCase):
    def play(self, *arguments):
        wav = audio.scratch("play-%s.wav" % "-".join(a.strip("-") for a in arguments) or "default")
        out = audio.scratch("play-out")
        command = [sys.executable, PLAY, support.SAMPLE, "--quiet", "--audio-device", "software",
                   "--wav", wav, "--out", out, "--max-seconds", "30"] + list(arguments)
        process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        output = process.communicate()[0].decode("utf-8", "replace")
        self.assertEqual(process.returncode, 0, output)
        return output, wav

    def check_heard(self, output, wav):
        self.assertIn("-> DONE", output)
        # The media time where DONE came, not where the clock ran on to.
        media = re.search(r"media time: +([\d.]+) s of ([\d.]+) s", output)
        self.assertLessEqual(float(media.group(1)), float(media.group(2)) + 2 / 60.0, output)
        self.assertRegexpMatches(output, r"audio played: +\d")
        offset = re.search(r"A/V offset: +median ([-+]?[\d.]+) ms", output)
        self.assertTrue(offset, output)
        self.assertLess(abs(float(offset.group(1))), 1000 / 30.0, output)
        rate, channels, values = audio.read_wav(wav)
        loud = [i for i in range(0, len(values), channels) if abs(values[i]) > 100]
        self.assertTrue(loud, "the WAV is silent")
        # The sample's sound lasts about its 6 s.
        self.assertGreater((loud[-1] - loud[0]) / float(channels) / rate, 5.0)

    def test_sample_with_sound_through_waveout(self):
        self.check_heard(*self.play())

    def test_sample_with_sound_through_either_sink_at_half_volume(self):
        peak = lambda path: max(abs(v) for v in audio.read_wav(path)[2])
        for sink in ("sonar", "waveout"):
            output, wav = self.play("--sink", sink, "--volume", "0.5")
            self.check_heard(output, wav)
            full_output, full_wav = self.play("--sink", sink)
            self.assertAlmostEqual(peak(wav) / float(peak(full_wav)), 0.5, delta=0.02, msg=sink)

    def test_the_environment_picks_the_device_and_the_summary_names_the_one_that_played(self):
        out = audio.scratch("play-out-environment")
        environment = dict(os.environ, VP_AUDIO_DEVICE="software")
        process = subprocess.Popen([sys.executable, PLAY, support.SAMPLE, "--quiet", "--out", out], env=environment,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        output = process.communicate()[0]
        self.assertEqual(process.returncode, 0, output)
        self.assertRegexpMatches(output, r"audio played: .*\(software device \(chosen\)\)")

    def test_a_seek_starts_the_contact_sheet_after_it_and_no_sound_is_said_why(self):
        # numbered.webm: 3 s at 40 pictures/s, picture k flat grey of luma
        # 16 + k, no audio track.
        out = audio.scratch("play-out-seek")
        process = subprocess.Popen([sys.executable, PLAY, os.path.join(support.HERE, "fixtures", "numbered.webm"),
                                    "--quiet", "--audio-device", "software", "--seek", "2", "--out", out],
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        output = process.communicate()[0]
        self.assertEqual(process.returncode, 0, output)
        self.assertIn("audio:           none played (the file has no audio track the player decodes)", output)
        self.assertNotIn("A/V offset", output)
        first_cell = subprocess.check_output(
            ["ffmpeg", "-loglevel", "error", "-i", os.path.join(out, "contact-sheet.png"), "-vf", "crop=1:1:10:10",
             "-f", "rawvideo", "-pix_fmt", "rgba", "-"])
        grey = ord(first_cell[0])
        self.assertGreaterEqual(grey, 80 * 255 // 219, "the first cell is picture %d" % (grey * 219 // 255))

    def test_where_nothing_is_heard_the_summary_says_why_and_claims_no_sound(self):
        # ALSA without its configuration has no default device, and no
        # device plays ten channels: either sink says so, rather than a
        # silent playback that looks right. The engine sink hands its sound
        # to the engine all the same; what no device took was not heard.
        no_alsa = dict(os.environ, ALSA_CONFIG_PATH=os.path.join(audio.SCRATCH, "no-alsa.conf"))
        ten_channels = os.path.join(support.HERE, "fixtures", "ten-channels.webm")
        cases = [
            (support.SAMPLE, "waveout", "alsa", "no device, as the ALSA default device does not open"),
            (support.SAMPLE, "sonar", "alsa", "no device, as the ALSA default device does not open"),
            (ten_channels, "waveout", "software", "no device plays 10 channels at 48000 Hz"),
        ]
        for path, sink, device, why in cases:
            process = subprocess.Popen([sys.executable, PLAY, path, "--quiet", "--sink", sink,
                                        "--audio-device", device, "--max-seconds", "1.5",
                                        "--out", audio.scratch("play-out")],
                                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=no_alsa)
            output = process.communicate()[0].decode("utf-8", "replace")
            case = "%s, %s: %s" % (os.path.basename(path), sink, output)
            self.assertEqual(process.returncode, 0, case)
            self.assertIn("audio:           none played (%s" % why, output, case)
            self.assertNotIn("audio played", output, case)
            self.assertNotIn("A/V offset", output, case)

    def test_volume_needs_a_sink(self):
        process = subprocess.Popen([sys.executable, PLAY, support.SAMPLE, "--sink", "none", "--volume", "0.5"],
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        output = process.communicate()[0]
        self.assertEqual(process.returncode, 2)
        self.assertIn("there is none with --sink none", output)


if __name__ == "__main__":
    unittest.main()
