"""Sending files to the cloud and downloading them again through headless-host
against fake-cloud: ranged and instant uploads, downloads with checksum, and
the events of both."""
import hashlib
import os
import queue
import time
import unittest

from hosttools import CloudCase


class HeadlessTransfersTest(CloudCase):
    def wait_event(self, names, key, value, timeout=60):
        """The first event of one of `names` whose payload has `key` == `value`;
        events seen on the way are kept in the host's list."""
        seen = [e for e in self.host.events
                if e["event"] in names and (e["payload"] or {}).get(key) == value]
        if seen:
            return seen[0]
        deadline = time.monotonic() + timeout
        while True:
            try:
                msg = self.host.lines.get(timeout=max(0.1, deadline - time.monotonic()))
            except queue.Empty:
                self.fail(f"no {names} for {key}={value}")
            if msg is None:
                self.fail("headless-host ended")
            if "event" in msg:
                self.host.events.append(msg)
                if msg["event"] in names and (msg["payload"] or {}).get(key) == value:
                    return msg

    def events_of(self, name, key, value):
        return [e["payload"] for e in self.host.events
                if e["event"] == name and (e["payload"] or {}).get(key) == value]

    def test_ranged_upload_then_download_byte_for_byte_and_instant_resend(self):
        self.sign_in()
        content = os.urandom(20_000_000)
        path = os.path.join(self.box.root, "big.bin")
        with open(path, "wb") as f:
            f.write(content)

        job = self.ok("send_file", {"path": path, "folderId": None, "sendToDevices": False})
        done = self.wait_event(("send-complete", "send-failed"), "job_id", job)
        self.assertEqual(done["event"], "send-complete", done)
        self.assertEqual(done["payload"]["quick"], False)
        file_id = done["payload"]["transfer_id"]
        progress = self.events_of("send-progress", "job_id", job)
        self.assertEqual(progress[0], {"bytes": 0, "job_id": job, "name": "big.bin",
                                       "phase": "hash", "total": 20_000_000})
        self.assertEqual(progress[-1]["bytes"], 20_000_000)
        self.assertEqual({p["phase"] for p in progress[1:]}, {"upload"})

        self.assertIsNone(self.ok("download_cloud_file", {"fileId": file_id}))
        got = self.wait_event(("receive-complete", "receive-failed"), "transfer_id", file_id)
        self.assertEqual(got["event"], "receive-complete", got)
        saved = got["payload"]["path"]
        self.assertEqual(saved, os.path.join(self.box.home, "Downloads", "Parlaneo", "big.bin"))
        with open(saved, "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).digest(), hashlib.sha256(content).digest())
        self.assertNotIn("direct", got["payload"])

        # The same content again is archived without sending a byte, and the
        # transfer it records can be downloaded under a name of its own.
        again = self.ok("send_file", {"path": path, "folderId": None, "sendToDevices": True})
        done = self.wait_event(("send-complete", "send-failed"), "job_id", again)
        self.assertEqual(done["event"], "send-complete", done)
        self.assertEqual(done["payload"]["quick"], True)
        transfer_id = done["payload"]["transfer_id"]
        self.assertEqual(self.events_of("send-progress", "job_id", again)[-1],
                         {"bytes": 20_000_000, "job_id": again, "name": "big.bin",
                          "phase": "upload", "total": 20_000_000})

        self.assertIsNone(self.ok("redownload", {"transferId": transfer_id}))
        got = self.wait_event(("receive-complete", "receive-failed"), "transfer_id", transfer_id)
        self.assertEqual(got["event"], "receive-complete", got)
        self.assertTrue(got["payload"]["path"].endswith("big (1).bin"), got)
        with open(got["payload"]["path"], "rb") as f:
            self.assertEqual(f.read(), content)

    def test_paths_that_are_not_utf8_make_the_round_trip(self):
        # Linux file names are bytes: the paths travel in the commands'
        # arguments and in the events as lone escapes \udc80-\udcff of the
        # bytes (Python's surrogateescape, which json reads and writes), and
        # the server is given the name with U+FFFD for each such byte.
        self.sign_in()
        downloads = os.path.join(os.fsencode(self.box.root), b"T\xe9l\xe9chargements")
        os.makedirs(os.path.join(self.box.root, "config"))
        with open(os.path.join(self.box.root, "config", "user-dirs.dirs"), "wb") as f:
            f.write(b'XDG_DOWNLOAD_DIR="' + downloads + b'"\n')
        # [bytes of the name, name on the server]
        cases = [
            (b"caf\xe9-latin1.txt", "caf\ufffd-latin1.txt"),
            (b"cut-\xe2\x82.txt", "cut-\ufffd\ufffd.txt"),
            (b"\xff\xfe", "\ufffd\ufffd"),
        ]
        for raw, shown in cases:
            with self.subTest(name=raw):
                content = b"bytes of " + raw
                path = os.path.join(os.fsencode(self.box.root), raw)
                with open(path, "wb") as f:
                    f.write(content)
                job = self.ok("send_file", {"path": os.fsdecode(path), "folderId": None,
                                            "sendToDevices": False})
                done = self.wait_event(("send-complete", "send-failed"), "job_id", job)
                self.assertEqual(done["event"], "send-complete", done)
                self.assertEqual(done["payload"]["name"], shown)
                listed = [f["name"] for f in self.ok("cloud_list", {})["files"]]
                self.assertIn(shown, listed)

                file_id = done["payload"]["transfer_id"]
                self.assertIsNone(self.ok("download_cloud_file", {"fileId": file_id}))
                got = self.wait_event(("receive-complete", "receive-failed"), "transfer_id",
                                      file_id)
                self.assertEqual(got["event"], "receive-complete", got)
                saved = os.fsencode(got["payload"]["path"])
                self.assertEqual(saved, os.path.join(downloads, b"Parlaneo",
                                                     shown.encode("utf-8")))
                with open(saved, "rb") as f:
                    self.assertEqual(f.read(), content)

    def test_missing_file_fails_the_job(self):
        self.sign_in()
        job = self.ok("send_file", {"path": os.path.join(self.box.root, "absent.bin"),
                                    "folderId": None, "sendToDevices": False})
        failed = self.wait_event(("send-complete", "send-failed"), "job_id", job)
        self.assertEqual(failed["event"], "send-failed")
        self.assertEqual(failed["payload"]["name"], "absent.bin")
        self.assertTrue(failed["payload"]["error"].startswith("读取文件失败："), failed)


if __name__ == "__main__":
    unittest.main()
