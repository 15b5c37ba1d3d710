"""One table of exit statuses for every command that answers whether the time is
safe: pelkd's options, pelkd-time and the client examples, each run against a
safe daemon, an unsafe one, no daemon and a wrong argument; --help of each on
standard output with status 0."""

import os
import shutil
import socket
import subprocess
import tempfile
import unittest

from harness import REPO_ROOT, Daemon, SimUpstreamTestCase, built, daemon_binary, daemon_environment, free_port

EXAMPLES = os.path.join(REPO_ROOT, "examples")
# No upstream behind this port: the daemon stays warming, its contract unsafe.
OFFLINE = {"PELK_API_URL": "https://127.0.0.1:1/time", "PELK_HOLDOVER_RETRY_SEC": "60"}

SAFE, UNSAFE, USAGE, NO_DAEMON = 0, 1, 2, 3


def commands():
    """(name, argv before the daemon's URL or segment path, "url" or "segment") of each command."""
    pelkd = daemon_binary()
    found = [("pelkd --status", [pelkd, "--status"], "url"),
             ("pelkd --wait-safe", [pelkd, "--wait-safe=0.3"], "url"),
             ("pelk_time.py", ["python3", os.path.join(EXAMPLES, "pelk_time.py")], "url"),
             ("pelk_time_segment.py", ["python3", os.path.join(EXAMPLES, "pelk_time_segment.py")], "segment")]
    if shutil.which("curl") and shutil.which("jq"):
        found.append(("pelk_time.sh", ["sh", os.path.join(EXAMPLES, "pelk_time.sh")], "url"))
    for variable, name, kind in (("PELKD_TIME_BIN", "pelkd-time", "segment"),
                                 ("PELK_EXAMPLE_BIN", "examples/pelk_time_example", "url"),
                                 ("PELK_SEGMENT_EXAMPLE_BIN", "examples/pelk_time_segment_example", "segment")):
        path = built(variable, name)
        if path:
            found.append((os.path.basename(name), [path], kind))
    return found


def run(argv, env=None):
    done = subprocess.run(argv, capture_output=True, text=True, timeout=30, stdin=subprocess.DEVNULL,
                          env=daemon_environment(env or {}))
    return done.returncode, done.stdout, done.stderr


class ExitStatusTableTest(SimUpstreamTestCase):
    def test_every_command_answers_each_situation_with_the_one_table(self):
        tmp = tempfile.mkdtemp(prefix="pelkd-exit-")
        self.addCleanup(shutil.rmtree, tmp, True)
        live_segment, warming_segment = os.path.join(tmp, "live"), os.path.join(tmp, "warming")
        self.sim.reset()
        with Daemon(self.sim.daemon_env(PELK_SEGMENT_PATH=live_segment)) as live, \
                Daemon(dict(OFFLINE, PELK_SEGMENT_PATH=warming_segment)) as warming:
            live.wait_for_log("api_sync_success")
            warming.wait_ready()
            situations = [
                # situation, the daemon's URL, its segment, expected status
                ("safe", "http://127.0.0.1:%d" % live.port, live_segment, SAFE),
                ("not safe", "http://127.0.0.1:%d" % warming.port, warming_segment, UNSAFE),
                ("no daemon", "http://127.0.0.1:%d" % free_port(), os.path.join(tmp, "absent"), NO_DAEMON),
            ]
            for name, argv, kind in commands():
                for situation, url, segment, expected in situations:
                    with self.subTest(command=name, situation=situation):
                        code, out, err = run(argv + [url if kind == "url" else segment])
                        self.assertEqual(code, expected, out + err)
                        if expected == NO_DAEMON:
                            self.assertEqual(out, "")
                            self.assertTrue(err, "%s said nothing on stderr" % name)

    def test_usage_errors_and_help(self):
        pelkd, pelkd_time = daemon_binary(), built("PELKD_TIME_BIN", "pelkd-time")
        cases = [
            # argv, expected status
            ([pelkd, "--no-such-option"], USAGE),
            ([pelkd, "--status", "a", "b"], USAGE),
            ([pelkd, "--wait-safe=x"], USAGE),
            ([pelkd, "--wait-safe", "5"], USAGE),
        ]
        helps = [[pelkd, "--help"]]
        if pelkd_time:
            cases += [([pelkd_time, "--no-such-option"], USAGE), ([pelkd_time, "a", "b"], USAGE)]
            helps.append([pelkd_time, "--help"])
        for argv, expected in cases:
            with self.subTest(argv=argv[1:], binary=os.path.basename(argv[0])):
                code, out, err = run(argv)
                self.assertEqual((code, out), (expected, ""), err)
                self.assertTrue(err.startswith(os.path.basename(argv[0]) + ": "), err)
        for argv in helps:
            with self.subTest(help=os.path.basename(argv[0])):
                code, out, err = run(argv)
                self.assertEqual((code, err), (0, ""))
                # The table itself, the same words in each.
                for row in ("0  ", "1  ", "2  a wrong argument", "3  "):
                    self.assertIn("\n  " + row, out)

    def test_settings_refused_and_a_port_taken(self):
        pelkd = daemon_binary()
        code, out, err = run([pelkd, "--check-config"], {"PELK_BIND_PORT": "x"})
        self.assertEqual((code, out), (USAGE, ""))
        self.assertIn("e.g. PELK_BIND_PORT=9095", err)
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            workdir = tempfile.mkdtemp(prefix="pelkd-exit-")
            self.addCleanup(shutil.rmtree, workdir, True)
            done = subprocess.run([pelkd], env=daemon_environment({"PELK_BIND_PORT": taken.getsockname()[1]}),
                                  cwd=workdir, capture_output=True, text=True, timeout=30)
        self.assertEqual(done.returncode, UNSAFE, done.stderr)
        self.assertIn("PELK_BIND_PORT", done.stderr)


if __name__ == "__main__":
    unittest.main()
