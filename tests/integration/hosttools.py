"""Starts headless-host in private folders and talks to it in JSON lines."""
import json
import os
import shutil
import subprocess
import tempfile
import threading
import queue

HOST = os.environ.get("HEADLESS_HOST", "build/bin/headless-host")


class Sandbox:
    """A private HOME and XDG folders; no Secret Service on the bus."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="tessaro-it-")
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
    """A running headless-host whose output lines are read on a thread."""

    def __init__(self, sandbox, **env):
        self.proc = subprocess.Popen(
            [HOST], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=sandbox.env(**env), text=True, encoding="utf-8")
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


def run_to_end(sandbox, stdin_text="", timeout=30, **env):
    """Runs headless-host with the given input and returns (code, stdout, stderr)."""
    done = subprocess.run([HOST], input=stdin_text, capture_output=True, text=True,
                          env=sandbox.env(**env), timeout=timeout, encoding="utf-8")
    return done.returncode, done.stdout, done.stderr
