"""Two devices of one account on a local network of their own: each a
headless-host in a network namespace, the two namespaces joined by a veth
pair, one fake-cloud reachable from both. They find each other by multicast
DNS; a file sent to the account's devices goes straight to the other device
and is archived on the server; without the receiver's listener it goes
through the server; a device that signs out says goodbye and is no longer
tried."""
import hashlib
import json
import os
import queue
import re
import shutil
import tempfile
import time
import unittest

import netns
from hosttools import Device, FakeCloudProcess, direct_receipts, poll, wait_event

EMAIL = "two@example.com"
PASSWORD = "pw-two-devices"
SENDER, RECEIVER = 0, 1


def sha256_hex(data):
    return hashlib.sha256(data).hexdigest()


class TwoDevicesCase(unittest.TestCase):
    """Two signed-in devices that reach each other directly."""

    @classmethod
    def setUpClass(cls):
        netns.remove_stale()
        why = netns.unavailable()
        if why:
            raise unittest.SkipTest(why)

    def receiver_wrapper(self):
        """What the receiver's program is started under."""
        return ()

    def setUp(self):
        self.net = netns.VethPair()
        # Cleanups run last-in first-out: processes end before their namespace goes.
        self.addCleanup(self.net.remove)
        self.cloud = FakeCloudProcess(address=self.net.addresses[SENDER],
                                      launcher=self.net.launcher(SENDER))
        self.addCleanup(self.cloud.stop)
        self.devices = [Device(self.net, SENDER), Device(self.net, RECEIVER)]
        for device in self.devices:
            self.addCleanup(device.box.cleanup)
            self.addCleanup(device.stop)
            device.start(self.receiver_wrapper() if device.side == RECEIVER else ())
        self.sender, self.receiver = self.devices

        self.sender.call("register", {"serverUrl": self.cloud.base_url, "email": EMAIL,
                                      "password": PASSWORD})
        for device in self.devices:
            device.call("login", {"serverUrl": self.cloud.base_url, "email": EMAIL,
                                  "password": PASSWORD})
            self.assertEqual(wait_event(device.host, ("ws-status",))["payload"],
                             {"connected": True})
            device.id = next(d["id"] for d in device.call("list_devices") if d["is_current"])
        self.assertNotEqual(self.sender.id, self.receiver.id)
        self.await_direct_path()

    def write_file(self, name, data):
        path = os.path.join(self.sender.box.root, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def send(self, path):
        """Sends the file to the account's devices; the job's final event."""
        job = self.sender.call("send_file", {"path": path, "folderId": None,
                                             "sendToDevices": True})
        return job, wait_event(self.sender.host, ("send-complete", "send-failed"), "job_id", job)

    def send_directly(self, name, content):
        """Sends a new file that goes directly, until the receiver reports it."""
        _, done = self.send(self.write_file(name, content))
        self.assertEqual(done["payload"].get("direct"), True, done)
        got = wait_event(self.receiver.host, ("receive-complete", "receive-failed"),
                         "transfer_id", "lan:" + name)
        self.assertEqual(got["event"], "receive-complete", got)

    def await_direct_path(self):
        """Discovery has no event of its own: small files are sent until one
        reaches the receiver directly, which needs the sender to have learned
        the receiver's address."""
        tries = iter(range(1000))

        def direct_send():
            name = "probe-%d.txt" % next(tries)
            content = os.urandom(64)
            _, done = self.send(self.write_file(name, content))
            self.assertEqual(done["event"], "send-complete", done)
            return (name, sha256_hex(content)) if done["payload"].get("direct") else None

        self.probe = poll("the sender to find the receiver", direct_send)
        # The sender hears "done" before the receiver has reported the file.
        got = wait_event(self.receiver.host, ("receive-complete", "receive-failed"),
                         "transfer_id", "lan:" + self.probe[0])
        self.assertEqual(got["event"], "receive-complete", got)

    def receipts(self):
        """The receipts the receiver's record holds on disk."""
        return direct_receipts(self.receiver.box.app_dir)

    def await_receipt(self, sha256):
        """The receiver's record of a file received directly, once written
        (after the file's event, on a thread of its own)."""
        return poll("the receipt of " + sha256, lambda: self.receipts().get(sha256))

    def sent_transfer(self, sha256):
        """The server's record of the newest transfer of this content, once archived."""
        def find():
            for record in self.sender.call("list_transfers", {"direction": "sent"}):
                if record["sha256"] == sha256 and record["file_status"] == "archived":
                    return record
            return None
        return poll("the transfer to be archived", find)

    def push_new_transfer(self, record):
        """The server's push of a transfer to the receiver, made once more."""
        self.cloud.push_to_device(self.receiver.id, json.dumps({
            "type": "new_transfer", "transfer_id": record["id"], "file_id": "f-" + record["id"],
            "file_name": record["file_name"], "size": record["size_bytes"],
            "sha256": record["sha256"], "created_at": 1}))

    def cloud_log_until(self, *patterns, timeout=20):
        """fake-cloud's log lines not read yet, up to the one by which each
        pattern has matched a line."""
        seen = []
        deadline = time.monotonic() + timeout
        waiting = [re.compile(p) for p in patterns]
        while waiting:
            try:
                line = self.cloud.log.get(timeout=max(0.05, deadline - time.monotonic()))
            except queue.Empty:
                raise AssertionError("fake-cloud never logged %s; saw %s" % (patterns, seen))
            seen.append(line)
            waiting = [regex for regex in waiting if not regex.search(line)]
        return seen



class TwoDevicesTest(TwoDevicesCase):
    def test_direct_delivery_is_archived_and_its_push_acknowledged_without_download(self):
        content = os.urandom(3_000_000 + 7)
        digest = sha256_hex(content)
        job, done = self.send(self.write_file("report.bin", content))
        self.assertEqual(done["payload"], {"direct": True, "job_id": job, "name": "report.bin",
                                           "transfer_id": None})

        got = wait_event(self.receiver.host, ("receive-complete", "receive-failed"),
                         "transfer_id", "lan:report.bin")
        saved = self.receiver.downloads("report.bin")
        self.assertEqual(got["payload"], {"direct": True, "name": "report.bin", "path": saved,
                                          "transfer_id": "lan:report.bin"})
        with open(saved, "rb") as f:
            self.assertEqual(f.read(), content)

        received = [e["payload"] for e in self.receiver.host.events
                    if e["event"] == "receive-progress"
                    and e["payload"]["transfer_id"] == "lan:report.bin"]
        self.assertEqual(received[-1], {"bytes": len(content), "name": "report.bin",
                                        "total": len(content), "transfer_id": "lan:report.bin"})

        record = self.sent_transfer(digest)
        self.assertEqual((record["path_kind"], record["file_name"], record["size_bytes"]),
                         ("lan_direct", "report.bin", len(content)))
        # Hashed, then sent directly; no upload progress after a direct delivery.
        progress = [e["payload"] for e in self.sender.host.events
                    if e["event"] == "send-progress" and e["payload"]["job_id"] == job]
        self.assertEqual({p["phase"] for p in progress}, {"hash", "direct"})
        self.assertEqual(progress[-1], {"bytes": len(content), "job_id": job,
                                        "name": "report.bin", "phase": "direct",
                                        "total": len(content)})

        # The server tells the receiver of the new transfer by itself.
        transfer = record["id"]
        incoming = wait_event(self.receiver.host, ("incoming",), "transfer_id", transfer)
        self.assertEqual(incoming["payload"], {"file_name": "report.bin", "size": len(content),
                                               "transfer_id": transfer})
        again = wait_event(self.receiver.host, ("receive-complete", "receive-failed"),
                           "transfer_id", transfer)
        self.assertEqual(again["payload"], {"direct": True, "name": "report.bin", "path": saved,
                                            "transfer_id": transfer})
        # Acknowledged to the server, over REST and on the channel, without
        # fetching a byte of it.
        lines = self.cloud_log_until(
            re.escape("POST /api/v1/transfers/%s/ack" % transfer),
            re.escape('ws from %s: {"type":"ack","transfer_id":"%s"}' % (EMAIL, transfer)))
        self.assertFalse([line for line in lines if "/download" in line], lines)
        self.assertEqual([n for n in os.listdir(self.receiver.downloads())
                          if not n.startswith("probe-")], ["report.bin"])
        self.assertFalse([e for e in self.receiver.host.events
                          if e["event"] == "receive-progress"
                          and e["payload"]["transfer_id"] == transfer])

    def test_a_direct_file_cut_short_is_downloaded_when_its_transfer_is_pushed(self):
        content = os.urandom(200_000 + 3)
        self.send_directly("cut.bin", content)
        record = self.sent_transfer(sha256_hex(content))
        transfer = record["id"]
        # While the file is whole, the server's push only acknowledges it.
        first = wait_event(self.receiver.host, ("receive-complete", "receive-failed"),
                           "transfer_id", transfer)
        self.assertEqual(first["payload"].get("direct"), True, first)

        # Cut short, as a power cut leaves a file whose data never all reached
        # the disk: smaller than the pushed transfer, the receipt no longer
        # stands for it.
        os.truncate(self.receiver.downloads("cut.bin"), len(content) // 2)
        self.push_new_transfer(record)
        again = wait_event(self.receiver.host, ("receive-complete", "receive-failed"),
                           "transfer_id", transfer)
        saved = self.receiver.downloads("cut (1).bin")
        self.assertEqual(again["payload"], {"name": "cut.bin", "path": saved,
                                            "transfer_id": transfer})
        with open(saved, "rb") as f:
            self.assertEqual(f.read(), content)
        self.cloud_log_until(re.escape("GET /api/v1/transfers/%s/download" % transfer))

    def test_without_the_receivers_listener_the_file_goes_through_the_server(self):
        # Killed, the receiver takes its listener with it and sends no goodbye,
        # so the sender still knows its address. The probe's receipt is
        # written first: it is to be known after the restart.
        self.await_receipt(self.probe[1])
        self.receiver.host.kill()
        content = os.urandom(1_000_000)
        before = len(self.sender.direct_attempts(self.receiver.id))
        job, done = self.send(self.write_file("fallback.bin", content))
        self.assertEqual(done["event"], "send-complete", done)
        self.assertNotIn("direct", done["payload"])
        self.assertEqual(done["payload"]["quick"], False)
        transfer = done["payload"]["transfer_id"]
        attempts = self.sender.direct_attempts(self.receiver.id)[before:]
        self.assertEqual(len(attempts), 1, self.sender.logs())
        self.assertIn("直传失败，忽略", attempts[0])
        record = self.sent_transfer(sha256_hex(content))
        self.assertEqual((record["id"], record["path_kind"]), (transfer, "relay"))

        # Back again (the session survives a restart), the receiver is told
        # about the transfer and fetches it from the server.
        self.receiver.start()
        self.assertEqual(wait_event(self.receiver.host, ("ws-status",))["payload"],
                         {"connected": True})
        # Files received directly before the restart are still known once the
        # LAN service has started again: their push is only acknowledged.
        poll("the receiver's LAN service to start again",
             lambda: self.receiver.logs().count("LAN 直连服务已启动") == 2 or None)
        probe_name, probe_sha = self.probe
        probe = self.sent_transfer(probe_sha)
        self.assertEqual(probe["path_kind"], "lan_direct")
        self.push_new_transfer(probe)
        known = wait_event(self.receiver.host, ("receive-complete", "receive-failed"),
                           "transfer_id", probe["id"])
        self.assertEqual(known["payload"], {"direct": True, "name": probe_name,
                                            "path": self.receiver.downloads(probe_name),
                                            "transfer_id": probe["id"]})
        lines = self.cloud_log_until(re.escape("POST /api/v1/transfers/%s/ack" % probe["id"]))
        self.assertFalse([line for line in lines if probe["id"] + "/download" in line], lines)

        # The transfer made while the receiver was away is pushed to it by the
        # server once its channel is open again.
        got = wait_event(self.receiver.host, ("receive-complete", "receive-failed"),
                         "transfer_id", transfer)
        self.assertEqual(got["event"], "receive-complete", got)
        self.assertNotIn("direct", got["payload"])
        self.assertEqual(got["payload"]["path"], self.receiver.downloads("fallback.bin"))
        with open(got["payload"]["path"], "rb") as f:
            self.assertEqual(f.read(), content)

    def test_receipts_of_the_last_receptions_are_written_at_exit(self):
        # Files sent together: the receipts of the last ones wait for the
        # record's next write when the receiver is closed right after them.
        contents = {"last-%d.bin" % n: os.urandom(1000 + n) for n in range(8)}
        for name, content in contents.items():
            self.sender.call("send_file", {"path": self.write_file(name, content),
                                           "folderId": None, "sendToDevices": True})
        for name in contents:
            got = wait_event(self.receiver.host, ("receive-complete", "receive-failed"),
                             "transfer_id", "lan:" + name, timeout=60)
            self.assertEqual(got["event"], "receive-complete", got)
        self.assertEqual(self.receiver.host.close(), 0)
        receipts = self.receipts()
        for name, content in contents.items():
            self.assertEqual(receipts.get(sha256_hex(content)), self.receiver.downloads(name), name)

    def test_a_device_that_signs_out_is_no_longer_tried(self):
        self.assertIsNone(self.receiver.call("logout"))
        # The receiver's goodbye takes it out of the sender's peers: from some
        # send on, the sender no longer tries it at all (without the goodbye
        # it would go on trying, as the test above shows).
        tries = iter(range(1000))

        def untried_send():
            before = len(self.sender.direct_attempts(self.receiver.id))
            _, done = self.send(self.write_file("after-%d.txt" % next(tries), os.urandom(64)))
            self.assertEqual(done["event"], "send-complete", done)
            tried = len(self.sender.direct_attempts(self.receiver.id)) > before
            return None if tried else done

        done = poll("the signed-out receiver to leave the sender's peers", untried_send,
                    timeout=10)
        self.assertNotIn("direct", done["payload"])


STRACE = shutil.which("strace")
TRACED = "fdatasync,fsync,openat,rename,renameat,renameat2,link,sendmsg,sendto,write,writev"


class ReceivedFileLastsTest(TwoDevicesCase):
    """The receiver runs under strace: a received file's data is synced before
    it takes its final name, and its folder after that, before the receipt is
    written or the download acknowledged."""

    def receiver_wrapper(self):
        if not STRACE:
            self.skipTest("strace is not installed")
        folder = tempfile.mkdtemp(prefix="tessaro-trace-")
        self.addCleanup(shutil.rmtree, folder, True)
        self.trace = os.path.join(folder, "receiver.trace")
        return (STRACE, "-f", "-y", "-s", "4096", "-e", "trace=" + TRACED, "-o", self.trace)

    def calls(self):
        """The traced calls in the order they began: (name, text)."""
        self.receiver.stop()
        calls = []
        with open(self.trace, encoding="utf-8", errors="replace") as f:
            for line in f:
                match = re.match(r"\d+\s+(\w+)\((.*)", line)
                if match:
                    calls.append((match.group(1), match.group(2)))
        return calls

    def assert_lasts_before(self, calls, part, final, folder, then, what):
        """The file `part` is data-synced, renamed to `final`, then `folder`
        synced, all before the first call after the rename that `then` matches
        (`what`)."""
        def index(label, pred, start=0, end=None):
            for i in range(start, len(calls) if end is None else end):
                if pred(*calls[i]):
                    return i
            raise AssertionError("%s: no %s between calls %d and %s"
                                 % (os.path.basename(final), label, start, end))

        renamed = index("rename", lambda name, text: name.startswith("rename")
                        and '"%s"' % part in text and '"%s"' % final in text)
        opened = max(i for i in range(renamed) if calls[i][0] == "openat"
                     and '"%s"' % part in calls[i][1])
        index("data sync before the rename",
              lambda name, text: name in ("fdatasync", "fsync") and "<%s>" % part in text,
              opened, renamed)
        following = index(what, then, renamed)
        # A call that another thread's interrupts ends its line "<unfinished ...>".
        index("folder sync before " + what, lambda name, text: name == "fsync"
              and re.match(r"\d+<%s>[) ]" % re.escape(folder), text), renamed, following)

    def test_a_received_file_is_on_disk_before_it_is_recorded_or_acknowledged(self):
        content = os.urandom(300_000 + 1)
        self.send_directly("lasting.bin", content)
        self.await_receipt(sha256_hex(content))
        # The server's push of the archived transfer is only acknowledged;
        # downloaded again from the history, it is acknowledged once saved.
        transfer = self.sent_transfer(sha256_hex(content))["id"]
        pushed = wait_event(self.receiver.host, ("receive-complete", "receive-failed"),
                            "transfer_id", transfer)
        self.assertEqual(pushed["payload"].get("direct"), True, pushed)
        self.cloud_log_until(re.escape("POST /api/v1/transfers/%s/ack" % transfer))
        self.receiver.call("redownload", {"transferId": transfer})
        again = wait_event(self.receiver.host, ("receive-complete", "receive-failed"),
                           "transfer_id", transfer)
        self.assertEqual(again["event"], "receive-complete", again)
        self.assertNotIn("direct", again["payload"])
        self.cloud_log_until(re.escape("POST /api/v1/transfers/%s/ack" % transfer))

        calls = self.calls()
        folder = self.receiver.downloads().rstrip("/")
        self.assert_lasts_before(
            calls, os.path.join(folder, "lasting.bin.part"), os.path.join(folder, "lasting.bin"),
            folder, lambda name, text: name == "write" and "/direct_received.journal>" in text
            and "lasting.bin" in text, "the receipt's write")
        self.assert_lasts_before(
            calls, os.path.join(folder, "lasting.bin.part"), os.path.join(folder, "lasting.bin"),
            folder, lambda name, text: name == "write" and "receive-complete" in text
            and "lan:lasting.bin" in text, "the event")
        saved = os.path.join(folder, "lasting (1).bin")
        part = [m.group(1) for n, t in calls if n.startswith("rename")
                for m in [re.search(r'"([^"]*\.part)".*"%s"' % re.escape(saved), t)] if m]
        self.assertEqual(len(part), 1, [c for c in calls if "lasting" in c[1]])
        self.assert_lasts_before(
            calls, part[0], saved, folder,
            # The request line may go out in pieces.
            lambda name, text: "POST" in text and "/api/v1/transfers/%s/ack" % transfer in text,
            "the acknowledgement")


if __name__ == "__main__":
    unittest.main()
