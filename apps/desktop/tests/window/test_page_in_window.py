"""The page's screens in the real window, used the way a person uses them:
keys typed into its fields, clicks on its buttons, prompts answered, files
dragged onto the window; against fake-cloud."""
import os
import re
import sys
import time
import unittest
import urllib.parse
import urllib.request

from tessaro_window import (CODE_FIELD, EMAIL_FIELD, WindowSession, choose_all_in_file_dialog,
                            drop_files, page_text, press, seen_toasts, sign_in_by_code,
                            sign_in_by_qr, switch_tab)


def card_height(w):
    return w.execute("return document.querySelector('.login-card').getBoundingClientRect().height")


def text_lines(w, element):
    """How many lines the element's text takes."""
    return w.execute("const r = document.createRange(); r.selectNodeContents(arguments[0]);"
                     "return new Set([...r.getClientRects()].map((x) => Math.round(x.top))).size;",
                     element)


def past_the_window(w):
    """Elements whose box reaches past the window's sides, and a page that
    scrolls; none when the layout holds."""
    return w.execute(
        "const vw = document.documentElement.clientWidth, vh = document.documentElement.clientHeight;"
        "const out = [];"
        "for (const el of document.body.querySelectorAll('*')) {"
        "  const r = el.getBoundingClientRect();"
        "  if (r.width > 0 && (r.left < -0.5 || r.right > vw + 0.5))"
        "    out.push(el.tagName + '.' + el.className + ' ' + Math.round(r.left) + '..' + Math.round(r.right));"
        "}"
        "const page = document.scrollingElement;"
        "if (page.scrollWidth > vw || page.scrollHeight > vh) out.push('the page scrolls');"
        "return out.slice(0, 10);")


def cut_off(w, css):
    """Elements inside the first match of the selector that are not in sight
    whole: cut by a box that clips them (a scrolled column, the card) or by
    the window's edges; none when everything can be seen where it stands."""
    return w.execute(
        "const vw = document.documentElement.clientWidth, vh = document.documentElement.clientHeight;"
        "const cut = [];"
        "for (const el of document.querySelector(arguments[0]).querySelectorAll('*')) {"
        "  if (el.closest('svg') && el.tagName.toLowerCase() !== 'svg') continue;"
        "  const r = el.getBoundingClientRect();"
        "  if (r.width < 0.5 || r.height < 0.5) continue;"
        "  let [l, t, rt, b] = [0, 0, vw, vh];"
        "  for (let a = el.parentElement; a && a !== document.documentElement; a = a.parentElement) {"
        "    const cs = getComputedStyle(a);"
        "    if (cs.overflowX === 'visible' && cs.overflowY === 'visible') continue;"
        "    const box = a.getBoundingClientRect();"
        "    const left = box.left + a.clientLeft, top = box.top + a.clientTop;"
        "    l = Math.max(l, left); t = Math.max(t, top);"
        "    rt = Math.min(rt, left + a.clientWidth); b = Math.min(b, top + a.clientHeight);"
        "  }"
        "  if (r.left < l - 0.5 || r.top < t - 0.5 || r.right > rt + 0.5 || r.bottom > b + 0.5)"
        "    cut.push(el.tagName + '.' + el.className + ' ' + [r.left, r.top, r.right, r.bottom].map(Math.round)"
        "             + ' in ' + [l, t, rt, b].map(Math.round));"
        "}"
        "return cut.slice(0, 10);", css)


