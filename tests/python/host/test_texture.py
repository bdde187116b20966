import os
import struct
import unittest
import zlib

import prism
import quill

from hosttest import scratch_dir


def read_png(path):
    """(width, height, RGBA bytes) of an 8-bit RGBA PNG with filter-0 rows."""
    with open(path, 'rb') as f:
        data = f.read()
    assert data[:8] == '\x89PNG\r\n\x1a\n'
    pos, idat, header = 8, '', None
    while pos < len(data):
        length, kind = struct.unpack('>I4s', data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        crc, = struct.unpack('>I', data[pos + 8 + length:pos + 12 + length])
        assert zlib.crc32(kind + body) & 0xffffffff == crc, kind
        if kind == 'IHDR':
            header = struct.unpack('>IIBBBBB', body)
        elif kind == 'IDAT':
            idat += body
        pos += 12 + length
    width, height, depth, colour = header[:4]
    assert (depth, colour) == (8, 6)
    raw = zlib.decompress(idat)
    row = width * 4
    rows = [raw[y * (row + 1):(y + 1) * (row + 1)] for y in range(height)]
    assert all(r[0] == '\x00' for r in rows)
    return width, height, ''.join(r[1:] for r in rows)


class Texture(unittest.TestCase):
    def test_created_black_transparent_at_its_size(self):
        texture = prism.PrismTextureRes(5, 3)
        self.assertEqual((texture.width, texture.height, texture.valid), (5, 3, True))
        self.assertEqual(texture.pixels(), '\x00' * 5 * 3 * 4)
        self.assertEqual(texture.average_color, (0.0, 0.0, 0.0, 0.0))

    def test_size_and_argument_errors(self):
        for width, height in [(0, 1), (1, -1), (16385, 1)]:
            self.assertRaises(ValueError, prism.PrismTextureRes, width, height)
        cases = [
            ((1,), TypeError, 'PrismTextureRes() takes 2 arguments (1 given)'),
            ((1, 'x'), TypeError, 'argument 1 must be int, not str'),
            ((2 ** 31, 1), OverflowError,
             'argument 0 is out of range for int (-2147483648 to 2147483647): 2147483648'),
        ]
        for args, error, text in cases:
            with self.assertRaises(error) as caught:
                prism.PrismTextureRes(*args)
            self.assertEqual(str(caught.exception), text)

    def test_update_pixels_writes_only_whole_rectangles_inside(self):
        texture = prism.PrismTextureRes(4, 3)
        # a 2x2 rectangle at (1, 1), source rows 12 bytes apart
        block = ('\x01\x02\x03\x04' * 2 + 'pad.') + ('\x05\x06\x07\x08' * 2 + 'pad.')
        texture.update_pixels(1, 1, 2, 2, block, 12)
        pixels = texture.pixels()
        pixel = lambda x, y: pixels[(y * 4 + x) * 4:(y * 4 + x) * 4 + 4]
        self.assertEqual(pixel(1, 1), '\x01\x02\x03\x04')
        self.assertEqual(pixel(2, 2), '\x05\x06\x07\x08')
        self.assertEqual(pixel(0, 0), '\x00' * 4)
        self.assertEqual(pixel(3, 1), '\x00' * 4)
        self.assertEqual(texture.update_count, 1)
        refused = [(3, 0, 2, 1, 8), (0, 2, 1, 2, 4), (-1, 0, 1, 1, 4), (0, 0, 2, 1, 7)]  # x, y, w, h, pitch
        for x, y, w, h, pitch in refused:
            texture.update_pixels(x, y, w, h, '\xff' * 64, pitch)
        self.assertEqual(texture.pixels(), pixels)
        self.assertEqual(texture.update_count, 1)
        self.assertRaises(ValueError, texture.update_pixels, 0, 0, 2, 2, '\xff' * 15, 8)

    def test_save_png_round_trips_as_rgba(self):
        texture = prism.PrismTextureRes(3, 2)
        bgra = ''.join(chr(b) + chr(g) + chr(r) + chr(a)
                       for (b, g, r, a) in [(1, 2, 3, 4), (10, 20, 30, 40), (255, 0, 0, 255),
                                            (0, 255, 0, 128), (0, 0, 255, 0), (9, 8, 7, 6)])
        texture.update_pixels(0, 0, 3, 2, bgra, 12)
        path = os.path.join(scratch_dir(), 'texture.png')
        texture.save_png(path)
        width, height, rgba = read_png(path)
        self.assertEqual((width, height), (3, 2))
        expected = ''.join(bgra[i + 2] + bgra[i + 1] + bgra[i] + bgra[i + 3] for i in range(0, len(bgra), 4))
        self.assertEqual(rgba, expected)
        self.assertRaises(IOError, texture.save_png, '/nonexistent/dir/t.png')

    def test_save_png_of_a_picture_larger_than_one_data_chunk(self):
        # Noise does not compress: 240 KB of it spans several chunks.
        width, height = 300, 200
        bgra = os.urandom(width * height * 4)
        texture = prism.PrismTextureRes(width, height)
        texture.update_pixels(0, 0, width, height, bgra, width * 4)
        path = os.path.join(scratch_dir(), 'noise.png')
        texture.save_png(path)
        self.assertEqual(read_png(path), (width, height, ''.join(
            bgra[i + 2] + bgra[i + 1] + bgra[i] + bgra[i + 3] for i in range(0, len(bgra), 4))))

    def test_destroy_invalidates_but_keeps_the_object(self):
        before = quill.live_instances().get('PrismTextureRes', 0)
        texture = prism.PrismTextureRes(2, 2)
        texture.destroy()
        self.assertFalse(texture.valid)
        self.assertRaises(RuntimeError, texture.pixels)
        self.assertRaises(IOError, texture.save_png, os.path.join(scratch_dir(), 'gone.png'))
        texture.update_pixels(0, 0, 1, 1, '\x01' * 4, 4)  # refused quietly
        self.assertEqual(texture.update_count, 0)
        self.assertEqual(quill.live_instances()['PrismTextureRes'], before + 1)
        del texture
        self.assertEqual(quill.live_instances()['PrismTextureRes'], before)

    def test_is_a_host_object(self):
        texture = prism.PrismTextureRes(1, 1)
        self.assertIsInstance(texture, quill.QuillWrapper)
        with self.assertRaises(AttributeError):
            texture.width = 2


if __name__ == '__main__':
    unittest.main()
