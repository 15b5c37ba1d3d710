"""What application developers and operators copy: the JSON Schemas of the replies,
checked against live replies in every mode a test can reach quickly; the client
examples in Python, C++ and shell, run against a live and a warming daemon; the
example alert rules, checked and unit-tested with promtool."""

import datetime
import importlib.util
import json
import os
import re
import shutil
import subprocess
import unittest

from harness import REPO_ROOT, Daemon, SimUpstreamTestCase, daemon_binary, free_port

SCHEMAS = os.path.join(REPO_ROOT, "schemas")
EXAMPLES = os.path.join(REPO_ROOT, "examples")
ALERTS = os.path.join(REPO_ROOT, "packaging", "alerts")
# No upstream behind this port: the daemon stays warming, its contract unsafe.
OFFLINE = {"PELK_API_URL": "https://127.0.0.1:1/time", "PELK_HOLDOVER_RETRY_SEC": "60"}

try:
    import jsonschema
except ImportError:  # python3-jsonschema, installed by scripts/setup
    jsonschema = None


def example_commands():
    """(name, command without the URL) of each client example that can run here."""
    commands = [("python", ["python3", os.path.join(EXAMPLES, "pelk_time.py")])]
    binary = os.environ.get("PELK_EXAMPLE_BIN") or os.path.join(
        os.path.dirname(os.path.realpath(daemon_binary())), "examples", "pelk_time_example")
    if os.access(binary, os.X_OK):
        commands.append(("c++", [binary]))
    if shutil.which("jq") and shutil.which("curl"):
        commands.append(("shell", ["sh", os.path.join(EXAMPLES, "pelk_time.sh")]))
    return commands


@unittest.skipIf(jsonschema is None, "python3-jsonschema is not installed")
class SchemaTest(SimUpstreamTestCase):
    def validator(self, name):
        with open(os.path.join(SCHEMAS, name + ".schema.json")) as f:
            schema = json.load(f)
        jsonschema.Draft202012Validator.check_schema(schema)
        return jsonschema.Draft202012Validator(schema)

    def assert_valid(self, name, doc, state):
        errors = sorted(self.validator(name).iter_errors(doc), key=str)
        self.assertEqual([], ["%s: %s" % (list(e.path), e.message) for e in errors],
                         "/%s while %s: %s" % (name, state, json.dumps(doc)))

    def check_all(self, d, state):
        for name in ("contract", "now", "health", "status"):
            self.assert_valid(name, d.doc("/" + name), state)

    def test_replies_match_their_schemas_while_warming_live_and_in_holdover(self):
        with Daemon(OFFLINE) as d:
            d.wait_ready()
            self.assertEqual(d.doc("/now")["status"], "no_cache_yet")
            self.check_all(d, "warming")
        self.sim.reset()
        fast = {"PELK_IDLE_REFRESH_SEC": "0.3", "PELK_ACTIVE_REFRESH_SEC": "0.3", "PELK_HOLDOVER_RETRY_SEC": "0.3"}
        with Daemon(self.sim.daemon_env(**fast)) as d:
            d.wait_for_log("api_sync_success")
            self.check_all(d, "live")
            self.sim.configure(status=503)
            d.wait_for_log("daemon_mode_changed", predicate=lambda e: e["mode"] == "holdover")
            self.assertEqual(d.doc("/contract")["mode"], "HOLDOVER")
            self.check_all(d, "in holdover")

    def test_now_keeps_upstream_extras_but_not_their_status(self):
        """An upstream's own members pass through /now, except `status`, which marks
        the reply without a time; the reply still matches its schema."""
        self.sim.reset()
        extras = {"status": "no_cache_yet", "quality": {"grade": "A", "n": [1, 2]}, "zz_last": None,
                  "a_first": "x", "confidence": "upstream's", "daemon_mode": "upstream's"}
        self.sim.configure(extra=extras)
        with Daemon(self.sim.daemon_env()) as d:
            d.wait_for_log("api_sync_success")
            now = d.doc("/now")
            self.assertNotIn("status", now)
            for name in ("quality", "zz_last", "a_first"):
                self.assertEqual(now[name], extras[name], name)
            self.assertEqual(now["confidence"], 1.0)
            self.assertEqual(now["daemon_mode"], "live")
            self.assert_valid("now", now, "live with upstream extras")

    def test_schemas_name_every_member_the_daemon_sends(self):
        """A member added to a reply without its schema is caught here."""
        self.sim.reset()
        with Daemon(self.sim.daemon_env()) as d:
            d.wait_for_log("api_sync_success")
            for name in ("contract", "health", "status"):
                with open(os.path.join(SCHEMAS, name + ".schema.json")) as f:
                    declared = set(json.load(f)["properties"])
                self.assertEqual(set(d.doc("/" + name)) - declared, set(), name)


