"""Bursts of large files sent directly over a local network shaped to 1 Gbit/s,
as when a user drops a folder of twelve 96 MiB files on the window: every
`send_file` call goes out first, then the twelve sends run at once. A sender
keeps at most 8 connections to one device; the other sends wait for a turn.
The devices are headless-hosts in network namespaces of the test's own, each
host's link shaped by a token bucket; fake-cloud runs beside the sender.

- One receiver at the other end of a veth pair: every file arrives directly
  and whole, and the server archives each as delivered directly.
- Two receivers behind a bridge: both receive every file directly.
- A receiver that stops reading (SIGSTOP) once eight files stream to it: the
  four sends that wait for a turn wait as long as the eight stuck ones are
  within their own limit of a data frame (20 s without bytes), then give up
  with them, without a connection of their own; every file is archived as
  relayed.

The figures are printed; the checks only await outcomes and their order
(needs root, `tc` and its token bucket; skipped otherwise)."""
import collections
import datetime
import hashlib
import os
import shutil
import signal
import tempfile
import time
import unittest

import netns
from hosttools import Device, FakeCloudProcess, events_until, poll, wait_event

EMAIL = "shaped@example.com"
PASSWORD = "pw-shaped-link"
LINK = netns.token_bucket("1gbit", "256kb", "50ms")
MIB = 1 << 20
FILES, FILE_MIB = 12, 96
RUNNING = 8  # a sender's connections to one device at once
DELIVERED = "局域网直传成功"  # the sender's log line of a direct delivery
FRAME_LIMIT = 20  # seconds a sender waits for a data frame to go
# The sender's errors of a send that gave up on a stuck device: one that streamed, by
# its frame limit, and one that waited for a turn and never connected.
FRAME_TIMED_OUT = "error=协议错误: 发送超时"
NOT_REACHED = "error=协议错误: 连接超时"
PATIENCE = 300  # seconds; only against a hang, no step comes near it
# The devices' and the server's folders, and with them the files, are kept in
# memory where the machine's tmpfs has room for four copies of a burst (the
# sender's, two receivers' and the server's) and the machine the memory, with
# some to spare for the programs: the disk would measure itself, not the link.
MEMORY = "/dev/shm"
MEMORY_NEEDED = 4 * FILES * (FILE_MIB + 1) * MIB
MEMORY_SPARE = 2 << 30
SCRATCH_PREFIX = "tessaro-shaped-"

BurstFile = collections.namedtuple("BurstFile", "name path sha256")


def available_memory():
    """Bytes the machine can give without swapping (MemAvailable)."""
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024
    return 0


def make_scratch():
    """A folder of this run for the devices' and the server's folders, in
    memory when there is room (see MEMORY_NEEDED), else None: the temporary
    folder. Such folders of earlier runs whose process has ended (killed by a
    time-out, for example) are removed first."""
    if not os.access(MEMORY, os.W_OK):
        return None
    for name in os.listdir(MEMORY):
        owner = name[len(SCRATCH_PREFIX):]
        if name.startswith(SCRATCH_PREFIX) and owner.isdigit() and not netns.alive(int(owner)):
            shutil.rmtree(os.path.join(MEMORY, name), ignore_errors=True)
    room = os.statvfs(MEMORY)
    if (room.f_bavail * room.f_frsize < MEMORY_NEEDED
            or available_memory() < MEMORY_NEEDED + MEMORY_SPARE):
        return None
    folder = os.path.join(MEMORY, SCRATCH_PREFIX + str(os.getpid()))
    os.makedirs(folder, exist_ok=True)
    return folder


def write_burst(folder):
    """FILES files of FILE_MIB MiB each behind a header of their own, all made
    of one random MiB; their names, paths and SHA-256 digests."""
    block = os.urandom(MIB)
    files = []
    for i in range(FILES):
        name = "shaped-%02d.bin" % i
        header = name.encode() + os.urandom(32)
        digest = hashlib.sha256(header)
        path = os.path.join(folder, name)
        with open(path, "wb") as f:
            f.write(header)
            for _ in range(FILE_MIB):
                f.write(block)
                digest.update(block)
        files.append(BurstFile(name, path, digest.hexdigest()))
    return files


def file_sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(8 * MIB):
            digest.update(chunk)
    return digest.hexdigest()


def first_of_each(events, jobs, matches):
    """The jobs in the order of their first event that `matches`, with it."""
    firsts = {}
    for msg in events:
        job = (msg["payload"] or {}).get("job_id")
        if job in jobs and job not in firsts and matches(msg):
            firsts[job] = msg
    return firsts


def is_end(msg):
    return msg["event"] in ("send-complete", "send-failed")


