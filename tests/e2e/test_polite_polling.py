"""An upstream that asks for a pause (429 or 503 with Retry-After) gets it, within
the documented bounds, and /health says when the next poll is due."""

import datetime
import email.utils
import time
import unittest

from harness import Daemon, SimUpstreamTestCase, wait_until

RETRY_SEC = 0.5   # PELK_HOLDOVER_RETRY_SEC: the shortest wait after a failure
CAP_SEC = 3.0     # PELK_MAX_RETRY_AFTER_SEC: the longest wait a Retry-After can impose


def parse_time(text):
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp()


class RetryAfterTest(SimUpstreamTestCase):
    def gap_after_refusal(self, status, retry_after, busy_client=False):
        """Starts a daemon whose first poll is refused with `status` and `retry_after`
        -> (seconds between that poll and the next, the failure's log entry, /health
        just after the refusal, the daemon's quota count after both polls)."""
        self.sim.reset()
        self.sim.clear_requests()
        self.sim.configure(script=[{"status": status, "headers": {"Retry-After": retry_after}}, {}])
        env = self.sim.daemon_env(PELK_HOLDOVER_RETRY_SEC=str(RETRY_SEC), PELK_MAX_RETRY_AFTER_SEC=str(CAP_SEC),
                                  PELK_IDLE_REFRESH_SEC="60", PELK_ACTIVE_REFRESH_SEC="60")
        with Daemon(env) as d:
            failure = d.wait_for_log("api_sync_failure")
            # The refresher records the end of its wait just after the failure's line.
            health = wait_until(lambda: (lambda h: h if h["next_poll_at"] else None)(d.doc("/health")), timeout=2)
            self.assertTrue(health, d.describe())
            if busy_client:
                # Clients asking for the time do not shorten the pause the upstream asked for.
                for _ in range(20):
                    d.get("/now")
                    time.sleep(0.05)
            d.wait_for_log("api_sync_success", timeout=CAP_SEC + 5)
            first, second = self.sim.requests("/time")[:2]
            return second["time"] - first["time"], failure, health, d.doc("/health")["requests_used"]

    def test_seconds_dates_and_huge_values_set_the_pause_within_the_cap(self):
        cases = [
            # name, status, Retry-After (made when the case starts), shortest and longest gap expected (seconds)
            ("seconds on 429", 429, lambda: "2", 1.9, 2.8),
            ("an HTTP date on 503", 503, lambda: email.utils.formatdate(time.time() + 3, usegmt=True), 1.4, 3.4),
            ("absurdly large, capped", 429, lambda: "99999999999999999999999", CAP_SEC - 0.1, CAP_SEC + 0.8),
        ]
        for name, status, make_retry_after, shortest, longest in cases:
            with self.subTest(name):
                retry_after = make_retry_after()
                gap, failure, health, used = self.gap_after_refusal(status, retry_after, busy_client=True)
                self.assertGreaterEqual(gap, shortest)
                self.assertLessEqual(gap, longest)
                self.assertEqual(failure["retry_after"], retry_after)
                self.assertGreaterEqual(failure["retry_wait_sec"], shortest - 0.5)
                # /health names the end of the pause.
                due_in = parse_time(health["next_poll_at"]) - parse_time(health["now"])
                self.assertGreater(due_in, shortest - 1.0)
                self.assertLessEqual(due_in, longest)
                # Every reply is a request that left the host: both count.
                self.assertEqual(used, 2)

    def test_negative_or_malformed_values_leave_the_usual_retry(self):
        for name, retry_after in (("negative", "-5"), ("malformed", "soon, please"), ("fraction", "1.5"),
                                  ("date in another form", "Sunday, 06-Nov-94 08:49:37 GMT")):
            with self.subTest(name):
                gap, failure, _, used = self.gap_after_refusal(503, retry_after)
                self.assertGreaterEqual(gap, RETRY_SEC - 0.05)
                self.assertLess(gap, RETRY_SEC + 0.9)
                self.assertEqual(failure["retry_wait_sec"], RETRY_SEC)
                self.assertEqual(used, 2)


if __name__ == "__main__":
    unittest.main()
