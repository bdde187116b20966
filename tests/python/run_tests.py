"""Runs the unittest cases of the given test files in one interpreter.

    python2.7 run_tests.py tests/python/host/test_streams.py [...]

Each file is loaded as a module of its own name; its directory goes first on
sys.path so that it can import helpers beside it. The exit status is 0 only
when every case passed; a crash of the interpreter (a sanitizer report
aborts it) fails the run as well.
"""
import imp
import os
import sys
import unittest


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


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