def log_time(line):
    """The time (seconds since the epoch) at the head of a log line, which is
    written as 2026-12-18T12:00:00.123456Z."""
    stamp = datetime.datetime.strptime(line.split()[0], "%Y-%m-%dT%H:%M:%S.%fZ")
    return stamp.replace(tzinfo=datetime.timezone.utc).timestamp()


class ShapedLinkCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        netns.remove_stale()
        why = netns.shaping_unavailable(LINK)
        if why:
            raise unittest.SkipTest(why)
        cls.scratch = make_scratch()
        if cls.scratch:
            cls.addClassCleanup(shutil.rmtree, cls.scratch, True)

    def start(self, net):
        """Shapes every link of `net`, starts fake-cloud and one device on
        each host (the sender on host 0), signs them in, and waits until the
        sender reaches every receiver directly."""
        self.addCleanup(net.remove)
        net.shape(LINK)
        # The server keeps the uploads in files of the scratch folder, so that
        # on a machine short of memory they go to the disk with the rest.
        data = tempfile.mkdtemp(prefix="tessaro-cloud-", dir=self.scratch)
        self.addCleanup(shutil.rmtree, data, True)
        self.cloud = FakeCloudProcess(address=net.addresses[0], launcher=net.launcher(0),
                                      data=data)
        self.addCleanup(self.cloud.stop)
        devices = [Device(net, side, self.scratch) for side in range(len(net.names))]
        for device in devices:
            self.addCleanup(device.box.cleanup)
            self.addCleanup(device.stop)
            device.start()
        self.sender, *self.receivers = devices
        self.sender.call("register", {"serverUrl": self.cloud.base_url, "email": EMAIL,
                                      "password": PASSWORD})
        for device in devices:
            device.call("login", {"serverUrl": self.cloud.base_url, "email": EMAIL,
                                  "password": PASSWORD})
            self.assertEqual(wait_event(device.host, ("ws-status",))["payload"],
                             {"connected": True})
            device.id = next(d["id"] for d in device.call("list_devices") if d["is_current"])

        # Discovery has no event of its own: small files are sent until each
        # receiver has taken one directly.
        tries = iter(range(1000))

        def reaches_all():
            path = os.path.join(self.sender.box.root, "probe-%d.txt" % next(tries))
            with open(path, "wb") as f:
                f.write(os.urandom(64))
            job = self.sender.call("send_file", {"path": path, "folderId": None,
                                                 "sendToDevices": True})
            done = wait_event(self.sender.host, ("send-complete", "send-failed"), "job_id", job)
            self.assertEqual(done["event"], "send-complete", done)
            reached = [any(DELIVERED in line for line in self.sender.direct_attempts(r.id))
                       for r in self.receivers]
            return True if all(reached) else None

        poll("the sender to reach every receiver directly", reaches_all, timeout=60)

    def send_burst(self):
        """Writes the files and sends them all to the account's devices, every
        call first; the jobs (job id to file)."""
        self.files = write_burst(self.sender.box.root)
        self.attempts_before = {r.id: len(self.sender.direct_attempts(r.id))
                                for r in self.receivers}
        self.began = time.monotonic()
        return {self.sender.call("send_file", {"path": f.path, "folderId": None,
                                               "sendToDevices": True}): f
                for f in self.files}

    def await_ends(self, jobs):
        """Every job's first final event, in the order they came."""
        events = events_until(self.sender.host,
                              lambda events: len(first_of_each(events, jobs, is_end)) == len(jobs),
                              timeout=PATIENCE)
        return first_of_each(events, jobs, is_end)

    def attempts_since_burst(self, receiver):
        """The sender's log lines of direct deliveries to `receiver` since the burst."""
        return self.sender.direct_attempts(receiver.id)[self.attempts_before[receiver.id]:]

    def assert_archived_as(self, path_kind):
        """Every file of the burst ends up archived on the server, recorded as
        delivered in the given way."""
        wanted = {f.sha256 for f in self.files}

        def archived():
            records = {r["sha256"]: r for r in self.sender.call("list_transfers",
                                                                {"direction": "sent"})
                       if r["sha256"] in wanted and r["file_status"] == "archived"}
            return records if len(records) == len(wanted) else None

        records = poll("every file to be archived", archived, timeout=PATIENCE, interval=0.5)
        self.assertEqual({f.name: records[f.sha256]["path_kind"] for f in self.files},
                         {f.name: path_kind for f in self.files})


