"""Polling the upstream: success, every kind of failure, the key gate, the quota,
client wake-ups, transport security and a restart from the files.

The daemon runs against scripts/sim_upstream.py with short intervals.
"""

import ctypes
import datetime
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from harness import Daemon, SimUpstream, SimUpstreamTestCase, daemon_binary, free_port, run_to_exit, wait_until

# Long enough that no timed poll happens during a test unless the test asks for it.
QUIET = "60"
ENVELOPE = {"timestamp", "level", "event", "service", "daemon_version", "contract_version"}
KEY = "pelk-K3y_+/=.~ 9"


def parse_time(text):
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp()


def read_json_file(path, timeout=5):
    """The JSON object in a file the daemon writes, once it exists."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            with open(path, encoding="utf-8") as f:
                return json.load(f)
        except (FileNotFoundError, ValueError):
            if time.monotonic() >= deadline:
                raise
            time.sleep(0.05)


def pelk_minus_utc(doc):
    return parse_time(doc["pelk_time"]) - parse_time(doc["utc_time"])


class SyncSuccessTest(unittest.TestCase):
    def test_good_poll_sends_key_goes_live_and_writes_both_files(self):
        with SimUpstream(key=KEY) as sim:
            # A declared character set is honoured; extra members travel with the sample.
            sim.configure(charset="iso-8859-1", extra={"site": "Z\u00fcrich"})
            with Daemon(sim.daemon_env(PELK_IDLE_REFRESH_SEC=QUIET, PELK_ACTIVE_REFRESH_SEC=QUIET)) as d:
                self.check_good_poll(sim, d)

    def check_good_poll(self, sim, d):
        d.wait_ready()
        success = d.wait_for_log("api_sync_success")
        self.assertEqual(set(success) - ENVELOPE,
                         {"api_latency_ms", "mode", "quota_status", "requests_used", "requests_limit",
                          "source_authority", "local_role"})
        self.assertEqual(success["level"], "INFO")
        self.assertEqual(success["mode"], "live")
        self.assertEqual((success["quota_status"], success["requests_used"], success["requests_limit"]),
                         ("ok", 1, 100000))
        self.assertIsInstance(success["api_latency_ms"], float)
        self.assertGreater(success["api_latency_ms"], 0.0)

        seen = sim.requests()
        self.assertEqual(len(seen), 1)
        self.assertEqual((seen[0]["scheme"], seen[0]["method"], seen[0]["path"]), ("https", "GET", "/time"))
        self.assertEqual(seen[0]["headers"].get("x-api-key"), KEY)

        cache = read_json_file(os.path.join(d.dir, "pelk_cache.json"))
        usage = read_json_file(os.path.join(d.dir, "pelk_usage.json"))
        health = d.doc("/health")
        self.assertEqual(health["status"], "live")
        self.assertIsNone(health["last_error"])
        self.assertEqual(health["requests_used"], 1)
        self.assertEqual(cache["last_ok"], health["last_sync"])
        self.assertEqual(cache["cache"]["source"], "sim_upstream")
        self.assertEqual(cache["last_api_latency_ms"], success["api_latency_ms"])
        self.assertEqual((usage["requests_used"], usage["requests_limit"], usage["quota_status"]),
                         (1, 100000, "ok"))
        self.assertEqual(d.doc("/contract")["last_sync_trigger"], "scheduled")
        self.assertEqual(d.doc("/now")["site"], "Z\u00fcrich")

        # The key's value is never logged nor written to a file.
        for name in os.listdir(d.dir):
            with open(os.path.join(d.dir, name), encoding="utf-8") as f:
                self.assertNotIn(KEY, f.read(), name)
        self.assertFalse(any(KEY in line for line in d.lines))


class SyncFailureTest(SimUpstreamTestCase):
    """A good sync first, then one failing poll: counted once, the model untouched."""

    def test_failed_poll_is_counted_once_and_leaves_the_model(self):
        # A failing reply that were wrongly accepted would move the model by ~1000 s
        # and carry the marker member.
        bad = {"pelk_offset_sec": 1000.0, "extra": {"marker": "bad"}}
        cases = [
            # name, behaviour of the second reply, http status or None, error_type or None
            ("status 503", {"status": 503, "delay_sec": 0.2}, 503, None),
            ("status 204", {"status": 204, "delay_sec": 0.2}, 204, None),
            ("body not JSON", {"body": "<html>busy</html>"}, None, None),
            ("JSON list", {"body": "[1, 2, 3]"}, None, None),
            ("object without pelk_time", {"body": '{"utc_time": "2030-01-01T00:00:00Z", "marker": "bad"}'},
             None, None),
            ("unparsable time", {"pelk_time": "next tuesday"}, None, None),
            # 0.9 s: a limit of 0.5 s rounded up to whole seconds would still wait for it.
            ("reply slower than the time limit", {"delay_sec": 0.9}, None, "Timeout"),
            ("body over 1 MiB", {"extra": {"marker": "bad", "pad": "x" * (1 << 20)}}, None, "ResponseTooLarge"),
        ]
        for name, behaviour, http_status, error_type in cases:
            with self.subTest(name):
                self.sim.reset()
                self.sim.clear_requests()
                self.sim.configure(script=[{}, dict(bad, **behaviour)])
                self.check_one_failure(http_status, error_type)

    def check_one_failure(self, http_status, error_type):
        env = self.sim.daemon_env(PELK_IDLE_REFRESH_SEC="0.3", PELK_ACTIVE_REFRESH_SEC=QUIET,
                                  PELK_HOLDOVER_RETRY_SEC=QUIET, PELK_HTTP_TIMEOUT="0.5")
        with Daemon(env) as d:
            d.wait_ready()
            success = d.wait_for_log("api_sync_success")
            failure = d.wait_for_log("api_sync_failure")
            # The success's own file writes are done before the next poll starts.
            before = read_json_file(os.path.join(d.dir, "pelk_cache.json"))

            self.assertEqual(failure["level"], "WARN")
            self.assertEqual(failure["sync_trigger"], "scheduled")
            if http_status is not None:
                self.assertEqual(set(failure) - ENVELOPE,
                                 {"sync_trigger", "reason", "http_status", "api_latency_ms",
                                  "source_authority", "local_role"})
                self.assertEqual((failure["reason"], failure["http_status"]),
                                 ("http_%d" % http_status, http_status))
                self.assertGreaterEqual(failure["api_latency_ms"], 200.0)
            else:
                self.assertEqual(set(failure) - ENVELOPE,
                                 {"sync_trigger", "reason", "error_type", "source_authority", "local_role"})
                self.assertEqual(failure["reason"], "request_exception")
                self.assertTrue(failure["error_type"])
                if error_type is not None:
                    self.assertEqual(failure["error_type"], error_type)

            health = d.doc("/health")
            self.assertEqual(health["requests_used"], 2)
            self.assertEqual(len(self.sim.requests("/time")), 2)
            self.assertEqual(health["last_sync"], before["last_ok"])
            if http_status is not None:
                self.assertEqual(health["last_error"], "http_%d" % http_status)
            else:
                self.assertTrue(health["last_error"].startswith("req_error: "), health["last_error"])
            self.assertEqual(read_json_file(os.path.join(d.dir, "pelk_usage.json"))["requests_used"], 2)

            # Latency and receive time move only when a reply came back.
            contract = d.doc("/contract")
            if http_status is not None:
                self.assertGreaterEqual(contract["api_latency_ms"], 200.0)
                self.assertGreater(parse_time(contract["local_receive_time"]),
                                   parse_time(before["last_api_receive_time"]))
            else:
                self.assertEqual(contract["api_latency_ms"], success["api_latency_ms"])
                self.assertEqual(contract["local_receive_time"], before["last_api_receive_time"])
            self.assertEqual(contract["last_upstream_anchor_time"], before["last_ok"])
            self.assertAlmostEqual(pelk_minus_utc(contract), 37.0, delta=0.01)
            now = d.doc("/now")
            self.assertNotIn("marker", now)
            self.assertAlmostEqual(pelk_minus_utc(now), 37.0, delta=0.01)
            self.assertEqual(len(d.logs("api_sync_failure")), 1)
            self.assertEqual(len(d.logs("api_sync_success")), 1)

    def test_reply_that_keeps_arriving_may_outlast_the_time_limit(self):
        # The limit applies to each wait for data: five pieces 0.4 s apart take 2 s in all.
        self.sim.reset()
        self.sim.clear_requests()
        self.sim.configure(chunk_delay_sec=0.4)
        with Daemon(self.sim.daemon_env(PELK_HTTP_TIMEOUT="1", PELK_IDLE_REFRESH_SEC=QUIET,
                                        PELK_HOLDOVER_RETRY_SEC=QUIET)) as d:
            events = wait_until(lambda: [e for e in d.logs()
                                         if e["event"] in ("api_sync_failure", "api_sync_success")])
            self.assertEqual(events[0]["event"], "api_sync_success", d.describe())
            self.assertGreaterEqual(events[0]["api_latency_ms"], 2000.0)

    def test_refused_connection_is_counted_and_keeps_warming(self):
        env = self.sim.daemon_env(PELK_API_URL="https://127.0.0.1:%d/time" % free_port(),
                                  PELK_HOLDOVER_RETRY_SEC=QUIET)
        with Daemon(env) as d:
            d.wait_ready()
            failure = d.wait_for_log("api_sync_failure")
            self.assertEqual((failure["reason"], failure["error_type"]), ("request_exception", "ConnectionError"))
            health = d.doc("/health")
            self.assertEqual((health["status"], health["requests_used"], health["last_sync"]),
                             ("warming", 1, None))
            self.assertTrue(health["last_error"].startswith("req_error: "))
            self.assertEqual(d.metrics()["pelk_api_latency_ms"], 0.0)


def loaded_library(soname):
    """Path of the file the loader finds for soname, or None."""
    try:
        ctypes.CDLL(soname)
    except OSError:
        return None
    with open("/proc/self/maps") as maps:
        for line in maps:
            path = line.split()[-1]
            if "/" + soname in path:
                return os.path.realpath(path)
    return None


HTTPS_CLIENT = "libcurl.so.4"
CRYPTO = "libcrypto.so.3"


class WithoutLibrary(Daemon):
    """pelkd in a mount namespace where one shared library is an empty file."""

    def __init__(self, env, soname):
        self.hidden = loaded_library(soname)
        super().__init__(env)

    def command(self):
        return ["unshare", "--mount", "sh", "-c", 'mount --bind /dev/null "$1" && exec "$2"', "sh",
                self.hidden, daemon_binary()]


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare") and loaded_library(HTTPS_CLIENT)
                     and loaded_library(CRYPTO), "needs root, unshare, libcurl and libcrypto in the loader's cache")
class MissingLibraryTest(SimUpstreamTestCase):
    def test_daemon_serves_and_each_poll_reports_the_missing_library(self):
        # Only the fetch helper needs either library: it cannot start, and the daemon
        # serves every route, the contract and its anchor hash included.
        for soname in (HTTPS_CLIENT, CRYPTO):
            with self.subTest(soname):
                env = self.sim.daemon_env(PELK_HOLDOVER_RETRY_SEC="1", PELK_ACTIVE_REFRESH_SEC="1")
                with WithoutLibrary(env, soname) as d:
                    d.wait_ready()
                    first = d.wait_for_log("api_sync_failure")
                    d.wait_for_log("api_sync_failure", since=d.logs().index(first) + 1)
                    self.assertEqual((first["reason"], first["error_type"]), ("request_exception", "RequestError"))
                    health = d.doc("/health")
                    self.assertEqual((health["status"], health["last_sync"]), ("warming", None))
                    self.assertEqual(health["last_error"],
                                     "req_error: fetch helper exited with status 127 before it was ready")
                    self.assertEqual(d.get("/now")[0], 200)
                    self.assertEqual(d.get("/contract")[0], 200)
                    self.assertEqual(self.sim.requests(), [])


class HttpsClientUnloadTest(SimUpstreamTestCase):
    def test_no_tls_or_http_client_library_is_ever_mapped_in_the_serving_process(self):
        with Daemon(self.sim.daemon_env(PELK_ACTIVE_REFRESH_SEC="0.5", PELK_IDLE_REFRESH_SEC="0.5")) as d:
            d.wait_ready()
            mapped = set()
            deadline = time.monotonic() + 10
            while len(d.logs("api_sync_success")) < 3 and time.monotonic() < deadline:
                with open("/proc/%d/maps" % d.proc.pid) as maps:
                    mapped.update(line.split()[-1] for line in maps if "/lib" in line)
                time.sleep(0.01)
            self.assertGreaterEqual(len(d.logs("api_sync_success")), 3, d.describe())
            clients = [path for path in mapped
                       if any(name in path for name in ("/libcurl", "/libssl", "/libcrypto.", "/libgnutls"))]
            self.assertEqual(clients, [])
            self.assertEqual(d.logs("api_sync_failure"), [])


class MissingKeyTest(unittest.TestCase):
    def test_missing_or_empty_key_skips_without_sending(self):
        with SimUpstream() as sim:
            for name, key in (("absent", None), ("empty", "")):
                with self.subTest(name), Daemon(sim.daemon_env(PELK_API_KEY=key,
                                                               PELK_HOLDOVER_RETRY_SEC="0.2")) as d:
                    d.wait_ready()
                    d.wait_for_log("api_sync_skipped_missing_key",
                                   predicate=lambda e: len(d.logs("api_sync_skipped_missing_key")) >= 3)
                    skips = d.logs("api_sync_skipped_missing_key")
                    self.assertEqual(set(skips[0]) - ENVELOPE,
                                     {"sync_trigger", "reason", "api_key_present", "source_authority",
                                      "local_role"})
                    self.assertEqual((skips[0]["level"], skips[0]["reason"], skips[0]["api_key_present"],
                                      skips[0]["sync_trigger"]),
                                     ("WARN", "missing_api_key", False, "scheduled"))
                    # Retried on the retry interval, not in a tight loop.
                    times = [parse_time(e["timestamp"]) for e in skips[:3]]
                    self.assertGreaterEqual(times[1] - times[0], 0.15)
                    self.assertGreaterEqual(times[2] - times[1], 0.15)
                    health = d.doc("/health")
                    self.assertEqual((health["requests_used"], health["last_error"], health["api_key_present"]),
                                     (0, "missing_api_key", False))
                    self.assertEqual(sim.requests(), [])
                    self.assertEqual(sim.tls_errors(), [])


class QuotaTest(unittest.TestCase):
    def test_limit_of_three_sends_three_then_only_rewrites_usage(self):
        fast = "0.2"
        with SimUpstream() as sim, Daemon(sim.daemon_env(
                PELK_REQUESTS_LIMIT="3", PELK_IDLE_REFRESH_SEC=fast, PELK_ACTIVE_REFRESH_SEC=fast,
                PELK_HOLDOVER_RETRY_SEC=fast)) as d:
            usage_path = os.path.join(d.dir, "pelk_usage.json")
            d.wait_ready()
            self.assertTrue(wait_until(lambda: d.doc("/health")["status"] == "error"), d.describe())
            usage = read_json_file(usage_path)
            self.assertEqual((usage["requests_used"], usage["quota_status"]), (3, "exhausted"))

            # Each idle pass writes the usage file again.
            versions = set()

            def rewritten_twice():
                info = os.stat(usage_path)
                versions.add((info.st_ino, info.st_mtime_ns))
                return len(versions) >= 3

            self.assertTrue(wait_until(rewritten_twice, interval=0.02), "usage file not rewritten")
            d.doc("/now")  # a client wake-up finds the quota exhausted too
            time.sleep(0.5)

            self.assertEqual(len(sim.requests()), 3)
            self.assertEqual(len(d.logs("api_sync_success")), 3)
            self.assertEqual(d.logs("api_sync_skipped_quota_exhausted"), [])
            health = d.doc("/health")
            self.assertEqual((health["status"], health["quota_status"], health["requests_used"], health["last_error"]),
                             ("error", "exhausted", 3, "quota_exhausted"))
            # One line says so, however many idle passes follow.
            warned = d.logs("usage_quota_exhausted")
            self.assertEqual([(w["level"], w["requests_used"], w["requests_limit"]) for w in warned],
                             [("WARN", 3, 3)], d.describe())

            # Everything that reads a verdict fails closed with the contract.
            contract = d.doc("/contract")
            self.assertEqual((contract["mode"], contract["reason"], contract["safe_to_consume"]),
                             ("FAIL_CLOSED", "quota_exhausted", False))
            url = "http://127.0.0.1:%d" % d.port
            status = subprocess.run([daemon_binary(), "--status", url], capture_output=True, text=True, timeout=10)
            self.assertEqual(status.returncode, 1, status.stdout + status.stderr)
            self.assertIn("NOT safe to consume", status.stdout)
            self.assertIn("Reason        : quota_exhausted", status.stdout)
            self.assertIn("Why           : the monthly request quota is used up", status.stdout)
            self.assertIn("Last error    : quota_exhausted", status.stdout)
            wait = subprocess.run([daemon_binary(), "--wait-safe=0.2", url], capture_output=True, text=True,
                                  timeout=10)
            self.assertEqual(wait.returncode, 1, wait.stderr)
            self.assertIn("FAIL_CLOSED, quota_exhausted", wait.stderr)


class WakeUpTest(unittest.TestCase):
    def test_stale_sync_and_now_request_start_a_poll_and_label_it(self):
        # Wake threshold min(ACTIVE_REFRESH_SEC, CONTRACT_LIVE_VALID_SEC) = 1 s; without
        # a client, the refresher would sleep a minute after each success.
        env = dict(PELK_ACTIVE_REFRESH_SEC="1", PELK_IDLE_REFRESH_SEC=QUIET, PELK_HOLDOVER_RETRY_SEC=QUIET)
        with SimUpstream() as sim, Daemon(sim.daemon_env(**env)) as d:
            d.wait_ready()
            d.wait_for_log("api_sync_success")
            time.sleep(1.2)
            # Monitoring routes never wake the refresher.
            for path in ("/health", "/status", "/metrics"):
                d.get(path)
            time.sleep(0.3)
            self.assertEqual(len(sim.requests()), 1)

            sim.configure(script=[{"delay_sec": 1.0}, {}])  # only the next reply is slow
            d.doc("/now")
            second = sim.wait_requests(2)
            self.assertEqual(len(second), 2, "a /now with a stale sync did not start a poll")
            # This one arrives while that poll runs: it is absorbed, only its reason survives.
            d.doc("/contract")

            # That sync came after holdover and re-anchored without an event of its own;
            # the next poll is a second away.
            d.wait_for_log("api_sync_success", predicate=lambda e: e["requests_used"] == 2)
            self.assertEqual(d.doc("/contract")["last_sync_trigger"], "client_now")
            measured = d.wait_for_log("api_sync_delta_within_deadband")
            self.assertEqual(measured["sync_trigger"], "client_contract")
            third = sim.requests()[2]
            # The absorbed wake did not cut the one-second wait after the slow poll.
            self.assertGreaterEqual(third["time"] - second[1]["time"], 1.6)


class TransportSecurityTest(SimUpstreamTestCase):
    def run_poll(self, env=None, redirect_to=None):
        """One poll of a fresh daemon -> (its sync event, the requests the sim saw)."""
        self.sim.reset()
        self.sim.clear_requests()
        if redirect_to:
            self.sim.configure(redirect_to=redirect_to)
        with Daemon(self.sim.daemon_env(PELK_HOLDOVER_RETRY_SEC=QUIET, PELK_IDLE_REFRESH_SEC=QUIET,
                                        **(env or {}))) as d:
            events = wait_until(lambda: [e for e in d.logs()
                                         if e["event"] in ("api_sync_failure", "api_sync_success")])
            self.assertTrue(events, d.describe())
            time.sleep(0.2)  # lets a late request or handshake failure reach the sim's records
            return events[0], self.sim.requests()

    def test_untrusted_certificate_fails_before_any_request(self):
        event, seen = self.run_poll(env={"SSL_CERT_FILE": self.sim.other_ca_file})
        self.assertEqual((event["event"], event["error_type"]), ("api_sync_failure", "SSLError"))
        self.assertEqual(seen, [])
        self.assertTrue(wait_until(self.sim.tls_errors, timeout=2))

    def test_plain_http_url_refuses_the_start_without_a_request(self):
        self.sim.reset()
        self.sim.clear_requests()
        code, out, err = run_to_exit(self.sim.daemon_env(
            PELK_API_URL="http://127.0.0.1:%d/time" % self.sim.control_port))
        self.assertEqual((code, out), (2, ""))
        self.assertEqual(err, "pelkd: refusing to start: PELK_API_URL: must be an https:// URL\n")
        self.assertEqual(self.sim.requests(), [])

    def test_key_never_leaves_in_clear_nor_to_another_host(self):
        https_port, control_port = self.sim.https_port, self.sim.control_port
        cases = [
            # name, env, redirect target, expected (event, field, value),
            # expected requests (scheme, host name, path, key sent)
            ("redirect to http", {}, "http://127.0.0.1:%d/time-final" % control_port,
             ("api_sync_failure", "error_type", "InsecureURL"), [("https", "127.0.0.1", "/time", True)]),
            # The other host refuses the keyless request; its final status is what counts.
            ("redirect to another host", {}, "https://localhost:%d/time-final" % https_port,
             ("api_sync_failure", "reason", "http_401"), [("https", "127.0.0.1", "/time", True),
                                                          ("https", "localhost", "/time-final", False)]),
            ("redirect within the origin", {}, "https://127.0.0.1:%d/time-final" % https_port,
             ("api_sync_success", "mode", "live"), [("https", "127.0.0.1", "/time", True),
                                                    ("https", "127.0.0.1", "/time-final", True)]),
        ]
        for name, env, redirect_to, (want_event, field, value), want_requests in cases:
            with self.subTest(name):
                event, seen = self.run_poll(env, redirect_to)
                self.assertEqual((event["event"], event.get(field)), (want_event, value))
                got = [(r["scheme"], r["host"].rsplit(":", 1)[0], r["path"], "x-api-key" in r["headers"])
                       for r in seen]
                self.assertEqual(got, want_requests)


class RestartTest(unittest.TestCase):
    def test_restart_resumes_from_the_cache_file(self):
        files = tempfile.mkdtemp(prefix="pelkd-e2e-files-")
        self.addCleanup(shutil.rmtree, files, True)
        paths = dict(PELK_CACHE_FILE=os.path.join(files, "cache.json"),
                     PELK_USAGE_FILE=os.path.join(files, "usage.json"),
                     PELK_IDLE_REFRESH_SEC=QUIET, PELK_ACTIVE_REFRESH_SEC=QUIET)
        with SimUpstream() as sim:
            with Daemon(sim.daemon_env(**paths)) as first:
                first.wait_ready()
                first.wait_for_log("api_sync_success")
                sequences = [first.doc("/contract")["monotonic_sequence"] for _ in range(3)]
                self.assertEqual(sequences, [1, 2, 3])
                served = parse_time(first.doc("/now")["pelk_time"])
                first.signal(signal.SIGTERM)
                self.assertEqual(first.wait_exit(), 0)

            # The upstream is slow now, so everything below comes from the files.
            sim.configure(delay_sec=3.0)
            with Daemon(sim.daemon_env(**paths)) as second:
                second.wait_ready()
                contract = second.doc("/contract")
                self.assertIn(contract["mode"], ("LIVE", "HOLDOVER"))
                self.assertEqual(contract["monotonic_sequence"], 4)
                self.assertGreaterEqual(parse_time(second.doc("/now")["pelk_time"]), served)
                self.assertEqual(len(sim.wait_requests(2)), 2)
                self.assertEqual(second.doc("/health")["requests_used"], 2)


if __name__ == "__main__":
    unittest.main()
