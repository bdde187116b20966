"""The A/V measurement of the script tests: a 60 Hz host loop plays files
with a white picture and a 1 kHz tone at each whole second through each sink
on the software device, the audio output layer captures what was heard, and
each tone's onset is paired with the upload of its white picture.

The host loop runs on the manual clock and lets the workers settle around
each step (audiosupport.ManualClockLoop): every time the module keeps is host
time, so each frame sees what a machine that keeps up with these small files
shows at that moment, and the figures do not move with the load of this one.
VP_AV_CLOCK=real runs the same cases in real time instead
(audiosupport.RealTimeLoop), to set the two side by side on a quiet machine.

Every case and sink is held to the same rules: each tone heard is paired
with its white picture within one picture interval, and every tone expected
is heard; no BUFFERING (the data is always there); no picture stands longer
than FREEZE_LIMIT while the player should be playing; a case may add rules
of its own (loops, late sound, a seek into a stretch with no sound)."""
import os
import sys
import unittest

import quill
import sonar
import _videoplayer

import audiosupport as audio
import playersupport as support
import test_audio

State = _videoplayer.State
NS = audio.NS
PICTURE_INTERVAL = 1 / 30.0
# A seek or a resume is served by the next frames; a picture standing longer
# than this is frozen (three picture intervals: two host frames of
# hand-over, one of decoding slack).
FREEZE_LIMIT = 0.1
LOOP_PASSES = 10
LOOP_DRIFT_LIMIT = 0.005
HOST_FRAME = 1 / 60.0
HOST_SLACK = 12.0
LOUD = 3000  # a tone's samples, as audiosupport.onsets finds them
RUN_ON_LIMIT = 0.02
REAL_TIME = os.environ.get("VP_AV_CLOCK") == "real"


def fixture(name):
    return os.path.join(support.HERE, "fixtures", name)


# ------------------------------------------------------------ operations
# Each is called after every host frame with the player and the loop, and
# notes the host time (s) of what it did.

class Operation(object):
    """None: the file plays to its end."""

    def __call__(self, player, loop):
        pass

    def stand(self):
        """The host span (s) over which the operation stands the picture."""
        return None


class SeekOnce(Operation):
    def __init__(self, at, to):
        self.at, self.to = at, to
        self.times = []

    def __call__(self, player, loop):
        if not self.times and player.media_time >= self.at * NS:
            self.times.append(quill.timestamp() / NS)
            player.seek(int(self.to * NS))


class SeekStorm(Operation):
    """From `at` on, a seek to each target in turn every `every` frames."""

    def __init__(self, at, targets, every):
        self.at, self.targets, self.every = at, list(targets), every
        self.times = []
        self.frame = None

    def __call__(self, player, loop):
        if self.frame is None:
            if player.media_time < self.at * NS:
                return
            self.frame = loop.frames
        if len(self.times) < len(self.targets) and (loop.frames - self.frame) % self.every == 0:
            self.times.append(quill.timestamp() / NS)
            player.seek(int(self.targets[len(self.times) - 1] * NS))


class PauseOnce(Operation):
    """Pauses once the media time reaches `at`, resumes `frames` later."""

    def __init__(self, at, frames):
        self.at, self.frames = at, frames
        self.paused = self.resumed = None

    def __call__(self, player, loop):
        if self.paused is None and player.media_time >= self.at * NS:
            self.paused, self.frame = quill.timestamp() / NS, loop.frames
            player.pause()
        elif self.paused is not None and self.resumed is None and loop.frames - self.frame >= self.frames:
            self.resumed = quill.timestamp() / NS
            player.resume()

    def stand(self):
        if self.paused is None:
            return None
        return self.paused, self.resumed if self.resumed is not None else float("inf")


# ------------------------------------------------------------ cases

class Case(object):
    """A file, the operation done while it plays, the tones it should be
    heard to play, how long it plays in host time (s), the rules of its own
    it is held to besides the common ones (Measurement methods), and the end
    of the run (DONE, or for a loop a media time in its last pass). A run
    that takes HOST_SLACK longer has failed."""

    def __init__(self, name, path, tones, length, operation=None, looped=False, rules=()):
        self.name, self.path, self.tones = name, path, tones
        self.operation, self.looped, self.rules = operation or Operation(), looped, rules
        self.host_limit = length + HOST_SLACK

    def until(self, player):
        if self.looped:
            # Past the first tone of the pass after the last, by more than
            # a drift the rules would let through.
            return player.duration and support.looped_time(player) >= LOOP_PASSES * player.duration + 0.6 * NS
        return player.state == State.DONE


