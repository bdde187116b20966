"""Argument checking of the VideoPlayer bindings: count and type messages,
conversions, defaults, and the errors the members themselves report."""
import os
import unittest

import playersupport as support

import quill
import prism
import _videoplayer

VideoPlayer = _videoplayer.VideoPlayer


class ArgumentCountTest(unittest.TestCase):
    def setUp(self):
        self.stream = quill.open_stream(support.QUADRANTS)
        self.player = VideoPlayer(self.stream)

    def test_count_messages(self):
        p, s = self.player, self.stream
        cases = [
            (lambda: VideoPlayer(), "Function expects 4 arguments."),
            (lambda: VideoPlayer(s, None, 0, False, 1), "Function expects 1 arguments (3 optional)."),
            (lambda: p.__init__(), "Function expects 4 arguments."),
            (lambda: p.seek(), "Function expects 1 argument."),
            (lambda: p.seek(1, 2), "Function expects 1 argument (0 optional)."),
            (lambda: p.pause(1), "Function expects 0 arguments (0 optional)."),
            (lambda: p.resume(1), "Function expects 0 arguments (0 optional)."),
            (lambda: p.get_video_info(1), "Function expects 0 arguments (0 optional)."),
            (lambda: p.validate(1), "Function expects 0 arguments (0 optional)."),
            (lambda: p.clear_textures(1, 2), "Function expects 0 arguments (0 optional)."),
        ]
        for call, text in cases:
            with self.assertRaises(TypeError) as caught:
                call()
            self.assertEqual(str(caught.exception), text)

    def test_interface_mismatch_messages(self):
        p, s = self.player, self.stream
        texture = prism.PrismTextureRes(2, 2)
        cases = [
            (lambda: VideoPlayer(5), "Could not match argument 0 to expected type: struct IQuillStream."),
            (lambda: VideoPlayer(texture), "Could not match argument 0 to expected type: struct IQuillStream."),
            (lambda: VideoPlayer(s, 5), "Could not match argument 1 to expected type: struct IAudioSinkExposed."),
            (lambda: VideoPlayer(s, s), "Could not match argument 1 to expected type: struct IAudioSinkExposed."),
            # The first refusal ends the call: argument 1 is never looked at.
            (lambda: VideoPlayer(5, 5), "Could not match argument 0 to expected type: struct IQuillStream."),
            (lambda: setattr(p, "bgra_texture", s),
             "Could not match argument 2 to expected type: struct IPrismTextureRes."),
            (lambda: setattr(p, "bgra_texture", 7),
             "Could not match argument 2 to expected type: struct IPrismTextureRes."),
        ]
        for call, text in cases:
            with self.assertRaises(TypeError) as caught:
                call()
            self.assertEqual(str(caught.exception), text)

    def test_number_conversions_use_the_host_rules(self):
        s = self.stream
        with self.assertRaises(TypeError):
            VideoPlayer(s, None, "0")
        with self.assertRaises(OverflowError):
            VideoPlayer(s, None, -1)
        with self.assertRaises(TypeError):
            self.player.seek("1")
        with self.assertRaises(OverflowError):
            self.player.seek(-1)
        with self.assertRaises(OverflowError):
            self.player.seek(1 << 64)

    def test_accepted_forms(self):
        s = self.stream
        for args in [(s,), (s, None), (s, None, 1), (s, None, 0, True), (s, None, 4294967295, 1)]:
            player = VideoPlayer(*args)
            self.assertEqual(player.state, _videoplayer.State.PARSING_METADATA, args)
            self.assertIsNone(player.audio_sink)
        self.player.seek(0)
        self.player.seek((1 << 64) - 1)  # ignored while parsing, but a valid time
        self.assertIsNone(self.player.pause())
        self.assertIsNone(self.player.resume())
        self.assertIsNone(self.player.clear_textures())


