#!/usr/bin/env python3
"""Simulated upstream time API for pelkd's end-to-end tests and demo.

Serves GET /time over HTTPS on 127.0.0.1 with a certificate from a throw-away
CA, and a plain-HTTP control server through which a test changes the replies
and reads back every request the upstream saw.

  sim_upstream.py --dir DIR [--key KEY] [--https-port 0] [--control-port 0]

Files under DIR (created with the openssl CLI, reused when present):
  ca.pem, ca.key          the CA that signs the server certificate
  server.pem, server.key  certificate for IP:127.0.0.1 and DNS:localhost
  other_ca.pem            an unrelated CA, for clients that must NOT trust us
  ready.json              written once both servers listen, removed on exit

HTTPS server:
  GET /time, GET /time-final   the time reply (401 without the right x-api-key)
  anything else                404
  /time answers 302 to `redirect_to` while that member is set; /time-final
  never redirects, so it is the natural redirect target.

Control server (plain HTTP):
  GET  /config          current behaviour, as JSON
  POST /config          JSON object; its members override the behaviour
                        (merged, member by member; null restores a default)
  POST /reset           restore every default
  GET  /requests        every request seen so far, oldest first
  POST /requests/clear  forget the requests and TLS failures
  GET  /tls-errors      TLS handshakes that failed (e.g. an untrusted cert)
  anything else         recorded with scheme "http" and answered like the
                        HTTPS server would (without redirects), so a test can
                        tell whether a client ever fell back to plain HTTP.

Behaviour members: see DEFAULTS below. `script` scripts successive replies:
{"script": [{}, {"status": 503}]} answers the next time request normally and
every later one with 503 (each step is merged over the other members).
"""

import argparse
import copy
import datetime
import json
import os
import signal
import ssl
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DEFAULTS = {
    "status": 200,          # status of the time reply; the body stays the generated one
    "body": None,           # text sent verbatim instead of the generated JSON
    "delay_sec": 0.0,       # sleep before the status line is sent
    "chunk_delay_sec": 0.0,  # when positive, the body goes out in 5 pieces, each after this sleep
    "pelk_offset_sec": 37.0,  # PELK minus UTC, seconds; positive puts PELK ahead
    "utc_time": True,       # true: generated; false: member omitted; other: sent as is
    "pelk_time": None,      # any JSON value sent as pelk_time instead of the generated one
    "extra": {},            # members merged last into the generated object
    "redirect_to": None,    # while set, /time answers 302 with this Location
    "headers": {},          # extra header fields of the time reply (and of a redirect), name: value
    "charset": None,        # appended to the content type and used to encode the body
    "content_type": "application/json",
    "script": None,         # list of behaviour objects: the n-th time request (counted from
                            # when the script is set) merges the n-th, later ones the last
}

# Checks for POST /config; None is always accepted and restores the default.
_NUMBER = (int, float)
_CHECKS = {
    "status": lambda v: isinstance(v, int) and not isinstance(v, bool) and 100 <= v <= 999,
    "body": lambda v: isinstance(v, str),
    "delay_sec": lambda v: isinstance(v, _NUMBER) and not isinstance(v, bool) and v >= 0,
    "chunk_delay_sec": lambda v: isinstance(v, _NUMBER) and not isinstance(v, bool) and v >= 0,
    "pelk_offset_sec": lambda v: isinstance(v, _NUMBER) and not isinstance(v, bool),
    "utc_time": lambda v: True,
    "pelk_time": lambda v: True,
    "extra": lambda v: isinstance(v, dict),
    "redirect_to": lambda v: isinstance(v, str),
    "headers": lambda v: isinstance(v, dict) and all(isinstance(x, str) for x in v.values()),
    "charset": lambda v: isinstance(v, str),
    "content_type": lambda v: isinstance(v, str),
    "script": lambda v: isinstance(v, list) and len(v) > 0 and all(
        isinstance(step, dict) and all(name in _CHECKS and name != "script"
                                       and (value is None or _CHECKS[name](value))
                                       for name, value in step.items())
        for step in v),
}

