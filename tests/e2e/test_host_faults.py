"""Honest time when the host or the upstream misbehaves: a failing upstream under a
busy client is retried at a bounded rate; after an upstream jump, an offset left
inside the deadband or a step of the daemon's wall clock, a safe contract is within
its uncertainty_ms of the upstream's time.

The wall clock is stepped for the daemon alone, by a preloaded library that shifts
its CLOCK_REALTIME by the seconds in a file; the host's clocks are never changed.
Suspends are driven through the clock seam in the unit tests.
"""

import datetime
import json
import os
import shutil
import tempfile
import time
import unittest

from harness import Daemon, SimUpstreamTestCase, wait_until

# Long enough that no timed poll happens during a test unless the test asks for it.
QUIET = "60"
PELK_MINUS_UTC = 37.0  # the simulated upstream's default


def parse_time(text):
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp()


class HonestContractMixin:
    def assert_honest(self, d, offset):
        """One /contract: a safe one is within uncertainty_ms of the upstream's time
        (PELK = UTC + offset), the bound is positive, valid_until within 45 s of serving."""
        before = time.time()
        contract = d.doc("/contract")
        after = time.time()
        self.assertEqual(contract["operational_bound_ms"], contract["uncertainty_ms"])
        if contract["pelk_time"] is None:
            self.assertIsNone(contract["uncertainty_ms"], contract)  # no time, no bound
            return contract
        self.assertGreaterEqual(contract["uncertainty_ms"], 1.0, contract)
        if contract["safe_to_consume"]:
            upstream = (before + after) / 2 + offset
            off_ms = abs(parse_time(contract["pelk_time"]) - upstream) * 1000.0
            slack_ms = (after - before) / 2 * 1000.0 + 20.0
            self.assertLessEqual(off_ms, contract["uncertainty_ms"] + slack_ms, contract)
        self.assertLessEqual(parse_time(contract["valid_until"]), parse_time(contract["local_serve_time"]) + 45.0,
                             contract)
        return contract


class RetryStormTest(SimUpstreamTestCase):
    def test_busy_client_against_a_failing_upstream_gets_one_request_per_retry_interval(self):
        retry_sec = 1.5
        self.sim.reset()
        self.sim.clear_requests()
        self.sim.configure(script=[{}, {"status": 503}])  # one good reply, then failures
        # The sync is stale for the wake-up after 1 s; the client stays busy throughout.
        env = self.sim.daemon_env(PELK_ACTIVE_REFRESH_SEC="1", PELK_IDLE_REFRESH_SEC=QUIET,
                                  PELK_HOLDOVER_RETRY_SEC=str(retry_sec))
        with Daemon(env) as d:
            d.wait_ready()
            d.wait_for_log("api_sync_success")
            deadline = time.monotonic() + 6.0
            for _ in range(2000):
                if time.monotonic() >= deadline:
                    break
                d.get("/contract")
                d.get("/now")
                time.sleep(0.01)
            failing = self.sim.requests("/time")[1:]
            self.assertGreaterEqual(len(failing), 3, d.describe())
            self.assertLessEqual(len(failing), 1 + 6.0 / retry_sec)
            gaps = [b["time"] - a["time"] for a, b in zip(failing, failing[1:])]
            self.assertGreaterEqual(min(gaps), retry_sec - 0.02, gaps)
            # The clients' wake-ups still label the polls they waited for.
            triggers = {e["sync_trigger"] for e in d.logs("api_sync_failure")[1:]}
            self.assertLessEqual(triggers, {"client_contract", "client_now"})
            self.assertTrue(triggers)


class KnownOffsetTest(HonestContractMixin, SimUpstreamTestCase):
    def test_upstream_jump_drip_or_deadband_offset_counts_in_the_bound(self):
        cases = [
            # name, upstream behaviour after the first sync, polls in all, PELK - UTC, mode at the end
            ("upstream an hour ahead", {"pelk_offset_sec": PELK_MINUS_UTC + 3600.0}, 2,
             PELK_MINUS_UTC + 3600.0, "REJOIN"),
            ("upstream an hour behind", {"pelk_offset_sec": PELK_MINUS_UTC - 3600.0}, 2,
             PELK_MINUS_UTC - 3600.0, "REJOIN"),
            ("offset inside the deadband", {"pelk_offset_sec": PELK_MINUS_UTC + 0.2}, 2,
             PELK_MINUS_UTC + 0.2, "LIVE"),
            # A reply drip-fed over 2.5 s is that stale when it lands; the prompt one after
            # it is slewed towards.
            ("drip-fed reply, then a prompt one", {"script": [{"chunk_delay_sec": 0.5}, {}]}, 3,
             PELK_MINUS_UTC, "REJOIN"),
        ]
        for name, behaviour, polls, offset, mode in cases:
            with self.subTest(name):
                self.sim.reset()
                self.sim.clear_requests()
                # Polls 3 s apart, inside the 4.5 s holdover threshold: a prompt reply measures.
                env = self.sim.daemon_env(PELK_IDLE_REFRESH_SEC="3", PELK_ACTIVE_REFRESH_SEC="3",
                                          PELK_HOLDOVER_RETRY_SEC=QUIET)
                with Daemon(env) as d:
                    d.wait_ready()
                    d.wait_for_log("api_sync_success")
                    self.sim.configure(**behaviour)
                    d.wait_for_log("api_sync_success", timeout=15, predicate=lambda e: e["requests_used"] == polls)
                    contract = self.assert_honest(d, offset)
                    self.assertEqual((contract["mode"], contract["safe_to_consume"]), (mode, True), contract)


