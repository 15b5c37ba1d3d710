"""Helpers for pelkd's end-to-end tests: a simulated upstream and the daemon.

    with SimUpstream() as sim, Daemon(sim.daemon_env(PELK_IDLE_REFRESH_SEC="1")) as d:
        d.wait_ready()
        d.wait_for_log("api_sync_success")
        status, now = d.get_json("/now")

The daemon binary is $PELKD_BIN, else build/pelkd under the repository root.
"""

import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

REPO_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SIM_SCRIPT = os.path.join(REPO_ROOT, "scripts", "sim_upstream.py")


def free_port():
    """A TCP port on 127.0.0.1 that was free a moment ago."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http_request(port, method, path, body=None, timeout=10):
    """Plain HTTP to 127.0.0.1:port -> (status, headers with lower-case names, body text)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request(method, path, body=body,
                     headers={"Content-Type": "application/json"} if body is not None else {})
        reply = conn.getresponse()
        headers = {name.lower(): value for name, value in reply.getheaders()}
        return reply.status, headers, reply.read().decode("utf-8", "replace")
    finally:
        conn.close()


def _stop_process(proc, sig=signal.SIGTERM, grace_sec=5):
    if proc.poll() is None:
        proc.send_signal(sig)
        try:
            proc.wait(grace_sec)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


# ---------------------------------------------------------------- simulated upstream

class SimUpstream:
    """scripts/sim_upstream.py in a temporary directory, for one test or class."""

    def __init__(self, key="demo-key", start_timeout=20):
        self.key = key
        self.start_timeout = start_timeout
        self.dir = None
        self.proc = None

    def __enter__(self):
        self.dir = tempfile.mkdtemp(prefix="pelk-sim-")
        self._stderr = open(os.path.join(self.dir, "sim.stderr"), "w+")
        self.proc = subprocess.Popen(
            [sys.executable, SIM_SCRIPT, "--dir", self.dir, "--key", self.key],
            stdout=subprocess.DEVNULL, stderr=self._stderr)
        try:
            ready = self._wait_ready()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        self.url = ready["url"]
        self.ca_file = ready["ca_file"]
        self.other_ca_file = ready["other_ca_file"]
        self.https_port = ready["https_port"]
        self.control_port = ready["control_port"]
        return self

    def _wait_ready(self):
        path = os.path.join(self.dir, "ready.json")
        deadline = time.monotonic() + self.start_timeout
        while time.monotonic() < deadline:
            if os.path.exists(path):
                with open(path) as f:
                    return json.load(f)
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        self._stderr.seek(0)
        raise RuntimeError("sim_upstream did not become ready (exit %s): %s"
                           % (self.proc.poll(), self._stderr.read().strip()))

    def __exit__(self, *exc):
        _stop_process(self.proc)
        self._stderr.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def _control(self, method, path, body=None):
        status, _, text = http_request(self.control_port, method, path,
                                       None if body is None else json.dumps(body))
        if status != 200:
            raise RuntimeError("sim_upstream %s %s -> %d %s" % (method, path, status, text))
        return json.loads(text)

    def configure(self, **members):
        """Merges behaviour members (status=503, delay_sec=2, ...); None restores a default."""
        return self._control("POST", "/config", members)

    def reset(self):
        return self._control("POST", "/reset")

    def requests(self, path=None):
        """Every request seen (both schemes), oldest first; optionally only one path."""
        seen = self._control("GET", "/requests")
        return [r for r in seen if path is None or r["path"] == path]

    def clear_requests(self):
        self._control("POST", "/requests/clear")

    def tls_errors(self):
        return self._control("GET", "/tls-errors")

    def wait_requests(self, count, path=None, timeout=10):
        """Waits until at least `count` requests were seen -> the requests."""
        deadline = time.monotonic() + timeout
        while True:
            seen = self.requests(path)
            if len(seen) >= count or time.monotonic() >= deadline:
                return seen
            time.sleep(0.05)

    def daemon_env(self, **overrides):
        """The variables that point a daemon at this upstream, plus overrides."""
        env = {"PELK_API_URL": self.url, "PELK_API_KEY": self.key, "SSL_CERT_FILE": self.ca_file}
        env.update(overrides)
        return env


