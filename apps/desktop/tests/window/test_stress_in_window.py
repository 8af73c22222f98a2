"""The window under load, used as a person uses it: files chosen in the file
dialog (after a while of looking), uploads running, grid thumbnails loading
from the server (some of them broken), the view flipped between list and grid
by clicks, tabs switched and the share dialog opened and closed, over and
over. The program must come through it alive, with every upload done."""
import os
import struct
import time
import unittest
import zlib

from tessaro_window import (WindowSession, choose_all_in_file_dialog, page_text, press, seen_toasts,
                            sign_in_by_code, switch_tab)

FLIPS = 200
UPLOAD_TITLE = "选择要上传的文件"


def png(width, height, rgb):
    """A PNG of one colour."""
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    row = b"\x00" + bytes(rgb) * width
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2,
                                                              0, 0, 0))
            + chunk(b"IDAT", zlib.compress(row * height)) + chunk(b"IEND", b""))


# A 1×1 GIF.
GIF = bytes.fromhex("47494638396101000100800000ffffff00000021f90401000000002c00000000"
                    "010001000002024401003b")

# Seven files as a person picks them: pictures, a PDF, a video, an archive, a
# text and a two-byte document with a long Chinese and emoji name. The
# picture that is no picture and the one still uploading while the grid asks
# for it give broken thumbnails.
PICKS = {
    "海边 日落.png": png(160, 120, (230, 120, 40)),
    "动图.gif": GIF,
    "坏掉的照片.jpg": b"\xff\xd8 this is no JPEG at all" * 40,
    "季度报告.pdf": b"%PDF-1.4\n% not much of a PDF\n" * 200,
    "旅行视频.mp4": os.urandom(48 * 1024 * 1024),
    "资料备份.zip": os.urandom(6 * 1024 * 1024),
    "待办事项.txt": "买牛奶\n写周报\n" * 100,
    "这是一个名字非常非常长的中文文档用来检验界面在极端文件名下是否依然正常显示🎉📄✨🚀"
    "以及各种各样的表情符号混在一起.docx": b"ok",
}


# Uploaded through the bridge before the browsing starts, so that the grid has
# thumbnails to load from the first flip on: one picture, one broken.
EARLY = {
    "先传的 图片.png": png(48, 48, (40, 160, 220)),
    "先传的 坏图.webp": b"RIFF....WEBP but nothing after" * 10,
}


def set_view(w, view):
    """Clicks the toolbar's list or grid button and waits for that view.
    Toasts that stack down over the toolbar while uploads finish let the
    click through."""
    press(w, w.button("▦" if view == "grid" else "☰",
                      within="//div[contains(@class,'cloud-toolbar')]"))
    return w.wait_for(lambda: w.find_all(".cloud-grid" if view == "grid" else ".cloud-list"),
                      what="the " + view + " view")


def share_and_close(w, by_mask):
    """Opens the share dialog of the first file row and closes it again, by
    the mask or by its button."""
    press(w, w.button("分享", within="//div[contains(@class,'cloud-row')]"))
    w.wait_for(lambda: w.texts(".modal .share-url"), what="the share dialog")
    if by_mask:
        w.click_at(5, 5)
    else:
        press(w, w.button("复制并关闭"))
    w.wait_for(lambda: not w.find_all(".modal"), what="the share dialog to close")