class LoginScreenTest(unittest.TestCase):
    def test_a_code_typed_into_the_login_screen_signs_in(self):
        with WindowSession() as w:
            w.wait_for(lambda: w.find_all(EMAIL_FIELD), what="the login screen")
            # The card grows when the QR code arrives: clicks wait for it.
            w.wait_for(lambda: "后过期" in page_text(w), what="the QR code")
            # The page asked for the session through the bridge: the server it
            # shows is the configured one, not the build's default.
            press(w, w.button("高级选项"))
            server_field = w.wait_for(lambda: w.find_all("input[placeholder^='http']"),
                                      what="the server field")[0]
            self.assertEqual(w.execute("return arguments[0].value", server_field), w.server_url)
            w.screenshot("real-login")
            # In this system's fonts the send button stays on one line, and
            # the card keeps its height while notes come and go.
            self.assertEqual(text_lines(w, w.button("发送验证码")), 1)
            height = card_height(w)

            email = "login-screen@example.com"
            w.type_into(w.find(EMAIL_FIELD), email)
            press(w, w.button("发送验证码"))
            w.wait_for(lambda: "验证码已发送到邮箱" in page_text(w), what="the sent note")
            self.assertEqual(card_height(w), height)
            code = w.fake_cloud.email_code(email)
            # The resend button counts down instead.
            self.assertRegex(w.texts(".login-right .row .btn")[0], r"^\d+s$")

            # A wrong code: the server's refusal is shown, the screen stays.
            wrong = "111111" if code != "111111" else "222222"
            w.type_into(w.find(CODE_FIELD), wrong)
            press(w, w.button("登录"))
            error = w.wait_for(lambda: w.texts(".form-error"), what="the refusal")[0]
            self.assertTrue(error.strip(), "empty refusal text")
            self.assertEqual(card_height(w), height)
            w.screenshot("real-login-refused")
            self.assertTrue(w.find_all(EMAIL_FIELD))
            self.assertFalse(w.invoke("get_session")["value"]["logged_in"])

            # The tallest the card gets (the advanced options open, the sent
            # note and an error) stays in sight whole at the window's smallest
            # size and at its first.
            for width, height in ((800, 600), (960, 680)):
                if w.execute("return innerWidth") != width:
                    w.resize_window(width, height)
                with self.subTest(width=width, height=height):
                    self.assertEqual(past_the_window(w), [])
                    self.assertEqual(cut_off(w, ".login-card"), [])
                w.screenshot("real-login-full-%dx%d" % (width, height))

            w.erase(w.find(CODE_FIELD))
            w.type_into(w.find(CODE_FIELD), code)
            press(w, w.button("登录"))
            w.wait_for(lambda: w.texts(".main .me") == [email], what="the signed-in layout")
            self.assertFalse(w.find_all(EMAIL_FIELD))
            session = w.invoke("get_session")["value"]
            self.assertTrue(session["logged_in"])
            self.assertEqual(session["user"]["email"], email)
            w.screenshot("real-signed-in")


class SignInAgainTest(unittest.TestCase):
    """Signed out and in again in the same window, by code and by QR: this
    device shows online once its new notification channel is open."""

    def test_this_device_is_online_after_signing_in_again(self):
        email = "again@example.com"
        channel_opened = r"ws open " + re.escape(email) + "$"
        with WindowSession() as w:
            sign_in_by_code(w, email)
            for way, sign_in in (("first", None), ("code", sign_in_by_code),
                                 ("qr", sign_in_by_qr), ("code again", sign_in_by_code)):
                with self.subTest(sign_in=way):
                    if sign_in:
                        opened = w.fake_cloud.log_count(channel_opened)
                        press(w, w.button("退出登录"))
                        sign_in(w, email)
                        w.wait_for(lambda: w.fake_cloud.log_count(channel_opened) > opened,
                                   what="the new notification channel")
                    seen = time.monotonic()
                    switch_tab(w, "我的设备")
                    w.wait_for(lambda: w.texts(".device-card.online .device-name .tag") == ["本机"],
                               timeout=30, what="this device online")
                    sys.stderr.write("%s sign-in: this device online %.2f s after the channel "
                                     "was seen open\n" % (way, time.monotonic() - seen))
                    self.assertEqual(w.texts(".main-tabs .tab.active"), ["我的设备 1/1"])
                    self.assertEqual(w.texts(".device-card .device-meta"), ["Linux · 在线"])
                    self.assertEqual(w.texts(".brand .conn"), ["● 在线"])
            w.screenshot("real-devices-signed-in-again")


class LongTextsTest(unittest.TestCase):
    """Long names in this system's fonts: nothing reaches past the window."""

    def test_a_long_device_name_and_address_stay_inside_the_window(self):
        device = "书房电脑" + "W0" * 1998
        with WindowSession(device_name=device) as w:
            sign_in_by_code(w, "w0" * 100 + "@example.com")
            for label in ("云盘", "我的设备"):
                switch_tab(w, label)
                if label == "我的设备":
                    w.wait_for(lambda: w.texts(".device-card .device-name bdi") == [device],
                               what="the device")
                for width, height in ((960, 680), (800, 600)):
                    if w.execute("return innerWidth") != width:
                        w.resize_window(width, height)
                    with self.subTest(tab=label, width=width):
                        self.assertEqual(past_the_window(w), [])
                    w.screenshot("real-long-texts-%s-%dx%d"
                                 % ("cloud" if label == "云盘" else "devices", width, height))


