"""Texture output: texture requests, the pixels and average colour written,
re-writes, sizes that do not fit, destroyed textures and clearing."""
import os
import unittest

import playersupport as support
from playersupport import State

import prism
import quill

PICTURES = [support.quadrant_picture(k) for k in range(support.QUADRANTS_PICTURES)]
# Three 64x32 pictures, then three 32x16 ones from a key frame of the new size.
RESIZE = os.path.join(support.HERE, "fixtures", "resize.webm")


class TextureOutputTest(unittest.TestCase):
    def test_pictures_written_are_the_converted_pictures(self):
        player, recorder = support.open_player(support.QUADRANTS)
        requested_in = []
        make = recorder.on_create_textures

        def on_create_textures(p, width, height):
            requested_in.append(p.state)
            make(p, width, height)
        player.on_create_textures = on_create_textures

        shown = []
        last_count = [0]

        def note_upload():
            texture = recorder.texture
            if texture is not None and texture.update_count != last_count[0]:
                last_count[0] = texture.update_count
                shown.append(PICTURES.index(texture.pixels()) if texture.pixels() in PICTURES else None)
        support.tick_until(lambda: note_upload() or player.state == State.DONE, "DONE")

        self.assertEqual(recorder.texture_requests, [support.QUADRANTS_SIZE])
        self.assertTrue(all(state >= State.PLAYING for state in requested_in), requested_in)
        # The texture made inside the callback takes the first picture in
        # the same tick; every upload is one picture of the file, in order.
        self.assertEqual(shown[0], 0)
        self.assertNotIn(None, shown)
        self.assertEqual(shown, sorted(set(shown)))
        texture = recorder.texture
        self.assertEqual((texture.width, texture.height), support.QUADRANTS_SIZE)
        for got, want in zip(texture.average_color, support.quadrant_average()):
            self.assertAlmostEqual(got, want, places=4)
        # DONE: the queue has drained, and the texture keeps the last picture.
        count = texture.update_count
        support.tick_for(0.05)
        self.assertEqual(texture.update_count, count)
        self.assertEqual(texture.pixels(), PICTURES[shown[-1]])

        player.clear_textures()
        self.assertEqual(texture.pixels(), b"\x00" * len(PICTURES[0]))
        self.assertEqual(tuple(texture.average_color), (0.0, 0.0, 0.0, 0.0))

    def test_assigning_again_rewrites_the_current_picture(self):
        player, recorder = support.open_player(support.SAMPLE)
        support.tick_until(lambda: recorder.texture is not None and recorder.texture.update_count, "a picture")
        player.pause()  # the head picture stays the current one
        texture = recorder.texture
        count = texture.update_count
        player.clear_textures()
        support.tick_for(0.05)
        self.assertEqual(texture.update_count, count + 1)  # the clearing only: that picture was written
        player.bgra_texture = texture
        support.quill.tick()
        self.assertEqual(texture.update_count, count + 2)  # the picture again
        self.assertNotEqual(texture.pixels(), b"\x00" * (texture.width * texture.height * 4))

    def test_texture_of_another_size_is_never_written(self):
        player, recorder = support.open_player(support.QUADRANTS)
        wrong = []

        def on_create_textures(p, width, height):
            recorder.texture_requests.append((width, height))
            wrong.append(prism.PrismTextureRes(width + 1, height))
            p.bgra_texture = wrong[-1]
        player.on_create_textures = on_create_textures
        support.tick_until(lambda: player.state == State.DONE, "DONE")
        # Asked again for each new picture, not at every tick; the first one
        # is asked for once more, as the player starts with no texture at all.
        self.assertGreaterEqual(len(recorder.texture_requests), 1)
        self.assertLessEqual(len(recorder.texture_requests), support.QUADRANTS_PICTURES + 1)
        self.assertEqual(set(recorder.texture_requests), set([support.QUADRANTS_SIZE]))
        self.assertEqual([t.update_count for t in wrong], [0] * len(wrong))

    def test_size_change_mid_stream(self):
        # A key frame of another size: script is asked for a texture of the
        # new size, and only a texture of that size takes the new pictures.
        for replace in (True, False):
            player, recorder = support.open_player(RESIZE)
            textures = []
            counts_at_change = []

            def on_create_textures(p, width, height):
                recorder.texture_requests.append((width, height))
                if (width, height) == (32, 16) and not counts_at_change:
                    counts_at_change.append(textures[0].update_count)
                if replace or not textures:
                    textures.append(prism.PrismTextureRes(width, height))
                    p.bgra_texture = textures[-1]
            player.on_create_textures = on_create_textures
            support.tick_until(lambda: player.state == State.DONE, "DONE")
            self.assertEqual(recorder.texture_requests[0], (64, 32), replace)
            self.assertIn((32, 16), recorder.texture_requests, replace)
            self.assertGreater(counts_at_change[0], 0, replace)
            self.assertEqual(textures[0].update_count, counts_at_change[0], replace)
            if replace:
                self.assertEqual((textures[-1].width, textures[-1].height), (32, 16))
                self.assertGreater(textures[-1].update_count, 0)
            else:
                self.assertEqual(len(textures), 1)
                self.assertIs(player.bgra_texture, textures[0])

    def test_without_texture_the_player_asks_at_every_tick(self):
        player, recorder = support.open_player(support.QUADRANTS, looped=True)
        recorder.make_textures = False
        support.tick_until(lambda: len(recorder.texture_requests) >= 5, "repeated requests")
        self.assertIsNone(player.bgra_texture)
        player.clear_textures()  # nothing to clear

    def test_destroyed_texture_empties_the_property(self):
        player, recorder = support.open_player(support.QUADRANTS, looped=True)
        support.tick_until(lambda: recorder.texture is not None and recorder.texture.update_count, "a picture")
        first = recorder.texture
        first.destroy()
        self.assertIsNone(player.bgra_texture)
        support.tick_until(lambda: recorder.texture is not first and recorder.texture.update_count,
                           "a new texture with a picture")
        self.assertEqual(len(recorder.texture_requests), 2)
        self.assertIs(player.bgra_texture, recorder.texture)



