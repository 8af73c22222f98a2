"""Start-up of the client core: configuration, log files and orderly stops."""
import datetime
import json
import os
import re
import stat
import subprocess
import time
import unittest

from hosttools import HOST, Host, Sandbox, run_to_end

UUID_RE = r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"


class StartupTest(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()

    def tearDown(self):
        self.box.cleanup()

    def test_first_start_writes_config_and_todays_log(self):
        host = Host(self.box)
        answer = host.call("get_session")
        self.assertEqual(host.close(), 0)

        with open(os.path.join(self.box.app_dir, "config.json"), encoding="utf-8") as f:
            text = f.read()
        self.assertRegex(
            text,
            r'\A\{\n  "server_url": "http://127\.0\.0\.1:8080",\n  "device_id": "' + UUID_RE +
            r'",\n  "device_name": ".+"\n\}\Z')
        config = json.loads(text)
        self.assertEqual(answer, {"id": 1, "ok": {
            "device_name": config["device_name"], "logged_in": False,
            "server_url": "http://127.0.0.1:8080", "user": None}})

        today = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d")
        self.assertTrue(os.path.isfile(os.path.join(self.box.log_dir, "parlaneo.log." + today)))

    def test_config_is_kept_across_starts(self):
        run_to_end(self.box)
        with open(os.path.join(self.box.app_dir, "config.json"), encoding="utf-8") as f:
            first = f.read()
        run_to_end(self.box)
        with open(os.path.join(self.box.app_dir, "config.json"), encoding="utf-8") as f:
            self.assertEqual(f.read(), first)

    def test_unknown_command_is_answered_not_found(self):
        host = Host(self.box)
        self.assertEqual(host.call("Get_session"), {"id": 1, "err": "Command Get_session not found"})
        host.close()

    def test_own_folders_and_logs_are_owner_only_whatever_the_umask(self):
        done = subprocess.run([HOST], input="", capture_output=True, text=True,
                              env=self.box.env(), timeout=30, umask=0)
        self.assertEqual(done.returncode, 0, done.stderr)
        mode = lambda p: stat.S_IMODE(os.stat(p).st_mode)
        for folder in (self.box.data_home, self.box.app_dir, self.box.log_dir):
            self.assertEqual(mode(folder), 0o700, folder)
        for name in os.listdir(self.box.log_dir):
            self.assertEqual(mode(os.path.join(self.box.log_dir, name)), 0o600, name)
        self.assertEqual(mode(os.path.join(self.box.app_dir, "config.json")) & 0o022, 0)

    def test_malformed_and_too_deep_lines_are_answered(self):
        host = Host(self.box)
        deep = "[" * 100000 + "]" * 100000
        for line in ("not json", deep, '{"id":' + deep + ',"cmd":"get_session"}',
                     '{"id":7,"cmd":"get_session","args":' + deep + "}"):
            host.proc.stdin.write(line + "\n")
            host.proc.stdin.flush()
            msg = host.lines.get(timeout=30)
            self.assertEqual(msg, {"id": None, "err": "malformed request line"})
        self.assertIn("ok", host.call("get_session"))
        self.assertEqual(host.close(), 0)

    def test_broken_config_stops_with_status_101(self):
        os.makedirs(self.box.app_dir)
        cases = {
            "null server_url": '{"server_url": null, "device_id": "0191d1e2-aaaa-4bbb-8ccc-0123456789ab", "device_name": "x"}',
            "device id not a uuid": '{"device_id": "nope", "device_name": "x"}',
            "empty file": "",
            "duplicate key": '{"device_id": "0191d1e2-aaaa-4bbb-8ccc-0123456789ab", "device_name": "x", "device_name": "y"}',
            "trailing content": '{"device_id": "0191d1e2-aaaa-4bbb-8ccc-0123456789ab", "device_name": "x"} {}',
        }
        for name, content in cases.items():
            with self.subTest(name):
                with open(os.path.join(self.box.app_dir, "config.json"), "w", encoding="utf-8") as f:
                    f.write(content)
                code, out, err = run_to_end(self.box)
                self.assertEqual(code, 101)
                self.assertTrue(err.startswith("加载配置失败: "), err)
                self.assertEqual(out, "")

    def test_old_log_files_are_pruned_at_start(self):
        os.makedirs(os.path.join(self.box.log_dir, "keep-folder"))
        now = time.time()
        old = os.path.join(self.box.log_dir, "parlaneo.log.2000-01-01")
        fresh = os.path.join(self.box.log_dir, "parlaneo.log.2000-01-02")
        for path, age in ((old, 15 * 86400), (fresh, 13 * 86400)):
            with open(path, "w") as f:
                f.write("x\n")
            os.utime(path, (now - age, now - age))
        run_to_end(self.box)
        self.assertFalse(os.path.exists(old))
        self.assertTrue(os.path.exists(fresh))
        self.assertTrue(os.path.isdir(os.path.join(self.box.log_dir, "keep-folder")))


if __name__ == "__main__":
    unittest.main()
