"""The page's prompt, confirm and alert in the window's own dialogs, with the
program started as a person starts it (no WebDriver): each dialog's title,
text, field and buttons are read from the accessibility tree, it is answered
with keys or clicks, and what the page did with the answer shows on the
server and in the page."""
import os
import unittest

from tessaro_window import PageDialogs, a11y_nodes, a11y_texts, centre, drop_files

FOLDER_POSTS = r"POST /api/v1/cloud/folders"


class PageDialogTest(PageDialogs):
    def test_prompt_confirm_and_alert_look_like_the_app_and_answer_the_page(self):
        s = self.s
        s.wait_for(lambda: s.fake_cloud.log_matching(r"/qr"), 180, what="the QR sign-in")
        s.fake_cloud.command("confirm-qr dialogs@example.com")
        new_folder = self.page_button("新建目录")

        # A prompt: title, text, empty field, both buttons; modal to the window.
        node, (window, props) = self.open_dialog(new_folder)
        self.assertEqual(self.look(node), {"title": "Tessaro", "texts": ["新目录名称"],
                                           "fields": [""], "buttons": ["取消", "确定"]})
        main = [w for w in s.x_window_ids("Tessaro") if w != window]
        self.assertIn("WM_TRANSIENT_FOR(WINDOW): window id # " + main[0], props)
        self.assertIn("_NET_WM_STATE_MODAL", props)
        s.x_screenshot("page-dialog-prompt", window)
        # Typed text and Enter: the page creates the folder by that name.
        self.type_into(window, "新的 目录 ①")
        s.x_keys(window, "Return")
        s.wait_for(self.closed, what="the prompt to close")
        s.wait_for(lambda: self.page_shows("新的 目录 ①"), what="the new folder")
        self.assertEqual(s.fake_cloud.log_count(FOLDER_POSTS), 1)

        # Escape: the prompt answers null and the page creates nothing.
        _, (window, _) = self.open_dialog(new_folder)
        s.x_keys(window, "Escape")
        s.wait_for(self.closed, what="the prompt to close")

        # An alert: the server refuses a blank name, the page says so with
        # one button.
        _, (window, _) = self.open_dialog(new_folder)
        self.type_into(window, "   ")
        s.x_keys(window, "Return")
        node = self.dialog_saying("文件夹名称不能为空")
        window, _ = s.wait_for(self.dialog_window, what="the alert's X window")
        self.assertEqual(self.look(node), {"title": "Tessaro", "texts": ["文件夹名称不能为空"],
                                           "fields": [], "buttons": ["确定"]})
        s.x_settle(window)
        s.x_screenshot("page-dialog-alert", window)
        s.x_click(*centre(a11y_nodes(node, "push button", "确定")[0]))
        s.wait_for(self.closed, what="the alert to close")
        # The cancelled prompt sent nothing: only the blank name followed.
        self.assertEqual(s.fake_cloud.log_count(FOLDER_POSTS), 2)

        # A prompt with a default text: the file's name, replaced by typing.
        local = os.path.join(s.root, "原稿.txt")
        with open(local, "w", encoding="utf-8") as f:
            f.write("第一版\n")
        drop_files(s, [local])
        s.wait_for(lambda: self.page_shows("原稿.txt"), 30, what="the uploaded file")
        node, (window, _) = self.open_dialog(self.page_button("重命名", row="原稿.txt"))
        self.assertEqual(self.look(node), {"title": "Tessaro", "texts": ["新文件名"],
                                           "fields": ["原稿.txt"], "buttons": ["取消", "确定"]})
        s.x_keys(window, "Return")
        s.wait_for(self.closed, what="the prompt to close")
        # Accepted unchanged: the page sends no rename.
        self.assertIsNone(s.fake_cloud.log_matching(r"PATCH /api/v1/files/"))
        node, (window, _) = self.open_dialog(self.page_button("重命名", row="原稿.txt"))
        s.x_keys(window, "ctrl+a")
        self.type_into(window, "定稿.txt")
        s.x_keys(window, "Return")
        s.wait_for(self.closed, what="the prompt to close")
        s.wait_for(lambda: self.page_shows("定稿.txt"), what="the new name")
        self.assertTrue(s.fake_cloud.log_matching(r"PATCH /api/v1/files/"))

        # A confirm: 取消 keeps the file, Enter moves it to the trash.
        node, (window, _) = self.open_dialog(self.page_button("删除", row="定稿.txt"))
        self.assertEqual(self.look(node), {"title": "Tessaro",
                                           "texts": ["将「\u2068定稿.txt\u2069」移入回收站？"],
                                           "fields": [], "buttons": ["取消", "确定"]})
        s.x_screenshot("page-dialog-confirm", window)
        s.x_click(*centre(a11y_nodes(node, "push button", "取消")[0]))
        s.wait_for(self.closed, what="the confirm to close")
        self.assertTrue(self.page_shows("定稿.txt"))
        self.assertIsNone(s.fake_cloud.log_matching(r"DELETE /api/v1/files/"))
        _, (window, _) = self.open_dialog(self.page_button("删除", row="定稿.txt"))
        s.x_keys(window, "Return")
        s.wait_for(self.closed, what="the confirm to close")
        s.wait_for(lambda: not self.page_shows("定稿.txt"), what="the file to leave")
        self.assertTrue(s.fake_cloud.log_matching(r"DELETE /api/v1/files/"))
        s.x_screenshot("page-dialogs-done")


