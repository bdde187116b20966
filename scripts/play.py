"""Plays a WebM file through _videoplayer with a host loop at 60 frames per
second in real time, the way an engine drives the module.

Run through scripts/play, which builds the modules and sets PYTHONPATH.
Prints every state change and a progress line, writes a contact sheet of
pictures taken at even intervals and the last picture into the output
directory, and ends with a summary. With --window it also shows the texture
in a desktop window at every host frame, with keys to pause, seek, loop,
change the volume, mute and quit. Sound plays through a WaveOutAudioSink
(or, with --sink sonar, through the engine's audio module on channel 0) on
the audio output layer's device (ALSA, or the software device where there is
no sound card), which the environment variables VP_AUDIO_DEVICE and
VP_AUDIO_WAV steer; they are read when the first device opens.
"""
from __future__ import print_function

import argparse
import os
import struct
import sys
import time
import zlib

import quill
import prism
import _videoplayer

HOST_FPS = 60.0
SHEET_PICTURES = 12
SHEET_COLUMNS = 4
THUMB_MAX_WIDTH = 320
NS = 1000000000.0
# The states in which the player takes a seek.
PLAYING_STATES = ("PLAYING", "BUFFERING", "FINISHING_BUFFERING")


def state_names():
    names = {}
    for name in dir(_videoplayer.State):
        value = getattr(_videoplayer.State, name)
        if name.isupper() and isinstance(value, (int, long)):
            names[int(value)] = name
    return names


# ---------------------------------------------------------------- PNG output

def write_png(path, width, height, rgba_rows):
    """Writes 8-bit RGBA rows (each a bytearray of width * 4) as a PNG."""
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xffffffff)
    raw = bytearray()
    for row in rgba_rows:
        raw.append(0)  # filter: none
        raw.extend(row)
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n")
        out.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)))
        out.write(chunk(b"IDAT", zlib.compress(bytes(raw), 6)))
        out.write(chunk(b"IEND", b""))


def bgra_to_rgba(row):
    out = bytearray(row)
    out[0::4] = row[2::4]
    out[2::4] = row[0::4]
    return out


