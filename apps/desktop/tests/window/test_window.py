"""The real program, driven through WebKitWebDriver against fake-cloud."""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import uuid

from tessaro_window import (APP_URL, TESSARO_BIN, WindowSession, Xvfb, drop_files, sandbox_env,
                            wait_for)


def busy_bridge(w, calls, pad=4096):
    """Posts `calls` commands of several kinds from the page, one after another,
    each with `pad` characters of arguments, as a busy page does; answers how
    many were answered with an envelope."""
    w.script_timeout(180)
    return w.execute_async(
        "const [calls, pad, finish] = arguments;"
        "const h = window.webkit.messageHandlers.tessaro;"
        "(async () => {"
        "  let answered = 0;"
        "  for (let i = 0; i < calls; i++) {"
        "    const cmd = ['get_session', 'plugin:app|name', 'no_such_command'][i % 3];"
        "    const a = JSON.parse(await h.postMessage("
        "        JSON.stringify({cmd, args: {i, pad: 'p'.repeat(pad)}})));"
        "    if (a && 'ok' in a) answered++;"
        "  }"
        "  finish(answered);"
        "})().catch((e) => finish(String(e)));", calls, pad, timeout=180)


class RealWindowTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.w = WindowSession()

    @classmethod
    def tearDownClass(cls):
        cls.w.stop()

    def setUp(self):
        # Every test starts on the app's own page.
        if self.w.url() != APP_URL:
            self.w.navigate(APP_URL)
        self.w.wait_for(lambda: self.w.execute("return document.readyState") == "complete",
                        what="the page")

    def test_page_loads_from_the_app_scheme(self):
        w = self.w
        self.assertTrue(w.url().startswith("tessaro://localhost/"))
        self.assertEqual(w.title(), "Tessaro")
        # The module script (loaded with crossorigin) ran and drew the page.
        w.wait_for(lambda: w.execute(
            "return document.getElementById('root').children.length > 0"), what="the page's root")
        scripts = w.execute(
            "return [...document.querySelectorAll('script[type=module]')]"
            ".map(s => [s.src, s.crossOrigin])")
        self.assertTrue(scripts, "no module script")
        for src, cross_origin in scripts:
            self.assertTrue(src.startswith("tessaro://localhost/"), src)
            self.assertEqual(cross_origin, "anonymous")
        # The stylesheet applied.
        background = w.execute("return getComputedStyle(document.body).backgroundColor")
        self.assertEqual(background, "rgb(15, 17, 21)")
        self.assertTrue(w.execute("return window.isSecureContext"))
        # Files are answered with their types (WebKit shows page scripts no
        # other header of an app-scheme answer).
        answers = w.execute_async(
            "const done = arguments[arguments.length - 1];"
            "Promise.all(arguments[0].map((p) => fetch(p).then((r) => [p, r.status,"
            " r.headers.get('content-type')])))"
            ".then(done, (e) => done(String(e)));",
            ["/", "/index.html?v=2#top", "/settings", scripts[0][0]])
        for path, status, content_type in answers:
            with self.subTest(path=path):
                self.assertEqual(status, 200)
                expected = "text/javascript" if path.endswith(".js") else "text/html"
                self.assertEqual(content_type, expected)
        # The page shows its boot text "…" until its first answers arrived.
        w.wait_for(lambda: not w.execute("return document.body.innerText.includes('…')"),
                   what="the page's first answers")
        path = w.screenshot("window")
        with open(path, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")

    def test_get_session_answers_through_the_bridge(self):
        answer = self.w.invoke("get_session")
        self.assertTrue(answer["ok"], answer)
        self.assertEqual(answer["value"]["server_url"], self.w.server_url)
        self.assertFalse(answer["value"]["logged_in"])
        self.assertIsNone(answer["value"]["user"])

    def test_calls_are_answered_or_refused_with_their_texts(self):
        cases = [
            ("no_such_command", {}, False, "Command no_such_command not found"),
            ("plugin:window|set_title", {"value": "x"}, False,
             "Command plugin:window|set_title not allowed by ACL"),
            ("plugin:updater|check", {}, False, "Command plugin:updater|check not allowed by ACL"),
            ("plugin:dialog|ask", {}, False, "Command plugin:dialog|ask not allowed by ACL"),
            ("plugin:event|emit", {"event": "x"}, False, "Command emit not found"),
            ("plugin:app|version", {}, True, "0.4.0"),
            ("plugin:app|name", {}, True, "Tessaro"),
            ("plugin:app|identifier", {}, True, "com.quirn.tessaro"),
            ("plugin:event|listen", {"target": {"kind": "Any"}}, False,
             "invalid args `event` for command `listen`: command listen missing required key event"),
            ("send_file", {}, False,
             "invalid args `path` for command `send_file`: command send_file missing required key path"),
        ]
        for cmd, args, ok, expected in cases:
            with self.subTest(cmd=cmd):
                answer = self.w.invoke(cmd, args)
                self.assertEqual(answer.get("ok"), ok, answer)
                self.assertEqual(answer.get("value") if ok else answer.get("error"), expected)
        # The refused set_title changed nothing.
        self.assertEqual(self.w.title(), "Tessaro")

    def test_malformed_messages_are_answered_not_dropped(self):
        answer = self.w.execute_async(
            "const done = arguments[0];"
            "window.webkit.messageHandlers.tessaro.postMessage('{not json').then(done,"
            " (e) => done({rejected: String(e)}));")
        self.assertEqual(answer, '{"ok":false,"error":"malformed command message"}')

    def test_answers_reach_the_page_as_ascii_json_text(self):
        # Characters beyond ASCII travel as escapes and read back unchanged.
        text = self.w.execute_async(
            "const done = arguments[0];"
            "window.webkit.messageHandlers.tessaro.postMessage("
            "JSON.stringify({cmd: 'list_devices', args: {}})).then(done,"
            " (e) => done({rejected: String(e)}));")
        self.assertEqual(text, '{"ok":false,"error":"\\u672a\\u767b\\u5f55"}')
        self.assertEqual(self.w.invoke("list_devices"), {"ok": False, "error": "未登录"})

    def test_pages_off_the_app_scheme_are_blocked_and_refused(self):
        w = self.w
        remote = w.server_url + "/"
        # A navigation of the main frame to a remote page is refused.
        w.execute("location.href = arguments[0]", remote)
        w.wait_for(lambda: "navigation refused: " + remote in w.program_log(),
                   what="the refused navigation in the log")
        self.assertEqual(w.url(), APP_URL)
        # So are a sub-frame and a new window.
        w.execute("const f = document.createElement('iframe'); f.src = arguments[0] + 'frame';"
                  "document.body.append(f);", remote)
        w.wait_for(lambda: "navigation refused: " + remote + "frame" in w.program_log(),
                   what="the refused sub-frame in the log")
        self.assertIsNone(w.execute("return window.open(arguments[0])", remote + "popup"))
        self.assertIsNone(w.fake_cloud.log_matching(r"GET /(frame|popup)? \d+$"))

        # A page that is not the app's own content gets no command at all.
        w.navigate("about:blank")
        self.assertEqual(w.url(), "about:blank")
        for cmd in ("get_session", "plugin:event|listen", "plugin:dialog|open"):
            with self.subTest(cmd=cmd):
                answer = w.invoke(cmd, {"event": "ws-status", "target": {"kind": "Any"}})
                self.assertEqual(answer, {"ok": False,
                                          "error": "Command %s not allowed by ACL" % cmd})

    def test_zz_events_reach_listeners_and_a_late_ws_status_subscriber(self):
        w = self.w
        w.record_events()
        logged_in = w.listen("logged-in")
        email = "window@example.com"
        answer = w.invoke("send_login_code", {"serverUrl": w.server_url, "email": email})
        self.assertTrue(answer["ok"], answer)
        code = w.fake_cloud.email_code(email)
        answer = w.invoke("login_with_code", {"email": email, "code": code, "remember": False})
        self.assertTrue(answer["ok"], answer)
        events = w.wait_for(lambda: w.recorded_events(logged_in), what="logged-in")
        self.assertEqual(events[0]["event"], "logged-in")
        self.assertEqual(events[0]["payload"]["email"], email)

        # The channel comes up; only then does this listener subscribe.
        w.wait_for(lambda: w.fake_cloud.log_matching(r"ws open"), what="the channel")
        late = w.listen("ws-status")
        events = w.wait_for(lambda: w.recorded_events(late), what="ws-status for the late listener")
        self.assertEqual(events[0]["event"], "ws-status")
        self.assertEqual(events[0]["payload"], {"connected": True})

        # Payloads reach the page as data, whatever they contain.
        failed = w.listen("send-failed")
        name = "it's \"x\" `${1}` <script>alert(1)<b>');alert(2);x\\.txt"
        answer = w.invoke("send_file", {"path": "/nonexistent/" + name, "folderId": None,
                                        "sendToDevices": False})
        self.assertTrue(answer["ok"], answer)
        events = w.wait_for(lambda: w.recorded_events(failed), what="send-failed")
        self.assertEqual(events[0]["payload"]["job_id"], answer["value"])
        self.assertEqual(events[0]["payload"]["name"], name)

        # After unlisten nothing more reaches that listener.
        answer = w.invoke("plugin:event|unlisten", {"event": "ws-status", "eventId": late})
        self.assertEqual(answer, {"ok": True, "value": None})
        w.screenshot("window-signed-in")

    def test_zzz_qr_sign_in_is_confirmed_on_the_fake_clouds_input(self):
        # The sign-in that `make run` tells a person to use.
        w = self.w
        started = w.invoke("qr_login_start", {"remember": False})
        self.assertTrue(started["ok"], started)
        self.assertTrue(started["value"]["svg"].startswith("<?xml"))
        qr_id = started["value"]["qr_id"]
        self.assertEqual(w.invoke("qr_login_poll", {"qrId": qr_id, "remember": False}),
                         {"ok": True, "value": {"status": "pending"}})
        w.fake_cloud.command("confirm-qr qr@example.com")
        w.wait_for(lambda: w.fake_cloud.log_matching(r"QR sign-in confirmed for qr@example.com"),
                   what="the confirmation")
        self.assertEqual(w.invoke("qr_login_poll", {"qrId": qr_id, "remember": False}),
                         {"ok": True, "value": {"status": "ok"}})
        session = w.invoke("get_session")["value"]
        self.assertEqual(session["user"]["email"], "qr@example.com")

    def test_window_has_its_size_title_and_minimum(self):
        w = self.w
        info = w.wait_for(w.x_window, what="the X window")
        self.assertRegex(info, r"Width: 960\b")
        self.assertRegex(info, r"Height: 680\b")
        window_id = re.search(r"Window id: (0x[0-9a-f]+)", info).group(1)
        props = subprocess.run(["xprop", "-id", window_id], capture_output=True, text=True,
                               env=w.env()).stdout
        self.assertIn('_NET_WM_NAME(UTF8_STRING) = "Tessaro"', props)
        self.assertIn("program specified minimum size: 800 by 600", props)
        self.assertIn('WM_CLASS(STRING) = "com.quirn.tessaro"', props)
        self.assertIn("_NET_WM_ICON", props)


class ProgressDeliveryTest(unittest.TestCase):
    """Progress may be thinned out on its way to the page; what arrives keeps
    its order and ends with the whole file, before the job's final event."""

    def check_course(self, events, progress, final):
        names = [e["event"] for e in events]
        self.assertEqual(names[-1], final, names)
        self.assertEqual(names.count(final), 1, names)
        steps = [e["payload"] for e in events if e["event"] == progress]
        self.assertTrue(steps, names)
        self.assertEqual(steps[-1]["bytes"], steps[-1]["total"], steps[-1])
        return steps

    def test_progress_reaches_the_page_in_order_and_complete(self):
        with WindowSession() as w:
            email, password = "progress@example.com", "pw-progress"
            for cmd in ("register", "login"):
                answer = w.invoke(cmd, {"serverUrl": w.server_url, "email": email,
                                        "password": password})
                self.assertTrue(answer["ok"], answer)
            w.record_events()
            # The page's own listeners get the same events: only these count.
            mine = {w.listen(name) for name in ("send-progress", "send-complete", "send-failed",
                                                "receive-progress", "receive-complete",
                                                "receive-failed")}
            events = lambda: [e for e in w.recorded_events() if e["id"] in mine]
            path = os.path.join(w.root, "big.bin")
            with open(path, "wb") as f:
                f.write(os.urandom(24 << 20))

            job = w.invoke("send_file", {"path": path, "folderId": None,
                                         "sendToDevices": False})["value"]
            of_job = lambda: [e for e in events() if e["payload"].get("job_id") == job]
            w.wait_for(lambda: any(e["event"] != "send-progress" for e in of_job()),
                       what="the upload's end")
            steps = self.check_course(of_job(), "send-progress", "send-complete")
            phases = [s["phase"] for s in steps]
            self.assertEqual(phases, sorted(phases, key=["hash", "upload"].index), phases)
            uploaded = [s["bytes"] for s in steps if s["phase"] == "upload"]
            self.assertEqual(uploaded, sorted(uploaded))

            file_id = of_job()[-1]["payload"]["transfer_id"]
            self.assertTrue(w.invoke("download_cloud_file", {"fileId": file_id})["ok"])
            of_file = lambda: [e for e in events() if e["event"].startswith("receive-")
                               and e["payload"].get("transfer_id") == file_id]
            w.wait_for(lambda: any(e["event"] != "receive-progress" for e in of_file()),
                       what="the download's end")
            steps = self.check_course(of_file(), "receive-progress", "receive-complete")
            received = [s["bytes"] for s in steps]
            self.assertEqual(received, sorted(received))
            self.assertEqual(received[-1], 24 << 20)


class StartupFailureTest(unittest.TestCase):
    """Orderly stops of the program: one line on standard error, status 101."""

    def test_failures_end_the_program_with_their_texts(self):
        xvfb = Xvfb()
        self.addCleanup(xvfb.stop)
        cases = [
            ("no display", ":4242", None,
             "Parlaneo 运行失败: cannot open a display for the window"),
            ("unreadable configuration", xvfb.display, "{not json", "加载配置失败: "),
        ]
        for name, display, config, expected in cases:
            with self.subTest(name):
                root = tempfile.mkdtemp(prefix="tessaro-start-")
                self.addCleanup(shutil.rmtree, root, True)
                env = sandbox_env(root, display)
                app_dir = os.path.join(env["XDG_DATA_HOME"], "com.quirn.tessaro")
                os.makedirs(app_dir)
                if config is not None:
                    with open(os.path.join(app_dir, "config.json"), "w") as f:
                        f.write(config)
                done = subprocess.run([TESSARO_BIN], env=env, capture_output=True, text=True,
                                      timeout=60)
                self.assertEqual(done.returncode, 101, done.stderr)
                self.assertIn(expected, done.stderr)


class CrashTraceTest(unittest.TestCase):
    def test_a_fatal_signal_leaves_its_name_and_a_backtrace_in_the_log(self):
        xvfb = Xvfb()
        self.addCleanup(xvfb.stop)
        root = tempfile.mkdtemp(prefix="tessaro-crash-")
        self.addCleanup(shutil.rmtree, root, True)
        env = sandbox_env(root, xvfb.display)
        app_dir = os.path.join(env["XDG_DATA_HOME"], "com.quirn.tessaro")
        os.makedirs(app_dir)
        # The page's first request to the server tells that the program runs.
        server = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(server.close)
        with open(os.path.join(app_dir, "config.json"), "w") as f:
            json.dump({"server_url": "http://127.0.0.1:%d" % server.getsockname()[1],
                       "device_id": str(uuid.uuid4()), "device_name": "crash-test"}, f)
        program = subprocess.Popen([TESSARO_BIN], env=env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: program.poll() is None and program.kill())
        server.settimeout(180)  # the program's start, slow on a busy machine
        connection, _ = server.accept()
        self.addCleanup(connection.close)
        program.send_signal(signal.SIGSEGV)
        self.assertEqual(program.wait(timeout=30), -signal.SIGSEGV)

        log_dir = os.path.join(app_dir, "logs")
        log = ""
        for name in sorted(os.listdir(log_dir)):
            with open(os.path.join(log_dir, name), encoding="utf-8") as f:
                log += f.read()
        lines = log.splitlines()
        crash = [i for i, line in enumerate(lines) if "parlaneo_desktop::crash:" in line]
        self.assertEqual(len(crash), 1, log)
        self.assertRegex(lines[crash[0]],
                         r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z ERROR "
                         r"parlaneo_desktop::crash: 程序因信号 SIGSEGV \(11，非法内存访问\) 终止，"
                         r"线程 \d+；调用栈：$")
        frames = lines[crash[0] + 1:]
        self.assertTrue(frames, log)
        self.assertTrue(all(re.search(r"\[0x[0-9a-f]+\]$", frame) for frame in frames), frames)
        self.assertTrue(any(os.path.basename(TESSARO_BIN) + "(" in frame for frame in frames),
                        frames)


class DragDropTest(unittest.TestCase):
    def test_files_dropped_on_the_window_reach_the_page(self):
        with WindowSession(start_fake_cloud=False) as w:
            w.record_events()
            ids = {name: w.listen(name, {"kind": "Webview", "label": "main"})
                   for name in ("drag-enter", "drag-over", "drag-drop", "drag-leave")}
            files = [os.path.join(w.root, name) for name in ("a.txt", "文件 b.txt")]
            for path in files:
                open(path, "w").close()
            # The window sits at the screen's top left corner (no window manager).
            drop_files(w, files, 400, 300)
            def drag_events():
                # Only this test's listeners: the page has listeners of its own.
                return [e for e in w.recorded_events() if e["id"] in ids.values()]
            events = w.wait_for(lambda: any(e["event"] == "drag-drop" for e in drag_events())
                                and drag_events(), what="the drop")
            names = [e["event"] for e in events]
            self.assertEqual(names[0], "drag-enter")
            self.assertIn("drag-over", names)
            self.assertEqual(names[-1], "drag-drop")
            self.assertNotIn("drag-leave", names)
            enter = events[0]
            drop = events[-1]
            self.assertEqual(enter["id"], ids["drag-enter"])
            self.assertEqual(drop["id"], ids["drag-drop"])
            self.assertEqual(enter["payload"]["paths"], files)
            self.assertEqual(drop["payload"]["paths"], files)
            self.assertEqual(drop["payload"]["position"], {"x": 400, "y": 300})
            over = next(e for e in events if e["event"] == "drag-over")
            self.assertEqual(set(over["payload"]), {"position"})


class FileDialogTest(unittest.TestCase):
    def test_open_dialog_waits_for_the_person_without_blocking_other_calls(self):
        with WindowSession(start_fake_cloud=False) as w:
            w.execute("window.__dialogAnswer = 'pending';"
                      "window.webkit.messageHandlers.tessaro.postMessage(JSON.stringify("
                      "{cmd: 'plugin:dialog|open',"
                      " args: {options: {multiple: true, title: '选择要发送的文件'}}}))"
                      ".then((a) => { window.__dialogAnswer = a; });")
            tree = w.wait_for(lambda: self._dialog_listed(w), what="the file dialog")
            self.assertIn("选择要发送的文件", tree)
            # The page and the core go on answering while the dialog is open.
            self.assertTrue(w.invoke("get_session")["ok"])
            self.assertEqual(w.execute("return window.__dialogAnswer"), "pending")

    def test_an_answer_after_a_long_wait_reaches_the_page_and_the_window_lives_on(self):
        # The page stays idle while the person looks for files, longer than
        # the web view keeps its script context; the late answer must still
        # reach the page, and the window must survive the traffic after it.
        with WindowSession() as w:
            email = "long-dialog@example.com"
            self.assertTrue(w.invoke("send_login_code",
                                     {"serverUrl": w.server_url, "email": email})["ok"])
            code = w.fake_cloud.email_code(email)
            self.assertTrue(w.invoke("login_with_code",
                                     {"email": email, "code": code, "remember": False})["ok"])
            # The signed-in page makes no calls of its own once it has loaded.
            w.wait_for(lambda: w.execute("return !!document.querySelector('.main .me')"),
                       what="the signed-in layout")
            # A session in use: many answers before the dialog.
            self.assertEqual(busy_bridge(w, 2000), 2000)
            w.execute("window.__dialogAnswer = 'pending';"
                      "window.webkit.messageHandlers.tessaro.postMessage(JSON.stringify("
                      "{cmd: 'plugin:dialog|open', args: {options: {multiple: true,"
                      " title: 'long-wait'}}}))"
                      ".then((a) => { window.__dialogAnswer = JSON.parse(a); });")
            w.wait_for(lambda: w.x_window_id("long-wait"), what="the file dialog")
            # Nothing reaches the page for this long: the wait is what is tested.
            time.sleep(13)
            w.x_keys("long-wait", "Escape")
            answer = w.wait_for(lambda: w.execute(
                "return window.__dialogAnswer !== 'pending' && [window.__dialogAnswer]"),
                what="the dialog's answer")
            self.assertEqual(answer, [{"ok": True, "value": None}])
            # Calls and answers of every shape keep the page's and the
            # window's script engines busy.
            self.assertEqual(busy_bridge(w, 5000), 5000)
            self.assertTrue(w.invoke("get_session")["value"]["logged_in"])

    @staticmethod
    def _dialog_listed(w):
        tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True,
                              env=w.env()).stdout
        return tree if "选择要发送的文件" in tree else None


if __name__ == "__main__":
    unittest.main()
