"""The app's page as a person uses it, shared by the tests of the window:
signing in by e-mail code or QR code, switching the main tabs, reading the page's text
and the toasts it showed."""

EMAIL_FIELD = "input[placeholder='you@example.com']"
CODE_FIELD = "input[placeholder='6 位数字']"


def press(w, element):
    """Clicks the element as a person would. Toasts lie over the top bar and
    the toolbar for five seconds; they let clicks through, so nothing is
    waited out."""
    w.click(element)


def page_text(w):
    return w.execute("return document.body.innerText")


def sign_in_by_code(w, email):
    """Signs in on the login screen with an e-mail code; returns once the
    signed-in layout shows the account."""
    w.wait_for(lambda: w.find_all(EMAIL_FIELD), what="the login screen")
    # The card grows when the QR code arrives: clicks wait for it.
    w.wait_for(lambda: "后过期" in page_text(w), what="the QR code")
    w.type_into(w.find(EMAIL_FIELD), email)
    sent = w.fake_cloud.email_codes(email)
    press(w, w.button("发送验证码"))
    code = w.fake_cloud.email_code(email, after=sent)
    w.type_into(w.find(CODE_FIELD), code)
    press(w, w.button("登录"))
    w.wait_for(lambda: w.texts(".main .me") == [email], what="the signed-in layout")
    keep_toasts(w)


def sign_in_by_qr(w, email):
    """Signs in on the login screen by its QR code, confirmed on fake-cloud's
    input as by a device of the account; returns once the signed-in layout
    shows the account."""
    w.wait_for(lambda: w.find_all(EMAIL_FIELD), what="the login screen")
    # The code on screen is the newest one, which the confirmation takes.
    w.wait_for(lambda: "后过期" in page_text(w), what="the QR code")
    w.fake_cloud.command("confirm-qr " + email)
    w.wait_for(lambda: w.texts(".main .me") == [email], what="the signed-in layout")
    keep_toasts(w)


def switch_tab(w, label):
    """Clicks the main tab whose text starts with the label (the devices tab
    carries a badge) and waits for it to be the active one."""
    xpath = "//nav//button[starts-with(normalize-space(.), '%s')]" % label
    press(w, w.wait_for(lambda: (w.find_xpath(xpath) or [None])[0], what="the tab " + label))
    w.wait_for(lambda: [t.startswith(label) for t in w.texts(".main-tabs .tab.active")] == [True],
               what="the tab " + label + " to be active")


def keep_toasts(w):
    """Makes the page keep the text of every toast it shows: a toast stays five
    seconds, which a loaded machine can let pass between two looks, and leaves
    at once when newer ones of the same hand-over take its place."""
    w.execute(
        "if (!window.__seenToasts) {"
        "  window.__seenToasts = [];"
        "  const keep = (t) => {"
        "    if (!window.__seenToasts.includes(t.textContent)) window.__seenToasts.push(t.textContent);"
        "  };"
        "  new MutationObserver((changes) => {"
        "    for (const c of changes)"
        "      for (const n of c.addedNodes)"
        "        if (n.classList && n.classList.contains('toast')) keep(n);"
        "    document.querySelectorAll('.toasts .toast').forEach(keep);"
        "  }).observe(document.body, {childList: true, subtree: true, characterData: true});"
        "}")


def seen_toasts(w):
    """Every toast text the page showed since keep_toasts."""
    return w.execute("return window.__seenToasts || []")