class ShiftedWallClockMixin:
    """Daemons whose wall clock the test steps, with their files in a folder of the test."""

    def setUp(self):
        self.files = tempfile.mkdtemp(prefix="pelkd-e2e-wall-")
        self.addCleanup(shutil.rmtree, self.files, True)
        self.shift_file = os.path.join(self.files, "wall_shift_sec")
        self.step_wall(0.0)
        self.sim.reset()
        self.sim.clear_requests()

    def step_wall(self, seconds):
        with open(self.shift_file, "w") as f:
            f.write(repr(seconds))

    def wait_for_cache_file(self, contract):
        """The cache file is rewritten after a contract, in its own time: waits until it holds this one."""
        path = os.path.join(self.files, "cache.json")
        deadline = time.monotonic() + 10.0
        for _ in range(500):
            try:
                with open(path) as f:
                    if json.load(f).get("contract_sequence", 0) >= contract["monotonic_sequence"]:
                        return
            except (OSError, ValueError):
                pass
            if time.monotonic() > deadline:
                break
            time.sleep(0.02)
        self.fail("the cache file never held contract %d" % contract["monotonic_sequence"])

    def daemon(self, **settings):
        library = os.environ.get("PELKD_WALL_CLOCK_SHIFT_LIB")
        if not library:
            self.skipTest("PELKD_WALL_CLOCK_SHIFT_LIB is not set (ctest sets it)")
        return Daemon(self.sim.daemon_env(
            LD_PRELOAD=library, PELKD_TEST_WALL_SHIFT_FILE=self.shift_file,
            ASAN_OPTIONS="verify_asan_link_order=0",
            PELK_CACHE_FILE=os.path.join(self.files, "cache.json"),
            PELK_USAGE_FILE=os.path.join(self.files, "usage.json"), **settings))


class WallClockStepTest(ShiftedWallClockMixin, HonestContractMixin, SimUpstreamTestCase):
    def test_wall_clock_set_back_neither_freshens_the_sync_nor_hides_an_outage(self):
        # One good reply, then the upstream fails; polls 1 s apart, holdover after 1.5 s.
        self.sim.configure(script=[{}, {"status": 503}])
        with self.daemon(PELK_IDLE_REFRESH_SEC="1", PELK_ACTIVE_REFRESH_SEC="1", PELK_HOLDOVER_RETRY_SEC="1") as d:
            d.wait_ready()
            d.wait_for_log("api_sync_success")
            self.step_wall(-3600.0)
            contract = self.assert_honest(d, PELK_MINUS_UTC)
            self.assertGreaterEqual(contract["cache_age_seconds"], 0.0)
            status = wait_until(lambda: d.doc("/health")["status"] == "holdover", timeout=5)
            self.assertTrue(status, "a stepped-back wall clock hid the outage: %s" % d.doc("/health"))
            contract = self.assert_honest(d, PELK_MINUS_UTC)
            self.assertEqual((contract["mode"], contract["safe_to_consume"]), ("HOLDOVER", True), contract)

    def test_reboot_with_the_wall_clock_behind_the_last_sync_waits_for_a_sample(self):
        quiet = dict(PELK_IDLE_REFRESH_SEC=QUIET, PELK_ACTIVE_REFRESH_SEC=QUIET, PELK_HOLDOVER_RETRY_SEC=QUIET)
        with self.daemon(**quiet) as first:
            first.wait_ready()
            first.wait_for_log("api_sync_success")
            contract = first.doc("/contract")
            self.assertEqual(contract["monotonic_sequence"], 1)
            self.wait_for_cache_file(contract)
        # Down a moment across a reboot (another boot id in the cache file), and the
        # wall clock went back an hour meanwhile; the upstream is slow.
        mark_other_boot(os.path.join(self.files, "cache.json"))
        self.step_wall(-3600.0)
        self.sim.configure(delay_sec=2.0)
        with self.daemon(**quiet) as second:
            second.wait_ready()
            contract = self.assert_honest(second, PELK_MINUS_UTC)
            self.assertEqual((contract["mode"], contract["safe_to_consume"]), ("WARMING", False), contract)
            # The first daemon was killed: its reserved numbers are skipped, never handed out again.
            self.assertGreater(contract["monotonic_sequence"], 1, contract)
            second.wait_for_log("api_sync_success")
            contract = self.assert_honest(second, PELK_MINUS_UTC)
            self.assertEqual((contract["mode"], contract["safe_to_consume"]), ("LIVE", True), contract)


def mark_other_boot(cache_path):
    """Makes the cache file look written in another boot, as after a reboot."""
    with open(cache_path) as f:
        document = json.load(f)
    document["boot_id"] = "00000000-0000-0000-0000-000000000000"
    with open(cache_path, "w") as f:
        json.dump(document, f)


if __name__ == "__main__":
    unittest.main()
