"""`make run` through the Makefile and scripts/run, on a copy of both in a
folder of its own, with the real fake cloud, a stand-in window and a stand-in
build folder that fails when more than the two programs is asked of it.

The stand-in window reads the server address of its config.json, asks that
server, says what it answered, and either closes at once or stays open until
it is ended; as it closes, it writes a toolkit warning as GTK would. make
runs on a terminal of its own (a pseudo-terminal), so that Ctrl-C is typed as
a person types it: the terminal sends SIGINT to its foreground process group.
make run-peer, on a second terminal, starts a second such window beside it.
"""
import errno
import json
import os
import pty
import select
import shutil
import signal
import socket
import tempfile
import time
import unittest

SOURCE = os.environ.get("PARLANEO_SOURCE_DIR",
                        os.path.join(os.path.dirname(__file__), "..", ".."))
FAKE_CLOUD = os.environ.get("FAKE_CLOUD", "")
PATIENCE = 120

WINDOW = r'''#!/usr/bin/env python3
import json, os, signal, sys, urllib.error, urllib.request
path = os.path.join(os.environ["XDG_DATA_HOME"], "com.quirn.tessaro", "config.json")
with open(path, encoding="utf-8") as f:
    url = json.load(f)["server_url"]
opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
try:
    status = opener.open(url + "/api/v1/devices", timeout=30).status
except urllib.error.HTTPError as e:
    status = e.code
def toolkit_warning(*_):
    sys.stderr.write("\n(tessaro:%d): Gtk-WARNING **: 12:00:00.000: a toolkit warning\n"
                     % os.getpid())
    sys.exit(0)
print("window: %s answered %d" % (url, status), flush=True)
print("window home: %s" % os.environ["HOME"], flush=True)
if os.environ.get("WINDOW_STAYS"):
    # Its warning comes as it is closed, as GTK's often do.
    signal.signal(signal.SIGTERM, toolkit_warning)
    while True:
        signal.pause()
toolkit_warning()
'''

# The build folder's stand-in: make run asks for the two programs it starts;
# the rest of the build (tests, benchmarks) fails if it is asked for.
NINJA = '''rule refuse
  command = echo "make run built more than it starts" && false
build tessaro: phony
build fake-cloud: phony
build tests-and-benchmarks: refuse
default tests-and-benchmarks
'''

