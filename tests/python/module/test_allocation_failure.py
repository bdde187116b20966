"""A player's life from script with each of its tracked allocations failing
in turn: open the stream, make the player and its texture, play, seek,
play on, destroy. Whatever fails, script sees a refusal (an exception from
a constructor), an error through on_error, or playback going on to its
end; never a crash or a hang, and once the reaper is done every block and
object is gone."""
import gc
import time
import unittest

import playersupport as support
from playersupport import State

import quill
import _videoplayer

VideoPlayer = _videoplayer.VideoPlayer
MS = 1000000
FRAME_NS = 33 * MS  # media time per host frame: the manual clock runs the file fast
STEP_BOUND = 20.0   # seconds of wall time a step may take; a hang takes for ever
COUNT_ONLY = 2 ** 64 - 1  # an N no run reaches: the heap only counts


def until(player, recorder, condition):
    """Host frames until condition() holds or an error is reported."""
    deadline = time.time() + STEP_BOUND
    while True:
        quill.tick()
        quill.advance_clock(FRAME_NS)
        if recorder.errors or condition():
            return True
        if time.time() > deadline:
            return False
        time.sleep(0.001)


def play_once(path, looped):
    """One life of a player; returns (ending, problem), problem None when
    the run ended as a player may."""
    holder = []
    try:
        stream = quill.open_stream(path)
        holder.append(VideoPlayer(stream, None, 0, looped))
        del stream
        recorder = support.Recorder(holder[0])
    except (MemoryError, IOError, ValueError):
        del holder[:]
        return "refused", None
    player = holder[0]
    problem = None
    if not until(player, recorder, lambda: player.state in (State.PLAYING, State.DONE)):
        problem = "never played"
    elif not recorder.errors and player.state == State.PLAYING and not looped:
        # Looped files are not seeked: a looped player does not come back
        # from a seek once its reader has finished the first pass (issue 9,
        # fault 1), which this small file reaches at once.
        if not until(player, recorder, lambda: player.state == State.DONE or player.media_time >= 300 * MS):
            problem = "stopped before the seek"
        elif not recorder.errors and player.state != State.DONE:
            player.seek(400 * MS)
            if not until(player, recorder, lambda: player.state != State.INITIAL_BUFFERING):
                problem = "never came back from the seek"
    if problem is None and not recorder.errors:
        if looped:
            end = player.duration + 300 * MS
            if not until(player, recorder, lambda: player.state == State.DONE or support.looped_time(player) >= end):
                problem = "stopped before the loop"
            elif not recorder.errors and player.state == State.DONE:
                problem = "a looped player ended without an error"
        elif not until(player, recorder, lambda: player.state == State.DONE):
            problem = "never ended"
    ending = "error" if recorder.errors else "played"
    if problem:
        problem += " (state %d, media time %d ms)" % (player.state, player.media_time // MS)
    recorder.texture = None
    player = recorder = None
    del holder[:]
    gc.collect()
    return ending, problem


class AllocationFailureTest(unittest.TestCase):
    longMessage = True

    def setUp(self):
        quill.set_manual_clock(1000)

    def tearDown(self):
        quill.clear_allocation_failure()
        quill.use_real_clock()

    def sweep(self, path, looped):
        play_once(path, looped)  # one-time blocks first
        support.reap()
        before = support.tracked_counts()
        quill.fail_nth_allocation(COUNT_ONLY)
        self.assertEqual(play_once(path, looped), ("played", None))
        requests = quill.allocations_since_armed()
        quill.clear_allocation_failure()
        support.reap()
        self.assertEqual(support.grown_blocks(before), {})
        self.assertGreater(requests, 10)
        problems = []
        start = time.time()
        last = requests + requests // 5 + 10
        for n in range(1, last):
            quill.fail_nth_allocation(n)
            ending, problem = play_once(path, looped)
            tag = quill.failed_allocation_tag()
            quill.clear_allocation_failure()
            support.reap()
            left = support.grown_blocks(before)
            if problem or left:
                problems.append("allocation %d (%s): %s%s" % (n, tag or "none failed", problem or ending,
                                                               "; left %r" % left if left else ""))
                if len(problems) == 5:
                    break
        print("%d requests per run, %d runs in %.1f s" % (requests, last - 1, time.time() - start))
        for name in ("VideoPlayer", "PrismTextureRes", "FileStream"):
            self.assertEqual(support.live(name), 0, name)
        self.assertEqual(problems, [])

    def test_every_allocation_of_a_played_and_seeked_file(self):
        self.sweep(support.QUADRANTS, looped=False)

    def test_every_allocation_of_a_looped_file(self):
        self.sweep(support.QUADRANTS, looped=True)


if __name__ == "__main__":
    unittest.main()
