import time
import unittest

import quill

from hosttest import Worker, write_scratch

DATA = ''.join(chr(i % 251) for i in range(10000))


class FileAndMemoryStreams(unittest.TestCase):
    def streams(self):
        return [quill.open_stream(write_scratch('stream.bin', DATA)), quill.memory_stream(DATA)]

    def test_read_whole_and_past_the_end(self):
        for stream in self.streams():
            self.assertEqual(stream.size(), len(DATA))
            self.assertEqual(stream.read(4000), DATA[:4000])
            self.assertEqual(stream.read(10000), DATA[4000:])  # short read: the data ends
            self.assertEqual(stream.read(10), '')
            self.assertEqual(stream.tell(), len(DATA))

    def test_seek_origins_and_refusals(self):
        cases = [  # (offset, origin, expected position or None for refusal)
            (100, 0, 100), (50, 1, 150), (-10, 2, len(DATA) - 10), (0, 2, len(DATA)),
            (-1, 0, None), (1, 2, None), (0, 3, None),
        ]
        stream = quill.memory_stream(DATA)
        for offset, origin, expected in cases:
            if expected is None:
                before = stream.tell()
                self.assertRaises(IOError, stream.seek, offset, origin)
                self.assertEqual(stream.tell(), before)
            else:
                self.assertEqual(stream.seek(offset, origin), expected)
                self.assertEqual(stream.read(3), DATA[expected:expected + 3])
                stream.seek(expected)

    def test_memory_stream_copies_its_data(self):
        data = bytearray('abc')
        stream = quill.memory_stream(str(data))
        data[0] = 'z'
        self.assertEqual(stream.read(3), 'abc')

    def test_open_errors(self):
        with self.assertRaises(IOError) as caught:
            quill.open_stream('/nonexistent/file.webm')
        self.assertIn('/nonexistent/file.webm', str(caught.exception))
        self.assertRaises(TypeError, quill.memory_stream, u'text')
        self.assertRaises(TypeError, quill.FileStream)  # streams come from the functions only

    def test_streams_are_counted_and_freed(self):
        before = quill.live_instances().get('MemoryStream', 0)
        stream = quill.memory_stream(DATA)
        self.assertEqual(quill.live_instances()['MemoryStream'], before + 1)
        self.assertIn('MemoryStream', quill.tracked_blocks())
        del stream
        self.assertEqual(quill.live_instances()['MemoryStream'], before)


class ThrottledStream(unittest.TestCase):
    def test_reads_wait_for_bytes_to_arrive(self):
        path = write_scratch('throttled.bin', DATA)
        stream = quill.throttled_stream(path, 40000)  # 10000 bytes in 0.25 s
        start = time.time()
        self.assertEqual(stream.read(2000), DATA[:2000])  # 0.05 s worth
        self.assertEqual(stream.read(8000), DATA[2000:])
        elapsed = time.time() - start
        self.assertGreaterEqual(elapsed, 0.2)
        self.assertLess(elapsed, 5.0)
        self.assertEqual(stream.arrived_bytes(), len(DATA))

    def test_stalled_read_returns_after_arrive_all(self):
        stream = quill.throttled_stream(write_scratch('stalled.bin', DATA), 0)
        self.assertEqual(stream.arrived_bytes(), 0)
        reader = Worker(lambda: stream.read(100))
        reader.start()
        self.assertFalse(reader.done.wait(0.1))  # blocked: nothing has arrived
        stream.arrive_all()
        self.assertTrue(reader.done.wait(10))
        self.assertEqual(reader.result, DATA[:100])

    def test_set_rate_wakes_a_stalled_read(self):
        stream = quill.throttled_stream(write_scratch('rate.bin', DATA), 0)
        reader = Worker(lambda: stream.read(len(DATA)))
        reader.start()
        self.assertFalse(reader.done.wait(0.05))
        stream.set_rate(1e6)
        self.assertTrue(reader.done.wait(10))
        self.assertEqual(reader.result, DATA)

    def test_seek_ahead_waits_for_the_bytes_there(self):
        stream = quill.throttled_stream(write_scratch('ahead.bin', DATA), 0)
        stream.seek(9000)  # seeking is free; reading there is not
        reader = Worker(lambda: stream.read(10))
        reader.start()
        self.assertFalse(reader.done.wait(0.05))
        stream.arrive_all()
        self.assertTrue(reader.done.wait(10))
        self.assertEqual(reader.result, DATA[9000:9010])

    def test_refuses_a_negative_rate(self):
        self.assertRaises(ValueError, quill.throttled_stream, write_scratch('neg.bin', DATA), -1)


if __name__ == '__main__':
    unittest.main()
