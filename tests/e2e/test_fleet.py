"""Many daemons on one key, with the real parts on loopback: daemons behind a real
Varnish (through the shipped nginx TLS front and origin proxy), and daemons behind
a site daemon through the shipped nginx TLS front. Every safe verdict is held
against the truth (the simulated upstream serves the host's clock plus 37 s), and
the upstream's requests are counted.

The CI version runs few daemons with short poll intervals and a short object
lifetime. PELKD_FLEET_SOAK=1 runs the measured version instead (20 daemons for
3 minutes behind a cache keeping /time for 30 s, at the default poll interval;
5 daemons behind a site whose upstream is down for 60 s) and prints its figures.
"""

import collections
import datetime
import os
import sys
import tempfile
import time
import unittest
from contextlib import ExitStack

from fleet_parts import Nginx, Varnish, origin_proxy, tls_front
from harness import Daemon, SimUpstream, free_port, wait_until

SOAK = os.environ.get("PELKD_FLEET_SOAK") == "1"
PELK_MINUS_UTC = 37.0  # the simulated upstream's default offset
FINE_AGE_HEADER = "X-Pelk-Cache-Age"

if SOAK:
    CACHE = {"daemons_per_group": 20, "poll_sec": 30.0, "ttl_sec": 30.0, "watch_sec": 180.0, "look_every_sec": 2.0}
    SITE = {"daemons": 5, "poll_sec": 30.0, "site_poll_sec": 30.0, "outage_sec": 60.0, "watch_sec": 60.0}
else:
    CACHE = {"daemons_per_group": 2, "poll_sec": 1.0, "ttl_sec": 3.0, "watch_sec": 12.0, "look_every_sec": 0.25}
    SITE = {"daemons": 5, "poll_sec": 1.0, "site_poll_sec": 1.0, "outage_sec": 0.0, "watch_sec": 4.0}


def parse_time(text):
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp()


def report(line):
    if SOAK:
        print(line, file=sys.stderr, flush=True)


def poll_settings(poll_sec):
    return {"PELK_ACTIVE_REFRESH_SEC": poll_sec, "PELK_IDLE_REFRESH_SEC": poll_sec,
            "PELK_HOLDOVER_RETRY_SEC": min(poll_sec, 10.0)}


