"""The daemon's command line (--help, --version, --check-config, --list-settings,
--status, --wait-safe), its refusal of settings out of range or that this host
cannot honour, a poll refused locally that is not counted, readiness through the service
manager's notify socket, the hangup signal and the mode-change log line."""

import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from harness import (Daemon, SimUpstream, SimUpstreamTestCase, daemon_binary, daemon_environment, free_port,
                     wait_until)

OFFLINE = {"PELK_API_URL": "https://127.0.0.1:1/time", "PELK_HOLDOVER_RETRY_SEC": "60"}


def run_pelkd(args, env=None, timeout=20):
    """pelkd with args in an empty working directory -> (status, stdout, stderr, files left there)."""
    workdir = tempfile.mkdtemp(prefix="pelkd-e2e-")
    try:
        done = subprocess.run([daemon_binary()] + args, env=daemon_environment(dict(OFFLINE, **(env or {}))),
                              cwd=workdir, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=timeout)
        return done.returncode, done.stdout, done.stderr, os.listdir(workdir)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


class OptionsTest(unittest.TestCase):
    def test_help_version_and_wrong_arguments(self):
        code, out, err, files = run_pelkd(["--help"])
        self.assertEqual((code, err, files), (0, "", []))
        for option in ("--check-config", "--status", "--version", "--list-settings", "Exit status"):
            self.assertIn(option, out)

        code, out, err, _ = run_pelkd(["--version"])
        self.assertEqual((code, err), (0, ""))
        self.assertRegex(out, r"^pelkd 1\.1\.3-rc5-\S+\ncontract 1\.1\.3-contract-rc5-\S+\n$")

        for args in (["--verbose"], ["start"], ["--help", "extra"], ["--status", "a", "b"]):
            with self.subTest(args=args):
                code, out, err, files = run_pelkd(args)
                self.assertEqual((code, out, files), (2, "", []))
                self.assertIn("Usage: pelkd", err)
                self.assertTrue(err.startswith("pelkd: "), err)

    def test_list_settings_names_every_variable_once(self):
        code, out, err, _ = run_pelkd(["--list-settings"])
        self.assertEqual((code, err), (0, ""))
        names = [line.split("=", 1)[0] for line in out.splitlines()]
        self.assertEqual(len(names), len(set(names)))
        self.assertIn("PELK_BIND_PORT=9095", out.splitlines())
        self.assertIn("PELK_API_KEY=", out.splitlines())
        self.assertTrue(all(name.startswith("PELK_") for name in names))

    def test_list_settings_effective_and_described(self):
        env = {"PELK_API_KEY": "s3cret", "PELK_HTTP_TIMEOUT": " 2.50 ", "PELK_STRUCTURED_LOGS": "no",
               "PELK_BIND_PORT": "8123"}
        code, out, err, files = run_pelkd(["--list-settings", "--effective"], env)
        self.assertEqual((code, err, files), (0, "", []))
        values = dict(line.split("=", 1) for line in out.splitlines())
        self.assertEqual((values["PELK_API_KEY"], values["PELK_HTTP_TIMEOUT"], values["PELK_STRUCTURED_LOGS"],
                          values["PELK_API_URL"], values["PELK_BIND_PORT"]),
                         ("[REDACTED]", "2.5", "0", OFFLINE["PELK_API_URL"], "8123"))
        self.assertNotIn("s3cret", out)
        # Refused settings are refused here too.
        code, out, err, _ = run_pelkd(["--list-settings", "--effective"], {"PELK_HTTP_TIMEOUT": "0"})
        self.assertEqual((code, out), (2, ""))
        self.assertTrue(err.startswith("pelkd: PELK_HTTP_TIMEOUT: must be from 0.001 to 600"), err)

        code, out, err, _ = run_pelkd(["--list-settings", "--describe"])
        rows = [line.split("\t") for line in out.splitlines()]
        self.assertEqual((code, err, {len(row) for row in rows}), (0, "", {4}))
        described = {row[0]: row for row in rows}
        self.assertEqual(described["PELK_ACTIVE_REFRESH_SEC"][1:3], ["30", "from 0.05 to 2678400"])
        self.assertEqual(described["PELK_HTTP_TIMEOUT"][2], "from 0.001 to 600")