class CallbackChangesThePlaybackTest(unittest.TestCase):
    """on_create_textures may seek or initialise the player again: the
    picture it was asked for then belongs to the playback from before, and
    neither the tick that called it nor any later one writes it."""

    PICTURE_NS = 200000000  # quadrants.webm plays at 5 fps

    def call_back_once(self, player, change):
        # A texture of the wrong size is there, so the player asks for
        # another and writes in the same tick unless the callback changed
        # the playback. The callback gives the right size and changes it.
        self.wrong = prism.PrismTextureRes(1, 1)  # the player holds it weakly
        player.bgra_texture = self.wrong
        made = []

        def on_create_textures(p, width, height):
            if made:
                return
            made.append(prism.PrismTextureRes(width, height))
            p.bgra_texture = made[0]
            change(p)
        player.on_create_textures = on_create_textures
        support.tick_until(lambda: made, "the texture request")  # returns after the tick that called back
        self.assertEqual(self.wrong.update_count, 0)
        return made[0]

    def test_seek_inside_the_callback(self):
        player, _ = support.open_player(support.QUADRANTS)
        texture = self.call_back_once(player, lambda p: p.seek(2 * self.PICTURE_NS))
        self.assertEqual(player.state, State.INITIAL_BUFFERING)
        self.assertEqual(texture.update_count, 0, "the picture from before the seek was written")
        support.tick_until(lambda: texture.update_count, "a picture after the seek")
        self.assertEqual(texture.pixels(), PICTURES[2])  # the target, not picture 0
        support.tick_until(lambda: player.state == State.DONE, "DONE")
        self.assertEqual(texture.pixels(), PICTURES[3])

    def test_init_inside_the_callback(self):
        # What resize.webm shows first when it is played on its own.
        alone, recorder = support.open_player(RESIZE)
        support.tick_until(lambda: recorder.texture is not None and recorder.texture.update_count,
                           "resize.webm's first picture")
        first = recorder.texture.pixels()

        player, _ = support.open_player(support.QUADRANTS)
        texture = self.call_back_once(player, lambda p: p.__init__(quill.open_stream(RESIZE)))
        self.assertEqual(player.state, State.PARSING_METADATA)
        self.assertEqual(texture.update_count, 0, "the old playback's picture was written")
        # The new file's first picture is 64x32 as well: the texture takes it.
        support.tick_until(lambda: texture.update_count, "the new file's first picture")
        self.assertEqual(texture.pixels(), first)


if __name__ == "__main__":
    unittest.main()