class Verdicts:
    """Safe verdicts held against the truth: how far off each was, and its bound."""

    def __init__(self):
        self.safe = []        # (off_ms, uncertainty_ms)
        self.violations = []  # (daemon port, off_ms, uncertainty_ms, mode)

    def look(self, daemon):
        before = time.time()
        doc = daemon.doc("/contract")
        after = time.time()
        if not doc["safe_to_consume"]:
            return
        served = parse_time(doc["pelk_time"])
        off_ms = max(served - (after + PELK_MINUS_UTC), (before + PELK_MINUS_UTC) - served, 0.0) * 1000.0
        self.safe.append((off_ms, doc["uncertainty_ms"]))
        if off_ms > doc["uncertainty_ms"]:
            self.violations.append((daemon.port, round(off_ms, 3), doc["uncertainty_ms"], doc["mode"]))

    def figures(self):
        return {"safe": len(self.safe), "worst_off_ms": round(max(off for off, _ in self.safe), 3),
                "largest_bound_ms": max(bound for _, bound in self.safe),
                "median_bound_ms": sorted(bound for _, bound in self.safe)[len(self.safe) // 2]}


def watch(groups, seconds, every_sec):
    """Looks at every daemon of every group for `seconds` -> {group name: Verdicts}."""
    verdicts = {name: Verdicts() for name in groups}
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for name, daemons in groups.items():
            for d in daemons:
                verdicts[name].look(d)
        time.sleep(every_sec)
    return verdicts


def daemon_mode(daemon):
    return daemon.doc("/health")["status"]


def start_daemons(stack, count, env, spread_sec=0.0):
    """Daemons started one after another over spread_sec (at any age of a cached sample)."""
    daemons = []
    for _ in range(count):
        daemons.append(stack.enter_context(Daemon(env)))
        daemons[-1].wait_ready()
        time.sleep(spread_sec / count)
    return daemons


def upstream_with_certificate(stack):
    """The simulated upstream, and its certificate and key for a TLS front on loopback."""
    sim = stack.enter_context(SimUpstream())
    return sim, os.path.join(sim.dir, "server.pem"), os.path.join(sim.dir, "server.key")


def env_through(front_port, sim, poll_sec, **more):
    """A daemon polling through the TLS front on front_port, which trusts the upstream's CA."""
    return dict(poll_settings(poll_sec), PELK_API_URL="https://127.0.0.1:%d/time" % front_port,
                PELK_API_KEY=sim.key, SSL_CERT_FILE=sim.ca_file, **more)


class CacheFleetTest(unittest.TestCase):
    def test_daemons_behind_a_real_cache_keep_their_bounds_and_share_the_requests(self):
        c = CACHE
        with ExitStack() as stack:
            sim, cert, key = upstream_with_certificate(stack)
            front_port, origin_port = free_port(), free_port()
            # The origin proxy comes with the front, in one nginx; Varnish needs its
            # backend only once it fetches.
            varnish = Varnish(origin_port, c["ttl_sec"])
            nginx = stack.enter_context(Nginx([tls_front(front_port, varnish.port, cert, key),
                                               origin_proxy(origin_port, sim.https_port, sim.ca_file)], front_port))
            stack.enter_context(varnish)
            env = env_through(front_port, sim, c["poll_sec"])
            groups = {"fine age": start_daemons(stack, c["daemons_per_group"], dict(env, PELK_FINE_AGE_HEADER=FINE_AGE_HEADER),
                                                c["ttl_sec"] / 2),
                      "Age only": start_daemons(stack, c["daemons_per_group"], env, c["ttl_sec"] / 2)}
            everyone = groups["fine age"] + groups["Age only"]
            self.assertTrue(wait_until(lambda: all(d.logs("api_sync_success") for d in everyone),
                                       timeout=c["poll_sec"] * 2 + 10),
                            "\n".join(d.describe() for d in everyone) + nginx.output() + varnish.output())
            sim.clear_requests()
            started = time.monotonic()
            verdicts = watch(groups, c["watch_sec"], c["look_every_sec"])
            minutes = (time.monotonic() - started) / 60.0
            upstream_requests = len(sim.requests("/time"))

            for name, seen in verdicts.items():
                self.assertEqual(seen.violations, [], name)
                self.assertGreater(len(seen.safe), 0, name)
                report("cache %s: %s" % (name, seen.figures()))
            # Age alone is whole seconds: the bound carries half of its second.
            self.assertTrue(all(bound >= 500.0 for _, bound in verdicts["Age only"].safe))
            self.assertLess(verdicts["fine age"].figures()["median_bound_ms"], 500.0)
            self.assertEqual([f for d in everyone for f in d.logs("api_sync_failure")], [])
            report("cache: %d upstream requests in %.2f min (%.2f a minute) for %d daemons"
                   % (upstream_requests, minutes, upstream_requests / minutes, len(everyone)))
            # One upstream request per object lifetime for the whole fleet, with room
            # for the fetch that straddles the window's start.
            self.assertLessEqual(upstream_requests, minutes * 60.0 / c["ttl_sec"] * 1.1 + 1)
            if SOAK:
                self.assertLessEqual(upstream_requests / minutes, 2.2)


@unittest.skipUnless(SOAK, "a measurement for the fleet page, not a test of the daemon")
class ProxyCacheFleetTest(unittest.TestCase):
    """nginx's proxy_cache sends no Age and rewrites Date: the daemons behind it cannot
    know how old a sample is. Measured for the fleet page; it must not be used."""

    def test_daemons_behind_a_cache_without_age_are_off_by_more_than_their_bounds(self):
        c = CACHE
        with ExitStack() as stack:
            sim, cert, key = upstream_with_certificate(stack)
            front_port, origin_port = free_port(), free_port()
            cache_dir = stack.enter_context(tempfile.TemporaryDirectory(prefix="pelk-proxy-cache-"))
            os.chmod(cache_dir, 0o777)  # nginx's workers write it
            # nginx caches only what it buffers.
            caching_front = tls_front(front_port, origin_port, cert, key).replace(
                "proxy_buffering off;", "proxy_buffering on;").replace(
                "proxy_cache off;", "proxy_cache pelk; proxy_cache_valid 200 %ds; proxy_cache_lock on;"
                                    " proxy_cache_key $request_uri$http_x_api_key;" % c["ttl_sec"])
            stack.enter_context(Nginx(["proxy_cache_path %s keys_zone=pelk:1m;" % cache_dir, caching_front,
                                       origin_proxy(origin_port, sim.https_port, sim.ca_file)], front_port))
            daemons = start_daemons(stack, c["daemons_per_group"], env_through(front_port, sim, c["poll_sec"]), c["ttl_sec"])
            wait_until(lambda: all(d.logs("api_sync_success") for d in daemons), timeout=70)
            sim.clear_requests()
            seen = watch({"proxy_cache": daemons}, c["watch_sec"], c["look_every_sec"])["proxy_cache"]
            report("proxy_cache: %d upstream requests" % len(sim.requests("/time")))
            worst = max(seen.violations, key=lambda v: v[1]) if seen.violations else None
            failures = collections.Counter(f.get("error_type", f["reason"]) for d in daemons
                                           for f in d.logs("api_sync_failure"))
            successes = sum(len(d.logs("api_sync_success")) for d in daemons)
            report("proxy_cache: %s; %d of %d safe verdicts off by more than their bound; worst %s; "
                   "polls refused: %s, %d taken" % (seen.figures(), len(seen.violations), len(seen.safe), worst,
                                                  failures, successes))


class SiteFleetTest(unittest.TestCase):
    def test_daemons_behind_a_site_inherit_its_bound_and_follow_it_out_of_live_and_back(self):
        c = SITE
        with ExitStack() as stack:
            sim, cert, key = upstream_with_certificate(stack)
            site_env = dict(sim.daemon_env(**poll_settings(c["site_poll_sec"])), PELK_SITE_SOURCE="1",
                            PELK_BIND_PORT=str(free_port()))
            site = Daemon(site_env).__enter__()
            stack.callback(lambda: site.__exit__(None, None, None))
            site.wait_ready()
            front_port = free_port()
            stack.enter_context(Nginx([tls_front(front_port, int(site_env["PELK_BIND_PORT"]), cert, key)], front_port))
            downstream = start_daemons(stack, c["daemons"], env_through(front_port, sim, c["poll_sec"]))

            def all_in(mode):
                return all(daemon_mode(d) == mode for d in downstream)

            self.assertTrue(wait_until(lambda: all_in("live"), timeout=c["poll_sec"] * 2 + 10),
                            "\n".join(d.describe() for d in downstream))
            # Serving /time costs the upstream nothing: the site's own polls are all it sees.
            sim.clear_requests()
            started = time.monotonic()
            both = watch({"site": downstream, "site daemon": [site]}, c["watch_sec"], 0.25)
            seen = both["site"]
            upstream_requests = len(sim.requests("/time"))
            self.assertEqual(seen.violations, [])
            self.assertEqual(both["site daemon"].violations, [])
            report("site daemon itself: %s" % both["site daemon"].figures())
            self.assertLessEqual(upstream_requests, (time.monotonic() - started) / c["site_poll_sec"] * 1.1 + 2)
            report("site: %s, %d upstream requests" % (seen.figures(), upstream_requests))

            # The site's upstream goes down: each downstream daemon leaves LIVE within
            # one of its polls after the site does.
            sim.configure(status=503)
            self.assertTrue(wait_until(lambda: site.doc("/time")["pelkd_site"]["mode"] != "LIVE",
                                       timeout=c["site_poll_sec"] * 2 + 10, interval=0.05))
            site_left = time.monotonic()
            left_after = {}
            while len(left_after) < len(downstream) and time.monotonic() - site_left < c["poll_sec"] * 3 + 5:
                for d in downstream:
                    if d.port not in left_after and daemon_mode(d) != "live":
                        left_after[d.port] = time.monotonic() - site_left
                time.sleep(0.05)
            report("site: downstream out of LIVE after the site by %s s" % sorted(round(v, 2) for v in left_after.values()))
            self.assertEqual(len(left_after), len(downstream))
            self.assertLessEqual(max(left_after.values()), c["poll_sec"] * 1.1 + 1.0)
            time.sleep(c["outage_sec"])
            self.assertTrue(all_in("holdover"))
            sim.configure(status=None)
            self.assertTrue(wait_until(lambda: all_in("live"), timeout=c["poll_sec"] * 3 + 10))

            # The site stopped: downstream holdover; back: live again.
            site.__exit__(None, None, None)
            self.assertTrue(wait_until(lambda: all_in("holdover"), timeout=c["poll_sec"] * 3 + 10))
            site = Daemon(site_env).__enter__()
            site.wait_ready()
            self.assertTrue(wait_until(lambda: all_in("live"), timeout=c["poll_sec"] * 3 + 10))


if __name__ == "__main__":
    unittest.main()
