"""The file's tracks from script: get_tracks() and the new keys of
get_video_info(), and select_audio_track() heard through the WAV capture.
two-languages.webm beeps at each whole second in both of its audio tracks,
500 Hz in the Vorbis one and 1500 Hz in the Opus one, with a white picture at
each whole second: after a switch every beep heard is the new track's tone
and comes with its picture, on both sinks, after a seek and in a looped
file."""
import os

import quill
import sonar
import _videoplayer

import audiosupport as audio
import playersupport as support
from test_audio import AudioTestCase, ManualClockTestCase, PICTURE_INTERVAL

State = _videoplayer.State
NS = audio.NS
TWO_LANGUAGES = os.path.join(support.HERE, "fixtures", "two-languages.webm")
TONES = {0: 500.0, 1: 1500.0}  # audio track index -> the tone it beeps at


def sonar_sink():
    return _videoplayer.SonarSink(sonar.GetDirectSoundPtr(), sonar.GetStreamPositionPtr(), 0)


SINKS = [("waveout", _videoplayer.WaveOutAudioSink), ("sonar", sonar_sink)]


class TrackListTest(AudioTestCase):
    def test_tracks_and_video_info_of_each_chosen_track(self):
        # (audio_stream, the track chosen): one past the last plays the first,
        # and the info and the list say so.
        for audio_stream, chosen in ((0, 0), (1, 1), (2, 0)):
            player = _videoplayer.VideoPlayer(quill.open_stream(TWO_LANGUAGES), _videoplayer.WaveOutAudioSink(),
                                              audio_stream)
            support.tick_until(lambda: player.state > State.INITIAL_BUFFERING, "playback")
            tracks = player.get_tracks()
            self.assertEqual([(t["kind"], t["index"], t["number"], t["codec"], t["language"], t["name"])
                              for t in tracks],
                             [("video", 0, 1, u"V_VP8", u"und", u""),
                              ("audio", 0, 2, u"A_VORBIS", u"en", u"English"),
                              ("audio", 1, 3, u"A_OPUS", u"fr-CA", u"Fran\xe7ais")])
            self.assertEqual([(t["channels"], t["rate"]) for t in tracks[1:]], [(2, 48000), (2, 48000)])
            self.assertEqual([t["playing"] for t in tracks], [True, chosen == 0, chosen == 1], audio_stream)
            info = player.get_video_info()
            expected = {0: ("Vorbis", 2), 1: ("Opus", 2)}[chosen]
            self.assertEqual((info["audioTrack"], info["audioCodec"], info["audioChannels"], info["audioRate"]),
                             (chosen,) + expected + (48000,), audio_stream)
            self.assertEqual((info["videoCodec"], info["frameDuration"]), ("VP8", 33333333))
            self.assertAlmostEqual(info["frameRate"], 30.0, places=3)
            player = None

    def test_frame_rate_is_measured_without_a_default_duration(self):
        # (file, video codec, frame duration): the first has no
        # DefaultDuration (its 4 pictures at 5 fps), the second no video.
        cases = [(support.QUADRANTS, "VP9", 200000000), (os.path.join(support.FIXTURES, "audio-only.webm"), "", 0)]
        for path, codec, duration in cases:
            player = _videoplayer.VideoPlayer(quill.open_stream(path))
            support.tick_until(lambda: player.state == State.DONE, "the end of " + path)
            info = player.get_video_info()
            self.assertEqual((info["videoCodec"], info["frameDuration"]), (codec, duration), path)
            self.assertEqual(info["frameRate"], duration and 1e9 / duration, path)
            player = None

    def test_choice_is_kept_where_nothing_plays(self):
        # Without a sink, and once DONE: the choice changes what the info
        # tells, nothing raises, and the player goes as any other.
        two_audio = os.path.join(support.FIXTURES, "two-audio.webm")  # 1 s: Vorbis 44.1 kHz, then 22.05 kHz
        for sink, until in ((None, State.PLAYING), (_videoplayer.WaveOutAudioSink(), State.DONE)):
            player = _videoplayer.VideoPlayer(quill.open_stream(two_audio), sink)
            support.tick_until(lambda: player.state == until, "state %d" % until)
            player.select_audio_track(1)
            info = player.get_video_info()
            self.assertEqual((info["audioTrack"], info["audioRate"], info["audioChannels"]), (1, 22050, 1), until)
            self.assertEqual([t["playing"] for t in player.get_tracks()][1], False, until)
            support.tick_until(lambda: player.state == State.DONE, "the end")
            self.assertEqual(player.get_statistics()["buffering_episodes"], 0)
            player = None


