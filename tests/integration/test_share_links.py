"""Share links as a browser opens them, and the fake cloud's request lines.

Files go up through headless-host; the link is made from the share command's
answer as the share dialog makes it, and fetched with a plain HTTP client."""
import http.client
import os
import re
import urllib.parse
import unittest

from hosttools import CloudCase, poll, wait_event

# filename="ASCII" then filename*=UTF-8''percent-encoded, and nothing else.
DISPOSITION = re.compile(
    r"""^attachment; filename="([\x20-\x7e]*)"; filename\*=UTF-8''([A-Za-z0-9!#$&+\-.^_`|~%]*)$""")


class ShareLinksTest(CloudCase):
    def setUp(self):
        super().setUp()
        self.sign_in()
        self.uploads = 0

    def upload(self, content, name=None):
        """A complete file in the drive with this content, renamed to `name`
        when one is given; its id."""
        self.uploads += 1
        local = "upload-%d.bin" % self.uploads
        path = os.path.join(self.box.root, local)
        with open(path, "wb") as f:
            f.write(content)
        job = self.ok("send_file", {"path": path, "folderId": None, "sendToDevices": False})
        done = wait_event(self.host, ("send-complete", "send-failed"), "job_id", job, timeout=60)
        self.assertEqual(done["event"], "send-complete", done)
        files = self.ok("cloud_list", {"folderId": None, "q": None})["files"]
        file_id = next(f["id"] for f in files if f["name"] == local)
        if name is not None:
            self.assertIsNone(self.ok("file_update", {"fileId": file_id, "name": name,
                                                      "folderId": None}))
        return file_id

    def share(self, file_id):
        """(the link as the share dialog shows it, the share record)."""
        record = self.ok("share_create", {"fileId": file_id, "expiresHours": None})
        base = self.ok("get_session")["server_url"]
        if base.endswith("/"):
            base = base[:-1]
        link = base + "/s/" + record["code"]
        self.assertEqual(link, self.cloud.base_url + "/s/" + record["code"])
        return link, record

    def fetch(self, link_or_path, method="GET", headers=None):
        """(status, headers, body) of one request on a fresh connection."""
        parsed = urllib.parse.urlsplit(self.cloud.base_url)
        path = urllib.parse.urlsplit(link_or_path).path if "://" in link_or_path else link_or_path
        conn = http.client.HTTPConnection(parsed.hostname, parsed.port, timeout=30)
        try:
            conn.request(method, path, headers=headers or {})
            response = conn.getresponse()
            return response.status, response.headers, response.read()
        finally:
            conn.close()

    def test_whole_file_and_byte_ranges(self):
        content = bytes(range(256)) * 40 + b"end"
        n = len(content)
        link, _ = self.share(self.upload(content, "data.bin"))
        whole = (200, None, content)
        cases = [
            # (Range header or None, extra headers, status, Content-Range, body)
            (None, {}, *whole),
            ("bytes=0-0", {}, 206, "bytes 0-0/%d" % n, content[:1]),
            ("bytes=0-%d" % (n - 1), {}, 206, "bytes 0-%d/%d" % (n - 1, n), content),
            ("bytes=%d-%d" % (n - 1, n - 1), {}, 206, "bytes %d-%d/%d" % (n - 1, n - 1, n),
             content[-1:]),
            ("bytes=-1", {}, 206, "bytes %d-%d/%d" % (n - 1, n - 1, n), content[-1:]),
            ("bytes=-500", {}, 206, "bytes %d-%d/%d" % (n - 500, n - 1, n), content[-500:]),
            ("bytes=-%d" % (n + 100), {}, 206, "bytes 0-%d/%d" % (n - 1, n), content),
            ("bytes=100-", {}, 206, "bytes 100-%d/%d" % (n - 1, n), content[100:]),
            ("bytes=100-199", {}, 206, "bytes 100-199/%d" % n, content[100:200]),
            ("bytes=%d-99999999999999999999999" % (n - 3), {}, 206,
             "bytes %d-%d/%d" % (n - 3, n - 1, n), content[-3:]),
            ("BYTES=5-9", {}, 206, "bytes 5-9/%d" % n, content[5:10]),
            ("bytes=%d-" % n, {}, 416, "bytes */%d" % n, b""),
            ("bytes=%d-%d" % (n + 5, n + 10), {}, 416, "bytes */%d" % n, b""),
            ("bytes=-0", {}, 416, "bytes */%d" % n, b""),
            ("bytes=99999999999999999999999-", {}, 416, "bytes */%d" % n, b""),
            # Several ranges: answered whole when one is satisfiable, else 416.
            ("bytes=0-0,5-9", {}, *whole),
            ("bytes=%d-, %d-" % (n, n + 1), {}, 416, "bytes */%d" % n, b""),
            # Range headers that do not parse, or of another unit, are ignored.
            ("bytes=5-2", {}, *whole),
            ("bytes=abc", {}, *whole),
            ("bytes=", {}, *whole),
            ("bytes=1-2-3", {}, *whole),
            ("bytes=0-4,x", {}, *whole),
            ("items=0-4", {}, *whole),
            ("0-4", {}, *whole),
            # If-Range names no validator of this server's: the whole content.
            ("bytes=0-4", {"If-Range": '"v1"'}, *whole),
        ]
        for range_header, extra, status, content_range, body in cases:
            with self.subTest(range=range_header, extra=extra):
                headers = dict(extra)
                if range_header is not None:
                    headers["Range"] = range_header
                got_status, got, got_body = self.fetch(link, headers=headers)
                self.assertEqual(got_status, status)
                self.assertEqual(got_body, body)
                self.assertEqual(got["Content-Length"], str(len(body)))
                self.assertEqual(got["Content-Range"], content_range)
                self.assertEqual(got["Accept-Ranges"], "bytes")
                if status != 416:
                    self.assertEqual(got["Content-Type"], "application/octet-stream")
                    self.assertEqual(got["Content-Disposition"],
                                     """attachment; filename="data.bin"; """
                                     """filename*=UTF-8''data.bin""")

        # HEAD: the head of the whole content, a Range or not, and no body.
        for headers in ({}, {"Range": "bytes=0-9"}):
            with self.subTest(method="HEAD", headers=headers):
                status, got, body = self.fetch(link, "HEAD", headers)
                self.assertEqual((status, body), (200, b""))
                self.assertEqual(got["Content-Length"], str(n))
                self.assertIsNone(got["Content-Range"])
                self.assertEqual(got["Accept-Ranges"], "bytes")

    def test_empty_file(self):
        link, _ = self.share(self.upload(b"", "empty.txt"))
        for range_header, status, content_range in ((None, 200, None),
                                                    ("bytes=0-", 416, "bytes */0"),
                                                    ("bytes=0-0", 416, "bytes */0"),
                                                    ("bytes=-5", 200, None)):
            with self.subTest(range=range_header):
                status_got, got, body = self.fetch(
                    link, headers={"Range": range_header} if range_header else {})
                self.assertEqual((status_got, body), (status, b""))
                self.assertEqual(got["Content-Length"], "0")
                self.assertEqual(got["Content-Range"], content_range)
        status, got, _ = self.fetch(link)
        self.assertEqual(got["Content-Type"], "text/plain")

    def test_names_in_content_disposition(self):
        content = b"the same bytes for every name\n"
        cases = [
            # (name, ASCII fallback, Content-Type)
            ("report.PDF", "report.PDF", "application/pdf"),
            ("季度报告 (终).txt", "____ (_).txt", "text/plain"),
            ("Ünïcödé 😀.png", "_n_c_d_ _.png", "image/png"),
            ('say "hi".txt', "say _hi_.txt", "text/plain"),
            ("line\r\nSet-Cookie: stolen=1\r\n\r\n.txt", "line__Set-Cookie: stolen=1____.txt",
             "text/plain"),
            ("a; filename=evil.exe", "a_ filename=evil.exe", "application/octet-stream"),
            ("evil\u202etxt.exe", "evil_txt.exe", "application/octet-stream"),
            # "/" cannot stand in a file's name: the cloud refuses it.
            ("back\\slash%41 and;or.jpg", "back_slash_41 and_or.jpg", "image/jpeg"),
            ("tab\there\x7f.csv", "tab_here_.csv", "text/csv"),
            ("noextension", "noextension", "application/octet-stream"),
        ]
        for name, fallback, content_type in cases:
            with self.subTest(name=name):
                link, _ = self.share(self.upload(content, name))
                status, got, body = self.fetch(link)
                self.assertEqual((status, body), (200, content))
                self.assertEqual(got["Content-Type"], content_type)
                self.assertEqual(got.get_all("Set-Cookie"), None)
                self.assertEqual(len(got.get_all("Content-Disposition")), 1)
                match = DISPOSITION.match(got["Content-Disposition"])
                self.assertIsNotNone(match, got["Content-Disposition"])
                self.assertEqual(match.group(1), fallback)
                self.assertEqual(urllib.parse.unquote(match.group(2), errors="strict"), name)

    def test_unknown_expired_revoked_and_deleted(self):
        file_id = self.upload(b"shared bytes", "shared.txt")

        def status_of(link, method="GET"):
            return self.fetch(link, method)[0]

        live, record = self.share(file_id)
        self.assertEqual(status_of(live), 200)
        for path in ("/s/" + "0" * 12, "/s/" + record["code"] + "x", "/s/" + record["code"][:-1],
                     "/s/%zz", "/s/"):
            with self.subTest(unknown=path):
                self.assertEqual(status_of(self.cloud.base_url + path), 404)
        self.assertEqual(status_of(live, "POST"), 405)

        # Expired: 410, for GET and HEAD; the other links of the file still serve.
        expiring, record = self.share(file_id)
        self.cloud.proc.stdin.write("expire-share %s\n" % record["code"])
        self.cloud.proc.stdin.flush()
        self.cloud.wait_log(re.escape("share %s expired" % record["code"]))
        status, got, body = self.fetch(expiring)
        self.assertEqual(status, 410)
        self.assertTrue(got["Content-Type"].startswith("text/plain"), got["Content-Type"])
        self.assertIsNone(got["Content-Disposition"])
        self.assertEqual(status_of(expiring, "HEAD"), 410)
        self.assertEqual(status_of(live), 200)

        # Revoked: 410 from then on.
        revoked, record = self.share(file_id)
        self.assertIsNone(self.ok("share_revoke", {"shareId": record["id"]}))
        self.assertEqual(status_of(revoked), 410)
        self.assertEqual(status_of(live), 200)

        # A file in the trash is not there for now; deleted for good, its links are gone.
        self.assertIsNone(self.ok("file_delete", {"fileId": file_id}))
        self.assertEqual(status_of(live), 404)
        self.assertIsNone(self.ok("file_restore", {"fileId": file_id}))
        self.assertEqual(status_of(live), 200)
        self.assertIsNone(self.ok("file_delete", {"fileId": file_id}))
        self.assertIsNone(self.ok("file_purge", {"fileId": file_id}))
        self.assertEqual(status_of(live), 410)

    def test_request_lines_show_secrets_cut_short(self):
        file_id = self.upload(b"\x89PNG not really", "picture.png")
        # The program's own thumbnail address carries its access token, as
        # does the notification channel it opened on signing in.
        thumb = self.ok("thumb_url", {"fileId": file_id})
        token = urllib.parse.parse_qs(urllib.parse.urlsplit(thumb).query)["token"][0]
        self.assertGreater(len(token), 6)
        self.fetch(thumb[len(self.cloud.base_url):])
        line = self.cloud.wait_log(r"GET /api/v1/files/[^ ]+/thumb\?token=")
        self.assertTrue(line.endswith("/thumb?token=%s… 404" % token[:6]), line)
        channel = poll("the channel's request line", lambda: next(
            (line for line in self.cloud.seen if "GET /ws?" in line), None))
        self.assertRegex(channel, r"\] GET /ws\?token=[^&\s]{6}… 101$")

        cases = [
            ("/probe?access_token=abcdefghijk&q=visible", "/probe?access_token=abcdef…&q=visible"),
            ("/probe?refresh_token=0123456789&Token=ABCDEFGH&direction=sent",
             "/probe?refresh_token=012345…&Token=ABCDEF…&direction=sent"),
            ("/probe?a=1&token=short", "/probe?a=1&token=short"),
            ("/probe?password=hunter22&folder_id=f1", "/probe?password=hunter…&folder_id=f1"),
            ("/probe?q=token%3Dabcdefghij", "/probe?q=token%3Dabcdefghij"),
            ("/probe?access%5Ftoken=abcdefghij", "/probe?access%5Ftoken=abcdef…"),
            ("/probe?qr_id=0123456789abcdef&&token", "/probe?qr_id=012345…&&token"),
            ("/probe?token=%E4%BD%A0%E5%A5%BD", "/probe?token=%E4%BD…"),
            ("/ws?token=" + token, "/ws?token=%s…" % token[:6]),
        ]
        for i, (target, shown) in enumerate(cases):
            with self.subTest(target=target):
                self.fetch("%s&n=%d" % (target, i))
                line = self.cloud.wait_log(r"\] GET [^ ]*&n=%d 404$" % i)
                self.assertTrue(line.endswith("] GET %s&n=%d 404" % (shown, i)), line)

        # The whole token is in no line at all.
        self.fetch("/probe?end=1")
        self.cloud.wait_log(re.escape("GET /probe?end=1"))
        self.assertEqual([line for line in self.cloud.seen if token in line], [])

if __name__ == "__main__":
    unittest.main()
