"""Drives the real Tessaro window through WebKitWebDriver.

Reusable by every test of the window or its page:

    with WindowSession() as w:          # Xvfb (if no DISPLAY), fake-cloud, driver, program
        w.wait_for(lambda: w.execute("return document.readyState") == "complete")
        answer = w.invoke("get_session")            # {"ok": True, "value": {...}}
        w.screenshot("login")                        # build/screenshots/login.png
        w.type_into(w.find("input[placeholder='you@example.com']"), "me@example.com")
        w.click(w.button("发送验证码"))               # real clicks and keys, as a person

A session can also run inside a network namespace (`netns=`): the driver and
the program it starts live there, on a private X server, and the driver is
reached through sockets made inside that namespace (needs root).

Everything runs in private folders: HOME, the XDG folders and a session bus
address that leads nowhere, so the credential store falls back to its file.
Programs come from the environment (TESSARO_BIN, FAKE_CLOUD, WEBKIT_WEBDRIVER)
or from build/bin. Only loopback addresses are used.
"""
import base64
import ctypes
import http.client
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time
import uuid
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.abspath(os.path.join(HERE, "..", "..", "..", ".."))
BUILD = os.path.join(REPO, "build")
TESSARO_BIN = os.environ.get("TESSARO_BIN", os.path.join(BUILD, "bin", "tessaro"))
FAKE_CLOUD = os.environ.get("FAKE_CLOUD", os.path.join(BUILD, "bin", "fake-cloud"))
WEBDRIVER = os.environ.get("WEBKIT_WEBDRIVER", shutil.which("WebKitWebDriver") or "WebKitWebDriver")
ARTIFACTS = os.environ.get("TESSARO_ARTIFACTS", os.path.join(BUILD, "screenshots"))
APP_URL = "tessaro://localhost/index.html"
# Debian's Python, which has the GObject bindings the accessibility reader needs
# (python3-gi); the tests themselves may run under another one.
SYSTEM_PYTHON = os.environ.get("SYSTEM_PYTHON", "/usr/bin/python3")
ATSPI_TREE = os.path.join(HERE, "tools", "atspi_tree.py")
A11Y_BUS_SERVICE = "/usr/share/dbus-1/services/org.a11y.Bus.service"
# The key under which WebDriver names an element.
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
CLONE_NEWNET = 0x40000000


def wait_for(predicate, timeout=60.0, interval=0.05, what="condition"):
    """Polls until the predicate returns a true value, which it returns. The
    deadline only ends a wait for something that will not come: on a busy
    machine the program's answers and screens take many times as long."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError("timed out waiting for " + what)
        time.sleep(interval)


def xwd_to_png(dump):
    """A PNG of an xwd dump of a true-colour window (24 or 32 bits a pixel)."""
    fields = struct.unpack(">25I", dump[:100])
    header_size, width, height = fields[0], fields[4], fields[5]
    byte_order, bits_per_pixel, bytes_per_line = fields[7], fields[11], fields[12]
    colours = fields[19]
    if bits_per_pixel not in (24, 32):
        raise ValueError("xwd dump of %d bits a pixel" % bits_per_pixel)
    step = bits_per_pixel // 8
    pixels = dump[header_size + 12 * colours:]
    # Least significant byte first: blue, green, red (then one unused byte).
    order = (2, 1, 0) if byte_order == 0 else (step - 3, step - 2, step - 1)
    rows = bytearray()
    for y in range(height):
        line = pixels[y * bytes_per_line:y * bytes_per_line + step * width]
        rows.append(0)
        rgb = bytearray(3 * width)
        for channel, source in enumerate(order):
            rgb[channel::3] = line[source::step]
        rows += rgb

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0,
                                                              0, 0))
            + chunk(b"IDAT", zlib.compress(bytes(rows), 6)) + chunk(b"IEND", b""))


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


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def sandbox_env(root, display=None):
    """The environment of a program that must keep to the folders under root:
    HOME, the XDG folders, a session bus address that leads nowhere."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
    env.update(
        HOME=os.path.join(root, "home"),
        XDG_DATA_HOME=os.path.join(root, "data"),
        XDG_CONFIG_HOME=os.path.join(root, "config"),
        XDG_CACHE_HOME=os.path.join(root, "cache"),
        XDG_RUNTIME_DIR=os.path.join(root, "runtime"),
        DBUS_SESSION_BUS_ADDRESS="unix:path=" + os.path.join(root, "no-bus"),
        NO_COLOR="1",
        PARLANEO_LOG="debug",
        GDK_BACKEND="x11",
        # Software rendering: Xvfb has no GPU.
        LIBGL_ALWAYS_SOFTWARE="1",
    )
    env.pop("WAYLAND_DISPLAY", None)
    if display:
        env["DISPLAY"] = display
    return env


