"""pelkd-launch, the service unit, the example configuration and the install rules.

    cd tests/e2e && PELKD_BIN=/path/to/build/pelkd python3 -m unittest -v test_launch

The launch script is run from packaging/ with PELKD_BIN naming the daemon. Tests
of the file format alone let the script exec `env -0` instead of the daemon, so
the environment it would hand to the daemon can be read back exactly.
"""

import gzip
import os
import re
import shutil
import signal
import subprocess
import tempfile
import unittest

from harness import REPO_ROOT, Daemon, SimUpstream, daemon_binary, free_port, http_request

PACKAGING = os.path.join(REPO_ROOT, "packaging")
LAUNCH = os.path.join(PACKAGING, "pelkd-launch")
UNIT = os.path.join(PACKAGING, "pelkd.service")
EXAMPLE = os.path.join(PACKAGING, "daemon.env.example")
ENV_TOOL = shutil.which("env") or "/usr/bin/env"
TRUE_TOOL = shutil.which("true") or "/bin/true"
# Nothing listens on the discard port of the loopback address: a poll fails at once.
UNREACHABLE_URL = "https://127.0.0.1:9/time"
SECRET = "k3y-Never-Shown-7f1c"


def read_text(path):
    with open(path) as f:
        return f.read()


def base_env(**extra):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    env.update({name: str(value) for name, value in extra.items() if value is not None})
    return env


def write_file(path, text, mode=0o600):
    with open(path, "w", newline="") as f:
        f.write(text)
    os.chmod(path, mode)
    return path


