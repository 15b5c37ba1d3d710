"""The contract ledger across crashes: the daemon is killed with SIGKILL again and
again while clients fetch /contract, with and without storage faults and as pid 1
of its own pid namespace. No sequence may be handed out twice in a safe contract,
and no temporary file may outlive the restart that follows a kill. A stop by
SIGTERM leaves no gap. (Power cuts are simulated in the unit tests, through the
storage seam.)

PELKD_KILL_LOOPS sets the kills per test (default 40) and PELKD_KILL_LOOP_SEC the
time limit per test (default 25 s); a manual run can ask for hundreds.
"""

import collections
import http.client
import json
import os
import random
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

from harness import SimUpstreamTestCase, daemon_binary, daemon_environment, free_port, wait_until

ITERATIONS = int(os.environ.get("PELKD_KILL_LOOPS", "40"))
TIME_LIMIT_SEC = float(os.environ.get("PELKD_KILL_LOOP_SEC", "25"))
CLIENTS = 3
FILES = ("pelk_cache.json", "pelk_usage.json")
FILLER = "filler"  # the file that fills the small file system


def temporary_names(folder):
    return {name for name in os.listdir(folder) if any(name.startswith(f + ".tmp.") for f in FILES)}


def children_of(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def run(*command):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def unmount(folder):
    # A fetch helper of a killed daemon may still hold the folder as its working
    # directory until its poll ends: wait for it (bounded), then detach the mount.
    deadline = time.monotonic() + 10
    while subprocess.run(("umount", folder), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
        if time.monotonic() > deadline:
            run("umount", "-l", folder)
            return
        time.sleep(0.2)


class Ledger:
    """Every /contract reply the clients received."""

    def __init__(self):
        self.lock = threading.Lock()
        self.safe = []
        self.reasons = collections.Counter()

    def record(self, doc):
        with self.lock:
            if doc["safe_to_consume"]:
                self.safe.append(doc["monotonic_sequence"])
            else:
                self.reasons[doc["reason"]] += 1


def fetch_contracts(port, ledger, stop):
    """Fetches /contract on one kept-alive connection until stop or the daemon dies."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    try:
        while not stop.is_set():
            conn.request("GET", "/contract")
            reply = conn.getresponse()
            body = reply.read()
            if reply.status == 200:
                ledger.record(json.loads(body))
    except (OSError, http.client.HTTPException):
        pass  # killed mid-request: the client never got that reply
    finally:
        conn.close()


# ---------------------------------------------------------------- storage faults

class NoFault:
    def setup(self, test, folder):
        pass

    def set(self, on):
        pass


class ImmutableFile(NoFault):
    """chattr +i on the cache file: neither a rename nor an exchange can replace it."""

    def setup(self, test, folder):
        self.folder = folder
        test.addCleanup(self.set, False)

    def set(self, on):
        # A write may exchange the file away just as the flag is set: the flag then sits on
        # the old document under a temporary name. Setting is tried until the file at the
        # path holds the flag, and clearing looks at the temporary names too.
        path = os.path.join(self.folder, "pelk_cache.json")
        if not on:
            for name in ["pelk_cache.json"] + sorted(temporary_names(self.folder)):
                subprocess.run(["chattr", "-i", os.path.join(self.folder, name)],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            return
        for _ in range(100):
            subprocess.run(["chattr", "+i", path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            flags = subprocess.run(["lsattr", path], capture_output=True, text=True).stdout.split(" ")[0]
            if "i" in flags:
                return


class ImmutableFolder(NoFault):
    """chattr +i on the folder: no temporary file can be made in it."""

    def setup(self, test, folder):
        self.folder = folder
        test.addCleanup(self.set, False)

    def set(self, on):
        run("chattr", "+i" if on else "-i", self.folder)


class ReadOnlyFolder(NoFault):
    """The folder bind-mounted read-only (a plain mode would not stop root)."""

    def setup(self, test, folder):
        self.folder = folder
        run("mount", "--bind", folder, folder)
        test.addCleanup(unmount, folder)

    def set(self, on):
        # Turning read-only fails (busy) while the daemon holds a file open for writing.
        for _ in range(200):
            if subprocess.run(["mount", "-o", "remount,bind," + ("ro" if on else "rw"), self.folder],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0:
                return
            time.sleep(0.002)
        raise AssertionError("could not remount %s" % self.folder)


class FullDisk(NoFault):
    """The folder is a small tmpfs that a filler file fills to the last byte."""

    def setup(self, test, folder):
        self.filler = os.path.join(folder, FILLER)
        run("mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", folder)
        test.addCleanup(unmount, folder)

    def set(self, on):
        if not on:
            if os.path.exists(self.filler):
                os.unlink(self.filler)
            return
        # A replacement frees the old file's page just after it took one for the new: the
        # filler keeps trying for a while, so that it takes a page freed that way.
        fd = os.open(self.filler, os.O_WRONLY | os.O_CREAT | os.O_APPEND)
        try:
            for _ in range(300):
                try:
                    while os.write(fd, b"\0" * 4096) > 0:
                        pass
                except OSError:
                    time.sleep(0.0002)  # full for now
        finally:
            os.close(fd)


def storage_faults_possible():
    if os.geteuid() != 0:
        return "needs root for chattr and mounts"
    probe = tempfile.mkdtemp(prefix="pelkd-e2e-")
    try:
        subprocess.run(["chattr", "+i", probe], check=True, capture_output=True)
        subprocess.run(["chattr", "-i", probe], check=True, capture_output=True)
    except (OSError, subprocess.CalledProcessError):
        return "chattr does not work here"
    finally:
        shutil.rmtree(probe, ignore_errors=True)
    return None


# ---------------------------------------------------------------- the loop

class KillLoopTest(SimUpstreamTestCase):
    def kill_loop(self, fault=None, pid_namespace=False):
        fault = fault or NoFault()
        folder = tempfile.mkdtemp(prefix="pelkd-e2e-")
        self.addCleanup(shutil.rmtree, folder, True)
        fault.setup(self, folder)
        log_path = folder + ".log"
        self.addCleanup(lambda: os.path.exists(log_path) and os.unlink(log_path))
        prefix = ["unshare", "--pid", "--fork", "--mount-proc"] if pid_namespace else []
        rng = random.Random(20261215)
        ledger = Ledger()
        kills = leftovers_checked = 0
        fault_on = False
        pending = set()  # temporary names seen after a kill, not yet checked
        deadline = time.monotonic() + TIME_LIMIT_SEC
        with open(log_path, "ab") as log:
            while kills < ITERATIONS and time.monotonic() < deadline:
                env = daemon_environment(self.sim.daemon_env(PELK_BIND_PORT=str(free_port())))
                # A folder the fault keeps read-only cannot be cleaned: its leftovers are
                # looked for at the next restart with the fault off.
                pending |= temporary_names(folder)
                proc = subprocess.Popen(prefix + [daemon_binary()], cwd=folder, env=env, stdin=subprocess.DEVNULL,
                                        stdout=log, stderr=subprocess.STDOUT)
                try:
                    port = int(env["PELK_BIND_PORT"])
                    self.wait_ready(proc, port)
                    if kills == 0:
                        # Without a cache file, contracts are safe only after the first
                        # sync: the loop starts from a daemon that has had one.
                        self.assertTrue(wait_until(lambda: os.path.exists(os.path.join(folder, FILES[0]))),
                                        "the first daemon never synced")
                    if not fault_on:
                        self.assertFalse(pending & temporary_names(folder), "temporary files survived a restart")
                        leftovers_checked += len(pending)
                        pending = set()
                    stop = threading.Event()
                    clients = [threading.Thread(target=fetch_contracts, args=(port, ledger, stop))
                               for _ in range(CLIENTS)]
                    for client in clients:
                        client.start()
                    time.sleep(rng.uniform(0.01, 0.06))
                    if type(fault) is not NoFault and rng.random() < 0.4:
                        fault_on = not fault_on
                        fault.set(fault_on)
                    time.sleep(rng.uniform(0.0, 0.06))
                    self.kill(proc, pid_namespace)
                    kills += 1
                    stop.set()
                    for client in clients:
                        client.join(10)
                finally:
                    if proc.poll() is None:
                        proc.kill()
                    proc.wait()
        fault.set(False)

        duplicates = [s for s, n in collections.Counter(ledger.safe).items() if n > 1]
        self.assertEqual(duplicates, [], "sequences handed out twice in safe contracts")
        self.assertGreaterEqual(kills, min(ITERATIONS, 10), "too few kills within the time limit")
        self.assertGreater(len(ledger.safe), kills, "the clients saw too few safe contracts")
        with open(log_path, encoding="utf-8", errors="replace") as f:
            failed_events = sum(1 for line in f if '"cache_save_failed"' in line)
        print("\n%s: %d kills, %d safe contracts, unsafe by reason %s, %d cache_save_failed events, "
              "%d temporary files seen after a kill"
              % (self.id().rsplit(".", 1)[-1], kills, len(ledger.safe), dict(ledger.reasons), failed_events,
                 leftovers_checked))
        return ledger, failed_events

    def wait_ready(self, proc, port, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.assertIsNone(proc.poll(), "pelkd exited at start")
            try:
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=1)
                conn.request("GET", "/status")
                conn.getresponse().read()
                conn.close()
                return
            except OSError:
                time.sleep(0.01)
        self.fail("pelkd did not answer on port %d" % port)

    def kill(self, proc, pid_namespace):
        if pid_namespace:
            # The daemon is pid 1 of the namespace: the child of unshare, killed from outside.
            for pid in children_of(proc.pid):
                os.kill(pid, signal.SIGKILL)
        else:
            proc.send_signal(signal.SIGKILL)
        proc.wait(10)

    def check_fault_bit(self, ledger, failed_events):
        self.assertGreater(ledger.reasons["state_degraded"], 0, "no contract was refused by a failed reservation")
        self.assertGreater(failed_events, 0, "no cache_save_failed event")

    def check_mark_covered(self, ledger, failed_events):
        """The fault stops cache-file writes but not the in-place writes of the sequence mark."""
        self.assertEqual(ledger.reasons["state_degraded"], 0, "a contract was refused though the mark covered it")
        self.assertGreater(failed_events, 0, "no cache_save_failed event")


class KillRestartTest(KillLoopTest):
    def test_no_sequence_twice_and_no_leftovers(self):
        self.kill_loop()

    def test_as_pid_1_of_its_own_namespace(self):
        if os.geteuid() != 0:
            self.skipTest("needs root for a pid namespace")
        self.kill_loop(pid_namespace=True)


class KillRestartWithStorageFaultsTest(KillLoopTest):
    def setUp(self):
        reason = storage_faults_possible()
        if reason:
            self.skipTest(reason)

    def test_immutable_cache_file(self):
        self.check_mark_covered(*self.kill_loop(ImmutableFile()))

    def test_immutable_folder(self):
        self.check_mark_covered(*self.kill_loop(ImmutableFolder()))

    def test_read_only_folder(self):
        self.check_fault_bit(*self.kill_loop(ReadOnlyFolder()))

    def test_full_file_system(self):
        self.check_mark_covered(*self.kill_loop(FullDisk()))


class OrderlyStopTest(KillLoopTest):
    def test_restart_after_sigterm_shows_no_gap(self):
        folder = tempfile.mkdtemp(prefix="pelkd-e2e-")
        self.addCleanup(shutil.rmtree, folder, True)
        last = 0
        for start in range(3):
            env = daemon_environment(self.sim.daemon_env(PELK_BIND_PORT=str(free_port())))
            port = int(env["PELK_BIND_PORT"])
            proc = subprocess.Popen([daemon_binary()], cwd=folder, env=env, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                self.wait_ready(proc, port)
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
                for i in range(50):
                    conn.request("GET", "/contract")
                    sequence = json.loads(conn.getresponse().read())["monotonic_sequence"]
                    self.assertEqual(sequence, last + 1, "start %d, contract %d" % (start, i))
                    last = sequence
                conn.close()
                proc.send_signal(signal.SIGTERM)
                self.assertEqual(proc.wait(10), 0)
            finally:
                if proc.poll() is None:
                    proc.kill()
                proc.wait()
        with open(os.path.join(folder, FILES[0]), encoding="utf-8") as f:
            self.assertEqual(json.load(f)["contract_sequence"], last, "the final state was not written")


if __name__ == "__main__":
    unittest.main()
