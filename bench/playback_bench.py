"""What a viewer of _videoplayer sees, from a host loop paced in real time,
for the two picture rules side by side: "tick" (a picture is due once the
media time reaches its timestamp) and "measured" (due by the media time plus
half the measured host frame interval). The rule is chosen per player by
VP_PICTURE_DUE, which the controller reads when it is made.

  cadence   content at 24, 25, 30, 50, 60 fps on host loops at 50, 60 and
            144 Hz whose frame times are jittered by +-2 ms: pictures shown,
            dropped and shown off the ideal cadence (on screen for other than
            floor(r) or ceil(r) host frames, r = host rate / content rate),
            the host frames spent repeating beyond ceil(r), and the spread of
            the time on screen
  av        a file with Vorbis on the software audio device: the A/V offset
            (picture timestamp minus the audio clock at upload)
  sinks     the engine sink beside the waveOut sink, two players in one
            60 Hz host loop: a long file with 44.1 kHz Vorbis music
            (resampled by the engine sink; 10 minutes by default, made
            from the corpus trailer's sound) and Opus in 2.5 ms
            frames: host time against media time, buffering, the sound
            running dry
  seek      20 seeks to random targets in a 1080p VP9 file with a key frame
            every 2 s: host time from seek() to the first upload after it
            (the target's picture), and from making the player to its first
            upload

Run through bench/playback-bench, which builds the modules and makes the
files in build/bench/playback/ with ffmpeg on the first run.
"""
from __future__ import print_function

import argparse
import os
import random
import subprocess
import sys
import time

import quill
import prism  # noqa: F401  (the texture module, loaded before the player's)
import _videoplayer

State = _videoplayer.State
NS = 1e9
RULES = ("tick", "measured")
CONTENT_RATES = (24, 25, 30, 50, 60)
HOST_RATES = (50, 60, 144)
JITTER = 0.002
NUMBERED_SECONDS = 4


def ffmpeg(*arguments):
    subprocess.check_call(("ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y") + arguments)


def numbered_file(directory, rate):
    """64x32 VP9, lossless: picture k is flat grey of luma 16 + k, so the
    texture's first byte names it."""
    path = os.path.join(directory, "numbered-%d.webm" % rate)
    if os.path.exists(path):
        return path
    count = rate * NUMBERED_SECONDS
    raw = path + ".yuv"
    with open(raw, "wb") as out:
        for k in range(count):
            out.write(bytearray([16 + k % 200]) * (64 * 32) + bytearray([128]) * (64 * 16))
    ffmpeg("-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", "64x32", "-r", str(rate), "-i", raw,
           "-c:v", "libvpx-vp9", "-lossless", "1", "-g", str(rate * 2), path + ".partial.webm")
    os.remove(raw)
    os.rename(path + ".partial.webm", path)
    return path


def av_file(directory, seconds):
    path = os.path.join(directory, "av-%ds.webm" % seconds)
    if not os.path.exists(path):
        ffmpeg("-f", "lavfi", "-i", "testsrc2=size=320x180:rate=30", "-f", "lavfi",
               "-i", "sine=frequency=440:sample_rate=48000", "-t", str(seconds), "-c:v", "libvpx",
               "-deadline", "realtime", "-cpu-used", "8", "-b:v", "300k", "-g", "60", "-c:a", "libvorbis",
               "-q:a", "2", path + ".partial.webm")
        os.rename(path + ".partial.webm", path)
    return path


def resampled_file(directory, seconds):
    """Music, not a tone: its transients make the Vorbis encoder use short
    blocks (128 samples a packet), the frames the engine sink once drained
    its queue of in a single hand-over. The corpus trailer's sound, looped."""
    path = os.path.join(directory, "av-44k-music-%ds.webm" % seconds)
    music = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "shared", "corpus", "rust-av",
                         "big-buck-bunny_trailer.webm")
    if not os.path.exists(path):
        ffmpeg("-f", "lavfi", "-i", "testsrc2=size=320x180:rate=30", "-i", music, "-map", "0:v", "-map", "1:a",
               "-af", "aloop=loop=-1:size=2000000000,asetpts=N/SR/TB", "-t", str(seconds), "-c:v", "libvpx",
               "-deadline", "realtime",
               "-cpu-used", "8", "-b:v", "200k", "-g", "60", "-c:a", "libvorbis", "-ar", "44100", "-ac", "2",
               "-q:a", "4", path + ".partial.webm")
        os.rename(path + ".partial.webm", path)
    return path