class Thumbnail(object):
    """A picture of the texture at a media time, kept only at its size in
    the contact sheet: a 4K picture is 33 MB, its thumbnail a hundredth."""

    def __init__(self, texture, media_ns):
        self.media_ns = media_ns
        width, height = texture.width, texture.height
        step = max(1, -(-width // THUMB_MAX_WIDTH))
        pixels = texture.pixels()  # the whole picture, only while its rows are thinned out
        pitch = width * 4
        thin_width = (width + step - 1) // step
        self.rows = []
        for y in range(0, height, step):
            row = pixels[y * pitch:(y + 1) * pitch]
            if step > 1:
                thin = bytearray(thin_width * 4)
                for c in range(4):
                    thin[c::4] = row[c::4 * step][:thin_width]
                row = thin
            self.rows.append(bgra_to_rgba(bytearray(row)))
        self.width = thin_width


def write_contact_sheet(path, thumbs):
    cell_w = max(t.width for t in thumbs) + 4
    cell_h = max(len(t.rows) for t in thumbs) + 4
    columns = min(SHEET_COLUMNS, len(thumbs))
    rows_of_cells = -(-len(thumbs) // columns)
    width, height = columns * cell_w, rows_of_cells * cell_h
    sheet = [bytearray(b"\x20\x20\x20\xff" * width) for _ in range(height)]
    for index, thumb in enumerate(thumbs):
        x0 = (index % columns) * cell_w + 2
        y0 = (index // columns) * cell_h + 2
        for dy, row in enumerate(thumb.rows):
            sheet[y0 + dy][x0 * 4:x0 * 4 + len(row)] = row
    write_png(path, width, height, sheet)


# ------------------------------------------------------------------- window

class Viewer(object):
    """The desktop window: the texture at every host frame, a bar of media
    and downloaded time, a title of file, state and time, and the keys."""

    SEEK_STEP = 5 * NS
    VOLUME_STEP = 0.1

    def __init__(self, path):
        import prismwindow  # only a window loads SDL
        self.name = os.path.basename(path)
        # The picture's size is known at on_create_textures; until then a
        # window of a common size stands in.
        self.window = prismwindow.Window(self.name, 640, 360)
        self.title = None

    def picture_size(self, width, height):
        self.window.fit(width, height)

    def show(self, driver, state, media, duration, downloaded):
        # A looped player's media time is the time within its pass.
        self.window.show(driver.texture, float(media) / duration if duration else 0.0,
                         float(downloaded) / duration if duration else 0.0)
        flags = "".join([", paused" if driver.player.is_paused else "", ", looped" if driver.looped else ""])
        title = "%s - %s%s %.1f / %.1f s" % (self.name, state, flags, media / NS, duration / NS)
        if title != self.title:
            self.title = title
            self.window.set_title(title)

    def keys(self):
        return self.window.events()

    def close(self):
        self.window.close()


# ------------------------------------------------------------------ figures

def audio_output_lines():
    """What the audio output layer logged of the devices it opened or could
    not open ("audio output: ..."), each once, in order."""
    lines = []
    for facility, channel, _, text in quill.log_records():
        if facility == "platform" and channel == "Audio" and text.startswith("audio output: "):
            line = text[len("audio output: "):]
            if line not in lines:
                lines.append(line)
    return lines


def percentile(sorted_values, fraction):
    return sorted_values[min(len(sorted_values) - 1, int(fraction * len(sorted_values)))]


# ------------------------------------------------------------------- driving

class Driver(object):
    def __init__(self, options):
        self.options = options
        self.names = state_names()
        self.texture = None
        self.states = []
        self.errors = []
        self.last_update_count = 0
        self.tick_costs = []
        self.sheet = []
        self.spans = []
        self.av_offsets = []
        self.player = None
        self.sink = None
        self.looped = options.loop
        self.viewer = None
        self.seek_to = options.seek
        self.seek_target = None
        self.end_media = None

    def log(self, text):
        print("[%7.3f s] %s" % (time.time() - self.started, text))
        sys.stdout.flush()

    def on_state_change(self, player):
        name = self.names.get(player.state, str(player.state))
        self.states.append(name)
        self.log("state %s" % name)

    def on_error(self, player):
        try:
            player.validate()
        except _videoplayer.VideoPlayerError as error:
            self.errors.append(str(error))
            self.log("error: %s" % error)

    def on_create_textures(self, player, width, height):
        self.texture = prism.PrismTextureRes(width, height)
        player.bgra_texture = self.texture
        self.last_update_count = 0
        if self.viewer:
            self.viewer.picture_size(width, height)
        self.log("texture %dx%d" % (width, height))

    def open_player(self):
        """Initialises the player on a fresh stream of the file, as script
        does to start again or to change looping."""
        stream = quill.open_stream(self.options.file)
        if self.player is None:
            self.player = _videoplayer.VideoPlayer(stream, self.sink, 0, self.looped)
            self.player.on_state_change = self.on_state_change
            self.player.on_error = self.on_error
            self.player.on_create_textures = self.on_create_textures
            self.player.on_loop = lambda player: self.log("pass %d begins" % (player.loop_count + 1))
        else:
            self.player.__init__(stream, self.sink, 0, self.looped)

    def seek(self, target, why):
        self.player.seek(int(target))
        # What the texture took before the seek is not counted after it:
        # the contact sheet's next cell is a picture from after the seek.
        self.count_uploads()
        # Until the target's picture is written the player's media time is
        # still the old one; a key pressed meanwhile steps from the target.
        self.seek_target = int(target)
        self.spans = []
        self.log("%s: seek to %.3f s" % (why, target / NS))

    def key(self, name, state, media, duration):
        """Carries out a key of the window; False when it ends playing."""
        player = self.player
        if name in ("q", "escape", "close"):
            self.log("key %s: quit at %.3f s" % (name, media / NS))
            return False
        if name == "space":
            if player.is_paused:
                player.resume()
                self.log("key space: resume at %.3f s" % (media / NS))
            else:
                player.pause()
                self.log("key space: pause at %.3f s" % (media / NS))
        elif name in ("left", "right", "home") and duration:
            step = {"left": -Viewer.SEEK_STEP, "right": Viewer.SEEK_STEP, "home": None}[name]
            base = media if self.seek_target is None else self.seek_target
            if state == "DONE":
                base = duration  # from the end, wherever the last picture's time left the clock
            # A looped player seeks within the pass it plays.
            target = 0 if step is None else min(duration, max(0, base + step))
            if state in PLAYING_STATES:
                self.seek(target, "key " + name)
            else:
                # The player takes a seek only while it plays: one pressed
                # during another's buffering waits for it, and a finished
                # player is initialised again first, as script does.
                if state == "DONE":
                    self.open_player()
                self.seek_to = target / NS
                self.seek_target = target
                self.log("key %s: seek to %.3f s once playing" % (name, target / NS))
        elif name == "l":
            self.looped = not self.looped
            # Looping is an argument of Init: the player starts again on the
            # file and goes back to where it was once it plays.
            self.open_player()
            self.seek_to = media / NS if media else None
            self.log("key l: looping %s, initialised again at %.3f s" % ("on" if self.looped else "off", media / NS))
        elif name in ("up", "down", "m"):
            if self.sink is None:
                self.log("key %s: no sink, no sound (--sink none)" % name)
            elif name == "m":
                self.sink.mute = not self.sink.mute
                self.log("key m: %s" % ("muted" if self.sink.mute else "sound on"))
            else:
                step = Viewer.VOLUME_STEP if name == "up" else -Viewer.VOLUME_STEP
                self.sink.volume = max(0.0, min(1.0, round(self.sink.volume + step, 2)))
                self.log("key %s: volume %.1f" % (name, self.sink.volume))
        return True

    def count_uploads(self):
        """Pictures written into the texture since the last tick."""
        if self.texture is None:
            return 0
        count = self.texture.update_count
        new = count - self.last_update_count
        self.last_update_count = count
        return new

    def note_media_time(self, media_ns):
        if self.spans and self.spans[-1][1] <= media_ns <= self.spans[-1][1] + NS:
            self.spans[-1][1] = media_ns
        else:
            self.spans.append([media_ns, media_ns])  # start, or a jump (seek)

    def run(self, viewer):
        o = self.options
        self.viewer = viewer
        if o.sink != "none":
            if o.audio_device:
                os.environ["VP_AUDIO_DEVICE"] = o.audio_device
            if o.wav:
                os.environ["VP_AUDIO_WAV"] = os.path.abspath(o.wav)
            if o.sink == "sonar":
                import sonar
                self.sink = _videoplayer.SonarSink(sonar.GetDirectSoundPtr(), sonar.GetStreamPositionPtr(), 0)
            else:
                self.sink = _videoplayer.WaveOutAudioSink()
            self.sink.volume = o.volume
        self.open_player()
        player = self.player
        self.has_sink = self.sink is not None

        self.started = time.time()
        frame = 1.0 / HOST_FPS
        next_frame = self.started
        next_progress = self.started
        paused_until = None
        pause_pending = o.pause_at is not None
        duration = 0
        playing_seen = False
        sheet_marks = None
        limit = self.started + o.max_seconds if o.max_seconds else None

        while True:
            t0 = time.time()
            quill.tick()
            self.tick_costs.append(time.time() - t0)

            state = self.names.get(player.state)
            duration = duration or player.duration
            media = player.media_time
            playing = state in PLAYING_STATES
            playing_seen = playing_seen or playing
            if self.seek_to is not None and playing:
                target, self.seek_to = self.seek_to, None
                self.seek(target * NS, "start")
                continue
            if pause_pending and playing and media >= o.pause_at * NS:
                pause_pending = False
                player.pause()
                paused_until = time.time() + o.pause_for
                self.log("pause at %.3f s for %.1f s" % (media / NS, o.pause_for))
            if paused_until is not None and time.time() >= paused_until:
                paused_until = None
                player.resume()
                self.log("resume at %.3f s" % (player.media_time / NS))

            uploads = self.count_uploads()
            if uploads:
                self.seek_target = None
            if uploads and self.has_sink and playing:
                # How far the picture just written lies from the audio clock
                # is what a viewer sees as the A/V offset.
                self.av_offsets.append(player.get_statistics()["av_offset"] / NS)
            if state == "DONE":
                self.end_media = media if self.end_media is None else self.end_media
            else:
                self.end_media = None
            # The end counts too: the last picture falls due as DONE comes.
            if playing and not player.is_paused:
                self.note_media_time(media)
            elif state == "DONE":
                self.note_media_time(self.end_media)
            if uploads and duration:
                if sheet_marks is None:
                    span = duration - (int(o.seek * NS) if o.seek else 0)
                    first = int(o.seek * NS) if o.seek else 0
                    sheet_marks = [first + span * i // SHEET_PICTURES for i in range(SHEET_PICTURES)]
                while sheet_marks and media >= sheet_marks[0] and len(self.sheet) < SHEET_PICTURES:
                    sheet_marks.pop(0)
                    self.sheet.append(Thumbnail(self.texture, media))

            downloaded = player.downloaded_media_time
            if viewer:
                viewer.show(self, state, media if self.end_media is None else self.end_media, duration, downloaded)
                if not all(self.key(name, state, media, duration) for name in viewer.keys()):
                    break
            now = time.time()
            if not o.quiet and now >= next_progress:
                next_progress = now + 0.5
                print("  %-19s %7.3f s / %.3f s  downloaded %.3f s%s" % (
                    state, media / NS, duration / NS, downloaded / NS, "  paused" if player.is_paused else ""))
                sys.stdout.flush()
            # The window stays open at the end, for the keys to play again.
            if (state == "DONE" and not viewer) or self.errors:
                break
            if limit and now >= limit:
                self.log("stopping after %.1f s" % o.max_seconds)
                break
            next_frame += frame
            delay = next_frame - time.time()
            if delay > 0:
                time.sleep(delay)  # the host's frame pacing
            else:
                next_frame = time.time()  # a late frame: no catching up

        if viewer:
            viewer.close()
        self.finish(player, duration)
        del player
        self.player = None
        # Destruction hands the controller to a destroy thread; the host's
        # next frames reap it.
        deadline = time.time() + 5
        while time.time() < deadline and quill.tracked_blocks().get("PlayerData", (0, 0))[0]:
            quill.tick()
            time.sleep(frame)
        return 1 if self.errors else 0

    @staticmethod
    def why_silent(player):
        """Why a sink that every device took played nothing."""
        try:
            info = player.get_video_info()
        except _videoplayer.VideoPlayerError:
            return "the file's tracks were never read"
        if info["audioTrack"] < 0 or not info["audioCodec"]:
            return "the file has no audio track the player decodes"
        return "playing stopped before its sound began"

    def finish(self, player, duration):
        o = self.options
        if not os.path.isdir(o.out):
            os.makedirs(o.out)
        written = []
        if self.sheet:
            path = os.path.join(o.out, "contact-sheet.png")
            write_contact_sheet(path, self.sheet)
            written.append(path)
        stats = player.get_statistics()
        if self.texture is not None and stats["pictures_shown"]:
            path = os.path.join(o.out, "last.png")
            self.texture.save_png(path)
            written.append(path)
        for path in written:
            self.log("wrote %s" % path)

        played = sum(end - start for start, end in self.spans) / NS
        costs = sorted(self.tick_costs) or [0.0]
        print("summary:")
        print("  states:          %s" % " -> ".join(self.states))
        media = player.media_time if self.end_media is None else self.end_media
        print("  media time:      %.3f s of %.3f s" % (media / NS, duration / NS))
        print("  pictures shown:  %d of %d decoded" % (stats["pictures_shown"], stats["pictures_decoded"]))
        print("  pictures dropped: %d late in the decoder (a seek's skipped ones too), %d overtaken" % (
            stats["pictures_dropped_late"], stats["pictures_dropped_overtaken"]))
        print("  failed decodes:  %d, alpha %d" % (stats["decode_failures"], stats["alpha_decode_failures"]))
        print("  buffering:       %d times, %.3f s" % (stats["buffering_episodes"], stats["buffering_time"] / NS))
        print("  host ticks:      %d, cost median %.3f ms, worst %.3f ms; frame interval %.3f ms" % (
            len(self.tick_costs), costs[len(costs) // 2] * 1000, costs[-1] * 1000, stats["frame_interval"] / 1e6))
        outputs = audio_output_lines()
        # The engine sink hands its sound to the engine's mixer whether or
        # not a device plays it: only the device tells whether it was heard.
        import sonar  # the host's audio settings: why no device plays, if none does
        unheard = sonar.audio_device_failure()
        if self.has_sink and stats["audio_frames_played"] and not unheard:
            print("  audio played:    %.3f s, %d frames (%s%s)" % (
                played, stats["audio_frames_played"], "; ".join(outputs) or "device unknown",
                ", WAV " + o.wav if o.wav else ""))
            print("  audio ran dry:   %d" % stats["audio_ran_dry"])
            if self.av_offsets:
                offsets = sorted(abs(x) for x in self.av_offsets)
                signed = sorted(self.av_offsets)
                print("  A/V offset:      median %+.1f ms, 95th percentile %.1f ms, worst %.1f ms" % (
                    signed[len(signed) // 2] * 1000, percentile(offsets, 0.95) * 1000, offsets[-1] * 1000))
        elif not self.has_sink:
            print("  audio:           none (--sink none)")
        else:
            print("  audio:           none played (%s)" % (unheard or self.why_silent(player)))
        for error in self.errors:
            print("  error:           %s" % error)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description="Play a WebM file through _videoplayer.")
    parser.add_argument("file", nargs="?", default=os.path.join(here, "sample", "sample.webm"),
                        help="WebM file (default: the bundled sample)")
    parser.add_argument("--seek", type=float, metavar="T", help="seek to T seconds once playing")
    parser.add_argument("--loop", action="store_true", help="play looped (stop with --max-seconds or Ctrl-C)")
    parser.add_argument("--pause-at", type=float, metavar="T", help="pause at T seconds of media time")
    parser.add_argument("--pause-for", type=float, metavar="S", default=2.0,
                        help="stay paused S seconds of wall time (default 2)")
    parser.add_argument("--out", default="play-out", metavar="DIR", help="snapshot directory (default play-out)")
    parser.add_argument("--max-seconds", type=float, metavar="S",
                        help="stop after S seconds of wall time (default: 60, or 20 with --loop; "
                             "no limit with --window)")
    parser.add_argument("--quiet", action="store_true", help="no progress lines")
    parser.add_argument("--window", action="store_true",
                        help="show the pictures in a window as they play (keys: space pause/resume, left/right "
                             "seek 5 s, Home start, L looping, up/down volume, M mute, Q or Escape quit)")
    parser.add_argument("--sink", choices=("waveout", "sonar", "none"), default="waveout",
                        help="where the sound goes: a WaveOutAudioSink (default), the engine's audio module "
                             "through a SonarSink, or nowhere (the pictures play on the stopwatch)")
    parser.add_argument("--no-audio", action="store_const", dest="sink", const="none", help="the same as --sink none")
    parser.add_argument("--volume", type=float, metavar="V", help="the sink's volume, 0 to 1 (default 1)")
    parser.add_argument("--audio-device", choices=("auto", "alsa", "software"),
                        help="auto: ALSA when its default device opens, else the software device "
                             "(default: VP_AUDIO_DEVICE, else auto)")
    parser.add_argument("--wav", metavar="FILE", help="write what was played, as heard, to FILE")
    options = parser.parse_args()
    if options.volume is not None and options.sink == "none":
        parser.error("--volume sets the sink's volume: there is none with --sink none")
    if options.volume is None:
        options.volume = 1.0
    if not 0.0 <= options.volume <= 1.0:
        parser.error("--volume takes a value from 0 to 1")
    if options.max_seconds is None and not options.window:
        options.max_seconds = 20.0 if options.loop else 60.0
    if not os.path.isfile(options.file):
        parser.error("no such file: %s" % options.file)
    viewer = None
    if options.window:
        try:
            viewer = Viewer(options.file)
        except RuntimeError as error:
            print("play: --window needs a display: %s. Play without --window, or on a desktop." % error,
                  file=sys.stderr)
            return 2
    print("playing %s" % options.file)
    try:
        return Driver(options).run(viewer)
    except KeyboardInterrupt:
        return 130


if __name__ == "__main__":
    sys.exit(main())
