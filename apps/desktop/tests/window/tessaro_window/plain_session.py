"""The program as a person starts it, without WebDriver, read through the
accessibility bus."""
import json
import os
import shutil
import subprocess
import tempfile
import uuid

from .common import A11Y_BUS_SERVICE, ATSPI_TREE, SYSTEM_PYTHON, TESSARO_BIN, wait_for
from .input import XInput
from .processes import FakeCloud, Xvfb, read_log, sandbox_env, session_bus, web_processes
from .screenshots import XPictures


class PlainSession(XInput, XPictures):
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
        # The bus hands its environment to the services it starts: the
        # accessibility bus launcher puts its socket in XDG_RUNTIME_DIR (else
        # in ~/.cache, shared by every session of the user on this machine,
        # where a second one takes the first one's socket away) and names
        # itself on DISPLAY's root window.
        self.bus, self.bus_address = session_bus(
            os.path.join(self.root, "bus.conf"), os.path.join(self.root, "bus"),
            services=os.path.join(self.root, "bus-services"),
            env=sandbox_env(self.root, self.xvfb.display))
        self.fake_cloud = FakeCloud(self.env())
        self.server_url = self.fake_cloud.url
        self.app_dir = os.path.join(self.root, "data", "com.quirn.tessaro")
        self.log_dir = os.path.join(self.app_dir, "logs")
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

    def program_log(self):
        """The program's log lines of today."""
        return read_log(self.log_dir)

    def web_processes(self):
        """The program's WebKit web processes (its page)."""
        return web_processes(self.program.pid)

    def wait_for(self, predicate, timeout=120.0, what="condition"):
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
