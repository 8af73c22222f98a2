"""Drives the real Tessaro window, through WebKitWebDriver or as a person
starts it. The one import point of the window tests and the window's
benchmarks:

    with WindowSession() as w:          # Xvfb (if no DISPLAY), fake-cloud, driver, program
        w.wait_for(lambda: w.execute("return document.readyState") == "complete")
        answer = w.invoke("get_session")            # {"ok": True, "value": {...}}
        w.screenshot("login")                        # build/screenshots/login.png
        w.type_into(w.find("input[placeholder='you@example.com']"), "me@example.com")
        w.click(w.button("发送验证码"))               # real clicks and keys, as a person

Its parts, by concern:
    common.py         programs and folders, wait_for, WebDriverError
    processes.py      the private X server, fake-cloud, a private session bus, the
                      private environment, a program's child processes (its web
                      process) and log
    namespaces.py     connections into a network namespace
    session.py        WindowSession: the program under WebDriver, the protocol,
                      the page's command transport and events
    plain_session.py  PlainSession: the program without WebDriver, read through
                      the accessibility bus
    input.py          keys and clicks on the X display and on the page, the
                      page's prompts, files dropped on the window, files
                      chosen in the file dialog by keys
    dialogs.py        PageDialogs: the page's prompts, confirms and alerts in the
                      window's own dialogs, found and answered as a person does
    screenshots.py    PNGs of X windows and of the page
    screens.py        the app's page as a person uses it: sign-in, tabs, toasts

Programs come from the environment (TESSARO_BIN, FAKE_CLOUD, WEBKIT_WEBDRIVER,
DRAG_FILES) or from build/bin. Only loopback addresses are used.
"""
from .common import (A11Y_BUS_SERVICE, APP_URL, ARTIFACTS, ATSPI_TREE, BUILD, DRAG_FILES,
                     FAKE_CLOUD, REPO, SYSTEM_PYTHON, TESSARO_BIN, WEBDRIVER, WebDriverError,
                     wait_for)
from .dialogs import PageDialogs, centre
from .input import ELEMENT, choose_all_in_file_dialog, drop_files
from .namespaces import connect_in_netns
from .plain_session import PlainSession, a11y_nodes, a11y_texts
from .processes import (FakeCloud, Xvfb, child_processes, free_port, read_log, sandbox_env,
                        session_bus, web_processes)
from .screens import (CODE_FIELD, EMAIL_FIELD, keep_toasts, page_text, press, seen_toasts,
                      sign_in_by_code, sign_in_by_qr, switch_tab)
from .screenshots import xwd_to_png
from .session import WindowSession
