"""docs/script-guide.md against the module: its example script runs as
written, and every name the module registers (classes, methods,
properties, callbacks, states, the exception, the keys of the dicts it
answers) is in it, and so is every error text a script call meets."""
import os
import re
import subprocess
import sys
import unittest

import audiosupport as audio
import playersupport as support

import quill
import sonar
import _videoplayer

GUIDE = os.path.join(support.ROOT, "docs", "script-guide.md")


def guide():
    with open(GUIDE) as text:
        return text.read()


def registered_names():
    """Every name script can reach in the module, by where it is found."""
    names = {}
    for name in dir(_videoplayer):
        if not name.startswith("__"):
            names[name] = "_videoplayer"
    for cls in (_videoplayer.VideoPlayer, _videoplayer.WaveOutAudioSink, _videoplayer.SonarSink):
        for name in list(cls.__dict__) + list(cls.__signatures__):
            if not name.startswith("__") or name == "__init__":
                names.setdefault(name, cls.__name__)
    for name in dir(_videoplayer.State):
        if name.isupper():
            names[name] = "State"
    player, _ = support.open_player(support.SAMPLE)  # video and audio tracks
    support.tick_until(lambda: player.state >= support.State.INITIAL_BUFFERING, "the metadata")
    for name in player.get_video_info():
        names[name] = "get_video_info()"
    for track in player.get_tracks():
        for name in track:
            names[name] = "get_tracks()"
    for name in player.get_statistics():
        names[name] = "get_statistics()"
    player = None
    support.reap()
    return names


def error_texts():
    """The text of each error a script call raises, by the call."""
    def failed(stream):
        player = _videoplayer.VideoPlayer(stream)
        recorder = support.Recorder(player)
        support.tick_until(lambda: recorder.errors, "on_error")
        return player

    def fixture(*path):
        return quill.open_stream(os.path.join(*path))

    def parsed(path):
        player = _videoplayer.VideoPlayer(quill.open_stream(path))
        support.tick_until(lambda: player.state > support.State.PARSING_METADATA, "the metadata")
        return player

    def refused(sink, other):
        """`other` for a second player while a first plays to `sink`."""
        first = _videoplayer.VideoPlayer(quill.open_stream(support.SAMPLE), sink)
        _videoplayer.VideoPlayer(quill.open_stream(support.SAMPLE), other)

    def engine_sink(channel=0, submit=None, position=None):
        return _videoplayer.SonarSink(sonar.GetDirectSoundPtr() if submit is None else submit,
                                      sonar.GetStreamPositionPtr() if position is None else position, channel)

    def moved():
        sink = engine_sink()
        player = _videoplayer.VideoPlayer(quill.open_stream(support.SAMPLE), sink)
        sink.__init__(sonar.GetDirectSoundPtr(), sonar.GetStreamPositionPtr(), 1)

    def volume():
        _videoplayer.WaveOutAudioSink().volume = 2

    def without_memory_for(tag):
        quill.fail_allocations(tag)
        try:
            _videoplayer.VideoPlayer(quill.open_stream(support.QUADRANTS))
        finally:
            quill.clear_allocation_failure()

    stalled = quill.throttled_stream(support.QUADRANTS, 0)
    calls = [
        lambda: _videoplayer.VideoPlayer(None),
        lambda: quill.create_without_init("_videoplayer", "VideoPlayer").get_video_info(),
        lambda: _videoplayer.VideoPlayer(stalled).get_video_info(),
        lambda: failed(quill.memory_stream("not WebM\n" * 64)).validate(),
        lambda: failed(fixture(support.FIXTURES, "corrupted.webm")).validate(),
        lambda: failed(fixture(support.HERE, "fixtures", "unknown-codec.webm")).validate(),
        lambda: failed(fixture(support.HERE, "fixtures", "huge-picture.webm")).validate(),
        lambda: without_memory_for("VideoPlayer.m_video"),
        lambda: without_memory_for("CreateVideoContainerParser/WebMParser"),
        lambda: parsed(support.SAMPLE).select_audio_track(1),
        lambda: parsed(support.SAMPLE).select_text_track(0),
        lambda: refused(*[_videoplayer.WaveOutAudioSink()] * 2),
        lambda: refused(engine_sink(1), engine_sink(1)),  # one engine channel, two sinks
        lambda: engine_sink(channel=4),
        lambda: engine_sink(submit=0),
        lambda: engine_sink(position=sonar.GetDirectSoundPtr()),
        moved,
        volume,
    ]
    texts = []
    try:
        for call in calls:
            try:
                call()
            except (RuntimeError, ValueError, IndexError, MemoryError) as error:
                texts.append(str(error))
            else:
                raise AssertionError("no error from the call on line %d" % call.__code__.co_firstlineno)
    finally:
        stalled.arrive_all()
    support.reap()
    return texts


class ScriptGuideTest(unittest.TestCase):
    def test_the_example_script_runs_as_written(self):
        blocks = re.findall(r"```python\n(.*?)```", guide(), re.S)
        self.assertEqual(len(blocks), 1, "one complete script")
        path = audio.scratch("cutscene.py")
        with open(path, "w") as script:
            script.write(blocks[0])
        environment = dict(os.environ, VP_AUDIO_DEVICE="software")
        process = subprocess.Popen([sys.executable, path, support.SAMPLE], env=environment, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT)
        output = process.communicate()[0]
        self.assertEqual(process.returncode, 0, output)
        for line in ("state PLAYING", "320x180, alpha 0, 6.003 s", "state DONE", "playing again at", "of pass 1",
                     "done"):
            self.assertIn(line, output)

    def test_every_registered_name_is_in_the_guide(self):
        text = guide()
        # As code (`name`, `name(...)`) or as a dict key ("name").
        missing = sorted("%s (%s)" % (name, where) for name, where in registered_names().items()
                         if not re.search(r'`%s[`(]|"%s"' % (re.escape(name), re.escape(name)), text))
        self.assertEqual(missing, [], "not in docs/script-guide.md: " + ", ".join(missing))

    def test_every_error_text_is_in_the_guide(self):
        text = " ".join(guide().split())
        missing = [error for error in error_texts() if '"%s"' % error not in text]
        self.assertEqual(missing, [], "not in docs/script-guide.md: " + "; ".join(missing))


if __name__ == "__main__":
    unittest.main()
