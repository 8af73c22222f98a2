"""The window ended by SIGTERM (a session's end, kill, a service manager),
SIGINT (a terminal's Ctrl-C) or SIGHUP (its closing) right after a burst of
direct receptions: every file whose sender was answered "done" is in the
window's record of direct receptions on disk, so that the server's push of
it is not downloaded again at the next start, and the window is gone within
5 s of the signal.

The window runs under WebKitWebDriver in a network namespace of its own; the
sender is headless-host in another, the two joined by a veth pair, with
fake-cloud on the sender's address. Each signal gets a window of its own, a
new device of the same account. Needs root (skipped otherwise)."""
import hashlib
import os
import select
import signal
import sys
import time
import unittest

from tessaro_window import REPO, WindowSession, child_processes, switch_tab

sys.path.insert(0, os.path.join(REPO, "tests", "integration"))
import netns  # noqa: E402
from hosttools import Device, FakeCloudProcess, direct_receipts, poll, wait_event  # noqa: E402

EMAIL = "end-signals@example.com"
PASSWORD = "pw-end-signals"
SENDER, RECEIVER = 0, 1
# Files of the burst: more than the sender sends to one device at once, so
# that receptions end close together, as they do from several peers.
BURST = 24
# What the window may take from the signal to its end.
END_WITHIN_S = 5.0


class EndSignalsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        netns.remove_stale()
        if why := netns.unavailable():
            raise unittest.SkipTest(why)
        # Class cleanups run last-in first-out, also when this fails: the
        # sender ends before the server, the server before its namespace.
        cls.net = netns.VethPair()
        cls.addClassCleanup(cls.net.remove)
        cls.cloud = FakeCloudProcess(address=cls.net.addresses[SENDER],
                                     launcher=cls.net.launcher(SENDER))
        cls.addClassCleanup(cls.cloud.stop)
        cls.sender = Device(cls.net, SENDER)
        cls.addClassCleanup(cls.sender.box.cleanup)
        cls.addClassCleanup(cls.sender.stop)
        cls.sender.start()
        cls.sender.call("register", {"serverUrl": cls.cloud.base_url, "email": EMAIL,
                                     "password": PASSWORD})
        cls.sender.call("login", {"serverUrl": cls.cloud.base_url, "email": EMAIL,
                                  "password": PASSWORD})
        wait_event(cls.sender.host, ("ws-status",), timeout=60)
        cls.files = 0

    def write_file(self, name, data):
        path = os.path.join(self.sender.box.root, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def send(self, name, data):
        return self.sender.call("send_file", {"path": self.write_file(name, data),
                                              "folderId": None, "sendToDevices": True})

    def finished(self, job):
        return wait_event(self.sender.host, ("send-complete", "send-failed"), "job_id", job,
                          timeout=120)

    def sign_in(self, w):
        answer = w.invoke("login", {"serverUrl": self.cloud.base_url, "email": EMAIL,
                                    "password": PASSWORD})
        self.assertTrue(answer.get("ok"), answer)
        w.wait_for(lambda: w.texts(".main .me") == [EMAIL], what="the signed-in layout")

    def await_direct_path(self):
        """Discovery has no event of its own: small files are sent until one
        goes directly, which needs the sender to have found the window."""
        def direct_send():
            self.files += 1
            done = self.finished(self.send("probe-%d.txt" % self.files, os.urandom(64)))
            self.assertEqual(done["event"], "send-complete", done)
            return True if done["payload"].get("direct") else None
        poll("the sender to find the window", direct_send, timeout=120)

    def test_every_file_answered_done_is_on_record(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                self.end_after_a_burst(sig)

    def end_after_a_burst(self, sig):
        # Each window goes before the next starts in the same namespace.
        with WindowSession(server_url=self.cloud.base_url, start_fake_cloud=False,
                           netns=self.net.names[RECEIVER], device_name="receiving-window") as w:
            self.sign_in(w)
            switch_tab(w, "传输")
            self.await_direct_path()
            w.screenshot("end-signal-%s-before" % sig.name)
            [pid] = child_processes(w.driver.pid, "tessaro")
            # Opened before the signal, so that it stays this process's.
            ended = os.pidfd_open(pid)
            try:
                answered_done = self.burst()
                os.kill(pid, sig)
                signalled = time.monotonic()
                gone, _, _ = select.select([ended], [], [], END_WITHIN_S)
                took = time.monotonic() - signalled
            finally:
                os.close(ended)
            self.assertTrue(gone, "the window still runs %.1f s after %s" % (took, sig.name))
            print("%s: %d of %d files went directly; the window ended %.2f s after the signal"
                  % (sig.name, len(answered_done), BURST, took), file=sys.stderr)
            w.x_screenshot("end-signal-%s-closed" % sig.name)

            # A send falls back to the server only when the direct way fails;
            # the burst shows something only when it went directly.
            self.assertTrue(answered_done, "no file of the burst went directly")
            on_record = direct_receipts(w.app_dir)
            missing = [sha for sha in answered_done if sha not in on_record]
            self.assertEqual(missing, [], "%d of %d files answered \"done\" are not on record"
                             % (len(missing), len(answered_done)))
            self.assertIn("收到 %s，关闭窗口" % sig.name, w.program_log())

    def burst(self):
        """Sends BURST files at once; the SHA-256 of each that the window
        answered "done" to (which is what makes a send report itself direct),
        once every send has ended."""
        jobs = {}
        for n in range(BURST):
            self.files += 1
            data = os.urandom(1024 + 977 * n)
            jobs[self.send("burst-%d.bin" % self.files, data)] = hashlib.sha256(data).hexdigest()
        answered_done = []
        for job, sha256 in jobs.items():
            done = self.finished(job)
            if done["event"] == "send-complete" and done["payload"].get("direct"):
                answered_done.append(sha256)
        return answered_done

if __name__ == "__main__":
    unittest.main()
