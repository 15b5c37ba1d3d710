"""scripts/run-demo, the second half of scripts/run: a second run while the first
still runs, or with the port taken, stops with a message that says what to do and
leaves the first run's files alone. Each run works in a copy of the scripts, so
the repository's own demo-run/ is never touched."""

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from harness import REPO_ROOT, daemon_binary, free_port, http_request, wait_until


class RunScriptTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="pelkd-run-")
        self.addCleanup(shutil.rmtree, self.root, True)
        os.mkdir(os.path.join(self.root, "scripts"))
        for name in ("run-demo", "sim_upstream.py"):
            shutil.copy2(os.path.join(REPO_ROOT, "scripts", name), os.path.join(self.root, "scripts", name))
        self.port = free_port()

    def start(self, port):
        env = dict(os.environ, PELKD_BIN=daemon_binary(), PELK_BIND_PORT=str(port))
        env.pop("PELK_API_URL", None)
        return subprocess.Popen([os.path.join(self.root, "scripts", "run-demo")], env=env, text=True,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def finish(self, proc, timeout=30):
        _, err = proc.communicate(timeout=timeout)
        return proc.returncode, err

    def test_second_run_finds_the_first_and_leaves_its_files(self):
        first = self.start(self.port)
        try:
            self.assertTrue(wait_until(lambda: self.answers(self.port), timeout=30), "the first run never served")
            run_dir = os.path.join(self.root, "demo-run")
            # What a second run would rewrite first: the simulator's files and the pid files.
            watched = ("sim_upstream.log", "ready.json", "ca.pem", "pelkd.pid", "sim_upstream.pid")

            def snapshot():
                return {name: (os.stat(os.path.join(run_dir, name)).st_mtime_ns,
                               open(os.path.join(run_dir, name), "rb").read()) for name in watched}
            before = snapshot()
            code, err = self.finish(self.start(self.port))
            self.assertEqual(code, 1, err)
            self.assertIn("is still running (pid", err)
            self.assertIn("kill ", err)
            self.assertEqual(snapshot(), before)
            self.assertTrue(self.answers(self.port))
        finally:
            first.send_signal(signal.SIGTERM)
            self.finish(first)
        # A clean stop takes its pid files with it.
        self.assertFalse([n for n in os.listdir(os.path.join(self.root, "demo-run")) if n.endswith(".pid")])

    def test_a_taken_port_is_named_before_anything_starts(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            started = time.monotonic()
            code, err = self.finish(self.start(port))
        self.assertEqual(code, 1, err)
        self.assertIn("port %d on 127.0.0.1 is taken" % port, err)
        self.assertIn("PELK_BIND_PORT=", err)
        self.assertLess(time.monotonic() - started, 10)
        self.assertFalse(os.path.exists(os.path.join(self.root, "demo-run")))

    def answers(self, port):
        try:
            return http_request(port, "GET", "/health", timeout=1)[0] == 200
        except OSError:
            return False


if __name__ == "__main__":
    unittest.main()
