"""The programs a session starts beside the window, a private X server and
fake-cloud, and the private environment every program of a session gets."""
import os
import re
import socket
import subprocess
import threading

from .common import FAKE_CLOUD, wait_for


def child_processes(pid, name):
    """The process ids of the children of a process whose command name
    starts with `name` (the kernel keeps 15 characters of it)."""
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            children = [int(c) for c in f.read().split()]
    except OSError:
        return []
    found = []
    for child in children:
        try:
            with open("/proc/%d/comm" % child) as f:
                if f.read().strip().startswith(name[:15]):
                    found.append(child)
        except OSError:
            pass
    return found


def web_processes(pid):
    """The WebKit web processes of a program (its page)."""
    return child_processes(pid, "WebKitWebProcess")


def read_log(log_dir):
    """The program's log lines of today (all files of its log folder)."""
    text = ""
    if os.path.isdir(log_dir):
        for name in sorted(os.listdir(log_dir)):
            with open(os.path.join(log_dir, name), encoding="utf-8", errors="replace") as f:
                text += f.read()
    return text


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def sandbox_env(root, display=None):
    """The environment of a program that must keep to the folders under root:
    HOME, the XDG folders, a session bus address that leads nowhere."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
    env.update(
        HOME=os.path.join(root, "home"),
        XDG_DATA_HOME=os.path.join(root, "data"),
        XDG_CONFIG_HOME=os.path.join(root, "config"),
        XDG_CACHE_HOME=os.path.join(root, "cache"),
        XDG_RUNTIME_DIR=os.path.join(root, "runtime"),
        DBUS_SESSION_BUS_ADDRESS="unix:path=" + os.path.join(root, "no-bus"),
        NO_COLOR="1",
        PARLANEO_LOG="debug",
        GDK_BACKEND="x11",
        # Software rendering: Xvfb has no GPU.
        LIBGL_ALWAYS_SOFTWARE="1",
    )
    env.pop("WAYLAND_DISPLAY", None)
    if display:
        env["DISPLAY"] = display
    return env


def session_bus(config_path, socket_path, services=None, env=None):
    """A private session bus: dbus-daemon with a configuration written to
    config_path, listening on socket_path, starting the services described in
    the folder `services` (if any) with the environment `env`. Its process
    and its address."""
    service_dir = "<servicedir>%s</servicedir>" % services if services else ""
    with open(config_path, "w") as f:
        f.write('<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"'
                ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">'
                "<busconfig><type>session</type><listen>unix:path=%s</listen>%s"
                '<policy context="default"><allow send_destination="*" eavesdrop="true"/>'
                '<allow eavesdrop="true"/><allow own="*"/></policy></busconfig>'
                % (socket_path, service_dir))
    daemon = subprocess.Popen(["dbus-daemon", "--config-file=" + config_path, "--nofork",
                               "--print-address=1"], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True, env=env)
    return daemon, daemon.stdout.readline().strip()


class Xvfb:
    """A private X server; the display number is chosen by the server itself."""

    def __init__(self):
        read_fd, write_fd = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1280x1024x24",
             "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as r:
            number = r.readline().strip()
        if not number:
            self.proc.kill()
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


class FakeCloud:
    """fake-cloud on a free loopback port; its log lines are collected."""

    def __init__(self, env):
        self.proc = subprocess.Popen(
            [FAKE_CLOUD], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=env, text=True, encoding="utf-8")
        self.url = self.proc.stdout.readline().strip()
        if not self.url.startswith("http://127.0.0.1:"):
            raise RuntimeError("fake-cloud did not start: " + self.proc.stderr.read())
        self.lines = []
        self._lock = threading.Lock()
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for line in self.proc.stderr:
            with self._lock:
                self.lines.append(line.rstrip("\n"))

    def log_matching(self, pattern):
        """The first match of the pattern in the log so far, or None."""
        with self._lock:
            for line in self.lines:
                m = re.search(pattern, line)
                if m:
                    return m
        return None

    def log_count(self, pattern):
        """How many lines of the log so far match the pattern."""
        with self._lock:
            return sum(1 for line in self.lines if re.search(pattern, line))

    def email_codes(self, email):
        """How many e-mail codes the address has been sent so far."""
        return self.log_count(r"e-mail code for " + re.escape(email) + r": \d+")

    def email_code(self, email, timeout=10, after=0):
        """The newest e-mail code of the address, once it has been sent more
        than `after` codes."""
        pattern = r"e-mail code for " + re.escape(email) + r": (\d+)"

        def newest():
            with self._lock:
                found = [m for m in (re.search(pattern, line) for line in self.lines) if m]
            return found[-1] if len(found) > after else None
        return wait_for(newest, timeout, what="the e-mail code").group(1)

    def command(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def stop(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
