"""A folder of small files sent through the program, as the page sends a
dropped folder: one `send_file` call per file, all written at once. Runs in
the network namespace this process is in (bench/run-lan-folder makes it with
`unshare --net`), with the cores and fake-cloud of bench/lan_program.py:
two headless-host cores of one account finding each other by multicast DNS
on loopback, every file in tmpfs.

Each run has three parts, each on a fresh fake-cloud (its registration of a
file looks through every file it holds, so a server that kept the files of
the parts before would make each part slower than the last):
- direct: once the sender knows the receiver as a LAN peer (a probe file went
  directly), all FILES `send_file` calls with sendToDevices true; the time
  from writing the first call to reading the last receive-complete of the
  folder on the receiver, per file. A file went directly when its job's
  "send-complete" says `direct: true` and the receiver reported
  "receive-complete" with transfer id "lan:NAME"; one that the receiver got
  from a cloud download went through the cloud. Afterwards the driver waits
  until the receiver has been told of every direct file's archived record
  (the upload that follows each direct send), so that failed archives count.
- cloud: the same with sendToDevices false (only the upload to the server):
  from the first call to the last "send-complete", per file. An untimed
  upload of such a folder comes first: the first one after the direct parts
  is up to twice as slow as the next, even for the same build.
- replay: bench_cloud_replay makes the requests of the same uploads on one
  kept-alive connection, one after another: the fake cloud's own time.
The fake cloud's request lines of the cloud part and of the replay are
counted by kind, so the report shows that both made the same requests.

With RECEIPTS set (a count, such as 100000), each run is instead one part per
build on a long history of direct receptions: once the cores have found each
other, the receiver is closed, its record of files received directly is
seeded with RECEIPTS receipts (each file in place: a sparse file in one
folder shared by all parts), and it is started again. Measured on the
receiving process: the time from its start to the log line of its LAN
service (which reads the record first) and the processor time until then;
its memory (VmRSS) then, after the FILES-file burst and at its peak
(VmHWM); the bytes it wrote during the burst (/proc/PID/io: write_bytes,
which tmpfs leaves at 0, and wchar, every byte handed to a write, the
events on its standard output and its log included) against the files'
own bytes; and, once it has been closed, how many of the seeded and of the
burst's receipts its record holds.

Given several builds, each gets cores of its own for each part, and the
builds take turns within every run, in the opposite order every other run.
Lines are prefixed with the build's number (0 for the first); fake-cloud,
bench_cloud_replay and the untimed upload's cores come from the last BIN_DIR.

Usage (inside a private network namespace, as root):
  python3 lan_folder.py FILES SIZE RUNS BIN_DIR [BIN_DIR...]
Its files go in a new folder in WORK_DIR (/dev/shm by default). SIGTERM and
SIGHUP end it as Ctrl-C does: every core and server it started is closed and
its folder removed. run-lan-folder also makes it the first process of a PID
namespace of its own, so that whatever an interrupted start leaves behind
ends with it, and removes WORK_DIR after that.
"""
import collections
import datetime
import hashlib
import json
import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from lan_program import Bench, Host, HostEnded, end_process, setup_loopback

REQUEST_LINE = re.compile(r"\b(GET|POST|PUT|PATCH|DELETE|HEAD) (/\S*)")
REPEATS = re.compile(r"\((\d+) more times?\)$")
UUID = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")


def log(text):
    print(text, file=sys.stderr, flush=True)


