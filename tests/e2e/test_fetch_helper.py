"""The fetch helper (pelkd-fetch) as the serving process sees it: every way a
helper can misbehave is one failed poll with a clear reason, the poll deadline
stops a drip-fed reply on time, the key stays out of every argv and environment,
and many polls in a row leave no descriptor, zombie or memory behind.
"""

import os
import signal
import stat
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

from harness import Daemon, SimUpstream, SimUpstreamTestCase, daemon_binary, wait_until

QUIET = "60"

# A stand-in for pelkd-fetch that speaks the frame format and then misbehaves as MODE says.
FAKE_HELPER = textwrap.dedent("""\
    #!{python}
    import os, signal, struct, sys, time
    MODE = {mode!r}
    out, inp = sys.stdout.buffer, sys.stdin.buffer

    def message(tag, *fields):
        payload = b"".join(struct.pack("=I", len(f)) + f for f in fields)
        return tag + struct.pack("=I", len(payload)) + payload

    def read_exact(n):
        data = b""
        while len(data) < n:
            piece = inp.read(n - len(data))
            if not piece:
                sys.exit(5)
            data += piece
        return data

    def request_fields():
        size = struct.unpack("=I", read_exact(8)[4:])[0]
        payload, fields = read_exact(size), []
        while payload:
            n = struct.unpack("=I", payload[:4])[0]
            fields.append(payload[4:4 + n])
            payload = payload[4 + n:]
        return fields

    if MODE == "exit_at_once":
        sys.exit(0)
    if MODE == "garbage":
        out.write(b"hello, daemon\\n" * 100)
        sys.exit(0)
    out.write(message(b"PFR1", b"0", b"0", b"0"))
    out.flush()
    url, key = request_fields()[:2]
    if MODE == "crash":
        os.kill(os.getpid(), signal.SIGSEGV)
    elif MODE == "hang":
        time.sleep(60)
    elif MODE == "flood":
        out.write(b"x" * (10 << 20))
    elif MODE == "truncated":
        out.write(message(b"PFA1", b"200", b"{{}}" * 50, b"")[:30])
    elif MODE == "echo_key":
        out.write(message(b"PFE1", b"RequestError", b"upstream said " + key))
    elif MODE == "reply_then_exit_1":
        out.write(message(b"PFA1", b"200", b"{{}}", b""))
        out.flush()
        sys.exit(1)
    """)


def write_fake_helper(directory, mode):
    path = os.path.join(directory, "fake-helper-" + mode)
    with open(path, "w") as f:
        f.write(FAKE_HELPER.format(python=sys.executable, mode=mode))
    os.chmod(path, 0o755)
    return path


def children_of(pid):
    """Pids of a process's children (every thread's), read from /proc."""
    found = []
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/children" % (pid, task)) as f:
                found += [int(child) for child in f.read().split()]
        except FileNotFoundError:
            pass
    return found


def allocated_kib(pid):
    """The memory a process allocated (heap, arenas, stacks), in RAM or swapped out.

    Its executable's pages are left out: they count as private only while no other
    process maps the same binary (another daemon of the build, in a parallel test
    run), and as dirty until a freshly built binary is written back, 1.6 MiB for pelkd.
    """
    with open("/proc/%d/smaps_rollup" % pid) as f:
        fields = dict(line.split(":", 1) for line in f if ":" in line)
    return sum(int(fields[name].split()[0]) for name in ("Anonymous", "Swap"))


def read_proc(pid, name):
    try:
        with open("/proc/%d/%s" % (pid, name), "rb") as f:
            return f.read()
    except (FileNotFoundError, ProcessLookupError):
        return b""


