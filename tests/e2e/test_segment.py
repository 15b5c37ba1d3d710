"""The shared segment against a live daemon: the C and Python readers agree with
/contract through every mode (warming, live, holdover, degraded, fail-closed,
guarded rejoin, rejoin with a slew), turn unsafe once the daemon is killed,
follow a restarted daemon, and fail with a clear code on a file that is not a
segment; their coarse readings hold the fine readings around them on a busy host
and turn unsafe when the reader's wall clock steps (as after a suspend); the
examples run against it."""

import datetime
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from harness import REPO_ROOT, Daemon, SimUpstreamTestCase, built, wait_until

sys.path.insert(0, os.path.join(REPO_ROOT, "readers"))
import pelkd_time  # noqa: E402

EXAMPLES = os.path.join(REPO_ROOT, "examples")
FAST = {"PELK_IDLE_REFRESH_SEC": "1", "PELK_ACTIVE_REFRESH_SEC": "1", "PELK_HOLDOVER_RETRY_SEC": "1",
        "PELK_CONTRACT_HOLDOVER_SOFT_SEC": "4", "PELK_CONTRACT_HOLDOVER_HARD_SEC": "7",
        "PELK_CONTRACT_REJOIN_GUARD_SEC": "3", "PELK_MAX_SLEW_RATE": "0.25"}
PELK_MINUS_UTC = 37.0


PELKD_TIME = built("PELKD_TIME_BIN", "pelkd-time")
HAMMER = built("PELK_SEGMENT_HAMMER_BIN", os.path.join("tests", "segment_hammer"))
# Fine, coarse, fine again for SECONDS (at most 2,000,000 times): the coarse readings
# whose time +- bound leaves out the time of either fine one when the three ran within
# a millisecond, as segment_hammer --coarse counts them.
PYTHON_COARSE_HAMMER = """
import sys, time
sys.path.insert(0, sys.argv[3])
import pelkd_time
reader, reads, outside, held = pelkd_time.Reader(sys.argv[1]), 0, 0, 0
end = time.monotonic() + float(sys.argv[2])
while time.monotonic() < end and reads < 2_000_000:
    before, coarse, after = reader.read(), reader.read_coarse(), reader.read()
    reads += 1
    if after.boot_ns - before.boot_ns <= 10**6:
        held += 1
        if (abs(before.pelk_ns - coarse.pelk_ns) > coarse.uncertainty_ns
                or abs(after.pelk_ns - coarse.pelk_ns) > coarse.uncertainty_ns):
            outside += 1
print("reads %d outside %d held %d safe %d" % (reads, outside, held, coarse.safe_to_consume))
"""
# What each hammer prints when no coarse reading missed and the last one's verdict is %d.
COARSE_HAMMER_LINES = {"C": r"^reads ([1-9]\d*) failures 0 safe %d handed 1 outside 0 held (\d+)\n$",
                       "Python": r"^reads ([1-9]\d*) outside 0 held (\d+) safe %d\n$"}
BUSY = "import time\nend = time.monotonic() + float(__import__('sys').argv[1])\nwhile time.monotonic() < end: pass"
C_EXAMPLE = built("PELK_SEGMENT_EXAMPLE_BIN", os.path.join("examples", "pelk_time_segment_example"))


def epoch_ns(text):
    moment = datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))
    return (int(moment.replace(tzinfo=datetime.timezone.utc).timestamp()) * 10**9 + moment.microsecond * 1000)


def run_pelkd_time(path, *options):
    done = subprocess.run([PELKD_TIME, "--json", *options, path], capture_output=True, text=True, timeout=10)
    return done.returncode, (json.loads(done.stdout) if done.stdout else None), done.stderr


