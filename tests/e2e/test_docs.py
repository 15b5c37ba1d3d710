"""Every shell command in the documentation runs as written after
`./scripts/setup && ./scripts/run`: each ```sh block of README.md and docs/*.md,
in order, in a folder laid out as the repository is then (build-release/ with the
built programs, demo-run/ with the segment and the simulator's ready.json),
against a daemon on the simulated upstream. Only the port differs: the test's
daemon listens on a free one, written in place of 9095. A block that cannot run
here carries the line `<!-- docs-test: skip (why) -->` just above it."""

import glob
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from harness import REPO_ROOT, Daemon, SimUpstreamTestCase, daemon_binary, free_port, wait_until

SKIP = re.compile(r"<!-- docs-test: skip \((?P<why>[^)]+)\) -->")
BLOCK = re.compile(r"^```sh\n(?P<body>.*?)^```$", re.M | re.S)
BLOCK_TIMEOUT_SEC = 30


def documents():
    return [os.path.join(REPO_ROOT, "README.md")] + sorted(glob.glob(os.path.join(REPO_ROOT, "docs", "*.md")))


def shell_blocks(path):
    """(line number, body, reason to skip or None) of each ```sh block."""
    with open(path) as f:
        text = f.read()
    blocks = []
    for match in BLOCK.finditer(text):
        before = text[:match.start()].rstrip("\n").rsplit("\n", 1)[-1]
        skip = SKIP.fullmatch(before.strip())
        blocks.append((text.count("\n", 0, match.start()) + 1, match.group("body"), skip and skip.group("why")))
    return blocks


def repository_after_run(root, built_dir, run_dir):
    """root: the repository's entries, with build-release/ and demo-run/ as scripts/run leaves them."""
    for name in os.listdir(REPO_ROOT):
        if name not in ("build-release", "demo-run", ".git"):
            os.symlink(os.path.join(REPO_ROOT, name), os.path.join(root, name))
    os.symlink(built_dir, os.path.join(root, "build-release"))
    os.symlink(run_dir, os.path.join(root, "demo-run"))


class DocumentationCommandsTest(SimUpstreamTestCase):
    def test_every_shell_block_runs_as_written(self):
        tmp = tempfile.mkdtemp(prefix="pelkd-docs-")
        self.addCleanup(shutil.rmtree, tmp, True)
        root, run_dir = os.path.join(tmp, "repo"), os.path.join(tmp, "demo-run")
        os.mkdir(root)
        os.mkdir(run_dir)
        repository_after_run(root, os.path.dirname(os.path.realpath(daemon_binary())), run_dir)
        os.symlink(os.path.join(self.sim.dir, "ready.json"), os.path.join(run_dir, "ready.json"))
        port = free_port()
        segment = os.path.join(run_dir, "contract")
        self.sim.reset()
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "PELK_BIND_PORT": str(port),
               "HOME": tmp, "LC_ALL": "C.UTF-8"}
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
            if name in os.environ:
                env[name] = os.environ[name]
        ran = 0
        with Daemon(self.sim.daemon_env(PELK_BIND_PORT=port, PELK_SEGMENT_PATH=segment)) as d:
            d.wait_for_log("api_sync_success")
            self.assertTrue(wait_until(lambda: os.path.exists(segment)), "no segment at %s" % segment)
            for path in documents():
                for line, body, skip in shell_blocks(path):
                    if skip:
                        continue
                    command = body.replace("127.0.0.1:9095", "127.0.0.1:%d" % port)
                    where = "%s:%d" % (os.path.relpath(path, REPO_ROOT), line)
                    with self.subTest(block=where):
                        done = subprocess.run(["sh", "-e", "-c", command], cwd=root, env=env, text=True,
                                              stdin=subprocess.DEVNULL, capture_output=True,
                                              timeout=BLOCK_TIMEOUT_SEC)
                        self.assertEqual(done.returncode, 0, "%s\n%s%s" % (command, done.stdout, done.stderr))
                        ran += 1
            self.assertIsNone(d.proc.poll(), d.describe())
        self.assertGreaterEqual(ran, 8, "the blocks were not found")

    def test_the_readme_starts_with_the_two_commands_and_stays_short(self):
        with open(os.path.join(REPO_ROOT, "README.md")) as f:
            text = f.read()
        first = shell_blocks(os.path.join(REPO_ROOT, "README.md"))[0][1]
        self.assertEqual([line.split("#")[0].strip() for line in first.splitlines()],
                         ["./scripts/setup && ./scripts/run", "./scripts/setup && ./scripts/test"])
        self.assertLess(len(text.splitlines()), 250)
        # Every page it sends the reader to exists.
        for target in re.findall(r"\]\((docs/[^)#]+)", text):
            self.assertTrue(os.path.exists(os.path.join(REPO_ROOT, target)), target)


if __name__ == "__main__":
    unittest.main()
