"""The daemon's command line (--help, --version, --check-config, --list-settings,
--status), its refusal of settings out of range, readiness through the service
manager's notify socket, the hangup signal and the mode-change log line."""

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import unittest

from harness import Daemon, SimUpstream, SimUpstreamTestCase, daemon_binary, daemon_environment, free_port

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

    def test_status_summarises_a_running_daemon(self):
        self.sim.reset()
        with Daemon(self.sim.daemon_env(PELK_IDLE_REFRESH_SEC="60", PELK_ACTIVE_REFRESH_SEC="60")) as d:
            d.wait_for_log("api_sync_success")
            d.wait_ready()
            for args in (["--status", "http://127.0.0.1:%d" % d.port], ["--status"]):
                with self.subTest(args=args):
                    code, out, err, _ = run_pelkd(args, {"PELK_BIND_PORT": d.port})
                    self.assertEqual((code, err), (0, ""), out)
                    for expected in ("Mode          : live (contract LIVE", "safe to consume until",
                                     "fresh_api_sync", "s ago)", "Uncertainty", "of 100000 requests",
                                     "Slew          : none"):
                        self.assertIn(expected, out)
        cases = [
            ("nothing listens", ["--status", "http://127.0.0.1:%d" % free_port()], 1),
            ("https", ["--status", "https://127.0.0.1:9095"], 2),
            ("another host", ["--status", "http://192.0.2.1:9095"], 2),
        ]
        for name, args, expected in cases:
            with self.subTest(name):
                code, out, err, _ = run_pelkd(args)
                self.assertEqual((code, out), (expected, ""))
                self.assertTrue(err.startswith("pelkd: --status: "), err)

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
