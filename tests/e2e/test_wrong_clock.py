"""A host whose clocks are wrong or disagree, made to happen for one daemon by the
preloaded wall-clock shift (the host's clocks are never touched) against the
simulated upstream, whose server certificate is valid from its start for 825 days:
a wall clock three years off lies outside it. Every safe contract is within its
uncertainty_ms of the upstream's time.
"""

import os
import time
import unittest

from harness import SimUpstreamTestCase
from test_host_faults import PELK_MINUS_UTC, QUIET, HonestContractMixin, ShiftedWallClockMixin, parse_time

THREE_YEARS_SEC = 3 * 365 * 86400.0
QUIET_POLLS = dict(PELK_IDLE_REFRESH_SEC=QUIET, PELK_ACTIVE_REFRESH_SEC=QUIET, PELK_HOLDOVER_RETRY_SEC=QUIET)


class WrongClockTest(ShiftedWallClockMixin, HonestContractMixin, SimUpstreamTestCase):
    def test_wall_clock_three_years_off_at_start_is_live_on_the_first_good_poll(self):
        for name, shift, behind in [("behind", -THREE_YEARS_SEC, True), ("ahead", THREE_YEARS_SEC, False)]:
            with self.subTest(name):
                self.step_wall(shift)
                with self.daemon(**QUIET_POLLS) as d:
                    d.wait_ready()
                    d.wait_for_log("api_sync_success")
                    contract = self.assert_honest(d, PELK_MINUS_UTC)
                    self.assertEqual((contract["mode"], contract["safe_to_consume"]), ("LIVE", True), contract)
                    self.assertEqual(d.doc("/health")["wall_clock_behind"], behind)
                    self.assertEqual(d.metrics()["pelk_wall_clock_behind"], 1 if behind else 0)
                    self.assertEqual(len(d.logs("wall_clock_behind")), 1 if behind else 0, d.describe())
                    self.wait_for_cache_file(contract)
                self.assertEqual(self.sim.tls_errors(), [])
                os.remove(os.path.join(self.files, "cache.json"))

    def test_wall_clock_behind_with_a_cache_file_serves_the_boot_clock_bridge(self):
        with self.daemon(**QUIET_POLLS) as first:
            first.wait_ready()
            first.wait_for_log("api_sync_success")
            self.wait_for_cache_file(first.doc("/contract"))
        self.step_wall(-THREE_YEARS_SEC)
        self.sim.configure(status=503)
        with self.daemon(**QUIET_POLLS) as second:
            second.wait_ready()
            contract = self.assert_honest(second, PELK_MINUS_UTC)
            self.assertTrue(contract["safe_to_consume"], contract)
            self.assertTrue(second.doc("/health")["wall_clock_behind"])

    def test_a_sample_below_the_trusted_bound_is_refused(self):
        old = time.time() - 3600.0
        with self.daemon(PELK_IDLE_REFRESH_SEC="1", PELK_ACTIVE_REFRESH_SEC="1", PELK_HOLDOVER_RETRY_SEC="1") as d:
            d.wait_ready()
            d.wait_for_log("api_sync_success")
            # An hour-old reply replayed: well within a year of the wall clock, below what the daemon knows.
            self.sim.configure(pelk_time=iso(old + PELK_MINUS_UTC), utc_time=iso(old))
            failure = d.wait_for_log("api_sync_failure", predicate=lambda e: e.get("error_type") == "BelowTrustedBound")
            self.assertEqual(failure["level"], "WARN")
            self.assert_honest(d, PELK_MINUS_UTC)

    def test_a_stale_anchor_keeps_its_latency_through_fast_failures(self):
        # Polls 3 s apart, holdover after 2 s: the drip-fed reply (about 4 s) steps the model.
        self.sim.configure(script=[{}, {"chunk_delay_sec": 0.8}, {"status": 503}])
        with self.daemon(PELK_IDLE_REFRESH_SEC="3", PELK_ACTIVE_REFRESH_SEC="3", PELK_HOLDOVER_RETRY_SEC="3",
                         PELK_CONTRACT_LIVE_VALID_SEC="2") as d:
            d.wait_ready()
            d.wait_for_log("api_sync_success")
            stale = d.wait_for_log("api_sync_success", timeout=15, predicate=lambda e: e["requests_used"] == 2)
            d.wait_for_log("api_sync_failure", timeout=10)
            contract = self.assert_honest(d, PELK_MINUS_UTC)
            self.assertGreaterEqual(contract["uncertainty_ms"], stale["api_latency_ms"], contract)
            self.assertLess(contract["api_latency_ms"], stale["api_latency_ms"], contract)

    def test_wall_clock_set_forward_while_running_widens_the_bound_and_polls_at_once(self):
        with self.daemon(**QUIET_POLLS) as d:
            d.wait_ready()
            d.wait_for_log("api_sync_success")
            self.sim.configure(status=503)
            self.step_wall(3600.0)  # what a boot clock that stopped for an hour looks like
            warning = d.wait_for_log("clock_disagreement", timeout=5)
            self.assertGreater(warning["disagreement_sec"], 3500.0)
            d.wait_for_log("api_sync_failure", timeout=5)
            contract = self.assert_honest(d, PELK_MINUS_UTC)
            self.assertGreaterEqual(contract["uncertainty_ms"], 3500.0 * 1000.0, contract)
            self.assertEqual(len(d.logs("clock_disagreement")), 1)

    def test_same_boot_restart_bridges_with_the_boot_clock(self):
        for name, shift in [("wall clock an hour ahead while down", 3600.0),
                            ("wall clock an hour behind while down", -3600.0)]:
            with self.subTest(name):
                self.step_wall(0.0)
                self.sim.configure(status=None)
                with self.daemon(**QUIET_POLLS) as first:
                    first.wait_ready()
                    first.wait_for_log("api_sync_success")
                    self.wait_for_cache_file(first.doc("/contract"))
                self.step_wall(shift)
                self.sim.configure(status=503)
                with self.daemon(**QUIET_POLLS) as second:
                    second.wait_ready()
                    contract = self.assert_honest(second, PELK_MINUS_UTC)
                    self.assertTrue(contract["safe_to_consume"], contract)

    def test_restart_mid_slew_never_serves_below_the_last_served(self):
        with self.daemon(**QUIET_POLLS) as first:
            first.wait_ready()
            first.wait_for_log("api_sync_success")
            self.wait_for_cache_file(first.doc("/contract"))
        with self.daemon(PELK_IDLE_REFRESH_SEC="2", PELK_ACTIVE_REFRESH_SEC="2", PELK_HOLDOVER_RETRY_SEC=QUIET) as second:
            second.wait_ready()
            second.wait_for_log("api_sync_success")
            # The upstream steps 2 s back: the next poll starts an 8 s slew, and the
            # served time stays above the upstream's meanwhile.
            self.sim.configure(pelk_offset_sec=PELK_MINUS_UTC - 2.0)
            second.wait_for_log("controlled_slew_started", timeout=6)
            contract = second.doc("/contract")
            self.wait_for_cache_file(contract)
            last_served = parse_served(contract)
        self.sim.configure(status=503)
        with self.daemon(**QUIET_POLLS) as third:
            third.wait_ready()
            contract = self.assert_honest(third, PELK_MINUS_UTC - 2.0)
            self.assertGreaterEqual(parse_served(contract), last_served, contract)


def iso(epoch):
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(epoch)) + ("%.6f" % (epoch % 1))[1:] + "Z"


def parse_served(contract):
    return parse_time(contract["pelk_time"])


if __name__ == "__main__":
    unittest.main()