def sinks_side_by_side(path, timeout):
    """Plays `path` to DONE through each sink at once, two players in one
    60 Hz loop: per sink, (host seconds to DONE, statistics)."""
    import sonar
    players = {"engine": Watched(path, "measured", _videoplayer.SonarSink(
                   sonar.GetDirectSoundPtr(), sonar.GetStreamPositionPtr(), 0)),
               "waveOut": Watched(path, "measured", _videoplayer.WaveOutAudioSink())}
    loop = Loop(60, JITTER, random.Random(7))
    started = time.time()
    took = {}
    while len(took) < len(players) and time.time() - started < timeout:
        loop.frame()
        for name, watched in players.items():
            watched.new_upload()
            if name not in took and watched.player.state == State.DONE:
                took[name] = time.time() - started
    result = {}
    for name, watched in players.items():
        result[name] = (took.get(name), watched.player.get_statistics(), watched.player.duration / NS)
        watched.close()
    return result


def seek_file(directory):
    path = os.path.join(directory, "seek-1080p.webm")
    if not os.path.exists(path):
        ffmpeg("-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30", "-t", "20", "-c:v", "libvpx-vp9",
               "-deadline", "realtime", "-cpu-used", "8", "-row-mt", "1", "-b:v", "4M", "-g", "60",
               path + ".partial.webm")
        os.rename(path + ".partial.webm", path)
    return path


class Loop(object):
    """Host frames at `rate` Hz in real time, each frame's start moved by up
    to +-jitter s (no catching up after a late frame)."""

    def __init__(self, rate, jitter, rng):
        self.period, self.jitter, self.rng = 1.0 / rate, jitter, rng
        self.base = time.time()
        self.index = 0

    def frame(self):
        """Waits for the next frame's time, runs it; returns its host time."""
        self.index += 1
        due = self.base + self.index * self.period + self.rng.uniform(-self.jitter, self.jitter)
        delay = due - time.time()
        if delay > 0:
            time.sleep(delay)
        elif delay < -self.period:
            self.base, self.index = time.time(), 0
        now = time.time()
        quill.tick()
        return now


