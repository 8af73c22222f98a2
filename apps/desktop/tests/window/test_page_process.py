"""The window outlives its page's web process. The program is started as a
person starts it (no WebDriver, whose session ends with the page's process)
and read through the accessibility bus; its web process is killed as a
crash would end it. The page comes back signed in while an upload runs on
and finishes; calls, events and dialogs of the dead page go nowhere; and a
page whose process ends three times within a minute is not loaded again:
the window says so in its own error dialog, which closes it."""
import datetime
import os
import signal
import subprocess
import unittest

from tessaro_window import PlainSession, a11y_nodes, a11y_texts, drop_files

RELOADED = "页面进程已退出（崩溃），重新加载页面"
GIVEN_UP = "页面进程已退出（崩溃），一分钟内已是第三次，不再重新加载"
UPLOAD_TITLE = "选择要上传的文件"
RANGE_PUTS = r"PUT /api/v1/files/[^ /]+/data"
COMPLETES = r"POST /api/v1/files/[^ /]+/complete"


def centre(node):
    return node["x"] + node["width"] // 2, node["y"] + node["height"] // 2


def gone(pid):
    """The process has ended (a zombie not yet reaped counts as ended)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except OSError:
        return True


def catches(pid, sig):
    """The process has a handler of its own for the signal."""
    try:
        with open("/proc/%d/status" % pid) as f:
            caught = next(l for l in f if l.startswith("SigCgt:")).split()[1]
    except (OSError, StopIteration):
        return False
    return bool(int(caught, 16) >> (sig - 1) & 1)


def end_by(s, pid, sig):
    """Ends the process with the signal as a crash would. WebKit's script
    engine handles SIGSEGV itself: for a fault not its own it gives the
    signal back to the default action and returns, so that the faulting
    instruction faults again. A signal sent from outside has no such
    instruction: it is sent again until the process is gone."""
    while not gone(pid):
        handled = catches(pid, sig)
        os.kill(pid, sig)
        s.wait_for(lambda: gone(pid) or (handled and not catches(pid, sig)), 60,
                   what="the signal to take effect")


class PageProcessTest(unittest.TestCase):
    def start(self):
        s = PlainSession()
        self.addCleanup(s.stop)
        return s

    def sign_in(self, s):
        s.wait_for(lambda: s.fake_cloud.log_matching(r"/qr"), 60, what="the QR sign-in")
        s.fake_cloud.command("confirm-qr survivor@example.com")
        return self.page_button(s, "新建目录")

    def page_button(self, s, name):
        return s.wait_for(lambda: (a11y_nodes(s.a11y(), "push button", name) or [None])[0], 60,
                          what="the page's button " + name)

    def web_process(self, s, other_than=None):
        """The page's web process, once there is one other than `other_than`."""
        return s.wait_for(lambda: next((p for p in s.web_processes() if p != other_than), None),
                          60, what="the page's web process")

    def page_dialogs(self, s):
        return a11y_nodes(s.a11y(page=False), "dialog")

    def dialog_window(self, s):
        """The X window titled like the program that stands for another one."""
        for window in s.x_window_ids("Tessaro"):
            props = subprocess.run(["xprop", "-id", window, "WM_TRANSIENT_FOR"], env=s.env(),
                                   capture_output=True, text=True).stdout
            if "window id #" in props:
                return window
        return None

    def end_times(self, s):
        """The times (seconds) of the logged ends of the web process, in order."""
        return [datetime.datetime.strptime(l.split()[0], "%Y-%m-%dT%H:%M:%S.%fZ").timestamp()
                for l in s.program_log().splitlines() if l.endswith((RELOADED, GIVEN_UP))]

    def log_count(self, s, line):
        return sum(1 for l in s.program_log().splitlines() if l.endswith(line))

    def test_the_page_comes_back_signed_in_and_the_upload_finishes(self):
        # What the dead page left waiting: an open file dialog (its answer
        # is a reply to the dead page) or its own prompt (closed with it).
        cases = [("SIGKILL", signal.SIGKILL, "file dialog"), ("SIGSEGV", signal.SIGSEGV, "prompt")]
        for name, sig, waiting in cases:
            with self.subTest(name):
                s = self.start()
                self.sign_in(s)
                # Every 8 MiB range of the upload waits 50 s at the server
                # (within the client's 60 s for an answer): the six ranges
                # keep it running for minutes, long past the page's death on
                # a busy machine, until the slow-down is cleared.
                s.fake_cloud.command("slow PUT /api/v1/files/* 50000")
                upload = os.path.join(s.root, "断电前-%s.bin" % name)
                with open(upload, "wb") as f:
                    f.write(os.urandom(48 << 20))
                drop_files(s, [upload])
                s.wait_for(lambda: s.fake_cloud.log_matching(RANGE_PUTS), 60,
                           what="the upload's first range")

                if waiting == "file dialog":
                    s.x_click(*centre(self.page_button(s, "上传")))
                    s.wait_for(lambda: s.x_window_id(UPLOAD_TITLE), what="the file dialog")
                else:
                    s.x_click(*centre(self.page_button(s, "新建目录")))
                    s.wait_for(lambda: self.page_dialogs(s), what="the page's prompt")

                dead = self.web_process(s)
                end_by(s, dead, sig)
                s.wait_for(lambda: self.log_count(s, RELOADED) == 1, 60,
                           what="the logged end of the web process")
                self.assertIsNone(s.fake_cloud.log_matching(COMPLETES), "the upload ended early")

                if waiting == "file dialog":
                    # Cancelled after the page died: the answer goes nowhere.
                    s.x_keys(UPLOAD_TITLE, "Escape")
                    s.wait_for(lambda: not s.x_window_id(UPLOAD_TITLE),
                               what="the file dialog to close")
                else:
                    # The dead page's prompt closes by itself.
                    s.wait_for(lambda: not self.page_dialogs(s), 60,
                               what="the dead page's prompt to close")

                # A new page, signed in, while the upload still runs.
                self.web_process(s, other_than=dead)
                self.page_button(s, "新建目录")
                self.assertIsNone(s.fake_cloud.log_matching(COMPLETES))
                main = s.x_window_id("Tessaro")
                s.x_painted(main)
                s.x_screenshot("page-process-back-" + name, main)
                s.fake_cloud.command("clear-faults")
                s.wait_for(lambda: s.fake_cloud.log_matching(COMPLETES), 120,
                           what="the upload's end")
                s.wait_for(lambda: os.path.basename(upload) in a11y_texts(s.a11y()), 60,
                           what="the uploaded file in the new page")

                self.assertIsNone(s.program.poll(), "the program ended")
                self.assertEqual(s.fake_cloud.log_count(r"POST /api/v1/cloud/folders"), 0)
                log = s.program_log()
                self.assertEqual(self.log_count(s, RELOADED), 1, log)
                self.assertNotIn("parlaneo_desktop::crash", log)

    def test_three_ends_within_a_minute_give_the_error_dialog_and_no_more_pages(self):
        s = self.start()
        dead = None
        # Each page is up before its process ends. Three ends within the
        # minute give up; on a busy machine a page may take so long to come
        # back that an earlier end has left the minute, and the page is
        # loaded again once more (the minute itself is the restart policy's
        # unit test): the ends go on until the program gives up.
        ended = 0
        while not self.log_count(s, GIVEN_UP):
            self.assertLess(ended, 8, "still loading the page again after %d ends" % ended)
            self.page_button(s, "登录")
            dead = self.web_process(s, other_than=dead)
            end_by(s, dead, signal.SIGKILL)
            ended += 1
            s.wait_for(lambda: self.log_count(s, RELOADED) + self.log_count(s, GIVEN_UP) == ended,
                       60, what="end %d in the log" % ended)
        self.assertEqual((self.log_count(s, RELOADED), self.log_count(s, GIVEN_UP)),
                         (ended - 1, 1))
        # It gave up at the first end that made three within a minute.
        times = self.end_times(s)
        self.assertGreaterEqual(len(times), 3)
        self.assertLessEqual(times[-1] - times[-3], 60, times)
        for i in range(2, len(times) - 1):
            self.assertGreater(times[i] - times[i - 2], 60, times)

        dialog = s.wait_for(lambda: (self.page_dialogs(s) or [None])[0], 60,
                            what="the error dialog")
        texts = [n["name"] for n in a11y_nodes(dialog, "label")]
        self.assertEqual(dialog["name"], "Tessaro")
        self.assertEqual(texts, ["页面在一分钟内三次意外退出，已不再重新加载。\n日志位于：%s\n"
                                 "点击“确定”关闭窗口。" % s.log_dir])
        self.assertEqual([n["name"] for n in a11y_nodes(dialog, "push button")], ["确定"])
        # No page was loaded again after the third end.
        self.assertEqual(s.web_processes(), [])
        window = s.wait_for(lambda: self.dialog_window(s), what="the dialog's X window")
        s.x_settle(window)
        s.x_screenshot("page-process-lost-dialog", window)

        # Answered, the dialog closes the window and the program ends.
        s.x_click(*centre(a11y_nodes(dialog, "push button", "确定")[0]))
        self.assertEqual(s.program.wait(timeout=60), 0)
        self.assertEqual(self.log_count(s, RELOADED), ended - 1)
        self.assertNotIn("parlaneo_desktop::crash", s.program_log())


if __name__ == "__main__":
    unittest.main()
