"""A stranger on the local network against a signed-in device's LAN port. The
device is a headless-host started with the ordinary soft limit of 1,024 open
files, in one network namespace of a veth pair the test makes; a second device
of the account and fake-cloud are on the other side, and the stranger is a
host of its own on that side (an address of its own on the same link).

Idle connections that never send a byte: while up to 5,000 are open, the
device's threads stay within 8 of what it had before the flood and its
resident memory within 32 MiB; the other device still delivers a file to it
directly, and it still uploads a file of its own to the server and downloads
one. Once the stranger closes its connections, the device's threads are where
they started.

Churn: the stranger opens connections as fast as it can from six threads and
closes its oldest beyond 400 each, while the other device sends five files
in a row. The device lives on, every file arrives directly, and its log names
the refused connections.

The figures are printed; the checks only await conditions (needs root,
skipped otherwise)."""
import hashlib
import os
import re
import resource
import subprocess
import sys
import time
import unittest

import netns
from hosttools import Device, FakeCloudProcess, Host, poll, wait_event

EMAIL = "flood@example.com"
PASSWORD = "pw-flooded"
OTHER, FLOODED = 0, 1
STRANGER = "192.0.2.3"  # a host of its own on the other device's side
LEVELS = (500, 2000, 5000)
PATIENCE = 120  # seconds; no step comes near it on a busy machine
HERE = os.path.dirname(os.path.abspath(__file__))


class LimitedDevice(Device):
    """A device whose headless-host starts with a soft limit of 1,024 open files."""

    def start(self):
        _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        hard_text = "unlimited" if hard == resource.RLIM_INFINITY else str(hard)
        self.host = Host(self.box, launcher=(*self.net.launcher(self.side), "prlimit",
                                             "--nofile=1024:" + hard_text, "--"))


