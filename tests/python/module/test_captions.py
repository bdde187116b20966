"""Captions from script: the cues of the chosen text track through
on_caption and caption, by the media clock (the host's, and each sink's),
across seeks, a pause and a loop seam; the choice of track and its
refusals. On the manual clock, so that each host frame is 1/60 s of media
time whatever the machine's load."""
import os
import unittest

import audiosupport as audio
import avsupport as av
import playersupport as support
import test_audio
from playersupport import State

import quill
import _videoplayer

VideoPlayer = _videoplayer.VideoPlayer
NS = 1000000000
MS = 1000000
CAPTIONS = os.path.join(support.HERE, "fixtures", "captions.webm")
DURATION = 6008 * MS

# The cues of captions.webm (make-caption-fixtures), (text, start, end) in ms.
ENGLISH = [
    (u"Opening line", 0, 800),
    (u"<i>Second</i> cue", 1000, 2000),
    (u"Across the seek point", 2500, 3500),
    (u"Fourth\ntwo lines", 4000, 4500),
    (u"Last before the seam", 5200, 6000),
]
FRENCH = [
    (u"Premi\u00e8re ligne", 0, 1000),
    (u"\u00c0 travers le point", 2500, 3500),
    (u"Derni\u00e8re", 5000, 6000),
]
# A cue is told in the host frame whose picture it begins in: at most one
# frame (and the half frame the picture is chosen ahead) from its start.
FRAME_MS = 1000.0 / audio.HOST_FPS