def connect_in_netns(netns, address, timeout):
    """A TCP connection made from inside the named network namespace (it stays
    there); only the calling thread enters the namespace, and only for the
    connect."""
    libc = ctypes.CDLL(None, use_errno=True)
    with open("/proc/thread-self/ns/net") as home, open("/run/netns/" + netns) as there:
        if libc.setns(there.fileno(), CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns into " + netns)
        try:
            return socket.create_connection(address, timeout)
        finally:
            if libc.setns(home.fileno(), CLONE_NEWNET) != 0:
                # A thread left in the other namespace would talk to the wrong network.
                os._exit(70)


class Xvfb:
    """A private X server; the display number is chosen by the server itself."""

    def __init__(self):
        read_fd, write_fd = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1280x1024x24",
             "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as r:
            number = r.readline().strip()
        if not number:
            self.proc.kill()
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


class FakeCloud:
    """fake-cloud on a free loopback port; its log lines are collected."""

    def __init__(self, env):
        self.proc = subprocess.Popen(
            [FAKE_CLOUD], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=env, text=True, encoding="utf-8")
        self.url = self.proc.stdout.readline().strip()
        if not self.url.startswith("http://127.0.0.1:"):
            raise RuntimeError("fake-cloud did not start: " + self.proc.stderr.read())
        self.lines = []
        self._lock = threading.Lock()
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for line in self.proc.stderr:
            with self._lock:
                self.lines.append(line.rstrip("\n"))

    def log_matching(self, pattern):
        """The first match of the pattern in the log so far, or None."""
        with self._lock:
            for line in self.lines:
                m = re.search(pattern, line)
                if m:
                    return m
        return None

    def log_count(self, pattern):
        """How many lines of the log so far match the pattern."""
        with self._lock:
            return sum(1 for line in self.lines if re.search(pattern, line))

    def email_code(self, email, timeout=10):
        m = wait_for(lambda: self.log_matching(r"e-mail code for " + re.escape(email) + r": (\d+)"),
                     timeout, what="the e-mail code")
        return m.group(1)

    def command(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def stop(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()


class XTools:
    """Looks at and works the X display of a session (needs `env()`): windows
    by title, keys, clicks, screenshots of whole windows."""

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

    def x_screenshot(self, name, window="root"):
        """Saves a PNG of an X window (by default the whole screen, dialogs of
        the toolkit included, which WebDriver's screenshots leave out) under the
        artifacts folder; returns its path."""
        os.makedirs(ARTIFACTS, exist_ok=True)
        path = os.path.join(ARTIFACTS, name + ".png")
        target = ["-root"] if window == "root" else ["-id", window]
        dump = subprocess.run(["xwd", "-silent", *target], capture_output=True, check=True,
                              env=self.env(), timeout=30).stdout
        with open(path, "wb") as f:
            f.write(xwd_to_png(dump))
        return path

    def x_dump(self, window):
        """The xwd dump of an X window's pixels (for comparing)."""
        return subprocess.run(["xwd", "-silent", "-id", window], capture_output=True,
                              check=True, env=self.env(), timeout=30).stdout

    def x_settle(self, window, changed_from=None, timeout=60.0):
        """Waits until the window shows the same picture twice in a row (and,
        with `changed_from`, one that differs from that dump); answers it."""
        last = [None]

        def settled():
            dump = self.x_dump(window)
            same = dump == last[0] and dump != changed_from
            last[0] = dump
            return dump if same else None
        return wait_for(settled, timeout, interval=0.15, what="the window to settle")


class PlainSession(XTools):
    """The program as a person starts it (no WebDriver, no --automation) under
    a private X server against fake-cloud, with a private session bus that
    offers nothing but the accessibility bus: a test reads the window's and
    the page's accessibility tree and works them with X keys and clicks."""

    APPLICATION = "com.quirn.tessaro"

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="tessaro-plain-")
        self.xvfb = self.bus = self.fake_cloud = self.program = None
        try:
            self._start()
        except BaseException:
            self.stop()
            raise

    def _start(self):
        for d in ("home", "data", "runtime", "bus-services"):
            os.makedirs(os.path.join(self.root, d), mode=0o700)
        self.xvfb = Xvfb()
        shutil.copy(A11Y_BUS_SERVICE, os.path.join(self.root, "bus-services"))
        config = os.path.join(self.root, "bus.conf")
        with open(config, "w") as f:
            f.write('<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"'
                    ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">'
                    "<busconfig><type>session</type>"
                    "<listen>unix:path=%s</listen><servicedir>%s</servicedir>"
                    '<policy context="default"><allow send_destination="*" eavesdrop="true"/>'
                    '<allow eavesdrop="true"/><allow own="*"/></policy></busconfig>'
                    % (os.path.join(self.root, "bus"), os.path.join(self.root, "bus-services")))
        # The bus hands its environment to the services it starts: the
        # accessibility bus launcher puts its socket in XDG_RUNTIME_DIR (else
        # in ~/.cache, shared by every session of the user on this machine,
        # where a second one takes the first one's socket away) and names
        # itself on DISPLAY's root window.
        self.bus = subprocess.Popen(["dbus-daemon", "--config-file=" + config, "--nofork",
                                     "--print-address=1"], stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL, text=True,
                                    env=sandbox_env(self.root, self.xvfb.display))
        self.bus_address = self.bus.stdout.readline().strip()
        self.fake_cloud = FakeCloud(self.env())
        self.server_url = self.fake_cloud.url
        self.app_dir = os.path.join(self.root, "data", "com.quirn.tessaro")
        os.makedirs(self.app_dir)
        with open(os.path.join(self.app_dir, "config.json"), "w") as f:
            json.dump({"server_url": self.server_url, "device_id": str(uuid.uuid4()),
                       "device_name": "plain-window"}, f)
        self.output = open(os.path.join(self.root, "program.out"), "w")
        self.program = subprocess.Popen([TESSARO_BIN], env=self.env(), stdout=self.output,
                                        stderr=subprocess.STDOUT)

    def env(self):
        env = sandbox_env(self.root, self.xvfb.display)
        env["DBUS_SESSION_BUS_ADDRESS"] = self.bus_address
        env.pop("NO_AT_BRIDGE", None)
        return env

    def stop(self):
        if self.program:
            self.program.terminate()
            try:
                self.program.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.program.kill()
                self.program.wait()
            self.output.close()
        if self.fake_cloud:
            self.fake_cloud.stop()
        if self.bus:
            self.bus.terminate()
            self.bus.wait(timeout=10)
            self.bus.stdout.close()
        if self.xvfb:
            self.xvfb.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def wait_for(self, predicate, timeout=60.0, what="condition"):
        return wait_for(predicate, timeout, what=what)

    def a11y(self, page=True):
        """The program's accessibility tree (atspi_tree.py's nodes), or None
        before the program shows on the bus; without the page's own tree
        when `page` is false (a page held in a dialog answers nothing)."""
        out = subprocess.run([SYSTEM_PYTHON, ATSPI_TREE, self.APPLICATION]
                             + ([] if page else ["--without-page"]), env=self.env(),
                             capture_output=True, text=True, timeout=60)
        if out.returncode != 0:
            raise RuntimeError("atspi_tree.py: " + out.stderr)
        return json.loads(out.stdout)


def a11y_nodes(node, role=None, name=None):
    """Every node of the tree (depth first) with that role and name."""
    found = []
    if node is None:
        return found
    if (role is None or node["role"] == role) and (name is None or node["name"] == name):
        found.append(node)
    for child in node["children"]:
        found += a11y_nodes(child, role, name)
    return found


def a11y_texts(node):
    """The texts of the tree's text nodes and labels, in order."""
    return [n.get("text") or n["name"] for n in a11y_nodes(node)
            if n["role"] in ("label", "section", "paragraph", "static") and
            (n.get("text") or n["name"])]


class WebDriverError(RuntimeError):
    pass


def _xpath_literal(text):
    if "'" not in text:
        return "'%s'" % text
    if '"' not in text:
        return '"%s"' % text
    return "concat(%s)" % ", \"'\", ".join("'%s'" % part for part in text.split("'"))


class WindowSession(XTools):
    """The program started by WebKitWebDriver with --automation, under a private home."""

    def __init__(self, server_url=None, start_fake_cloud=True, netns=None,
                 device_name="window-test"):
        self.netns = netns
        self.device_name = device_name
        self.root = tempfile.mkdtemp(prefix="tessaro-window-")
        self.home = os.path.join(self.root, "home")
        self.data_home = os.path.join(self.root, "data")
        self.runtime_dir = os.path.join(self.root, "runtime")
        for d in (self.home, self.data_home, self.runtime_dir):
            os.makedirs(d, mode=0o700)
        self.app_dir = os.path.join(self.data_home, "com.quirn.tessaro")
        self.log_dir = os.path.join(self.app_dir, "logs")
        self.xvfb = None
        self.fake_cloud = None
        self.driver = None
        self.session_id = None
        self.driver_log = open(os.path.join(self.root, "webdriver.log"), "w")
        try:
            self._start(server_url, start_fake_cloud)
        except BaseException:
            self.stop()
            raise

    # ---- start and stop -------------------------------------------------------

    def env(self):
        return sandbox_env(self.root, self.xvfb.display if self.xvfb else None)

    def _start(self, server_url, start_fake_cloud):
        if self.netns or not os.environ.get("DISPLAY"):
            self.xvfb = Xvfb()
        if start_fake_cloud:
            self.fake_cloud = FakeCloud(self.env())
            server_url = server_url or self.fake_cloud.url
        # Never the built-in default: tests talk to loopback only (port 9
        # refuses every connection).
        self.server_url = server_url = server_url or "http://127.0.0.1:9"
        if server_url:
            os.makedirs(self.app_dir, exist_ok=True)
            with open(os.path.join(self.app_dir, "config.json"), "w") as f:
                json.dump({"server_url": server_url, "device_id": str(uuid.uuid4()),
                           "device_name": self.device_name}, f)
        # Inside a namespace of its own any port is free.
        self.port = free_port() if not self.netns else 4444
        launcher = ["ip", "netns", "exec", self.netns] if self.netns else []
        self.driver = subprocess.Popen(
            [*launcher, WEBDRIVER, "--host=127.0.0.1", "--port=%d" % self.port],
            stdout=self.driver_log, stderr=subprocess.STDOUT, env=self.env())
        wait_for(self._driver_ready, what="WebKitWebDriver")
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": TESSARO_BIN, "args": ["--automation"]}}}}
        # Starting the program and its web process: slow on a busy machine.
        answer = self._request("POST", "/session", caps, timeout=300)
        self.session_id = answer["sessionId"]
        # Scripts that wait for the page (a frame, a command's answer) may
        # take more than WebDriver's 30 s on a busy machine.
        self.script_timeout(120)
        self.wait_for(lambda: self.url().startswith("tessaro://"), what="the app page")
        self.wait_for(lambda: self.execute("return document.readyState") == "complete",
                      what="the page to load")

    def _driver_ready(self):
        try:
            return self._request("GET", "/status", timeout=2).get("ready", False)
        except (OSError, WebDriverError):
            return False

    def stop(self):
        if self.session_id:
            try:
                self._request("DELETE", "/session/" + self.session_id, timeout=20)
            except (OSError, WebDriverError):
                pass
            self.session_id = None
        if self.driver:
            self.driver.terminate()
            try:
                self.driver.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.driver.kill()
                self.driver.wait()
            self.driver = None
        if self.fake_cloud:
            self.fake_cloud.stop()
            self.fake_cloud = None
        if self.xvfb:
            self.xvfb.stop()
            self.xvfb = None
        self.driver_log.close()
        shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    # ---- the WebDriver protocol ----------------------------------------------

    def _request(self, method, path, body=None, timeout=120):
        # The deadline only catches a driver that hangs: on a busy machine an
        # answer about a page that is still loading took more than 30 s.
        data = json.dumps(body).encode() if body is not None else None
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            if self.netns:
                conn.sock = connect_in_netns(self.netns, ("127.0.0.1", self.port), timeout)
            conn.request(method, path, body=data, headers={"Content-Type": "application/json"})
            resp = conn.getresponse()
            status = resp.status
            payload = json.loads(resp.read() or b"{}")
        finally:
            conn.close()
        if status >= 400:
            value = payload.get("value", {})
            raise WebDriverError("%s %s: %s: %s" % (method, path, value.get("error"),
                                                    value.get("message")))
        return payload.get("value", payload)

    def _session(self, method, path, body=None, timeout=120):
        return self._request(method, "/session/%s%s" % (self.session_id, path), body, timeout)

    def execute(self, script, *args):
        return self._session("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args, timeout=150):
        return self._session("POST", "/execute/async", {"script": script, "args": list(args)},
                             timeout=timeout)

    def script_timeout(self, seconds):
        """How long an execute_async script may run (WebDriver's default is 30 s)."""
        self._session("POST", "/timeouts", {"script": int(seconds * 1000)})

    def navigate(self, url):
        return self._session("POST", "/url", {"url": url})

    def url(self):
        return self._session("GET", "/url")

    def title(self):
        return self._session("GET", "/title")

    def window_rect(self):
        return self._session("GET", "/window/rect")

    def resize_window(self, width, height):
        """Sets the window's outer size and waits until the page has the
        new viewport."""
        before = self.execute("return [innerWidth, innerHeight]")
        self._session("POST", "/window/rect", {"width": width, "height": height})
        self.wait_for(lambda: self.execute("return [innerWidth, innerHeight]") != before,
                      what="the resized viewport")

    def screenshot(self, name):
        """Saves a PNG of the page under the artifacts folder; returns its path."""
        os.makedirs(ARTIFACTS, exist_ok=True)
        path = os.path.join(ARTIFACTS, name + ".png")
        # Let the page paint what it last changed.
        self.execute_async("const done = arguments[0];"
                           "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")
        with open(path, "wb") as f:
            f.write(base64.b64decode(self._session("GET", "/screenshot")))
        return path

    def wait_for(self, predicate, timeout=60.0, what="condition"):
        return wait_for(predicate, timeout, what=what)

    # ---- elements, keys and dialogs, as a person uses them -------------------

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

    # ---- the page's transport -------------------------------------------------

    def invoke(self, cmd, args=None):
        """Posts one command the way the page does; answers the envelope
        ({"ok": True, "value": ...} or {"ok": False, "error": ...}), which the
        window hands over as JSON text (kept as {"text": ...} when it is not
        JSON)."""
        return self.execute_async(
            "const done = arguments[arguments.length - 1];"
            "const h = window.webkit && window.webkit.messageHandlers"
            "  && window.webkit.messageHandlers.tessaro;"
            "if (!h) { done({rejected: 'no handler'}); return; }"
            "h.postMessage(JSON.stringify({cmd: arguments[0], args: arguments[1]}))"
            "  .then((text) => {"
            "    if (typeof text !== 'string') { done(text); return; }"
            "    try { done(JSON.parse(text)); } catch (e) { done({text: text}); }"
            "  }, (e) => done({rejected: String(e)}));",
            cmd, args if args is not None else {})

    def record_events(self):
        """Keeps every event object the page receives in window.__recordedEvents,
        passing each on to the page's own receiver."""
        self.execute(
            "if (!window.__recordedEvents) {"
            "  window.__recordedEvents = [];"
            "  const pageReceiver = window.__tessaroEvent;"
            "  window.__tessaroEvent = (e) => {"
            "    window.__recordedEvents.push(e);"
            "    if (typeof pageReceiver === 'function') pageReceiver(e);"
            "  };"
            "}")

    def recorded_events(self, listener_id=None):
        events = self.execute("return window.__recordedEvents || []")
        if listener_id is None:
            return events
        return [e for e in events if e.get("id") == listener_id]

    def listen(self, event, target=None):
        """Subscribes like the page does; answers the listener id."""
        answer = self.invoke("plugin:event|listen", {
            "event": event, "target": target or {"kind": "Any"}, "handler": 1})
        if not answer.get("ok"):
            raise WebDriverError("listen %s: %s" % (event, answer))
        return answer["value"]

    def program_log(self):
        """The program's log lines of today (all files of the log folder)."""
        text = ""
        if os.path.isdir(self.log_dir):
            for name in sorted(os.listdir(self.log_dir)):
                with open(os.path.join(self.log_dir, name), encoding="utf-8",
                          errors="replace") as f:
                    text += f.read()
        return text

    def x_window(self):
        """xwininfo of the window titled "Tessaro" (needs an X display)."""
        env = self.env()
        out = subprocess.run(["xwininfo", "-name", "Tessaro"], capture_output=True, text=True,
                             env=env)
        return out.stdout if out.returncode == 0 else None