STORM_TARGETS = [7, 2, 9, 1, 5, 3, 8, 0, 6, 4, 9, 2, 7, 1, 8, 3, 6, 0, 4, 5]


def case_named(name):
    """Made afresh for each run: operations keep what they did."""
    return dict((case.name, case) for case in _cases())[name]


def _cases():
    ten = fixture("av-10s.webm")
    return [
        Case("plain", ten, 10, 10, rules=[Measurement.check_every_picture]),
        # Tones 0-8, then 1-9 again.
        Case("seek_backward", ten, 18, 17.6, SeekOnce(8.6, 1.0)),
        Case("seek_forward", ten, 6, 5.5, SeekOnce(1.5, 6.0)),
        # Every seek lands on a whole second, so each is heard and seen:
        # tones 0 and 1, one per seek, then 6-9 after the last (to 5).
        Case("seek_storm", ten, 2 + len(STORM_TARGETS) + 4, 11.5, SeekStorm(1.5, STORM_TARGETS, 15)),
        Case("seek_in_the_last_of_the_sound", ten, 18, 17.9, SeekOnce(9.85, 2.0)),
        # Sound to 2.5 s, pictures to 6 s: tones 0 and 1, then the pictures
        # at 4 and 5 on the host clock.
        Case("seek_past_the_sound", fixture("av-sound-ends.webm"), 2, 3.5, SeekOnce(1.5, 4.0),
             rules=[Measurement.check_pictures_past_the_sound]),
        # Paused 50 ms before a tone: a sound that goes on is heard.
        Case("pause_and_resume", ten, 10, 11, PauseOnce(2.95, int(audio.HOST_FPS)),
             rules=[Measurement.check_every_picture, Measurement.check_sound_stops]),
        # Two tones a pass, and the first of the pass after the last.
        Case("loop_vorbis_48k", fixture("av-loop-vorbis.webm"), 2 * LOOP_PASSES + 1, 20.6, looped=True,
             rules=[Measurement.check_loop]),
        Case("loop_vorbis_44k", fixture("av-loop-vorbis-44k.webm"), 2 * LOOP_PASSES + 1, 20.6, looped=True,
             rules=[Measurement.check_loop]),
        Case("loop_opus", fixture("av-loop-opus.webm"), 2 * LOOP_PASSES + 1, 20.7, looped=True,
             rules=[Measurement.check_loop]),
        Case("sound_1s_late", fixture("av-late-1s.webm"), 5, 6,
             rules=[Measurement.check_every_picture, Measurement.check_pictures_before_the_sound]),
        Case("sound_2s_late", fixture("av-late-2s.webm"), 4, 6,
             rules=[Measurement.check_every_picture, Measurement.check_pictures_before_the_sound]),
    ]


SINKS = {
    "waveout": lambda: _videoplayer.WaveOutAudioSink(),
    "sonar": lambda: _videoplayer.SonarSink(sonar.GetDirectSoundPtr(), sonar.GetStreamPositionPtr(), 0),
}


# ------------------------------------------------------------ measurement

