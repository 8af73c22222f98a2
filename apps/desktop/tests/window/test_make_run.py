"""`make run`'s script (scripts/run) as a person meets it on a machine with no
display and no session bus: it names the virtual screen and its authority
file, so that a screenshot tool reaches the window; the file dialog used
through that screen leaves the terminal to the server's lines and the
program's own messages; Ctrl-C after that use ends it as closing the window
does, the window first; and when the script ends, nothing it started runs on.
Started a second time from the same folder, it brings the running window to
the front and ends; when another program holds the fake cloud's port, it
names that program. Beside it, make run-peer's second device, on the same
fake cloud and with a private session bus even when a desktop's bus is there,
is sent a file from the first window's transfer tab, which reaches it
directly, as both windows' histories show; Ctrl-C ends it alone.

The script runs from a copy of the repository's layout (its own build/run-home)
inside a network namespace of the test's own, since port 8080 is everyone's
(multicast DNS between the two devices stays inside it too); the X tools
reach its screen from inside that namespace. Needs root."""
import json
import os
import queue
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

from tessaro_window import (A11Y_BUS_SERVICE, ARTIFACTS, ATSPI_TREE, FAKE_CLOUD, REPO,
                            SYSTEM_PYTHON, TESSARO_BIN, a11y_nodes, a11y_texts, session_bus,
                            wait_for, xwd_to_png)

UPLOAD_TITLE = "选择要上传的文件"
SEND_TITLE = "选择要发送的文件"
DROP_ZONE = "点击选择文件，或拖拽到窗口任意位置"
DIRECT = "局域网直传"
# What the toolkit prints when it has no session bus, or otherwise; none of it
# belongs in the terminal.
TOOLKIT_NOISE = re.compile(r"dconf-WARNING|dbus-launch|Gtk-CRITICAL|Gtk-WARNING|GLib-GIO-WARNING")
SCREEN = re.compile(r"on display (:\d+) \(XAUTHORITY=([^)]+)\)")
COVER = "covering-window"


def children(pid):
    """The process ids of the process's children."""
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def descendants(pid):
    found = []
    for child in children(pid):
        found += [child] + descendants(child)
    return found


