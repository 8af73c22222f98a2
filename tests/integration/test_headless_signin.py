"""Sign-in, restart and sign-out through headless-host against fake-cloud."""
import json
import os
import queue
import re
import stat
import subprocess
import threading
import unittest

from hosttools import FakeCloudProcess, Host, Sandbox

class HeadlessSignInTest(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.cloud = FakeCloudProcess()
        self.session_file = os.path.join(self.box.app_dir, "session.json")

    def tearDown(self):
        self.cloud.stop()
        self.box.cleanup()

    def events(self, host, name):
        return [e for e in host.events if e["event"] == name]

    def read_logs(self):
        text = ""
        for name in os.listdir(self.box.log_dir):
            with open(os.path.join(self.box.log_dir, name), encoding="utf-8",
                      errors="replace") as f:
                text += f.read()
        return text

    def assert_signed_in_then_out(self, email, secrets):
        # The session survives a restart, in an owner-only file.
        self.assertEqual(stat.S_IMODE(os.stat(self.session_file).st_mode), 0o600)
        with open(self.session_file, "rb") as f:
            stored = f.read()
        try:
            session = json.loads(stored)
            secrets = secrets + [session["access_token"], session["refresh_token"]]
        except ValueError:
            pass  # a protected form; its tokens cannot be read here

        host = Host(self.box)
        answer = host.call("get_session")["ok"]
        self.assertTrue(answer["logged_in"])
        self.assertEqual(answer["user"]["email"], email)
        self.assertEqual(answer["server_url"], self.cloud.base_url)
        self.assertEqual(host.call("list_devices")["ok"][0]["platform"], "linux")

        self.assertEqual(host.call("logout"), {"id": 3, "ok": None})
        self.assertEqual(self.events(host, "logged-out"), [{"event": "logged-out", "payload": None}])
        self.assertFalse(os.path.exists(self.session_file))
        self.assertEqual(host.close(), 0)

        host = Host(self.box)
        self.assertFalse(host.call("get_session")["ok"]["logged_in"])
        self.assertEqual(host.close(), 0)

        # Nothing secret reached the log.
        logs = self.read_logs()
        for secret in secrets:
            self.assertNotIn(secret, logs)

    def test_password_sign_in_survives_a_restart_until_logout(self):
        password = "s3cret-Pa55word"
        host = Host(self.box)
        self.assertEqual(host.call("register", {
            "serverUrl": self.cloud.base_url, "email": "me@example.com", "password": password}),
            {"id": 1, "ok": None})
        answer = host.call("login", {
            "serverUrl": " " + self.cloud.base_url + "/", "email": "me@example.com",
            "password": password})
        self.assertIn("ok", answer, answer)
        user = answer["ok"]
        self.assertEqual(list(user), ["id", "email", "display_name", "verified", "created_at"])
        self.assertEqual(user["email"], "me@example.com")
        self.assertEqual(self.events(host, "logged-in"), [{"event": "logged-in", "payload": user}])
        self.assertEqual(host.close(), 0)
        self.assert_signed_in_then_out("me@example.com", [password])

    def test_email_code_sign_in_survives_a_restart_until_logout(self):
        host = Host(self.box)
        self.assertEqual(host.call("send_login_code", {
            "serverUrl": self.cloud.base_url, "email": "code@example.com"}),
            {"id": 1, "ok": None})
        code = self.cloud.email_code("code@example.com")
        answer = host.call("login_with_code", {
            "email": "code@example.com", "code": code, "remember": True})
        self.assertIn("ok", answer, answer)
        self.assertEqual(len(self.events(host, "logged-in")), 1)
        self.assertEqual(host.close(), 0)
        self.assert_signed_in_then_out("code@example.com", [])

    def test_unremembered_sign_in_is_gone_after_a_restart(self):
        host = Host(self.box)
        host.call("send_login_code", {"serverUrl": self.cloud.base_url, "email": "me@example.com"})
        code = self.cloud.email_code("me@example.com")
        self.assertIn("ok", host.call("login_with_code", {
            "email": "me@example.com", "code": code, "remember": False}))
        self.assertTrue(host.call("get_session")["ok"]["logged_in"])
        self.assertEqual(host.close(), 0)
        self.assertFalse(os.path.exists(self.session_file))
        host = Host(self.box)
        self.assertFalse(host.call("get_session")["ok"]["logged_in"])
        self.assertEqual(host.close(), 0)


if __name__ == "__main__":
    unittest.main()
