"""The notification channel through headless-host against fake-cloud: it opens
after sign-in, pushed news become events, a pushed transfer is acknowledged,
and sign-out drops the channel at once without a closing event."""
import os
import queue
import re
import subprocess
import threading
import time
import unittest

from hosttools import FakeCloudProcess, Host, Sandbox

def wait_event(host, name, timeout=10):
    """Reads the host's output until an event of that name arrives."""
    for event in host.events:
        if event["event"] == name:
            host.events.remove(event)
            return event
    deadline = time.monotonic() + timeout
    while True:
        msg = host.lines.get(timeout=max(0.0, deadline - time.monotonic()))
        if msg is None:
            raise RuntimeError("headless-host ended")
        if "event" not in msg:
            continue
        if msg["event"] == name:
            return msg
        host.events.append(msg)


class HeadlessChannelTest(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.cloud = FakeCloudProcess()

    def tearDown(self):
        self.cloud.stop()
        self.box.cleanup()

    def test_channel_from_sign_in_to_sign_out(self):
        email, password = "ws@example.com", "s3cret-Pa55word"
        host = Host(self.box)
        self.assertIn("ok", host.call("register", {
            "serverUrl": self.cloud.base_url, "email": email, "password": password}))
        self.assertIn("ok", host.call("login", {
            "serverUrl": self.cloud.base_url, "email": email, "password": password}))
        self.assertEqual(wait_event(host, "ws-status")["payload"], {"connected": True})
        self.cloud.wait_log(r"ws open " + re.escape(email))

        self.cloud.push(email, '{"type":"device_online","device_id":"d1","name":"PC",'
                               '"platform":"windows"}')
        self.assertEqual(wait_event(host, "device-online")["payload"],
                         {"device_id": "d1", "name": "PC", "platform": "windows"})

        self.cloud.push(email, '{"type":"new_transfer","transfer_id":"t-1","file_id":"f-1",'
                               '"file_name":"a.txt","size":5,"sha256":"00","created_at":1}')
        self.assertEqual(wait_event(host, "incoming")["payload"],
                         {"file_name": "a.txt", "size": 5, "transfer_id": "t-1"})
        self.cloud.wait_log(re.escape('ws from %s: {"type":"ack","transfer_id":"t-1"}' % email))

        self.assertEqual(host.call("logout")["ok"], None)
        # Given up at the read loop's next look at its generation (every 400 ms).
        self.cloud.wait_log(r"ws ended " + re.escape(email), timeout=3)
        self.assertEqual(host.close(), 0)
        rest = []
        while True:
            msg = host.lines.get(timeout=10)
            if msg is None:
                break
            rest.append(msg)
        statuses = [e["payload"] for e in host.events + rest
                    if "event" in e and e["event"] == "ws-status"]
        self.assertNotIn({"connected": False}, statuses)


if __name__ == "__main__":
    unittest.main()
