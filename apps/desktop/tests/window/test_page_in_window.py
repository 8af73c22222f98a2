"""The page's screens in the real window, used the way a person uses them:
keys typed into its fields, clicks on its buttons, prompts answered, files
dragged onto the window; against fake-cloud."""
import os
import re
import subprocess
import unittest

from tessaro_window import WindowSession

HERE = os.path.dirname(os.path.abspath(__file__))
DRAG_FILES = os.environ.get("DRAG_FILES", os.path.join(HERE, "..", "..", "..", "..", "build",
                                                       "bin", "drag_files"))
EMAIL_FIELD = "input[placeholder='you@example.com']"
CODE_FIELD = "input[placeholder='6 位数字']"


def page_text(w):
    return w.execute("return document.body.innerText")


def sign_in_by_code(w, email):
    """Signs in on the login screen with an e-mail code; returns once the
    signed-in layout shows the account."""
    w.wait_for(lambda: w.find_all(EMAIL_FIELD), what="the login screen")
    w.type_into(w.find(EMAIL_FIELD), email)
    w.click(w.button("发送验证码"))
    code = w.fake_cloud.email_code(email)
    w.type_into(w.find(CODE_FIELD), code)
    w.click(w.button("登录"))
    w.wait_for(lambda: w.texts(".main .me") == [email], what="the signed-in layout")


def drop_files(w, paths, x=480, y=420):
    """Drags the files from a source window of their own onto the window."""
    subprocess.run([DRAG_FILES, str(x), str(y)] + list(paths), env=w.env(), check=True,
                   timeout=30)


def toasts(w):
    return w.texts(".toasts .toast")


class LoginScreenTest(unittest.TestCase):
    def test_a_code_typed_into_the_login_screen_signs_in(self):
        with WindowSession() as w:
            w.wait_for(lambda: w.find_all(EMAIL_FIELD), what="the login screen")
            # The page asked for the session through the bridge: the server it
            # shows is the configured one, not the build's default.
            w.click(w.button("高级选项"))
            server_field = w.wait_for(lambda: w.find_all("input[placeholder^='http']"),
                                      what="the server field")[0]
            self.assertEqual(w.execute("return arguments[0].value", server_field), w.server_url)
            w.wait_for(lambda: "后过期" in page_text(w), what="the QR code")
            w.screenshot("real-login")

            email = "login-screen@example.com"
            w.type_into(w.find(EMAIL_FIELD), email)
            w.click(w.button("发送验证码"))
            w.wait_for(lambda: "验证码已发送到邮箱" in page_text(w), what="the sent note")
            code = w.fake_cloud.email_code(email)
            # The resend button counts down instead.
            self.assertRegex(w.texts(".login-right .row .btn")[0], r"^\d+s$")

            # A wrong code: the server's refusal is shown, the screen stays.
            wrong = "111111" if code != "111111" else "222222"
            w.type_into(w.find(CODE_FIELD), wrong)
            w.click(w.button("登录"))
            error = w.wait_for(lambda: w.texts(".form-error"), what="the refusal")[0]
            self.assertTrue(error.strip(), "empty refusal text")
            self.assertTrue(w.find_all(EMAIL_FIELD))
            self.assertFalse(w.invoke("get_session")["value"]["logged_in"])

            w.clear(w.find(CODE_FIELD))
            w.type_into(w.find(CODE_FIELD), code)
            w.click(w.button("登录"))
            w.wait_for(lambda: w.texts(".main .me") == [email], what="the signed-in layout")
            self.assertFalse(w.find_all(EMAIL_FIELD))
            session = w.invoke("get_session")["value"]
            self.assertTrue(session["logged_in"])
            self.assertEqual(session["user"]["email"], email)
            w.screenshot("real-signed-in")


if __name__ == "__main__":
    unittest.main()