class CheckConfigTest(unittest.TestCase):
    def test_valid_settings_pass_and_start_nothing(self):
        port = free_port()
        code, out, err, files = run_pelkd(["--check-config"], {"PELK_BIND_PORT": port, "PELK_API_KEY": "k"})
        self.assertEqual((code, err, files), (0, "", []))
        self.assertIn("valid", out)
        # Nothing listened: the port is still free.
        with socket.socket() as s:
            s.bind(("127.0.0.1", port))

    def test_every_problem_is_reported_one_line_each(self):
        env = {"PELK_ACTIVE_REFRESH_SEC": "0", "PELK_IDLE_REFRESH_SEC": "-5", "PELK_HTTP_TIMEOUT": "abc",
               "PELK_CONTRACT_HOLDOVER_SOFT_SEC": "300000", "PELK_BIND_PORT": "70000"}
        code, out, err, files = run_pelkd(["--check-config"], env)
        self.assertEqual((code, out, files), (2, "", []))
        lines = err.splitlines()
        self.assertEqual(len(lines), 5, err)
        for variable in ("PELK_ACTIVE_REFRESH_SEC", "PELK_IDLE_REFRESH_SEC", "PELK_HTTP_TIMEOUT",
                         "PELK_CONTRACT_HOLDOVER_SOFT_SEC", "PELK_BIND_PORT"):
            self.assertEqual(len([l for l in lines if l.startswith("pelkd: %s: " % variable)]), 1, err)

    def test_everything_a_start_would_refuse_is_refused(self):
        # Each case is one problem; names that would need the network are avoided
        # (an address literal, or a name no resolver is asked about).
        cases = [
            ("plain http URL", {"PELK_API_URL": "http://x/time"}, "PELK_API_URL"),
            ("ftp URL", {"PELK_API_URL": "ftp://x/y"}, "PELK_API_URL"),
            ("not a URL", {"PELK_API_URL": "notaurl"}, "PELK_API_URL"),
            ("empty URL", {"PELK_API_URL": ""}, "PELK_API_URL"),
            ("URL with a space", {"PELK_API_URL": "https://127.0.0.1/a time"}, "PELK_API_URL"),
            ("time limit that overflows", {"PELK_HTTP_TIMEOUT": "1e308"}, "PELK_HTTP_TIMEOUT"),
            ("time limit under a millisecond", {"PELK_HTTP_TIMEOUT": "0.0001"}, "PELK_HTTP_TIMEOUT"),
            ("negative uncertainty growth", {"PELK_UNCERTAINTY_GROWTH_RATE_MS_PER_HOUR": "-1e9"},
             "PELK_UNCERTAINTY_GROWTH_RATE_MS_PER_HOUR"),
            ("negative soft holdover", {"PELK_CONTRACT_HOLDOVER_SOFT_SEC": "-1"}, "PELK_CONTRACT_HOLDOVER_SOFT_SEC"),
            ("negative live validity", {"PELK_CONTRACT_LIVE_VALID_SEC": "-1"}, "PELK_CONTRACT_LIVE_VALID_SEC"),
            ("negative latency limit", {"PELK_CONTRACT_MAX_API_LATENCY_MS": "-1"},
             "PELK_CONTRACT_MAX_API_LATENCY_MS"),
            ("negative rejoin guard", {"PELK_CONTRACT_REJOIN_GUARD_SEC": "-1"}, "PELK_CONTRACT_REJOIN_GUARD_SEC"),
            ("poll interval under the floor", {"PELK_ACTIVE_REFRESH_SEC": "0.0000001"}, "PELK_ACTIVE_REFRESH_SEC"),
            ("address not on this host", {"PELK_BIND_HOST": "192.0.2.1"}, "PELK_BIND_HOST"),
            ("listen address with a space", {"PELK_BIND_HOST": "not a host"}, "PELK_BIND_HOST"),
            ("log switch", {"PELK_STRUCTURED_LOGS": "maybe"}, "PELK_STRUCTURED_LOGS"),
            ("cache in a missing folder", {"PELK_CACHE_FILE": "/nonexistent-pelkd-folder/cache.json"},
             "PELK_CACHE_FILE"),
            ("usage under a file", {"PELK_USAGE_FILE": "/dev/null/usage.json"}, "PELK_USAGE_FILE"),
        ]
        for name, env, variable in cases:
            with self.subTest(name):
                code, out, err, files = run_pelkd(["--check-config"], dict(env, PELK_API_KEY="k"))
                self.assertEqual((code, out, files), (2, "", []), err)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertTrue(err.startswith("pelkd: %s: " % variable), err)
                self.assertNotIn("refusing", err)

    def test_warnings_do_not_refuse(self):
        code, out, err, _ = run_pelkd(["--check-config"], {"PELK_ACTIVE_REFRESH_SEC": "0.05"})
        self.assertEqual(code, 0, err)
        self.assertIn("valid", out)
        lines = err.splitlines()
        self.assertEqual(len(lines), 2, err)
        self.assertTrue(lines[0].startswith("pelkd: warning: PELK_API_KEY: not set"), err)
        # 100000 polls 0.05 s apart last under 2 hours.
        self.assertRegex(lines[1], r"^pelkd: warning: PELK_REQUESTS_LIMIT: a poll every 0\.05 s spends the "
                                   r"100000 requests of a month in 0\.0578\d* days")

    def test_start_refuses_a_file_folder_it_cannot_write_and_warns_about_the_quota(self):
        code, out, err, files = run_pelkd([], {"PELK_CACHE_FILE": "/nonexistent-pelkd-folder/cache.json"})
        self.assertEqual((code, out, files), (2, "", []))
        self.assertEqual(err, "pelkd: refusing to start: PELK_CACHE_FILE: folder /nonexistent-pelkd-folder "
                              "does not exist\n")
        with Daemon(dict(OFFLINE, PELK_IDLE_REFRESH_SEC="1", PELK_REQUESTS_LIMIT="1000")) as d:
            d.wait_ready()
            d.wait_for_log("settings_warning", predicate=lambda e: e["setting"] == "PELK_REQUESTS_LIMIT")
            warnings = d.logs("settings_warning")
            self.assertEqual([(e["level"], e["setting"]) for e in warnings],
                             [("WARN", "PELK_API_KEY"), ("WARN", "PELK_REQUESTS_LIMIT")], d.describe())

    def test_start_refuses_values_out_of_range_before_anything_else(self):
        cases = [
            ("zero poll interval", {"PELK_ACTIVE_REFRESH_SEC": "0"}),
            ("negative poll interval", {"PELK_IDLE_REFRESH_SEC": "-5"}),
            ("zero retry interval", {"PELK_HOLDOVER_RETRY_SEC": "0"}),
            ("zero time limit", {"PELK_HTTP_TIMEOUT": "0"}),
            ("negative request limit", {"PELK_REQUESTS_LIMIT": "-1"}),
            ("zero slew rate", {"PELK_MAX_SLEW_RATE": "0"}),
            ("negative deadband", {"PELK_MIN_SLEW_DELTA_SEC": "-1"}),
            ("soft holdover above hard", {"PELK_CONTRACT_HOLDOVER_SOFT_SEC": "10",
                                          "PELK_CONTRACT_HOLDOVER_HARD_SEC": "5"}),
            ("port above 65535", {"PELK_BIND_PORT": "65536"}),
            ("port zero", {"PELK_BIND_PORT": "0"}),
        ]
        for name, env in cases:
            with self.subTest(name):
                code, out, err, files = run_pelkd([], env, timeout=10)
                self.assertEqual((code, out, files), (2, "", []))
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertTrue(err.startswith("pelkd: refusing to start: PELK_"), err)


