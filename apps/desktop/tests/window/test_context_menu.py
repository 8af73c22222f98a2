"""The window's context menu, with the program started as a person starts it
(no WebDriver): a right click on the page, away from the grid's cells (which
ask for an action of their own), opens none of the browser's menus (back,
forward, stop, reload); in a text field it opens cut, copy and paste only, in
the page's words. The menus are read from the accessibility tree, and
pictured."""
import os
import re
import subprocess
import unittest

from tessaro_window import PageDialogs, a11y_nodes, a11y_texts, centre, drop_files


class ContextMenuTest(PageDialogs):
    def shown_menus(self):
        """The items of each menu the program shows, by name."""
        tree = self.s.a11y(page=False)
        return [[item["name"] for item in a11y_nodes(menu, "menu item")]
                for menu in a11y_nodes(tree, "menu") if menu.get("width", 0) > 0]

    def settled_screen(self):
        """Waits until the whole screen (the menus' windows with the main
        one) shows the same picture twice."""
        info = subprocess.run(["xwininfo", "-root"], env=self.s.env(), capture_output=True,
                              text=True, check=True, timeout=30).stdout
        self.s.x_settle(re.search(r"Window id: (0x[0-9a-f]+)", info).group(1))

    def popups(self):
        """The program's windows shown on the screen beside its main one
        (menus, tooltips), by X id."""
        env = self.s.env()
        tree = subprocess.run(["xwininfo", "-root", "-children"], env=env, capture_output=True,
                              text=True, check=True, timeout=30).stdout
        main = self.s.x_window_id("Tessaro")
        shown = []
        for window, width, height in re.findall(
                r'^\s+(0x[0-9a-f]+) [^\n]*\("com\.quirn\.tessaro" [^\n]*\)\s+(\d+)x(\d+)\+',
                tree, re.M):
            if window == main or int(width) <= 10 or int(height) <= 10:
                continue
            state = subprocess.run(["xwininfo", "-id", window], env=env, capture_output=True,
                                   text=True, timeout=30).stdout
            if "IsViewable" in state:
                shown.append(window)
        return shown

    def page_node(self, role, name=None, text=None):
        return self.s.wait_for(
            lambda: ([n for n in a11y_nodes(self.s.a11y(), role, name)
                      if text is None or (n.get("text") or n["name"]) == text] or [None])[0],
            what="the page's %s %s" % (role, name or text or ""))

    def test_only_text_fields_have_a_menu_and_it_holds_cut_copy_and_paste(self):
        s = self.s
        s.wait_for(lambda: s.fake_cloud.log_matching(r"/qr"), 180, what="the QR sign-in")
        s.fake_cloud.command("confirm-qr menus@example.com")
        self.page_button("新建目录")
        upload = os.path.join(s.root, "右键.txt")
        with open(upload, "w") as f:
            f.write("a row to right-click")
        drop_files(s, [upload])
        s.wait_for(lambda: self.page_shows("右键.txt") and
                   not any(t.startswith("已上传") for t in a11y_texts(s.a11y())),
                   60, what="the uploaded file listed and its toast gone")
        main = s.x_window_id("Tessaro")

        # A list row: no menu at all.
        row = [n for n in a11y_nodes(s.a11y()) if (n.get("text") or n["name"]) == "右键.txt"
               and n["role"] != "push button"][0]
        s.x_click(*centre(row), button=3)
        # Off the name, whose tooltip would cover the row; a menu would stay.
        s.x_point(*centre(self.page_node("push button", "新建目录")))
        self.settled_screen()
        s.x_screenshot("context-menu-list-row")
        self.assertEqual(self.shown_menus(), [])
        self.assertEqual(self.popups(), [])

        # The search field: cut, copy and paste. Its menu also shows that the
        # row's right click had been handled before it: a menu the row had
        # opened would have taken this click.
        field = self.page_node("entry")
        s.x_click(*centre(field), button=3)
        menus = s.wait_for(self.shown_menus, 60, what="the text field's menu")
        self.settled_screen()
        s.x_screenshot("context-menu-text-field")
        self.assertEqual(menus, [["剪切", "复制", "粘贴"]])
        # The screen's picture leaves the menu's own window black: it is
        # pictured apart.
        for window in self.popups():
            s.x_screenshot("context-menu-text-field-menu", window)
        s.x_keys(main, "Escape")
        s.wait_for(lambda: not self.shown_menus(), what="the menu to close")


if __name__ == "__main__":
    unittest.main()
