"""Hostile input on the doors a process reads: files that are not regular files
(a FIFO, a link to /dev/zero, a huge file, a folder) at the cache or usage path,
and upstream replies that nest too deep, name a far-future time or carry an age
that is too old or does not read.

The daemon must start at once, report the load error, keep it visible while polls
fail, and keep answering every route with 200.
"""

import os
import shutil
import tempfile
import time
import unittest

from harness import Daemon, SimUpstreamTestCase, wait_until

FAST = {"PELK_IDLE_REFRESH_SEC": "0.3", "PELK_ACTIVE_REFRESH_SEC": "0.3", "PELK_HOLDOVER_RETRY_SEC": "0.3"}


def make_fifo(path):
    os.mkfifo(path)


def link_to_dev_zero(path):
    os.symlink("/dev/zero", path)


def huge_file(path):
    with open(path, "wb") as f:
        f.write(b"{}")
        f.truncate(100 * 1000 * 1000)


def folder(path):
    os.mkdir(path)


class FileKindsTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="pelk-hostile-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def check_start(self, make, which):
        """A daemon whose cache or usage path holds what make() puts there."""
        path = os.path.join(self.dir, "%s-%s.json" % (which, make.__name__))
        make(path)
        variable = "PELK_CACHE_FILE" if which == "cache" else "PELK_USAGE_FILE"
        started = time.monotonic()
        with Daemon({variable: path}) as d:
            d.wait_ready(timeout=5)
            self.assertLess(time.monotonic() - started, 5)
            event = d.wait_for_log("%s_load_failed" % which, timeout=2)
            self.assertEqual(event["level"], "WARN")
            health = d.doc("/health")
            self.assertTrue(health["last_error"].startswith("%s_load_error: " % which), health["last_error"])
            self.assertEqual(health["last_error"], "%s_load_error: %s" % (which, event["error"]))
            self.assertFalse(health["has_cache"])
            for route in ("/now", "/status", "/metrics"):
                self.assertEqual(d.get(route)[0], 200, route)
            # Polls without a key go on failing; the load error stays the one shown.
            d.wait_for_log("api_sync_skipped_missing_key")
            self.assertEqual(d.doc("/health")["last_error"], health["last_error"])
            # A contract has the cache file written (after its reply): a path that cannot
            # hold one then shows the save error, the latest failure, and the contract is not safe.
            self.assertFalse(d.doc("/contract")["safe_to_consume"])
            if which == "cache" and make is not huge_file:
                self.assertTrue(wait_until(lambda: d.doc("/health")["last_error"].startswith("cache_save_error: ")),
                                d.doc("/health")["last_error"])
            self.assertEqual(len(d.logs("%s_load_failed" % which)), 1)
            with open("/proc/%d/status" % d.proc.pid) as f:
                rss_kb = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
            self.assertLess(rss_kb, 200 * 1024, "the file was read beyond its limit")

    def test_files_that_are_not_small_regular_files_are_load_errors(self):
        for make in (make_fifo, link_to_dev_zero, huge_file, folder):
            for which in ("cache", "usage"):
                with self.subTest(kind=make.__name__, file=which):
                    self.check_start(make, which)


class HostileUpstreamTest(SimUpstreamTestCase):
    def setUp(self):
        self.sim.reset()
        self.sim.clear_requests()

    def test_deep_nesting_and_far_future_samples_are_failed_polls(self):
        deep = "[" * 100000 + "]" * 100000
        cases = [
            ("deep nesting", {"body": '{"pelk_time": "2026-01-01T00:00:00Z", "x": %s}' % deep}, "JSONDecodeError"),
            ("year 9999", {"pelk_time": "9999-12-31T23:59:59.000000Z"}, "InvalidTimestamp"),
            ("two years ahead", {"pelk_offset_sec": 2 * 365 * 86400.0}, "InvalidTimestamp"),
            # Read as 50 s through the spaces around it, not refused as unreadable.
            ("an Age beyond the live validity, spaced", {"headers": {"Age": " \t50 \t"}}, "StaleSample"),
            ("a list in one Age field", {"headers": {"Age": "5, 6"}}, "InvalidAge"),
        ]
        with Daemon(self.sim.daemon_env(**FAST)) as d:
            d.wait_ready()
            d.wait_for_log("api_sync_success")
            for name, behaviour, error_type in cases:
                with self.subTest(name):
                    since = len(d.logs())
                    self.sim.configure(**behaviour)
                    failure = d.wait_for_log("api_sync_failure", since=since)
                    self.assertEqual(failure["error_type"], error_type)
                    self.assertLess(len(d.doc("/health")["last_error"]), 300)
                    for route in ("/now", "/contract", "/health", "/status", "/metrics"):
                        self.assertEqual(d.get(route)[0], 200, route)
                    now_year = int(d.doc("/now")["pelk_time"][:4])
                    self.assertLess(now_year, 2100)
                    self.sim.reset()
                    since = len(d.logs())
                    d.wait_for_log("api_sync_success", since=since)
                    self.assertEqual(d.get("/contract")[0], 200)
                    self.assertIsNone(d.doc("/health")["last_error"])
            self.assertIsNone(d.proc.poll())


if __name__ == "__main__":
    unittest.main()