class Told(object):
    """on_caption's calls: (text, start ms, end ms, media time ms, caption
    at the call)."""

    def __init__(self, player):
        self.calls = []
        player.on_caption = self.on_caption

    def on_caption(self, player, text, start, end):
        self.calls.append((text, start // MS, end // MS, player.media_time / float(MS), player.caption))

    def texts(self):
        return [call[0] for call in self.calls]

    def take(self):
        calls, self.calls = self.calls, []
        return calls


class CaptionTest(test_audio.ManualClockTestCase):
    """Every block and thread a test's players used is back when it ends."""

    def play(self, looped=False, track=0, sink=None):
        """A player of captions.webm (without sound, or through the sink
        named as in avsupport.SINKS), its callbacks, and a loop of host
        frames on the manual clock; `track` is chosen once the metadata is
        read."""
        player = VideoPlayer(quill.open_stream(CAPTIONS), av.SINKS[sink]() if sink else None, 0, looped)
        recorder = support.Recorder(player)
        told = Told(player)
        loop = audio.ManualClockLoop(player, recorder)
        loop.run(lambda: player.state >= State.INITIAL_BUFFERING, 5)
        player.select_text_track(track)
        return player, told, loop

    def assertOnTime(self, calls, expected, first_current=()):
        """`calls` tell the cues `expected`, in order, each in the host frame
        its start falls due (the first call of a text in `first_current`: at
        a seek or a choice of track, while on screen), with caption holding
        its text. Times are taken in the pass nearest the call's media time
        (a looped file's own, or the one the controller counts)."""
        self.assertEqual([(c[0], c[1], c[2]) for c in calls], expected)
        at_once = set(first_current)
        for text, start, end, media, caption in calls:
            self.assertIn(text, caption)
            media = (media - start + DURATION / MS / 2) % (DURATION / MS) - DURATION / MS / 2 + start
            if text in at_once:
                at_once.discard(text)
                self.assertTrue(start <= media < end, "%s told at %.1f ms" % (text, media))
            else:
                self.assertTrue(start - FRAME_MS / 2 - 1 <= media <= start + FRAME_MS + 1,
                                "%s (from %d ms) told at %.1f ms" % (text, start, media))

    def test_every_cue_in_order_on_time_and_nothing_between_or_after(self):
        for sink in (None, "waveout", "sonar"):
            self.check_every_cue(sink)

    def check_every_cue(self, sink):
        player, told, loop = self.play(sink=sink)
        between = []
        loop.run(lambda: player.state == State.DONE, 12,
                 each=lambda: 850 * MS <= player.media_time <= 950 * MS and between.append(player.caption))
        self.assertOnTime(told.calls, ENGLISH, first_current=(u"Opening line",))
        self.assertTrue(between and set(between) == set([u""]), (sink, between))
        self.assertEqual(player.caption, u"")
        self.assertIsNone(player.validate())

    def test_seeks_back_and_forth_tell_the_cue_across_the_target_at_once(self):
        player, told, loop = self.play()
        loop.run(lambda: player.media_time >= 4200 * MS, 10)
        told.take()
        # Back into a cue already read: told as the seek's first picture shows.
        player.seek(3000 * MS)
        loop.run(lambda: told.calls, 5)
        self.assertOnTime(told.take(), [ENGLISH[2]], first_current=(ENGLISH[2][0],))
        loop.run(lambda: player.media_time >= 4600 * MS, 10)
        self.assertOnTime(told.take(), [ENGLISH[3]])
        # Forward, into a cue not read yet; the cue before it is never told.
        player.seek(300 * MS)
        loop.run(lambda: player.media_time >= 500 * MS, 5)
        player.seek(2700 * MS)
        loop.run(lambda: player.state == State.DONE, 12)
        self.assertOnTime(told.take(), [ENGLISH[0]] + ENGLISH[2:],
                          first_current=(ENGLISH[0][0], ENGLISH[2][0]))

    def test_a_pause_holds_the_caption_and_tells_nothing(self):
        player, told, loop = self.play()
        loop.run(lambda: player.media_time >= 2700 * MS, 10)
        player.pause()
        for _ in range(120):  # two seconds of host frames
            loop.step()
        self.assertEqual(player.caption, u"Across the seek point")
        player.resume()
        loop.run(lambda: player.state == State.DONE, 12)
        self.assertOnTime(told.calls, ENGLISH, first_current=(u"Opening line",))

    def test_a_loop_seam_tells_the_last_cue_then_the_first_of_the_next_pass(self):
        # On the sound's clock, which runs on across the passes.
        player, told, loop = self.play(looped=True, sink="waveout")
        loop.run(lambda: support.looped_time(player) >= DURATION + 1500 * MS, 20)
        self.assertOnTime(told.calls, ENGLISH + ENGLISH[:2], first_current=(u"Opening line",))
        # A seek past the duration, wrapped into the pass being played,
        # finds its cue from memory too.
        told.take()
        player.seek(3 * DURATION + 3000 * MS)
        loop.run(lambda: told.calls, 5)
        self.assertOnTime(told.take(), [ENGLISH[2]], first_current=(ENGLISH[2][0],))

    def test_choosing_a_track_tells_its_current_cue_and_none_stops_the_captions(self):
        player, told, loop = self.play()
        self.assertEqual(player.text_track, 0)
        loop.run(lambda: player.media_time >= 2700 * MS, 10)
        player.select_text_track(1)
        self.assertEqual((player.text_track, player.caption), (1, FRENCH[1][0]))
        text_playing = lambda: [t["playing"] for t in player.get_tracks() if t["kind"] == "text"]
        self.assertEqual(text_playing(), [False, True])
        loop.step()
        self.assertEqual(told.calls[-1][:3], FRENCH[1])
        player.select_text_track(None)
        self.assertEqual((player.text_track, player.caption), (None, u""))
        self.assertEqual(text_playing(), [False, False])
        told.take()
        loop.run(lambda: player.state == State.DONE, 12)
        self.assertEqual(told.calls, [])

    def test_a_file_muxed_elsewhere(self):
        path = support.corpus("nestegg/seek_sub.webm")
        if not os.path.exists(path):
            self.skipTest("no corpus")
        player = VideoPlayer(quill.open_stream(path))
        recorder = support.Recorder(player)
        told = Told(player)
        loop = audio.ManualClockLoop(player, recorder)
        loop.run(lambda: player.state >= State.INITIAL_BUFFERING, 5)
        player.select_text_track(0)
        loop.run(lambda: player.state == State.DONE, 10)
        self.assertEqual([(call[1], call[2]) for call in told.calls], [(0, 2000), (2000, 4000)])
        self.assertTrue(told.calls[1][0].startswith(u"In a closed society"), told.calls[1][0])

    def test_refusals(self):
        # A stream whose bytes have not arrived: the metadata is not read yet.
        stream = quill.throttled_stream(CAPTIONS, 0)
        player = VideoPlayer(stream)
        with self.assertRaises(RuntimeError) as raised:
            player.select_text_track(0)
        self.assertEqual(str(raised.exception), "video information is not yet parsed")
        stream.arrive_all()
        support.tick_until(lambda: player.state >= State.INITIAL_BUFFERING, "the metadata")
        for bad in (2, 4294967295):
            with self.assertRaises(IndexError) as raised:
                player.select_text_track(bad)
            self.assertEqual(str(raised.exception), "text track index out of range")
        with self.assertRaises(TypeError):
            player.select_text_track("0")
        self.assertEqual(player.text_track, None)  # none chosen until script chooses
        with self.assertRaises(RuntimeError) as raised:
            quill.create_without_init("_videoplayer", "VideoPlayer").select_text_track(None)
        self.assertEqual(str(raised.exception), "video not initialized")
        # A file without text tracks takes None alone.
        other, _ = support.open_player(support.QUADRANTS)
        support.tick_until(lambda: other.state >= State.INITIAL_BUFFERING, "the metadata")
        other.select_text_track(None)
        with self.assertRaises(IndexError):
            other.select_text_track(0)


if __name__ == "__main__":
    unittest.main()
