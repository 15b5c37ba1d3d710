"""Descriptor pressure: with 1024 open files and thousands of idle connections,
a new client is still answered within a second, the daemon does not spin, and
each pressure episode is logged once with its counts."""

import os
import resource
import socket
import subprocess
import time
import unittest

from harness import Daemon, daemon_binary, http_request

DESCRIPTOR_LIMIT = 1024
FLOOD_CONNECTIONS = 3000
CPU_WINDOW_SEC = 3.0


class LimitedDaemon(Daemon):
    """pelkd started with a low open-file limit, soft and hard."""

    def command(self):
        return ["prlimit", "--nofile=%d:%d" % (DESCRIPTOR_LIMIT, DESCRIPTOR_LIMIT), "--", daemon_binary()]


def cpu_seconds(pid):
    """User plus system CPU time of a process so far, from /proc/PID/stat."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def open_idle_connections(port, count):
    connections = []
    for _ in range(count):
        connections.append(socket.create_connection(("127.0.0.1", port), timeout=10))
    return connections


def closed_by_peer(connection):
    connection.setblocking(False)
    try:
        return connection.recv(1) == b""
    except (BlockingIOError, ConnectionResetError):
        return False


@unittest.skipUnless(resource.getrlimit(resource.RLIMIT_NOFILE)[1] >= FLOOD_CONNECTIONS + 200,
                     "the test itself needs more open files than the hard limit allows")
class DescriptorPressureTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.saved_limit = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (cls.saved_limit[1], cls.saved_limit[1]))

    @classmethod
    def tearDownClass(cls):
        resource.setrlimit(resource.RLIMIT_NOFILE, cls.saved_limit)

    def assert_answered_within_a_second(self, daemon):
        asked = time.monotonic()
        status, _, _ = http_request(daemon.port, "GET", "/health", timeout=1)
        self.assertEqual(status, 200)
        self.assertLess(time.monotonic() - asked, 1.0)

    def test_idle_flood_leaves_room_for_a_new_client_without_spinning(self):
        with LimitedDaemon({"PELK_HOLDOVER_RETRY_SEC": "60"}) as daemon:
            daemon.wait_ready()
            flood = []
            try:
                flood = open_idle_connections(daemon.port, FLOOD_CONNECTIONS)
                self.assert_answered_within_a_second(daemon)
                # The oldest idle connections were closed to make room.
                self.assertTrue(closed_by_peer(flood[0]))

                # Sitting at its cap with every connection idle, the daemon rests.
                time.sleep(0.5)
                before = cpu_seconds(daemon.proc.pid)
                time.sleep(CPU_WINDOW_SEC)
                used = cpu_seconds(daemon.proc.pid) - before
                self.assertLess(used, 0.1 * CPU_WINDOW_SEC, "CPU seconds used while idle at the cap")
                self.assert_answered_within_a_second(daemon)
            finally:
                for connection in flood:
                    connection.close()
            event = daemon.wait_for_log("connection_pressure", timeout=5)
            self.assertEqual(event["level"], "WARN")
            self.assertEqual(event["connection_limit"], DESCRIPTOR_LIMIT - 64)
            self.assertEqual(event["open_connections_peak"], DESCRIPTOR_LIMIT - 64)
            self.assertGreaterEqual(event["idle_closed"], FLOOD_CONNECTIONS - DESCRIPTOR_LIMIT)
            self.assert_answered_within_a_second(daemon)
            time.sleep(1.5)
            self.assertEqual(len(daemon.logs("connection_pressure")), 1)

    def test_accept_failing_for_lack_of_descriptors_closes_idle_connections_instead_of_spinning(self):
        with LimitedDaemon({"PELK_HOLDOVER_RETRY_SEC": "60"}) as daemon:
            daemon.wait_ready()
            flood = []
            try:
                flood = open_idle_connections(daemon.port, 600)
                time.sleep(0.3)
                # Below what the daemon already holds: every accept now fails
                # until idle connections are closed.
                subprocess.run(["prlimit", "--pid", str(daemon.proc.pid), "--nofile=300:300"], check=True)
                before = cpu_seconds(daemon.proc.pid)
                self.assert_answered_within_a_second(daemon)
                pending = [socket.create_connection(("127.0.0.1", daemon.port), timeout=10) for _ in range(5)]
                flood.extend(pending)
                time.sleep(CPU_WINDOW_SEC)
                used = cpu_seconds(daemon.proc.pid) - before
                self.assertLess(used, 0.1 * CPU_WINDOW_SEC, "CPU seconds used while accepts fail")
            finally:
                for connection in flood:
                    connection.close()
            event = daemon.wait_for_log("connection_pressure", timeout=5)
            self.assertGreater(event["accepts_failed"], 0)
            self.assertGreater(event["idle_closed"], 0)


if __name__ == "__main__":
    unittest.main()
