"""The window as WebKitWebDriver starts it (--automation), with fake-cloud,
under a private home: starting and stopping, the WebDriver protocol and the
page's command transport.

A session can also run inside a network namespace (`netns=`): the driver and
the program it starts live there, on a private X server, and the driver is
reached through sockets made inside that namespace (needs root).

Everything runs in private folders: HOME, the XDG folders and a session bus
address that leads nowhere, so the credential store falls back to its file.
"""
import http.client
import json
import os
import shutil
import subprocess
import tempfile
import uuid

from .common import TESSARO_BIN, WEBDRIVER, WebDriverError, wait_for
from .input import PageInput, XInput
from .namespaces import connect_in_netns
from .processes import FakeCloud, Xvfb, free_port, sandbox_env
from .screenshots import PagePictures, XPictures


class WindowSession(XInput, XPictures, PageInput, PagePictures):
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

    def wait_for(self, predicate, timeout=60.0, what="condition"):
        return wait_for(predicate, timeout, what=what)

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