class ClientExampleTest(SimUpstreamTestCase):
    def run_example(self, command, url):
        done = subprocess.run(command + [url], capture_output=True, text=True, timeout=30,
                              stdin=subprocess.DEVNULL)
        return done.returncode, done.stdout, done.stderr

    def test_examples_use_a_safe_time_and_refuse_an_unsafe_one(self):
        commands = example_commands()
        self.assertIn("python", [name for name, _ in commands])
        self.sim.reset()
        with Daemon(self.sim.daemon_env()) as live, Daemon(OFFLINE) as warming:
            live.wait_for_log("api_sync_success")
            warming.wait_ready()
            for name, command in commands:
                with self.subTest(example=name):
                    code, out, err = self.run_example(command, "http://127.0.0.1:%d" % live.port)
                    self.assertEqual((code, err), (0, ""), out)
                    self.assertRegex(out, r"^PELK time \d{4}-\d\d-\d\dT[\d:.]+Z, uncertainty [\d.]+ ms, "
                                          r"safe until \d{4}-\d\d-\d\dT[\d:.]+Z\n$")

                    code, out, err = self.run_example(command, "http://127.0.0.1:%d" % warming.port)
                    self.assertEqual((code, out), (1, ""))
                    self.assertEqual(err, "not safe to consume: WARMING (warming_no_cache)\n")

                    code, out, err = self.run_example(command, "http://127.0.0.1:%d" % free_port())
                    self.assertEqual((code, out), (3, ""))
                    self.assertIn("no answer from pelkd", err)

    def test_python_example_refuses_an_expired_verdict(self):
        spec = importlib.util.spec_from_file_location("pelk_time", os.path.join(EXAMPLES, "pelk_time.py"))
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        contract = {"safe_to_consume": True, "valid_until": "2026-12-15T04:34:29.671309Z",
                    "pelk_time": "2026-12-15T04:34:20.000000Z"}
        # The verdict still holds at valid_until itself, as the daemon's own does.
        at = datetime.datetime(2026, 12, 15, 4, 34, 29, 671309, tzinfo=datetime.timezone.utc)
        self.assertEqual(module.usable_time(contract, at), contract["pelk_time"])
        self.assertIsNone(module.usable_time(contract, at + datetime.timedelta(microseconds=1)))
        self.assertIsNone(module.usable_time(dict(contract, safe_to_consume="true"), at))


@unittest.skipIf(shutil.which("promtool") is None, "promtool is not installed (scripts/setup)")
class AlertRulesTest(unittest.TestCase):
    RULES = os.path.join(ALERTS, "pelkd-alerts.yml")
    FLEET_RULES = os.path.join(ALERTS, "pelkd-fleet-alerts.yml")

    def promtool(self, *args):
        done = subprocess.run(["promtool"] + list(args), cwd=ALERTS, capture_output=True, text=True, timeout=60)
        return done.returncode, done.stdout + done.stderr

    def test_rules_pass_the_checker_and_their_unit_tests(self):
        code, output = self.promtool("check", "rules", self.RULES)
        self.assertEqual(code, 0, output)
        self.assertIn("SUCCESS: 9 rules found", output)
        code, output = self.promtool("test", "rules", "pelkd-alerts.test.yml")
        self.assertEqual(code, 0, output)
        code, output = self.promtool("check", "rules", self.FLEET_RULES)
        self.assertEqual(code, 0, output)
        self.assertIn("SUCCESS: 4 rules found", output)
        code, output = self.promtool("test", "rules", "pelkd-fleet-alerts.test.yml")
        self.assertEqual(code, 0, output)

    def test_rules_use_only_metrics_the_daemon_exposes(self):
        used = set()
        for rules in (self.RULES, self.FLEET_RULES):
            with open(rules) as f:
                used |= set(re.findall(r"\bpelk_[a-z_]+", f.read()))
        used -= {"pelk_key", "pelk_fleet"}  # the operator's labels
        with Daemon(OFFLINE) as d:
            d.wait_ready()
            # Declared by their TYPE line: a gauge without a value (no sync yet) has no sample.
            exposed = set(re.findall(r"^# TYPE (pelk_[a-z_]+) ", d.get("/metrics")[2], re.M))
        self.assertTrue(used)
        self.assertEqual(used - exposed, set())


if __name__ == "__main__":
    unittest.main()
