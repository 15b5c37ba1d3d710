"""The Grafana dashboard in packaging/grafana: every query it holds returns data
from a real Prometheus server scraping a live daemon."""

import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

from harness import REPO_ROOT, Daemon, SimUpstream, free_port, wait_until

DASHBOARD = os.path.join(REPO_ROOT, "packaging", "grafana", "pelkd-dashboard.json")
# What Grafana puts in place of the dashboard's variables when it runs a query.
VARIABLES = {"$__rate_interval": "10s", "$instance": ".*"}


def dashboard_queries():
    with open(DASHBOARD, encoding="utf-8") as f:
        dashboard = json.load(f)
    queries = []
    for panel in dashboard["panels"]:
        for target in panel["targets"]:
            expr = target["expr"]
            for name, value in VARIABLES.items():
                expr = expr.replace(name, value)
            queries.append((panel["title"], expr))
    return queries


class PrometheusServer:
    """A Prometheus server on a free loopback port, scraping one daemon every second."""

    def __init__(self, target_port):
        self.dir = tempfile.mkdtemp(prefix="pelkd-prom-")
        self.port = free_port()
        config = os.path.join(self.dir, "prometheus.yml")
        with open(config, "w", encoding="utf-8") as f:
            f.write("global: {scrape_interval: 1s, evaluation_interval: 1s}\n"
                    "scrape_configs:\n"
                    "  - job_name: pelkd\n"
                    "    static_configs: [{targets: ['127.0.0.1:%d']}]\n" % target_port)
        self.command = ["prometheus", "--config.file=" + config, "--storage.tsdb.path=" + os.path.join(self.dir, "data"),
                        "--web.listen-address=127.0.0.1:%d" % self.port, "--log.level=warn"]

    def __enter__(self):
        self.log = open(os.path.join(self.dir, "log"), "w+", encoding="utf-8")
        self.proc = subprocess.Popen(self.command, stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log)
        return self

    def __exit__(self, *exc):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def query(self, expr):
        """The result list of an instant query; empty when the server is not ready."""
        url = "http://127.0.0.1:%d/api/v1/query?%s" % (self.port, urllib.parse.urlencode({"query": expr}))
        try:
            with urllib.request.urlopen(url, timeout=5) as reply:
                return json.load(reply)["data"]["result"]
        except OSError:
            return []

    def describe(self):
        self.log.seek(0)
        return self.log.read()[-3000:]


@unittest.skipIf(shutil.which("prometheus") is None, "prometheus is not installed (scripts/setup)")
class DashboardTest(unittest.TestCase):
    def test_every_query_returns_data_from_a_live_daemon(self):
        queries = dashboard_queries()
        self.assertGreaterEqual(len(queries), 15)
        segment_dir = tempfile.mkdtemp(prefix="pelkd-seg-")
        self.addCleanup(shutil.rmtree, segment_dir, True)
        fast = "1"
        with SimUpstream() as sim, Daemon(sim.daemon_env(
                PELK_ACTIVE_REFRESH_SEC=fast, PELK_IDLE_REFRESH_SEC=fast, PELK_HOLDOVER_RETRY_SEC=fast,
                PELK_SEGMENT_PATH=os.path.join(segment_dir, "contract"))) as d, PrometheusServer(d.port) as prom:
            d.wait_for_log("api_sync_success")
            d.doc("/contract")
            pending = set(queries)

            def all_answered():
                for query in list(pending):
                    if prom.query(query[1]):
                        pending.discard(query)
                return not pending

            # The rates need two scrapes within their window, the offset a second sync.
            answered = wait_until(all_answered, timeout=20, interval=0.5)
            self.assertTrue(answered, "no data for %s\n%s" % (pending, prom.describe()))
            self.assertEqual(prom.query('pelk_contract_safe_to_consume{job="pelkd"}')[0]["value"][1], "1")


if __name__ == "__main__":
    unittest.main()
