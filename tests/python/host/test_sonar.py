import ctypes
import os
import struct
import subprocess
import sys
import unittest

import quill
import sonar

import hosttest

MS = 1000000  # host ticks are nanoseconds

SUBMIT = ctypes.CFUNCTYPE(ctypes.c_uint32, ctypes.c_void_p, ctypes.c_uint32, ctypes.c_int32)
POSITION = ctypes.CFUNCTYPE(ctypes.c_uint32, ctypes.c_int32)


def floats(values):
    return struct.pack('<%df' % len(values), *values)


class EngineFunctions(unittest.TestCase):
    """What a sink sees: two whole addresses, called with the engine's signatures."""

    def setUp(self):
        sonar.set_audio_device('software')
        quill.set_manual_clock(10000 * MS)
        for channel in range(sonar.CHANNELS):
            sonar.empty(channel)
        quill.tick()

    def tearDown(self):
        for channel in range(sonar.CHANNELS):
            sonar.empty(channel)
        quill.tick()
        quill.use_real_clock()

    def test_the_addresses_are_whole_and_callable(self):
        submit_address = sonar.GetDirectSoundPtr()
        position_address = sonar.GetStreamPositionPtr()
        self.assertIsInstance(submit_address, (int, long))
        self.assertNotEqual(submit_address, position_address)
        # A shared library sits above 4 GiB here: the low 32 bits alone would
        # call somewhere else.
        self.assertGreater(submit_address, 0xFFFFFFFF)
        submit = SUBMIT(submit_address)
        position = POSITION(position_address)

        self.assertEqual(submit(None, 0, 1), sonar.CHANNEL_ROOM)
        values = (ctypes.c_float * 960)(*([0.25] * 960))
        self.assertEqual(submit(ctypes.addressof(values), 960, 1), 960)
        self.assertEqual(submit(None, 0, 1), sonar.CHANNEL_ROOM - 960)
        start = position(1)
        quill.tick()
        quill.advance_clock(5 * MS)
        self.assertEqual(position(1) - start, 5 * 96)  # values: two per frame
        self.assertEqual(sonar.position(1), position(1))
        self.assertEqual(submit(None, 0xFFFFFFFF, 1), sonar.CHANNEL_ROOM)
        self.assertEqual(sonar.queued(1), 0)

    def test_a_channel_plays_in_real_time_to_its_end_and_the_device_closes(self):
        start = sonar.position(0)
        self.assertEqual(sonar.submit(0, floats([0.5, -0.5] * 4800)), 9600)  # 100 ms
        self.assertEqual(quill.receiver_count(), 1)
        for _ in range(30):
            quill.tick()
            quill.advance_clock(10 * MS)
        self.assertEqual(sonar.position(0) - start, 9600)
        self.assertFalse(sonar.device_open())
        self.assertEqual(quill.receiver_count(), 0)

    def test_the_mix_goes_into_the_wav_capture(self):
        path = os.path.join(hosttest.scratch_dir(), 'sonar-capture.wav')
        self.assertTrue(sonar.start_wav_capture(path))
        sonar.submit(2, floats([0.5, -0.25] * 480))
        for _ in range(5):
            quill.tick()
            quill.advance_clock(10 * MS)
        sonar.stop_wav_capture()
        with open(path, 'rb') as f:
            data = f.read()
        self.assertEqual(data[:4], 'RIFF')
        channels, rate = struct.unpack('<HI', data[22:28])
        self.assertEqual((channels, rate), (2, 48000))
        frames = struct.unpack('<%dh' % ((len(data) - 44) // 2), data[44:])
        self.assertEqual(len(frames), 2 * 48 * 50)
        self.assertEqual(frames[:4], (16384, -8192, 16384, -8192))
        self.assertEqual(frames[2 * 479:2 * 481], (16384, -8192, 0, 0))

    def test_the_environment_chooses_the_device_and_a_capture_closed_at_exit(self):
        # A fresh interpreter: both variables count only until the host
        # decides itself.
        path = os.path.join(hosttest.scratch_dir(), 'sonar-environment.wav')
        if os.path.exists(path):
            os.remove(path)
        program = '\n'.join([
            'import struct, quill, sonar',
            'quill.set_manual_clock(0)',
            'sonar.submit(0, struct.pack("<960f", *([0.5] * 960)))',
            'for _ in range(3):',
            '    quill.tick()',
            '    quill.advance_clock(10000000)',
            'print [r[3] for r in quill.log_records() if r[:2] == ("platform", "Audio")]',
        ])
        env = dict(os.environ, VP_AUDIO_DEVICE='software', VP_AUDIO_WAV=path)
        out = subprocess.check_output([sys.executable, '-c', program], env=env)
        self.assertEqual(out.strip(), "['audio output: software device (chosen)']")
        with open(path, 'rb') as f:
            data = f.read()
        # Closed at exit with its sizes: 10 ms of the tone, 20 ms of silence.
        self.assertEqual(struct.unpack('<I', data[40:44])[0], len(data) - 44)
        self.assertEqual(len(data) - 44, 30 * 48 * 4)
        self.assertEqual(struct.unpack('<2h', data[44:48]), (16384, 16384))

    def test_bad_arguments(self):
        self.assertRaises(ValueError, sonar.set_audio_device, 'speakers')
        self.assertRaises(TypeError, sonar.submit, 0)
        self.assertRaises(TypeError, sonar.submit, 0, [0.5])
        self.assertEqual(sonar.submit(sonar.CHANNELS, floats([0.5, 0.5])), 0)
        self.assertEqual(sonar.room(-1), 0)


if __name__ == '__main__':
    unittest.main()
