"""Helpers shared by the host's script tests."""
import os
import tempfile
import threading
import time


def scratch_dir():
    directory = os.environ.get('VP_SCRATCH_DIR') or tempfile.gettempdir()
    if not os.path.isdir(directory):
        os.makedirs(directory)
    return directory


def write_scratch(name, data):
    path = os.path.join(scratch_dir(), name)
    with open(path, 'wb') as f:
        f.write(data)
    return path


def wait_until(condition, timeout=10.0):
    """True as soon as condition() holds, False after `timeout` seconds."""
    deadline = time.time() + timeout
    while not condition():
        if time.time() > deadline:
            return False
        time.sleep(0.001)
    return True


class Worker(threading.Thread):
    """Runs fn() on a thread of its own; result or exception after join."""

    def __init__(self, fn):
        threading.Thread.__init__(self)
        self.daemon = True
        self.fn = fn
        self.result = None
        self.error = None
        self.done = threading.Event()

    def run(self):
        try:
            self.result = self.fn()
        except Exception as e:  # handed to the test thread
            self.error = e
        finally:
            self.done.set()