def identity(pid):
    """(pid, start time): the same process, whatever the kernel reuses."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return pid, f.read().rsplit(")", 1)[1].split()[19]
    except OSError:
        return None


def comm(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return None


def environ(pid):
    try:
        with open("/proc/%d/environ" % pid, "rb") as f:
            entries = f.read().split(b"\0")
    except OSError:
        return {}
    return dict(e.decode(errors="replace").split("=", 1) for e in entries if b"=" in e)


def processes_on_bus(address):
    """The processes that were started for the session bus at `address`."""
    found = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            env = environ(int(name))
            if address in (env.get("DBUS_SESSION_BUS_ADDRESS"), env.get("DBUS_STARTER_ADDRESS")):
                found.append(int(name))
    return found


# A network namespace as a computer on a local network has: loopback, and an
# interface with an address of that network that multicasts (one end of a
# veth pair whose other end is in the same namespace, so that nothing sent
# there leaves it).
LAN_SETUP = ("ip link set lo up && ip link add lan0 type veth peer name lan1 && "
             "ip address add 10.77.0.1/24 dev lan0 && ip link set lan1 up && "
             "ip link set lan0 multicast on up && ip route add default dev lan0")


class MakeRun:
    """scripts/run started from a copy of the repository's layout inside a new
    network namespace (or, with `netns_of`, inside the network namespace of
    that process, in a copy made before), with the environment of a bare ssh
    login; its terminal (standard output and error together) is read line by
    line. With `lan`, the new namespace has a local network interface; with
    `peer`, it is make run-peer's second device."""

    def __init__(self, root, bus=None, netns_of=None, lan=False, peer=False):
        self.root = root
        self.repo = os.path.join(root, "repo")
        if not os.path.isdir(self.repo):
            os.makedirs(os.path.join(self.repo, "scripts"))
            os.makedirs(os.path.join(self.repo, "build", "bin"))
            shutil.copy(os.path.join(REPO, "scripts", "run"), os.path.join(self.repo, "scripts"))
            os.symlink(TESSARO_BIN, os.path.join(self.repo, "build", "bin", "tessaro"))
            os.symlink(FAKE_CLOUD, os.path.join(self.repo, "build", "bin", "fake-cloud"))
            for d in ("home", "runtime", "config", "cache"):
                os.makedirs(os.path.join(root, d), mode=0o700)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8",
               "HOME": os.path.join(root, "home"),
               "XDG_RUNTIME_DIR": os.path.join(root, "runtime"),
               "XDG_CONFIG_HOME": os.path.join(root, "config"),
               "XDG_CACHE_HOME": os.path.join(root, "cache"),
               "NO_COLOR": "1", "LIBGL_ALWAYS_SOFTWARE": "1"}
        if bus is not None:
            env["DBUS_SESSION_BUS_ADDRESS"] = bus
        self.lines = []
        self._new = queue.Queue()
        script = ["bash", "scripts/run"] + (["--peer"] if peer else [])
        if netns_of is None:
            setup = LAN_SETUP if lan else "ip link set lo up"
            command = ["unshare", "--net", "bash", "-c", setup + ' && exec "$@"', "-", *script]
        else:
            command = ["nsenter", "--net=/proc/%d/ns/net" % netns_of, *script]
        # A process group of its own, as a terminal's foreground job has.
        self.proc = subprocess.Popen(
            command, cwd=self.repo, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT, text=True, encoding="utf-8", errors="replace",
            start_new_session=True)
        self._pumping = threading.Thread(target=self._pump, daemon=True)
        self._pumping.start()
        self.seen = set()  # (pid, start time) of every process seen under the script

    def _pump(self):
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))
            self._new.put(None)
        self._new.put(None)

    def wait_line(self, pattern, timeout=120, start=0):
        """The first terminal line that matches (from the line numbered
        `start` on), waiting for it."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while True:
            for line in list(self.lines)[start:]:
                if regex.search(line):
                    return line
            if self.proc.poll() is not None and self._new.empty():
                raise AssertionError("make run ended before %r:\n%s"
                                     % (pattern, "\n".join(self.lines)))
            try:
                self._new.get(timeout=max(0.05, deadline - time.monotonic()))
            except queue.Empty:
                pass
            if time.monotonic() > deadline:
                raise AssertionError("no line %r within %ss:\n%s"
                                     % (pattern, timeout, "\n".join(self.lines)))

    def type(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def note_processes(self):
        """Remembers every process that runs under the script now."""
        for pid in descendants(self.proc.pid):
            found = identity(pid)
            if found:
                self.seen.add(found)

    def window_pid(self):
        return next((p for p in children(self.proc.pid) if comm(p) == "tessaro"), None)

    def stop(self, timeout=60):
        """Ends the script as a closed terminal would; its exit code."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        return self.proc.wait(timeout=timeout)

    def interrupt(self, timeout=60):
        """Ends the script as Ctrl-C typed on its terminal does: SIGINT to every
        process of its process group; its exit code."""
        os.killpg(self.proc.pid, signal.SIGINT)
        code = self.proc.wait(timeout=timeout)
        self._pumping.join(timeout=30)
        return code

    def kill(self):
        """Ends the script if it still runs (by SIGKILL when it does not stop),
        then whatever it left running, and lets go of its pipes."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=30)
        for pid, start in self.seen:
            if identity(pid) == (pid, start):
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
        self._pumping.join(timeout=30)
        self.proc.stdout.close()
        if not self.proc.stdin.closed:
            self.proc.stdin.close()


class Screen:
    """The X tools pointed at the script's virtual screen, from inside its
    network namespace."""

    def __init__(self, run, display, xauthority):
        self.prefix = ["nsenter", "--net=/proc/%d/ns/net" % run.proc.pid]
        self.env = dict(os.environ, DISPLAY=display, XAUTHORITY=xauthority)
        self.env.pop("WAYLAND_DISPLAY", None)

    def run(self, *command, **extra):
        return subprocess.run([*self.prefix, *command], env=dict(self.env, **extra),
                              capture_output=True, timeout=60)

    def screenshot(self, name):
        dump = self.run("xwd", "-root", "-silent")
        if dump.returncode != 0:
            raise AssertionError("xwd: " + dump.stderr.decode(errors="replace"))
        os.makedirs(ARTIFACTS, exist_ok=True)
        path = os.path.join(ARTIFACTS, name + ".png")
        with open(path, "wb") as f:
            f.write(xwd_to_png(dump.stdout))
        return path

    def window_id(self, title):
        tree = self.run("xwininfo", "-root", "-tree").stdout.decode(errors="replace")
        for line in tree.splitlines():
            m = re.match(r'\s*(0x[0-9a-f]+) "(.*)": \(', line)
            if m and m.group(2) == title:
                return m.group(1)
        return None

    def a11y(self, bus):
        """The program's accessibility tree, read over the program's session
        bus; None while it does not answer."""
        out = self.run(SYSTEM_PYTHON, ATSPI_TREE, "com.quirn.tessaro",
                       DBUS_SESSION_BUS_ADDRESS=bus)
        if out.returncode != 0 or not out.stdout.strip():
            return None
        return json.loads(out.stdout)

    def a11y_button(self, bus, name):
        """The page's button of that name in the program's accessibility tree."""
        return (a11y_nodes(self.a11y(bus), "push button", name) or [None])[0]

    def a11y_text(self, bus, text):
        """The page's node that shows that text."""
        return next((n for n in a11y_nodes(self.a11y(bus)) if n.get("text") == text), None)

    def press(self, bus, name):
        """Clicks the page's button of that name once it shows."""
        self.click(wait_for(lambda: self.a11y_button(bus, name), 120,
                            what="the button " + name))

    def click(self, node):
        x, y = node["x"] + node["width"] // 2, node["y"] + node["height"] // 2
        self.run("xdotool", "mousemove", str(x), str(y), "click", "1")

    def settle(self, window, changed_from=None):
        """Waits until the window shows the same picture twice in a row (and,
        with `changed_from`, one that differs from that one); answers it."""
        last = [None]

        def settled():
            dump = self.run("xwd", "-silent", "-id", window).stdout
            same = dump == last[0] and dump != changed_from
            last[0] = dump
            return dump if same else None
        return wait_for(settled, 120, interval=0.15, what="the window to settle")

    def choose(self, dialog, path):
        """Answers the file dialog with one file, by keys: its whole path into
        the location field and, once the dialog has taken it in (the field's
        completion comes late), Return."""
        self.keys(dialog, "ctrl+l")
        self.keys(dialog, text=path)
        self.settle(dialog)
        self.keys(dialog, "Return")

    def cover(self):
        """A window of another program over the whole screen, in front and
        with the keyboard; the process that shows it."""
        cover = subprocess.Popen([*self.prefix, "xmessage", "-title", COVER, "-geometry",
                                  "1280x1024+0+0", "in front"], env=self.env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        window = wait_for(lambda: self.window_id(COVER), 60, what="the covering window")
        wait_for(lambda: "IsViewable" in self.run("xwininfo", "-id", window).stdout.decode(),
                 60, what="the covering window on screen")
        self.run("xdotool", "windowraise", window, "windowfocus", "--sync", window)
        return cover, window

    def in_front(self, window, other):
        """Whether `window` lies over `other` among the screen's windows."""
        tree = self.run("xwininfo", "-root", "-children").stdout.decode(errors="replace")
        order = [line.split()[0] for line in tree.splitlines()
                 if line.strip().startswith("0x")]
        return window in order and other in order and order.index(window) < order.index(other)

    def focus(self):
        """The window with the keyboard, as a number (0: none)."""
        out = self.run("xdotool", "getwindowfocus").stdout.decode().strip()
        return int(out or "0")

    def keys(self, window, *keys, text=None):
        self.run("xdotool", "windowfocus", "--sync", window)
        if text is not None:
            self.run("xdotool", "type", "--delay", "20", text)
        if keys:
            self.run("xdotool", "key", "--delay", "50", *keys)


@unittest.skipUnless(os.geteuid() == 0, "a network namespace of the test's own needs root")
class MakeRunTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tessaro-make-run-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)

    def start(self, bus=None):
        run = MakeRun(self.root, bus)
        self.addCleanup(run.kill)
        return run

    def screen_of(self, run):
        """The screen the terminal names; its authority file exists."""
        display, xauthority = SCREEN.search(run.wait_line(SCREEN.pattern)).groups()
        run.note_processes()
        self.assertTrue(os.path.isfile(xauthority), xauthority)
        return Screen(run, display, xauthority), xauthority

    def repo_home(self, run):
        return os.path.join(run.repo, "build", "run-home")

    def window_bus(self, run):
        """The session bus address the window was started with."""
        pid = wait_for(run.window_pid, 180, what="the window's process")
        run.note_processes()
        return environ(pid).get("DBUS_SESSION_BUS_ADDRESS")

    def assert_all_ended(self, run, bus):
        """Nothing the script started, nor anything the window or the private
        bus started, runs on (the window's web processes and the bus's services
        end on their own once the window and the bus are gone)."""
        def left():
            return [(p, comm(p)) for p, _ in run.seen if identity(p) in run.seen]
        try:
            wait_for(lambda: not left(), 30, what="the processes to end")
        except TimeoutError:
            self.assertEqual(left(), [])
        if bus:
            wait_for(lambda: not processes_on_bus(bus), 30,
                     what="the services of the private bus to end")

    def test_without_a_session_bus_the_file_dialog_leaves_the_terminal_clean(self):
        run = self.start()
        screen, xauthority = self.screen_of(run)
        run.wait_line(r"POST /api/v1/auth/qr/code")
        bus = self.window_bus(run)
        self.assertTrue(bus, "the window has no session bus")
        # The message's display and file reach the screen, and on it the
        # window with its login screen.
        wait_for(lambda: screen.a11y_button(bus, "刷新二维码"), 120, what="the login screen")
        screen.settle(wait_for(lambda: screen.window_id("Tessaro"), 120, what="the window"))
        screen.screenshot("make-run-login")
        run.type("confirm-qr run@example.com")
        run.wait_line(r"ws open run@example.com")

        upload = wait_for(lambda: screen.a11y_button(bus, "上传"), 120, what="the upload button")
        for use in range(3):
            with self.subTest(use=use):
                screen.click(upload)
                dialog = wait_for(lambda: screen.window_id(UPLOAD_TITLE), 120,
                                  what="the file dialog")
                run.note_processes()
                if use == 1:
                    screen.keys(dialog, "Escape")
                else:
                    local = os.path.join(self.root, "home", "chosen-%d.txt" % use)
                    with open(local, "w") as f:
                        f.write("chosen in the file dialog, use %d\n" % use)
                    screen.choose(dialog, local)
                wait_for(lambda: not screen.window_id(UPLOAD_TITLE), 120,
                         what="the file dialog to close")
        wait_for(lambda: sum("/complete" in line for line in run.lines) == 2, 180,
                 what="both uploads")
        screen.screenshot("make-run-uploaded")

        # Ctrl-C after this use ends it as closing the window does, the
        # window first: the server is still there to see its channel end.
        run.note_processes()
        before = len(run.lines)
        self.assertEqual(run.interrupt(), 0, "\n".join(run.lines))
        self.assertTrue([line for line in run.lines[before:]
                         if re.search(r"ws (ended|closed by client) run@example\.com$", line)],
                        "the fake cloud ended before the window:\n" + "\n".join(run.lines[before:]))
        noise = [line for line in run.lines if TOOLKIT_NOISE.search(line)]
        self.assertEqual(noise, [])
        # The bus took the dialog's settings: the toolkit's own log has no
        # complaint of a missing one either.
        with open(os.path.join(self.repo_home(run), "window-toolkit.log")) as f:
            self.assertNotRegex(f.read(), r"dconf|dbus-launch")
        self.assertFalse(os.path.exists(xauthority))
        self.assert_all_ended(run, bus)

    def test_a_second_start_brings_the_running_window_to_the_front(self):
        first = self.start()
        screen, _ = self.screen_of(first)
        bus = self.window_bus(first)
        window_pid = first.window_pid()
        wait_for(lambda: screen.a11y_button(bus, "刷新二维码"), 120, what="the login screen")
        window = wait_for(lambda: screen.window_id("Tessaro"), 120, what="the window")
        screen.settle(window)
        cover, covering = screen.cover()
        self.addCleanup(lambda: (cover.kill(), cover.wait()))
        wait_for(lambda: screen.in_front(covering, window), 60, what="the cover in front")
        self.assertEqual(screen.focus(), int(covering, 16))

        # From another terminal of the same machine, in the same folder.
        second = MakeRun(self.root, netns_of=first.proc.pid)
        self.addCleanup(second.kill)
        second.wait_line(r"^Tessaro is already running from this folder: make run \(process "
                         r"%d\) in another terminal, its window on display :\d+"
                         % first.proc.pid)
        self.assertEqual(second.proc.wait(timeout=120), 0, "\n".join(second.lines))
        self.assertIn("Its window has been brought to the front.", second.lines)
        wait_for(lambda: screen.in_front(window, covering), 60, what="the window in front")
        wait_for(lambda: screen.focus() == int(window, 16), 60,
                 what="the keyboard on the window")
        screen.screenshot("make-run-second-start")
        # The first goes on with its window and server; the second started
        # neither a screen, nor a server, nor a window.
        self.assertEqual(first.window_pid(), window_pid)
        self.assertFalse([line for line in second.lines if "fake cloud server" in line])
        first.type("confirm-qr none@example.com")
        first.wait_line(r"no QR sign-in is pending|QR sign-in confirmed")
        first.note_processes()
        self.assertEqual(first.stop(), 130)
        self.assert_all_ended(first, bus)
        self.assertFalse(os.path.exists(os.path.join(self.repo_home(first), "make-run.running")))

    def test_a_taken_port_names_the_program_that_holds_it(self):
        other = os.path.join(self.root, "other-checkout")
        os.makedirs(other)
        listen = ("import socket, sys\n"
                  "s = socket.socket()\n"
                  "s.bind(('127.0.0.1', 8080))\n"
                  "s.listen()\n"
                  "print('listening', flush=True)\n"
                  "sys.stdin.read()\n")
        # [what holds the port, its command, the line that names it]
        cases = [
            ("a program of another kind", ["python3", "-c", listen],
             r"port 8080 is taken by python3 \(process {pid}, in {folder}\); end it first\.$"),
            ("the fake cloud of another checkout's make run", [FAKE_CLOUD, "--port", "8080"],
             r"port 8080 is taken by the fake cloud of another make run \(process {pid}, "
             r"in {folder}\); close that window first\.$"),
        ]
        for what, command, named in cases:
            with self.subTest(what):
                holder = subprocess.Popen(
                    ["unshare", "--net", "bash", "-c", 'ip link set lo up && exec "$@"', "-",
                     *command], cwd=other, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                    text=True)
                self.addCleanup(holder.wait, 30)
                self.addCleanup(holder.stdin.close)
                self.addCleanup(holder.stdout.close)
                self.assertTrue(holder.stdout.readline(), "the port's holder did not start")
                run = MakeRun(self.root, netns_of=holder.pid)
                self.addCleanup(run.kill)
                run.wait_line(named.format(pid=holder.pid, folder=re.escape(other)))
                run.note_processes()
                self.assertEqual(run.proc.wait(timeout=120), 1)
                self.assertFalse([line for line in run.lines if "already running" in line])
                self.assert_all_ended(run, None)
                holder.stdin.close()
                holder.wait(timeout=30)

    def test_which_bus_the_window_gets(self):
        live = os.path.join(self.root, "live-bus")
        daemon, live_address = session_bus(os.path.join(self.root, "live-bus.conf"), live)
        self.addCleanup(daemon.stdout.close)
        self.addCleanup(daemon.wait, 30)
        self.addCleanup(daemon.terminate)
        self.assertTrue(live_address)
        dead_address = "unix:path=" + os.path.join(self.root, "no-bus")
        for given, private in ((live_address, False), (dead_address, True)):
            with self.subTest(bus=given):
                for d in ("repo", "home", "runtime", "config", "cache"):
                    shutil.rmtree(os.path.join(self.root, d), ignore_errors=True)
                run = self.start(given)
                self.screen_of(run)
                bus = self.window_bus(run)
                run.note_processes()
                daemons = [p for p in children(run.proc.pid) if comm(p) == "dbus-daemon"]
                if private:
                    self.assertTrue(bus)
                    self.assertNotEqual(bus, given)
                    self.assertEqual(len(daemons), 1)
                else:
                    self.assertEqual(bus, live_address)
                    self.assertEqual(daemons, [])
                self.assertEqual(run.stop(), 130)
                self.assert_all_ended(run, bus if private else None)


    def confirm_qr(self, run, email):
        """Types confirm-qr in make run's terminal until a waiting QR sign-in
        takes it (the window asks for its code a moment after it shows)."""
        def confirmed():
            before = len(run.lines)
            run.type("confirm-qr " + email)
            answer = run.wait_line(r"QR sign-in confirmed for|no QR sign-in is pending",
                                   start=before)
            return "confirmed" in answer
        wait_for(confirmed, 120, interval=0.5, what="a QR sign-in waiting")

    def history_meta(self, screen, bus, name, direction):
        """The line under the file's entry in the history, as the window shows
        it after the tab is opened anew (None while there is none)."""
        screen.press(bus, "云盘")
        screen.press(bus, "传输历史")
        screen.press(bus, direction)

        def loaded():
            texts = a11y_texts(screen.a11y(bus))
            return texts if texts and "加载中…" not in texts else None
        texts = wait_for(loaded, 120, what="the history")
        return next((texts[i + 1] for i, t in enumerate(texts[:-1]) if t == name), None)

    def test_a_second_device_beside_make_run_receives_a_file_directly(self):
        email = "pair@example.com"
        # A desktop's session bus: the first window uses it, the second device
        # a private one of its own.
        services = os.path.join(self.root, "live-services")
        os.makedirs(services)
        shutil.copy(A11Y_BUS_SERVICE, services)
        daemon, live = session_bus(os.path.join(self.root, "live-bus.conf"),
                                   os.path.join(self.root, "live-bus"), services)
        self.addCleanup(daemon.stdout.close)
        self.addCleanup(daemon.wait, 30)
        self.addCleanup(daemon.terminate)

        first = MakeRun(self.root, live, lan=True)
        self.addCleanup(first.kill)
        screen, _ = self.screen_of(first)
        bus = self.window_bus(first)
        self.assertEqual(bus, live)
        wait_for(lambda: screen.a11y_button(bus, "刷新二维码"), 120, what="the login screen")
        self.confirm_qr(first, email)
        wait_for(lambda: screen.a11y_button(bus, "退出登录"), 120, what="the signed-in window")

        peer = MakeRun(self.root, live, netns_of=first.proc.pid, peer=True)
        self.addCleanup(peer.kill)
        peer.wait_line(r'^second device ".+-peer", on make run\'s fake cloud server: '
                       r"http://127\.0\.0\.1:8080$")
        peer_screen, _ = self.screen_of(peer)
        peer_bus = self.window_bus(peer)
        self.assertTrue(peer_bus)
        self.assertNotEqual(peer_bus, live)
        wait_for(lambda: peer_screen.a11y_button(peer_bus, "刷新二维码"), 120,
                 what="the second device's login screen")
        self.confirm_qr(first, email)
        wait_for(lambda: peer_screen.a11y_button(peer_bus, "退出登录"), 120,
                 what="the second device signed in")
        peer_home = os.path.join(peer.repo, "build", "run-peer-home")
        peer_data = os.path.join(peer_home, "data", "com.quirn.tessaro")
        # Without a Secret Service on its bus, its sign-in stays in its folder.
        wait_for(lambda: os.path.isfile(os.path.join(peer_data, "session.json")), 60,
                 what="the second device's sign-in in its folder")

        # Sent from the first window's transfer tab through the file dialog.
        # The devices find each other on the network a moment after they sign
        # in, and nothing in the window tells when: until then a file goes
        # through the cloud, and its history entry says so. So files are sent
        # until one goes directly.
        screen.press(bus, "传输")
        attempt = 0
        deadline = time.monotonic() + 300
        while True:
            name = "notes-%d.txt" % attempt
            content = ("sent from the first window, try %d\n" % attempt).encode() * 1000
            local = os.path.join(self.root, "home", name)
            with open(local, "wb") as f:
                f.write(content)
            screen.click(wait_for(lambda: screen.a11y_text(bus, DROP_ZONE), 120,
                                  what="the drop zone"))
            dialog = wait_for(lambda: screen.window_id(SEND_TITLE), 120, what="the file dialog")
            screen.choose(dialog, local)
            wait_for(lambda: not screen.window_id(SEND_TITLE), 120, what="the dialog to close")
            meta = wait_for(lambda: self.history_meta(peer_screen, peer_bus, name, "收到的"),
                            120, interval=0.5, what="the received file in the history")
            if DIRECT in meta:
                break
            self.assertLess(time.monotonic(), deadline, "no file went directly")
            attempt += 1
            screen.press(bus, "传输")
        self.assertRegex(meta, r" · 来自 .+ · %s$" % DIRECT)
        saved = os.path.join(peer_home, "home", "Downloads", "Parlaneo", name)
        with open(saved, "rb") as f:
            self.assertEqual(f.read(), content)
        peer_screen.screenshot("make-run-peer-received")
        sent = wait_for(lambda: self.history_meta(screen, bus, name, "发出的"), 120,
                        interval=0.5, what="the sent file in the history")
        self.assertIn(DIRECT, sent)
        screen.screenshot("make-run-peer-sent")

        # Ctrl-C ends the second device alone; the first goes on.
        peer.note_processes()
        first.note_processes()
        window_pid = first.window_pid()
        self.assertEqual(peer.interrupt(), 0, "\n".join(peer.lines))
        self.assert_all_ended(peer, peer_bus)
        self.assertEqual(first.window_pid(), window_pid)
        self.assertEqual(first.interrupt(), 0, "\n".join(first.lines))
        self.assert_all_ended(first, None)


if __name__ == "__main__":
    unittest.main()