class Watched(object):
    """A player and its texture, with the uploads seen after each frame."""

    def __init__(self, path, rule, sink=None):
        os.environ["VP_PICTURE_DUE"] = rule
        self.player = _videoplayer.VideoPlayer(quill.open_stream(path), sink, 0, False)
        self.texture = None
        self.uploads = 0
        self.player.on_create_textures = self.on_create_textures

    def on_create_textures(self, player, width, height):
        self.texture = prism.PrismTextureRes(width, height)
        player.bgra_texture = self.texture

    def new_upload(self):
        if self.texture is None or self.texture.update_count == self.uploads:
            return False
        self.uploads = self.texture.update_count
        return True

    def close(self):
        del self.player
        deadline = time.time() + 5
        while time.time() < deadline and quill.tracked_blocks().get("PlayerData", (0, 0))[0]:
            quill.tick()
            time.sleep(0.005)


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def cadence(path, content, host, rule, rng):
    """The pictures on screen at each host frame of a whole playback."""
    watched = Watched(path, rule)
    loop = Loop(host, JITTER, rng)
    frames = []  # (host time, picture on screen)
    while watched.player.state != State.DONE:
        now = loop.frame()
        watched.new_upload()
        if watched.texture is not None and watched.player.state >= State.PLAYING and watched.uploads:
            frames.append((now, (bytearray(watched.texture.pixels()[:1])[0], watched.uploads)))
    stats = watched.player.get_statistics()
    watched.close()
    # Runs of host frames per picture; pictures are told apart by upload too,
    # so the numbering wrapping at 200 does not merge two.
    runs = []
    for now, key in frames:
        if runs and runs[-1][0] == key:
            runs[-1][2] += 1
        else:
            runs.append([key, now, 1])
    r = float(host) / content
    low, high = int(r), -(-host // content)
    inner = runs[1:-1]  # the first may start mid-frame; the last is held at the end
    off = sum(1 for run in inner if run[2] not in (low, high))
    repeated = sum(max(0, run[2] - high) for run in inner)
    times = [(runs[i + 1][1] - runs[i][1]) * 1000 for i in range(len(runs) - 1)]
    total = content * NUMBERED_SECONDS
    ideal_dropped = max(0, total - int(round(total * min(1.0, r))))
    return {"shown": stats["pictures_shown"], "total": total,
            "dropped": stats["pictures_dropped_overtaken"] + stats["pictures_dropped_late"],
            "ideal_dropped": ideal_dropped, "off": off, "repeated": repeated,
            "on_min": min(times) if times else 0, "on_max": max(times) if times else 0,
            "ideal_ms": 1000.0 / content}


def av_offsets(path, rule, rng):
    sink = _videoplayer.WaveOutAudioSink()
    watched = Watched(path, rule, sink)
    loop = Loop(60, JITTER, rng)
    offsets = []
    while watched.player.state != State.DONE:
        loop.frame()
        if watched.new_upload() and watched.player.state == State.PLAYING:
            offsets.append(watched.player.get_statistics()["av_offset"] / 1e6)
    stats = watched.player.get_statistics()
    watched.close()
    del sink
    return offsets, stats


def seeks(path, rule, rng, count):
    """Host ms from making the player to its first upload, and from each
    seek to the first upload after it."""
    made = time.time()
    watched = Watched(path, rule)
    loop = Loop(60, 0, rng)
    while not watched.new_upload():
        loop.frame()
    first = (time.time() - made) * 1000
    duration = watched.player.duration
    latencies = []
    for _ in range(count):
        target = int(rng.uniform(0, duration - 0.5 * NS))
        watched.player.seek(target)
        asked = time.time()
        while True:
            loop.frame()
            if watched.new_upload():
                break
        latencies.append((time.time() - asked) * 1000)
    watched.close()
    return first, latencies


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--dir", required=True, help="where the files are made and kept")
    parser.add_argument("--only", choices=("cadence", "av", "sinks", "seek"), action="append")
    parser.add_argument("--av-seconds", type=int, default=60, help="length of the A/V file (default 60)")
    parser.add_argument("--sink-seconds", type=int, default=600,
                        help="length of the sinks' 44.1 kHz file (default 600)")
    options = parser.parse_args()
    parts = options.only or ["cadence", "av", "sinks", "seek"]
    if not os.path.isdir(options.dir):
        os.makedirs(options.dir)
    os.environ.setdefault("VP_AUDIO_DEVICE", "software")
    rng = random.Random(13)

    if "cadence" in parts:
        print("cadence: %d s of 64x32 VP9 per row, host frames jittered by +-%d ms" % (
            NUMBERED_SECONDS, JITTER * 1000))
        print("  fps   Hz  rule      shown/all dropped(ideal) off-cadence repeated  on screen ms (ideal)")
        for host in HOST_RATES:
            for content in CONTENT_RATES:
                path = numbered_file(options.dir, content)
                for rule in RULES:
                    c = cadence(path, content, host, rule, rng)
                    print("  %3d  %3d  %-8s  %4d/%-4d %4d (%3d)   %6d   %6d    %5.1f-%5.1f (%.1f)" % (
                        content, host, rule, c["shown"], c["total"], c["dropped"], c["ideal_dropped"],
                        c["off"], c["repeated"], c["on_min"], c["on_max"], c["ideal_ms"]))
                    sys.stdout.flush()

    if "av" in parts:
        path = av_file(options.dir, options.av_seconds)
        print("A/V offset: %d s of 320x180 VP8 at 30 fps with Vorbis, WaveOutAudioSink on the software device, "
              "60 Hz host +-2 ms" % options.av_seconds)
        for rule in RULES:
            offsets, stats = av_offsets(path, rule, rng)
            magnitudes = [abs(x) for x in offsets]
            print("  %-8s  median %+6.2f ms  99th percentile |%5.2f| ms  worst |%5.2f| ms  (%d pictures, "
                  "%d dropped, buffering %d)" % (rule, percentile(offsets, 0.5), percentile(magnitudes, 0.99),
                                                 max(magnitudes), len(offsets), stats["pictures_dropped_late"] +
                                                 stats["pictures_dropped_overtaken"], stats["buffering_episodes"]))
            sys.stdout.flush()

    if "sinks" in parts:
        opus = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "shared", "fuzz-findings",
                            "opus_2.5ms_3s.webm")
        files = [("320x180 VP8 30 fps, Vorbis 44.1 kHz stereo (music)", resampled_file(options.dir, options.sink_seconds))]
        if os.path.exists(opus):
            files.append(("Opus in 2.5 ms frames (fuzz-findings/opus_2.5ms_3s.webm)", opus))
        print("sinks side by side: the engine sink and the waveOut sink (the reference), one player each in one "
              "60 Hz host loop, software device")
        for what, path in files:
            print("  %s" % what)
            for name, (took, stats, duration) in sorted(sinks_side_by_side(path, 2 * options.sink_seconds + 60)
                                                        .items()):
                print("    %-8s %s for %.1f s of media, buffering %d (%.2f s), ran dry %d, audio frames %d, "
                      "pictures shown %d, dropped %d" % (
                          name, "%.1f s" % took if took is not None else "not DONE", duration,
                          stats["buffering_episodes"], stats["buffering_time"] / NS, stats["audio_ran_dry"],
                          stats["audio_frames_played"], stats["pictures_shown"],
                          stats["pictures_dropped_late"] + stats["pictures_dropped_overtaken"]))
                sys.stdout.flush()

    if "seek" in parts:
        path = seek_file(options.dir)
        print("seek: 1920x1080 VP9 at 30 fps, a key frame every 2 s, 20 random targets, 60 Hz host")
        for rule in RULES:
            first, latencies = seeks(path, rule, rng, 20)
            print("  %-8s  first picture after Init %6.1f ms; seek to picture median %6.1f ms, "
                  "95th percentile %6.1f ms, worst %6.1f ms" % (
                      rule, first, percentile(latencies, 0.5), percentile(latencies, 0.95), max(latencies)))
            sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
