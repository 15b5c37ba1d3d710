"""A daemon killed with SIGKILL while clients are served, during forward and backward
slews, and started again in the same boot: nothing the new daemon serves, on /now or
/contract, lies below what the killed one served, and /contract counts the hold in
its bound. Each row kills a few times in turn (a bounded storm)."""

import datetime
import http.client
import json
import os
import shutil
import signal
import tempfile
import threading
import time
import sys
import unittest

from harness import REPO_ROOT, Daemon, SimUpstreamTestCase, wait_until

sys.path.insert(0, os.path.join(REPO_ROOT, "readers"))
import pelkd_time  # noqa: E402

PELK_MINUS_UTC = 37.0  # the simulated upstream's default
# Polls every 2 s: a restart that took longer than one and a half polls (a loaded host)
# would find the last sync in holdover, and a sample after a holdover re-anchors the
# model, the floor with it, as within one run.
FAST = {"PELK_IDLE_REFRESH_SEC": "2", "PELK_ACTIVE_REFRESH_SEC": "2", "PELK_HOLDOVER_RETRY_SEC": "0.3"}
KILLS_PER_ROW = 3
SERVE_SEC = 0.3  # clients run this long before each kill


def epoch_us(text):
    moment = datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))
    return (int(moment.replace(microsecond=0).timestamp()) * 10**6 + moment.microsecond)


class Clients:
    """One keep-alive client per path, each asking again as soon as it has an answer;
    .served holds every PELK time received whole, in microseconds."""

    def __init__(self, port, paths):
        self.served = []
        self._stop = threading.Event()
        self._lock = threading.Lock()
        self._threads = [threading.Thread(target=self._run, args=(port, path), daemon=True) for path in paths]
        for thread in self._threads:
            thread.start()

    def _run(self, port, path):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
        deadline = time.monotonic() + 20
        try:
            while not self._stop.is_set() and time.monotonic() < deadline:
                try:
                    conn.request("GET", path)
                    body = conn.getresponse().read().decode()
                except (OSError, http.client.HTTPException):
                    return  # the daemon was killed
                pelk = json.loads(body).get("pelk_time")
                if pelk:
                    with self._lock:
                        self.served.append(epoch_us(pelk))
        finally:
            conn.close()

    def stop(self):
        self._stop.set()
        for thread in self._threads:
            thread.join(10)
        return self.served


class CrashFloorTest(SimUpstreamTestCase):
    def setUp(self):
        self.sim.reset()
        self.addCleanup(self.sim.reset)
        self.dir = tempfile.mkdtemp(prefix="pelkd-crash-floor-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def daemon(self):
        at = lambda name: os.path.join(self.dir, name)  # noqa: E731
        return Daemon(self.sim.daemon_env(PELK_CACHE_FILE=at("cache.json"), PELK_USAGE_FILE=at("usage.json"),
                                          PELK_SEGMENT_PATH=at("contract"), **FAST))

    def test_no_restart_serves_below_what_a_killed_daemon_served(self):
        rows = [
            ("backward slew, /now clients", -2.0, ("/now", "/now")),
            ("backward slew, /contract clients", -2.0, ("/contract", "/contract")),
            ("backward slew, mixed clients", -2.0, ("/now", "/contract")),
            ("forward slew, mixed clients", 2.0, ("/now", "/contract")),
            ("no step, mixed clients", 0.0, ("/now", "/contract")),
        ]
        for name, step_sec, paths in rows:
            with self.subTest(name):
                self.setUp()
                killed_last = None  # the latest time the previous daemon served, us
                replies, closest_us = 0, None  # the closest any start came to the floor, us above it
                for kill in range(KILLS_PER_ROW + 1):
                    with self.daemon() as d:
                        d.wait_ready()
                        d.wait_for_log("api_sync_success" if kill == 0 else "daemon_start")
                        self.assertTrue(wait_until(lambda: d.doc("/now").get("pelk_time") is not None, 10))
                        clients = Clients(d.port, paths)
                        if kill == 0 and step_sec:
                            self.sim.configure(pelk_offset_sec=PELK_MINUS_UTC + step_sec)
                            d.wait_for_log("controlled_slew_started")
                        time.sleep(SERVE_SEC)
                        d.proc.send_signal(signal.SIGKILL)
                        d.proc.wait(10)
                        served = clients.stop()
                    self.assertTrue(served, "no reply before the kill")
                    replies += len(served)
                    if killed_last is not None:
                        self.assertGreaterEqual(min(served), killed_last, "%s, start %d: %d us below" % (
                            name, kill, killed_last - min(served)))
                        margin = min(served) - killed_last
                        closest_us = margin if closest_us is None else min(closest_us, margin)
                    killed_last = max(served)
                if os.environ.get("PELKD_FAULT_TABLE"):
                    print("| kill -9 x%d, %s | %d replies | first after a start %.3f ms above the last before |"
                          % (KILLS_PER_ROW, name, replies, closest_us / 1000.0))

    def test_after_a_restart_during_a_backward_slew_the_segment_says_what_the_contract_says(self):
        with self.daemon() as d:
            d.wait_ready()
            d.wait_for_log("api_sync_success")
            self.sim.configure(pelk_offset_sec=PELK_MINUS_UTC - 3.0)
            d.wait_for_log("controlled_slew_started")
            clients = Clients(d.port, ("/now",))
            time.sleep(SERVE_SEC)
            d.proc.send_signal(signal.SIGKILL)
            d.proc.wait(10)
            clients.stop()
        with self.daemon() as d, pelkd_time.Reader(os.path.join(self.dir, "contract")) as reader:
            d.wait_ready()
            self.assertTrue(wait_until(lambda: reader.read().pid == d.proc.pid, 10))
            held = 0
            for _ in range(20):
                first = reader.read()
                doc = d.doc("/contract")
                last = reader.read()
                if not (first.safe_to_consume and last.safe_to_consume and doc["safe_to_consume"]):
                    time.sleep(0.05)
                    continue
                # The contract's time, served at the floor, lies within the readers' bounds
                # around it: the segment's bound carries the floor's hold.
                served = epoch_us(doc["pelk_time"]) * 1000
                self.assertGreaterEqual(served, first.pelk_ns - first.uncertainty_ns, (doc, first))
                self.assertLessEqual(served, last.pelk_ns + last.uncertainty_ns, (doc, last))
                held = max(held, served - first.pelk_ns)
                time.sleep(0.05)
            self.assertGreater(held, 100_000_000, "the restart held no floor above the model")


if __name__ == "__main__":
    unittest.main()
