"""The segment can crash no one: on a file system without space the daemon
starts, serves, says why the segment is unavailable (log, /health, /metrics),
leaves no temporary file and publishes once space returns; a file system filled
during a run costs it nothing; a segment file removed or replaced by someone else
(or shrunk, which costs the daemon nothing: it writes its own copy into the file
with pwrite, never through a mapping) is noticed within a heartbeat, logged once
and published anew; one whose mode changed is written on.
"""

import errno
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from harness import REPO_ROOT, Daemon, SimUpstreamTestCase, wait_until

sys.path.insert(0, os.path.join(REPO_ROOT, "readers"))
import pelkd_time  # noqa: E402


def fill(directory, name="filler"):
    """Writes into directory until its file system has no space left."""
    fd = os.open(os.path.join(directory, name), os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    try:
        for _ in range(1024):  # a page a write: far more than the small file system holds
            try:
                os.write(fd, b"\0" * 4096)
            except OSError as e:
                if e.errno != errno.ENOSPC:
                    raise
                return
    finally:
        os.close(fd)
    raise AssertionError("%s never filled up" % directory)


HAMMER = os.environ.get("PELK_SEGMENT_HAMMER_BIN")
# The Python reader's counterpart of segment_hammer.c: one reader, reads for SECONDS.
PYTHON_HAMMER = """
import sys, time
sys.path.insert(0, sys.argv[3])
import pelkd_time
reader, reads, failures, safe = pelkd_time.Reader(sys.argv[1]), 0, 0, False
end = time.monotonic() + float(sys.argv[2])
while time.monotonic() < end:
    reads += 1
    try:
        safe = reader.read().safe_to_consume
    except pelkd_time.SegmentError:
        failures, safe = failures + 1, False
print("reads %d failures %d safe %d handed %d" % (reads, failures, safe, reader._follow != 0))
"""


def safe_reading(segment, pid):
    """Whether the segment at the path reads safe, written by pid."""
    try:
        with pelkd_time.Reader(segment) as reader:
            reading = reader.read()
    except pelkd_time.SegmentError:
        return False
    return reading.pid == pid and reading.safe_to_consume


class SegmentFaultsTest(SimUpstreamTestCase):
    def setUp(self):
        self.sim.reset()
        self.dir = tempfile.mkdtemp(prefix="pelkd-segment-faults-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def daemon(self, segment):
        return Daemon(self.sim.daemon_env(PELK_SEGMENT_PATH=segment,
                                          PELK_CACHE_FILE=os.path.join(self.dir, "cache.json"),
                                          PELK_USAGE_FILE=os.path.join(self.dir, "usage.json")))

    def small_file_system(self):
        """A 64 KiB tmpfs mounted for this test, or a skip when mounting is not allowed here."""
        mount_point = os.path.join(self.dir, "small")
        os.mkdir(mount_point)
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", mount_point],
                              capture_output=True, text=True)
        if done.returncode != 0:
            self.skipTest("cannot mount a small tmpfs here (needs root): " + done.stderr.strip())
        self.addCleanup(subprocess.run, ["umount", "-l", mount_point])
        return mount_point

    def assert_segment(self, d, status, available):
        self.assertEqual(d.doc("/health")["segment"], status)
        self.assertEqual(d.metrics()["pelk_segment_published"], available)

    def test_a_full_file_system_before_start_and_during_a_run(self):
        small = self.small_file_system()
        segment = os.path.join(small, "contract")
        fill(small)
        with self.daemon(segment) as d:
            d.wait_ready()
            unavailable = d.wait_for_log("segment_unavailable", 5)
            self.assertIn("No space left on device", unavailable["error"])
            self.assert_segment(d, "unavailable", 0)
            self.assertTrue(wait_until(lambda: d.doc("/health")["has_cache"], 10), d.describe())
            self.assertEqual(sorted(os.listdir(small)), ["contract.lock", "contract.sock", "filler"])
            # Tried again at every heartbeat, logged once.
            self.assertFalse(wait_until(lambda: len(d.logs("segment_unavailable")) > 1, 1.5))
            os.remove(os.path.join(small, "filler"))
            d.wait_for_log("segment_available", 5)
            self.assert_segment(d, "published", 1)
            reader = pelkd_time.Reader(segment)
            self.assertTrue(wait_until(lambda: reader.read().safe_to_consume, 5))
            # Its pages are reserved: filling the file system now takes nothing from it.
            fill(small)
            update = reader.read().update
            self.assertTrue(wait_until(lambda: reader.read().update >= update + 2, 5), d.describe())
            self.assertTrue(reader.read().safe_to_consume)
            self.assertIsNone(d.proc.poll())
            self.assertEqual(sorted(os.listdir(small)), ["contract", "contract.lock", "contract.sock", "filler"])
            reader.close()

    def test_a_segment_removed_or_replaced_is_published_anew(self):
        segment = os.path.join(self.dir, "contract")
        stranger = os.path.join(self.dir, "stranger")

        def remove():
            os.remove(segment)

        def replace():
            with open(stranger, "wb") as f:
                f.write(b"not a segment\n")
            os.rename(stranger, segment)

        def truncate():
            os.truncate(segment, 8)  # the daemon writes its own copy: no fault, a new file

        with self.daemon(segment) as d:
            d.wait_ready()
            self.assertTrue(wait_until(lambda: os.path.exists(segment), 5), d.describe())
            for name, fault in (("removed", remove), ("replaced", replace), ("truncated", truncate)):
                with self.subTest(name):
                    logged = len(d.logs("segment_replaced"))
                    fault()
                    self.assertTrue(wait_until(lambda: len(d.logs("segment_replaced")) == logged + 1, 3))
                    self.assertTrue(wait_until(lambda: safe_reading(segment, d.proc.pid), 10), d.describe())
                    self.assertFalse(wait_until(lambda: len(d.logs("segment_replaced")) > logged + 1, 1.2))
                    self.assert_segment(d, "published", 1)
            # Its mode changed: the daemon writes through the descriptor it holds.
            logged = len(d.logs("segment_replaced"))
            os.chmod(segment, 0)
            update = pelkd_time.Reader(segment).read().update
            self.assertTrue(wait_until(lambda: pelkd_time.Reader(segment).read().update >= update + 2, 5))
            self.assertEqual(len(d.logs("segment_replaced")), logged)
            self.assertIsNone(d.proc.poll())


    @unittest.skipUnless(HAMMER, "PELK_SEGMENT_HAMMER_BIN is not set (ctest sets it)")
    def test_readers_hammering_the_segment_survive_every_change_of_its_file(self):
        segment = os.path.join(self.dir, "contract")
        with self.daemon(segment) as d:
            d.wait_ready()
            self.assertTrue(wait_until(lambda: safe_reading(segment, d.proc.pid), 10), d.describe())
            hammers = [subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                       for argv in ([HAMMER, segment, "5", "--coarse"],
                                    ["python3", "-c", PYTHON_HAMMER, segment, "5", os.path.join(REPO_ROOT, "readers")])]
            time.sleep(0.5)
            for change in (lambda: os.truncate(segment, 8), lambda: os.chmod(segment, 0), lambda: os.remove(segment),
                           lambda: os.rename(self.stranger(), segment)):
                logged = len(d.logs("segment_replaced"))
                change()
                wait_until(lambda: len(d.logs("segment_replaced")) > logged, 1.5)
            for hammer, name in zip(hammers, ("C", "Python")):
                out, err = hammer.communicate(timeout=20)
                with self.subTest(reader=name):
                    # A reader killed by SIGBUS ends with a negative status.
                    self.assertEqual(hammer.returncode, 0, err)
                    self.assertRegex(out, r"^reads [1-9]\d* failures 0 safe 1 handed 1( outside 0 held \d+)?\n$")

    def stranger(self):
        path = os.path.join(self.dir, "stranger")
        with open(path, "wb") as f:
            f.write(b"not a segment\n")
        return path


if __name__ == "__main__":
    unittest.main()
