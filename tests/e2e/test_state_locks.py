"""One daemon per state: a second daemon on the cache file (and with it the
sequence mark and the usage file), on the segment, or on both, in either order,
refuses to start with exit status 4 and a message naming the file and the first
daemon's pid, and changes no file; so does one started while the first is
mid-poll, and the state is free again once the first stops. A daemon that stops
removes its segment's handoff socket, but never one that a later daemon bound.
"""

import os
import shutil
import signal
import stat
import tempfile

from harness import Daemon, SimUpstreamTestCase, run_to_exit, wait_until

EXIT_STATE_IN_USE = 4


def all_threads_stopped(pid):
    """Every thread of pid is in the stopped state: a signal only asks, and a
    thread inside a system call (a rename, a sync) finishes it first."""
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, task)) as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except FileNotFoundError:
            continue
        if state not in ("T", "t"):
            return False
    return True


def snapshot(directory):
    """Every file under directory: its inode and its bytes (None for a socket)."""
    files = {}
    for root, _, names in os.walk(directory):
        for name in names:
            path = os.path.join(root, name)
            info = os.stat(path)
            if stat.S_ISSOCK(info.st_mode):
                files[path] = (info.st_ino, None)
                continue
            with open(path, "rb") as f:
                files[path] = (info.st_ino, f.read())
    return files


def inode(path):
    try:
        return os.stat(path).st_ino
    except FileNotFoundError:
        return None


class OneDaemonPerStateTest(SimUpstreamTestCase):
    def setUp(self):
        self.sim.reset()
        self.top = self.dir = tempfile.mkdtemp(prefix="pelkd-state-locks-")
        self.addCleanup(shutil.rmtree, self.top, True)
        self.segment = os.path.join(self.dir, "contract")

    def env(self, shares, own):
        """A daemon's files: the shared cache and usage files and segment for what
        `shares` names ("files", "segment", "both"), files of its own (folder own) else."""
        own_dir = os.path.join(self.dir, own)
        os.makedirs(own_dir, exist_ok=True)
        files_dir = self.dir if shares in ("files", "both") else own_dir
        env = dict(PELK_CACHE_FILE=os.path.join(files_dir, "cache.json"),
                   PELK_USAGE_FILE=os.path.join(files_dir, "usage.json"))
        if shares in ("segment", "both"):
            env["PELK_SEGMENT_PATH"] = self.segment
        return self.sim.daemon_env(**env)

    def assert_refused(self, first, env, named):
        """The second daemon refuses; the first, stopped meanwhile so that only the
        second could change a file, finds every file as it left it."""
        first.signal(signal.SIGSTOP)
        try:
            self.assertTrue(wait_until(lambda: all_threads_stopped(first.proc.pid), 5), first.describe())
            before = snapshot(self.dir)
            code, _, err = run_to_exit(env)
            after = snapshot(self.dir)
        finally:
            first.signal(signal.SIGCONT)
        self.assertEqual(code, EXIT_STATE_IN_USE, err)
        self.assertIn(named, err)
        self.assertIn("pid %d" % first.proc.pid, err)
        self.assertEqual(after, before)
        self.assertEqual(first.doc("/health")["segment"], "published" if first.env["PELK_SEGMENT_PATH"] else "off")

    def test_a_second_daemon_on_any_of_the_state_refuses(self):
        cases = [("files", "files", "cache.json"), ("segment", "segment", "contract"), ("both", "both", "cache.json"),
                 ("files", "both", "cache.json"), ("both", "files", "cache.json"), ("segment", "both", "contract"),
                 ("both", "segment", "contract")]
        for first_shares, second_shares, named in cases:
            with self.subTest(first=first_shares, second=second_shares):
                self.dir = tempfile.mkdtemp(prefix="case-", dir=self.top)
                self.segment = os.path.join(self.dir, "contract")
                with Daemon(self.env(first_shares, "first")) as first:
                    first.wait_ready()
                    self.assertTrue(wait_until(lambda: first.doc("/health")["has_cache"], 10), first.describe())
                    if first_shares != "files":
                        self.assertTrue(wait_until(lambda: os.path.exists(self.segment), 5), first.describe())
                    self.assert_refused(first, self.env(second_shares, "second"), os.path.join(self.dir, named))

    def test_a_second_daemon_mid_poll_refuses_and_the_state_is_free_after_the_first(self):
        self.sim.configure(delay_sec=2.0)
        env = self.env("both", "first")
        with Daemon(env) as first:
            first.wait_ready()
            self.sim.wait_requests(1)
            self.assertFalse(first.doc("/health")["has_cache"], "the poll ended too soon to test")
            code, _, err = run_to_exit(env)
            self.assertEqual(code, EXIT_STATE_IN_USE, err)
            self.assertIn("pid %d" % first.proc.pid, err)
            self.assertTrue(wait_until(lambda: first.doc("/health")["has_cache"], 10), first.describe())
            first.signal(signal.SIGTERM)
            self.assertEqual(first.wait_exit(), 0)
        self.sim.configure(delay_sec=0.0)
        with Daemon(env) as second:
            second.wait_ready()
            self.assertTrue(wait_until(lambda: second.doc("/health")["has_cache"], 10), second.describe())

    def test_a_stopped_daemon_removes_its_handoff_socket_and_no_other(self):
        socket_path = self.segment + ".sock"
        with Daemon(self.env("segment", "first")) as first:
            first.wait_ready()
            self.assertTrue(wait_until(lambda: inode(socket_path), 5), first.describe())
            first.signal(signal.SIGTERM)
            self.assertEqual(first.wait_exit(), 0)
        self.assertIsNone(inode(socket_path))
        # Two daemons on one segment only when its lock file was removed under the
        # first: the second binds a socket of its own, which the first's stop leaves.
        with Daemon(self.env("segment", "first")) as first:
            first.wait_ready()
            first_socket = wait_until(lambda: inode(socket_path), 5)
            self.assertTrue(first_socket, first.describe())
            os.unlink(self.segment + ".lock")
            with Daemon(self.env("segment", "second")) as second:
                second.wait_ready()
                second_socket = wait_until(lambda: inode(socket_path) not in (None, first_socket) and inode(socket_path), 5)
                self.assertTrue(second_socket, second.describe())
                first.signal(signal.SIGTERM)
                self.assertEqual(first.wait_exit(), 0)
                self.assertEqual(inode(socket_path), second_socket)
                second.signal(signal.SIGTERM)
                self.assertEqual(second.wait_exit(), 0)
            self.assertIsNone(inode(socket_path))
