"""Sound as a person hears it, for the script tests: a real-time host loop
that plays a player to its end while the audio output layer captures what was
heard to a WAV file, the onsets of tones in that file, and the host times at
which white pictures reached the texture."""
import math
import os
import struct
import time
import wave

import quill
import sonar

import playersupport as support

NS = 1000000000.0
HOST_FPS = 60.0
FLASH_BEEP = os.path.join(support.HERE, "fixtures", "flash-beep.webm")
FLASH_BEEP_44K = os.path.join(support.HERE, "fixtures", "flash-beep-44k.webm")
FLASH_BEEP_OPUS = os.path.join(support.HERE, "fixtures", "flash-beep-opus.webm")
FLASH_BEEP_AV1 = os.path.join(support.HERE, "fixtures", "flash-beep-av1.webm")  # AV1 and Opus
FLASH_TIMES = [1.0, 2.0, 3.0, 4.0, 5.0]  # media seconds of the white pictures and the tones' onsets
SCRATCH = os.environ.get("VP_SCRATCH_DIR", "/tmp")


def scratch(name):
    return os.path.join(SCRATCH, "%d-%s" % (os.getpid(), name))


class Capture(object):
    """The layer's capture of what was heard into `path`; `start` is the host
    time (s) of the file's first sample."""

    def __init__(self, path):
        self.path = path
        before = quill.timestamp()
        if not sonar.start_wav_capture(path):
            raise AssertionError("could not start the capture into " + path)
        self.start = (before + quill.timestamp()) / 2.0 / NS

    def stop(self):
        sonar.stop_wav_capture()
        return read_wav(self.path)


