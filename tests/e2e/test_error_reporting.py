"""last_error tells the current failure, in words the daemon chose: text an
upstream controls arrives cleaned (no query string, no user info), and a storage
error goes once the file can be written again."""

import json
import os
import shutil
import tempfile
import unittest

from harness import Daemon, SimUpstreamTestCase, wait_until

SECRET = "s3cr3t-t0ken"


class UpstreamTextTest(SimUpstreamTestCase):
    def test_a_refused_redirect_is_reported_without_its_secrets(self):
        self.sim.reset()
        target = "http://user:pa55@127.0.0.1:%d/time-final?token=%s&x=1#%s" % (
            self.sim.control_port, SECRET, SECRET)
        self.sim.configure(redirect_to=target)
        env = self.sim.daemon_env(PELK_HOLDOVER_RETRY_SEC="60", PELK_IDLE_REFRESH_SEC="60")
        with Daemon(env) as d:
            d.wait_for_log("api_sync_failure")
            d.doc("/contract")  # has the cache file written, last_error included, after the reply
            last_error = d.doc("/health")["last_error"]
            self.assertIn("http://127.0.0.1:%d/time-final" % self.sim.control_port, last_error)
            cache_path = os.path.join(d.dir, "pelk_cache.json")
            self.assertTrue(wait_until(lambda: os.path.exists(cache_path), timeout=5))
            with open(cache_path, encoding="utf-8") as f:
                cache_text = f.read()
            self.assertEqual(json.loads(cache_text)["last_error"], last_error)
            for where, text in (("last_error", last_error), ("cache file", cache_text),
                                ("log", "\n".join(d.lines))):
                for secret in (SECRET, "pa55", "user:", "token="):
                    self.assertNotIn(secret, text, where)


class StorageErrorTest(SimUpstreamTestCase):
    def test_a_refused_write_shows_until_the_next_good_one(self):
        self.sim.reset()
        folder = tempfile.mkdtemp(prefix="pelk-storage-")
        store = os.path.join(folder, "store")
        os.mkdir(store)
        env = self.sim.daemon_env(PELK_CACHE_FILE=os.path.join(store, "cache.json"),
                                  PELK_IDLE_REFRESH_SEC="60", PELK_ACTIVE_REFRESH_SEC="60")
        try:
            with Daemon(env) as d:
                d.wait_for_log("api_sync_success")
                self.assertTrue(d.doc("/contract")["safe_to_consume"])
                os.rename(store, store + ".gone")  # the folder is gone at once: every write is refused
                # The numbers already reserved stay covered: the contract stays safe, and the
                # failed write of the cache file that follows it is shown.
                self.assertTrue(d.doc("/contract")["safe_to_consume"])
                d.wait_for_log("cache_save_failed")
                self.assertTrue(d.doc("/health")["last_error"].startswith("cache_save_error: "))
                os.mkdir(store)  # room again
                contract = d.doc("/contract")
                self.assertTrue(contract["safe_to_consume"], contract)
                # The state is published as the write ends, just after the reply may have left.
                wait_until(lambda: d.doc("/health")["last_error"] is None, timeout=2)
                self.assertIsNone(d.doc("/health")["last_error"])
                self.assertEqual(contract["mode"], "LIVE")
        finally:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
