#!/usr/bin/env python3
"""One EventFile of the Python package shared as programs share it: by
Python threads, and by a parent and the children it forked after opening
it. Each does locked updates of one record (a counter in its Text12) while
the built eventswitch keeps switching the same record's Flag0. Every update
is kept, and the last switch's bit stands. And a call that waits for a lock
another process holds lets the other Python threads run meanwhile.

Run with PYTHONPATH naming the build's package (BUILD/python) and
EVENTSWITCH_PROGRAM the built eventswitch.
"""
import os
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

import eventfile

RECORDS = 4
COUNTED = 2  # the record every process and thread updates and switches
WORKERS = 4
UPDATES = 20000


def increment(record):
    record.text12 = str(int(record.text12) + 1)


class Switcher(threading.Thread):
    """Runs eventswitch on the counted record, YES and NO in turn, until stopped."""

    def __init__(self, node):
        super().__init__()
        self.node = node
        self.stopping = threading.Event()
        self.runs = 0
        self.failures = []
        self.last = None

    def run(self):
        while not self.stopping.is_set() or self.runs < 2:
            word = ("YES", "NO")[self.runs % 2]
            done = subprocess.run([os.environ["EVENTSWITCH_PROGRAM"], self.node, str(COUNTED), word],
                                  stdin=subprocess.DEVNULL, capture_output=True, start_new_session=True,
                                  timeout=60)
            if done.returncode != 0:
                self.failures.append((word, done.returncode, done.stderr))
            self.runs += 1
            self.last = word

    def finish(self):
        self.stopping.set()
        self.join()


class Sharing(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)
        self.node = os.path.join(self.dir, "node")
        os.makedirs(os.path.join(self.node, "NWORK"))
        with eventfile.open(self.node) as events:
            for n in range(1, RECORDS + 1):
                events.clear(n)
            events.update(COUNTED, lambda record: setattr(record, "text12", "0"))
        self.switcher = Switcher(self.node)

    def check(self, what, made, started):
        self.switcher.finish()
        elapsed = time.monotonic() - started
        with eventfile.open(self.node, read_only=True) as events:
            counted = events.read(COUNTED)
            others = [events.read(n) for n in range(1, RECORDS + 1) if n != COUNTED]
        kept = int(counted.text12)
        print("%s: %d updates made, %d kept, beside %d switches, in %.1f s"
              % (what, made, kept, self.switcher.runs, elapsed))
        self.assertEqual(self.switcher.failures, [])
        self.assertEqual(kept, made)
        self.assertEqual(counted.flag0, self.switcher.last == "YES")
        self.assertEqual(others, [eventfile.Record()] * (RECORDS - 1))

    def test_threads_sharing_one_file_lose_no_update(self):
        failures = []
        with eventfile.open(self.node) as events:
            def work():
                try:
                    for _ in range(UPDATES):
                        if not events.update(COUNTED, increment):
                            failures.append("an update found no record")
                except eventfile.Error as error:
                    failures.append(str(error))

            threads = [threading.Thread(target=work) for _ in range(WORKERS)]
            started = time.monotonic()
            self.switcher.start()
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
        self.assertEqual(failures, [])
        self.check("%d threads, one EventFile" % WORKERS, WORKERS * UPDATES, started)

    def test_a_parent_and_its_children_sharing_one_file_lose_no_update(self):
        with eventfile.open(self.node) as events:
            started = time.monotonic()
            children = []
            for _ in range(WORKERS - 1):
                child = os.fork()
                if child == 0:
                    status = 1
                    try:
                        status = 0 if all(events.update(COUNTED, increment) for _ in range(UPDATES)) else 2
                    finally:
                        os._exit(status)
                children.append(child)
            # Started after the forks, so no child starts with a thread's lock held.
            self.switcher.start()
            for _ in range(UPDATES):
                self.assertTrue(events.update(COUNTED, increment))
            statuses = [os.waitstatus_to_exitcode(os.waitpid(child, 0)[1]) for child in children]
        self.assertEqual(statuses, [0] * len(children))
        self.check("a parent and %d children, one EventFile opened before fork" % len(children),
                   WORKERS * UPDATES, started)

    def test_a_call_waiting_for_a_lock_lets_other_threads_run(self):
        # A child holds the counted record's write lock for a second, inside
        # its change; meanwhile an update of the record waits in a thread.
        reader, writer = os.pipe()
        child = os.fork()
        if child == 0:
            os.close(reader)
            status = 1
            try:
                with eventfile.open(self.node) as events:
                    def hold(record):
                        os.write(writer, b"held")
                        time.sleep(1)

                    status = 0 if events.update(COUNTED, hold) else 2
            finally:
                os._exit(status)
        os.close(writer)
        with os.fdopen(reader, "rb") as told:
            self.assertEqual(told.read(4), b"held")
            with eventfile.open(self.node) as events:
                waiting = threading.Thread(target=events.update, args=(COUNTED, increment))
                started = last = time.monotonic()
                waiting.start()
                # The longest this thread was kept from running meanwhile.
                pause = 0.0
                while waiting.is_alive():
                    now = time.monotonic()
                    pause, last = max(pause, now - last), now
                waited = last - started
        self.assertEqual(os.waitstatus_to_exitcode(os.waitpid(child, 0)[1]), 0)
        print("an update waited %.2f s for a lock; another thread was held up for %.3f s at most"
              % (waited, pause))
        self.assertGreater(waited, 0.5)
        self.assertLess(pause, waited / 4)
        with eventfile.open(self.node, read_only=True) as events:
            self.assertEqual(events.read(COUNTED).text12, "1")


if __name__ == "__main__":
    unittest.main(verbosity=2)
