"""headless-host against `fake-cloud --data` in a temporary folder, the server
stopped and started again between steps: the session, the folders and the
files outlive a restart; two devices of one account hear when the other comes
and goes; a file sent to the account's devices is listed as sent by one and
received by the other, and its delivery moves on as the receiver downloads
it, also when the receiver was away while it was sent.

Everything runs in a network namespace of its own with loopback only, so the
two devices find no direct path and no multicast leaves the machine."""
import hashlib
import os
import shutil
import tempfile
import unittest

import loopnet
from hosttools import FakeCloudProcess, Host, Sandbox, poll, wait_event

EMAIL = "lasting@example.com"
PASSWORD = "pw-lasting-1"
STATES = ["pending", "notified", "downloading", "delivered"]


def setUpModule():
    why = loopnet.enter()
    if why:
        raise unittest.SkipTest(why)


class Device:
    """One headless-host in a sandbox of its own, which outlives restarts."""

    def __init__(self, test):
        self.test = test
        self.box = Sandbox()
        self.host = None
        self.id = None
        test.addCleanup(self.box.cleanup)
        test.addCleanup(self.stop)

    def start(self):
        self.host = Host(self.box)
        return self

    def call(self, cmd, args=None):
        answer = self.host.call(cmd, args)
        if "ok" not in answer:
            raise AssertionError("%s: %s" % (cmd, answer))
        return answer["ok"]

    def connected(self):
        self.test.assertEqual(wait_event(self.host, ("ws-status",))["payload"],
                              {"connected": True})

    def sign_in(self, url):
        self.call("login", {"serverUrl": url, "email": EMAIL, "password": PASSWORD})
        self.connected()
        self.id = next(d["id"] for d in self.call("list_devices") if d["is_current"])

    def devices(self):
        return {d["id"]: d for d in self.call("list_devices")}

    def stop(self):
        if self.host is not None and self.host.proc.poll() is None:
            self.host.close(timeout=60)
        self.host = None