class Cloud:
    """fake-cloud --bench, its request lines kept in a file."""

    def __init__(self, binary, root):
        self.log_path = os.path.join(root, "fake-cloud.log")
        self.log_file = open(self.log_path, "wb")
        self.proc = subprocess.Popen([binary, "--bench"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.log_file, text=True)
        self.url = self.proc.stdout.readline().strip()
        words = self.proc.stdout.readline().split()
        if not self.url or len(words) != 4 or words[0] != "session":
            raise RuntimeError("fake-cloud did not start")
        self.token = words[2]

    def log_offset(self):
        self.log_file.flush()
        return os.path.getsize(self.log_path)

    def requests_since(self, offset):
        """The request lines written after `offset`, counted by method and
        path, with ids as {id} and without the query."""
        with open(self.log_path, "rb") as f:
            f.seek(offset)
            text = f.read().decode("utf-8", "replace")
        kinds = collections.Counter()
        for line in text.splitlines():
            request = REQUEST_LINE.search(line)
            if not request:
                continue
            # fake-cloud folds a run of the same line: the line once, then
            # "LINE (N more times)" for its repeats.
            more = REPEATS.search(line)
            method, target = request.groups()
            kinds[method + " " + UUID.sub("{id}", target.split("?")[0])] += (
                int(more.group(1)) if more else 1)
        return kinds

    def close(self):
        end_process(self.proc)
        self.log_file.close()


class World:
    """A fresh fake-cloud and, unless only the server is asked for, a fresh
    pair of cores of one build signed in to it."""

    # Not fake-cloud's own benchmark account (bench@example.com), which the
    # replay uses.
    def __init__(self, root, cloud_bin, bin_dir=None, email="bench@example.org"):
        os.makedirs(root)
        self.root = root
        self.bench = None
        self.cloud = Cloud(cloud_bin, root)
        try:
            if bin_dir:
                self.bench = Bench(bin_dir, os.path.join(root, "cores"), self.cloud.url, email)
        except BaseException:
            self.cloud.close()
            raise

    def close(self, requests_after=None):
        """Ends the processes and removes the folders; given an offset of the
        server's log, first counts its request lines after it."""
        try:
            if self.bench:
                self.bench.close()
        finally:
            self.cloud.close()
            kinds = None
            if requests_after is not None:
                kinds = self.cloud.requests_since(requests_after)
            shutil.rmtree(self.root, ignore_errors=True)
        return kinds


def make_folder(folder, count, size):
    """COUNT files of SIZE random bytes; their names, in order."""
    os.makedirs(folder)
    width = len(str(count))
    names = ["file-%0*d.bin" % (width, i + 1) for i in range(count)]
    for name in names:
        with open(os.path.join(folder, name), "wb") as f:
            f.write(os.urandom(size))
    return names


def send_all(host, folder, names, to_devices):
    """Writes one send_file call per file in one go; the time before the
    write and the names by command id."""
    lines = []
    by_id = {}
    for name in names:
        host.next_id += 1
        by_id[host.next_id] = name
        lines.append(json.dumps({"id": host.next_id, "cmd": "send_file",
                                 "args": {"path": os.path.join(folder, name), "folderId": None,
                                          "sendToDevices": to_devices}}) + "\n")
    data = "".join(lines).encode()
    start = time.monotonic()
    host.proc.stdin.write(data)
    host.proc.stdin.flush()
    return start, by_id


def read_until(host, done, handle, deadline):
    """Hands every line of HOST to handle(at, msg) until done() holds, the
    deadline has passed or HOST has ended (its `ended` then holds)."""
    while not done():
        left = deadline - time.monotonic()
        if left <= 0:
            return
        try:
            at, msg = host.next_line(min(left, 1.0))
        except queue.Empty:
            continue
        except HostEnded:
            host.ended = True
            return
        handle(at, msg)


def read_waiting(host, handle):
    """Hands HOST's lines that have been read already to handle(at, msg)."""
    while True:
        try:
            at, msg = host.lines.get_nowait()
        except queue.Empty:
            return
        if msg is not None:
            handle(at, msg)


class SenderEnds:
    """The ends of the sender's jobs by file name: "send-complete" with the
    time it was read, or the failure (an answer with an error, or
    "send-failed" before any completion); "send-failed" after a direct
    "send-complete" is a failed archive."""

    def __init__(self, by_id, names):
        self.by_id, self.names = by_id, names
        self.completes, self.failures, self.archive_failures = {}, {}, set()

    def handle(self, at, msg):
        if msg.get("id") in self.by_id and "ok" not in msg:
            self.failures[self.by_id[msg["id"]]] = msg.get("err")
        event = msg.get("event")
        name = msg.get("payload", {}).get("name") if event else None
        if name not in self.names:
            return
        if event == "send-complete":
            self.completes[name] = (at, msg["payload"])
        elif event == "send-failed":
            if name in self.completes:
                self.archive_failures.add(name)
            else:
                self.failures[name] = msg["payload"].get("error")

    def all_ended(self):
        return all(n in self.completes or n in self.failures for n in self.names)


def direct_part(bench, names, folder, timeout):
    """The folder sent to the account's devices: the figures of one run."""
    bench.sender.drop_kept()
    bench.receiver.drop_kept()
    wanted = set(names)
    start, by_id = send_all(bench.sender, folder, names, True)
    deadline = start + timeout
    ends = SenderEnds(by_id, wanted)
    read_until(bench.sender, ends.all_ended, ends.handle, deadline)

    lan, through_cloud, records, receive_failures = {}, {}, set(), {}

    def handle(at, msg):
        event = msg.get("event")
        payload = msg.get("payload", {})
        name = payload.get("name")
        if name not in wanted:
            return
        if event == "receive-complete":
            transfer = str(payload.get("transfer_id"))
            if transfer == "lan:" + name:
                lan.setdefault(name, at)
            elif payload.get("direct"):
                records.add(name)  # the server's record of a file received directly
            else:
                through_cloud.setdefault(name, at)
        elif event == "receive-failed":
            receive_failures[name] = payload.get("error")

    def ended(name):
        return (name in lan or name in through_cloud or name in receive_failures
                or name in ends.failures)

    read_until(bench.receiver, lambda: all(ended(n) for n in wanted), handle, deadline)
    arrivals = list(lan.values()) + list(through_cloud.values())
    end = max(arrivals) if arrivals else time.monotonic()
    # The archive that follows every direct send: the receiver is told of
    # its record; a failed one ends the sender's job with "send-failed".
    read_until(bench.receiver, lambda: all(n in records for n in lan), handle,
               time.monotonic() + 60 + 0.1 * len(names))
    read_waiting(bench.sender, ends.handle)
    direct = [n for n in names
              if n in lan and n in ends.completes and ends.completes[n][1].get("direct")]
    return {
        "ms_per_file": (end - start) * 1e3 / len(names),
        "direct": len(direct),
        "cloud": sum(1 for n in names if n in through_cloud),
        "failed": sum(1 for n in names if n in ends.failures or n in receive_failures),
        "missing": sum(1 for n in names if not ended(n)),
        "archived": sum(1 for n in lan if n in records),
        "archive_failed": len(ends.archive_failures),
        "cores_ended": sum(1 for host in (bench.sender, bench.receiver)
                           if getattr(host, "ended", False)),
    }


def cloud_part(bench, names, folder, timeout):
    """The folder uploaded to the server only: the figures of one run."""
    bench.sender.drop_kept()
    wanted = set(names)
    start, by_id = send_all(bench.sender, folder, names, False)
    ends = SenderEnds(by_id, wanted)
    read_until(bench.sender, ends.all_ended, ends.handle, start + timeout)
    end = max((at for at, _ in ends.completes.values()), default=time.monotonic())
    return {
        "ms_per_file": (end - start) * 1e3 / len(names),
        "done": len(ends.completes),
        "failed": len(ends.failures),
        "missing": sum(1 for n in names if n not in ends.completes and n not in ends.failures),
    }


def read_record(app_dir):
    """The receipts a record of direct receptions holds: "direct_received.json",
    then the whole lines of "direct_received.journal" over it (a build
    without a journal has none)."""
    receipts = {}
    try:
        with open(os.path.join(app_dir, "direct_received.json"), "rb") as f:
            receipts.update(json.loads(f.read()))
    except (FileNotFoundError, ValueError):
        pass
    try:
        with open(os.path.join(app_dir, "direct_received.journal"), "rb") as f:
            for line in f.read().split(b"\n")[:-1]:
                try:
                    receipts.update(json.loads(line))
                except ValueError:
                    pass
    except FileNotFoundError:
        pass
    return receipts


def seed_folder(folder, count):
    """COUNT sparse files of 10 KiB (no data pages in tmpfs); receipts for
    them by made-up digests."""
    os.makedirs(folder)
    receipts = {}
    for n in range(count):
        path = os.path.join(folder, "seeded-%07d.bin" % n)
        with open(path, "wb") as f:
            f.truncate(10240)
        receipts[hashlib.sha256(path.encode()).hexdigest()] = path
    return receipts


def proc_figures(pid):
    """VmRSS and VmHWM in MB, write_bytes and wchar, and the processor
    seconds of a process."""
    figures = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                figures[key] = int(value.split()[0]) / 1024
    with open("/proc/%d/io" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("write_bytes", "wchar"):
                figures[key] = int(value)
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    figures["cpu"] = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    return figures


def log_line_time(log_dir, text, nth, timeout):
    """The time stamp (Unix seconds) of the NTH log line that holds TEXT."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        lines = []
        for name in sorted(os.listdir(log_dir)) if os.path.isdir(log_dir) else []:
            with open(os.path.join(log_dir, name), encoding="utf-8", errors="replace") as f:
                lines += [line for line in f if text in line]
        if len(lines) >= nth:
            stamp = datetime.datetime.strptime(lines[nth - 1].split()[0], "%Y-%m-%dT%H:%M:%S.%fZ")
            return stamp.replace(tzinfo=datetime.timezone.utc).timestamp()
        time.sleep(0.01)
    raise RuntimeError("no log line %r" % text)


def receipts_part(world, bin_dir, seeded, names, folder, timeout):
    """A burst of files to a receiver started again on SEEDED receipts: the
    figures of one run."""
    bench = world.bench
    app_dir = os.path.join(bench.receiver.root, "data", "com.quirn.tessaro")
    bench.receiver.close()
    record = read_record(app_dir)
    record.update(seeded)
    with open(os.path.join(app_dir, "direct_received.json"), "w", encoding="utf-8") as f:
        # In key order, as the program writes it.
        json.dump(record, f, separators=(",", ":"), sort_keys=True)
    started = time.time()
    bench.receiver = Host(os.path.join(bin_dir, "headless-host"), bench.root, "receiver")
    ready = log_line_time(os.path.join(app_dir, "logs"), "LAN 直连服务已启动", 2, 120)
    at_ready = proc_figures(bench.receiver.proc.pid)
    bench.until_direct()
    before = proc_figures(bench.receiver.proc.pid)
    figures = direct_part(bench, names, folder, timeout)
    after = proc_figures(bench.receiver.proc.pid)
    bench.receiver.close()
    kept = read_record(app_dir)
    burst = set()
    for name in names:
        with open(os.path.join(folder, name), "rb") as f:
            burst.add(hashlib.sha256(f.read()).hexdigest())
    files_bytes = sum(os.path.getsize(os.path.join(folder, n)) for n in names)
    figures.update({
        "start_ms": (ready - started) * 1e3,
        "start_cpu_ms": at_ready["cpu"] * 1e3,
        "rss_mb_ready": at_ready["VmRSS"],
        "rss_mb_after": after["VmRSS"],
        "hwm_mb": after["VmHWM"],
        "write_bytes_per_file_byte": (after["write_bytes"] - before["write_bytes"]) / files_bytes,
        "wchar_per_file_byte": (after["wchar"] - before["wchar"]) / files_bytes,
        "seeded": len(seeded),
        "seeded_kept": sum(1 for sha in seeded if sha in kept),
        "burst_kept": sum(1 for sha in burst if sha in kept),
    })
    return figures


def turns_of(run, bin_dirs):
    """The builds by number in the order they take their turns in RUN: they
    swap places every run, so that neither always follows the same part."""
    turns = list(enumerate(bin_dirs))
    if run % 2 == 0:
        turns.reverse()
    return turns


def receipts_main(receipts, files, size, runs, bin_dirs, root, open_world, close_world):
    seeded = seed_folder(os.path.join(root, "seeded"), receipts)
    timeout = 120 + 0.2 * files
    for run in range(1, runs + 1):
        for n, bin_dir in turns_of(run, bin_dirs):
            world = open_world("receipts-%d-%d" % (run, n), bin_dir)
            world.bench.until_direct()
            folder = os.path.join(world.root, "folder")
            names = make_folder(folder, files, size)
            report("%d receipts run %d" % (n, run),
                   receipts_part(world, bin_dir, seeded, names, folder, timeout))
            close_world(world)


def kinds_text(kinds, files):
    return ", ".join("%s %.2f" % (k, v / files) for k, v in sorted(kinds.items()))


def report(prefix, figures):
    """One result line, on standard output for the script and on standard
    error for whoever watches."""
    line = prefix + " " + " ".join(
        "%s %s" % (k, ("%.3f" % v) if isinstance(v, float) else v) for k, v in figures.items())
    print(line, flush=True)
    log(line)


def main():
    files, size, runs = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    bin_dirs = sys.argv[4:]
    cloud_bin = os.path.join(bin_dirs[-1], "fake-cloud")
    replay_bin = os.path.join(bin_dirs[-1], "bench_cloud_replay")
    timeout = 120 + 0.2 * files
    setup_loopback()
    root = tempfile.mkdtemp(prefix="tessaro-bench-folder-",
                            dir=os.environ.get("WORK_DIR", "/dev/shm"))
    worlds = []

    def open_world(name, bin_dir=None):
        world = World(os.path.join(root, name), cloud_bin, bin_dir)
        worlds.append(world)
        return world

    def close_world(world, requests_after=None):
        worlds.remove(world)
        return world.close(requests_after)

    try:
        receipts = int(os.environ.get("RECEIPTS") or "0")
        if receipts:
            receipts_main(receipts, files, size, runs, bin_dirs, root, open_world, close_world)
            return
        for run in range(1, runs + 1):
            turns = turns_of(run, bin_dirs)
            for n, bin_dir in turns:
                world = open_world("direct-%d-%d" % (run, n), bin_dir)
                began = time.monotonic()
                world.bench.until_direct()
                log("run %d, build %d: the receiver is a LAN peer after %.1f s"
                    % (run, n, time.monotonic() - began))
                folder = os.path.join(world.root, "folder")
                names = make_folder(folder, files, size)
                report("%d direct run %d" % (n, run), direct_part(world.bench, names, folder, timeout))
                close_world(world)
            # Untimed: the first upload of a folder after the direct parts
            # takes up to twice as long, whichever build makes it.
            world = open_world("settle-%d" % run, bin_dirs[-1])
            folder = os.path.join(world.root, "folder")
            settle = cloud_part(world.bench, make_folder(folder, files, size), folder, timeout)
            log("run %d, untimed upload: %.3f ms a file" % (run, settle["ms_per_file"]))
            close_world(world)
            for n, bin_dir in turns:
                world = open_world("cloud-%d-%d" % (run, n), bin_dir)
                folder = os.path.join(world.root, "folder")
                names = make_folder(folder, files, size)
                offset = world.cloud.log_offset()
                report("%d cloud run %d" % (n, run), cloud_part(world.bench, names, folder, timeout))
                kinds = close_world(world, offset)
                print("%d cloud requests per file: %s" % (n, kinds_text(kinds, files)), flush=True)
            world = open_world("replay-%d" % run)
            offset = world.cloud.log_offset()
            replayed = subprocess.run([replay_bin, world.cloud.url, world.cloud.token, str(files),
                                       str(size)], capture_output=True, text=True, check=True)
            report("replay run %d" % run, {"ms_per_file": float(replayed.stdout.split()[-1])})
            kinds = close_world(world, offset)
            print("replay requests per file: %s" % kinds_text(kinds, files), flush=True)
    finally:
        for world in list(worlds):
            world.close()
        shutil.rmtree(root, ignore_errors=True)


def stop(signum, frame):
    # Once: the clean-up that follows must not be cut short by the next one.
    for one in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(one, signal.SIG_IGN)
    raise KeyboardInterrupt()


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGHUP, stop)
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(130)
