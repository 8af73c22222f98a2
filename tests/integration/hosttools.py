"""Starts headless-host in private folders and talks to it in JSON lines."""
import json
import os
import shutil
import subprocess
import tempfile
import threading
import queue
import re
import time
import unittest

HOST = os.environ.get("HEADLESS_HOST", "build/bin/headless-host")
FAKE_CLOUD = os.environ.get("FAKE_CLOUD", "build/bin/fake-cloud")


def kill_now(proc):
    """Kills `proc` and closes its pipes, without waiting for it to finish
    anything of its own."""
    proc.kill()
    proc.wait(timeout=30)
    for stream in (proc.stdin, proc.stdout, proc.stderr):
        try:
            stream.close()
        except OSError:
            pass


class Sandbox:
    """A private HOME and XDG folders; no Secret Service on the bus. They are
    made in `parent` when given, else in the temporary folder."""

    def __init__(self, parent=None):
        self.root = tempfile.mkdtemp(prefix="tessaro-it-", dir=parent)
        self.home = os.path.join(self.root, "home")
        self.data_home = os.path.join(self.root, "data")
        os.makedirs(self.home)
        self.app_dir = os.path.join(self.data_home, "com.quirn.tessaro")
        self.log_dir = os.path.join(self.app_dir, "logs")

    def env(self, **extra):
        env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
        env.update(
            HOME=self.home,
            XDG_DATA_HOME=self.data_home,
            XDG_CONFIG_HOME=os.path.join(self.root, "config"),
            DBUS_SESSION_BUS_ADDRESS="unix:path=" + os.path.join(self.root, "no-bus"),
            NO_COLOR="1",
        )
        env.update(extra)
        return env

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


class Host:
    """A running headless-host whose output lines are read on a thread.
    `launcher` goes in front of the program's path (to start it inside a
    network namespace, for example)."""

    def __init__(self, sandbox, launcher=(), **env):
        self.proc = subprocess.Popen(
            [*launcher, HOST], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, env=sandbox.env(**env), text=True, encoding="utf-8")
        self.lines = queue.Queue()
        self.events = []
        self._next_id = 0
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for line in self.proc.stdout:
            self.lines.put(json.loads(line))
        self.lines.put(None)

    def call(self, cmd, args=None, timeout=30):
        self._next_id += 1
        my_id = self._next_id
        self.proc.stdin.write(json.dumps({"id": my_id, "cmd": cmd, "args": args or {}}) + "\n")
        self.proc.stdin.flush()
        while True:
            msg = self.lines.get(timeout=timeout)
            if msg is None:
                raise RuntimeError("headless-host ended: " + self.proc.stderr.read())
            if "event" in msg:
                self.events.append(msg)
            elif msg.get("id") == my_id:
                return msg

    def close(self, timeout=30):
        self.proc.stdin.close()
        code = self.proc.wait(timeout=timeout)
        self.proc.stdout.close()
        self.proc.stderr.close()
        return code

    def kill(self):
        """Ends the process at once, as a crash or a pulled plug would: it
        says goodbye to nobody."""
        kill_now(self.proc)


def run_to_end(sandbox, stdin_text="", timeout=30, **env):
    """Runs headless-host with the given input and returns (code, stdout, stderr)."""
    done = subprocess.run([HOST], input=stdin_text, capture_output=True, text=True,
                          env=sandbox.env(**env), timeout=timeout, encoding="utf-8")
    return done.returncode, done.stdout, done.stderr



def wait_event(host, names, key=None, value=None, timeout=30):
    """The first event of one of `names` (with `key` == `value` in its payload
    when a key is given), seen before or after this call; it is taken out of
    the host's list so that a later wait finds the next one."""
    def matches(msg):
        return msg["event"] in names and (
            key is None or (msg["payload"] or {}).get(key) == value)

    for msg in host.events:
        if matches(msg):
            host.events.remove(msg)
            return msg
    deadline = time.monotonic() + timeout
    while True:
        try:
            msg = host.lines.get(timeout=max(0.05, deadline - time.monotonic()))
        except queue.Empty:
            raise AssertionError("no %s for %s=%r within %ss" % (names, key, value, timeout))
        if msg is None:
            raise AssertionError("headless-host ended while waiting for %s" % (names,))
        if "event" not in msg:
            continue
        if matches(msg):
            return msg
        host.events.append(msg)
        if time.monotonic() > deadline:
            raise AssertionError("no %s for %s=%r within %ss" % (names, key, value, timeout))


def events_until(host, done, timeout=30):
    """Reads the host's events into its list, in the order they came, until
    `done(list)` holds (asked once per batch of lines that came together);
    returns the list. Nothing is taken out of it."""
    deadline = time.monotonic() + timeout
    while not done(host.events):
        batch = []
        try:
            batch.append(host.lines.get(timeout=max(0.05, deadline - time.monotonic())))
            while True:
                batch.append(host.lines.get_nowait())
        except queue.Empty:
            pass
        if None in batch:
            raise AssertionError("headless-host ended while its events were awaited")
        host.events.extend(msg for msg in batch if "event" in msg)
        if time.monotonic() > deadline and not done(host.events):
            raise AssertionError("the awaited events did not come within %ss" % timeout)
    return host.events


def direct_receipts(app_dir):
    """The receipts a program's record of direct receptions holds on disk in
    its application-data folder: its JSON, then the whole lines of its
    journal over it."""
    receipts = {}
    try:
        with open(os.path.join(app_dir, "direct_received.json"), encoding="utf-8") as f:
            receipts.update(json.load(f))
    except FileNotFoundError:
        pass
    try:
        with open(os.path.join(app_dir, "direct_received.journal"), encoding="utf-8") as f:
            for line in f.read().split("\n")[:-1]:
                receipts.update(json.loads(line))
    except FileNotFoundError:
        pass
    return receipts


