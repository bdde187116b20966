"""docs/script-guide.md against the module: its example script runs as
written, and every name the module registers (classes, methods,
properties, callbacks, states, the exception, the keys of the dicts it
answers) is in it."""
import os
import re
import subprocess
import sys
import unittest

import audiosupport as audio
import playersupport as support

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
    player, _ = support.open_player(support.QUADRANTS)
    support.tick_until(lambda: player.state >= support.State.INITIAL_BUFFERING, "the metadata")
    for name in player.get_video_info():
        names[name] = "get_video_info()"
    for name in player.get_statistics():
        names[name] = "get_statistics()"
    player = None
    support.reap()
    return names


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


if __name__ == "__main__":
    unittest.main()
