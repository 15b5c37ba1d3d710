"""What operators' tools read: the metrics (through promtool), the Date field of
every reply, the uncertainty while there is no time, and the log as the journal
takes it (priority prefix, repeats left out, a line at an orderly stop)."""

import email.utils
import os
import shutil
import signal
import subprocess
import time
import unittest

from harness import Daemon, SimUpstreamTestCase, http_request, parse_metrics, wait_until

# No upstream behind this port, no key: the daemon never syncs.
NEVER_SYNCED = {"PELK_API_URL": "https://127.0.0.1:1/time", "PELK_HOLDOVER_RETRY_SEC": "60"}
# The one metric whose name is fixed by the reply format operators already scrape.
FIXED_NAME = "pelk_api_latency_ms"


def promtool_problems(text):
    """promtool's complaints about an exposition, those about the fixed name left out."""
    result = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True,
                            text=True, timeout=30)
    lines = [line for line in (result.stdout + result.stderr).splitlines() if line.strip()]
    return result.returncode, [line for line in lines if not line.startswith(FIXED_NAME + " ")]


class MetricsTest(SimUpstreamTestCase):
    @unittest.skipIf(shutil.which("promtool") is None, "promtool is not installed")
    def test_never_synced_then_live_exposition_passes_promtool_and_counts(self):
        with Daemon(NEVER_SYNCED) as d:
            d.wait_ready()
            contract = d.doc("/contract")
            self.assertIsNone(contract["uncertainty_ms"])
            self.assertIsNone(contract["operational_bound_ms"])
            _, _, text = d.get("/metrics")
            samples = parse_metrics(text)
            self.assertEqual(samples["pelk_never_synced"], 1)
            for absent in ("pelk_cache_age_seconds", "pelk_last_sync_timestamp_seconds",
                           "pelk_uncertainty_seconds", "pelk_api_latency_seconds"):
                self.assertNotIn(absent, samples)
            code, problems = promtool_problems(text)
            self.assertEqual(problems, [])
            self.assertIn(code, (0, 3))

        self.sim.reset()
        with Daemon(self.sim.daemon_env(PELK_IDLE_REFRESH_SEC="60", PELK_ACTIVE_REFRESH_SEC="60")) as d:
            d.wait_for_log("api_sync_success")
            for _ in range(3):
                d.get("/now")
            d.get("/no-such-path")
            d.get("/contract")
            contract = d.doc("/contract")
            _, _, text = d.get("/metrics")
            samples = parse_metrics(text)
            self.assertEqual(samples["pelk_never_synced"], 0)
            self.assertAlmostEqual(samples["pelk_last_sync_timestamp_seconds"], time.time(), delta=10)
            self.assertAlmostEqual(samples["pelk_uncertainty_seconds"] * 1000, contract["uncertainty_ms"], delta=5)
            self.assertAlmostEqual(samples["pelk_api_latency_seconds"] * 1000, samples[FIXED_NAME], places=3)
            self.assertEqual(samples['pelk_syncs_total{outcome="success"}'], 1)
            self.assertEqual(samples['pelk_syncs_total{outcome="http_error"}'], 0)
            self.assertEqual(samples["pelk_contracts_served_total"], 2)
            self.assertEqual(samples['pelk_http_requests_total{endpoint="/now",code="200"}'], 3)
            self.assertEqual(samples['pelk_http_requests_total{endpoint="/contract",code="200"}'], 2)
            self.assertEqual(samples['pelk_http_requests_total{endpoint="other",code="404"}'], 1)
            code, problems = promtool_problems(text)
            self.assertEqual(problems, [])
            self.assertIn(code, (0, 3))


class ReplyDateTest(unittest.TestCase):
    def test_every_reply_carries_the_current_date(self):
        with Daemon(NEVER_SYNCED) as d:
            d.wait_ready()
            for method, path, status in (("GET", "/now", 200), ("HEAD", "/health", 200), ("GET", "/nope", 404),
                                         ("POST", "/status", 405), ("HEAD", "/contract", 405)):
                with self.subTest(method=method, path=path):
                    got, headers, _ = http_request(d.port, method, path)
                    self.assertEqual(got, status)
                    date = email.utils.parsedate_to_datetime(headers["date"])
                    self.assertTrue(headers["date"].endswith(" GMT"), headers["date"])
                    self.assertAlmostEqual(date.timestamp(), time.time(), delta=2)


class JournalLogTest(unittest.TestCase):
    def test_priorities_for_the_journal_repeats_left_out_and_a_stop_line(self):
        d = Daemon({"PELK_API_URL": "https://127.0.0.1:1/time", "PELK_HOLDOVER_RETRY_SEC": "0.1",
                    "PELK_IDLE_REFRESH_SEC": "0.1", "PELK_ACTIVE_REFRESH_SEC": "0.1"})
        d.journal_stream = True
        with d:
            d.wait_ready()
            self.assertEqual(d.wait_for_log("daemon_start")["journal_priority"], 6)
            self.assertEqual(d.wait_for_log("api_sync_skipped_missing_key")["journal_priority"], 4)
            time.sleep(1.5)  # about 15 more skipped polls, within the first minute's window
            self.assertEqual(len(d.logs("api_sync_skipped_missing_key")), 3, d.describe())
            self.assertTrue(all(line.startswith("<") for line in d.lines), d.describe())
            d.signal(signal.SIGTERM)
            self.assertEqual(d.wait_exit(), 0)
            stop = d.wait_for_log("daemon_stop")
            self.assertEqual((stop["journal_priority"], stop["signal"]), (6, "SIGTERM"))

    def test_without_the_journal_lines_stay_plain_json(self):
        with Daemon(NEVER_SYNCED) as d:
            d.wait_ready()
            d.wait_for_log("daemon_start")
            d.signal(signal.SIGINT)
            self.assertEqual(d.wait_exit(), 0)
            self.assertEqual(d.wait_for_log("daemon_stop")["signal"], "SIGINT")
            self.assertTrue(all(line.startswith("{") for line in d.lines), d.describe())
            self.assertNotIn("journal_priority", d.logs()[0])


if __name__ == "__main__":
    unittest.main()
