"""The HTTP listener: routes, media types, error replies, keep-alive and many
idle connections."""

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