TIME_PATHS = ("/time", "/time-final")
NO_BODY_STATUSES = (204, 304)
HANDSHAKE_TIMEOUT_SEC = 10
IDLE_CONNECTION_TIMEOUT_SEC = 30


def iso_utc(epoch_sec):
    """Epoch seconds -> '2024-05-01T12:00:00.123456Z'."""
    moment = datetime.datetime.fromtimestamp(epoch_sec, tz=datetime.timezone.utc)
    return moment.strftime("%Y-%m-%dT%H:%M:%S.%fZ")


# ---------------------------------------------------------------- certificates

_OPENSSL_CONF = """\
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[server_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, DNS:localhost
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
"""

_EC_KEY = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]


def _openssl(*args):
    result = subprocess.run(["openssl", *args], capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError("openssl %s failed: %s" % (args[0], result.stderr.strip()))


def _make_ca(conf, cert, key, name):
    _openssl("req", "-x509", "-config", conf, "-extensions", "ca_ext", *_EC_KEY,
             "-keyout", key, "-out", cert, "-days", "3650", "-subj", "/CN=" + name)


def ensure_certificates(directory):
    """Creates whatever of the CA, server and other-CA files is missing."""
    path = lambda name: os.path.join(directory, name)
    conf = path("openssl.cnf")
    with open(conf, "w") as f:
        f.write(_OPENSSL_CONF)
    try:
        new_ca = not (os.path.exists(path("ca.pem")) and os.path.exists(path("ca.key")))
        if new_ca:
            _make_ca(conf, path("ca.pem"), path("ca.key"), "pelkd sim upstream CA")
        if new_ca or not (os.path.exists(path("server.pem")) and os.path.exists(path("server.key"))):
            csr = path("server.csr")
            _openssl("req", "-new", "-config", conf, *_EC_KEY, "-keyout", path("server.key"),
                     "-out", csr, "-subj", "/CN=localhost")
            _openssl("x509", "-req", "-in", csr, "-CA", path("ca.pem"), "-CAkey", path("ca.key"),
                     "-set_serial", "0x" + os.urandom(8).hex(), "-days", "825",
                     "-extfile", conf, "-extensions", "server_ext", "-out", path("server.pem"))
            os.remove(csr)
        if not os.path.exists(path("other_ca.pem")):
            other_key = path("other_ca.key")
            _make_ca(conf, path("other_ca.pem"), other_key, "pelkd unrelated CA")
            os.remove(other_key)
    finally:
        os.remove(conf)


# ---------------------------------------------------------------- shared state

class Upstream:
    """Behaviour and request log shared by both servers; all access under _lock."""

    def __init__(self, key):
        self.key = key
        self._lock = threading.Lock()
        self._config = copy.deepcopy(DEFAULTS)
        self._requests = []
        self._tls_errors = []
        self._script_position = 0

    def config(self):
        with self._lock:
            return copy.deepcopy(self._config)

    def update_config(self, members):
        """Merges members into the behaviour; returns an error text or None."""
        if not isinstance(members, dict):
            return "config must be a JSON object"
        for name, value in members.items():
            if name not in _CHECKS:
                return "unknown member: %s" % name
            if value is not None and not _CHECKS[name](value):
                return "bad value for %s: %r" % (name, value)
        with self._lock:
            for name, value in members.items():
                self._config[name] = copy.deepcopy(DEFAULTS[name] if value is None else value)
            if "script" in members:
                self._script_position = 0
        return None

    def reset(self):
        with self._lock:
            self._config = copy.deepcopy(DEFAULTS)
            self._script_position = 0

    def record(self, entry):
        with self._lock:
            self._requests.append(entry)

    def record_tls_error(self, error):
        with self._lock:
            self._tls_errors.append({"time": time.time(), "error_type": type(error).__name__,
                                     "error": str(error)})

    def requests(self):
        with self._lock:
            return copy.deepcopy(self._requests)

    def tls_errors(self):
        with self._lock:
            return copy.deepcopy(self._tls_errors)

    def clear(self):
        with self._lock:
            self._requests.clear()
            self._tls_errors.clear()

    def _behaviour(self):
        """The behaviour of this time request: the config, with the script's next step merged."""
        with self._lock:
            cfg = copy.deepcopy(self._config)
            script = cfg.pop("script")
            if script:
                step = script[min(self._script_position, len(script) - 1)]
                self._script_position += 1
                for name, value in step.items():
                    cfg[name] = copy.deepcopy(DEFAULTS[name] if value is None else value)
        return cfg

    def time_reply(self, path, api_key, allow_redirect):
        """Returns (status, extra_headers, content_type, body_bytes, chunk_delay_sec) for a time path."""
        cfg = self._behaviour()
        if cfg["delay_sec"] > 0:
            time.sleep(cfg["delay_sec"])
        if api_key != self.key:
            return 401, [], "application/json", b'{"error": "invalid or missing api key"}', 0.0
        if allow_redirect and path == "/time" and cfg["redirect_to"] is not None:
            return (302, [("Location", cfg["redirect_to"])] + list(cfg["headers"].items()), "text/plain",
                    b"redirecting\n", 0.0)
        charset = cfg["charset"]
        content_type = cfg["content_type"] + ("; charset=" + charset if charset else "")
        text = cfg["body"] if cfg["body"] is not None else json.dumps(self._sample(cfg), ensure_ascii=False)
        return (cfg["status"], list(cfg["headers"].items()), content_type, _encode(text, charset),
                cfg["chunk_delay_sec"])

    @staticmethod
    def _sample(cfg):
        now = time.time()
        sample = {"pelk_time": iso_utc(now + cfg["pelk_offset_sec"])}
        if cfg["pelk_time"] is not None:
            sample["pelk_time"] = cfg["pelk_time"]
        if cfg["utc_time"] is True:
            sample["utc_time"] = iso_utc(now)
        elif cfg["utc_time"] is not False:
            sample["utc_time"] = cfg["utc_time"]
        sample["source"] = "sim_upstream"
        sample.update(cfg["extra"])
        return sample


def _encode(text, charset):
    """Encodes with the declared charset when Python knows it, else UTF-8."""
    try:
        return text.encode(charset or "utf-8")
    except (LookupError, UnicodeEncodeError):
        return text.encode("utf-8")


# ---------------------------------------------------------------- HTTP handlers

class _Handler(BaseHTTPRequestHandler):
    """Common plumbing: keep-alive HTTP/1.1, quiet log, request recording."""

    protocol_version = "HTTP/1.1"
    timeout = IDLE_CONNECTION_TIMEOUT_SEC
    scheme = "http"

    def log_message(self, format, *args):
        pass

    def version_string(self):
        return "sim_upstream"

    def do_GET(self):
        body = self._read_body()
        try:
            self.dispatch(body)
        except ConnectionError:
            self.close_connection = True

    do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = do_GET

    def _read_body(self):
        try:
            length = int(self.headers.get("Content-Length") or 0)
        except ValueError:
            length = 0
        return self.rfile.read(length) if length > 0 else b""

    def record(self):
        self.server.upstream.record({
            "scheme": self.scheme,
            "method": self.command,
            "path": self.path,
            "host": self.headers.get("Host"),
            "headers": {name.lower(): value for name, value in self.headers.items()},
            "time": time.time(),
        })

    def answer_time(self, allow_redirect):
        path = self.path.split("?", 1)[0]
        if path not in TIME_PATHS:
            return self.send(404, "application/json", b'{"error": "not found"}')
        if self.command not in ("GET", "HEAD"):
            return self.send(405, "application/json", b'{"error": "method not allowed"}',
                             [("Allow", "GET")])
        status, headers, content_type, body, chunk_delay = self.server.upstream.time_reply(
            path, self.headers.get("x-api-key"), allow_redirect)
        self.send(status, content_type, body, headers, chunk_delay)

    def send(self, status, content_type, body, headers=(), chunk_delay=0.0):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if status in NO_BODY_STATUSES:
            self.end_headers()
            return
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command == "HEAD":
            return
        if chunk_delay <= 0:
            self.wfile.write(body)
            return
        self.wfile.flush()
        step = max(1, -(-len(body) // 5))
        for start in range(0, len(body), step):
            time.sleep(chunk_delay)
            self.wfile.write(body[start:start + step])
            self.wfile.flush()

    def send_json(self, status, value):
        self.send(status, "application/json", (json.dumps(value) + "\n").encode())


class _TimeHandler(_Handler):
    scheme = "https"

    def dispatch(self, body):
        self.record()
        self.answer_time(allow_redirect=True)


class _ControlHandler(_Handler):
    def dispatch(self, body):
        upstream = self.server.upstream
        route = (self.command, self.path)
        if route == ("GET", "/config"):
            return self.send_json(200, upstream.config())
        if route == ("POST", "/config"):
            try:
                members = json.loads(body or b"{}")
            except ValueError as e:
                return self.send_json(400, {"error": "bad JSON: %s" % e})
            error = upstream.update_config(members)
            return self.send_json(400 if error else 200, {"error": error} if error else upstream.config())
        if route == ("POST", "/reset"):
            upstream.reset()
            return self.send_json(200, upstream.config())
        if route == ("GET", "/requests"):
            return self.send_json(200, upstream.requests())
        if route == ("POST", "/requests/clear"):
            upstream.clear()
            return self.send_json(200, {"cleared": True})
        if route == ("GET", "/tls-errors"):
            return self.send_json(200, upstream.tls_errors())
        self.record()
        self.answer_time(allow_redirect=False)


# ---------------------------------------------------------------- servers

class _Server(ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False

    def __init__(self, port, handler, upstream):
        self.upstream = upstream
        super().__init__(("127.0.0.1", port), handler)

    def handle_error(self, request, client_address):
        pass  # a client that hangs up mid-reply is normal here


class _TlsServer(_Server):
    """The TLS handshake runs on the connection's own thread, not in accept()."""

    def __init__(self, port, handler, upstream, context):
        self.context = context
        super().__init__(port, handler, upstream)

    def finish_request(self, request, client_address):
        request.settimeout(HANDSHAKE_TIMEOUT_SEC)
        try:
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as e:
            self.upstream.record_tls_error(e)
            return
        try:
            self.RequestHandlerClass(tls, client_address, self)
        finally:
            tls.close()


def _tls_context(directory):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(directory, "server.pem"),
                            os.path.join(directory, "server.key"))
    context.set_alpn_protocols(["http/1.1"])
    return context


def _write_atomically(path, text):
    temp = path + ".tmp"
    with open(temp, "w") as f:
        f.write(text)
    os.replace(temp, path)


def main():
    parser = argparse.ArgumentParser(description="Simulated upstream time API.")
    parser.add_argument("--dir", required=True, help="directory for certificates and ready.json")
    parser.add_argument("--key", default="demo-key", help="API key expected in x-api-key")
    parser.add_argument("--https-port", type=int, default=0, help="0 picks a free port")
    parser.add_argument("--control-port", type=int, default=0, help="0 picks a free port")
    args = parser.parse_args()

    stop = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.set())

    directory = os.path.abspath(args.dir)
    os.makedirs(directory, exist_ok=True)
    ready_path = os.path.join(directory, "ready.json")
    if os.path.exists(ready_path):
        os.remove(ready_path)  # left by a run that was killed; its ports are stale
    ensure_certificates(directory)

    upstream = Upstream(args.key)
    https = _TlsServer(args.https_port, _TimeHandler, upstream, _tls_context(directory))
    control = _Server(args.control_port, _ControlHandler, upstream)
    for server in (https, control):
        threading.Thread(target=server.serve_forever, args=(0.1,), daemon=True).start()

    https_port, control_port = https.server_address[1], control.server_address[1]
    ready = {
        "https_port": https_port,
        "control_port": control_port,
        "ca_file": os.path.join(directory, "ca.pem"),
        "other_ca_file": os.path.join(directory, "other_ca.pem"),
        "url": "https://127.0.0.1:%d/time" % https_port,
        "control_url": "http://127.0.0.1:%d" % control_port,
        "key": args.key,
        "pid": os.getpid(),
    }
    _write_atomically(ready_path, json.dumps(ready) + "\n")
    print(json.dumps(ready), flush=True)

    while not stop.wait(1.0):
        pass
    for server in (https, control):
        server.shutdown()
        server.server_close()
    try:
        os.remove(ready_path)
    except FileNotFoundError:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