def running(pid):
    """The process exists and has not ended (a zombie waiting for its reaper has)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class MisbehavingHelperTest(SimUpstreamTestCase):
    def test_each_misbehaviour_is_one_failed_poll_with_its_reason(self):
        work = tempfile.mkdtemp(prefix="pelkd-fake-helper-")
        not_executable = os.path.join(work, "not-executable")
        with open(not_executable, "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        cases = [
            # name, helper path, error_type, last_error starts with (after "req_error: ")
            # and the requests counted: none while the helper never got ready to send
            ("missing", os.path.join(work, "absent"), "RequestError", "cannot start the fetch helper", 0),
            ("not executable", not_executable, "RequestError", "cannot start the fetch helper", 0),
            ("exits at once with nothing", write_fake_helper(work, "exit_at_once"), "RequestError",
             "fetch helper exited before it was ready", 0),
            ("writes garbage", write_fake_helper(work, "garbage"), "RequestError",
             "fetch helper sent a malformed reply", 0),
            ("crashes mid-exchange", write_fake_helper(work, "crash"), "RequestError",
             "fetch helper killed by signal 11 (SIGSEGV)"),
            ("hangs past the deadline", write_fake_helper(work, "hang"), "Timeout",
             "poll deadline of 1.5 seconds passed"),
            ("prints 10 MiB", write_fake_helper(work, "flood"), "RequestError", "fetch helper sent more than"),
            ("truncated frame", write_fake_helper(work, "truncated"), "RequestError",
             "fetch helper sent a malformed reply: a message cut short"),
            ("exits 0 without a reply", write_fake_helper(work, "no_reply"), "RequestError",
             "fetch helper exited without a reply"),
            ("a reply, then exit status 1", write_fake_helper(work, "reply_then_exit_1"), "RequestError",
             "fetch helper exited with status 1"),
            ("echoes the key", write_fake_helper(work, "echo_key"), "RequestError",
             "upstream said [REDACTED]"),
        ]
        for name, helper, error_type, reason, *counted in cases:
            with self.subTest(name):
                self.check_one_failed_poll(helper, error_type, reason, counted[0] if counted else 1)

    def check_one_failed_poll(self, helper, error_type, reason, counted):
        env = self.sim.daemon_env(PELK_FETCH_HELPER=helper, PELK_POLL_DEADLINE_SEC="1.5",
                                  PELK_HOLDOVER_RETRY_SEC=QUIET, PELK_IDLE_REFRESH_SEC=QUIET)
        with Daemon(env) as d:
            d.wait_ready()
            started = time.monotonic()
            failure = d.wait_for_log("api_sync_failure", timeout=8)
            self.assertLess(time.monotonic() - started, 5.0)
            self.assertEqual((failure["reason"], failure["error_type"]), ("request_exception", error_type))
            health = d.doc("/health")
            self.assertEqual((health["status"], health["requests_used"]), ("warming", counted))
            self.assertTrue(health["last_error"].startswith("req_error: " + reason), health["last_error"])
            self.assertNotIn(self.sim.key, "\n".join(d.lines) + health["last_error"])
            self.assertEqual(d.get("/now")[0], 200)
            self.assertEqual(d.logs("api_sync_success"), [])
            # The helper is gone and reaped: no child of the daemon is left.
            self.assertEqual(wait_until(lambda: children_of(d.proc.pid) == [], timeout=2), True)


class SlowAndKilledHelperTest(SimUpstreamTestCase):
    def test_drip_fed_reply_is_stopped_at_the_poll_deadline_and_polling_goes_on(self):
        self.sim.reset()
        # Five pieces 0.8 s apart: each wait is within PELK_HTTP_TIMEOUT, the whole is not within the deadline.
        self.sim.configure(script=[{"chunk_delay_sec": 0.8}, {}])
        env = self.sim.daemon_env(PELK_HTTP_TIMEOUT="1", PELK_POLL_DEADLINE_SEC="1.5",
                                  PELK_HOLDOVER_RETRY_SEC="0.5", PELK_IDLE_REFRESH_SEC=QUIET)
        with Daemon(env) as d:
            d.wait_ready()
            failure = d.wait_for_log("api_sync_failure", timeout=8)
            self.assertEqual(failure["error_type"], "Timeout")
            self.assertTrue(d.doc("/health")["last_error"].startswith(
                "req_error: poll deadline of 1.5 seconds passed"))
            d.wait_for_log("api_sync_success", timeout=8)
            self.assertEqual(d.doc("/health")["last_error"], None)

    def test_helper_killed_mid_poll_is_one_failed_poll(self):
        self.sim.reset()
        self.sim.configure(script=[{"delay_sec": 5}, {}])
        env = self.sim.daemon_env(PELK_HOLDOVER_RETRY_SEC="0.5", PELK_IDLE_REFRESH_SEC=QUIET)
        with Daemon(env) as d:
            d.wait_ready()
            helpers = wait_until(lambda: children_of(d.proc.pid), timeout=5)
            self.assertEqual(len(helpers), 1)
            time.sleep(0.3)  # into the exchange
            os.kill(helpers[0], signal.SIGKILL)
            failure = d.wait_for_log("api_sync_failure", timeout=3)
            self.assertEqual(failure["error_type"], "RequestError")
            self.assertIn("killed by signal 9 (SIGKILL)", d.doc("/health")["last_error"])
            d.wait_for_log("api_sync_success", timeout=8)

    def test_daemon_killed_mid_poll_takes_its_helper_along(self):
        self.sim.reset()
        self.sim.configure(delay_sec=5)
        with Daemon(self.sim.daemon_env(PELK_IDLE_REFRESH_SEC=QUIET)) as d:
            d.wait_ready()
            helpers = wait_until(lambda: children_of(d.proc.pid), timeout=5)
            self.assertEqual(len(helpers), 1)
            time.sleep(0.3)  # into the exchange
            d.proc.kill()
            d.proc.wait()
            self.assertTrue(wait_until(lambda: not running(helpers[0]), timeout=2), "the helper outlived its daemon")

    def test_key_is_in_no_argv_or_environment_during_a_poll(self):
        self.sim.reset()
        self.sim.configure(delay_sec=1.5)
        with Daemon(self.sim.daemon_env(PELK_IDLE_REFRESH_SEC=QUIET)) as d:
            d.wait_ready()
            helpers = wait_until(lambda: children_of(d.proc.pid), timeout=5)
            self.assertTrue(helpers)
            key = self.sim.key.encode()
            for pid in (d.proc.pid, helpers[0]):
                for name in ("cmdline", "environ"):
                    with self.subTest(pid=pid, file=name):
                        self.assertNotIn(key, read_proc(pid, name))
            d.wait_for_log("api_sync_success", timeout=8)
            for path in ("/health", "/now", "/status", "/metrics", "/contract"):
                self.assertNotIn(self.sim.key, d.get(path)[2])
            self.assertNotIn(self.sim.key, "\n".join(d.lines + d.stderr_lines))


class ManyPollsTest(unittest.TestCase):
    def test_500_polls_leave_no_descriptor_zombie_or_memory_behind(self):
        with SimUpstream() as sim, Daemon(sim.daemon_env(PELK_ACTIVE_REFRESH_SEC="0.05",
                                                         PELK_IDLE_REFRESH_SEC="0.05",
                                                         PELK_HOLDOVER_RETRY_SEC="0.05")) as d:
            d.wait_ready()
            pid = d.proc.pid

            def polls():
                return len(d.logs("api_sync_success")) + len(d.logs("api_sync_failure"))

            def settled_figures():
                # Between two polls no helper runs, and none is left unreaped. A poll
                # or a file write may hold a descriptor for a moment: the fewest seen
                # over half a second is what stays.
                self.assertTrue(wait_until(lambda: children_of(pid) == [], timeout=2, interval=0.001))
                samples = []
                for _ in range(50):
                    samples.append((len(os.listdir("/proc/%d/fd" % pid)), allocated_kib(pid)))
                    time.sleep(0.01)
                # Memory: the median, since a single reading may catch a helper's spawn.
                return min(fds for fds, _ in samples), sorted(kib for _, kib in samples)[len(samples) // 2]

            self.assertTrue(wait_until(lambda: polls() >= 50, timeout=60), d.describe())
            fds_before, allocated_before = settled_figures()
            self.assertTrue(wait_until(lambda: polls() >= 500, timeout=240), "%d polls\n%s" % (polls(), d.describe()))
            fds_after, allocated_after = settled_figures()
            self.assertEqual(d.logs("api_sync_failure"), [])
            self.assertLessEqual(fds_after, fds_before)
            # A sanitized daemon keeps freed memory in quarantine: only an optimised build measures growth.
            sanitized = b"libasan" in subprocess.run(["ldd", daemon_binary()], capture_output=True).stdout
            if not sanitized:
                self.assertLess(allocated_after - allocated_before, 512, (allocated_before, allocated_after))


if __name__ == "__main__":
    unittest.main()