# ---------------------------------------------------------------- daemon

def daemon_binary():
    path = os.environ.get("PELKD_BIN") or os.path.join(REPO_ROOT, "build", "pelkd")
    if not os.access(path, os.X_OK):
        raise FileNotFoundError("pelkd binary not found at %s (build it or set PELKD_BIN)" % path)
    return path


def built(variable, name):
    """The binary ctest names in variable, else name beside pelkd when it was built
    there, else None. One that ctest names must exist: a check of it is never skipped
    there."""
    given = os.environ.get(variable)
    if given:
        if not os.access(given, os.X_OK):
            raise FileNotFoundError("%s=%s is not an executable" % (variable, given))
        return given
    path = os.path.join(os.path.dirname(os.path.realpath(daemon_binary())), name)
    return path if os.access(path, os.X_OK) else None


def daemon_environment(env):
    """PATH plus the given variables; nothing else is inherited. None values are dropped."""
    result = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    result.update({name: str(value) for name, value in env.items() if value is not None})
    result.setdefault("PELK_BIND_PORT", str(free_port()))
    # No shared segment unless a test asks for one (the default path is the system's).
    result.setdefault("PELK_SEGMENT_PATH", "")
    return result


def run_to_exit(env, timeout=10, workdir=None):
    """Runs a daemon expected to stop by itself -> (exit code, stdout, stderr).

    It runs in `workdir` when given (left in place for the caller to inspect),
    else in a temporary directory that is removed afterwards.
    """
    binary = daemon_binary()
    own_dir = workdir is None
    if own_dir:
        workdir = tempfile.mkdtemp(prefix="pelkd-e2e-")
    try:
        done = subprocess.run([binary], env=daemon_environment(env), cwd=workdir,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=timeout)
        return done.returncode, done.stdout, done.stderr
    except subprocess.TimeoutExpired:
        raise AssertionError("pelkd still running after %s s" % timeout) from None
    finally:
        if own_dir:
            shutil.rmtree(workdir, ignore_errors=True)


def parse_metrics(text):
    """Prometheus text -> {name or name{labels}: float}, comments skipped."""
    samples = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            name, value = line.rsplit(" ", 1)
            samples[name] = float(value)
    return samples


