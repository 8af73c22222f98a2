"""A second start of the program on the same data folder brings the running
window to the front and ends: one process, one window. A second start whose
first program ends while it waits takes its place. A first program whose
hand-over socket cannot be made still holds the data folder. A start on
another data folder runs beside it. The program is started as a person starts
it (no WebDriver) on a private X server without a window manager, where the
stacking order of the screen's windows shows which one is in front."""
import os
import signal
import subprocess
import unittest

from tessaro_window import TESSARO_BIN, PlainSession

TITLE = "Tessaro"
COVER = "covering-window"


class SecondStartTest(unittest.TestCase):
    def setUp(self):
        self.s = PlainSession()
        self.addCleanup(self.s.stop)

    def top_level(self):
        """The ids of the screen's windows, front first."""
        tree = subprocess.run(["xwininfo", "-root", "-children"], env=self.s.env(),
                              capture_output=True, text=True, timeout=30).stdout
        return [line.split()[0] for line in tree.splitlines()
                if line.strip().startswith("0x")]

    def in_front(self, window, other):
        order = self.top_level()
        return window in order and other in order and order.index(window) < order.index(other)

    def cover(self):
        """A window of another program over the whole screen, with the
        keyboard."""
        s = self.s
        cover = subprocess.Popen(["xmessage", "-title", COVER, "-geometry", "1280x1024+0+0",
                                  "in front"], env=s.env(), stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (cover.kill(), cover.wait()))
        window = s.wait_for(lambda: s.x_window_id(COVER), what="the covering window")
        s.wait_for(lambda: self.viewable(window), what="the covering window on screen")
        subprocess.run(["xdotool", "windowraise", window, "windowfocus", "--sync", window],
                       env=s.env(), check=True, timeout=30)
        return window

    def holds_lock(self, pid):
        """The process holds the data folder's lock."""
        try:
            inode = os.stat(os.path.join(self.s.app_dir, "instance.lock")).st_ino
        except FileNotFoundError:
            return False
        with open("/proc/locks") as f:
            return any(fields[1] == "FLOCK" and fields[4] == str(pid)
                       and fields[5].endswith(":%d" % inode)
                       for fields in (line.split() for line in f) if len(fields) > 5)

    def viewable(self, window):
        info = subprocess.run(["xwininfo", "-id", window], env=self.s.env(), capture_output=True,
                              text=True, timeout=30).stdout
        return "IsViewable" in info

    def focus(self):
        return subprocess.run(["xdotool", "getwindowfocus"], env=self.s.env(), capture_output=True,
                              text=True, timeout=30).stdout.strip()

    def test_a_second_start_raises_the_running_window_and_ends(self):
        s = self.s
        window = s.wait_for(lambda: s.x_window_id(TITLE), what="the first window")
        s.wait_for(lambda: self.viewable(window), what="the first window on screen")
        s.x_painted(window)
        cover = self.cover()
        s.wait_for(lambda: self.in_front(cover, window), what="the cover in front")
        self.assertEqual(int(self.focus()), int(cover, 16))

        second = subprocess.run([TESSARO_BIN], env=s.env(), capture_output=True, text=True,
                                timeout=120)
        self.assertEqual(second.returncode, 0, second.stderr)
        s.wait_for(lambda: self.in_front(window, cover), what="the first window in front")
        s.wait_for(lambda: int(self.focus() or "0") == int(window, 16),
                   what="the keyboard on the first window")
        self.assertIsNone(s.program.poll(), "the first program ended")
        self.assertEqual(len(s.x_window_ids(TITLE)), 1)
        s.wait_for(lambda: "又一次启动：显示已有的窗口" in s.program_log(),
                   what="the running program's note of the request")

        # Started again while the first is starting: still one window.
        s.program.terminate()
        s.program.wait(timeout=60)
        s.wait_for(lambda: not s.x_window_ids(TITLE), what="the first window to close")
        s.program = subprocess.Popen([TESSARO_BIN], env=s.env(), stdout=s.output,
                                     stderr=subprocess.STDOUT)
        s.wait_for(lambda: self.holds_lock(s.program.pid), what="the data folder's lock")
        third = subprocess.run([TESSARO_BIN], env=s.env(), capture_output=True, text=True,
                               timeout=120)
        self.assertEqual(third.returncode, 0, third.stderr)
        window = s.wait_for(lambda: s.x_window_id(TITLE), what="the window")
        self.assertIsNone(s.program.poll(), "the program ended")
        self.assertEqual(len(s.x_window_ids(TITLE)), 1)

    def asking(self, pid):
        """The process holds a socket: a start, before its window, holds none
        but the one it asks the running program through."""
        try:
            fds = os.listdir("/proc/%d/fd" % pid)
        except FileNotFoundError:
            return False
        for fd in fds:
            try:
                if os.readlink("/proc/%d/fd/%s" % (pid, fd)).startswith("socket:"):
                    return True
            except FileNotFoundError:
                pass
        return False

    def window_of(self, pid):
        """The program's window shown by the process, or None."""
        for window in self.s.x_window_ids(TITLE):
            prop = subprocess.run(["xprop", "-id", window, "_NET_WM_PID"], env=self.s.env(),
                                  capture_output=True, text=True, timeout=30).stdout
            if prop.strip().endswith("= %d" % pid):
                return window
        return None

    def test_a_second_start_whose_first_ends_while_it_waits_takes_its_place(self):
        s = self.s
        s.wait_for(lambda: s.x_window_id(TITLE), what="the first window")
        first = s.program
        # Stopped, the first holds the data folder and answers nothing.
        os.kill(first.pid, signal.SIGSTOP)
        second = subprocess.Popen([TESSARO_BIN], env=s.env(), stdout=s.output,
                                  stderr=subprocess.STDOUT)
        s.program = second
        s.wait_for(lambda: self.asking(second.pid), what="the second start asking the first")
        first.kill()
        first.wait(timeout=60)
        s.wait_for(lambda: self.holds_lock(second.pid), what="the second start holding the lock")
        window = s.wait_for(lambda: self.window_of(second.pid), what="the second start's window")
        s.wait_for(lambda: self.viewable(window), what="its window on screen")
        self.assertIsNone(second.poll(), "the second start ended")
        self.assertEqual(len(s.x_window_ids(TITLE)), 1)

        # And it answers the next start.
        third = subprocess.run([TESSARO_BIN], env=s.env(), capture_output=True, text=True,
                               timeout=120)
        self.assertEqual(third.returncode, 0, third.stderr)
        s.wait_for(lambda: "又一次启动：显示已有的窗口" in s.program_log(),
                   what="the running program's note of the request")

    def test_a_first_start_that_cannot_make_its_socket_still_holds_the_data_folder(self):
        s = self.s
        s.program.terminate()
        s.program.wait(timeout=60)
        s.wait_for(lambda: not s.x_window_ids(TITLE), what="the first window to close")
        # A folder in the socket's place, which no start removes.
        os.mkdir(os.path.join(s.app_dir, "instance.sock"))
        s.program = subprocess.Popen([TESSARO_BIN], env=s.env(), stdout=s.output,
                                     stderr=subprocess.STDOUT)
        s.wait_for(lambda: self.holds_lock(s.program.pid), what="the data folder's lock")
        s.wait_for(lambda: s.x_window_id(TITLE), what="the window")
        s.wait_for(lambda: "再次启动时将无法显示此窗口" in s.program_log(),
                   what="the warning in the log")
        self.assertIsNone(s.program.poll(), "the program ended")

    def test_a_start_on_another_data_folder_runs_beside_it(self):
        s = self.s
        s.wait_for(lambda: s.x_window_id(TITLE), what="the first window")
        env = s.env()
        env["XDG_DATA_HOME"] = os.path.join(s.root, "other-data")
        other = subprocess.Popen([TESSARO_BIN], env=env, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (other.terminate(), other.wait(timeout=60)))
        s.wait_for(lambda: len(s.x_window_ids(TITLE)) == 2 or other.poll() is not None,
                   what="a second window")
        self.assertIsNone(other.poll(), "the start on another data folder ended")
        self.assertIsNone(s.program.poll(), "the first program ended")


if __name__ == "__main__":
    unittest.main()