class Measurement(object):
    """What one run saw, and the rules it broke (`failures`)."""

    def __init__(self, case, loop, recorder, capture, stats, duration, ended):
        self.case = case
        rate, channels, values = capture.stop()
        self.onsets = [capture.start + t for t in audio.onsets(rate, channels, values)]
        self.ran_on = self.heard_into_the_stand(capture.start, rate, channels, values)
        self.flashes = loop.flashes
        self.uploads = [t for t, _ in loop.uploads]
        self.states = recorder.states
        self.stats = stats
        self.duration = duration
        self.unsettled = getattr(loop, "unsettled", 0)
        # Host times in messages count from the first picture shown.
        self.origin = self.uploads[0] if self.uploads else capture.start
        self.offsets, self.unpaired = audio.pair_offsets(self.flashes, self.onsets)
        self.ended = ended
        self.failures = [] if ended is None else [ended]
        if recorder.errors:
            self.failures.append("%d errors reported" % recorder.errors)
        self.drift = None
        for rule in [Measurement.check_pairs, Measurement.check_player_offset, Measurement.check_buffering,
                     Measurement.check_freezes] + list(case.rules):
            rule(self)

    def fail(self, text):
        self.failures.append(text)

    def check_pairs(self):
        if self.unpaired:
            self.fail("tones heard without their white picture at %s s" % self.times(self.unpaired))
        if len(self.onsets) != self.case.tones:
            self.fail("%d tones heard, %d expected" % (len(self.onsets), self.case.tones))
        late = [x for x in self.offsets if abs(x) > PICTURE_INTERVAL]
        if late:
            self.fail("white pictures off their tones by %s" % ms_list(late))

    def check_player_offset(self):
        # The player's own figures measure each picture against the sound
        # heard, as the capture does (a picture after its tone is a negative
        # av_offset): within a picture interval at worst, and on the mean
        # within a host frame of the pairs'.
        worst = self.stats["av_offset_worst"] / float(NS)
        mean = self.stats["av_offset_mean"] / float(NS)
        heard = sum(self.offsets) / len(self.offsets) if self.offsets else 0.0
        if abs(worst) > PICTURE_INTERVAL or abs(mean + heard) > HOST_FRAME:
            self.fail("the player's av_offset worst %+.1f ms, mean %+.1f ms; the tones' pairs %+.1f ms on the mean"
                      % (worst * 1000, mean * 1000, heard * 1000))

    def check_buffering(self):
        episodes = self.states.count(State.BUFFERING)
        if episodes:
            self.fail("%d BUFFERING episodes" % episodes)

    def dropped(self):
        return self.stats["pictures_dropped_late"] + self.stats["pictures_dropped_overtaken"]

    def check_every_picture(self):
        # Where no seek skips any, every picture is shown.
        if self.dropped():
            self.fail("%d pictures dropped" % self.dropped())

    def freezes(self):
        """(longest stand of a picture in s, host time it began) from the
        first upload to the last, the paused span left out."""
        paused = self.case.operation.stand()
        worst = (0.0, None)
        for a, b in zip(self.uploads, self.uploads[1:]):
            if paused and a <= paused[1] and b >= paused[0]:
                # A pause stands the picture; it counts only from the resume.
                a = max(a, paused[1])
            if b - a > worst[0]:
                worst = (b - a, a)
        return worst

    def heard_into_the_stand(self, start, rate, channels, values):
        """How long (s) the sound went on after the operation stood the
        picture (a pause), up to the end of the stand; 0 if it stopped."""
        stand = self.case.operation.stand()
        if stand is None:
            return 0.0
        first = int((stand[0] - start) * rate)
        last = min(len(values) // channels, int((min(stand[1], start + len(values) / channels / float(rate)) - start) * rate))
        loud = [i for i in range(first, last) if abs(values[i * channels]) >= LOUD]
        return (loud[-1] - first) / float(rate) if loud else 0.0

    def check_sound_stops(self):
        # What was handed on before the pause may still be heard, for one
        # mixing period at most.
        if self.ran_on > RUN_ON_LIMIT:
            self.fail("the sound went on %.0f ms into the pause" % (self.ran_on * 1000))

    def check_freezes(self):
        if not self.uploads:
            self.fail("no picture was shown")
            return
        length, at = self.freezes()
        if length > FREEZE_LIMIT + 1e-6:
            self.fail("a picture stood %.0f ms from %.3f s" % (length * 1000, at - self.origin))

    def check_loop(self):
        # Pass k's first tone should come k passes after the first one's.
        first = self.onsets[0] if self.onsets else None
        starts = []
        for k in range(LOOP_PASSES + 1):
            expected = first + k * self.duration if first is not None else None
            near = [t for t in self.onsets if expected is not None and abs(t - expected) < 0.5]
            starts.append(min(near, key=lambda t: abs(t - expected)) if near else None)
        if None in starts:
            self.fail("pass starts not heard: %r" % [k for k, t in enumerate(starts) if t is None])
            return
        self.drift = [t - first - k * self.duration for k, t in enumerate(starts)]
        if abs(self.drift[-1]) > LOOP_DRIFT_LIMIT:
            self.fail("after %d passes the sound is %+.1f ms off the passes' time" % (LOOP_PASSES, self.drift[-1] * 1000))
        # Pictures against sound from the first seam to the last: the start
        # of the first pass is the sink's start, whose picture may wait up
        # to a host frame for the engine's sound (check_pairs holds it).
        # A pass is no whole number of host frames: each seam's picture
        # lands at another phase of the frame, up to a frame from its tone.
        # Pictures that drift from the sound leave that band.
        seam = [audio.pair_offsets(self.flashes, [t])[0] for t in starts[1:]]
        if all(seam):
            offsets = [s[0] for s in seam]
            if max(offsets) - min(offsets) > HOST_FRAME + LOOP_DRIFT_LIMIT:
                self.fail("the seams' pictures are %s off their tones" % ms_list(offsets))

    def check_pictures_before_the_sound(self):
        # The white pictures come at whole seconds of host time from the
        # first, those before the sound as well.
        off = [f - self.origin - k for k, f in enumerate(self.flashes)]
        if len(self.flashes) != 6 or any(abs(x) > PICTURE_INTERVAL for x in off):
            self.fail("white pictures at %s s, 0-5 s expected" % self.times(self.flashes))

    def check_pictures_past_the_sound(self):
        # The pictures at 4 and 5 s: at the seek and a second after it.
        seek = self.case.operation.times[0] if self.case.operation.times else None
        after = [f for f in self.flashes if seek is not None and f >= seek]
        if len(after) != 2 or after[0] - seek > FREEZE_LIMIT or abs(after[1] - after[0] - 1.0) > PICTURE_INTERVAL:
            self.fail("white pictures at %s s from the seek, 0 and 1 s expected"
                      % (times(after, seek) if seek is not None else "(no seek)"))

    def times(self, values):
        return times(values, self.origin)

    def summary(self):
        worst = max([abs(x) for x in self.offsets] or [0.0])
        length, _ = self.freezes() if self.uploads else (0.0, None)
        text = "pairs %d/%d worst %.1f ms, longest stand %.0f ms, BUFFERING %d, dropped %d" % (
            len(self.offsets), self.case.tones, worst * 1000, length * 1000, self.states.count(State.BUFFERING),
            self.dropped())
        if self.drift:
            # Positive: each pass's sound took longer than the pass.
            text += ", loop drift %+.2f ms/pass (%+.1f ms after %d)" % (
                self.drift[-1] * 1000 / LOOP_PASSES, self.drift[-1] * 1000, LOOP_PASSES)
        if self.ran_on:
            text += ", heard %.0f ms into the pause" % (self.ran_on * 1000)
        if self.ended:
            text += ", did not finish"
        if self.unsettled:
            text += ", %d frames unsettled" % self.unsettled
        return text


def times(values, origin=0.0):
    return "[%s]" % ", ".join("%.3f" % (v - origin) for v in values)


def ms_list(values):
    return "[%s] ms" % ", ".join("%+.1f" % (v * 1000) for v in values)


def measure(case, make_sink):
    capture = audio.Capture(audio.scratch("av-%s.wav" % case.name))
    player = _videoplayer.VideoPlayer(quill.open_stream(case.path), make_sink(), 0, case.looped)
    recorder = support.Recorder(player)
    loop = (audio.RealTimeLoop if REAL_TIME else audio.ManualClockLoop)(player, recorder)
    ended = None
    try:
        loop.run(lambda: case.until(player), case.host_limit, each=lambda: case.operation(player, loop))
    except AssertionError as e:
        ended = str(e)
    stats = player.get_statistics()
    duration = player.duration / NS
    player = None  # the last reference: destroyed here
    return Measurement(case, loop, recorder, capture, stats, duration, ended)


class AvTestCase(test_audio.AudioTestCase):
    """Runs cases on the manual clock (or in real time, VP_AV_CLOCK=real)
    and holds each to its rules."""

    def setUp(self):
        test_audio.AudioTestCase.setUp(self)
        if not REAL_TIME:
            quill.set_manual_clock(quill.timestamp())

    def tearDown(self):
        if not REAL_TIME:
            quill.use_real_clock()
        test_audio.AudioTestCase.tearDown(self)

    def check(self, case, sink):
        result = measure(case, SINKS[sink])
        name = test_name(case.name, sink)
        sys.stdout.write("\n  %s: %s\n" % (name, result.summary()))
        self.assertEqual(result.failures, [], "; ".join(result.failures))


def test_name(case_name, sink):
    return "test_%s_%s" % (case_name, sink)


def add_tests(cls, case_names):
    """A test on each sink for each case named, on the AvTestCase `cls`."""
    for case_name in case_names:
        for sink in sorted(SINKS):
            def test(self, case_name=case_name, sink=sink):
                self.check(case_named(case_name), sink)
            test.__name__ = test_name(case_name, sink)
            setattr(cls, test.__name__, test)