class HostileNameDialogTest(PageDialogs):
    """Names from outside in the window's own dialogs, which take plain text:
    each name's direction controls show as marks between the marks that
    isolate it, so that no control of the name ends the isolation early or
    turns the rest of the question around. The rename field holds the name
    as shown too, and accepted as it is renames nothing."""

    # [what the name holds, the name's bytes on disk, the name shown]
    NAMES = [
        ("an override", "evil\u202etxt.exe".encode(), "evil[U+202E]txt.exe"),
        ("an isolate's end, then an override", "a\u2069\u202ez.txt".encode(),
         "a[U+2069][U+202E]z.txt"),
        ("embeddings and marks", "\u202bq\u200fr\u061c\u202as\u200e\u202c.pdf".encode(),
         "[U+202B]q[U+200F]r[U+061C][U+202A]s[U+200E][U+202C].pdf"),
        ("isolates of its own", "x\u2066y\u2067z\u2068w\u202d.doc".encode(),
         "x[U+2066]y[U+2067]z[U+2068]w[U+202D].doc"),
        ("a Latin-1 byte and an override", b"caf\xe9\xe2\x80\xae.txt",
         "caf\ufffd[U+202E].txt"),
    ]

    # [the dialog, how to open it for a shown name, its texts and fields for
    #  a shown name, the key that answers it, leaving the file as it is]
    PLACES = [
        ("the row's delete question",
         lambda t, shown: t.open_dialog(t.page_button("删除", row=shown)),
         lambda shown: (["将「\u2068%s\u2069」移入回收站？" % shown], []), "Escape"),
        # Its field holds the name as shown: accepted as it is, nothing is
        # renamed.
        ("the rename prompt",
         lambda t, shown: t.open_dialog(t.page_button("重命名", row=shown)),
         lambda shown: (["新文件名"], [shown]), "Return"),
        ("the grid's right-click prompt",
         lambda t, shown: t.open_dialog(t.page_text_node(shown), button=3),
         lambda shown: (["\u2068%s\u2069\n\n输入操作：1=下载 2=分享 3=重命名 4=删除" % shown],
                        ["1"]), "Escape"),
    ]

    def page_text_node(self, text):
        return self.s.wait_for(lambda: ([n for n in a11y_nodes(self.s.a11y())
                                         if (n.get("text") or n["name"]) == text
                                         and n["role"] != "push button"] or [None])[0],
                               what="the page's text " + text)

    def lists_all_without_toasts(self, names):
        texts = a11y_texts(self.s.a11y())
        return (all(name in texts for name in names) and
                not any(t.startswith("已上传") for t in texts))

    def test_names_show_their_direction_controls_as_marks_in_the_dialogs(self):
        s = self.s
        s.wait_for(lambda: s.fake_cloud.log_matching(r"/qr"), 180, what="the QR sign-in")
        s.fake_cloud.command("confirm-qr hostile@example.com")
        self.page_button("新建目录")
        folder = os.path.join(os.fsencode(s.root), b"hostile")
        os.makedirs(folder)
        for _, raw, _ in self.NAMES:
            with open(os.path.join(folder, raw), "wb") as f:
                f.write(raw)
        drop_files(s, [os.fsdecode(os.path.join(folder, raw)) for _, raw, _ in self.NAMES])
        # Each finished upload shows its name in a toast and reloads the
        # list, which may then move the rows; the rows stand still once
        # every name is listed and the last toast has gone.
        s.wait_for(lambda: self.lists_all_without_toasts([n for _, _, n in self.NAMES]),
                   60, what="the uploaded names listed and their toasts gone")
        s.x_screenshot("hostile-names-rows", s.x_window_id("Tessaro"))

        for place, open_it, expected, answer in self.PLACES:
            if place == "the grid's right-click prompt":
                self.s.x_click(*centre(self.page_button("▦")))
                s.wait_for(lambda: self.page_shows(self.NAMES[0][2]) and not
                           a11y_nodes(s.a11y(), "push button", "重命名"), what="the grid")
                main = s.x_window_id("Tessaro")
                s.x_point(0, 0)  # off the button, whose tooltip would hide the page
                s.x_settle(main)
                s.x_screenshot("hostile-names-grid", main)
            for holds, _, shown in self.NAMES:
                with self.subTest(place=place, name=holds):
                    node, (window, _) = open_it(self, shown)
                    seen = self.look(node)
                    if holds.startswith("an isolate's end"):
                        # The pointer leaves the page, and the name's tooltip
                        # with it, before the dialog is pictured.
                        s.x_point(*centre(a11y_nodes(node, "push button", "取消")[0]))
                        s.x_settle(window)
                        s.x_screenshot("hostile-names-" + place.replace(" ", "-")
                                       .replace("'", ""), window)
                    s.x_keys(window, answer)
                    s.wait_for(self.closed, what="the dialog to close")
                    texts, fields = expected(shown)
                    self.assertEqual(seen, {"title": "Tessaro", "texts": texts,
                                            "fields": fields, "buttons": ["取消", "确定"]})
        # Every question was turned down or left as it was: nothing was
        # renamed or deleted.
        self.assertIsNone(s.fake_cloud.log_matching(r"PATCH /api/v1/files/"))
        self.assertIsNone(s.fake_cloud.log_matching(r"DELETE /api/v1/files/"))


if __name__ == "__main__":
    unittest.main()