class ReadinessTest(unittest.TestCase):
    def test_ready_is_sent_once_the_port_listens(self):
        for abstract in (False, True):
            with self.subTest(abstract=abstract), tempfile.TemporaryDirectory() as tmp, \
                    socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as notify:
                if abstract:
                    name = "pelkd-e2e-notify-%d-%d" % (os.getpid(), free_port())
                    notify.bind("\0" + name)
                    address = "@" + name
                else:
                    address = os.path.join(tmp, "notify")
                    notify.bind(address)
                notify.settimeout(10)
                with Daemon(dict(OFFLINE, NOTIFY_SOCKET=address)) as d:
                    message = notify.recv(4096)
                    self.assertEqual(message, b"READY=1")
                    # Ready means listening: a connection is accepted at once.
                    with socket.create_connection(("127.0.0.1", d.port), timeout=2):
                        pass
                    self.assertEqual(d.wait_for_log("daemon_start")["bind_port"], d.port)

    def test_second_instance_on_a_taken_port_has_no_effects(self):
        with SimUpstream() as sim:
            env = sim.daemon_env(PELK_IDLE_REFRESH_SEC="60", PELK_ACTIVE_REFRESH_SEC="60")
            with Daemon(env) as first:
                first.wait_for_log("api_sync_success")
                sim.clear_requests()
                workdir = tempfile.mkdtemp(prefix="pelkd-e2e-")
                self.addCleanup(shutil.rmtree, workdir, True)
                done = subprocess.run([daemon_binary()], env=dict(first.env), cwd=workdir,
                                      stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=10)
                self.assertEqual(done.returncode, 1)
                self.assertEqual(done.stdout, "")
                self.assertIn("cannot listen", done.stderr)
                self.assertEqual(os.listdir(workdir), [])
                self.assertEqual(sim.requests("/time"), [])