class DirectBurstTest(ShapedLinkCase):
    def assert_every_file_arrives_directly(self):
        jobs = self.send_burst()
        ends = self.await_ends(jobs)
        # Every direct step is over: the sender has logged each delivery.
        reached = [sum(DELIVERED in line for line in self.attempts_since_burst(receiver))
                   for receiver in self.receivers]
        print("%d x %d MiB, directly to each of %d device(s): %s of %d"
              % (FILES, FILE_MIB, len(self.receivers), " and ".join(map(str, reached)), FILES),
              flush=True)
        relayed = sorted(jobs[job].name for job, msg in ends.items()
                         if msg["event"] != "send-complete" or not msg["payload"].get("direct"))
        self.assertEqual(relayed, [], "files that the sender did not deliver directly")
        for receiver in self.receivers:
            attempts = self.attempts_since_burst(receiver)
            self.assertEqual(len(attempts), FILES, attempts)
            self.assertTrue(all(DELIVERED in line for line in attempts), attempts)

        for receiver in self.receivers:
            for f in self.files:
                got = wait_event(receiver.host, ("receive-complete", "receive-failed"),
                                 "transfer_id", "lan:" + f.name, timeout=PATIENCE)
                self.assertEqual(got["payload"], {"direct": True, "name": f.name,
                                                  "path": receiver.downloads(f.name),
                                                  "transfer_id": "lan:" + f.name})
        took = time.monotonic() - self.began
        print("received in %.1f s: %.0f MB/s over the links"
              % (took, FILES * FILE_MIB * MIB * len(self.receivers) / took / 1e6), flush=True)
        for receiver in self.receivers:
            self.assertEqual({f.name: file_sha256(receiver.downloads(f.name)) for f in self.files},
                             {f.name: f.sha256 for f in self.files})
        self.assert_archived_as("lan_direct")

    def test_every_file_of_a_burst_reaches_a_device_directly(self):
        self.start(netns.VethPair())
        self.assert_every_file_arrives_directly()

    def test_every_file_of_a_burst_reaches_two_devices_directly(self):
        self.start(netns.Switch(3))
        self.assert_every_file_arrives_directly()


class StuckReceiverTest(ShapedLinkCase):
    def test_sends_waiting_behind_a_stuck_receiver_give_up_with_the_running_ones(self):
        self.start(netns.VethPair())
        receiver = self.receivers[0]
        pid = receiver.host.proc.pid
        self.assertEqual(os.path.basename(os.readlink("/proc/%d/exe" % pid)), "headless-host")
        jobs = self.send_burst()

        def streaming(events):
            return {msg["payload"]["transfer_id"] for msg in events
                    if msg["event"] == "receive-progress"
                    and msg["payload"]["transfer_id"].startswith("lan:shaped-")}

        events_until(receiver.host, lambda events: len(streaming(events)) >= RUNNING,
                     timeout=PATIENCE)
        os.kill(pid, signal.SIGSTOP)
        stopped = time.time()
        # Runs before the device is stopped: cleanups go last-in first-out.
        self.addCleanup(os.kill, pid, signal.SIGCONT)

        ends = self.await_ends(jobs)
        ended = time.monotonic() - self.began
        events = self.sender.host.events
        streamed = set(first_of_each(events, jobs, lambda msg: msg["event"] == "send-progress"
                                     and msg["payload"]["phase"] == "direct"))
        self.assertEqual(len(streamed), RUNNING)

        for job, msg in ends.items():
            self.assertEqual(msg["event"], "send-complete", msg)
            self.assertEqual(sorted(msg["payload"]), ["job_id", "name", "quick", "transfer_id"])
            self.assertIsInstance(msg["payload"]["transfer_id"], str)
        attempts = self.attempts_since_burst(receiver)
        self.assertEqual(len(attempts), FILES, attempts)
        self.assertFalse([line for line in attempts if DELIVERED in line], attempts)
        # The streaming sends gave up by their frame limit; the waiting ones never had a
        # turn (a connection of theirs would have waited for the stopped device's
        # handshake), and gave up no earlier than the frame limit after the device
        # stopped, and no later than the streaming ones.
        stuck = [log_time(line) for line in attempts if FRAME_TIMED_OUT in line]
        waited = [log_time(line) for line in attempts if NOT_REACHED in line]
        self.assertEqual((len(stuck), len(waited)), (RUNNING, FILES - RUNNING), attempts)
        print("stuck receiver: the streaming sends gave up %.1f-%.1f s after it stopped, "
              "the waiting ones %.1f-%.1f s"
              % (min(stuck) - stopped, max(stuck) - stopped,
                 min(waited) - stopped, max(waited) - stopped), flush=True)
        # Bytes already on their way are still taken after the stop, and the sender
        # reports them at most every 250 ms.
        self.assertGreater(min(waited) - stopped, FRAME_LIMIT - 1)
        # A send that took a turn ended by a streaming one would have waited for its
        # handshake's limit of 10 s more.
        self.assertLess(max(waited) - min(stuck), 5)
        self.assert_archived_as("relay")
        print("stuck receiver: every job ended through the server %.1f s after the burst "
              "began" % ended, flush=True)


if __name__ == "__main__":
    unittest.main()