def read_wav(path):
    """(rate, channels, [frames of values]) of a 16-bit PCM WAV file."""
    reader = wave.open(path, "rb")
    try:
        rate, channels, count = reader.getframerate(), reader.getnchannels(), reader.getnframes()
        data = reader.readframes(count)
    finally:
        reader.close()
    values = struct.unpack("<%dh" % (len(data) // 2), data)
    return rate, channels, values


def onsets(rate, channels, values, threshold=3000, quiet=0.05):
    """Seconds from the file's start at which a tone begins after at least
    `quiet` seconds of silence (first channel)."""
    found = []
    last_loud = None
    gap = int(quiet * rate)
    for i in range(0, len(values) // channels):
        if abs(values[i * channels]) >= threshold:
            if last_loud is None or i - last_loud > gap:
                found.append(i / float(rate))
            last_loud = i
    return found


def silences(rate, channels, values, threshold=1000, longer_than=0.0005):
    """(start, length) in s from the first loud sample of the quiet
    stretches between the first and the last loud sample (first channel),
    those longer than `longer_than`: a tone's zero crossings are shorter."""
    loud = [i for i in range(len(values) // channels) if abs(values[i * channels]) >= threshold]
    return [((a - loud[0]) / float(rate), (b - a) / float(rate)) for a, b in zip(loud, loud[1:])
            if (b - a) / float(rate) > longer_than]


def peak_frequency(rate, channels, values, start, length=0.08, low=200.0, high=4000.0):
    """The frequency (Hz) of the strongest component of the first channel
    between `start` and `start + length` s: the peak of its spectrum (a
    discrete-time Fourier transform under a Hann window), searched coarsely
    between `low` and `high`, then to 1 Hz around the best."""
    first = int(start * rate)
    count = int(length * rate)
    frame = [values[(first + i) * channels] * (0.5 - 0.5 * math.cos(2 * math.pi * i / count)) for i in range(count)]

    def power(freq):
        step = 2 * math.pi * freq / rate
        re = sum(x * math.cos(step * i) for i, x in enumerate(frame))
        im = sum(x * math.sin(step * i) for i, x in enumerate(frame))
        return re * re + im * im

    best = max((low + k * 25.0 for k in range(int((high - low) / 25.0) + 1)), key=power)
    return max((best + d for d in range(-25, 26)), key=power)


def is_white(texture):
    pixels = texture.pixels()
    return ord(pixels[0]) > 200 and ord(pixels[1]) > 200 and ord(pixels[2]) > 200


class _HostLoop(object):
    """What a host loop saw of its player's texture: the host time (s) of
    every upload (`uploads`, with whether the picture was white) and of the
    first upload of each white picture (`flashes`), and the host frames run
    (`frames`)."""

    def __init__(self, player, recorder):
        self.player, self.recorder = player, recorder
        self.frames = 0
        self.flashes = []
        self.uploads = []
        self.last_count = 0
        self.was_white = False

    def look(self):
        """After each host frame."""
        self.frames += 1
        texture = self.recorder.texture
        if texture is not None and texture.update_count != self.last_count:
            self.last_count = texture.update_count
            white = is_white(texture)
            now = quill.timestamp() / NS
            self.uploads.append((now, white))
            if white and not self.was_white:
                self.flashes.append(now)
            self.was_white = white


class RealTimeLoop(_HostLoop):
    """Runs host frames at HOST_FPS in real time, noting the host time (s)
    of every upload of a white picture (its first upload only)."""

    def run(self, until, timeout=30.0, each=None, stall=4.0):
        """Host frames until `until()` holds; fails after `timeout` s, or once
        the player's state and media time have stood still for `stall` s
        (longer than the wait after buffering)."""
        frame = 1.0 / HOST_FPS
        next_frame = time.time()
        deadline = time.time() + timeout
        seen, seen_at = None, time.time()
        while not until():
            now = time.time()
            if now > deadline:
                raise AssertionError("timed out in the real-time loop, state %d" % self.player.state)
            progress = (self.player.state, self.player.media_time)
            if progress != seen:
                seen, seen_at = progress, now
            elif now - seen_at > stall:
                raise AssertionError("playback stood still for %.0f s in state %d at media time %.3f s"
                                     % (stall, seen[0], seen[1] / NS))
            quill.tick()
            self.look()
            if each:
                each()
            next_frame += frame
            delay = next_frame - time.time()
            if delay > 0:
                time.sleep(delay)
            else:
                next_frame = time.time()


class _Threads(object):
    """Looks at every thread of the process but the main one, which runs the
    tests: {thread id: (state letter, times scheduled)}. The /proc files of
    each thread stay open between looks (read again from their start)."""

    def __init__(self):
        self.files = {}

    def look(self):
        me = str(os.getpid())
        tids = set(os.listdir("/proc/self/task")) - set([me])
        for tid in set(self.files) - tids:
            for fd in self.files.pop(tid):
                os.close(fd)
        found = {}
        for tid in tids:
            try:
                if tid not in self.files:
                    self.files[tid] = (os.open("/proc/self/task/%s/stat" % tid, os.O_RDONLY),
                                       os.open("/proc/self/task/%s/schedstat" % tid, os.O_RDONLY))
                stat, schedstat = [os.read(fd, 4096) if os.lseek(fd, 0, 0) == 0 else "" for fd in self.files[tid]]
                found[tid] = (stat[stat.rindex(")") + 2], schedstat.split()[2])
            except (OSError, ValueError, IndexError):
                found[tid] = ("ended", "")  # ended while being read: the next look sees it gone
        return found

    def close(self):
        for fds in self.files.values():
            for fd in fds:
                os.close(fd)
        self.files = {}


def settle(threads, bound=5.0):
    """Waits until every other thread of the process sleeps and has not run
    since the look before (`threads`: a _Threads): the workers have done all
    that the host time so far and the frames so far let them do, and nothing
    wakes them but the next frame or clock step. False when that takes more
    than `bound` s of wall time (a thread that never sleeps)."""
    deadline = time.time() + bound
    before = threads.look()
    pause = 0.00005
    while True:
        now = threads.look()
        if now == before and all(state == "S" for state, _ in now.values()):
            return True
        if time.time() > deadline:
            return False
        before = now
        time.sleep(pause)  # the processors go to the workers, not to this loop
        pause = min(pause * 2, 0.002)


class ManualClockLoop(_HostLoop):
    """Host frames `rate` a second (HOST_FPS unless given) on the host's
    manual clock (set by the caller), frame n at n / rate s plus
    jitter_ms[n % len] ms. Around each step of the clock the workers settle
    first, so every frame sees what a machine that keeps up with the
    pipeline shows at that host time, however busy this one is, and a run
    takes only the time its work does. Every time the module keeps (the
    audio devices, the engine's mixer, the capture, the controller's
    stopwatches) is host time, so the run is what a player in real time
    would do on such a machine."""

    def __init__(self, player, recorder, rate=HOST_FPS, jitter_ms=(0,)):
        _HostLoop.__init__(self, player, recorder)
        self.unsettled = 0  # frames at which the workers did not settle in time
        self.start = quill.timestamp()
        self.threads = _Threads()
        self.rate, self.jitter_ms = rate, jitter_ms

    def step(self):
        """One clock step and host frame."""
        if not settle(self.threads):
            self.unsettled += 1
        frame = self.frames + 1
        jitter = int(self.jitter_ms[frame % len(self.jitter_ms)] * NS // 1000)
        target = self.start + int(round(frame * NS / self.rate)) + jitter
        quill.advance_clock(target - quill.timestamp())
        if not settle(self.threads):
            self.unsettled += 1
        quill.tick()
        self.look()

    def run(self, until, limit, each=None, stall=4.0):
        """Host frames until `until()` holds; fails once `limit` s of host
        time have passed, or once the player's state and media time have
        stood still for `stall` s of it."""
        end = quill.timestamp() + int(limit * NS)
        seen, seen_at = None, quill.timestamp()
        try:
            while not until():
                now = quill.timestamp()
                if now > end:
                    raise AssertionError("still in state %d at media time %.3f s after %.1f s of host time"
                                         % (self.player.state, self.player.media_time / NS, limit))
                progress = (self.player.state, self.player.media_time)
                if progress != seen:
                    seen, seen_at = progress, now
                elif now - seen_at > stall * NS:
                    raise AssertionError("playback stood still for %.0f s in state %d at media time %.3f s"
                                         % (stall, seen[0], seen[1] / NS))
                self.step()
                if each:
                    each()
        finally:
            self.threads.close()


def pair_offsets(flash_host_times, onset_host_times, window=0.5):
    """For each tone onset, the nearest white upload within `window` s: the
    list of (upload - onset) in seconds, and the onsets left unpaired."""
    offsets, unpaired = [], []
    for onset in onset_host_times:
        near = [f - onset for f in flash_host_times if abs(f - onset) <= window]
        if near:
            offsets.append(min(near, key=abs))
        else:
            unpaired.append(onset)
    return offsets, unpaired