class RunningDaemonTest(SimUpstreamTestCase):
    def test_hangup_is_logged_and_changes_nothing(self):
        with Daemon(OFFLINE) as d:
            d.wait_ready()
            d.signal(signal.SIGHUP)
            entry = d.wait_for_log("reload_not_supported")
            self.assertEqual(entry["level"], "WARN")
            self.assertIn("restart", entry["message"])
            d.wait_ready()
            self.assertIsNone(d.proc.poll())
            d.signal(signal.SIGTERM)
            self.assertEqual(d.wait_exit(), 0)

    def test_status_summarises_a_running_daemon_and_changes_nothing(self):
        self.sim.reset()
        with Daemon(self.sim.daemon_env(PELK_IDLE_REFRESH_SEC="60", PELK_ACTIVE_REFRESH_SEC="60")) as d:
            d.wait_for_log("api_sync_success")
            d.wait_ready()
            self.assertEqual(d.doc("/contract")["monotonic_sequence"], 1)
            for args in (["--status", "http://127.0.0.1:%d" % d.port], ["--status"]):
                with self.subTest(args=args):
                    code, out, err, _ = run_pelkd(args, {"PELK_BIND_PORT": d.port})
                    self.assertEqual((code, err), (0, ""), out)
                    for expected in ("Mode          : live (contract LIVE)", "Verdict       : safe to consume\n",
                                     "fresh_api_sync", "s ago)", "of 100000 requests", "Slew          : none"):
                        self.assertIn(expected, out)
            code, out, err, _ = run_pelkd(["--status", "--json"], {"PELK_BIND_PORT": d.port})
            self.assertEqual((code, err), (0, ""))
            document = json.loads(out)
            self.assertEqual((document["safe_to_consume"], document["contract_mode"], document["reason"]),
                             (True, "LIVE", "fresh_api_sync"))
            self.assertEqual(document["health"]["status"], "live")
            # Three status reads later the contract sequence goes on from where it was,
            # and no contract was logged but the one asked for above.
            self.assertEqual(d.doc("/contract")["monotonic_sequence"], 2)
            self.assertTrue(wait_until(lambda: len(d.logs("contract_served")) >= 2), d.describe())
            self.assertEqual([e["request_id"] for e in d.logs("contract_served")],
                             ["local-0000000000000001", "local-0000000000000002"])
        cases = [
            ("nothing listens", ["--status", "http://127.0.0.1:%d" % free_port()], 3),
            ("https", ["--status", "https://127.0.0.1:9095"], 2),
            ("another host", ["--status", "http://192.0.2.1:9095"], 2),
        ]
        for name, args, expected in cases:
            with self.subTest(name):
                code, out, err, _ = run_pelkd(args)
                self.assertEqual((code, out), (expected, ""))
                self.assertTrue(err.startswith("pelkd: --status: "), err)

    def test_status_and_wait_safe_say_not_safe_while_there_is_no_time(self):
        with Daemon(OFFLINE) as d:
            d.wait_ready()
            code, out, err, _ = run_pelkd(["--status", "--json"], {"PELK_BIND_PORT": d.port})
            self.assertEqual((code, err), (1, ""))
            self.assertFalse(json.loads(out)["safe_to_consume"])
            started = time.monotonic()
            code, out, err, _ = run_pelkd(["--wait-safe=1"], {"PELK_BIND_PORT": d.port})
            self.assertEqual((code, out), (1, ""))
            self.assertGreaterEqual(time.monotonic() - started, 1.0)
            self.assertTrue(err.startswith("pelkd: --wait-safe: still not safe to consume (contract WARMING"), err)
            self.assertEqual(d.logs("contract_served"), [])
        code, out, err, _ = run_pelkd(["--wait-safe=0.5", "http://127.0.0.1:%d" % free_port()])
        self.assertEqual((code, out), (3, ""))
        self.assertTrue(err.startswith("pelkd: --wait-safe: still cannot connect"), err)

    def test_wait_safe_returns_once_the_daemon_is_safe(self):
        self.sim.reset()
        self.addCleanup(self.sim.reset)
        # The upstream answers late, so the wait starts before the first sample.
        self.sim.configure(delay_sec=1.0)
        port = free_port()
        waiter = subprocess.Popen([daemon_binary(), "--wait-safe=20"], env=daemon_environment(
            dict(OFFLINE, PELK_BIND_PORT=port)), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            time.sleep(0.3)
            self.assertIsNone(waiter.poll(), "returned before any daemon answered")
            with Daemon(self.sim.daemon_env(PELK_BIND_PORT=port, PELK_IDLE_REFRESH_SEC="60")) as d:
                out, err = waiter.communicate(timeout=20)
                self.assertEqual((waiter.returncode, out, err), (0, "", ""))
                self.assertTrue(d.wait_for_log("api_sync_success", timeout=5))
                # Safe, but not within a limit below the bound (never under 1 ms).
                code, out, err, _ = run_pelkd(["--wait-safe=0.3", "--max-uncertainty-ms", "0.5"],
                                              {"PELK_BIND_PORT": port})
                self.assertEqual((code, out), (1, ""))
                self.assertTrue(err.startswith("pelkd: --wait-safe: still above the limit (uncertainty "), err)
                self.assertEqual(run_pelkd(["--wait-safe=5", "--max-uncertainty-ms", "60000"],
                                           {"PELK_BIND_PORT": port})[0], 0)
                self.assertEqual(d.logs("contract_served"), [])
        finally:
            if waiter.poll() is None:
                waiter.kill()
                waiter.wait()

    def test_mode_changes_are_logged_without_a_client(self):
        self.sim.reset()
        fast = {"PELK_IDLE_REFRESH_SEC": "0.3", "PELK_ACTIVE_REFRESH_SEC": "0.3", "PELK_HOLDOVER_RETRY_SEC": "0.3"}
        with Daemon(self.sim.daemon_env(**fast)) as d:
            live = d.wait_for_log("daemon_mode_changed", predicate=lambda e: e["mode"] == "live")
            self.assertEqual((live["level"], live["previous_mode"], live["reason"]),
                             ("INFO", "warming", "api_sync_accepted"))
            self.sim.configure(status=503)
            holdover = d.wait_for_log("daemon_mode_changed", predicate=lambda e: e["mode"] == "holdover")
            self.assertEqual((holdover["level"], holdover["previous_mode"], holdover["reason"]),
                             ("WARN", "live", "api_sync_failing"))
            self.assertGreater(holdover["last_sync_age_sec"], 0.3)
            self.assertIsNotNone(holdover["last_error"])
            self.sim.configure(status=None)
            back = d.wait_for_log("daemon_mode_changed", predicate=lambda e: e["previous_mode"] == "holdover")
            self.assertEqual(back["level"], "INFO")
            self.assertIn(back["mode"], ("live", "slewing"))
            # No client asked for /contract: the changes came from the refresher alone.
            self.assertEqual(d.logs("contract_served"), [])


if __name__ == "__main__":
    unittest.main()
