"""Two windows of one account, each in a network namespace of its own, the
two joined by a veth pair, fake-cloud on the first one's veth address. Each
window runs on its own X server under its own WebKitWebDriver inside its
namespace. A file dropped on one window's transfer tab reaches the other
directly, which shows the toast and the history entry; during a large direct
send both windows go on answering clicks and tab switches (the answer times
go to the test's output and to build/screenshots/two-windows-latency.txt).
Needs root (skipped otherwise)."""
import os
import statistics
import sys
import threading
import time
import unittest

from tessaro_window import (ARTIFACTS, REPO, WindowSession, drop_files, keep_toasts, page_text,
                            seen_toasts, switch_tab, wait_for)

sys.path.insert(0, os.path.join(REPO, "tests", "integration"))
import netns  # noqa: E402
from hosttools import FakeCloudProcess  # noqa: E402

EMAIL = "two-windows@example.com"
PASSWORD = "pw-two-windows"

SENDER, RECEIVER = 0, 1
# Size of the large send; a few hundred MiB keeps it going for some seconds.
LOAD_MIB = int(os.environ.get("TESSARO_LOAD_MIB", "384"))


def count_toasts(w):
    """Makes the page keep the text of each toast as it is added, repeats
    included."""
    w.execute(
        "window.__toastsAdded = [];"
        "new MutationObserver((changes) => {"
        "  for (const c of changes) for (const n of c.addedNodes)"
        "    if (n.classList && n.classList.contains('toast')) window.__toastsAdded.push(n.textContent);"
        "}).observe(document.querySelector('.toasts'), {childList: true});")


def toasts_added(w):
    return w.execute("return window.__toastsAdded")


def events_named(w, listener, name=None):
    return [e["payload"] for e in w.recorded_events(listener)
            if name is None or e["payload"].get("name") == name]


class TwoWindowsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        netns.remove_stale()
        why = netns.unavailable()
        if why:
            raise unittest.SkipTest(why)
        try:
            cls._start()
        except BaseException:
            cls.doClassCleanups()
            raise

    @classmethod
    def _start(cls):
        cls.net = netns.VethPair()
        # Class cleanups run last-in first-out: programs end before the
        # server, the server before its namespace.
        cls.addClassCleanup(cls.net.remove)
        cls.cloud = FakeCloudProcess(address=cls.net.addresses[SENDER],
                                     launcher=cls.net.launcher(SENDER))
        cls.addClassCleanup(cls.cloud.stop)
        cls.windows = []
        for side, name in ((SENDER, "sender-window"), (RECEIVER, "receiver-window")):
            w = WindowSession(server_url=cls.cloud.base_url, start_fake_cloud=False,
                              netns=cls.net.names[side], device_name=name)
            cls.addClassCleanup(w.stop)
            cls.windows.append(w)
        cls.sender, cls.receiver = cls.windows

        answer = cls.sender.invoke("register", {"serverUrl": cls.cloud.base_url, "email": EMAIL,
                                                "password": PASSWORD})
        if not answer.get("ok"):
            raise AssertionError("register: %s" % answer)
        for w in cls.windows:
            w.record_events()
            w.sent = w.listen("send-complete")
            w.failed = w.listen("send-failed")
            w.received = w.listen("receive-complete")
            answer = w.invoke("login", {"serverUrl": cls.cloud.base_url, "email": EMAIL,
                                        "password": PASSWORD})
            if not answer.get("ok"):
                raise AssertionError("login: %s" % answer)
        for w in cls.windows:
            w.wait_for(lambda: w.texts(".main .me") == [EMAIL], what="the signed-in layout")
        cls._await_direct_path()

    @classmethod
    def _await_direct_path(cls):
        """Discovery has no event of its own: small files are sent through the
        bridge until one reaches the receiver directly."""
        s = cls.sender
        for attempt in range(200):
            path = os.path.join(s.root, "probe-%d.txt" % attempt)
            with open(path, "wb") as f:
                f.write(os.urandom(64))
            job = s.invoke("send_file", {"path": path, "folderId": None, "sendToDevices": True})
            if not job.get("ok"):
                raise AssertionError("send_file: %s" % job)
            done = s.wait_for(
                lambda: [p for p in events_named(s, s.sent) + events_named(s, s.failed)
                         if p["job_id"] == job["value"]], what="the probe's end")[0]
            if done.get("direct"):
                name = os.path.basename(path)
                cls.receiver.wait_for(lambda: events_named(cls.receiver, cls.receiver.received,
                                                           name), what="the probe's reception")
                return
            time.sleep(0.2)
        raise AssertionError("the sender never found the receiver")

    def local_file(self, name, data=None, size=None):
        path = os.path.join(self.sender.root, name)
        with open(path, "wb") as f:
            if data is not None:
                f.write(data)
            else:
                f.truncate(size)
        return path

    def downloads(self, name):
        return os.path.join(self.receiver.home, "Downloads", "Parlaneo", name)

    def test_a_file_dropped_on_one_window_shows_on_the_other(self):
        s, r = self.sender, self.receiver
        switch_tab(s, "传输")
        name = "会议纪要 <第3期>.pdf"
        content = os.urandom(300_000)
        for w in self.windows:
            keep_toasts(w)
        count_toasts(r)
        drop_files(s, [self.local_file(name, content)])

        # Both windows are looked at in turn, each photographed when its toast
        # is seen (still on screen, when the machine is quick enough).
        saved = self.downloads(name)
        received = "已接收：%s → %s" % (name, saved)
        expected = {SENDER: "已上传：" + name, RECEIVER: received}
        shown = set()

        def both_toasts():
            for side, w in enumerate(self.windows):
                if side not in shown and expected[side] in seen_toasts(w):
                    shown.add(side)
                    w.screenshot("two-windows-sender" if side == SENDER
                                 else "two-windows-receiver-toast")
            return len(shown) == 2

        wait_for(both_toasts, what="the toasts of both windows")
        sent = events_named(s, s.sent, name)[0]
        self.assertTrue(sent.get("direct"), sent)
        with open(saved, "rb") as f:
            self.assertEqual(f.read(), content)

        # The sender archives the file; the server's push of that copy is
        # recognised as the file already here. Once it has been shown, the
        # receiver has shown one toast for the file, and no other.
        r.wait_for(lambda: [p for p in events_named(r, r.received, name)
                            if not p["transfer_id"].startswith("lan:")],
                   what="the server's push of the archived copy")
        r.execute_async("const done = arguments[0];"
                        "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")
        self.assertEqual([t for t in toasts_added(r) if name in t], [received])

        # The history entry comes once the sender has archived the file; a
        # person looks again by coming back to the tab.
        def listed():
            switch_tab(r, "云盘")
            switch_tab(r, "传输历史")
            r.wait_for(lambda: "加载中…" not in page_text(r), what="the history")
            rows = r.execute(
                "return [...document.querySelectorAll('.history-item')].map((e) =>"
                " [e.querySelector('.hi-name').innerText, e.querySelector('.hi-meta').innerText])")
            return [meta for row_name, meta in rows if row_name == name]

        meta = wait_for(listed, interval=0.2, what="the history entry")[0]
        # Received from the sending window, by the direct path.
        self.assertRegex(meta, r"^293 KB · \d{4}-\d\d-\d\d \d\d:\d\d · 来自 sender-window · 局域网直传$")
        r.screenshot("two-windows-receiver-history")

    def test_clicks_answer_during_a_large_direct_send(self):
        s, r = self.sender, self.receiver
        name = "large-%d.bin" % LOAD_MIB
        size = LOAD_MIB << 20
        path = self.local_file(name, size=size)
        for w in self.windows:
            switch_tab(w, "传输")
        # Each window is watched by a thread of its own; whenever the job is on
        # its screen a tab switch away and back follows at once, so clicks are
        # made while the bytes flow, however short that is (the receiver's
        # job is there only then: the sender hashes first).
        others = ["云盘", "我的设备", "传输历史"]
        timings = []  # (phase, kind, side, seconds)
        clicked_running = {SENDER: 0, RECEIVER: 0}

        def job_on_screen(side, phase):
            started = time.monotonic()
            jobs = [job for job in self.windows[side].texts(".jobs .job") if name in job]
            timings.append((phase, "script", side, time.monotonic() - started))
            if not jobs:
                return None
            return "hashing" if "计算哈希" in jobs[0] else "streaming"

        def switch_away_and_back(side, phase, step):
            w = self.windows[side]
            for label in (others[step % len(others)], "传输"):
                started = time.monotonic()
                switch_tab(w, label)
                timings.append((phase, "click", side, time.monotonic() - started))

        for step in range(3):
            for side in (SENDER, RECEIVER):
                job_on_screen(side, "idle")
                switch_away_and_back(side, "idle", step)

        finished = threading.Event()
        failures = []

        def watch(side):
            try:
                shot = set()
                step = 0
                while not finished.is_set():
                    phase = job_on_screen(side, "sending")
                    if phase is None:
                        finished.wait(0.02)
                        continue
                    clicked_running[side] += 1
                    switch_away_and_back(side, phase, step)
                    step += 1
                    if phase not in shot and job_on_screen(side, phase):
                        shot.add(phase)
                        self.windows[side].screenshot("two-windows-%s-%s" % (
                            "sender" if side == SENDER else "receiver", phase))
            except BaseException as e:  # handed to the test's thread
                failures.append(e)

        watchers = [threading.Thread(target=watch, args=(side,), daemon=True)
                    for side in (SENDER, RECEIVER)]
        keep_toasts(r)
        drop_files(s, [path])
        for t in watchers:
            t.start()
        try:
            # Until the receiver shows the toast of the whole file (it stays
            # five seconds, so it is looked for while the watchers go on).
            wait_for(lambda: failures or events_named(s, s.failed, name)
                     or any(t.startswith("已接收：" + name) for t in seen_toasts(r)),
                     timeout=60, interval=0.1, what="the large send to end")
        finally:
            finished.set()
            for t in watchers:
                t.join(timeout=60)
        if failures:
            raise failures[0]
        self.assertFalse(events_named(s, s.failed, name))
        self.assertTrue(events_named(r, r.received, name))
        self.assertEqual(os.path.getsize(self.downloads(name)), size)
        s.wait_for(lambda: events_named(s, s.sent, name), what="the send's end")
        # No job is left behind by progress that was still waiting for a frame.
        for w in self.windows:
            w.wait_for(lambda: w.texts(".jobs .empty") == ["暂无进行中的传输"],
                       what="the job list to empty")

        report = self._latency_report(timings, clicked_running)
        sys.stderr.write(report)
        os.makedirs(ARTIFACTS, exist_ok=True)
        with open(os.path.join(ARTIFACTS, "two-windows-latency.txt"), "w") as f:
            f.write(report)
        # Both windows answered while the job was on their screens.
        self.assertGreater(clicked_running[SENDER], 0, report)
        self.assertGreater(clicked_running[RECEIVER], 0, report)

    @staticmethod
    def _latency_report(timings, clicked_running):
        lines = ["direct send of %d MiB between two windows: WebDriver answer times (ms)\n"
                 % LOAD_MIB]
        for phase in ("idle", "sending", "hashing", "streaming"):
            for kind in ("click", "script"):
                for side, who in ((SENDER, "sender"), (RECEIVER, "receiver")):
                    values = [t * 1000 for p, k, sd, t in timings
                              if (p, k, sd) == (phase, kind, side)]
                    if values:
                        lines.append("  %-9s %-6s %-8s n=%-3d median %7.1f  max %7.1f\n" % (
                            phase, kind, who, len(values), statistics.median(values),
                            max(values)))
        lines.append("  (sending: a look at the job list while the send runs; hashing and\n"
                     "  streaming: what the job showed just before the tab switches)\n")
        lines.append("  tab switches while the job was on screen: sender %d, receiver %d\n"
                     % (clicked_running[SENDER], clicked_running[RECEIVER]))
        return "".join(lines)

if __name__ == "__main__":
    unittest.main()
