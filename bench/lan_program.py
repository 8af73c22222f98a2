"""Direct transfers through the program: two headless-host cores of one account
in the network namespace this process runs in (bench/run-lan-program makes it
with `unshare --net`), finding each other by multicast DNS on loopback, with
fake-cloud on loopback as their server. Every file lives in tmpfs, or in
WORK_DIR when it is set (a folder on a disk, say).

For each large run it prints the data phase (the sender's first "direct"
progress event to the receiver's "receive-complete") and the whole send
(`send_file` to "receive-complete"); for each small run the whole send. Times
are taken when this driver reads the event lines, which is when a user of the
core would see them.

Given several builds, each gets a pair of cores under an account of its own
(all pairs running at once, so that none delivers to another's), and their
sends take turns: run 1 of every build, then run 2, and so on, so that the
builds share whatever else the machine is doing. Lines are prefixed with the
build's number (0 for the first).

Usage (inside a private network namespace, as root):
  python3 lan_program.py MIB RUNS SMALL_RUNS BIN_DIR [BIN_DIR...]
fake-cloud comes from the first BIN_DIR. With LIBRARY_BENCH set to the path of
bench_lan_transfer, each large run of the builds is preceded by one of the
library path on the same size, its line prefixed "library". HOST_WRAP_SENDER and
HOST_WRAP_RECEIVER, when set, go in front of that host's command (a profiler
such as `strace -c -f -o FILE` or `perf record -g -o FILE --`).
"""
import hashlib
import json
import os
import queue
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

PASSWORD = "bench-password"
JOB_ID = re.compile(rb'"job_id":"([^"]*)"')
SMALL = 1 << 20


def setup_loopback():
    for cmd in (["ip", "link", "set", "lo", "up"],
                ["ip", "link", "set", "lo", "multicast", "on"],
                ["ip", "route", "add", "224.0.0.0/4", "dev", "lo"]):
        subprocess.run(cmd, check=True)


def end_process(proc):
    """Closes the standard input of a child that ends when it closes, and
    waits for it; after 30 s, or when the close fails, kills it."""
    try:
        proc.stdin.close()
        proc.wait(timeout=30)
    except Exception:
        proc.kill()
        proc.wait()


class HostEnded(RuntimeError):
    """The core's output closed: it has ended, or crashed."""