class Daemon:
    """pelkd started in a fresh working directory (.dir) on its own port (.port)."""

    def __init__(self, env=None):
        self.env = daemon_environment(env or {})
        try:
            self.port = int(self.env["PELK_BIND_PORT"])
        except ValueError:
            self.port = None  # a test of a port the daemon must refuse
        self.dir = None
        self.proc = None
        self.lines = []         # raw stdout lines, newline stripped
        self.entries = []       # the stdout lines that parse as JSON objects
        self.stderr_lines = []
        self._cond = threading.Condition()

    # A wrapper that may leave children behind runs in a process group of its own.
    new_session = False
    # True: JOURNAL_STREAM names the daemon's stdout, as when the journal is its stdout.
    journal_stream = False

    def command(self):
        return [daemon_binary()]

    def __enter__(self):
        command = self.command()
        self.dir = tempfile.mkdtemp(prefix="pelkd-e2e-")
        read_end, write_end = os.pipe()
        if self.journal_stream:
            out = os.fstat(write_end)
            self.env = dict(self.env, JOURNAL_STREAM="%d:%d" % (out.st_dev, out.st_ino))
        try:
            self.proc = subprocess.Popen(command, env=self.env, cwd=self.dir,
                                         stdin=subprocess.DEVNULL, stdout=write_end,
                                         stderr=subprocess.PIPE, encoding="utf-8", errors="replace",
                                         start_new_session=self.new_session)
        finally:
            os.close(write_end)
        self.proc.stdout = os.fdopen(read_end, encoding="utf-8", errors="replace")
        self._readers = [threading.Thread(target=self._read, args=(self.proc.stdout, True), daemon=True),
                         threading.Thread(target=self._read, args=(self.proc.stderr, False), daemon=True)]
        for reader in self._readers:
            reader.start()
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        for reader in self._readers:
            reader.join(5)
        for stream in (self.proc.stdout, self.proc.stderr):
            stream.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def _read(self, stream, is_stdout):
        for line in stream:
            line = line.rstrip("\n")
            with self._cond:
                if not is_stdout:
                    self.stderr_lines.append(line)
                    continue
                self.lines.append(line)
                # A line for the journal starts with its syslog priority: "<4>{...}".
                prefix = re.match(r"<([0-7])>", line)
                try:
                    entry = json.loads(line[prefix.end():] if prefix else line)
                except ValueError:
                    entry = None
                if isinstance(entry, dict):
                    if prefix:
                        entry["journal_priority"] = int(prefix.group(1))
                    self.entries.append(entry)
                self._cond.notify_all()

    def describe(self):
        """Recent output, for failure messages."""
        with self._cond:
            return "exit=%s\nstdout:\n%s\nstderr:\n%s" % (
                self.proc.poll(), "\n".join(self.lines[-20:]), "\n".join(self.stderr_lines[-20:]))

    # -- HTTP

    def get(self, path, timeout=10):
        """GET on the daemon -> (status, headers with lower-case names, body text)."""
        return http_request(self.port, "GET", path, timeout=timeout)

    def get_json(self, path):
        """GET on the daemon -> (status, parsed body)."""
        status, _, body = self.get(path)
        return status, json.loads(body)

    def doc(self, path):
        """The JSON document of a route that must answer 200."""
        status, body = self.get_json(path)
        if status != 200:
            raise AssertionError("GET %s -> %d" % (path, status))
        return body

    def metrics(self):
        status, _, body = self.get("/metrics")
        if status != 200:
            raise AssertionError("GET /metrics -> %d" % status)
        return parse_metrics(body)

    def wait_ready(self, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                break
            try:
                self.get("/status", timeout=1)
                return
            except OSError:
                time.sleep(0.05)
        raise AssertionError("pelkd did not answer /status on port %s\n%s" % (self.port, self.describe()))

    # -- structured log

    def logs(self, event=None):
        with self._cond:
            return [e for e in self.entries if event is None or e.get("event") == event]

    def wait_for_log(self, event, timeout=10, predicate=None, since=0):
        """First entry of that event (from index `since` of logs()) that satisfies predicate."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for entry in self.entries[since:]:
                    if entry.get("event") == event and (predicate is None or predicate(entry)):
                        return entry
                remaining = deadline - time.monotonic()
                if remaining <= 0 or (self.proc.poll() is not None and not self._reading()):
                    break
                self._cond.wait(min(remaining, 0.2))
        raise AssertionError("no %r log entry within %s s\n%s" % (event, timeout, self.describe()))

    def _reading(self):
        return any(reader.is_alive() for reader in self._readers)

    # -- process

    def signal(self, sig):
        self.proc.send_signal(sig)

    def wait_exit(self, timeout=10):
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("pelkd still running after %s s\n%s" % (timeout, self.describe())) from None
        for reader in self._readers:
            reader.join(5)
        return code


class SimUpstreamTestCase(unittest.TestCase):
    """Test case whose tests share one simulated upstream, self.sim."""

    @classmethod
    def setUpClass(cls):
        cls.sim = SimUpstream().__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.sim.__exit__(None, None, None)


def wait_until(predicate, timeout=10, interval=0.05):
    """The first true value of predicate(), or its last value once timeout seconds have passed."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)