class MemberErrorTest(unittest.TestCase):
    def test_every_member_error_text(self):
        # Each text the player's members report, with the exception it is
        # raised as.
        def uninitialised():
            # As engine code makes one: __init__ was never called.
            return quill.create_without_init("_videoplayer", "VideoPlayer")

        stalled = quill.throttled_stream(support.QUADRANTS, 0)

        def unparsed():
            return VideoPlayer(stalled)

        def without_memory_for(tag):
            quill.fail_allocations(tag)
            try:
                return VideoPlayer(quill.open_stream(support.QUADRANTS))
            finally:
                quill.clear_allocation_failure()

        def failed(stream):
            player = VideoPlayer(stream)
            recorder = support.Recorder(player)
            support.tick_until(lambda: recorder.errors, "on_error")
            return player

        def fixture(name):
            return quill.open_stream(os.path.join(support.FIXTURES, name))

        def parsed(name):
            player = VideoPlayer(fixture(name), _videoplayer.WaveOutAudioSink())
            support.tick_until(lambda: player.state > _videoplayer.State.PARSING_METADATA, "the metadata")
            return player
        no_such_track = "there is no audio track of that index: get_tracks() lists the file's tracks"
        VideoPlayerError = _videoplayer.VideoPlayerError
        cases = [
            (lambda: VideoPlayer(None), quill.StdValueError, "need a valid stream"),
            (lambda: uninitialised().get_video_info(), VideoPlayerError, "video not initialized"),
            (lambda: unparsed().get_video_info(), VideoPlayerError, "video information is not yet parsed"),
            (lambda: without_memory_for("VideoPlayer.m_video"), quill.StdMemoryError,
             "could not allocate the video controller"),
            (lambda: without_memory_for("CreateVideoContainerParser/WebMParser"), quill.StdMemoryError,
             "could not allocate the parser"),
            (lambda: failed(quill.memory_stream("not WebM\n" * 64)).validate(), VideoPlayerError,
             "video stream is invalid (could not read metadata)"),
            (lambda: failed(fixture("corrupted.webm")).validate(), VideoPlayerError, "video stream is corrupt"),
            (lambda: failed(quill.open_stream(os.path.join(support.HERE, "fixtures", "unknown-codec.webm"))).validate(),
             VideoPlayerError, "video codec is not supported"),
            (lambda: uninitialised().get_tracks(), VideoPlayerError, "video not initialized"),
            (lambda: unparsed().get_tracks(), VideoPlayerError, "video information is not yet parsed"),
            (lambda: uninitialised().select_audio_track(0), VideoPlayerError, "video not initialized"),
            (lambda: unparsed().select_audio_track(0), VideoPlayerError, "video information is not yet parsed"),
            (lambda: parsed("two-audio.webm").select_audio_track(2), IndexError, no_such_track),
            (lambda: parsed("video-only.webm").select_audio_track(0), IndexError, no_such_track),
            (lambda: parsed("two-audio.webm").select_audio_track(-1), OverflowError,
             "argument 0 is out of range for unsigned int (0 to 4294967295): -1"),
        ]
        try:
            for call, kind, text in cases:
                with self.assertRaises(kind) as caught:
                    call()
                self.assertEqual(str(caught.exception), text)
        finally:
            stalled.arrive_all()  # the stalled reader can stop

    def test_player_never_initialised_is_quiet(self):
        player = quill.create_without_init("_videoplayer", "VideoPlayer")
        self.assertEqual(player.state, _videoplayer.State.UNINITIALIZED)
        self.assertEqual((player.media_time, player.duration, player.downloaded_media_time), (0, 0, 0))
        self.assertFalse(player.is_paused)
        for call in (player.pause, player.resume, lambda: player.seek(1), player.validate, player.clear_textures):
            self.assertIsNone(call())
        quill.tick()

    def test_init_without_stream_is_a_value_error(self):
        with self.assertRaises(ValueError) as caught:
            VideoPlayer(None)
        self.assertEqual(str(caught.exception), "need a valid stream")
        self.assertTrue(isinstance(caught.exception, quill.StdValueError))

    def test_failed_reinit_keeps_the_player(self):
        player, recorder = support.open_player(support.QUADRANTS)
        with self.assertRaises(ValueError):
            player.__init__(None)
        support.tick_until(lambda: _videoplayer.State.DONE in recorder.states, "the video to play to the end")

    def test_reinit_replaces_the_controller(self):
        State = _videoplayer.State
        player = VideoPlayer(quill.open_stream(support.SAMPLE))
        recorder = support.Recorder(player)
        support.tick_until(lambda: player.state == State.PLAYING, "the sample playing")
        # Another stream while playing: the old controller goes to the reaper.
        stream = quill.open_stream(support.QUADRANTS)
        player.__init__(stream)
        self.assertEqual(player.state, State.PARSING_METADATA)
        support.tick_until(lambda: player.state == State.DONE, "the second file")
        self.assertEqual(player.get_video_info()["width"], 64)
        # The same stream again: its old reader stops before the new one
        # reads, from where script has put the stream.
        stream.seek(0)
        player.__init__(stream)
        self.assertEqual(player.state, State.PARSING_METADATA)
        support.tick_until(lambda: player.state == State.DONE, "the same stream again")
        self.assertIsNone(player.validate())
        self.assertEqual(recorder.states.count(State.DONE), 2)

    def test_video_info_before_and_after_metadata(self):
        stream = quill.throttled_stream(support.QUADRANTS, 0)
        player = VideoPlayer(stream)
        support.tick_for(0.05)
        with self.assertRaises(_videoplayer.VideoPlayerError) as caught:
            player.get_video_info()
        self.assertEqual(str(caught.exception), "video information is not yet parsed")
        stream.arrive_all()
        support.tick_until(lambda: player.state > _videoplayer.State.PARSING_METADATA, "the metadata")
        info = player.get_video_info()
        self.assertEqual((info["width"], info["height"], info["hasAlpha"]), (64, 32, 0))

    def test_video_info_reports_alpha(self):
        player = VideoPlayer(quill.open_stream(os.path.join(support.FIXTURES, "vp9-alpha-vorbis.webm")))
        support.tick_until(lambda: player.state > _videoplayer.State.PARSING_METADATA, "the metadata")
        self.assertEqual(player.get_video_info()["hasAlpha"], 1)


if __name__ == "__main__":
    unittest.main()
