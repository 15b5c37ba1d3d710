"""The simulated upstream on its own, without the daemon.

    python3 -m unittest discover -s tests/e2e -p 'test_sim*.py'
"""

import datetime
import http.client
import json
import ssl
import time
import unittest

from harness import SimUpstream, http_request


def parse_z(text):
    return datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ")


class SimUpstreamTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = SimUpstream(key="k-123").__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.sim.__exit__(None, None, None)

    def setUp(self):
        self.sim.reset()
        self.sim.clear_requests()

    def fetch(self, path="/time", key="k-123", host="127.0.0.1", ca_file=None):
        """HTTPS GET -> (status, headers with lower-case names, body bytes)."""
        context = ssl.create_default_context(cafile=ca_file or self.sim.ca_file)
        conn = http.client.HTTPSConnection(host, self.sim.https_port, context=context, timeout=10)
        try:
            conn.request("GET", path, headers={} if key is None else {"x-api-key": key})
            reply = conn.getresponse()
            return reply.status, {k.lower(): v for k, v in reply.getheaders()}, reply.read()
        finally:
            conn.close()

    def test_time_reply_follows_key_and_configuration(self):
        def sample(body):
            return json.loads(body)

        def offset_sec(body):
            s = sample(body)
            return (parse_z(s["pelk_time"]) - parse_z(s["utc_time"])).total_seconds()

        cases = [
            # name, configuration, key sent, expected status, check(headers, body)
            ("right key gets a sample 37 s ahead of UTC", {}, "k-123", 200,
             lambda h, b: h["content-type"] == "application/json"
             and sample(b)["source"] == "sim_upstream" and abs(offset_sec(b) - 37.0) < 2e-6),
            ("wrong key is refused", {}, "nope", 401, lambda h, b: "error" in sample(b)),
            ("missing key is refused", {}, None, 401, lambda h, b: "error" in sample(b)),
            ("configured offset moves pelk_time", {"pelk_offset_sec": -1.5}, "k-123", 200,
             lambda h, b: abs(offset_sec(b) + 1.5) < 2e-6),
            ("configured status keeps the sample", {"status": 503}, "k-123", 503,
             lambda h, b: "pelk_time" in sample(b)),
            ("204 has no body", {"status": 204}, "k-123", 204, lambda h, b: b == b""),
            ("raw body replaces the sample", {"body": "not json"}, "k-123", 200,
             lambda h, b: b == b"not json"),
            ("utc_time omitted, extras merged last", {"utc_time": False, "extra": {"a": 1, "source": "x"}},
             "k-123", 200, lambda h, b: sample(b).keys() == {"pelk_time", "source", "a"}
             and sample(b)["source"] == "x"),
            ("explicit pelk_time is sent as given", {"pelk_time": "garbage"}, "k-123", 200,
             lambda h, b: sample(b)["pelk_time"] == "garbage"),
            ("charset is declared and used", {"charset": "iso-8859-1", "extra": {"n": "\u00e9"}}, "k-123", 200,
             lambda h, b: h["content-type"] == "application/json; charset=iso-8859-1"
             and b"\xe9" in b and json.loads(b.decode("iso-8859-1"))["n"] == "\u00e9"),
        ]
        for name, config, key, want_status, check in cases:
            with self.subTest(name):
                self.sim.reset()
                self.sim.configure(**config)
                status, headers, body = self.fetch(key=key)
                self.assertEqual(status, want_status)
                self.assertTrue(check(headers, body), (headers, body))

    def test_requests_are_recorded_for_both_schemes(self):
        self.fetch("/time?probe=1", host="localhost")
        status, _, _ = http_request(self.sim.control_port, "GET", "/time")
        self.assertEqual(status, 401)  # plain HTTP is answered like the upstream, without a key

        seen = self.sim.requests()
        self.assertEqual([(r["scheme"], r["method"], r["path"]) for r in seen],
                         [("https", "GET", "/time?probe=1"), ("http", "GET", "/time")])
        self.assertEqual(seen[0]["host"], "localhost:%d" % self.sim.https_port)
        self.assertEqual(seen[0]["headers"]["x-api-key"], "k-123")
        self.assertNotIn("x-api-key", seen[1]["headers"])

        self.sim.clear_requests()
        self.assertEqual(self.sim.requests(), [])

    def test_redirect_merge_and_reset(self):
        target = "https://127.0.0.1:%d/time-final" % self.sim.https_port
        self.sim.configure(redirect_to=target)
        config = self.sim.configure(status=503)
        self.assertEqual((config["redirect_to"], config["status"]), (target, 503))

        status, headers, _ = self.fetch("/time")
        self.assertEqual((status, headers["location"]), (302, target))
        self.assertEqual(self.fetch("/time-final")[0], 503)
        self.assertEqual(self.fetch("/elsewhere")[0], 404)

        self.sim.configure(status=None)  # null restores one default, the rest stays
        self.assertEqual(self.fetch("/time")[0], 302)
        self.sim.reset()
        self.assertEqual(self.fetch("/time")[0], 200)

        status, _, body = http_request(self.sim.control_port, "POST", "/config", '{"stauts": 500}')
        self.assertEqual(status, 400, body)

    def test_client_trusting_another_ca_is_refused_before_any_request(self):
        with self.assertRaises(ssl.SSLCertVerificationError):
            self.fetch(ca_file=self.sim.other_ca_file)
        deadline = time.monotonic() + 5  # the server notes the failed handshake on its own thread
        while not self.sim.tls_errors() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(len(self.sim.tls_errors()), 1)
        self.assertEqual(self.sim.requests(), [])


if __name__ == "__main__":
    unittest.main()