class ProcessView:
    """The device's process as /proc shows it."""

    def __init__(self, pid):
        self.pid = pid

    def status(self, key):
        with open("/proc/%d/status" % self.pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
        raise AssertionError("no %s in /proc/%d/status" % (key, self.pid))

    def usage(self):
        return {"threads": self.status("Threads"), "rss_kib": self.status("VmRSS"),
                "fds": len(os.listdir("/proc/%d/fd" % self.pid))}

    def open_file_limits(self):
        with open("/proc/%d/limits" % self.pid) as f:
            for line in f:
                if line.startswith("Max open files"):
                    soft, hard = line.split()[3:5]
                    return soft, hard
        raise AssertionError("no open-file limit")


def count(churn):
    """How many connections the churn has opened so far."""
    churn.stdin.write("count\n")
    churn.stdin.flush()
    return int(churn.stdout.readline())


def row(label, usage):
    return "%-22s threads %4d   RSS %6.1f MiB   descriptors %5d" % (
        label, usage["threads"], usage["rss_kib"] / 1024, usage["fds"])


class LanFloodTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        netns.remove_stale()
        why = netns.unavailable()
        if why:
            raise unittest.SkipTest(why)

    def setUp(self):
        self.net = netns.VethPair()
        self.addCleanup(self.net.remove)
        self.net.add_address(OTHER, STRANGER)
        self.cloud = FakeCloudProcess(address=self.net.addresses[OTHER],
                                      launcher=self.net.launcher(OTHER))
        self.addCleanup(self.cloud.stop)
        self.other = Device(self.net, OTHER)
        self.device = LimitedDevice(self.net, FLOODED)
        for device in (self.other, self.device):
            self.addCleanup(device.box.cleanup)
            self.addCleanup(device.stop)
            device.start()
        self.other.call("register", {"serverUrl": self.cloud.base_url, "email": EMAIL,
                                     "password": PASSWORD})
        for device in (self.other, self.device):
            device.call("login", {"serverUrl": self.cloud.base_url, "email": EMAIL,
                                  "password": PASSWORD})
            self.assertEqual(wait_event(device.host, ("ws-status",))["payload"],
                             {"connected": True})
        self.view = ProcessView(self.device.host.proc.pid)
        self.tries = 0

    # ---- what a user of either device does ----

    def write(self, device, name, size):
        path = os.path.join(device.box.root, name)
        with open(path, "wb") as f:
            f.write(os.urandom(size))
        return path

    def direct_delivery(self, size=1 << 20):
        """The other device sends a file to the account's devices; the seconds
        from send_file to the flooded device's receive-complete, or None when
        it went through the server."""
        self.tries += 1
        name = "direct-%d.bin" % self.tries
        path = self.write(self.other, name, size)
        began = time.monotonic()
        job = self.other.call("send_file", {"path": path,
                                            "folderId": None, "sendToDevices": True})
        done = wait_event(self.other.host, ("send-complete", "send-failed"), "job_id", job,
                          timeout=PATIENCE)
        self.assertEqual(done["event"], "send-complete", done)
        if not done["payload"].get("direct"):
            return None
        got = wait_event(self.device.host, ("receive-complete", "receive-failed"),
                         "transfer_id", "lan:" + name, timeout=PATIENCE)
        self.assertEqual(got["event"], "receive-complete", got)
        return time.monotonic() - began

    def upload_and_download(self):
        """The flooded device archives a file of its own on the server and
        downloads it again; the seconds each took."""
        self.tries += 1
        path = self.write(self.device, "own-%d.bin" % self.tries, 3 << 20)
        began = time.monotonic()
        job = self.device.call("send_file", {"path": path, "folderId": None,
                                             "sendToDevices": False})
        done = wait_event(self.device.host, ("send-complete", "send-failed"), "job_id", job,
                          timeout=PATIENCE)
        self.assertEqual(done["event"], "send-complete", done)
        uploaded = time.monotonic() - began
        file_id = done["payload"]["transfer_id"]
        began = time.monotonic()
        self.assertIsNone(self.device.call("download_cloud_file", {"fileId": file_id}))
        got = wait_event(self.device.host, ("receive-complete", "receive-failed"),
                         "transfer_id", file_id, timeout=PATIENCE)
        self.assertEqual(got["event"], "receive-complete", got)
        with open(path, "rb") as a, open(got["payload"]["path"], "rb") as b:
            self.assertEqual(hashlib.sha256(a.read()).digest(), hashlib.sha256(b.read()).digest())
        return uploaded, time.monotonic() - began

    # ---- the flooded device's listener ----

    def lan_port(self):
        def find():
            match = re.search(r"LAN 直连服务已启动 port=(\d+)", self.device.logs())
            return int(match.group(1)) if match else None
        return poll("the flooded device's LAN service", find, timeout=PATIENCE)

    def accept_queue(self, port):
        """Connections waiting in the listening socket's queue."""
        listing = subprocess.run([*self.net.launcher(FLOODED), "ss", "-Hltn",
                                  "sport = :%d" % port], capture_output=True, text=True,
                                 timeout=30, check=True)
        return int(listing.stdout.split()[1]) if listing.stdout.split() else 0

    def test_idle_connections_of_a_stranger_take_neither_threads_nor_the_users_transfers(self):
        soft, hard = self.view.open_file_limits()
        self.assertEqual(soft, hard, "the soft limit of open files was not raised")
        port = self.lan_port()
        # The other device learns the address, and each kind of transfer runs
        # once, so that the threads it keeps for the next are there before the
        # start is measured.
        poll("the other device to deliver directly", self.direct_delivery, timeout=PATIENCE)
        self.upload_and_download()
        start = self.view.usage()
        lines = [row("idle connections 0", start)]

        flood = subprocess.Popen(
            [*self.net.launcher(OTHER), sys.executable, os.path.join(HERE, "idle_flood.py"),
             self.net.addresses[FLOODED], str(port), STRANGER],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

        def command(text):
            flood.stdin.write(text + "\n")
            flood.stdin.flush()
            return int(flood.stdout.readline())

        try:
            for level in LEVELS:
                self.assertEqual(command("open %d" % level), level)
                poll("the device to accept every connection",
                     lambda: True if self.accept_queue(port) == 0 else None, timeout=PATIENCE)
                now = self.view.usage()
                lines.append(row("idle connections %d" % level, now))
                print(lines[-1], flush=True)
                self.assertLessEqual(now["threads"], start["threads"] + 8, "\n".join(lines))
                self.assertLessEqual(now["rss_kib"], start["rss_kib"] + 32 * 1024,
                                     "\n".join(lines))

            direct = self.direct_delivery()
            self.assertIsNotNone(direct, "the other device was not served directly")
            uploaded, downloaded = self.upload_and_download()
            lines.append("during the flood: direct delivery of 1 MiB %.2f s, upload of 3 MiB "
                         "%.2f s, download %.2f s" % (direct, uploaded, downloaded))

            closed_at = time.monotonic()
            self.assertEqual(command("close"), 0)
            poll("the device's threads to be back at the start",
                 lambda: True if self.view.usage()["threads"] <= start["threads"] else None,
                 timeout=PATIENCE, interval=0.05)
            lines.append("threads back at the start %.2f s after the flood closed"
                         % (time.monotonic() - closed_at))
            lines.append(row("after the flood", self.view.usage()))
        finally:
            flood.stdin.close()
            flood.wait(timeout=60)
            flood.stdout.close()
            print("\n".join(lines), flush=True)

    def test_a_strangers_churn_neither_ends_the_device_nor_holds_up_the_users_sends(self):
        port = self.lan_port()
        poll("the other device to deliver directly", self.direct_delivery, timeout=PATIENCE)
        churn = subprocess.Popen(
            [*self.net.launcher(OTHER), sys.executable, os.path.join(HERE, "churn.py"),
             STRANGER, self.net.addresses[FLOODED], str(port)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        refused = "同一地址未认证的直连过多，已拒绝新连接 address=" + STRANGER
        times = []
        try:
            self.assertEqual(churn.stdout.readline().strip(), "started")
            poll("the device to refuse the stranger's connections",
                 lambda: True if refused in self.device.logs() else None, timeout=PATIENCE)
            # Five sends at least, and on while the stranger has opened fewer
            # connections than in the attack this stands for.
            while len(times) < 5 or (len(times) < 200 and count(churn) < 7_000):
                times.append(self.direct_delivery(size=70_000))
        finally:
            churn.stdin.close()
            opened = churn.stdout.readline().strip()
            churn.wait(timeout=60)
            churn.stdout.close()
            done = [t for t in times if t is not None]
            print("stranger's connections: %s; %d sends of 70,000 bytes during the churn, "
                  "%d through the server; direct ones took %.3f s at the most"
                  % (opened, len(times), len(times) - len(done), max(done, default=0)),
                  flush=True)
        self.assertNotIn(None, times, "a file went through the server")
        self.assertIsNone(self.device.host.proc.poll(), "the device ended")
        self.assertIn(refused, self.device.logs())


if __name__ == "__main__":
    unittest.main()