class StressTest(unittest.TestCase):
    def flip(self, w, times):
        """Flips the view `times` times by clicks; on the way starts further
        uploads, opens and closes the share dialog and goes round the tabs."""
        for _ in range(times):
            self.flips += 1
            self.view = "grid" if self.view == "list" else "list"
            set_view(w, self.view)
            if self.flips % 40 == 0 and self.later:
                answer = w.invoke("send_file", {"path": self.later.pop(), "folderId": None,
                                                "sendToDevices": False})
                self.assertTrue(answer["ok"], answer)
            if self.flips % 10 == 0 and self.view == "list" and w.find_all(".cloud-row"):
                share_and_close(w, by_mask=self.flips % 20 == 0)
            if self.flips % 50 == 0:
                for tab in ("传输", "传输历史", "我的设备", "云盘"):
                    switch_tab(w, tab)
                # The cloud tab comes back in the list view.
                w.wait_for(lambda: w.find_all(".cloud-list"), what="the list view")
                self.view = "list"

    def test_flips_tabs_and_share_dialogs_while_uploads_and_thumbnails_run(self):
        with WindowSession() as w:
            sign_in_by_code(w, "stress@example.com")
            picks = os.path.join(w.root, "picks")
            os.makedirs(picks)
            for name, content in PICKS.items():
                with open(os.path.join(picks, name),
                          "w" if isinstance(content, str) else "wb") as f:
                    f.write(content)
            for name, content in EARLY.items():
                path = os.path.join(w.root, name)
                with open(path, "wb") as f:
                    f.write(content)
                answer = w.invoke("send_file", {"path": path, "folderId": None,
                                                "sendToDevices": False})
                self.assertTrue(answer["ok"], answer)
            later = []
            for i in range(4):
                path = os.path.join(w.root, "批量-%d.bin" % i)
                with open(path, "wb") as f:
                    f.write(os.urandom(12 * 1024 * 1024))
                later.append(path)

            self.flips = 0
            self.view = "list"
            self.later = later
            # A while of browsing first: the page and the window have worked
            # through many calls before the dialog.
            self.flip(w, FLIPS // 2)

            # The person looks for the files a while before choosing them.
            press(w, w.button("上传"))
            w.wait_for(lambda: w.x_window_id(UPLOAD_TITLE), what="the upload dialog")
            w.x_screenshot("stress-upload-dialog")
            time.sleep(12)
            choose_all_in_file_dialog(w, UPLOAD_TITLE, picks, "stress-upload-dialog-chosen")
            w.wait_for(lambda: w.fake_cloud.log_matching(r"POST /api/v1/files/init"),
                       what="the first upload")
            self.flip(w, FLIPS - FLIPS // 2)

            # Every upload finished, and the folder shows them all.
            names = sorted(list(PICKS) + list(EARLY) + ["批量-%d.bin" % i for i in range(4)])
            stored = []

            def every_upload_stored():
                listing = w.invoke("cloud_list", {"folderId": None, "q": None})["value"]
                stored[:] = sorted(f["name"] for f in listing["files"])
                return stored == names
            try:
                w.wait_for(every_upload_stored, timeout=300, what="every upload in the cloud")
            except TimeoutError:
                self.fail("stored %s, toasts %s" % (stored, seen_toasts(w)))
            w.wait_for(lambda: sum(t.startswith("已上传：") or t.startswith("秒传完成：")
                                   for t in seen_toasts(w)) == len(names),
                       what="a toast for every upload")
            self.assertFalse([t for t in seen_toasts(w) if t.startswith("发送失败")])

            # The grid shows the pictures' thumbnails; a picture that is none
            # shows its file-type icon instead of a broken image.
            set_view(w, "grid")
            w.wait_for(lambda: sorted(w.texts(".grid-cell .grid-name")) == names,
                       what="every file in the grid")
            pictures = {"海边 日落.png", "动图.gif", "先传的 图片.png"}
            expected = {name: "picture" if name in pictures else "icon" for name in names}
            cells = {}

            def thumbnails_settled():
                # A failed picture is 'broken' for a moment, until its error
                # event has swapped in the icon.
                cells.clear()
                cells.update(w.execute(
                    "const out = {};"
                    "for (const cell of document.querySelectorAll('.grid-cell')) {"
                    "  const img = cell.querySelector('img.grid-thumb');"
                    "  const name = cell.querySelector('.grid-name').textContent;"
                    "  out[name] = !img ? 'icon' : !img.complete ? 'loading'"
                    "    : img.naturalWidth > 0 ? 'picture' : 'broken';"
                    "}"
                    "return out;"))
                return cells == expected
            try:
                w.wait_for(thumbnails_settled, timeout=20, what="the thumbnails")
            except TimeoutError:
                pass
            self.assertEqual(cells, expected)
            w.screenshot("stress-grid")
            thumb_requests = w.fake_cloud.log_matching(r"GET /api/v1/files/[^ /]+/thumb\?token=")
            self.assertIsNotNone(thumb_requests)

            # Alive and answering, with nothing in its log about a crash.
            self.assertTrue(w.invoke("get_session")["value"]["logged_in"])
            self.assertIn("我的文件", page_text(w))
            self.assertNotIn("parlaneo_desktop::crash", w.program_log())


if __name__ == "__main__":
    unittest.main()
