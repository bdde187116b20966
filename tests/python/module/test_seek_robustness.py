"""Seeks that every phase of a file must survive: looped files in their first
pass, at the seam and in replay (landing on the target picture); seeks that
no data can serve; damage early in a file."""
import os
import unittest

import playersupport as support
from playersupport import State

import quill
import _videoplayer

VideoPlayer = _videoplayer.VideoPlayer
NS = 1000000000

# numbered.webm: 120 pictures, 25 ms apart; picture k is flat grey of luma
# 16 + k, so the texture's bytes say which picture was written.
NUMBERED = os.path.join(support.HERE, "fixtures", "numbered.webm")
NUMBERED_SIZE = (64, 32)
PICTURE_NS = 25000000
PICTURES = [bytes(support.bgra(16 + k, 128, 128)) * (NUMBERED_SIZE[0] * NUMBERED_SIZE[1]) for k in range(120)]


def shown(texture):
    """The number of the picture the texture holds, or None."""
    pixels = texture.pixels()
    return PICTURES.index(pixels) if pixels in PICTURES else None


class LoopedSeekTest(unittest.TestCase):
    """A looped player comes back from a seek wherever its reader is, and the
    first picture written is the one at the target, in the pass being
    played (a target past the duration is wrapped into it)."""

    def seek_and_land(self, player, recorder, target, picture):
        passes = player.loop_count
        player.seek(target)
        self.assertEqual(player.state, State.INITIAL_BUFFERING)
        texture = recorder.texture
        uploads = texture.update_count
        support.tick_until(lambda: texture.update_count > uploads, "a picture after seeking to %d" % target)
        self.assertEqual(shown(texture), picture, target)
        self.assertGreaterEqual(player.media_time, target % player.duration)
        self.assertEqual(player.loop_count, passes, target)
        # And on from there, not back to where it was.
        uploads = texture.update_count
        support.tick_until(lambda: texture.update_count > uploads, "the next picture after %d" % target)
        self.assertGreater(shown(texture), picture)

    def test_seeks_in_the_first_pass_at_the_seam_and_in_replay(self):
        size = os.path.getsize(NUMBERED)
        stream = quill.throttled_stream(NUMBERED, 1500)
        player = VideoPlayer(stream, None, 0, True)
        recorder = support.Recorder(player)
        support.tick_until(lambda: player.state == State.PLAYING and recorder.texture is not None and
                           recorder.texture.update_count, "a picture")
        stream.set_rate(0)
        self.assertLess(stream.arrived_bytes(), size, "the first pass should not be over yet")
        duration = player.duration
        self.assertEqual(duration, 3 * NS)

        # First pass: the reader sits in the middle of the file. Picture 3 is
        # no key frame: the ones before it are decoded, not shown.
        player.seek(3 * PICTURE_NS)
        stream.arrive_all()
        uploads = recorder.texture.update_count
        support.tick_until(lambda: recorder.texture.update_count > uploads, "a picture after the first-pass seek")
        self.assertEqual(shown(recorder.texture), 3)

        # Near the end of the first run: the reader wraps into the next run
        # at once, and the pictures after the last one are the next run's.
        self.seek_and_land(player, recorder, duration - 5 * PICTURE_NS, 115)
        # At the seam: the clock is still in the first run, the reader past
        # it, in the second; the target lies back in the first.
        support.tick_until(lambda: player.media_time >= duration - 3 * PICTURE_NS, "the end of the first run")
        self.seek_and_land(player, recorder, duration + 4 * PICTURE_NS, 4)
        # In replay: back to earlier times of the second run, and a target
        # past the duration, which stays in the run too.
        support.tick_until(lambda: support.looped_time(player) >= duration + 12 * PICTURE_NS, "the second run")
        self.seek_and_land(player, recorder, 8 * PICTURE_NS, 8)
        self.seek_and_land(player, recorder, 2 * duration + 30 * PICTURE_NS, 30)
        self.assertEqual(player.loop_count, 1)
        self.assertNotIn(State.DONE, recorder.states)
        self.assertEqual(recorder.errors, 0)

    def test_ten_seeks_to_the_start_keep_one_copy_of_the_file(self):
        player, recorder = support.open_player(NUMBERED, looped=True)
        # Past picture 0 first: a picture the texture already holds is not
        # written again.
        support.tick_until(lambda: recorder.texture is not None and shown(recorder.texture) > 0, "a picture")
        for _ in range(10):
            self.seek_and_land(player, recorder, 0, 0)
        # On to the end of the file, so that all of it has been read: every
        # block kept once, nothing read again kept again.
        self.seek_and_land(player, recorder, player.duration - 4 * PICTURE_NS, 116)
        self.assertEqual(support.tracked_counts().get("WebMDemuxer/block"), 120)


