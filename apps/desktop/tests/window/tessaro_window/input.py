"""Input as a person gives it: keys and clicks on the X display, on the page
through WebDriver (elements, keys, the page's prompts), and files dropped on
the window."""
import ctypes
import re
import subprocess
import threading

from .common import DRAG_FILES, WebDriverError, wait_for

# The key under which WebDriver names an element.
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"


def keysym_of(character):
    """The X keysym of a printable character."""
    code = ord(character)
    return code if 0x20 <= code <= 0x7e or 0xa0 <= code <= 0xff else 0x01000000 | code


def keep_keys_for(display, text):
    """Gives every printable character of the text that no key of the X
    server's keyboard makes a spare key of its own, for as long as the server
    runs. Left to itself, xdotool lends a spare key to such a character and
    takes it back right after pressing it: a program that reads the
    keyboard's new map only after that (on a busy machine) reads the next
    character's, or none, and the character is lost."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XDisplayKeycodes.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int),
                                     ctypes.POINTER(ctypes.c_int)]
    x11.XGetKeyboardMapping.restype = ctypes.POINTER(ctypes.c_ulong)
    x11.XGetKeyboardMapping.argtypes = [ctypes.c_void_p, ctypes.c_ubyte, ctypes.c_int,
                                        ctypes.POINTER(ctypes.c_int)]
    x11.XChangeKeyboardMapping.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                           ctypes.POINTER(ctypes.c_ulong), ctypes.c_int]
    x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XFree.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    connection = x11.XOpenDisplay(display.encode())
    if not connection:
        raise RuntimeError("cannot open the display " + display)
    try:
        low, high, per_key = ctypes.c_int(), ctypes.c_int(), ctypes.c_int()
        x11.XDisplayKeycodes(connection, ctypes.byref(low), ctypes.byref(high))
        count = high.value - low.value + 1
        table = x11.XGetKeyboardMapping(connection, low.value, count, ctypes.byref(per_key))
        keys = [[table[k * per_key.value + i] for i in range(per_key.value)]
                for k in range(count)]
        x11.XFree(table)
        present = {sym for key in keys for sym in key if sym}
        spare = [low.value + k for k, key in enumerate(keys) if not any(key)]
        for character in dict.fromkeys(c for c in text if c.isprintable()):
            sym = keysym_of(character)
            if sym in present:
                continue
            if not spare:
                raise RuntimeError("no spare key left for " + repr(character))
            x11.XChangeKeyboardMapping(connection, spare.pop(), 1, (ctypes.c_ulong * 1)(sym), 1)
            present.add(sym)
        x11.XSync(connection, 0)
    finally:
        x11.XCloseDisplay(connection)


def _xpath_literal(text):
    if "'" not in text:
        return "'%s'" % text
    if '"' not in text:
        return '"%s"' % text
    return "concat(%s)" % ", \"'\", ".join("'%s'" % part for part in text.split("'"))


class XInput:
    """Keys and clicks on the X display of a session (needs `env()`), and its
    windows by title."""

    def x_window_ids(self, title):
        """The ids of the X windows titled `title`, in stacking order."""
        tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True,
                              env=self.env()).stdout
        ids = []
        for line in tree.splitlines():
            m = re.match(r'\s*(0x[0-9a-f]+) "(.*)": \(', line)
            if m and m.group(2) == title:
                ids.append(m.group(1))
        return ids

    def x_window_id(self, title):
        """The id of the X window titled `title`, or None."""
        return (self.x_window_ids(title) or [None])[0]

    def x_click(self, x, y):
        """A click of the primary button at a point of the screen."""
        # The X server takes the move and the click in order; waiting for the
        # move would wait forever when the pointer is already there.
        subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", "1"],
                       env=self.env(), check=True, timeout=30)

    def x_keys(self, window, *keys, text=None):
        """Gives an X window (its id "0x…", or its title, waiting for it to
        appear) the keyboard and presses the keys (xdotool's names: "Escape",
        "Return", "ctrl+l"), after typing the text when one is given (on
        keys of its own, see keep_keys_for)."""
        if not window.startswith("0x"):
            title = window
            window = wait_for(lambda: self.x_window_id(title), what="the window " + title)
        env = self.env()
        subprocess.run(["xdotool", "windowfocus", "--sync", window], env=env, check=True,
                       timeout=30)
        if text is not None:
            keep_keys_for(env["DISPLAY"], text)
            subprocess.run(["xdotool", "type", "--delay", "20", text], env=env, check=True,
                           timeout=60)
        if keys:
            subprocess.run(["xdotool", "key", "--delay", "50", *keys], env=env, check=True,
                           timeout=30)
        return window


class PageInput:
    """Elements, keys, clicks and the page's dialogs through WebDriver (needs
    `_session` and `wait_for`)."""

    def _search(self, path, using, value):
        # WebKitWebDriver answers "stale element reference" when a matching
        # node leaves the page during the search: the search is made again.
        for _ in range(20):
            try:
                return self._session("POST", path, {"using": using, "value": value})
            except WebDriverError as e:
                if "stale element reference" not in str(e):
                    raise
        raise WebDriverError("the page kept changing under the search for " + value)

    def find(self, css):
        """The first element matching the selector (WebDriverError if none)."""
        return self._search("/element", "css selector", css)

    def find_all(self, css):
        return self._search("/elements", "css selector", css)

    def find_xpath(self, xpath):
        return self._search("/elements", "xpath", xpath)

    def button(self, text, within=""):
        """The first button whose text is `text` (spaces at the ends ignored),
        waiting for it to appear."""
        xpath = "%s//button[normalize-space(.)=%s]" % (within, _xpath_literal(text.strip()))
        return self.wait_for(lambda: (self.find_xpath(xpath) or [None])[0],
                             what="the button " + text)

    def click(self, element):
        self._session("POST", "/element/%s/click" % element[ELEMENT], {})

    def click_at(self, x, y):
        """A click of the primary button at a point of the viewport."""
        self._session("POST", "/actions", {"actions": [{
            "type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
            "actions": [{"type": "pointerMove", "origin": "viewport", "x": x, "y": y},
                        {"type": "pointerDown", "button": 0},
                        {"type": "pointerUp", "button": 0}]}]})

    def right_click(self, element):
        """A press and release of the secondary mouse button on the element.
        The actions are sent on a thread of their own: WebKitWebDriver answers
        them only once the page has handled them, which a prompt opened by
        the page holds up; answer the prompt, then call `right_click_done`."""
        body = {"actions": [{
            "type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
            "actions": [{"type": "pointerMove", "origin": element, "x": 0, "y": 0},
                        {"type": "pointerDown", "button": 2},
                        {"type": "pointerUp", "button": 2}]}]}
        self._pending_actions = []
        def perform():
            try:
                self._session("POST", "/actions", body, timeout=60)
                self._pending_actions.append(None)
            except Exception as e:  # handed over by right_click_done
                self._pending_actions.append(e)
        self._actions_thread = threading.Thread(target=perform, daemon=True)
        self._actions_thread.start()

    def right_click_done(self):
        self._actions_thread.join(timeout=60)
        if self._actions_thread.is_alive():
            raise WebDriverError("the right click was never answered")
        if self._pending_actions[0] is not None:
            raise self._pending_actions[0]

    def type_into(self, element, text):
        """Types the text with real key events into the element."""
        self._session("POST", "/element/%s/value" % element[ELEMENT], {"text": text})

    def erase(self, element):
        """Empties a field with keys (select all, delete), so that the page
        hears it as input; WebDriver's clear sends only a change event."""
        self.type_into(element, "\ue009a\ue000\ue017")

    def text_of(self, element):
        return self._session("GET", "/element/%s/text" % element[ELEMENT])

    def texts(self, css):
        """The visible texts of every element matching the selector."""
        return self.execute("return [...document.querySelectorAll(arguments[0])]"
                            ".map((e) => e.innerText)", css)

    def alert_text(self):
        """The text of the open prompt, confirm or alert; None when none is open."""
        try:
            return self._session("GET", "/alert/text")
        except WebDriverError as e:
            if "no such alert" in str(e):
                return None
            raise

    def answer_prompt(self, text):
        self._session("POST", "/alert/text", {"text": text})
        self._session("POST", "/alert/accept", {})

    def accept_alert(self):
        self._session("POST", "/alert/accept", {})

    def dismiss_alert(self):
        self._session("POST", "/alert/dismiss", {})


def drop_files(w, paths, x=480, y=420):
    """Drags the files from a source window of their own onto the window, to
    a point of the screen."""
    subprocess.run([DRAG_FILES, str(x), str(y)] + list(paths), env=w.env(), check=True,
                   timeout=30)