CLOSING = "Warnings of the toolkit under the window (1 lines)"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def session_members(sid):
    """The processes of a session, but for zombies (ended, not yet reaped)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat.rsplit(")", 1)[1].split()
        if int(fields[3]) == sid and fields[0] != "Z":
            found.append("%s %s" % (entry, stat[stat.index("(") + 1:stat.rindex(")")]))
    return found


class Terminal:
    """A make started on a pseudo-terminal of its own, its output read as it
    comes."""

    def __init__(self, test, target, pid, terminal):
        self.test, self.target, self.pid, self.terminal = test, target, pid, terminal
        self.output = b""
        self.deadline = time.monotonic() + PATIENCE
        self.ended = False

    def text(self):
        return self.output.decode(errors="replace").replace("\r\n", "\n")

    def _read(self):
        """Adds what comes next to the output; False once the terminal has
        closed."""
        ready, _, _ = select.select([self.terminal], [], [],
                                    max(0, self.deadline - time.monotonic()))
        if not ready:
            os.kill(self.pid, signal.SIGKILL)
            self.test.fail("make %s did not end; its output:\n%s" % (self.target, self.text()))
        try:
            chunk = os.read(self.terminal, 4096)
        except OSError as e:
            if e.errno != errno.EIO:
                raise
            chunk = b""
        self.output += chunk
        return bool(chunk)

    def read_until(self, text):
        """Reads until the output contains TEXT."""
        while text.encode() not in self.output:
            if not self._read():
                self.test.fail("make %s ended before %r; its output:\n%s"
                               % (self.target, text, self.text()))

    def ctrl_c(self):
        os.write(self.terminal, b"\x03")

    def finish(self):
        """Make's exit status (negative: the signal it ended by) and its
        output, once every process of its session has ended."""
        try:
            while self._read():
                pass
        finally:
            os.close(self.terminal)
            _, status = os.waitpid(self.pid, 0)
            self.ended = True
        text = self.text()
        self.test.assertEqual(session_members(self.pid), [],
                              "left behind by make %s:\n%s" % (self.target, text))
        return os.waitstatus_to_exitcode(status), text

    def kill(self):
        """Ends it, if a failed test left it running."""
        if not self.ended:
            os.kill(self.pid, signal.SIGKILL)
            os.close(self.terminal)
            os.waitpid(self.pid, 0)
            self.ended = True


@unittest.skipUnless(FAKE_CLOUD and shutil.which("ninja"), "needs the built fake-cloud and ninja")
class MakeRunTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="make-run-test.")
        self.addCleanup(shutil.rmtree, self.dir, True)
        os.makedirs(os.path.join(self.dir, "scripts"))
        shutil.copy(os.path.join(SOURCE, "Makefile"), self.dir)
        shutil.copy(os.path.join(SOURCE, "scripts", "run"), os.path.join(self.dir, "scripts"))
        self.write("scripts/install-deps", "#!/bin/sh\n")
        self.write("build/build.ninja", NINJA)
        self.write("build/bin/tessaro", WINDOW, 0o755)
        os.symlink(FAKE_CLOUD, os.path.join(self.dir, "build", "bin", "fake-cloud"))
        self.env = dict(os.environ)
        # A user's terminal: no settings of the make that runs these tests (CI's
        # `make test WERROR=ON` passes WERROR down, which would configure the
        # stand-in build folder anew).
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "PORT", "MAKEFLAGS", "MFLAGS", "MAKELEVEL",
                     "WERROR"):
            self.env.pop(name, None)
        # A display that is there, so no virtual screen starts, and no session
        # bus, so the window gets a private one, which must stop with it.
        self.env.update(DISPLAY=":97", DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent",
                        XDG_RUNTIME_DIR=self.dir, PYTHONUNBUFFERED="1")

    def write(self, name, text, mode=0o644):
        path = os.path.join(self.dir, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)

    def config(self, home="run-home"):
        path = os.path.join(self.dir, "build", home, "data", "com.quirn.tessaro", "config.json")
        with open(path, encoding="utf-8") as f:
            return json.load(f)

    def config_url(self):
        return self.config()["server_url"]

    def start_make(self, target, args=(), env=None):
        """Starts `make TARGET ARGS` on a terminal of its own."""
        pid, terminal = pty.fork()
        if pid == 0:
            os.chdir(self.dir)
            os.execvpe("make", ["make", "--no-print-directory", target, *args], env or self.env)
        return Terminal(self, target, pid, terminal)

    def make_run(self, args=(), env=None, until=None, then=None):
        """Runs `make run ARGS` on a terminal of its own. When a line of its
        output contains UNTIL, calls THEN(terminal, pid). Returns make's exit
        status (negative: the signal it ended by) and its output, once every
        process of its session has ended."""
        make = self.start_make("run", args, env)
        if until:
            make.read_until(until)
            then(make.terminal, make.pid)
        return make.finish()

    def test_the_window_closing_and_ctrl_c_end_alike(self):
        def type_ctrl_c(terminal, pid):
            os.write(terminal, b"\x03")

        cases = [
            ("the window closes", {}, None, None),
            ("Ctrl-C in the terminal", {"WINDOW_STAYS": "1"}, " answered ", type_ctrl_c),
        ]
        for what, extra, until, then in cases:
            with self.subTest(what):
                port = free_port()
                code, text = self.make_run(["PORT=%d" % port], dict(self.env, **extra),
                                           until, then)
                self.assertEqual(code, 0, text)
                self.assertIn("window: http://127.0.0.1:%d answered 401" % port, text)
                self.assertIn(CLOSING, text)
                self.assertNotIn("make: ***", text)

    def test_the_port_is_chosen_on_make_s_command_line_or_in_the_environment(self):
        first, second = free_port(), free_port()
        cases = [
            ("make run PORT=N", ["PORT=%d" % first], self.env, first),
            ("PORT in the environment", [], dict(self.env, PORT=str(second)), second),
        ]
        for what, args, env, port in cases:
            with self.subTest(what):
                code, text = self.make_run(args, env)
                url = "http://127.0.0.1:%d" % port
                self.assertEqual(code, 0, text)
                self.assertIn("fake cloud server: " + url, text)
                self.assertEqual(self.config_url(), url, "the window's config.json")
                self.assertIn("window: %s answered 401" % url, text)

    def test_a_taken_port_is_named_in_plain_words(self):
        with socket.socket() as holder:
            holder.bind(("127.0.0.1", 0))
            holder.listen()
            port = holder.getsockname()[1]
            code, text = self.make_run(["PORT=%d" % port])
        self.assertNotEqual(code, 0, text)
        with open("/proc/self/comm") as f:
            name = f.read().strip()
        self.assertIn("port %d is taken by %s (process %d" % (port, name, os.getpid()), text)
        self.assertNotIn("[system:", text, "the library's error number")
        self.assertNotIn("/usr/include", text, "the library's source location")
        self.assertNotIn("window:", text, "no window starts")


    def test_a_second_device_runs_beside_make_run_on_its_fake_cloud(self):
        port = free_port()
        stays = dict(self.env, WINDOW_STAYS="1")
        first = self.start_make("run", ["PORT=%d" % port], stays)
        self.addCleanup(first.kill)
        first.read_until(" answered ")
        # Started without PORT: it finds the port of the make run that runs.
        peer = self.start_make("run-peer", [], stays)
        self.addCleanup(peer.kill)
        peer.read_until(" answered ")
        peer.ctrl_c()
        code, text = peer.finish()
        self.assertEqual(code, 0, text)
        url = "http://127.0.0.1:%d" % port
        self.assertIn("window: %s answered 401" % url, text)
        self.assertIn("window home: " + os.path.join(self.dir, "build", "run-peer-home", "home"),
                      text)
        self.assertIn(CLOSING, text)
        self.assertNotIn("make: ***", text)
        # A device of its own, on the same server.
        mine, its = self.config(), self.config("run-peer-home")
        self.assertEqual(its["server_url"], url)
        self.assertNotEqual(its["device_id"], mine["device_id"])
        self.assertEqual(its["device_name"], mine["device_name"] + "-peer")

        # Ctrl-C there ended the second device alone.
        self.assertNotIn(CLOSING, first.text())
        first.ctrl_c()
        code, text = first.finish()
        self.assertEqual(code, 0, text)
        self.assertIn(CLOSING, text)

    def test_a_second_device_without_make_run_says_to_start_it(self):
        peer = self.start_make("run-peer")
        self.addCleanup(peer.kill)
        code, text = peer.finish()
        self.assertNotEqual(code, 0, text)
        self.assertIn("start make run first, in another terminal of this folder", text)
        self.assertNotIn("window:", text, "no window starts")


if __name__ == "__main__":
    unittest.main()
