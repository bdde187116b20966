"""What script sees of a looped file's passes and of playing a file again,
on both sinks under the A/V measurement (avsupport): `on_loop` once a pass,
as the pass's first picture is shown; `media_time` within the file and
`loop_count` counting the passes; `replay()` and `seek(0)` after DONE play
the file again, pictures and sound together; `replay()` of a looped file
starts again at its first pass."""
import unittest

import quill
import _videoplayer

import audiosupport as audio
import avsupport as av
import playersupport as support

State = _videoplayer.State
NS = audio.NS
LOOP = av.fixture("av-loop-vorbis.webm")  # 2 s passes, a white picture and a tone at 0 and 1 s


class WatchPasses(av.Operation):
    """Notes every on_loop call (host time, loop_count, media_time there)
    and the largest media_time and any fall of loop_count seen after each
    host frame; a seek back within the pass at 2.5 s of the whole run."""

    def __init__(self):
        self.calls = []
        self.counts = []
        self.latest = 0
        self.seeked = False

    def on_loop(self, player):
        self.calls.append((quill.timestamp() / NS, player.loop_count, player.media_time))

    def __call__(self, player, loop):
        if player.on_loop is None:
            player.on_loop = self.on_loop
        self.latest = max(self.latest, player.media_time)
        self.counts.append(player.loop_count)
        if not self.seeked and player.loop_count == 1 and player.media_time >= 0.5 * NS:
            # Back to 0.2 s of this pass: no pass ends, none is skipped.
            self.seeked = True
            player.seek(int(0.2 * NS))


def check_passes(result):
    watch = result.case.operation
    passes = av.LOOP_PASSES
    if [count for _, count, _ in watch.calls] != list(range(1, passes + 1)):
        result.fail("on_loop saw loop_count %r, 1 to %d expected" % ([c for _, c, _ in watch.calls], passes))
    if watch.counts != sorted(watch.counts):
        result.fail("loop_count fell: %r" % watch.counts)
    if watch.latest >= result.duration * NS:
        result.fail("media_time reached %.3f s of a %.3f s file" % (watch.latest / NS, result.duration))
    late = [t for t, _, at in watch.calls if at > av.PICTURE_INTERVAL * NS]
    if late:
        result.fail("on_loop came %s s into its pass" % av.times(late))
    # Each call comes with the white picture its pass opens with.
    off = audio.pair_offsets(result.flashes, [t for t, _, _ in watch.calls])[0]
    if len(off) != passes or any(abs(x) > av.PICTURE_INTERVAL for x in off):
        result.fail("on_loop off its pass's first picture by %s" % av.ms_list(off))


class PlayAgain(av.Operation):
    """Once DONE: `how` ("replay" or "seek0") plays the file again."""

    def __init__(self, how):
        self.how = how
        self.times = []

    def __call__(self, player, loop):
        if not self.times and player.state == State.DONE:
            self.times.append(quill.timestamp() / NS)
            player.replay() if self.how == "replay" else player.seek(0)

    def stand(self):
        # The last picture stands to the end of the file as it should; what
        # the replay costs counts from the call.
        return (self.times[0], self.times[0]) if self.times else None


class AgainCase(av.Case):
    def until(self, player):
        return bool(self.operation.times) and player.state == State.DONE


def check_played_twice(result):
    # Once through, then again from the call (its INITIAL_BUFFERING may end
    # within the tick that would report it).
    states = result.states
    again = states[states.index(State.DONE) + 1:] if State.DONE in states else []
    if states.count(State.DONE) != 2 or State.PLAYING not in again:
        result.fail("states %r: DONE, then PLAYING and DONE again expected" % states)


# Ten passes and the first tone of the next, with the seek back; two tones
# a run, each with its white picture, in both runs of the file.
CASES = {
    "on_loop": lambda: av.Case("on_loop", LOOP, 2 * av.LOOP_PASSES + 1, 21, WatchPasses(), looped=True,
                               rules=[check_passes]),
    "again_replay": lambda: AgainCase("again_replay", LOOP, 4, 5, PlayAgain("replay"), rules=[check_played_twice]),
    "again_seek0": lambda: AgainCase("again_seek0", LOOP, 4, 5, PlayAgain("seek0"), rules=[check_played_twice]),
}


class LoopAndReplayTest(av.AvTestCase):
    """The cases above, each on both sinks."""


for _name in sorted(CASES):
    for _sink in sorted(av.SINKS):
        def _test(self, name=_name, sink=_sink):
            self.check(CASES[name](), sink)
        _test.__name__ = av.test_name(_name, _sink)
        setattr(LoopAndReplayTest, _test.__name__, _test)


class LoopedReplayTest(av.AvTestCase):

    def test_replay_of_a_looped_file_starts_at_its_first_pass(self):
        player = _videoplayer.VideoPlayer(quill.open_stream(LOOP), av.SINKS["waveout"](), 0, True)
        calls = []
        player.on_loop = lambda p: calls.append(p.loop_count)
        loop = audio.ManualClockLoop(player, support.Recorder(player))
        loop.run(lambda: player.loop_count == 2 and player.media_time > 0.5 * NS, 8)
        player.replay()
        self.assertEqual((player.loop_count, player.media_time, player.state), (0, 0, State.INITIAL_BUFFERING))
        loop.run(lambda: player.loop_count == 1 and player.media_time > 0.2 * NS, 5)
        self.assertEqual(calls, [1, 2, 1])


if __name__ == "__main__":
    unittest.main()
