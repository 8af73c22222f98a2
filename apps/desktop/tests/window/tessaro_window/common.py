"""Where the harness finds its programs and folders, the polling wait that
every part uses, and the error of a WebDriver request.

Programs come from the environment (TESSARO_BIN, FAKE_CLOUD, WEBKIT_WEBDRIVER,
DRAG_FILES) or from build/bin."""
import os
import shutil
import time

# The folder of the window tests, which holds this package.
HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REPO = os.path.abspath(os.path.join(HERE, "..", "..", "..", ".."))
BUILD = os.path.join(REPO, "build")
TESSARO_BIN = os.environ.get("TESSARO_BIN", os.path.join(BUILD, "bin", "tessaro"))
FAKE_CLOUD = os.environ.get("FAKE_CLOUD", os.path.join(BUILD, "bin", "fake-cloud"))
WEBDRIVER = os.environ.get("WEBKIT_WEBDRIVER", shutil.which("WebKitWebDriver") or "WebKitWebDriver")
# Drags files onto the window from a source window of its own (tools/drag_files.cpp).
DRAG_FILES = os.environ.get("DRAG_FILES", os.path.join(BUILD, "bin", "drag_files"))
ARTIFACTS = os.environ.get("TESSARO_ARTIFACTS", os.path.join(BUILD, "screenshots"))
APP_URL = "tessaro://localhost/index.html"
# Debian's Python, which has the GObject bindings the accessibility reader needs
# (python3-gi); the tests themselves may run under another one.
SYSTEM_PYTHON = os.environ.get("SYSTEM_PYTHON", "/usr/bin/python3")
ATSPI_TREE = os.path.join(HERE, "tools", "atspi_tree.py")
A11Y_BUS_SERVICE = "/usr/share/dbus-1/services/org.a11y.Bus.service"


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


class WebDriverError(RuntimeError):
    pass