class LastingCloudTest(unittest.TestCase):
    def setUp(self):
        self.data = tempfile.mkdtemp(prefix="tessaro-cloud-")
        self.addCleanup(shutil.rmtree, self.data, True)
        self.cloud = None
        self.start_cloud()
        self.url = self.cloud.base_url
        self.addCleanup(self.stop_cloud)

    def start_cloud(self):
        port = self.cloud.port if self.cloud else 0
        self.cloud = FakeCloudProcess(data=self.data, port=port)

    def stop_cloud(self):
        if self.cloud.proc.poll() is None:
            self.cloud.stop()

    def restart_cloud(self, crash=False):
        if crash:
            self.cloud.kill()
        else:
            self.stop_cloud()
        self.start_cloud()
        self.assertEqual(self.cloud.base_url, self.url)

    def write_file(self, device, name, data):
        path = os.path.join(device.box.root, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def send(self, device, path, to_devices):
        job = device.call("send_file", {"path": path, "folderId": None,
                                        "sendToDevices": to_devices})
        done = wait_event(device.host, ("send-complete", "send-failed"), "job_id", job)
        self.assertEqual(done["event"], "send-complete", done)
        return done["payload"]

    def test_session_folders_and_files_outlive_restarts(self):
        me = Device(self).start()
        me.call("register", {"serverUrl": self.url, "email": EMAIL, "password": PASSWORD})
        me.sign_in(self.url)
        docs = me.call("folder_create", {"parentId": None, "name": "Docs"})
        inner = me.call("folder_create", {"parentId": docs["id"], "name": "2026 报告"})
        content = os.urandom(9_000_000)
        file_id = self.send(me, self.write_file(me, "big.bin", content), False)["transfer_id"]

        # The server dies right after the upload completed, and the client is
        # closed; both start again.
        self.restart_cloud(crash=True)
        me.stop()
        me.start()
        session = me.call("get_session")
        self.assertTrue(session["logged_in"], session)
        self.assertEqual(session["user"]["email"], EMAIL)
        me.connected()
        self.assertEqual(list(me.devices()), [me.id])
        top = me.call("cloud_list", {})
        self.assertEqual([f["id"] for f in top["folders"]], [docs["id"]])
        self.assertEqual([(f["id"], f["size_bytes"]) for f in top["files"]],
                         [(file_id, len(content))])
        inside = me.call("cloud_list", {"folderId": docs["id"]})
        self.assertEqual([f["id"] for f in inside["folders"]], [inner["id"]])

        # Once more while the client runs: its next calls reach the new server.
        self.restart_cloud()
        self.assertEqual(me.call("usage")["used"], len(content))
        me.call("download_cloud_file", {"fileId": file_id})
        got = wait_event(me.host, ("receive-complete", "receive-failed"), "transfer_id", file_id)
        self.assertEqual(got["event"], "receive-complete", got)
        with open(got["payload"]["path"], "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).digest(), hashlib.sha256(content).digest())
        self.assertFalse([e for e in me.host.events if e["event"] == "auth-expired"])

    def test_presence_and_deliveries_of_two_devices(self):
        sender, receiver = Device(self).start(), Device(self).start()
        sender.call("register", {"serverUrl": self.url, "email": EMAIL, "password": PASSWORD})
        sender.sign_in(self.url)
        receiver.sign_in(self.url)
        online = wait_event(sender.host, ("device-online",), "device_id", receiver.id)
        self.assertEqual(online["payload"]["platform"], "linux")
        for device in (sender, receiver):
            listed = device.devices()
            self.assertEqual({i: d["online"] for i, d in listed.items()},
                             {sender.id: True, receiver.id: True})
            self.assertEqual([i for i, d in listed.items() if d["is_current"]], [device.id])
        sender_name = sender.devices()[sender.id]["name"]

        # Sent to the account's devices: the receiver is told and downloads it,
        # and the sender hears each step of the delivery.
        content = os.urandom(1_000_001)
        transfer = self.send(sender, self.write_file(sender, "report.bin", content),
                             True)["transfer_id"]
        got = wait_event(receiver.host, ("receive-complete", "receive-failed"),
                         "transfer_id", transfer)
        self.assertEqual(got["event"], "receive-complete", got)
        with open(got["payload"]["path"], "rb") as f:
            self.assertEqual(f.read(), content)
        states = []
        while "delivered" not in states:
            update = wait_event(sender.host, ("transfer-updated",), "transfer_id", transfer)
            self.assertEqual(update["payload"]["device_id"], receiver.id)
            states.append(update["payload"]["state"])
        self.assertEqual(states, sorted(states, key=STATES.index), "never back")
        self.assertIn("downloading", states)

        sent = sender.call("list_transfers", {"direction": "sent"})
        self.assertEqual([t["id"] for t in sent], [transfer])
        self.assertEqual(sent[0]["deliveries"],
                         [{"device_id": receiver.id,
                           "device_name": receiver.devices()[receiver.id]["name"],
                           "state": "delivered"}])
        self.assertEqual(sender.call("list_transfers", {"direction": "received"}), [])
        received = receiver.call("list_transfers", {"direction": "received"})
        self.assertEqual([(t["id"], t["sender_device_name"]) for t in received],
                         [(transfer, sender_name)])
        self.assertEqual(receiver.call("list_transfers", {"direction": "sent"}), [])

        # The receiver goes away: the sender hears it, and what it sends now waits.
        receiver.stop()
        wait_event(sender.host, ("device-offline",), "device_id", receiver.id)
        away = sender.devices()[receiver.id]
        self.assertFalse(away["online"])
        self.assertIsNotNone(away["last_seen_at"])
        later = os.urandom(70_000)
        waiting = self.send(sender, self.write_file(sender, "later.bin", later),
                            True)["transfer_id"]

        def delivery_of(transfer_id):
            for record in sender.call("list_transfers", {"direction": "sent"}):
                if record["id"] == transfer_id:
                    return record["deliveries"][0]["state"]
            return None

        self.assertEqual(delivery_of(waiting), "pending")

        # Across a restart of the server, the receiver comes back and is told.
        self.restart_cloud()
        receiver.start()
        receiver.connected()
        got = wait_event(receiver.host, ("receive-complete", "receive-failed"),
                         "transfer_id", waiting)
        self.assertEqual(got["event"], "receive-complete", got)
        with open(got["payload"]["path"], "rb") as f:
            self.assertEqual(f.read(), later)
        poll("the delivery to be recorded",
             lambda: True if delivery_of(waiting) == "delivered" else None)
        self.assertEqual(delivery_of(transfer), "delivered")
        self.assertTrue(poll("the receiver to be online again",
                             lambda: sender.devices()[receiver.id]["online"] or None))


if __name__ == "__main__":
    unittest.main()
