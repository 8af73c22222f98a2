"""The page's prompt, confirm and alert in the window's own dialogs, for a
program started as a person starts it: found and answered by keys or clicks,
and read from the accessibility tree."""
import subprocess
import unittest

from .plain_session import PlainSession, a11y_nodes, a11y_texts


def beside(tree, text, button):
    """The button of that name on the line of the text (rows are drawn as
    lines, whatever the tree's nesting)."""
    shown = [n for n in a11y_nodes(tree) if (n.get("text") or n["name"]) == text
             and n["role"] != "push button"]
    buttons = a11y_nodes(tree, "push button", button)
    if not shown or not buttons:
        return None
    line = centre(shown[0])[1]
    return min(buttons, key=lambda b: abs(centre(b)[1] - line))


def centre(node):
    return node["x"] + node["width"] // 2, node["y"] + node["height"] // 2


class PageDialogs(unittest.TestCase):
    """A program started as a person starts it, and its dialogs read and
    answered."""

    def setUp(self):
        self.s = PlainSession()
        self.addCleanup(self.s.stop)

    def page_button(self, name, row=None):
        """The page's button of that name (waiting for it); with `row`, the
        one in the row that shows that text."""
        def find():
            tree = self.s.a11y()
            if row is not None:
                return beside(tree, row, name)
            return (a11y_nodes(tree, "push button", name) or [None])[0]
        return self.s.wait_for(find, what="the page's button " + name)

    def open_dialog(self, page_button, button=1):
        """Clicks the page's button (or other node; with `button` 3, by the
        secondary mouse button) and answers the page's dialog that opens:
        its accessibility node and its X window."""
        self.s.x_click(*centre(page_button), button=button)
        node = self.s.wait_for(lambda: (a11y_nodes(self.s.a11y(page=False), "dialog")
                                        or [None])[0], what="the page's dialog")
        window, props = self.s.wait_for(self.dialog_window, what="the dialog's X window")
        self.s.x_settle(window)
        return node, (window, props)

    def dialog_window(self):
        """The X window titled like the program that stands for another one."""
        for window in self.s.x_window_ids("Tessaro"):
            props = subprocess.run(["xprop", "-id", window, "WM_TRANSIENT_FOR",
                                    "_NET_WM_STATE"], env=self.s.env(), capture_output=True,
                                   text=True).stdout
            if "window id #" in props:
                return window, props
        return None

    def closed(self):
        return not a11y_nodes(self.s.a11y(page=False), "dialog")

    def dialog_saying(self, text):
        """The open dialog with that text (waiting for it)."""
        return self.s.wait_for(lambda: ([d for d in a11y_nodes(self.s.a11y(page=False), "dialog")
                                         if self.look(d)["texts"] == [text]] or [None])[0],
                               what="the dialog saying " + text)

    def type_into(self, window, text):
        """Empties the dialog's field and types the text into it, waiting
        until the field holds it."""
        self.s.x_keys(window, "ctrl+a", "BackSpace")
        self.s.x_keys(window, text=text)
        held = []
        try:
            self.s.wait_for(lambda: held.append(self.field()) or held[-1] == text,
                            what="the field to hold " + repr(text))
        except TimeoutError:
            self.fail("the field held %r, not %r" % (held[-1:], text))

    def field(self):
        fields = [self.look(d)["fields"] for d in a11y_nodes(self.s.a11y(page=False), "dialog")]
        return fields[0][0] if fields and fields[0] else None

    @staticmethod
    def look(node):
        return {"title": node["name"],
                "texts": [n["name"] for n in a11y_nodes(node, "label")],
                "fields": [n.get("text") for n in a11y_nodes(node, "text")],
                "buttons": [n["name"] for n in a11y_nodes(node, "push button")]}

    def page_shows(self, text):
        return text in a11y_texts(self.s.a11y())
