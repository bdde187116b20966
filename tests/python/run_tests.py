"""Runs the unittest cases of the given test files in one interpreter.

    python2.7 run_tests.py tests/python/host/test_streams.py [...]

Each file is loaded as a module of its own name; its directory goes first on
sys.path so that it can import helpers beside it. The exit status is 0 only
when every case passed; a crash of the interpreter (a sanitizer report
aborts it) fails the run as well.

The cases run in a child interpreter whose output is passed on as it comes.
A case that writes nothing for CASE_LIMIT seconds is taken for stuck (a
host frame deadlocked in native code holds the interpreter lock, so nothing
inside that interpreter could notice): the child is killed and the run
fails, naming the case, whose name is the last thing printed.
"""
import imp
import os
import subprocess
import sys
import threading
import time
import unittest

CASE_LIMIT = 60.0
CHILD = "VP_RUN_TESTS_CHILD"


def load(path):
    directory = os.path.dirname(os.path.abspath(path))
    if directory not in sys.path:
        sys.path.insert(0, directory)
    name = os.path.splitext(os.path.basename(path))[0]
    return imp.load_source(name, path)


def main(paths):
    if not paths:
        sys.stderr.write(__doc__)
        return 2
    loader = unittest.TestLoader()
    suite = unittest.TestSuite(loader.loadTestsFromModule(load(p)) for p in paths)
    result = unittest.TextTestRunner(stream=sys.stdout, verbosity=2).run(suite)
    return 0 if result.wasSuccessful() else 1


def watch(paths):
    environment = dict(os.environ)
    environment[CHILD] = "1"
    child = subprocess.Popen([sys.executable, "-u", os.path.abspath(__file__)] + paths, env=environment,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    last_output = [time.time()]

    def forward():
        while True:
            data = os.read(child.stdout.fileno(), 4096)
            if not data:
                return
            last_output[0] = time.time()
            sys.stdout.write(data)
            sys.stdout.flush()

    reader = threading.Thread(target=forward)
    reader.daemon = True
    reader.start()
    # The reader ends when the child's output does; it is waited for until
    # the case in progress has been silent for CASE_LIMIT.
    while True:
        reader.join(max(0.1, CASE_LIMIT - (time.time() - last_output[0])))
        if not reader.is_alive():
            break
        if time.time() - last_output[0] > CASE_LIMIT:
            child.kill()
            child.wait()
            sys.stdout.write("\nrun_tests: the case above wrote nothing for %d s and was killed: it is stuck\n"
                             % CASE_LIMIT)
            return 1
    child.wait()
    return child.returncode if child.returncode >= 0 else 1


if __name__ == '__main__':
    if os.environ.get(CHILD):
        sys.exit(main(sys.argv[1:]))
    sys.exit(watch(sys.argv[1:]))
