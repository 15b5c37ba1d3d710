"""The daemon as a process: its start line, refusals to start, signals, a silent
log and a port it cannot bind (the command line and the hangup signal: test_command_line)."""

import json
import os
import shutil
import signal
import socket
import tempfile
import unittest

from harness import Daemon, SimUpstreamTestCase, run_to_exit

# No upstream behind this port, and no retry during a test.
OFFLINE = {"PELK_API_URL": "https://127.0.0.1:1/time", "PELK_HOLDOVER_RETRY_SEC": "60"}
START_FIELDS = {"bind_host", "bind_port", "config_source", "config_present", "api_key_present",
                "source_authority", "local_role"}
ENVELOPE = {"timestamp", "level", "event", "service", "daemon_version", "contract_version"}


def member_names(line):
    return [name for name, _ in json.loads(line, object_pairs_hook=list)]


class DaemonStartTest(unittest.TestCase):
    def test_start_line_reports_settings_without_secrets(self):
        cases = [
            # name, env, expected (config_source, config_present, api_key_present)
            ("defaults", {}, ("/etc/pelk/daemon.env", False, False)),
            ("key, file present", {"PELK_API_KEY": "s3cret-value", "PELK_CONFIG_PRESENT": "1",
                                   "PELK_CONFIG_FILE": "/nowhere/pelk.env"},
             ("/nowhere/pelk.env", True, True)),
            ("only 1 means present", {"PELK_CONFIG_PRESENT": "yes", "PELK_API_KEY": ""},
             ("/etc/pelk/daemon.env", False, False)),
        ]
        for name, env, (source, present, key_present) in cases:
            with self.subTest(name), Daemon(dict(OFFLINE, **env)) as d:
                entry = d.wait_for_log("daemon_start")
                line = next(l for l in d.lines if '"daemon_start"' in l)
                self.assertEqual(set(entry), ENVELOPE | START_FIELDS)
                self.assertEqual(member_names(line), sorted(member_names(line)))
                self.assertNotIn(" ", line)
                self.assertEqual((entry["level"], entry["service"], entry["bind_host"], entry["bind_port"]),
                                 ("INFO", "pelkd-rc5-oskel-witness", "127.0.0.1", d.port))
                self.assertEqual((entry["config_source"], entry["config_present"], entry["api_key_present"]),
                                 (source, present, key_present))
                self.assertEqual((entry["source_authority"], entry["local_role"]),
                                 ("pelk_api_core", "contract_enforcement_layer"))
                self.assertTrue(entry["timestamp"].endswith("+00:00"))
                self.assertFalse(any("s3cret-value" in l for l in d.lines))

    def test_bad_number_refuses_start_before_anything_else(self):
        cases = [
            ("port with a fraction", {"PELK_BIND_PORT": "9095.0"}),
            ("empty port", {"PELK_BIND_PORT": ""}),
            ("letters as a time limit", {"PELK_HTTP_TIMEOUT": "abc"}),
        ]
        for name, env in cases:
            with self.subTest(name):
                workdir = tempfile.mkdtemp(prefix="pelkd-e2e-")
                self.addCleanup(shutil.rmtree, workdir, True)
                code, out, err = run_to_exit(dict(OFFLINE, **env), workdir=workdir)
                self.assertNotEqual(code, 0)
                self.assertEqual(out, "")
                self.assertTrue(err.strip())
                self.assertEqual(os.listdir(workdir), [])

    def test_listener_that_cannot_bind_exits_before_anything_else(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            cases = [
                ("port in use", {"PELK_BIND_PORT": str(taken.getsockname()[1])}),
                ("address not on this host", {"PELK_BIND_HOST": "192.0.2.1"}),
            ]
            for name, env in cases:
                with self.subTest(name):
                    workdir = tempfile.mkdtemp(prefix="pelkd-e2e-")
                    self.addCleanup(shutil.rmtree, workdir, True)
                    code, out, err = run_to_exit(dict(OFFLINE, **env), workdir=workdir)
                    # No start line, no poll, no file: an instance that cannot serve has no effects.
                    self.assertEqual((code, out, os.listdir(workdir)), (1, "", []))
                    self.assertTrue(err.startswith("pelkd: cannot listen on "), err)


class SignalTest(SimUpstreamTestCase):
    def test_term_and_int_exit_zero_at_once_after_one_stop_line(self):
        env = self.sim.daemon_env(PELK_IDLE_REFRESH_SEC="60", PELK_ACTIVE_REFRESH_SEC="60",
                                  PELK_HOLDOVER_RETRY_SEC="60")
        for sig in (signal.SIGTERM, signal.SIGINT):
            for in_flight in (False, True):
                with self.subTest(signal=sig.name, poll_in_flight=in_flight):
                    self.sim.reset()
                    self.sim.clear_requests()
                    if in_flight:
                        self.sim.configure(delay_sec=5)
                    with Daemon(env) as d:
                        d.wait_for_log("daemon_start")
                        if in_flight:
                            self.assertEqual(len(self.sim.wait_requests(1)), 1)
                        else:
                            # The mode change is the pass's last line.
                            d.wait_for_log("daemon_mode_changed")
                            d.wait_ready()
                        logged = list(d.lines)
                        d.signal(sig)
                        # Well inside the upstream's 5 s delay: the exit does not wait for the poll.
                        self.assertEqual(d.wait_exit(timeout=3), 0)
                        self.assertEqual(d.lines[:len(logged)], logged)
                        stop = [json.loads(line) for line in d.lines[len(logged):]]
                        self.assertEqual([(e["event"], e["level"], e["signal"]) for e in stop],
                                         [("daemon_stop", "INFO", sig.name)])
                        self.assertEqual(d.stderr_lines, [])

    def test_silenced_log_leaves_stdout_empty_while_serving(self):
        env = self.sim.daemon_env(PELK_STRUCTURED_LOGS="0", PELK_IDLE_REFRESH_SEC="0.2",
                                  PELK_ACTIVE_REFRESH_SEC="0.2", PELK_HOLDOVER_RETRY_SEC="0.2")
        self.sim.reset()
        self.sim.clear_requests()
        with Daemon(env) as d:
            d.wait_ready()
            self.assertGreaterEqual(len(self.sim.wait_requests(2)), 2)
            for path in ("/now", "/contract", "/contract", "/health", "/status", "/metrics", "/missing"):
                d.get(path)
            self.sim.configure(status=503)  # failures and warnings stay silent too
            self.sim.clear_requests()
            self.assertGreaterEqual(len(self.sim.wait_requests(2)), 2)
            d.signal(signal.SIGTERM)
            self.assertEqual(d.wait_exit(), 0)
            self.assertEqual(d.lines, [])
            self.assertEqual(d.stderr_lines, [])


if __name__ == "__main__":
    unittest.main()
