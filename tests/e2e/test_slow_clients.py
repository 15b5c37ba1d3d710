"""Slow clients: a connection that waits or drips its request one byte at a time
is cut at the listener's deadline for that wait, and at the connection cap such
connections are shed first, so a client that sends its whole request at once is
served within a second throughout."""

import select
import socket
import time
import unittest

from harness import Daemon, http_request

CAP = 20
HEAD_LORISES = 13
BODY_LORISES = 13
DRIP_SEC = 2.0
HEAD_TIMEOUT_SEC = 3.0
BODY_TIMEOUT_SEC = 3.0
RUN_SEC = 10.0
# Time a loris may wait in the listen queue, and scheduling on a busy machine.
SLACK_SEC = 1.5

HEAD_OPENING = b"G"
HEAD_DRIP = b"ET /health HTTP/1.1\r\nHost: x\r\nX-Drip: " + b"a" * 4000
BODY_OPENING = b"POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 8000\r\n\r\n"
BODY_DRIP = b"b" * 8000


class Loris:
    """A client that sends its opening, then one more byte of drip every drip_sec,
    and connects again whenever the daemon closes it."""

    def __init__(self, port, kind, opening, drip, drip_sec=DRIP_SEC):
        self.port, self.kind, self.opening, self.drip, self.drip_sec = port, kind, opening, drip, drip_sec
        self.lifetimes = []  # seconds from the opening to the daemon's close, one per connection
        self.sock = None
        self.connect()

    def connect(self):
        self.sock = socket.create_connection(("127.0.0.1", self.port), timeout=5)
        self.sock.sendall(self.opening)
        self.sock.setblocking(False)
        self.opened = time.monotonic()
        self.dripped = 0
        self.next_drip = self.opened + self.drip_sec

    def on_readable(self):
        try:
            if self.sock.recv(65536):
                return  # a reply would be a fault; the length checks below catch it
        except BlockingIOError:
            return
        except OSError:
            pass
        self.reconnect()

    def on_time(self, now):
        if not self.drip or now < self.next_drip:
            return
        try:
            self.sock.send(self.drip[self.dripped:self.dripped + 1])
            self.dripped += 1
            self.next_drip += self.drip_sec
        except OSError:
            self.reconnect()

    def reconnect(self):
        self.lifetimes.append(time.monotonic() - self.opened)
        self.sock.close()
        self.connect()

    def close(self):
        self.sock.close()


def run_lorises(lorises, until):
    while time.monotonic() < until:
        readable, _, _ = select.select([l.sock for l in lorises], [], [], 0.05)
        by_socket = {l.sock: l for l in lorises}
        for sock in readable:
            by_socket[sock].on_readable()
        now = time.monotonic()
        for loris in lorises:
            loris.on_time(now)


class SlowClientsAtTheCapTest(unittest.TestCase):
    def test_lorises_are_cut_and_shed_while_a_whole_request_is_served_within_a_second(self):
        env = {"PELK_HOLDOVER_RETRY_SEC": "60", "PELK_MAX_CONNECTIONS": str(CAP),
               "PELK_REQUEST_HEAD_TIMEOUT_SEC": str(HEAD_TIMEOUT_SEC),
               "PELK_REQUEST_BODY_TIMEOUT_SEC": str(BODY_TIMEOUT_SEC)}
        with Daemon(env) as daemon:
            daemon.wait_ready()
            lorises = [Loris(daemon.port, "head", HEAD_OPENING, HEAD_DRIP) for _ in range(HEAD_LORISES)]
            lorises += [Loris(daemon.port, "body", BODY_OPENING, BODY_DRIP) for _ in range(BODY_LORISES)]
            slow_answers = []
            try:
                started = time.monotonic()
                while time.monotonic() - started < RUN_SEC:
                    run_lorises(lorises, time.monotonic() + 0.25)
                    asked = time.monotonic()
                    try:
                        status, _, _ = http_request(daemon.port, "GET", "/health", timeout=1)
                    except OSError as e:
                        status = repr(e)
                    took = time.monotonic() - asked
                    if status != 200 or took >= 1.0:
                        slow_answers.append((round(asked - started, 2), status, round(took, 3)))
            finally:
                for loris in lorises:
                    loris.close()
            self.assertEqual(slow_answers, [], "requests not answered within a second")
            for kind, limit in (("head", HEAD_TIMEOUT_SEC), ("body", BODY_TIMEOUT_SEC)):
                with self.subTest(kind):
                    lifetimes = [t for l in lorises if l.kind == kind for t in l.lifetimes]
                    # Every loris was cut at least once, and none outlived its deadline.
                    self.assertTrue(all(l.lifetimes for l in lorises if l.kind == kind))
                    self.assertLess(max(lifetimes), limit + SLACK_SEC)
            event = daemon.wait_for_log("connection_pressure", timeout=5)
            self.assertEqual(event["connection_limit"], CAP)
            self.assertGreater(event["slow_closed"], 0)


class DeadlinesTest(unittest.TestCase):
    def test_each_wait_is_cut_at_its_own_deadline(self):
        env = {"PELK_HOLDOVER_RETRY_SEC": "60", "PELK_KEEPALIVE_TIMEOUT_SEC": "2.5",
               "PELK_REQUEST_HEAD_TIMEOUT_SEC": "2", "PELK_REQUEST_BODY_TIMEOUT_SEC": "1.5",
               "PELK_REQUEST_BODY_MIN_BYTES_PER_SEC": "0.01"}
        cases = [("idle", b"", b"", 2.5), ("head", HEAD_OPENING, HEAD_DRIP, 2.0), ("body", BODY_OPENING, BODY_DRIP, 1.5)]
        with Daemon(env) as daemon:
            daemon.wait_ready()
            # One byte every half second: each wait sees bytes arrive, none completes.
            lorises = [Loris(daemon.port, kind, opening, drip, 0.5) for kind, opening, drip, _ in cases]
            try:
                started = time.monotonic()
                while not all(l.lifetimes for l in lorises) and time.monotonic() - started < 8:
                    run_lorises(lorises, time.monotonic() + 0.1)
            finally:
                for loris in lorises:
                    loris.close()
            for loris, (kind, _, _, deadline) in zip(lorises, cases):
                with self.subTest(kind):
                    self.assertTrue(loris.lifetimes, "never cut")
                    self.assertGreater(loris.lifetimes[0], deadline - 0.3)
                    self.assertLess(loris.lifetimes[0], deadline + 1.0)


if __name__ == "__main__":
    unittest.main()
