"""Volume and mute on both sinks, as a listener hears them: a steady tone
played on the manual clock while script turns the volume down, mutes and
unmutes, each step heard in the WAV capture at its level; and one range
rule for the two sinks' volume."""
import math
import unittest

import quill
import _videoplayer

import audiosupport as audio
import avsupport as av
import playersupport as support

State = _videoplayer.State
NS = audio.NS
TONE = av.fixture("av-tone-loop-vorbis.webm")  # 1 s of a 1 kHz tone, looped here
STEP = 0.8  # host seconds each setting is held
# The engine sink converts up to 250 ms ahead of what is heard: each
# setting is measured once that has passed.
SETTLE = 0.35
# (volume, mute) in turn, and the level each is heard at against the first.
STEPS = [((1.0, False), 1.0), ((0.5, False), 0.5), ((0.5, True), 0.0), ((0.5, False), 0.5), ((0.25, False), 0.25)]


def level(rate, channels, values, start, end):
    """The root mean square of the first channel from `start` to `end` s."""
    first, last = int(start * rate), min(len(values) // channels, int(end * rate))
    heard = [values[i * channels] for i in range(first, last)]
    return math.sqrt(sum(v * v for v in heard) / float(len(heard))) if heard else 0.0


class SinkVolumeTest(av.AvTestCase):
    def check_heard(self, name):
        sink = av.SINKS[name]()
        capture = audio.Capture(audio.scratch("volume-%s.wav" % name))
        player, recorder = self.play(TONE, sink, looped=True)
        loop = audio.ManualClockLoop(player, recorder)
        loop.run(lambda: player.state == State.PLAYING and player.media_time > 0.1 * NS, 10)
        changes = []

        def each():
            step = int((quill.timestamp() / NS - changes[0]) / STEP) if changes else 0
            if step >= len(changes) and step < len(STEPS):
                (volume, mute), _ = STEPS[step]
                sink.volume, sink.mute = volume, mute
                changes.append(quill.timestamp() / NS)
        each()
        loop.run(lambda: quill.timestamp() / NS >= changes[0] + STEP * len(STEPS), STEP * len(STEPS) + 2, each=each)
        self.assertEqual((sink.volume, sink.mute), STEPS[-1][0])
        player = None
        rate, channels, values = capture.stop()
        # Each setting up to the next change: a change is made at the first
        # host frame past its step, so one may come a frame late and the
        # next on time.
        ends = changes[1:] + [changes[-1] + STEP]
        levels = [level(rate, channels, values, at - capture.start + SETTLE, end - capture.start)
                  for at, end in zip(changes, ends)]
        self.assertGreater(levels[0], 8000, "%s: the tone at full volume is heard at %d" % (name, levels[0]))
        for ((setting, expected), heard) in zip(STEPS, levels):
            self.assertAlmostEqual(heard / levels[0], expected, delta=0.03,
                                   msg="%s: %r heard at %.3f of full volume (levels %r)"
                                   % (name, setting, heard / levels[0], levels))
        self.assertEqual(recorder.errors, 0)

    def test_volume_and_mute_are_heard_waveout(self):
        self.check_heard("waveout")

    def test_volume_and_mute_are_heard_sonar(self):
        self.check_heard("sonar")

    def test_both_sinks_take_and_refuse_the_same_volumes(self):
        for name in sorted(av.SINKS):
            sink = av.SINKS[name]()
            self.assertEqual((sink.volume, sink.mute), (1.0, False), name)
            for volume in [2.0, 1.0001, -0.5, -0.0001, float("nan"), float("inf"), float("-inf")]:
                with self.assertRaises(ValueError, msg="%s: %r" % (name, volume)) as refused:
                    sink.volume = volume
                self.assertEqual(str(refused.exception), "volume must be a number from 0 to 1")
            with self.assertRaises(TypeError, msg=name):
                sink.volume = "loud"
            self.assertEqual(sink.volume, 1.0, name)
            for volume in [0, 0.25, 1]:
                sink.volume = volume
                self.assertEqual(sink.volume, volume, name)
            # Muting keeps the volume.
            sink.mute = True
            self.assertEqual((sink.volume, sink.mute), (1.0, True), name)
            sink.mute = 0
            self.assertFalse(sink.mute, name)


if __name__ == "__main__":
    unittest.main()