class SwitchTest(ManualClockTestCase):
    def play_switching(self, sink, switches, until, looped=False, seek=None):
        """Plays two-languages.webm through `sink` on the manual clock,
        capturing what was heard. `switches` are (media s, audio track) in
        order, each made at the first host frame at or past its media time;
        `seek` a (media s, target s) made likewise before them. Runs until
        `until(player)`. Returns (host times of the switches, the beeps heard
        as (host time, tone), the white pictures' host times, the player's
        statistics, the media times read after every host frame, run on
        across a looped file's passes)."""
        capture = audio.Capture(audio.scratch("tracks.wav"))
        player = _videoplayer.VideoPlayer(quill.open_stream(TWO_LANGUAGES), sink, 0, looped)
        recorder = support.Recorder(player)
        loop = audio.ManualClockLoop(player, recorder)
        pending = list(switches)
        done, seeked, media_times = [], [], []

        def each():
            # A looped player's media time is that of its pass: the times
            # here run on across the passes.
            played = support.looped_time(player) if looped else player.media_time
            media_times.append(played)
            if seek and not seeked and played >= seek[0] * NS:
                seeked.append(True)
                player.seek(int(seek[1] * NS))
                return
            if pending and (not seek or seeked) and player.state == State.PLAYING and \
                    played >= pending[0][0] * NS:
                _, track = pending.pop(0)
                player.select_audio_track(track)
                done.append(quill.timestamp() / NS)
                self.assertTrue(player.get_tracks()[1 + track]["playing"])
        loop.run(lambda: until(player), 30.0, each=each)
        stats = player.get_statistics()
        rate, channels, values = capture.stop()
        self.assertEqual(recorder.errors, 0)
        self.assertEqual(pending, [])
        beeps = [(capture.start + t, audio.peak_frequency(rate, channels, values, t + 0.01))
                 for t in audio.onsets(rate, channels, values)]
        player = None
        return done, beeps, loop.flashes, stats, media_times

    def check_heard(self, what, first_track, done, switches, beeps, flashes):
        """Each beep is the tone of the track chosen when it was heard; those
        after a switch come within one picture interval of their picture."""
        heard = []
        for at, tone in beeps:
            chosen = first_track
            for host, (_, track) in zip(done, switches):
                if at >= host:
                    chosen = track
            heard.append((round(at - beeps[0][0], 2), chosen, tone))
            self.assertLess(abs(tone - TONES[chosen]), 50, "%s: beeps (s, track, Hz) %r" % (what, heard))
        after = [at for at, _ in beeps if at >= done[0]]
        offsets, unpaired = audio.pair_offsets(flashes, after)
        self.assertEqual(unpaired, [], "%s: beeps without a white picture: %r, pictures %r" % (what, after, flashes))
        self.assertLessEqual(max(abs(x) for x in offsets), PICTURE_INTERVAL, "%s: offsets %r" % (what, offsets))
        return after

    def test_switch_while_playing_is_heard_from_the_switch_with_its_pictures(self):
        switches = [(2.3, 1)]
        for name, make_sink in SINKS:
            done, beeps, flashes, stats, media_times = self.play_switching(
                make_sink(), switches, lambda player: player.state == State.DONE)
            after = self.check_heard(name, 0, done, switches, beeps, flashes)
            self.assertEqual(len(after), 3, "%s: the beeps at 3, 4 and 5 s: %r" % (name, beeps))
            # No seek and no stall: no buffering, the clock never went back.
            self.assertEqual(stats["buffering_episodes"], 0, name)
            back = [(a - b) / NS for a, b in zip(media_times, media_times[1:]) if b < a]
            self.assertEqual(back, [], "%s: the media time went back by %r s" % (name, back))

    def test_switches_both_ways_after_a_seek_and_across_a_loop_seam(self):
        # Looped: a seek to 3.6 s, Opus from 4.3 s, Vorbis again from 1.3 s
        # of the second pass (7.3 s on the clock that runs across passes).
        switches = [(4.3, 1), (7.3, 0)]
        start = []

        def until(player):
            start.append(quill.timestamp())
            return quill.timestamp() - start[0] > 7 * NS

        done, beeps, flashes, _, _ = self.play_switching(
            _videoplayer.WaveOutAudioSink(), switches, until, looped=True, seek=(1.2, 3.6))
        self.assertEqual(len(done), 2)
        after = self.check_heard("looped", 0, done, switches, beeps, flashes)
        # 5 s and the seam's 0 s in Opus, then 2 s and 3 s of the second
        # pass at least in Vorbis.
        self.assertGreaterEqual(len(after), 4, beeps)

    def test_switch_while_paused_is_silent_until_the_resume(self):
        # Paused at 1.5 s and switched; resumed a second later: the clock
        # stood meanwhile, and the next beep (2 s) is the new track's, heard
        # half a second after the resume.
        capture = audio.Capture(audio.scratch("tracks-paused.wav"))
        player = _videoplayer.VideoPlayer(quill.open_stream(TWO_LANGUAGES), _videoplayer.WaveOutAudioSink())
        recorder = support.Recorder(player)
        loop = audio.ManualClockLoop(player, recorder)
        paused, resumed = [], []

        def each():
            now = quill.timestamp() / NS
            if not paused and player.state == State.PLAYING and player.media_time >= 1.5 * NS:
                player.pause()
                player.select_audio_track(1)
                paused.append((now, player.media_time))
            elif paused and not resumed and now - paused[0][0] >= 1.0:
                self.assertEqual(player.media_time, paused[0][1])
                player.resume()
                resumed.append(now)
        loop.run(lambda: resumed and player.media_time >= 2.5 * NS, 10.0, each=each)
        rate, channels, values = capture.stop()
        self.assertEqual(recorder.errors, 0)
        beeps = [(capture.start + t, audio.peak_frequency(rate, channels, values, t + 0.01))
                 for t in audio.onsets(rate, channels, values)]
        during = [b for b in beeps if paused[0][0] <= b[0] < resumed[0]]
        self.assertEqual(during, [], "heard while paused: %r" % during)
        after = [(round(at - resumed[0], 3), tone) for at, tone in beeps if at >= resumed[0]]
        self.assertEqual(len(after), 1, after)
        self.assertLess(abs(after[0][0] - (2.0 - paused[0][1] / NS)), PICTURE_INTERVAL, after)
        self.assertLess(abs(after[0][1] - TONES[1]), 50, after)
        player = None