@unittest.skipIf(PELKD_TIME is None, "pelkd-time is not built")
class SegmentAgreementTest(SimUpstreamTestCase):
    def setUp(self):
        self.sim.reset()
        self.dir = tempfile.mkdtemp(prefix="pelkd-segment-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.path = os.path.join(self.dir, "contract")

    def daemon(self, **overrides):
        return Daemon(self.sim.daemon_env(PELK_SEGMENT_PATH=self.path, **dict(FAST, **overrides)))

    def wait_contract_mode(self, d, mode, reason=None, timeout=30):
        ok = wait_until(lambda: (lambda c: c["mode"] == mode and reason in (None, c["reason"]))(d.doc("/contract")),
                        timeout, 0.2)
        self.assertTrue(ok, "no %s (%s) within %s s: %s" % (mode, reason, timeout, d.doc("/contract")))

    def assert_readers_agree(self, d, reader, mode):
        """Python, then C, then /contract, then Python again: the same verdict, the
        time within the contract's uncertainty of the readings around it."""
        for _ in range(30):  # a mode boundary may fall between the reads
            first = reader.read()
            code, c, _ = run_pelkd_time(self.path)
            doc = d.doc("/contract")
            last = reader.read()
            same = {first.mode, c["mode"], doc["mode"], last.mode} == {mode} and \
                {first.reason, c["reason"], doc["reason"], last.reason} == {doc["reason"]}
            if same and first.safe_to_consume == c["safe_to_consume"] == doc["safe_to_consume"] == \
                    last.safe_to_consume:
                break
            time.sleep(0.1)
        else:
            self.fail("readers never agreed on %s: python %s, C %s, /contract %s" % (mode, first, c, doc))
        self.assertEqual(code, 0 if doc["safe_to_consume"] else 1, c)
        if doc["pelk_time"] is None:
            # No time yet: neither reader makes one up from the boot clock.
            self.assertEqual((first.pelk_ns, first.uncertainty_ns, c["pelk_time"], c["uncertainty_ns"]),
                             (None, None, None, None), c)
            self.assertIn("no_time", first.unsafe_names())
            self.assertIn("no_time", c["unsafe_because"])
            return
        bound = round(doc["uncertainty_ms"] * 1e6)
        for name, value in (("/contract", epoch_ns(doc["pelk_time"])), ("C", c["pelk_time_ns"])):
            self.assertGreaterEqual(value, first.pelk_ns - bound, "%s while %s" % (name, mode))
            self.assertLessEqual(value, last.pelk_ns + bound, "%s while %s" % (name, mode))
        # The same terms, linear between the two readings (growth up, a slew's rest
        # down): the contract's bound, taken between them, lies between theirs, up
        # to its rounding to the nanosecond and three decimals of a millisecond.
        low, high = sorted((first.uncertainty_ns, last.uncertainty_ns))
        self.assertGreaterEqual(bound, low - 2000, mode)
        self.assertLessEqual(bound, high + 2000, mode)

    def test_readers_agree_with_the_contract_through_every_mode(self):
        self.sim.configure(status=503)
        with self.daemon() as d:
            d.wait_ready()
            self.assertTrue(wait_until(lambda: os.path.exists(self.path), 10), d.describe())
            reader = pelkd_time.Reader(self.path)
            steps = [
                ("WARMING", None, {}),
                ("LIVE", None, {"status": None}),
                ("HOLDOVER", None, {"status": 503}),
                ("DEGRADED", None, {}),
                ("FAIL_CLOSED", None, {}),
                ("REJOIN", "guarded_recovery_after_stale_holdover", {"status": None}),
                ("LIVE", None, {}),
                ("REJOIN", "controlled_rejoin_slew_active", {"pelk_offset_sec": PELK_MINUS_UTC + 2.0}),
            ]
            for mode, reason, behaviour in steps:
                with self.subTest(mode=mode, reason=reason):
                    if behaviour:
                        self.sim.configure(**behaviour)
                    self.wait_contract_mode(d, mode, reason)
                    self.assert_readers_agree(d, reader, mode)
            # The slew still to apply shows in both readers while it runs.
            self.assertNotEqual(reader.read().slew_remaining_ns, 0)
            reader.close()

    @unittest.skipIf(HAMMER is None, "segment_hammer is not built")
    def test_coarse_readings_hold_the_fine_readings_around_them_on_a_busy_host(self):
        # A coarse clock's tick comes late on a busy host: the bound must allow for it.
        seconds = 2
        with self.daemon() as d:
            d.wait_ready()
            self.wait_contract_mode(d, "LIVE")
            with pelkd_time.Reader(self.path) as reader:
                reader.read()
                record = reader._cached_words
            # The daemon publishes its allowance for the lag, at least twice the resolution.
            self.assertTrue((record[24] >> 24) & pelkd_time.FLAG_HAS_COARSE_LAG)
            self.assertGreaterEqual(record[26], pelkd_time._coarse_floor_ns())
            busy = [subprocess.Popen([sys.executable, "-c", BUSY, str(seconds + 2)]) for _ in range(os.cpu_count())]
            try:
                hammers = [subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                           for argv in ([HAMMER, self.path, str(seconds), "--coarse"],
                                        [sys.executable, "-c", PYTHON_COARSE_HAMMER, self.path, str(seconds),
                                         os.path.join(REPO_ROOT, "readers")])]
                for hammer, name in zip(hammers, ("C", "Python")):
                    out, err = hammer.communicate(timeout=30)
                    with self.subTest(reader=name):
                        self.assertEqual(hammer.returncode, 0, err)
                        self.assertRegex(out, COARSE_HAMMER_LINES[name] % 1)
                        # A preempted triple is rare: nearly all were held to the bound.
                        reads, held = re.match(COARSE_HAMMER_LINES[name] % 1, out).groups()
                        self.assertGreaterEqual(2 * int(held), int(reads))
            finally:
                for p in busy:
                    p.kill()
                    p.wait()

    @unittest.skipIf(HAMMER is None, "segment_hammer is not built")
    def test_coarse_readings_follow_a_suspend_and_see_a_wall_clock_step(self):
        # Both move the coarse wall clock from the coarse monotonic clock: the readers
        # measure their map onto the boot clock again. After a suspend their coarse
        # readings still hold their fine ones; after a step the clocks lie apart.
        library = os.environ.get("PELKD_WALL_CLOCK_SHIFT_LIB")
        if not library:
            self.skipTest("PELKD_WALL_CLOCK_SHIFT_LIB is not set (ctest sets it)")
        with self.daemon() as d:
            d.wait_ready()
            self.wait_contract_mode(d, "LIVE")
            for variable, seconds, safe in (("PELKD_TEST_WALL_SHIFT_FILE", "0", 1),
                                            ("PELKD_TEST_WALL_SHIFT_FILE", "3600", 0),
                                            ("PELKD_TEST_SUSPEND_FILE", "3600", 0)):
                with self.subTest(variable=variable, seconds=seconds):
                    shift_file = os.path.join(self.dir, "shift")
                    with open(shift_file, "w") as f:
                        f.write("0")
                    # The preload comes before a sanitizer's runtime, which would refuse that.
                    env = dict(os.environ, LD_PRELOAD=library, **{variable: shift_file},
                               ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0")
                    readers = [subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                               for argv in ([HAMMER, self.path, "1.3", "--coarse"],
                                            [sys.executable, "-c", PYTHON_COARSE_HAMMER, self.path, "1.3",
                                             os.path.join(REPO_ROOT, "readers")])]
                    time.sleep(0.6)  # maps measured before
                    with open(shift_file, "w") as f:
                        f.write(seconds)
                    for reader, name in zip(readers, ("C", "Python")):
                        out, err = reader.communicate(timeout=30)
                        with self.subTest(reader=name):
                            self.assertEqual(reader.returncode, 0, err)
                            self.assertRegex(out, COARSE_HAMMER_LINES[name] % safe)
                            self.assertGreater(int(re.match(COARSE_HAMMER_LINES[name] % safe, out).group(2)), 0)

    def test_a_killed_daemon_turns_readers_unsafe_and_a_new_one_is_followed(self):
        with self.daemon() as first:
            first.wait_ready()
            self.wait_contract_mode(first, "LIVE")
            reader = pelkd_time.Reader(self.path)
            self.assertTrue(wait_until(lambda: reader.read().safe_to_consume, 5))
            first.proc.send_signal(signal.SIGKILL)
            first.proc.wait(10)
            killed = time.monotonic()
            self.assertTrue(wait_until(lambda: not reader.read().safe_to_consume, 6, 0.05))
            self.assertLess(time.monotonic() - killed, pelkd_time.HEARTBEAT_LIMIT_NS / 1e9 + 1.5)
            self.assertEqual(reader.read().unsafe_names(), ["stale_heartbeat"])
            self.assertEqual(run_pelkd_time(self.path)[0], 3)
            with self.daemon() as second:
                second.wait_ready()
                self.assertTrue(wait_until(lambda: reader.read().pid == second.proc.pid, 10))
                self.assertTrue(wait_until(lambda: reader.read().safe_to_consume, 10))
                self.assertEqual(run_pelkd_time(self.path)[0], 0)
                # A limit below the bound (at least 1 ms) is not met; one above it is.
                for limit, status, unsafe in (("0.5", 1, ["over_limit"]), ("60000", 0, [])):
                    code, reading, _ = run_pelkd_time(self.path, "--max-uncertainty-ms", limit)
                    self.assertEqual((code, reading["unsafe_because"]), (status, unsafe), limit)
                for command in (["python3", os.path.join(EXAMPLES, "pelk_time_segment.py"), self.path],
                                [C_EXAMPLE, self.path]):
                    done = subprocess.run(command, capture_output=True, text=True, timeout=10)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.assertRegex(done.stdout, r"^\d+\.\d{9} \+/- \d+ ns\n$")
            reader.close()

    def test_a_file_that_is_no_segment_fails_with_a_clear_code(self):
        with self.daemon() as d:
            d.wait_ready()
            self.assertTrue(wait_until(lambda: os.path.exists(self.path), 10), d.describe())
        with open(self.path, "rb") as f:
            whole = f.read()
        cases = [
            ("missing", None, "no_segment"),
            ("empty", b"", "size"),
            ("truncated", whole[:100], "size"),
            ("oversized", whole + bytes(4096), "size"),
            ("foreign", b"#!/bin/sh\n" * 20, "foreign"),
            ("unknown major", whole[:8] + b"\x09" + whole[9:], "version"),
        ]
        for name, content, code in cases:
            with self.subTest(name):
                if os.path.exists(self.path):
                    os.unlink(self.path)
                if content is not None:
                    with open(self.path, "wb") as f:
                        f.write(content)
                with self.assertRaises(pelkd_time.SegmentError) as raised:
                    pelkd_time.Reader(self.path).read()
                self.assertEqual(raised.exception.code, code)
                status, out, err = run_pelkd_time(self.path)
                self.assertEqual((status, out), (3, None))
                self.assertTrue(err.startswith("pelkd-time: %s: " % self.path), err)
