"""The fake-cloud program's terminal: each request line ends with its
answer's status, a repeated line's count comes soon after the line stops
coming, and every typed command gets an answer."""
import http.client
import re
import unittest

from hosttools import FakeCloudProcess

QUIET_MS = 200


class FakeCloudTerminalTest(unittest.TestCase):
    def setUp(self):
        self.cloud = FakeCloudProcess(count_after_ms=QUIET_MS)

    def tearDown(self):
        self.cloud.stop()

    def fetch(self, method, target, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.cloud.port, timeout=30)
        try:
            headers = {"Content-Type": "application/json"} if body is not None else {}
            conn.request(method, target, body=body, headers=headers)
            response = conn.getresponse()
            response.read()
            return response.status
        finally:
            conn.close()

    def test_request_lines_end_with_the_status(self):
        cases = [
            ("GET", "/api/v1/cloud", None, "401"),
            ("GET", "/nothing/here?n=1", None, "404"),
            ("PUT", "/api/v1/cloud", None, "405"),
            ("POST", "/api/v1/auth/email-code", '{"email": "me@example.com"}', "200"),
            ("POST", "/api/v1/auth/email-code", '{"email": "me"}', "400"),
        ]
        for method, target, body, status in cases:
            with self.subTest(method=method, target=target):
                self.assertEqual(str(self.fetch(method, target, body)), status)
                line = self.cloud.wait_log(r"\] %s %s " % (method, re.escape(target)))
                self.assertTrue(line.endswith("] %s %s %s" % (method, target, status)), line)

    def test_a_held_request_is_shown_when_it_comes_and_when_it_is_answered(self):
        self.cloud.command("slow GET /held 50")
        self.cloud.wait_log(r"GET /held answers after 50 ms$")
        self.assertEqual(self.fetch("GET", "/held"), 404)
        self.cloud.wait_log(r"\] GET /held \(held 50 ms before its answer\)$")
        self.cloud.wait_log(r"\] GET /held 404$")

    def test_a_repeated_line_is_counted_once_it_stops(self):
        for _ in range(3):
            self.fetch("GET", "/poll?qr_id=0123456789")
        # No other line comes: the count is the server's own timer's.
        line = self.cloud.wait_log(r"GET /poll", timeout=10)
        self.assertTrue(line.endswith("] GET /poll?qr_id=012345… 404"), line)
        line = self.cloud.wait_log(r"GET /poll", timeout=10)
        self.assertTrue(line.endswith("] GET /poll?qr_id=012345… 404 (2 more times)"), line)

    def test_every_command_is_answered(self):
        cases = [
            ("hello", r"fake-cloud: unknown command \"hello\"; the commands are:$"),
            ("confirm-qr bob", r"fake-cloud: confirm-qr: \"bob\" is not an e-mail address$"),
            ("confirm-qr me@example.com", r"fake-cloud: no QR sign-in is pending$"),
            ("push nobody@example.com hi", r"fake-cloud: no account nobody@example.com$"),
        ]
        for typed, answer in cases:
            with self.subTest(typed):
                self.cloud.command(typed)
                self.cloud.wait_log(answer)
        # The list of commands follows the unknown one's answer, and is the
        # answer to help, which names itself in it.
        self.cloud.command("what")
        self.cloud.wait_log(r"unknown command \"what\"")
        self.assertRegex(self.cloud.wait_log(r"."), r"fake-cloud:   push EMAIL TEXT ")
        self.cloud.command("help")
        self.cloud.wait_log(r"^fake-cloud: the commands are:$")
        self.assertRegex(self.cloud.wait_log(r"."), r"fake-cloud:   push EMAIL TEXT ")
        self.cloud.wait_log(r"fake-cloud:   help +prints this list$")
        self.assertFalse([line for line in self.cloud.seen if "unknown command \"help\"" in line])


if __name__ == "__main__":
    unittest.main()
