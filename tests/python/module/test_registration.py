"""What import _videoplayer registers: attributes, the State enum, the
exception, and the VideoPlayer class's methods, properties and signatures."""
import os
import unittest

import playersupport as support

import quill
import _videoplayer

VideoPlayer = _videoplayer.VideoPlayer

STATES = [
    ("UNINITIALIZED", 0, "Player has not been properly initialized"),
    ("PARSING_METADATA", 1, "Player is receiving stream meta data"),
    ("INITIAL_BUFFERING", 2, "Player performs initial buffering of data"),
    ("PLAYING", 3, "Player is playing video"),
    ("BUFFERING", 4, "Player is buffering"),
    ("FINISHING_BUFFERING", 5, "Player performs after-buffering pause"),
    ("DONE", 6, "Player has finished playing video"),
]

METHODS = [
    ("__init__", ("None", ("IQuillStream| None", "IAudioSinkExposed| None", "int", "bool"), 3),
     "Initializes video player.\n\n:param stream: opened input stream to the video (needs to be a quill stream)\n"
     ":param audio_sink: audio sink object (no audio output if omitted)\n"
     ":param audio_stream: audio track index (0 if omitted)\n"
     ":param looped: if the playback is looped (False by default)\n"),
    ("pause", ("None", (), 0), "Pauses playback"),
    ("resume", ("None", (), 0), "Resumes playback after pausing"),
    ("seek", ("None", ("long",), 0),
     "Changes play position to a specified time\n:param time: seek time (from video start) in nanoseconds"),
    ("get_video_info", ("dict[basestring, int]", (), 0), ""),
    ("validate", ("None", (), 0), "Raises exception if any errors have occured during playback"),
    ("clear_textures", ("None", (), 0), "Clears channel textures to black"),
    ("select_text_track", ("None", ("int| None",), 0),
     "Chooses the text track whose cues caption and on_caption give\n"
     ":param track: index among the file's text tracks (0 for the first), or None for no captions"),
]

PROPERTIES = [
    ("state", "Current state of the player (read only). Member of State enum"),
    ("is_paused", "Is the playback paused (read only)"),
    ("bgra_texture", "BGRA8 output texture. Needs to be a valid prism.PrismTextureRes texture\n"
                     "with the size matching video size"),
    ("media_time", "Media playback time in nanoseconds"),
    ("duration", "Total media duration in nanoseconds"),
    ("downloaded_media_time", "Media time downloaded from input stream in nanoseconds"),
    ("audio_sink", "Audio sink object"),
    ("on_state_change", "Callback function that is called whenever video player state changes.\n"
                        "The function is called with single parameter which is the player instance"),
    ("on_error", "Callback function that is called whenever error occurs during asyncronous playback.\n"
                 "The function is called with single parameter which is the player instance"),
    ("on_create_textures", "Callback function that is called when video player needs to change output texture "
                           "sizes.\nThe function is called with arguments player_instance, (y_width, y_height), "
                           "(uv_width, uv_height)"),
    ("caption", "Text of the current cues of the chosen text track as the file has it, empty between cues "
                "(read only)"),
    ("text_track", "Index of the chosen text track, or None for no captions (read only)"),
    ("on_caption", "Callback function that is called when a cue of the chosen text track falls due.\n"
                   "The function is called with arguments player_instance, text, start, end (ns, times in the file)"),
]


class ModuleTest(unittest.TestCase):
    def test_attributes(self):
        for name in ("VideoPlayer", "WaveOutAudioSink", "State", "VideoPlayerError", "QuillWrapper"):
            self.assertTrue(hasattr(_videoplayer, name), name)

    def test_quill_wrapper_is_the_host_wrapper_type(self):
        self.assertTrue(isinstance(_videoplayer.QuillWrapper, type))
        self.assertTrue(issubclass(VideoPlayer, _videoplayer.QuillWrapper))

    def test_state_values_and_documentation(self):
        for name, value, doc in STATES:
            member = getattr(_videoplayer.State, name)
            self.assertEqual(member, value, name)
            self.assertEqual(member.__doc__, doc, name)

    def test_error_type(self):
        error = _videoplayer.VideoPlayerError
        self.assertTrue(issubclass(error, quill.StdRuntimeError))
        self.assertTrue(issubclass(error, RuntimeError))
        self.assertEqual(error.__name__, "VideoPlayerError")
        self.assertEqual(error.__module__, "_videoplayer")
        self.assertIs(getattr(_videoplayer, "VideoPlayerError"), error)


class VideoPlayerClassTest(unittest.TestCase):
    def test_method_documentation_and_signatures(self):
        signatures = VideoPlayer.__signatures__
        for name, signature, doc in METHODS:
            self.assertEqual(getattr(VideoPlayer, name).__doc__, doc, name)
            self.assertEqual(signatures[name], signature, name)

    def test_property_documentation(self):
        for name, doc in PROPERTIES:
            self.assertEqual(VideoPlayer.__dict__[name].__doc__, doc, name)

    def test_access_flags(self):
        player, _ = support.open_player(support.QUADRANTS)
        read_only = {"state": 0, "is_paused": False, "media_time": 0, "duration": 0,
                     "downloaded_media_time": 0, "audio_sink": None, "caption": u"", "text_track": None}
        for name, value in sorted(read_only.items()):
            with self.assertRaises(AttributeError, msg=name):
                setattr(player, name, value)

        callback = lambda *args: None  # noqa: E731
        for name in ("on_state_change", "on_error", "on_create_textures", "on_caption"):
            setattr(player, name, callback)
            self.assertIs(getattr(player, name), callback, name)
            setattr(player, name, None)
            self.assertIsNone(getattr(player, name), name)
        texture = support.prism.PrismTextureRes(4, 4)
        player.bgra_texture = texture
        self.assertIs(player.bgra_texture, texture)
        player.bgra_texture = None
        self.assertIsNone(player.bgra_texture)

    def test_property_values_of_a_new_player(self):
        player, _ = support.open_player(support.QUADRANTS)
        self.assertEqual(player.state, _videoplayer.State.PARSING_METADATA)
        self.assertIs(player.is_paused, False)
        self.assertIsNone(player.audio_sink)
        self.assertIsNone(player.bgra_texture)
        self.assertEqual((player.caption, player.text_track), (u"", None))
        for name in ("media_time", "duration", "downloaded_media_time"):
            self.assertTrue(isinstance(getattr(player, name), long), name)


class WaveOutAudioSinkClassTest(unittest.TestCase):
    def test_volume_and_mute_only_and_created_without_arguments(self):
        sink_type = _videoplayer.WaveOutAudioSink
        self.assertTrue(issubclass(sink_type, _videoplayer.QuillWrapper))
        self.assertEqual(dict(sink_type.__signatures__), {})
        own = [name for name in sink_type.__dict__ if not name.startswith("__")]
        self.assertEqual(sorted(own), ["mute", "volume"])
        sink = sink_type()
        self.assertEqual(support.live("WaveOutAudioSink"), 1)
        del sink
        self.assertEqual(support.live("WaveOutAudioSink"), 0)

    def test_a_player_holds_it_as_its_audio_sink(self):
        sink = _videoplayer.WaveOutAudioSink()
        player = VideoPlayer(quill.open_stream(support.QUADRANTS), sink)
        self.assertIs(player.audio_sink, sink)
        del player
        support.reap()


if __name__ == "__main__":
    unittest.main()