class SignedInScreensTest(unittest.TestCase):
    """One person's round: a folder, an upload into it by drop, a share link,
    a send from the transfer tab and its history."""

    def setUp(self):
        self.w = WindowSession()
        self.addCleanup(self.w.stop)

    def tab(self, label):
        switch_tab(self.w, label)

    def local_file(self, name, content):
        path = os.path.join(self.w.root, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(content)
        return path

    def test_folder_upload_share_send_and_history(self):
        w = self.w
        email = "screens@example.com"
        sign_in_by_code(w, email)
        # The cloud tab comes first, with the empty root.
        self.assertEqual(w.texts(".main-tabs .tab.active"), ["云盘"])
        w.wait_for(lambda: "目录为空，拖拽文件到此处或点击上传" in page_text(w), what="the empty root")

        # A folder by prompt, its name holding markup (and no "/", which the
        # server refuses in a folder's name).
        folder = "项目 <b>2026"
        press(w, w.button("新建目录"))
        self.assertEqual(w.wait_for(w.alert_text, what="the prompt"), "新目录名称")
        w.answer_prompt(folder)
        row = w.wait_for(lambda: w.find_all(".cloud-row.folder"), what="the folder row")[0]
        self.assertEqual(w.texts(".cloud-row.folder .cloud-name"), [folder])
        w.screenshot("real-cloud-folder")

        # Opened, it shows in the breadcrumbs and is empty.
        press(w, row)
        w.wait_for(lambda: w.texts(".crumbs .crumb") == ["我的文件", "/" + folder],
                   what="the breadcrumbs")
        w.wait_for(lambda: "目录为空" in page_text(w), what="the empty folder")

        # Files dropped on the window go into the open folder.
        name, other = "季度报告 (终).txt", "a&b=c #1.log"
        drop_files(w, [self.local_file(name, "四季度\n" * 1000), self.local_file(other, "x")])
        w.wait_for(lambda: "已上传：" + name in seen_toasts(w), what="the upload's toast")
        w.wait_for(lambda: sorted(w.texts(".cloud-row .cloud-name")) == sorted([name, other]),
                   what="the uploaded files")
        root = w.invoke("cloud_list", {"folderId": None, "q": None})["value"]
        self.assertEqual([f["name"] for f in root["files"]], [])
        self.assertEqual([f["name"] for f in root["folders"]], [folder])
        w.screenshot("real-cloud-upload")

        # The search asks the server on every keystroke.
        search = w.find("input.search")
        for typed, shown in (("季度", [name]), ("&b=c #", [other]), ("没有这个", [])):
            with self.subTest(search=typed):
                w.erase(search)
                w.type_into(search, typed)
                w.wait_for(lambda: w.texts(".cloud-row .cloud-name") == shown
                           and w.execute("return arguments[0].value", search) == typed,
                           what="the search's answer")
                if not shown:
                    w.wait_for(lambda: "没有匹配的文件" in page_text(w), what="the empty search")
        w.erase(search)
        w.wait_for(lambda: len(w.texts(".cloud-row .cloud-name")) == 2, what="the whole folder")
        self.assertRegex(w.texts(".cloud-row .cloud-meta")[0], r"^\S+ (B|KB) · ")

        # A share link of the first file, under the server's address.
        press(w, w.button("分享", within="//div[contains(@class,'cloud-row')]"))
        link = w.wait_for(lambda: w.texts(".modal .share-url"), what="the share dialog")[0]
        self.assertRegex(link, "^" + re.escape(w.server_url) + r"/s/[A-Za-z0-9_-]+$")
        self.assertTrue(w.fake_cloud.log_matching(r"POST /api/v1/shares"))
        # A browser that opens the link gets the file under its name.
        shared = w.texts(".cloud-row .cloud-name")[0]
        direct = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with direct.open(link, timeout=30) as answer:
            body = answer.read()
            disposition = answer.headers["Content-Disposition"]
        self.assertEqual(body, {name: ("四季度\n" * 1000).encode(), other: b"x"}[shared])
        self.assertEqual(urllib.parse.unquote(disposition.split("filename*=UTF-8''")[1]), shared)
        w.screenshot("real-share-dialog")
        # The window's clipboard takes the link, and only then the dialog closes.
        press(w, w.button("复制并关闭"))
        w.wait_for(lambda: not w.find_all(".modal"), what="the dialog to close")

        # A send from the transfer tab; with no other device it is archived
        # only, and it has no delivery.
        self.tab("传输")
        self.assertIn("暂无进行中的传输", page_text(w))
        sent = "周报.md"
        drop_files(w, [self.local_file(sent, "# 周报\n")])
        w.wait_for(lambda: "已上传：" + sent in seen_toasts(w), what="the send's toast")
        w.screenshot("real-transfer-pane")

        self.tab("传输历史")
        # Sent by this device; nothing was sent to it.
        press(w, w.button("发出的"))
        w.wait_for(lambda: w.texts(".history-item .hi-name") == [sent], what="the history row")
        self.assertRegex(w.texts(".history-item .hi-meta")[0], r"^\d+ B · ")
        self.assertEqual(w.texts(".history-item .chip"), ["无其他设备（仅服务器留档）"])
        self.assertEqual(w.texts(".history-item .hi-actions .btn"), ["下载到本机"])
        w.screenshot("real-history")
        press(w, w.button("收到的"))
        w.wait_for(lambda: "还没有传输记录" in page_text(w)
                   and not w.find_all(".history-item"), what="the empty received list")

        self.tab("我的设备")
        # The one device, this one, is online while its notification channel is open.
        self.assertEqual(w.texts(".main-tabs .tab.active"), ["我的设备 1/1"])
        self.assertEqual(w.texts(".device-card .device-name .tag"), ["本机"])
        self.assertTrue(w.texts(".device-card .device-name")[0].startswith("window-test"))
        self.assertEqual(w.texts(".device-card .device-meta"), ["Linux · 在线"])
        w.screenshot("real-devices")

        # Signed out, the login screen comes back with the same server.
        press(w, w.button("退出登录"))
        w.wait_for(lambda: w.find_all(EMAIL_FIELD), what="the login screen")
        self.assertFalse(w.invoke("get_session")["value"]["logged_in"])
        press(w, w.button("高级选项"))
        server_field = w.wait_for(lambda: w.find_all("input[placeholder^='http']"),
                                  what="the server field")[0]
        self.assertEqual(w.execute("return arguments[0].value", server_field), w.server_url)

    def test_download_actions_rename_trash_restore_and_purge(self):
        w = self.w
        sign_in_by_code(w, "actions@example.com")
        name = "原稿.txt"
        content = "第一版\n" * 300
        drop_files(w, [self.local_file(name, content)])
        w.wait_for(lambda: w.texts(".cloud-row .cloud-name") == [name], what="the file")

        # Downloaded into the downloads folder, with a toast naming the path.
        press(w, w.button("下载"))
        saved = os.path.join(w.home, "Downloads", "Parlaneo", name)
        w.wait_for(lambda: "已接收：%s → %s" % (name, saved) in seen_toasts(w), what="the download")
        with open(saved, encoding="utf-8") as f:
            self.assertEqual(f.read(), content)

        def dialog(button, expected_text, answer):
            press(w, w.button(button, within="//div[contains(@class,'cloud-row')]"))
            self.assertEqual(w.wait_for(w.alert_text, what="the dialog"), expected_text)
            if answer is None:
                w.dismiss_alert()
            elif answer is True:
                w.accept_alert()
            else:
                w.answer_prompt(answer)

        # The grid's right click asks for an action by number.
        press(w, w.button("▦"))
        w.wait_for(lambda: w.texts(".grid-cell .grid-name") == [name], what="the grid")
        w.screenshot("real-cloud-grid")
        # The name sits between the marks that isolate it.
        menu = "\u2068%s\u2069\n\n输入操作：1=下载 2=分享 3=重命名 4=删除" % name
        w.right_click(w.find(".grid-cell"))
        self.assertEqual(w.wait_for(w.alert_text, what="the action prompt"), menu)
        w.answer_prompt("2")
        w.right_click_done()
        w.wait_for(lambda: w.texts(".modal .share-url"), what="the share dialog")
        # A click on the mask closes the dialog only when it starts there too.
        w.execute("const mask = document.querySelector('.modal-mask');"
                  "for (const type of ['mousedown', 'mouseup', 'click'])"
                  "  mask.dispatchEvent(new MouseEvent(type, {bubbles: true}));")
        w.wait_for(lambda: not w.find_all(".modal"), what="the dialog to close")

        w.right_click(w.find(".grid-cell"))
        self.assertEqual(w.wait_for(w.alert_text, what="the action prompt"), menu)
        w.answer_prompt("3")
        self.assertEqual(w.wait_for(w.alert_text, what="the rename prompt"), "新文件名")
        renamed = "定稿 \"终\".txt"
        w.answer_prompt(renamed)
        w.right_click_done()
        w.wait_for(lambda: w.texts(".grid-cell .grid-name") == [renamed], what="the new name")
        press(w, w.button("☰"))
        w.wait_for(lambda: w.texts(".cloud-row .cloud-name") == [renamed], what="the list")

        # Refused, the file stays; accepted, it goes to the trash.
        dialog("删除", "将「\u2068%s\u2069」移入回收站？" % renamed, None)
        self.assertEqual(w.texts(".cloud-row .cloud-name"), [renamed])
        dialog("删除", "将「\u2068%s\u2069」移入回收站？" % renamed, True)
        w.wait_for(lambda: "目录为空，拖拽文件到此处或点击上传" in page_text(w), what="the empty root")

        press(w, w.button("回收站"))
        w.wait_for(lambda: w.texts(".cloud-row .cloud-name") == [renamed], what="the trash")
        w.screenshot("real-trash")
        press(w, w.button("恢复"))
        w.wait_for(lambda: "回收站为空" in page_text(w), what="the restored file to leave")
        press(w, w.button("← 返回文件"))
        w.wait_for(lambda: w.texts(".cloud-row .cloud-name") == [renamed], what="the restored file")

        dialog("删除", "将「\u2068%s\u2069」移入回收站？" % renamed, True)
        w.wait_for(lambda: not w.find_all(".cloud-row"), what="the file to leave")
        press(w, w.button("回收站"))
        dialog("彻底删除", "彻底删除「\u2068%s\u2069」？不可恢复！" % renamed, None)
        self.assertEqual(w.texts(".cloud-row .cloud-name"), [renamed])
        dialog("彻底删除", "彻底删除「\u2068%s\u2069」？不可恢复！" % renamed, True)
        w.wait_for(lambda: "回收站为空" in page_text(w), what="the purged file to leave")
        self.assertEqual(w.invoke("trash_list")["value"], [])


class LocalNamesTest(unittest.TestCase):
    """Linux file names are bytes: files whose names are not UTF-8, chosen in
    the file dialog and dropped on the window, are uploaded under the name
    the page shows, with U+FFFD for each byte outside UTF-8."""

    # [how the files reach the page, [bytes of a name, the name shown and stored]]
    ROUNDS = [
        ("dialog", [(b"caf\xe9-latin1.txt", "caf\ufffd-latin1.txt"),
                    (b"broken-\xe2\x82.txt", "broken-\ufffd\ufffd.txt")]),
        ("drop", [(b"d\xe9p\xf4t.txt", "d\ufffdp\ufffdt.txt"),
                  (b"emoji-\xf0\x9f.txt", "emoji-\ufffd\ufffd.txt")]),
    ]

    def test_files_whose_names_are_not_utf8_are_chosen_dropped_and_uploaded(self):
        with WindowSession() as w:
            sign_in_by_code(w, "bytes@example.com")
            w.wait_for(lambda: "目录为空" in page_text(w), what="the empty root")
            stored = {}
            for how, names in self.ROUNDS:
                folder = os.path.join(os.fsencode(w.root), how.encode())
                os.makedirs(folder)
                paths = []
                for raw, shown in names:
                    content = how.encode() + b": " + raw
                    path = os.path.join(folder, raw)
                    with open(path, "wb") as f:
                        f.write(content)
                    paths.append(os.fsdecode(path))
                    stored[shown] = len(content)
                if how == "dialog":
                    press(w, w.button("上传"))
                    choose_all_in_file_dialog(w, "选择要上传的文件", os.fsdecode(folder),
                                              "names-upload-dialog")
                else:
                    drop_files(w, paths)
                for _, shown in names:
                    w.wait_for(lambda: "已上传：" + shown in seen_toasts(w)
                               or any(t.startswith("发送失败") for t in seen_toasts(w)),
                               what="the upload of " + shown)
                self.assertEqual([t for t in seen_toasts(w) if t.startswith("发送失败")], [])
            listed = w.invoke("cloud_list", {"folderId": None, "q": None})["value"]["files"]
            self.assertEqual({f["name"]: f["size_bytes"] for f in listed}, stored)
            w.wait_for(lambda: sorted(w.texts(".cloud-row .cloud-name")) == sorted(stored),
                       what="the rows")
            w.screenshot("names-uploaded")


if __name__ == "__main__":
    unittest.main()