class UnservableSeekTest(unittest.TestCase):
    """A seek that nothing can serve ends playback where the script sees it:
    DONE, or the error through on_error; never a player stuck buffering."""

    def play_then_seek(self, stream, target):
        player = VideoPlayer(stream)
        recorder = support.Recorder(player)
        support.tick_until(lambda: player.state == State.PLAYING, "PLAYING")
        player.seek(target)
        support.tick_until(lambda: player.state == State.DONE or recorder.errors, "the end after the seek")
        support.tick_for(0.05)
        return player, recorder

    def test_seek_after_a_read_error_ends_with_the_error(self):
        # Picture 80 is damaged: the reader meets it while pictures before it
        # play, and the data ends there.
        data = open(NUMBERED, "rb").read()
        blocks = [at for at, element in clusters(data)[0] if element == SIMPLE_BLOCK]
        player = VideoPlayer(quill.memory_stream(damaged(data, blocks[80])))
        recorder = support.Recorder(player)
        support.tick_until(lambda: player.downloaded_media_time == 79 * PICTURE_NS, "the reader at the damage")
        self.assertEqual(player.state, State.PLAYING)
        self.assertEqual(recorder.errors, 0)  # the pictures before the damage still play
        player.seek(20 * PICTURE_NS)
        support.tick_until(lambda: recorder.errors, "the error after the seek")
        self.assertEqual(player.state, State.DONE)
        with self.assertRaises(_videoplayer.VideoPlayerError) as caught:
            player.validate()
        self.assertEqual(str(caught.exception), "video stream is corrupt")

    def test_seek_no_data_serves_ends_playback(self):
        # Past the data a cut-off file holds, and after the end of one whose
        # last cluster holds no picture at or after the target.
        cases = [
            ("truncated", quill.open_stream(os.path.join(support.FIXTURES, "truncated.webm")), 5 * NS),
            ("past the end", quill.memory_stream(open(NUMBERED, "rb").read()), 10 * NS),
        ]
        for name, stream, target in cases:
            player, recorder = self.play_then_seek(stream, target)
            self.assertEqual(player.state, State.DONE, name)
            self.assertEqual(recorder.errors, 0, name)
            self.assertEqual(recorder.states[-1], State.DONE, name)


CLUSTER = b"\x1f\x43\xb6\x75"
SIMPLE_BLOCK = 0xA3


def clusters(data):
    """For each cluster of a WebM file (of known sizes), the (offset, ID) of
    each element in it."""
    def vint(at, keep_marker):
        first = ord(data[at])
        width = 1
        while not first & (0x80 >> (width - 1)):
            width += 1
        value = first if keep_marker else first & (0xff >> width)
        for byte in data[at + 1:at + width]:
            value = (value << 8) | ord(byte)
        return value, at + width
    found = []
    at = data.find(CLUSTER)
    while at != -1:
        size, at = vint(at + 4, False)
        end = at + size
        children = []
        while at < end:
            element, body = vint(at, True)
            size, body = vint(body, False)
            children.append((at, element))
            at = body + size
        found.append(children)
        at = data.find(CLUSTER, end)
    return found


def damaged(data, offset):
    """`data` with the element ID at `offset` zeroed: an element that cannot
    be read."""
    return data[:offset] + b"\x00" + data[offset + 1:]


class EarlyDamageTest(unittest.TestCase):
    """Damage inside the first read-ahead: the pictures before it still play,
    and then the error comes."""

    def test_pictures_before_the_damage_play_then_the_error(self):
        data = open(os.path.join(support.FIXTURES, "vp8-vorbis.webm"), "rb").read()
        # Clusters start at the key frames, ten pictures apart; the encoded
        # queue reads thirty pictures ahead, so both lie in the first read.
        found = clusters(data)
        for cluster, pictures in ((1, 10), (2, 20)):
            player = VideoPlayer(quill.memory_stream(damaged(data, found[cluster][0][0])))
            recorder = support.Recorder(player)
            written = []

            def note():
                texture = recorder.texture
                if texture is not None and texture.update_count != len(written):
                    written.append(player.media_time)
            support.tick_until(lambda: (note(), recorder.errors)[1], "the error after cluster %d" % cluster)
            self.assertEqual(len(written), pictures, (cluster, written))
            self.assertEqual(recorder.errors, 1)
            with self.assertRaises(_videoplayer.VideoPlayerError) as caught:
                player.validate()
            self.assertEqual(str(caught.exception), "video stream is corrupt")
            self.assertNotIn(State.DONE, recorder.states)


if __name__ == "__main__":
    unittest.main()
