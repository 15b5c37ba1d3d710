"""The HTTP listener: routes, media types, error replies, HEAD, broken
requests, keep-alive and many idle connections."""

import http.client
import json
import socket
import time
import unittest

from harness import Daemon, http_request

JSON_TYPE = "application/json"
METRICS_TYPE = "text/plain; version=0.0.4; charset=utf-8"


class ListenerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # No key: one skipped poll at start, then nothing is logged for a minute.
        cls.daemon = Daemon({"PELK_HOLDOVER_RETRY_SEC": "60"}).__enter__()
        cls.daemon.wait_ready()
        cls.daemon.wait_for_log("daemon_start")
        cls.daemon.wait_for_log("api_sync_skipped_missing_key")

    @classmethod
    def tearDownClass(cls):
        cls.daemon.__exit__(None, None, None)

    def test_each_route_answers_get_with_its_media_type(self):
        for path in ("/now", "/contract", "/health", "/status", "/metrics"):
            with self.subTest(path):
                status, headers, body = self.daemon.get(path)
                self.assertEqual(status, 200)
                if path == "/metrics":
                    self.assertEqual(headers["content-type"], METRICS_TYPE)
                    self.assertIn("pelk_daemon_up", body)
                else:
                    self.assertEqual(headers["content-type"], JSON_TYPE)
                    self.assertIsInstance(json.loads(body), dict)
                    self.assertTrue(body.endswith("}\n"))

    def test_other_paths_and_methods_get_error_replies_and_no_log_line(self):
        cases = [
            ("GET", "/", 404),
            ("GET", "/nowhere", 404),
            ("GET", "/health/", 404),
            ("GET", "/HEALTH", 404),
            ("POST", "/health", 405),
            ("DELETE", "/now", 405),
            ("PUT", "/contract", 405),
        ]
        time.sleep(0.3)  # lets a skipped poll woken by an earlier test be logged first
        logged = len(self.daemon.lines)
        for method, path, want in cases:
            with self.subTest(method=method, path=path):
                status, _, _ = http_request(self.daemon.port, method, path)
                self.assertEqual(status, want)
        with self.subTest("POST with a body"):
            status, _, _ = http_request(self.daemon.port, "POST", "/health", body='{"a": 1}')
            self.assertEqual(status, 405)
        # A reply that went through /now or /contract would also have woken the
        # key-less refresher into logging a skipped poll.
        time.sleep(0.3)
        self.assertEqual(self.daemon.lines[logged:], [])

    def test_query_string_is_ignored(self):
        self.assertEqual(self.daemon.doc("/status?verbose=1&x=%20"), self.daemon.doc("/status"))
        self.assertEqual(self.daemon.get("/metrics?format=json")[1]["content-type"], METRICS_TYPE)
        self.assertEqual(self.daemon.get("/nowhere?x=1")[0], 404)

    def test_broken_requests_get_their_status_and_the_connection_closes(self):
        cases = [
            ("malformed request line", b"GARBAGE\r\n\r\n", 400),
            ("HTTP/1.1 without Host", b"GET /health HTTP/1.1\r\n\r\n", 400),
            ("head over the limit", b"GET /health HTTP/1.1\r\nHost: x\r\nX: " + b"a" * 9000 + b"\r\n\r\n", 431),
            ("body over the limit", b"POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + b"b" * 20000, 413),
            ("unsupported version", b"GET /health HTTP/2.0\r\nHost: x\r\n\r\n", 505),
        ]
        for name, request, want in cases:
            with self.subTest(name):
                with socket.create_connection(("127.0.0.1", self.daemon.port), timeout=5) as s:
                    s.sendall(request)
                    received = b""
                    while True:  # the daemon closes after its reply
                        chunk = s.recv(65536)
                        if not chunk:
                            break
                        received += chunk
                head, _, body = received.partition(b"\r\n\r\n")
                self.assertTrue(head.startswith(b"HTTP/1.1 %d " % want), received[:100])
                self.assertIn(b"\r\nConnection: close", head)
                self.assertIn(b"Content-Length: %d" % len(body), head)

    def test_expect_continue_gets_the_interim_reply_before_the_body(self):
        with socket.create_connection(("127.0.0.1", self.daemon.port), timeout=5) as s:
            s.sendall(b"POST /health HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n")
            self.assertEqual(s.recv(65536), b"HTTP/1.1 100 Continue\r\n\r\n")
            s.sendall(b"body")
            self.assertTrue(s.recv(65536).startswith(b"HTTP/1.1 405 "))

    def test_head_gets_the_head_of_get_and_contract_refuses_it_without_advancing(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.daemon.port, timeout=10)
        try:
            for path in ("/health", "/status", "/metrics", "/now"):
                with self.subTest(path):
                    conn.request("GET", path)
                    get_reply = conn.getresponse()
                    get_length = len(get_reply.read())
                    conn.request("HEAD", path)
                    reply = conn.getresponse()
                    self.assertEqual(reply.status, 200)
                    self.assertEqual(reply.read(), b"")
                    # The same document may differ by a few digits between the two calls.
                    self.assertAlmostEqual(int(reply.getheader("Content-Length")), get_length, delta=8)
            sequence = self.daemon.doc("/contract")["monotonic_sequence"]
            conn.request("HEAD", "/contract")
            reply = conn.getresponse()
            self.assertEqual((reply.status, reply.getheader("Allow"), reply.read()), (405, "GET", b""))
            # The connection is still in step after every HEAD.
            conn.request("GET", "/status")
            self.assertEqual(conn.getresponse().status, 200)
            self.assertEqual(self.daemon.doc("/contract")["monotonic_sequence"], sequence + 1)
        finally:
            conn.close()

    def test_keep_alive_serves_several_requests_on_one_connection(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.daemon.port, timeout=10)
        try:
            sockets = []
            for path in ("/health", "/nowhere", "/now", "/metrics", "/status"):
                conn.request("GET", path)
                reply = conn.getresponse()
                reply.read()
                self.assertIn(reply.status, (200, 404))
                self.assertFalse(reply.will_close, path)
                sockets.append(conn.sock)
            self.assertIsNotNone(sockets[0])
            self.assertTrue(all(s is sockets[0] for s in sockets))
        finally:
            conn.close()

    def test_new_client_is_answered_while_500_connections_sit_idle(self):
        idle = []
        try:
            for _ in range(500):
                idle.append(socket.create_connection(("127.0.0.1", self.daemon.port), timeout=10))
            # Half of them also finished a request and now wait in keep-alive.
            for s in idle[:250]:
                s.sendall(b"GET /status HTTP/1.1\r\nHost: x\r\n\r\n")
            for s in idle[:250]:
                self.assertTrue(s.recv(65536).startswith(b"HTTP/1.1 200"))
            status, _, body = self.daemon.get("/health")
            self.assertEqual(status, 200)
            self.assertIn("status", json.loads(body))
        finally:
            for s in idle:
                s.close()


if __name__ == "__main__":
    unittest.main()