class Host:
    """One headless-host in folders of its own; every output line is stamped
    with the time it was read."""

    def __init__(self, binary, root, name):
        self.root = os.path.join(root, name)
        self.home = os.path.join(self.root, "home")
        # A core started again on the same folders keeps them.
        os.makedirs(self.home, exist_ok=True)
        env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
        env.update(HOME=self.home, XDG_DATA_HOME=os.path.join(self.root, "data"),
                   XDG_CONFIG_HOME=os.path.join(self.root, "config"),
                   XDG_DOWNLOAD_DIR=os.path.join(self.home, "Downloads"),
                   DBUS_SESSION_BUS_ADDRESS="unix:path=" + os.path.join(self.root, "no-bus"),
                   NO_COLOR="1")
        wrap = os.environ.get("HOST_WRAP_" + name.upper(), "").split()
        self.proc = subprocess.Popen(wrap + [binary], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        self.lines = queue.Queue()
        self.kept = []
        self.next_id = 0
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        # A transfer writes thousands of progress lines a second. Parsing them
        # all here would make this reader, not the core, set the pace at which
        # the lines after them are seen: only the first "direct" progress
        # line of each job is kept, the others are read and dropped.
        seen_direct = set()
        for line in self.proc.stdout:
            at = time.monotonic()
            if line.startswith(b'{"event":"receive-progress"'):
                continue
            if line.startswith(b'{"event":"send-progress"'):
                job = JOB_ID.search(line)
                if b'"phase":"direct"' not in line or not job or job.group(1) in seen_direct:
                    continue
                seen_direct.add(job.group(1))
            self.lines.put((at, json.loads(line)))
        self.lines.put((time.monotonic(), None))

    def next_line(self, timeout):
        at, msg = self.lines.get(timeout=timeout)
        if msg is None:
            self.lines.put((at, None))  # every later read learns it too
            raise HostEnded("headless-host ended")
        return at, msg

    def call(self, cmd, args=None, timeout=60):
        self.next_id += 1
        my_id = self.next_id
        self.proc.stdin.write((json.dumps({"id": my_id, "cmd": cmd, "args": args or {}}) +
                               "\n").encode())
        self.proc.stdin.flush()
        while True:
            at, msg = self.next_line(timeout)
            if msg.get("id") == my_id:
                if "ok" not in msg:
                    raise RuntimeError("%s: %s" % (cmd, msg))
                return msg["ok"]
            self.kept.append((at, msg))

    def wait_event(self, accept, timeout=120):
        """The first event (kept earlier or read now) for which accept(name,
        payload) holds, with the time it was read."""
        for i, (at, msg) in enumerate(self.kept):
            if "event" in msg and accept(msg["event"], msg["payload"]):
                del self.kept[i]
                return at, msg
        deadline = time.monotonic() + timeout
        while True:
            at, msg = self.next_line(max(0.01, deadline - time.monotonic()))
            if "event" in msg and accept(msg["event"], msg["payload"]):
                return at, msg
            if "event" in msg:
                self.kept.append((at, msg))

    def drop_kept(self):
        self.kept = []

    def close(self):
        end_process(self.proc)


def write_random(path, size):
    digest = hashlib.sha256()
    with open(path, "wb") as f:
        left = size
        while left:
            block = os.urandom(min(left, 1 << 20))
            f.write(block)
            digest.update(block)
            left -= len(block)
    return digest.hexdigest()


class Bench:
    """One build's pair of cores, signed in to an account of its own."""

    def __init__(self, bin_dir, root, url, email):
        self.root = root
        binary = os.path.join(bin_dir, "headless-host")
        self.sender = Host(binary, root, "sender")
        self.receiver = Host(binary, root, "receiver")
        self.sender.call("register", {"serverUrl": url, "email": email, "password": PASSWORD})
        for host in (self.sender, self.receiver):
            host.call("login", {"serverUrl": url, "email": email, "password": PASSWORD})
            host.wait_event(lambda name, p: name == "ws-status" and p == {"connected": True})
        self.outbox = os.path.join(root, "outbox")
        os.makedirs(self.outbox)
        self.inbox = os.path.join(self.receiver.home, "Downloads", "Parlaneo")
        self.archived = {}

    def close(self):
        for host in (self.sender, self.receiver):
            host.close()

    def send(self, path, name, sha):
        """One send to the account's devices: (send_file written, first direct
        progress read, receive-complete read, whether it went directly)."""
        start = time.monotonic()
        job = self.sender.call("send_file", {"path": path, "folderId": None,
                                             "sendToDevices": True})
        first = None
        direct = False
        while True:
            at, msg = self.sender.wait_event(
                lambda n, p: n in ("send-progress", "send-complete", "send-failed")
                and p.get("job_id") == job)
            if msg["event"] == "send-progress":
                if msg["payload"]["phase"] == "direct" and first is None:
                    first = at
                continue
            if msg["event"] == "send-failed":
                raise RuntimeError("send failed: %s" % msg["payload"])
            direct = bool(msg["payload"].get("direct"))
            break
        done = None
        if direct:
            done, got = self.receiver.wait_event(
                lambda n, p: n in ("receive-complete", "receive-failed")
                and p.get("transfer_id") == "lan:" + name)
            if got["event"] != "receive-complete":
                raise RuntimeError("receive failed: %s" % got["payload"])
        self.await_archive(sha)
        self.receiver.drop_kept()
        self.sender.drop_kept()
        for entry in os.listdir(self.inbox) if os.path.isdir(self.inbox) else []:
            # A download of a send that went through the cloud may still be
            # renaming its temporary file.
            try:
                os.remove(os.path.join(self.inbox, entry))
            except FileNotFoundError:
                pass
        return start, first, done, direct

    def await_archive(self, sha):
        """Waits until the server holds one more archived transfer of this
        content, so that no upload of one run overlaps the next."""
        want = self.archived.get(sha, 0) + 1
        deadline = time.monotonic() + 600
        while True:
            records = self.sender.call("list_transfers", {"direction": "sent"})
            have = sum(1 for r in records
                       if r["sha256"] == sha and r["file_status"] == "archived")
            if have >= want:
                self.archived[sha] = have
                return
            if time.monotonic() > deadline:
                raise RuntimeError("the transfer was never archived")
            time.sleep(0.05)

    def file(self, name, size):
        path = os.path.join(self.outbox, name)
        return path, write_random(path, size)

    def until_direct(self):
        """Discovery has no event: small files go until one arrives directly."""
        path, sha = self.file("probe.bin", 64)
        for _ in range(600):
            _, _, _, direct = self.send(path, "probe.bin", sha)
            if direct:
                return
            time.sleep(0.1)
        raise RuntimeError("the cores never found each other")


def main():
    mib, runs, small_runs = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    bin_dirs = sys.argv[4:]
    library = os.environ.get("LIBRARY_BENCH")
    setup_loopback()
    root = tempfile.mkdtemp(prefix="tessaro-bench-program-",
                            dir=os.environ.get("WORK_DIR", "/dev/shm"))
    # In its benchmark mode fake-cloud keeps no request bodies.
    cloud = subprocess.Popen([os.path.join(bin_dirs[0], "fake-cloud"), "--bench"],
                             stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    url = cloud.stdout.readline().strip()
    benches = []
    try:
        for n, bin_dir in enumerate(bin_dirs):
            benches.append(Bench(bin_dir, os.path.join(root, str(n)), url,
                                 "bench%d@example.com" % n))
        for bench in benches:
            bench.until_direct()
        for name, size, count in (("large.bin", mib << 20, runs), ("small.bin", SMALL, small_runs)):
            files = []
            for bench in benches:
                path, sha = bench.file(name, size)
                bench.send(path, name, sha)  # the first send also uploads the content
                files.append((path, sha))
            for _ in range(count):
                if name == "large.bin" and library:
                    # The library path on the same size, in turn with the builds.
                    lines = subprocess.run([library, str(mib)], capture_output=True, text=True,
                                           env=dict(os.environ, TMPDIR="/dev/shm"),
                                           check=True).stdout.splitlines()
                    print("library " + next(l for l in lines if l.startswith("direct (")))
                for n, bench in enumerate(benches):
                    path, sha = files[n]
                    start, first, done, direct = bench.send(path, name, sha)
                    if not direct:
                        raise RuntimeError("a measured send did not go directly")
                    if name == "large.bin":
                        print("%d large data phase MB/s %.1f" % (n, size / 1e6 / (done - first)))
                        print("%d large whole ms %.2f" % (n, (done - start) * 1e3))
                    else:
                        print("%d small whole ms %.2f" % (n, (done - start) * 1e3))
                    sys.stdout.flush()
            for path, _ in files:
                os.remove(path)
    finally:
        for bench in benches:
            bench.close()
        cloud.stdin.close()
        cloud.wait(timeout=30)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
