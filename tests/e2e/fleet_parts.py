"""The real parts of the fleet designs, started for one test on loopback: nginx
(the shipped TLS front and origin proxy) and Varnish (the shipped cache), each with
its own configuration in a temporary folder, on free ports, never as a system
service. The shipped files are used as they stand, with their ports, paths and
object lifetime replaced by the test's.
"""

import os
import re
import shutil
import socket
import subprocess
import tempfile
import time

from harness import REPO_ROOT, _stop_process, free_port

FLEET_DIR = os.path.join(REPO_ROOT, "packaging", "fleet")


def shipped(name, replacements):
    """A shipped file's text with each (pattern, replacement) applied; every pattern must match."""
    with open(os.path.join(FLEET_DIR, name)) as f:
        text = f.read()
    for pattern, replacement in replacements:
        text, count = re.subn(pattern, replacement, text)
        if count == 0:
            raise AssertionError("%s: no %r to replace" % (name, pattern))
    return text


def tls_front(port, target_port, cert, key):
    return shipped("tls-front.conf", [(r"listen 8443 ssl", "listen 127.0.0.1:%d ssl" % port),
                                      (r"/etc/pelkd/fleet/front\.pem", cert),
                                      (r"/etc/pelkd/fleet/front\.key", key),
                                      (r"http://127\.0\.0\.1:9095", "http://127.0.0.1:%d" % target_port)])


def origin_proxy(port, upstream_port, ca_file):
    return shipped("origin-proxy.conf", [(r"127\.0\.0\.1:6082", "127.0.0.1:%d" % port),
                                         (r"https://api\.pelk-time\.net/time", "https://127.0.0.1:%d/time" % upstream_port),
                                         (r"proxy_ssl_name api\.pelk-time\.net", "proxy_ssl_name localhost"),
                                         (r"Host api\.pelk-time\.net", "Host localhost"),
                                         (r"/etc/ssl/certs/ca-certificates\.crt", ca_file)])


def wait_listening(port, proc, what, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            break
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise AssertionError("%s did not listen on %d (exit %s)" % (what, port, proc.poll()))


class _Process:
    """A program run in the foreground in a temporary folder of its own."""

    name = "process"

    def __enter__(self):
        self.dir = tempfile.mkdtemp(prefix="pelk-%s-" % self.name)
        self.log = open(os.path.join(self.dir, "output.log"), "w+")
        try:
            self.proc = subprocess.Popen(self.command(), stdout=self.log, stderr=subprocess.STDOUT,
                                         stdin=subprocess.DEVNULL)
            wait_listening(self.port, self.proc, self.name)
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        if getattr(self, "proc", None) is not None:
            _stop_process(self.proc)
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def output(self):
        self.log.flush()
        with open(self.log.name) as f:
            return f.read()


class Nginx(_Process):
    """nginx with the given server blocks; .port is the first block's, given by the caller."""

    name = "nginx"

    def __init__(self, servers, port):
        self.servers = servers
        self.port = port

    def command(self):
        # Started by root, the workers run as another user: they must reach the temp folder.
        temp = os.path.join(self.dir, "temp")
        os.mkdir(temp)
        os.chmod(self.dir, 0o711)
        os.chmod(temp, 0o777)
        conf = os.path.join(self.dir, "nginx.conf")
        with open(conf, "w") as f:
            f.write("worker_processes 1;\npid %s/nginx.pid;\nerror_log %s/error.log warn;\ndaemon off;\n"
                    "events { worker_connections 256; }\nhttp {\n  access_log off;\n" % (self.dir, self.dir))
            for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"):
                f.write("  %s_temp_path %s/%s;\n" % (kind, temp, kind))
            f.write("\n".join(self.servers) + "\n}\n")
        return ["nginx", "-p", self.dir, "-c", conf, "-e", os.path.join(self.dir, "error.log")]


class Varnish(_Process):
    """varnishd with the shipped VCL: its backend on backend_port, objects kept ttl_sec."""

    name = "varnish"

    def __init__(self, backend_port, ttl_sec):
        self.port = free_port()
        self.vcl = shipped("shared-cache.vcl", [(r'\.port = "6082"', '.port = "%d"' % backend_port),
                                                (r"beresp\.ttl = 30s", "beresp.ttl = %gs" % ttl_sec)])

    def command(self):
        vcl = os.path.join(self.dir, "cache.vcl")
        with open(vcl, "w") as f:
            f.write(self.vcl)
        return ["varnishd", "-F", "-j", "none", "-n", os.path.join(self.dir, "work"), "-T", "none",
                "-a", "127.0.0.1:%d" % self.port, "-f", vcl, "-s", "malloc,16m"]
