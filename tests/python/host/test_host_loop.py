import unittest

import quill


class HostFrames(unittest.TestCase):
    def test_each_receiver_once_per_frame_in_order(self):
        calls = []
        first = quill.FrameReceiver(lambda: calls.append('first'))
        second = quill.FrameReceiver(lambda: calls.append('second'))
        quill.tick()
        quill.tick()
        self.assertEqual(calls, ['first', 'second'] * 2)
        self.assertEqual((first.frames, second.frames), (2, 2))

    def test_receiver_removed_during_a_frame_is_not_called(self):
        calls = []
        holder = {}
        first = quill.FrameReceiver(lambda: holder['second'].remove())
        holder['second'] = quill.FrameReceiver(lambda: calls.append('second'))
        quill.tick()
        self.assertEqual(calls, [])
        self.assertEqual(first.frames, 1)

    def test_receiver_dropping_its_last_reference_in_its_callback(self):
        before = quill.receiver_count()
        holder = {}
        holder['r'] = quill.FrameReceiver(lambda: holder.clear())
        quill.tick()
        self.assertEqual(holder, {})
        self.assertEqual(quill.receiver_count(), before)
        quill.tick()

    def test_a_raising_callback_is_cleared_and_the_frame_goes_on(self):
        calls = []

        def fail():
            raise ValueError('from a receiver')
        failing = quill.FrameReceiver(fail)
        after = quill.FrameReceiver(lambda: calls.append(1))
        quill.tick()  # no exception reaches the caller
        self.assertEqual(calls, [1])
        self.assertEqual(failing.frames, 1)

    def test_callback_property(self):
        receiver = quill.FrameReceiver()
        self.assertIsNone(receiver.callback)
        fn = lambda: None
        receiver.callback = fn
        self.assertIs(receiver.callback, fn)
        with self.assertRaises(TypeError) as caught:
            receiver.callback = 5
        self.assertEqual(str(caught.exception), 'callback must be callable, not int')
        self.assertIs(receiver.callback, fn)  # a refused value keeps the old one
        receiver.callback = None
        self.assertIsNone(receiver.callback)
        with self.assertRaises(AttributeError):
            receiver.frames = 1
        with self.assertRaises(AttributeError):
            del receiver.callback
        self.assertRaises(TypeError, quill.FrameReceiver, fn, kw=1)

    def test_receivers_are_counted_and_removed_with_their_object(self):
        before = (quill.receiver_count(), quill.live_instances().get('FrameReceiver', 0))
        receiver = quill.FrameReceiver()
        self.assertEqual(quill.receiver_count(), before[0] + 1)
        self.assertEqual(quill.live_instances()['FrameReceiver'], before[1] + 1)
        del receiver
        self.assertEqual((quill.receiver_count(), quill.live_instances()['FrameReceiver']), before)


class HostServices(unittest.TestCase):
    def test_log_lines_are_captured(self):
        quill.clear_log()
        quill.log('first line')
        quill.log('100% second', 2)
        self.assertEqual(quill.log_lines(), ['first line', '100% second'])
        self.assertEqual(quill.log_records()[1], ('quill', 'Script', 2, '100% second'))
        quill.clear_log()
        self.assertEqual(quill.log_lines(), [])

    def test_manual_clock(self):
        quill.set_manual_clock(1000)
        try:
            self.assertEqual(quill.timestamp(), 1000)
            quill.advance_clock(2 ** 40)
            self.assertEqual(quill.timestamp(), 1000 + 2 ** 40)
            self.assertRaises(OverflowError, quill.advance_clock, -1)
        finally:
            quill.use_real_clock()
        self.assertNotEqual(quill.timestamp(), 1000 + 2 ** 40)

    def test_tracked_blocks_and_views_are_plain_values(self):
        blocks = quill.tracked_blocks()
        self.assertTrue(all(isinstance(v, tuple) and len(v) == 2 for v in blocks.values()))
        count, size = quill.tracked_total()
        self.assertEqual(count, sum(v[0] for v in blocks.values()))
        self.assertIsInstance(quill.statistics(), dict)
        self.assertIsInstance(quill.registered_mutexes(), list)


class ScriptBridge(unittest.TestCase):
    def test_standard_exceptions_derive_from_the_interpreters(self):
        pairs = [('IndexError', IndexError), ('KeyError', KeyError), ('AssertionError', AssertionError),
                 ('AttributeError', AttributeError), ('EofError', EOFError), ('IOError', IOError),
                 ('MemoryError', MemoryError), ('OSError', OSError), ('OverflowError', OverflowError),
                 ('RuntimeError', RuntimeError), ('TypeError', TypeError), ('ValueError', ValueError)]
        for name, base in pairs:
            error = getattr(quill, 'Std' + name)
            self.assertTrue(issubclass(error, base), name)
            self.assertEqual(error.__module__ + '.' + error.__name__, 'quill.Std' + name)

    def test_class_types_derive_from_the_wrapper_type(self):
        for cls in (quill.FileStream, quill.MemoryStream, quill.ThrottledStream, quill.FrameReceiver):
            self.assertTrue(issubclass(cls, quill.QuillWrapper))
            self.assertEqual(cls.__signatures__, {})
        self.assertRaises(TypeError, quill.QuillWrapper)
        self.assertTrue(hasattr(quill.ThrottledStream, 'set_rate'))  # bound to IQuillThrottledStream
        self.assertFalse(hasattr(quill.MemoryStream, 'set_rate'))


if __name__ == '__main__':
    unittest.main()
