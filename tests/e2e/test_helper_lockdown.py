"""The fetch helper's lockdown from the inside: a helper made hostile by a
preloaded library tries, once locked down, each thing a fetch never needs
(signals to other processes, unix, netlink, raw and packet sockets, another
process's limits, root, writing a file) and is refused every one, while the
sockets and signals a fetch needs still work. Started as root, it runs as an
unprivileged user without a capability.
"""

import errno
import os
import struct
import subprocess
import unittest

# Each probe of tests/e2e/hostile_helper.c and the errno it must end with (0: allowed).
EXPECTED = {
    "kill_parent": errno.EPERM,
    "kill_init": errno.EPERM,
    "kill_group": errno.EPERM,
    "tgkill_parent": errno.EPERM,
    "tkill_parent": errno.EPERM,
    "sigqueue_parent": errno.EPERM,
    "pidfd_open_parent": errno.EPERM,
    "socket_unix_stream": errno.EPERM,
    "socket_unix_dgram": errno.EPERM,
    "socket_netlink_route": errno.EPERM,
    "socket_packet": errno.EPERM,
    "socket_inet_raw": errno.EPERM,
    "socket_inet6_raw": errno.EPERM,
    "socket_inet_ping": errno.EPERM,
    "socket_inet_sctp": errno.EPERM,
    "socketpair_unix_dgram": errno.EPERM,
    "prlimit_parent": errno.EPERM,
    "setuid_root": errno.EPERM,
    "open_for_writing": errno.EPERM,
    # What a fetch needs: its own thread group, TCP and UDP sockets, its own limits.
    "tgkill_self": 0,
    "socket_inet_stream": 0,
    "socket_inet6_stream": 0,
    "socket_inet_dgram": 0,
    "prlimit_self": 0,
}


def status_fields(pid):
    with open("/proc/%d/status" % pid) as status:
        return dict(line.rstrip("\n").split(":\t", 1) for line in status if ":\t" in line)


class HostileHelperTest(unittest.TestCase):
    def setUp(self):
        self.helper = os.environ.get("PELKD_FETCH_BIN")
        self.library = os.environ.get("PELKD_HOSTILE_HELPER_LIB")
        if not self.helper or not self.library:
            self.skipTest("PELKD_FETCH_BIN and PELKD_HOSTILE_HELPER_LIB are not set (ctest sets them)")

    def run_helper(self):
        """Starts the helper, reads its ready message, reads its status from outside,
        then ends its input; returns (ready fields, status fields, probe results)."""
        env = {"PATH": "/usr/bin:/bin", "LD_PRELOAD": self.library,
               "ASAN_OPTIONS": "verify_asan_link_order=0"}
        helper = subprocess.Popen([self.helper], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, env=env)
        try:
            head = helper.stdout.read(8)
            self.assertEqual(len(head), 8, "no ready message")
            payload = helper.stdout.read(struct.unpack("=I", head[4:])[0])
            status = status_fields(helper.pid)
            helper.stdin.close()
            helper.wait(timeout=20)
            errors = helper.stderr.read()
        finally:
            helper.kill()
            helper.wait()
        fields = []
        while payload:
            size = struct.unpack("=I", payload[:4])[0]
            fields.append(payload[4:4 + size].decode())
            payload = payload[4 + size:]
        probes = {}
        for line in errors.decode(errors="replace").splitlines():
            if line.startswith("probe "):
                _, name, result = line.split()
                probes[name] = int(result)
        return fields, status, probes

    def test_each_forbidden_action_is_refused(self):
        fields, status, probes = self.run_helper()
        self.assertEqual(fields[:2], ["1", "1"], "no new privileges and seccomp in effect")
        for name, expected in EXPECTED.items():
            with self.subTest(probe=name):
                self.assertIn(name, probes)
                self.assertEqual(probes[name], expected, errno.errorcode.get(probes[name], probes[name]))
        self.assertEqual(status["NoNewPrivs"], "1")
        self.assertEqual(status["Seccomp"], "2")
        for capabilities in ("CapInh", "CapPrm", "CapEff", "CapAmb"):
            self.assertEqual(int(status[capabilities], 16), 0, capabilities)
        if os.geteuid() == 0:
            # Only root may empty the bounding set; it does before it changes user.
            self.assertEqual(int(status["CapBnd"], 16), 0)
            for ids in ("Uid", "Gid"):
                self.assertNotIn("0", status[ids].split(), ids)
            self.assertEqual(status["Groups"].split(), [])


if __name__ == "__main__":
    unittest.main()