def launch_env(config_text=None, mode=0o600, **extra):
    """Runs pelkd-launch with `env -0` as the daemon -> (exit status, environment, stderr).

    config_text None means no configuration file at PELK_CONFIG_FILE."""
    with tempfile.TemporaryDirectory(prefix="pelkd-launch-") as tmp:
        extra.setdefault("PELK_CONFIG_FILE", os.path.join(tmp, "daemon.env"))
        if config_text is not None:
            write_file(extra["PELK_CONFIG_FILE"], config_text, mode)
        done = subprocess.run([LAUNCH, "-0"], env=base_env(PELKD_BIN=ENV_TOOL, **extra), cwd=tmp,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    return done.returncode, env0(done.stdout), done.stderr.decode()


def env0(data):
    """NUL-separated NAME=value entries -> dict."""
    return dict(item.decode().split("=", 1) for item in data.split(b"\0") if item)


def proc_environ(pid):
    with open("/proc/%d/environ" % pid, "rb") as f:
        return env0(f.read())


def refused(port):
    try:
        http_request(port, "GET", "/status", timeout=2)
    except ConnectionRefusedError:
        return True
    return False


class Launched(Daemon):
    """A launch script started as the service manager starts it: with exactly `env`
    (plus PATH) in a fresh working directory. `port` is where the daemon should listen."""

    def __init__(self, env, port, script=LAUNCH):
        super().__init__({})
        self.env = base_env(**env)
        self.port = port
        self.script = script

    new_session = True

    def command(self):
        return [self.script]

    def __exit__(self, *exc):
        # Anything the script started that outlived it (it did not exec) goes too.
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        super().__exit__(*exc)

    def stop(self, sig=signal.SIGTERM):
        self.signal(sig)
        return self.wait_exit()

    def all_output(self):
        with self._cond:
            return "\n".join(self.lines + self.stderr_lines)


def settings_defaults():
    """PELK_ variable -> default text, as the daemon lists them ("" for no default)."""
    done = subprocess.run([daemon_binary(), "--list-settings"], capture_output=True, text=True,
                          check=True, timeout=30)
    return dict(line.split("=", 1) for line in done.stdout.splitlines())


def unit_entries(text):
    """(section, key, value) of every assignment in a unit file, in order."""
    section, entries = None, []
    for line in text.splitlines():
        line = line.strip()
        if not line or line[0] in "#;":
            continue
        if line.startswith("["):
            section = line.strip("[]")
            continue
        key, _, value = line.partition("=")
        entries.append((section, key.strip(), value.strip()))
    return entries


def unit_fallback_credential():
    for section, key, value in unit_entries(read_text(UNIT)):
        if section == "Service" and key == "SetCredential" and value.startswith("daemon.env:"):
            return value[len("daemon.env:"):]
    raise AssertionError("the unit sets no fallback for the daemon.env credential")


# ---------------------------------------------------------------- file format

class ConfigFileFormatTest(unittest.TestCase):
    def test_lines_become_exported_variables(self):
        cases = [
            # file text, variable, value handed to the daemon (None: not set), warns
            ("PELK_X=plain\n", "PELK_X", "plain", False),
            ('PELK_X="double quoted "\n', "PELK_X", "double quoted ", False),
            ("PELK_X='single quoted'\n", "PELK_X", "single quoted", False),
            ("export PELK_X=exported\n", "PELK_X", "exported", False),
            ("  export\tPELK_X  =  spaced out \t\n", "PELK_X", "spaced out", False),
            ("PELK_X=a=b=c\n", "PELK_X", "a=b=c", False),
            ("PELK_X=\n", "PELK_X", "", False),
            ('PELK_X="unbalanced\n', "PELK_X", '"unbalanced', False),
            ("PELK_X='mixed\"\n", "PELK_X", "'mixed\"", False),
            ("PELK_X=x # stays\n", "PELK_X", "x # stays", False),
            ("PELK_X=back\\slash\\n\n", "PELK_X", "back\\slash\\n", False),
            ("PELK_X=windows\r\n", "PELK_X", "windows", False),
            ("PELK_X=no final newline", "PELK_X", "no final newline", False),
            ("PELK_X=first\nPELK_X=second\n", "PELK_X", "second", False),
            ("# a comment\n\n   \n\t# PELK_X=commented\n", "PELK_X", None, False),
            ("OTHER_VAR=not-pelk\n", "OTHER_VAR", None, True),
            ("pelk_x=lower-case\n", "pelk_x", None, True),
            ("PELK_X-Y=bad-name\n", "PELK_X-Y", None, True),
            ("PELK_X Y=bad-name\n", "PELK_X Y", None, True),
            ("PELK_X no-equals\n", "PELK_X", None, True),
            ("PELK_CONFIG_PRESENT=0\n", "PELK_CONFIG_PRESENT", "1", True),
            ("PELK_CONFIG_FILE=/elsewhere\n", "PELK_CONFIG_FILE", "<path>", True),
        ]
        for text, name, expected, warns in cases:
            with self.subTest(text=text):
                status, env, stderr = launch_env(text)
                self.assertEqual(status, 0, stderr)
                if expected == "<path>":
                    expected = env["PELK_CONFIG_FILE"]
                    self.assertNotEqual(expected, "/elsewhere")
                self.assertEqual(env.get(name), expected)
                self.assertEqual(env["PELK_CONFIG_PRESENT"], "1")
                self.assertEqual("skipped" in stderr, warns, stderr)
                for shown in ("not-pelk", "lower-case", "bad-name", "/elsewhere"):
                    self.assertNotIn(shown, stderr)

    def test_file_replaces_inherited_variables_and_keeps_the_rest(self):
        status, env, stderr = launch_env("PELK_BIND_HOST=from-file\n",
                                         PELK_BIND_HOST="from-env", PELK_BIND_PORT="4242",
                                         SSL_CERT_FILE="/ca.pem")
        self.assertEqual((status, stderr), (0, ""))
        self.assertEqual(env["PELK_BIND_HOST"], "from-file")
        self.assertEqual(env["PELK_BIND_PORT"], "4242")
        self.assertEqual(env["SSL_CERT_FILE"], "/ca.pem")

    def test_presence_is_reported(self):
        with tempfile.TemporaryDirectory() as tmp:
            cases = [
                # file text (None: no file), PELK_CONFIG_FILE (None: not set), PELK_CONFIG_PRESENT
                (None, "", "0"),
                ("", os.path.join(tmp, "empty.env"), "1"),
                ("PELK_X=1\n", os.path.join(tmp, "daemon.env"), "1"),
            ]
            if not os.path.exists("/etc/pelk/daemon.env"):
                cases.append((None, None, "0"))
            for text, path, present in cases:
                with self.subTest(path=path, text=text):
                    if text is not None:
                        write_file(path, text)
                    extra = {} if path is None else {"PELK_CONFIG_FILE": path}
                    done = subprocess.run([LAUNCH, "-0"], env=base_env(PELKD_BIN=ENV_TOOL, **extra),
                                          capture_output=True, timeout=30)
                    env = env0(done.stdout)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.assertEqual(env["PELK_CONFIG_FILE"], "/etc/pelk/daemon.env" if path is None else path)
                    self.assertEqual(env["PELK_CONFIG_PRESENT"], present)

    def test_missing_file_named_explicitly_stops_the_start(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "missing.env")
            # `true` as the daemon would exit 0 if the script went on.
            done = subprocess.run([LAUNCH], env=base_env(PELKD_BIN=TRUE_TOOL, PELK_CONFIG_FILE=path),
                                  capture_output=True, text=True, timeout=30)
            self.assertEqual((done.returncode, done.stdout), (78, ""))
            self.assertEqual(done.stderr, "pelkd-launch: configuration file %s (named by PELK_CONFIG_FILE) "
                                          "does not exist; create it, or set PELK_CONFIG_FILE= (empty) to start "
                                          "with the defaults\n" % path)

    def test_unreadable_file_stops_the_start(self):
        with tempfile.TemporaryDirectory() as tmp:
            cases = [("a directory", os.path.join(tmp, "dir.env"))]
            os.mkdir(cases[0][1])
            if os.geteuid() != 0:  # root reads any file
                cases.append(("mode 000", write_file(os.path.join(tmp, "locked.env"), "PELK_X=1\n", 0)))
            for label, path in cases:
                with self.subTest(label):
                    # `true` as the daemon would exit 0 if the script went on.
                    done = subprocess.run([LAUNCH], env=base_env(PELKD_BIN=TRUE_TOOL, PELK_CONFIG_FILE=path),
                                          capture_output=True, text=True, timeout=30)
                    self.assertEqual(done.returncode, 78)
                    self.assertIn("cannot read configuration file %s" % path, done.stderr)
                    self.assertEqual(done.stdout, "")

    def test_readable_file_with_key_warns_without_showing_it(self):
        cases = [
            # file text, mode, warns
            ("PELK_API_KEY=%s\n" % SECRET, 0o644, True),
            ("PELK_API_KEY=%s\n" % SECRET, 0o640, True),
            ("PELK_API_KEY='%s'\n" % SECRET, 0o604, True),
            ("PELK_API_KEY=%s\n" % SECRET, 0o600, False),
            ("PELK_API_KEY=%s\n" % SECRET, 0o400, False),
            ("PELK_BIND_PORT=1\n", 0o644, False),
            ("PELK_API_KEY=\n", 0o644, False),
            ("PELK_API_KEY=%s\nPELK_API_KEY=\n" % SECRET, 0o644, False),
        ]
        for text, mode, warns in cases:
            with self.subTest(mode=oct(mode), text=text.replace(SECRET, "<key>")):
                with tempfile.TemporaryDirectory() as tmp:
                    path = write_file(os.path.join(tmp, "daemon.env"), text, mode)
                    done = subprocess.run([LAUNCH], env=base_env(PELKD_BIN=TRUE_TOOL, PELK_CONFIG_FILE=path),
                                          capture_output=True, text=True, timeout=30)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(done.stdout, "")
                self.assertNotIn(SECRET, done.stderr)
                if warns:
                    self.assertIn("warning: %s holds PELK_API_KEY" % path, done.stderr)
                    self.assertIn("chmod 600", done.stderr)
                else:
                    self.assertEqual(done.stderr, "")

    def test_service_manager_credential_is_read_in_place_of_the_file(self):
        fallback = unit_fallback_credential()
        cases = [
            # file text (None: absent), credential text, PELK_X, PELK_CONFIG_PRESENT
            ("PELK_X=from-file\n", "PELK_X=from-credential\n", "from-credential", "1"),
            (None, fallback, None, "0"),
            (None, "PELK_X=copied\n", "copied", "1"),
            (None, "", None, "1"),
        ]
        for text, credential, value, present in cases:
            with self.subTest(file=text, credential=credential):
                with tempfile.TemporaryDirectory() as tmp:
                    path = os.path.join(tmp, "daemon.env")
                    if text is not None:
                        write_file(path, text, 0)  # unreadable to the service's own user
                    creds = os.path.join(tmp, "credentials")
                    os.mkdir(creds)
                    write_file(os.path.join(creds, "daemon.env"), credential, 0o400)
                    # The unit names no file: the fallback stands for a missing default file.
                    if credential == fallback:
                        if os.path.exists("/etc/pelk/daemon.env"):
                            continue
                        path = "/etc/pelk/daemon.env"
                        named = {}
                    else:
                        named = {"PELK_CONFIG_FILE": path}
                    done = subprocess.run([LAUNCH, "-0"], capture_output=True, timeout=30, env=base_env(
                        PELKD_BIN=ENV_TOOL, CREDENTIALS_DIRECTORY=creds, **named))
                env = env0(done.stdout)
                self.assertEqual((done.returncode, done.stderr), (0, b""))
                self.assertEqual(env.get("PELK_X"), value)
                self.assertEqual(env["PELK_CONFIG_PRESENT"], present)
                self.assertEqual(env["PELK_CONFIG_FILE"], path)


# ---------------------------------------------------------------- with the daemon

class LaunchedDaemonTest(unittest.TestCase):
    def setUp(self):
        self.binary = os.path.realpath(daemon_binary())
        self.tmp = tempfile.mkdtemp(prefix="pelkd-launch-")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_absent_and_present_file(self):
        defaults = settings_defaults()
        env_port, file_port = free_port(), free_port()
        missing = ""  # an empty PELK_CONFIG_FILE: no file
        present = write_file(os.path.join(self.tmp, "daemon.env"),
                             "# operator settings\nPELK_BIND_PORT=%d\n"
                             "PELK_DAEMON_VERSION='from file'\n" % file_port)
        cases = [
            # PELK_CONFIG_FILE, port listened on, config_present, daemon_version
            (missing, env_port, False, defaults["PELK_DAEMON_VERSION"]),
            (present, file_port, True, "from file"),
        ]
        for path, port, is_present, version in cases:
            with self.subTest(path=path):
                with Launched({"PELKD_BIN": self.binary, "PELK_CONFIG_FILE": path,
                               "PELK_BIND_PORT": env_port}, port) as d:
                    d.wait_ready()
                    start = d.wait_for_log("daemon_start")
                    self.assertEqual((start["config_source"], start["config_present"]), (path, is_present))
                    self.assertEqual((start["bind_host"], start["bind_port"]), ("127.0.0.1", port))
                    self.assertEqual(start["daemon_version"], version)
                    self.assertFalse(start["api_key_present"])
                    _, status = d.get_json("/status")
                    self.assertEqual((status["config_source"], status["config_present"]), (path, is_present))
                    self.assertEqual(proc_environ(d.proc.pid)["PELK_CONFIG_PRESENT"], "1" if is_present else "0")
                    if is_present:
                        self.assertTrue(refused(env_port), "the environment's port must lose to the file's")
                    self.assertEqual(d.stop(), 0, d.describe())

    def test_key_and_url_from_file_reach_the_upstream(self):
        with SimUpstream(key=SECRET) as sim:
            port = free_port()
            path = write_file(os.path.join(self.tmp, "daemon.env"),
                              'export PELK_API_KEY="%s"\nPELK_API_URL=%s\nPELK_BIND_PORT=%d\n'
                              % (SECRET, sim.url, port))
            with Launched({"PELKD_BIN": self.binary, "PELK_CONFIG_FILE": path,
                           "SSL_CERT_FILE": sim.ca_file}, port) as d:
                d.wait_ready()
                self.assertTrue(d.wait_for_log("daemon_start")["api_key_present"])
                d.wait_for_log("api_sync_success", timeout=20)
                self.assertEqual(d.stop(), 0, d.describe())
                self.assertNotIn(SECRET, d.all_output())

    def test_command_text_in_the_file_is_never_run(self):
        port = free_port()
        markers = [os.path.join(self.tmp, "ran-%d" % i) for i in range(7)]
        lines = {
            "PELK_DAEMON_VERSION": "$(touch %s)" % markers[0],
            "PELK_CONTRACT_VERSION": "`touch %s`" % markers[1],
            "PELK_POLICY_PROFILE": "x; touch %s" % markers[2],
            "PELK_OSCILLATOR_CLASS_DECLARED": "x | touch %s && touch %s" % (markers[3], markers[4]),
            "PELK_UNCERTAINTY_MS_BASIS": "${PATH:+$(touch %s)}" % markers[5],
        }
        text = "".join("%s=%s\n" % item for item in lines.items())
        text += "PELK_BIND_PORT=%d\n$(touch %s)\nPELK_$(touch %s)=1\n" % (port, markers[6], markers[6])
        path = write_file(os.path.join(self.tmp, "daemon.env"), text)
        with Launched({"PELKD_BIN": self.binary, "PELK_CONFIG_FILE": path}, port) as d:
            d.wait_ready()
            start = d.wait_for_log("daemon_start")
            self.assertEqual(start["daemon_version"], lines["PELK_DAEMON_VERSION"])
            self.assertEqual(start["contract_version"], lines["PELK_CONTRACT_VERSION"])
            environ = proc_environ(d.proc.pid)
            for name, value in lines.items():
                self.assertEqual(environ[name], value)
            self.assertEqual(d.stop(), 0, d.describe())
        self.assertEqual([m for m in markers if os.path.exists(m)], [])

    def test_world_readable_key_is_warned_about_and_never_printed(self):
        port = free_port()
        path = write_file(os.path.join(self.tmp, "daemon.env"),
                          "PELK_API_KEY=%s\nPELK_API_URL=%s\nPELK_BIND_PORT=%d\nPELK_IDLE_REFRESH_SEC=0.2\n"
                          "PELK_HOLDOVER_RETRY_SEC=0.2\n" % (SECRET, UNREACHABLE_URL, port), 0o644)
        with Launched({"PELKD_BIN": self.binary, "PELK_CONFIG_FILE": path}, port) as d:
            d.wait_ready()
            self.assertTrue(d.wait_for_log("daemon_start")["api_key_present"])
            d.wait_for_log("api_sync_failure", timeout=20)
            d.get("/status")
            d.get("/contract")
            self.assertEqual(d.stop(), 0, d.describe())
            self.assertTrue(any("holds PELK_API_KEY" in line for line in d.stderr_lines), d.describe())
            self.assertNotIn(SECRET, d.all_output())

    def test_signal_to_the_script_pid_ends_the_daemon_with_status_0(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                port = free_port()
                with Launched({"PELKD_BIN": self.binary, "PELK_BIND_PORT": port,
                               "PELK_CONFIG_FILE": ""}, port) as d:
                    d.wait_ready()
                    # The script exec'd the daemon: same process, now running the binary.
                    self.assertEqual(os.path.realpath("/proc/%d/exe" % d.proc.pid), self.binary)
                    self.assertEqual(d.stop(sig), 0, d.describe())
                    self.assertTrue(refused(port))


class NameCheckTest(unittest.TestCase):
    """Unknown PELK_ names and `pelkd-launch --check`, with the real daemon."""

    def launch_check(self, config_text, **env):
        with tempfile.TemporaryDirectory(prefix="pelkd-launch-") as tmp:
            config = write_file(os.path.join(tmp, "daemon.env"), config_text)
            done = subprocess.run([LAUNCH, "--check"], cwd=tmp, stdin=subprocess.DEVNULL, capture_output=True,
                                  text=True, timeout=30,
                                  env=base_env(PELKD_BIN=daemon_binary(), PELK_CONFIG_FILE=config, **env))
            return done.returncode, done.stdout, done.stderr, sorted(os.listdir(tmp))

    def test_unknown_names_are_warned_about_with_the_closest_known_one(self):
        code, out, err, files = self.launch_check(
            "PELK_BIND_PROT=9\nPELK_BIND_PORT=%d\n# PELK_TYPO_IN_A_COMMENT=1\nPELK_cache_file=x\n" % free_port(),
            PELK_HTTP_TIMOUT="5", PELK_API_KEY="k")
        self.assertEqual((code, files), (0, ["daemon.env"]), err)
        self.assertIn("valid", out)
        warnings = err.splitlines()
        self.assertEqual(len(warnings), 3, err)
        self.assertIn("environment: PELK_HTTP_TIMOUT is not a setting pelkd knows; did you mean PELK_HTTP_TIMEOUT?",
                      warnings[0])
        self.assertRegex(warnings[1], r"daemon\.env line 1: PELK_BIND_PROT is not a setting pelkd knows; "
                                      r"did you mean PELK_BIND_PORT\?$")
        self.assertRegex(warnings[2], r"daemon\.env line 4: PELK_cache_file is not a setting pelkd knows; "
                                      r"did you mean PELK_CACHE_FILE\?$")

    def test_only_a_near_name_is_suggested_and_only_typed_options_are_named(self):
        code, out, err, _ = self.launch_check("PELK_FOO=1\nPELK_API_KEY=k\n")
        self.assertEqual(code, 0, err)
        self.assertRegex(err, r"^pelkd-launch: warning: \S*daemon\.env line 1: PELK_FOO is not a setting pelkd knows\n$")
        with tempfile.TemporaryDirectory(prefix="pelkd-launch-") as tmp:
            done = subprocess.run([LAUNCH, "--check", "extra"], cwd=tmp, stdin=subprocess.DEVNULL,
                                  capture_output=True, text=True, timeout=30,
                                  env=base_env(PELKD_BIN=daemon_binary(), PELK_CONFIG_FILE=""))
        self.assertEqual((done.returncode, done.stdout), (2, ""))
        self.assertTrue(done.stderr.startswith("pelkd-launch: --check takes no argument; "), done.stderr)

    def test_check_reports_every_problem_of_the_file_and_starts_nothing(self):
        port = free_port()
        code, out, err, files = self.launch_check(
            "PELK_ACTIVE_REFRESH_SEC=0\nPELK_CONTRACT_HOLDOVER_SOFT_SEC=1e9\nPELK_BIND_PORT=%d\n" % port)
        self.assertEqual((code, out, files), (2, "", ["daemon.env"]))
        self.assertEqual(len(err.splitlines()), 2, err)
        self.assertIn("pelkd: PELK_ACTIVE_REFRESH_SEC: must be from 0.05 to 2678400, not 0", err)
        self.assertIn("pelkd: PELK_CONTRACT_HOLDOVER_SOFT_SEC: must not exceed", err)
        self.assertTrue(refused(port))


# ---------------------------------------------------------------- unit and example

class ServiceUnitTest(unittest.TestCase):
    def test_unit_declares_how_the_service_runs(self):
        entries = unit_entries(read_text(UNIT))
        service = {}
        for section, key, value in entries:
            if section == "Service":
                service.setdefault(key, []).append(value)
        required = [
            ("Type", "notify"), ("ExecStart", "@PELKD_LAUNCH_SCRIPT@"), ("Restart", "on-failure"),
            ("StateDirectory", "pelkd"), ("WorkingDirectory", "/var/lib/pelkd"), ("DynamicUser", "yes"),
            ("NoNewPrivileges", "yes"), ("ProtectSystem", "strict"), ("ProtectHome", "yes"),
            ("PrivateTmp", "yes"), ("RestrictAddressFamilies", "AF_INET AF_INET6 AF_UNIX"),
            ("CapabilityBoundingSet", ""), ("SystemCallFilter", "@system-service"),
            ("LoadCredential", "daemon.env:/etc/pelk/daemon.env"),
        ]
        for key, value in required:
            with self.subTest(key=key):
                self.assertIn(value, service.get(key, []))
        # The default file may be absent (the defaults apply); a file named by
        # PELK_CONFIG_FILE must exist, so the unit names none.
        self.assertNotIn("Environment", service)
        self.assertIn(("Install", "WantedBy", "multi-user.target"), entries)
        for forbidden in ("IPAddressDeny", "PrivateNetwork", "User"):
            self.assertNotIn(forbidden, service, "the daemon must reach its upstream and run as a dynamic user")

    def test_unit_passes_the_verifier(self):
        verifier = shutil.which("systemd-analyze")
        if verifier is None:
            self.skipTest("systemd-analyze is not installed: the unit file is not verified here")
        with tempfile.TemporaryDirectory() as tmp:
            unit = os.path.join(tmp, "pelkd.service")
            text = read_text(UNIT).replace("@PELKD_LAUNCH_SCRIPT@", LAUNCH)
            text = text.replace("@PELKD_DOC_DIR@", PACKAGING)
            self.assertNotIn("@PELKD_", text)
            write_file(unit, text, 0o644)
            # The unit's Documentation= names the manual pages: the verifier looks them up.
            done = subprocess.run([verifier, "verify", unit], capture_output=True, text=True, timeout=120,
                                  env=dict(os.environ, MANPATH=os.path.join(PACKAGING, "man")))
        complaints = [line for line in (done.stdout + done.stderr).splitlines() if "pelkd" in line]
        self.assertEqual((done.returncode, complaints), (0, []), done.stdout + done.stderr)

    def test_wait_unit_is_hardened_at_least_as_the_usual_wait_units(self):
        """The wait unit only reads two loopback URLs: its exposure score stays at or
        below 1.1, what the established time daemon's own wait unit scores."""
        verifier = shutil.which("systemd-analyze")
        if verifier is None:
            self.skipTest("systemd-analyze is not installed (scripts/setup installs systemd): the exposure "
                          "of pelkd-wait-safe.service is not measured here")
        with tempfile.TemporaryDirectory() as tmp:
            unit = os.path.join(tmp, "pelkd-wait-safe.service")
            text = read_text(os.path.join(PACKAGING, "pelkd-wait-safe.service"))
            write_file(unit, text.replace("@PELKD_LAUNCH_SCRIPT@", LAUNCH), 0o644)
            done = subprocess.run([verifier, "security", "--offline=true", "--no-pager", unit],
                                  capture_output=True, text=True, timeout=120)
        if "--offline" in done.stderr:
            self.skipTest("this systemd-analyze cannot score a unit file offline (systemd 250 or later can)")
        score = re.search(r"Overall exposure level for pelkd-wait-safe\.service: ([\d.]+)", done.stdout)
        self.assertIsNotNone(score, done.stdout + done.stderr)
        self.assertLessEqual(float(score.group(1)), 1.1, done.stdout)


class CompletionTest(unittest.TestCase):
    def test_completion_offers_the_options_of_each_command(self):
        cases = [
            # words typed so far (the last one being completed), offered words
            (["pelkd", "--list-settings", "--e"], "--effective"),
            (["pelkd", "--st"], "--status"),
            (["pelkd", "--status", "--j"], "--json"),
            (["pelkd-launch", "--ch"], "--check --check-config"),
            (["pelkd", "--ch"], "--check-config"),
            (["pelkd", "--version", "x"], ""),
            (["pelkd-time", "--"], "--json --max-uncertainty-ms --help"),
            (["pelkd-time", "--json", "/proc/self/statu"], "/proc/self/status"),
        ]
        for words, offered in cases:
            with self.subTest(words=words):
                script = 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); ' \
                         '$(complete -p "$1" | sed "s/.*-F \\([^ ]*\\) .*/\\1/") "$1"; echo "${COMPREPLY[*]}"'
                done = subprocess.run(["bash", "-c", script, "bash", os.path.join(PACKAGING, "pelkd.bash-completion")]
                                      + words, capture_output=True, text=True, timeout=30)
                self.assertEqual((done.stdout, done.stderr), (offered + "\n", ""))


class ExampleConfigTest(unittest.TestCase):
    def example_settings(self):
        return dict(re.findall(r"^# (PELK_\w+)=(.*)$", read_text(EXAMPLE), re.MULTILINE))

    def test_example_lists_every_setting_with_its_default(self):
        defaults = settings_defaults()
        self.assertGreaterEqual(len(defaults), 29, "the settings reader was not understood")
        example = self.example_settings()
        self.assertEqual(sorted(example), sorted(defaults))
        for name, default in defaults.items():
            with self.subTest(name=name):
                self.assertEqual(example[name], default)

    def test_uncommented_example_is_taken_as_it_stands(self):
        text = re.sub(r"^# (PELK_\w+=)", r"\1", read_text(EXAMPLE), flags=re.MULTILINE)
        status, env, stderr = launch_env(text)
        self.assertEqual(status, 0, stderr)
        for name, value in self.example_settings().items():
            if name not in ("PELK_CONFIG_FILE", "PELK_CONFIG_PRESENT"):
                self.assertEqual(env.get(name), value, name)
        self.assertEqual(env["PELK_CONFIG_PRESENT"], "1")
        skipped = [line for line in stderr.splitlines() if "skipped" in line]
        self.assertEqual(len(skipped), 2, stderr)
        self.assertTrue(all("is set by pelkd-launch" in line for line in skipped), stderr)


# ---------------------------------------------------------------- install and package

class InstallTest(unittest.TestCase):
    def setUp(self):
        self.binary = os.path.realpath(daemon_binary())
        self.build_dir = os.path.dirname(self.binary)
        install_script = os.path.join(self.build_dir, "cmake_install.cmake")
        if not os.path.exists(install_script):
            self.skipTest("%s has no cmake_install.cmake" % self.build_dir)
        if "pelkd-launch" not in read_text(install_script):
            self.skipTest("%s was configured without the install rules: re-run cmake there" % self.build_dir)
        self.tmp = tempfile.mkdtemp(prefix="pelkd-install-")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def assert_installed_tree(self, root, prefix, etc_example):
        def at(rel):
            return os.path.join(root + prefix, rel)

        self.assertTrue(os.access(at("bin/pelkd"), os.X_OK))
        self.assertTrue(os.access(at("bin/pelkd-fetch"), os.X_OK))
        self.assertTrue(os.access(at("sbin/pelkd-launch"), os.X_OK))
        script = read_text(at("sbin/pelkd-launch"))
        self.assertIn("installed_bin='%s/bin/pelkd'" % prefix, script)
        unit = read_text(at("lib/systemd/system/pelkd.service"))
        self.assertIn("\nExecStart=%s/sbin/pelkd-launch\n" % prefix, unit)
        self.assertNotIn("@PELKD_", script + unit)
        self.assertEqual(read_text(at("share/doc/pelkd/daemon.env.example")), read_text(EXAMPLE))
        self.assertEqual(os.path.exists(root + "/etc/pelk/daemon.env.example"), etc_example)
        wait_unit = read_text(at("lib/systemd/system/pelkd-wait-safe.service"))
        self.assertIn("\nExecStart=%s/sbin/pelkd-launch --wait-safe=300\n" % prefix, wait_unit)
        for rel in ("share/bash-completion/completions/pelkd", "share/bash-completion/completions/pelkd-launch",
                    "share/bash-completion/completions/pelkd-time",
                    "share/pelkd/alerts/pelkd-alerts.yml", "share/pelkd/alerts/pelkd-fleet-alerts.yml",
                    "share/doc/pelkd/fleet/tls-front.conf", "share/doc/pelkd/fleet/shared-cache.vcl",
                    "share/pelkd/grafana/pelkd-dashboard.json",
                    "share/doc/pelkd/examples/pelk_time.py",
                    "share/doc/pelkd/examples/pelk_time.sh", "share/doc/pelkd/examples/pelk_time.cpp",
                    "share/doc/pelkd/examples/pelk_time_segment.c", "share/doc/pelkd/examples/pelk_time_segment.py",
                    "share/man/man3/pelk_time.h.3.gz", "share/man/man5/pelkd.env.5.gz", "include/pelk_time.h"):
            self.assertTrue(os.path.isfile(at(rel)), rel)
        self.assert_developer_kit_found(root, prefix)
        self.assertEqual(sorted(os.listdir(at("share/pelkd/schemas"))), sorted(os.listdir(os.path.join(REPO_ROOT, "schemas"))))
        # The manual's ENVIRONMENT section names every setting the daemon reads, from the daemon itself.
        with gzip.open(at("share/man/man8/pelkd.8.gz"), "rt") as page:
            manual = page.read()
        environment = manual[manual.index(".SH ENVIRONMENT"):manual.index(".SH ENDPOINTS")]
        self.assertNotIn("@PELKD_", manual)
        for name in settings_defaults():
            self.assertIn("\n.B %s\n" % name, environment)
        self.assertIn("Accepted: from 0.05 to 2678400.", environment)

    def assert_developer_kit_found(self, root, prefix):
        """The Python module where python3 looks for modules under that prefix, the
        header through its pkg-config file, and a program built with those flags."""
        modules = os.path.join(prefix, "lib", "python3", "dist-packages")
        self.assertTrue(os.path.isfile(root + os.path.join(modules, "pelkd_time.py")))
        # Debian's own python3, which the package's users have (not one of a virtual environment).
        if prefix == "/usr" and os.access("/usr/bin/python3", os.X_OK):
            done = subprocess.run(["/usr/bin/python3", "-c", "import sys; print('\\n'.join(sys.path))"],
                                  capture_output=True, text=True, check=True)
            self.assertIn(modules, done.stdout.splitlines())
        done = subprocess.run(["python3", "-c", "import pelkd_time; print(pelkd_time.__file__)"],
                              env=dict(os.environ, PYTHONPATH=root + modules), cwd=self.tmp,
                              capture_output=True, text=True)
        self.assertEqual(done.stdout.strip(), root + os.path.join(modules, "pelkd_time.py"), done.stderr)
        if shutil.which("pkg-config") is None:
            return
        pc_dir = root + os.path.join(prefix, "share", "pkgconfig")
        # Allowed, so that /usr/include is printed too (pkg-config leaves it out by default).
        done = subprocess.run(["pkg-config", "--cflags", "pelk-time"], capture_output=True, text=True,
                              env=dict(os.environ, PKG_CONFIG_PATH=pc_dir, PKG_CONFIG_ALLOW_SYSTEM_CFLAGS="1"))
        self.assertEqual((done.returncode, done.stdout.split()), (0, ["-I" + os.path.join(prefix, "include")]),
                         done.stderr)
        if root == "":
            example = os.path.join(prefix, "share", "doc", "pelkd", "examples", "pelk_time_segment.c")
            done = subprocess.run(["cc", "-std=c99", "-pedantic", "-Wall", "-Werror", done.stdout.split()[0],
                                   "-o", os.path.join(self.tmp, "segment_example"), example],
                                  capture_output=True, text=True, timeout=60)
            self.assertEqual(done.returncode, 0, done.stderr)

    def test_cmake_install_puts_the_files_in_place(self):
        cases = [
            # prefix, DESTDIR, example also under /etc
            (os.path.join(self.tmp, "prefix"), "", False),
            ("/usr", os.path.join(self.tmp, "destdir"), True),
        ]
        for prefix, destdir, etc_example in cases:
            with self.subTest(prefix=prefix):
                env = dict(os.environ, DESTDIR=destdir)
                done = subprocess.run(["cmake", "--install", self.build_dir, "--prefix", prefix],
                                      env=env, capture_output=True, text=True, timeout=240)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                self.assert_installed_tree(destdir, prefix, etc_example)

        # The installed unit names the installed script, which exists here.
        prefix = cases[0][0]
        verifier = shutil.which("systemd-analyze")
        if verifier is not None:
            units = [os.path.join(prefix, "lib", "systemd", "system", name)
                     for name in ("pelkd.service", "pelkd-wait-safe.service")]
            done = subprocess.run([verifier, "verify"] + units, capture_output=True, text=True, timeout=120,
                                  env=dict(os.environ, MANPATH=os.path.join(prefix, "share", "man")))
            complaints = [line for line in (done.stdout + done.stderr).splitlines() if "pelkd" in line]
            self.assertEqual((done.returncode, complaints), (0, []), done.stdout + done.stderr)

        # The installed script finds the installed daemon on its own.
        port = free_port()
        with Launched({"PELK_BIND_PORT": port, "PELK_CONFIG_FILE": ""},
                      port, script=os.path.join(prefix, "sbin", "pelkd-launch")) as d:
            d.wait_ready()
            self.assertEqual(os.path.realpath("/proc/%d/exe" % d.proc.pid),
                             os.path.realpath(os.path.join(prefix, "bin", "pelkd")))
            self.assertEqual(d.stop(), 0, d.describe())

    def test_package_metadata_and_contents(self):
        """The build's CPack configuration packs the tree that a /usr install makes.

        `cpack -G DEB` in a build directory first brings the whole build up to date
        (its preinstall step), which has no place in a test run; here the package is
        made from a staged /usr install with the same configuration instead."""
        if not (shutil.which("cpack") and shutil.which("dpkg-deb")):
            self.skipTest("cpack or dpkg-deb is not installed")
        config = os.path.join(self.build_dir, "CPackConfig.cmake")
        if not os.path.exists(config):
            self.skipTest("%s has no CPackConfig.cmake" % self.build_dir)
        stage = os.path.join(self.tmp, "stage")
        # Stripped, as CPACK_STRIP_FILES has cpack's own install step do.
        done = subprocess.run(["cmake", "--install", self.build_dir, "--prefix", "/usr", "--strip"],
                              env=dict(os.environ, DESTDIR=stage), capture_output=True, text=True, timeout=240)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        staged_config = write_file(os.path.join(self.tmp, "staged.cmake"), (
            'include("%s")\nset(CPACK_INSTALL_CMAKE_PROJECTS "")\nset(CPACK_INSTALLED_DIRECTORIES "%s;/")\n'
            % (config, stage)), 0o644)
        out = os.path.join(self.tmp, "packages")
        done = subprocess.run(["cpack", "-G", "DEB", "--config", staged_config, "-B", out], cwd=self.tmp,
                              capture_output=True, text=True, timeout=240)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        debs = [name for name in os.listdir(out) if name.endswith(".deb")]
        self.assertEqual(len(debs), 1, os.listdir(out))
        deb = os.path.join(out, debs[0])
        fields = subprocess.run(["dpkg-deb", "-f", deb, "Package", "Depends", "Maintainer"],
                                capture_output=True, text=True, check=True).stdout
        self.assertIn("Package: pelkd", fields)
        depends = re.search(r"^Depends: (.*)$", fields, re.MULTILINE).group(1)
        for dependency in ("libcurl4", "libnettle8", "libseccomp2"):
            self.assertIn(dependency, [d.strip().split(" ")[0] for d in depends.split(",")])
        self.assertRegex(fields, r"Maintainer: .+")
        conffiles = subprocess.run(["dpkg-deb", "-I", deb, "conffiles"],
                                   capture_output=True, text=True, check=True).stdout
        self.assertEqual(conffiles.split(), ["/etc/pelk/daemon.env.example"])
        root = os.path.join(self.tmp, "unpacked")
        subprocess.run(["dpkg-deb", "-x", deb, root], check=True)
        self.assert_installed_tree(root, "/usr", True)
        for rel in ("share/man/man8/pelkd.8.gz", "share/man/man8/pelkd-launch.8.gz",
                    "share/doc/pelkd/copyright", "share/doc/pelkd/changelog.gz"):
            self.assertTrue(os.path.isfile(os.path.join(root, "usr", rel)), rel)
        self.check_maintainer_scripts(deb)
        self.check_lintian(deb)

    def check_maintainer_scripts(self, deb):
        """The scripts run without a service manager and ask the helpers for the right steps."""
        control = os.path.join(self.tmp, "control")
        subprocess.run(["dpkg-deb", "-e", deb, control], check=True)
        helpers = os.path.join(self.tmp, "helpers")
        os.mkdir(helpers)
        calls = os.path.join(self.tmp, "calls")
        for helper in ("deb-systemd-helper", "deb-systemd-invoke", "systemctl"):
            write_file(os.path.join(helpers, helper), '#!/bin/sh\necho "%s $*" >> "%s"\n' % (helper, calls), 0o755)
        steps = [("postinst", "configure"), ("prerm", "remove"), ("postrm", "remove")]
        for script, argument in steps:
            with self.subTest(script=script):
                path = os.path.join(control, script)
                self.assertTrue(os.access(path, os.X_OK), script)
                done = subprocess.run([path, argument], env=base_env(PATH=helpers + ":/usr/bin:/bin"),
                                      capture_output=True, text=True, timeout=30)
                self.assertEqual(done.returncode, 0, done.stderr)
        recorded = read_text(calls)
        self.assertIn("deb-systemd-helper enable pelkd.service", recorded)
        self.assertIn("deb-systemd-helper mask pelkd.service", recorded)
        # The service manager itself is asked only when it runs.
        if not os.path.isdir("/run/systemd/system"):
            self.assertNotIn("systemctl", recorded)
        postrm = read_text(os.path.join(control, "postrm"))
        self.assertIn("rm -rf /var/lib/pelkd /var/lib/private/pelkd", postrm)

    def check_lintian(self, deb):
        if shutil.which("lintian") is None:
            self.skipTest("lintian is not installed (scripts/setup installs it)")
        done = subprocess.run(["lintian", "--fail-on", "error,warning", deb], capture_output=True, text=True,
                              timeout=240)
        complaints = [line for line in done.stdout.splitlines() if line[:2] in ("E:", "W:")]
        self.assertEqual((done.returncode, complaints), (0, []), done.stdout + done.stderr)


if __name__ == "__main__":
    unittest.main()