def poll(what, probe, timeout=30, interval=0.2):
    """Calls `probe` until it returns something other than None; bounded."""
    deadline = time.monotonic() + timeout
    while True:
        found = probe()
        if found is not None:
            return found
        if time.monotonic() > deadline:
            raise AssertionError("gave up waiting for " + what)
        time.sleep(interval)

class Device:
    """One headless-host with its own folders (made in `parent`, see Sandbox),
    inside one host of a network of namespaces (netns.VethPair, netns.Switch)."""

    def __init__(self, net, side, parent=None):
        self.net = net
        self.side = side
        self.box = Sandbox(parent)
        self.host = None
        self.id = None

    def start(self, wrapper=()):
        """`wrapper` goes between the namespace's launcher and the program
        (a tracer, for example)."""
        self.host = Host(self.box, launcher=(*self.net.launcher(self.side), *wrapper))

    def call(self, cmd, args=None):
        answer = self.host.call(cmd, args)
        if "ok" not in answer:
            raise AssertionError("%s on side %d: %s" % (cmd, self.side, answer))
        return answer["ok"]

    def downloads(self, name=""):
        return os.path.join(self.box.home, "Downloads", "Parlaneo", name)

    def logs(self):
        text = ""
        if os.path.isdir(self.box.log_dir):
            for name in sorted(os.listdir(self.box.log_dir)):
                with open(os.path.join(self.box.log_dir, name), encoding="utf-8",
                          errors="replace") as f:
                    text += f.read()
        return text

    def direct_attempts(self, device_id):
        """Log lines of this device's deliveries to `device_id`, failed or not."""
        pattern = re.compile(r"(局域网直传成功|直传失败，忽略) device=" + re.escape(device_id))
        return [line for line in self.logs().splitlines() if pattern.search(line)]

    def stop(self):
        if self.host is None:
            return
        if self.host.proc.poll() is None:
            try:
                self.host.close(timeout=10)
            except Exception:
                self.host.kill()
        self.host = None


class FakeCloudProcess:
    """fake-cloud on a free port of loopback (or of `address`, started through
    `launcher`), driven through its standard input; its log lines are kept for
    the test to read. With `data` it keeps its state in that folder, and with
    `port` it listens there (a server started again on the same folder and
    port is the same server to its clients); `count_after_ms` is how long a
    repeated line stays away before its count is printed."""

    def __init__(self, address="127.0.0.1", launcher=(), data=None, port=0, count_after_ms=None):
        extra = ["--port", str(port)] if port else []
        if data:
            extra += ["--data", data]
        if count_after_ms is not None:
            extra += ["--count-after", str(count_after_ms)]
        self.proc = subprocess.Popen(
            [*launcher, FAKE_CLOUD, "--address", address, *extra], stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, encoding="utf-8")
        self.base_url = self.proc.stdout.readline().strip()
        if not self.base_url.startswith("http://%s:" % address):
            raise RuntimeError("fake-cloud did not start: " + self.base_url)
        self.port = int(self.base_url.rsplit(":", 1)[1])
        self.log = queue.Queue()
        self.seen = []  # every log line so far, whether waited for or not
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for line in self.proc.stderr:
            self.seen.append(line.rstrip("\n"))
            self.log.put(line.rstrip("\n"))

    def wait_log(self, pattern, timeout=10):
        """The first log line (from now on) that matches."""
        deadline = time.monotonic() + timeout
        regex = re.compile(pattern)
        while True:
            line = self.log.get(timeout=max(0.0, deadline - time.monotonic()))
            if regex.search(line):
                return line

    def email_code(self, email, timeout=10):
        pattern = r"e-mail code for " + re.escape(email) + r": (\d+)"
        return re.search(pattern, self.wait_log(pattern, timeout)).group(1)

    def command(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def push(self, email, text):
        self.proc.stdin.write("push %s %s\n" % (email, text))
        self.proc.stdin.flush()

    def push_to_device(self, device_id, text):
        self.proc.stdin.write("push-device %s %s\n" % (device_id, text))
        self.proc.stdin.flush()

    def stop(self):
        # The server ends once the request in hand is done: room for a new
        # upload of 384 MiB, zero-filled in memory, took up to 30 s of a
        # busy machine after the two-window test's last send.
        self.proc.stdin.close()
        self.proc.wait(timeout=120)
        self.proc.stdout.close()
        self.proc.stderr.close()

    def kill(self):
        """Ends the server at once, as a crash would: nothing is closed in order."""
        kill_now(self.proc)


class CloudCase(unittest.TestCase):
    """A headless-host in a sandbox beside a running fake-cloud."""

    def setUp(self):
        self.box = Sandbox()
        self.cloud = FakeCloudProcess()
        self.host = Host(self.box)

    def tearDown(self):
        self.host.close(timeout=60)
        self.cloud.stop()
        self.box.cleanup()

    def ok(self, cmd, args=None):
        answer = self.host.call(cmd, args)
        self.assertIn("ok", answer, f"{cmd}: {answer}")
        return answer["ok"]

    def err(self, cmd, args=None):
        answer = self.host.call(cmd, args)
        self.assertIn("err", answer, f"{cmd}: {answer}")
        return answer["err"]

    def sign_in(self):
        self.ok("register", {"serverUrl": self.cloud.base_url, "email": "me@example.com",
                             "password": "pw-123456"})
        self.ok("login", {"serverUrl": self.cloud.base_url, "email": "me@example.com",
                          "password": "pw-123456"})
