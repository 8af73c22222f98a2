// Page tests of the login screen: the QR cycle and the e-mail code sign-in.
import assert from 'node:assert/strict';
import { afterEach, describe, it } from 'node:test';
import { closeChecked, DEFAULT_SERVER_URL, openPage, qr, SIGNED_OUT, signedIn } from './harness.js';
import { cutOff, layoutFaults } from './screens.js';

let h;
afterEach(async () => {
  const opened = h;
  h = null;
  await closeChecked(opened);
});

const waitFor = (sel, hasText) => h.page.locator(sel, hasText === undefined ? {} : { hasText }).first().waitFor();
const waitGone = (sel, hasText) =>
  h.page.locator(sel, hasText === undefined ? {} : { hasText }).first().waitFor({ state: 'detached' });
const shownQr = () => h.page.locator('.qr-svg svg').getAttribute('data-qr');
const polls = async () => (await h.calls('qr_login_poll')).map((c) => c.args);
const sendButton = () => h.page.locator('.login-right .row .btn');
const loginButton = () => h.page.locator('.login-right .btn.primary');
const email = () => h.page.getByPlaceholder('you@example.com');
const code = () => h.page.getByPlaceholder('6 位数字');

describe('QR sign-in', () => {
  it('draws the card, counts down, polls every 2 s and renews the code at expiry', async () => {
    h = await openPage({ responses: { qr_login_start: [{ value: qr('q1') }, { value: qr('q2') }] } });
    await waitFor('.qr-count', '（05:00 后过期）');
    assert.equal(await h.page.locator('.login-logo').textContent(), '📦 Tessaro');
    assert.equal(await h.page.locator('.login-sub').textContent(), '多设备文件传输 · 云盘');
    assert.equal(await shownQr(), 'q1');
    await h.screenshot('login.png');
    assert.deepEqual((await h.calls('qr_login_start'))[0].args, { remember: true });

    await h.tick(2000);
    assert.deepEqual(await polls(), [{ qrId: 'q1', remember: true }]);
    await h.tick(237000); // 239 s gone
    await waitFor('.qr-count', '（01:01 后过期）');
    assert.equal((await polls()).length, 119);
    await h.tick(52000);
    await waitFor('.qr-count', '（00:09 后过期）');
    await h.tick(9000);
    await waitFor('.qr-svg svg[data-qr="q2"]');
    assert.equal((await h.calls('qr_login_start')).length, 2);
    await waitFor('.qr-count', '（05:00 后过期）');
    await h.tick(2000);
    assert.deepEqual((await polls()).at(-1), { qrId: 'q2', remember: true });
  });

  it('signs in once when several polls answer "ok"', async () => {
    h = await openPage({ responses: { qr_login_poll: { hold: true } } });
    await waitFor('.qr-svg');
    await h.respond('get_session', { hold: true });
    await h.tick(4000);
    const [first, second] = await h.callIndexes('qr_login_poll');
    await h.settle(first, { value: { status: 'ok' } });
    await h.settle(second, { value: { status: 'ok' } });
    await h.tick(6000);
    assert.equal((await h.calls('get_session')).length, 2, 'one session refresh at start, one for the sign-in');
    assert.equal((await polls()).length, 2, 'polling stopped after the sign-in');
    const [, refresh] = await h.callIndexes('get_session');
    await h.settle(refresh, { value: signedIn() });
    await waitFor('.main');
  });

  it('ignores poll errors and answers other than "ok"', async () => {
    h = await openPage({ responses: { qr_login_poll: [{ value: { status: 'pending' } }, { error: '二维码已过期' }] } });
    await waitFor('.qr-svg');
    await h.tick(6000);
    assert.equal((await polls()).length, 3);
    assert.equal((await h.calls('get_session')).length, 1);
    await waitFor('.qr-count', '（04:54 后过期）');
  });

  it('a failed first start shows the error in the QR box', async () => {
    h = await openPage({ responses: { qr_login_start: { error: '网络错误：connection refused' } } });
    await waitFor('.qr-tip', '网络错误：connection refused');
    assert.equal(await h.page.locator('.qr-svg').count(), 0);
    await h.respond('qr_login_start', { value: qr('q2') });
    await h.page.getByRole('button', { name: '刷新二维码' }).click();
    await waitFor('.qr-svg svg[data-qr="q2"]');
    await waitGone('.qr-tip', '网络错误');
  });

  // A failed start after a code was shown drops the stale picture (nothing
  // polls it any more) and shows the error; no further cycle starts by itself.
  for (const [how, fail] of [
    ['refresh', async () => h.page.getByRole('button', { name: '刷新二维码' }).click()],
    ['expiry', async () => h.tick(300000)],
  ]) {
    it(`a failed start at ${how} drops the old code and shows the error`, async () => {
      h = await openPage({ responses: { qr_login_start: [{ value: qr('q1') }, { error: '创建二维码失败' }] } });
      await waitFor('.qr-svg svg[data-qr="q1"]');
      await fail();
      await waitFor('.qr-tip', '创建二维码失败');
      assert.equal(await h.page.locator('.qr-svg').count(), 0);
      const before = (await polls()).length;
      await h.tick(10000);
      assert.equal((await polls()).length, before, 'no polls for a code that is not shown');
      assert.equal((await h.calls('qr_login_start')).length, 2);
    });
  }

  // Two quick refreshes start two cycles, a and then b; only b, the latest,
  // may change the screen, whichever answer arrives last.
  // [what, answers in the order they arrive, code shown after the first
  //  answer and after both (null: none), error shown after both]
  const overlapping = [
    ['the latest succeeds, then the older fails', [['b', { value: qr('qb') }], ['a', { error: '创建二维码失败' }]], 'qb', 'qb', null],
    ['the latest succeeds, then the older succeeds', [['b', { value: qr('qb') }], ['a', { value: qr('qa') }]], 'qb', 'qb', null],
    ['the older fails first, then the latest succeeds', [['a', { error: '创建二维码失败' }], ['b', { value: qr('qb') }]], 'q1', 'qb', null],
    ['the older succeeds first, then the latest succeeds', [['a', { value: qr('qa') }], ['b', { value: qr('qb') }]], 'q1', 'qb', null],
    ['the latest fails, then the older succeeds', [['b', { error: '网络错误：reset' }], ['a', { value: qr('qa') }]], null, null, '网络错误：reset'],
  ];
  for (const [what, answers, afterFirst, atEnd, error] of overlapping) {
    it(`of two overlapping starts only the latest changes the screen: ${what}`, async () => {
      h = await openPage();
      await waitFor('.qr-svg svg[data-qr="q1"]');
      await h.respond('qr_login_start', { hold: true });
      const refresh = h.page.getByRole('button', { name: '刷新二维码' });
      await refresh.click();
      await refresh.click();
      const [, a, b] = await h.callIndexes('qr_login_start');
      const index = { a, b };
      const shown = async () => ((await h.page.locator('.qr-svg').count()) ? shownQr() : null);
      for (const [[cycle, answer], expected] of [
        [answers[0], afterFirst],
        [answers[1], atEnd],
      ]) {
        await h.settle(index[cycle], answer);
        await h.settled();
        assert.equal(await shown(), expected, `after the answer of ${cycle}`);
      }
      const tips = await h.page.locator('.qr-tip').allTextContents();
      if (error !== null) assert.deepEqual(tips, [error]);
      else assert.match(tips.join(), /^已登录 Tessaro 的设备扫码登录（05:00 后过期）$/);
      const before = (await polls()).length;
      await h.tick(4000);
      const later = (await polls()).slice(before);
      if (atEnd === null) assert.deepEqual(later, []);
      else assert.deepEqual(later, [{ qrId: atEnd, remember: true }, { qrId: atEnd, remember: true }]);
    });
  }

  it('remember toggled during a cycle applies from the next cycle on', async () => {
    h = await openPage({ responses: { qr_login_start: [{ value: qr('q1') }, { value: qr('q2') }] } });
    await waitFor('.qr-svg svg[data-qr="q1"]');
    await h.page.locator('.check input').uncheck();
    await waitFor('.check', '临时登录（退出后失效）');
    await h.tick(2000);
    assert.deepEqual((await polls()).at(-1), { qrId: 'q1', remember: true });
    await h.page.getByRole('button', { name: '刷新二维码' }).click();
    await waitFor('.qr-svg svg[data-qr="q2"]');
    assert.deepEqual((await h.calls('qr_login_start'))[1].args, { remember: false });
    await h.tick(2000);
    assert.deepEqual((await polls()).at(-1), { qrId: 'q2', remember: false });
  });
});

describe('e-mail code sign-in', () => {
  it('enables the buttons only for a valid address and a six-character code', async () => {
    h = await openPage();
    await waitFor('.login-title', '验证码登录');
    const cases = [
      ['  me@example.com  ', '123456', true, true],
      ['me@example.com', 'abcdef', true, true],
      ['me@example.com', '12345 ', true, false],
      ['me@example.com', '12345', true, false],
      ['m e@example.com', '123456', false, false],
      ['me@@example.com', '123456', false, false],
      ['me@example', '123456', false, false],
      ['@example.com', '123456', false, false],
      ['', '123456', false, false],
    ];
    for (const [mail, c, sendOk, loginOk] of cases) {
      await email().fill(mail);
      await code().fill(c);
      assert.equal(await sendButton().isEnabled(), sendOk, `send with ${JSON.stringify(mail)}`);
      assert.equal(await loginButton().isEnabled(), loginOk, `login with ${JSON.stringify([mail, c])}`);
    }
    await code().fill('');
    await code().pressSequentially('12345678');
    assert.equal(await code().inputValue(), '123456', 'at most six characters');
  });

  it('requests a code with trimmed values, then counts 60 s down before another', async () => {
    h = await openPage();
    await email().fill(' me@example.com ');
    await sendButton().click();
    await waitFor('.form-info', '验证码已发送到邮箱');
    assert.deepEqual((await h.calls('send_login_code'))[0].args, { serverUrl: DEFAULT_SERVER_URL, email: 'me@example.com' });
    await waitFor('.login-right .row .btn[disabled]', '60s');
    await h.tick(1000);
    await waitFor('.login-right .row .btn', '59s');
    await h.tick(58000);
    await waitFor('.login-right .row .btn', '1s');
    await h.tick(1000);
    await waitFor('.login-right .row .btn:not([disabled])', '发送验证码');
  });

  it('sends the edited server address from the advanced options', async () => {
    h = await openPage();
    await h.page.getByRole('button', { name: '高级选项' }).click();
    await waitFor('.field span', '服务器地址（自部署时修改）');
    const server = h.page.getByPlaceholder(DEFAULT_SERVER_URL);
    assert.equal(await server.inputValue(), DEFAULT_SERVER_URL);
    await server.fill('  https://drive.self.example  ');
    await email().fill('me@example.com');
    await sendButton().click();
    await waitFor('.form-info');
    await h.screenshot('login-advanced.png');
    assert.equal((await h.calls('send_login_code'))[0].args.serverUrl, 'https://drive.self.example');
    await h.page.getByRole('button', { name: '收起高级选项' }).click();
    await waitGone('.field span', '服务器地址');
  });

  it('one busy flag serves both buttons; a failed request shows its text and no cooldown', async () => {
    h = await openPage({ responses: { send_login_code: { hold: true } } });
    await email().fill('me@example.com');
    await code().fill('123456');
    await sendButton().click();
    await waitFor('.login-right .btn.primary[disabled]', '登录中…');
    assert.equal(await sendButton().isEnabled(), false);
    const [index] = await h.callIndexes('send_login_code');
    await h.settle(index, { error: '网络错误：error sending request' });
    await waitFor('.form-error', '网络错误：error sending request');
    await waitFor('.login-right .row .btn:not([disabled])', '发送验证码');
    assert.equal(await h.page.locator('.form-info').count(), 0);
  });

  // The QR code shown when the sign-in began stays, its count and its polls
  // stopped from the click on, until the refresh link is clicked; then a new
  // cycle runs.
  it('a failed code sign-in shows its text and leaves the QR code standing until a refresh', async () => {
    h = await openPage({
      responses: {
        qr_login_start: [{ value: qr('q1') }, { value: qr('q2') }],
        login_with_code: { hold: true },
      },
    });
    await waitFor('.qr-svg svg[data-qr="q1"]');
    await h.tick(10000);
    await waitFor('.qr-count', '（04:50 后过期）');
    const pollsBefore = (await polls()).length;
    await email().fill('me@example.com');
    await code().fill('654321');
    await loginButton().click();
    await h.tick(5000); // while the sign-in runs
    const [login] = await h.callIndexes('login_with_code');
    await h.settle(login, { error: '验证码错误或已过期' });
    await waitFor('.form-error', '验证码错误或已过期');
    assert.deepEqual((await h.calls('login_with_code'))[0].args, { email: 'me@example.com', code: '654321', remember: true });
    await waitFor('.login-right .btn.primary:not([disabled])', '登录');

    // Past the code's whole life: nothing moves and nothing is asked for.
    await h.tick(400000);
    await h.settled();
    assert.equal(await shownQr(), 'q1');
    assert.equal(await h.page.locator('.qr-count').textContent(), '（04:50 后过期）');
    assert.equal((await polls()).length, pollsBefore, 'no polls after the failed sign-in');
    assert.equal((await h.calls('qr_login_start')).length, 1, 'no new code by itself');

    await h.page.getByRole('button', { name: '刷新二维码' }).click();
    await waitFor('.qr-svg svg[data-qr="q2"]');
    await waitFor('.qr-count', '（05:00 后过期）');
    await h.tick(2000);
    assert.deepEqual((await polls()).slice(pollsBefore), [{ qrId: 'q2', remember: true }]);
    await waitFor('.qr-count', '（04:58 后过期）');
  });

  it('no QR answer signs in while a code sign-in runs; success reaches the main layout', async () => {
    h = await openPage({ responses: { login_with_code: { hold: true }, qr_login_poll: { hold: true } } });
    await waitFor('.qr-svg');
    await h.tick(2000);
    await email().fill('me@example.com');
    await code().fill('123456');
    await h.page.locator('.check input').uncheck();
    await loginButton().click();
    const [poll] = await h.callIndexes('qr_login_poll');
    await h.settle(poll, { value: { status: 'ok' } });
    await h.tick(4000);
    assert.equal((await polls()).length, 1, 'QR polling stopped for the code sign-in');
    assert.equal((await h.calls('get_session')).length, 1);
    await h.respond('get_session', { value: signedIn() });
    const [login] = await h.callIndexes('login_with_code');
    assert.equal((await h.calls('login_with_code'))[0].args.remember, false);
    await h.settle(login, { value: { id: 'u1', email: 'me@example.com' } });
    await waitFor('.main');
    assert.equal((await h.calls('get_session')).length, 2);
  });

  // Enter in a field of the e-mail pane does what a click on 登录 does,
  // whenever that button is enabled.
  // [what, e-mail, code, the field Enter is pressed in, how it is pressed,
  //  whether it signs in]
  const PRESS = (field) => field.press('Enter');
  // An Enter as an input method sends it when it ends a composition: flagged
  // as composing, or (in WebKit) with key code 229.
  const COMPOSING = (field) =>
    field.evaluate((el) => el.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', isComposing: true, bubbles: true })));
  const KEY_229 = (field) =>
    field.evaluate((el) => el.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', keyCode: 229, bubbles: true })));
  const enterCases = [
    ['in the code field', 'me@example.com', '123456', code, PRESS, true],
    ['in the e-mail field', ' me@example.com ', 'abcdef', email, PRESS, true],
    ['with a code too short', 'me@example.com', '12345', code, PRESS, false],
    ['with an invalid address', 'me@example', '123456', code, PRESS, false],
    ['ending a composition', 'me@example.com', '123456', code, COMPOSING, false],
    ['ending a composition in WebKit', 'me@example.com', '123456', code, KEY_229, false],
  ];
  for (const [what, mail, c, field, press, signsIn] of enterCases) {
    it(`Enter ${what} ${signsIn ? 'signs in' : 'does nothing'}`, async () => {
      h = await openPage({ responses: { login_with_code: { hold: true } } });
      await waitFor('.qr-count');
      await email().fill(mail);
      await code().fill(c);
      await press(field());
      if (signsIn) {
        await waitFor('.login-right .btn.primary[disabled]', '登录中…');
        assert.deepEqual(
          (await h.calls('login_with_code')).map((x) => x.args),
          [{ email: mail.trim(), code: c.trim(), remember: true }],
        );
        // While it runs, a further Enter starts nothing.
        await field().press('Enter');
        await h.settled();
        assert.equal((await h.calls('login_with_code')).length, 1);
      } else {
        await h.settled();
        assert.deepEqual(await h.calls('login_with_code'), []);
        assert.equal(await loginButton().textContent(), '登录');
      }
    });
  }

  it('Enter in the server field signs in too, with the address field filled', async () => {
    h = await openPage({ responses: { login_with_code: { value: { id: 'u1' } }, get_session: [{ value: SIGNED_OUT }, { value: signedIn() }] } });
    await waitFor('.qr-count');
    await h.page.getByRole('button', { name: '高级选项' }).click();
    await email().fill('me@example.com');
    await code().fill('123456');
    await h.page.getByPlaceholder(DEFAULT_SERVER_URL).press('Enter');
    await waitFor('.main');
    assert.equal((await h.calls('login_with_code')).length, 1);
  });

  it('texts with markup in error lines stay text', async () => {
    const EVIL = '<img src=x onerror=alert(1)>';
    h = await openPage({ responses: { qr_login_start: { error: EVIL }, send_login_code: { error: EVIL } } });
    await waitFor('.qr-tip', EVIL);
    await email().fill('me@example.com');
    await sendButton().click();
    await waitFor('.form-error', EVIL);
    assert.equal(await h.page.locator('img[src="x"]').count(), 0);
  });
});

describe('login card layout', () => {
  const cardHeight = () => h.page.locator('.login-card').evaluate((el) => el.getBoundingClientRect().height);
  // Lines of text a button takes (one when it does not wrap).
  const lines = (locator) =>
    locator.evaluate((el) => {
      const range = document.createRange();
      range.selectNodeContents(el);
      return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
    });

  it('keeps one height while the QR code arrives and messages come and go', async () => {
    h = await openPage({
      responses: {
        qr_login_start: { hold: true },
        send_login_code: [{ value: null }, { error: '发送太频繁，请稍后再试' }],
        login_with_code: { error: '验证码错误或已过期，请重新获取验证码后再试一次' },
      },
    });
    await waitFor('.qr-tip', '二维码生成中…');
    const heights = [['before the QR code', await cardHeight()]];
    const [start] = await h.callIndexes('qr_login_start');
    await h.settle(start, { value: qr('q1') });
    await waitFor('.qr-count');
    heights.push(['with the QR code', await cardHeight()]);
    await email().fill('me@example.com');
    await sendButton().click();
    await waitFor('.form-info', '验证码已发送到邮箱');
    heights.push(['with the sent note', await cardHeight()]);
    await code().fill('123456');
    await loginButton().click();
    await waitFor('.form-error', '验证码错误');
    heights.push(['with the note and an error', await cardHeight()]);
    await h.tick(60000);
    await sendButton().click();
    await waitFor('.form-error', '发送太频繁');
    heights.push(['with an error alone', await cardHeight()]);
    const first = heights[0][1];
    for (const [when, height] of heights) assert.equal(height, first, `card height ${when}`);
    assert.ok((await lines(sendButton())) === 1, 'the send button is on one line');
  });

  // The tallest the card gets: the advanced options open, the sent-code note
  // and an error of two lines, at the window's smallest size and its first.
  for (const [width, height] of [
    [800, 600],
    [960, 680],
  ]) {
    it(`at ${width}×${height} with the advanced options and both messages everything stays in sight`, async () => {
      h = await openPage({ responses: { login_with_code: { error: '验证码错误或已过期，请重新获取验证码后再试一次' } } });
      await h.page.setViewportSize({ width, height });
      await waitFor('.qr-count');
      await h.page.getByRole('button', { name: '高级选项' }).click();
      await email().fill('me@example.com');
      await sendButton().click();
      await waitFor('.form-info', '验证码已发送到邮箱');
      await code().fill('123456');
      await loginButton().click();
      await waitFor('.form-error', '验证码错误');
      await h.screenshot(`login-full-${width}x${height}.png`);
      assert.deepEqual(await layoutFaults(h), []);
      assert.deepEqual(await cutOff(h, '.login-card'), []);
      assert.ok((await lines(h.page.locator('.form-error'))) >= 2, 'the error takes two lines or more');
    });
  }

  it('a column too tall for the card scrolls the opened server field into sight', async () => {
    h = await openPage({ responses: { send_login_code: { error: '发送失败：'.repeat(60) } } });
    await h.page.setViewportSize({ width: 800, height: 600 });
    await waitFor('.qr-count');
    await email().fill('me@example.com');
    await sendButton().click();
    await waitFor('.form-error', '发送失败');
    await h.page.getByRole('button', { name: '高级选项' }).click();
    await h.page.getByPlaceholder(DEFAULT_SERVER_URL).waitFor();
    const column = await h.page.locator('.login-right').evaluate((el) => [el.scrollHeight, el.clientHeight]);
    assert.ok(column[0] > column[1], 'the column is taller than the card');
    assert.deepEqual(await cutOff(h, '.login-right > .field:last-child'), []);
    assert.deepEqual(await layoutFaults(h), []);
  });

  it('the send button stays on one line when the code field is wide', async () => {
    // A font wider than the page's own (as on Linux, which lacks the fonts
    // the page names) makes the code field wide; the field gives way.
    h = await openPage();
    await waitFor('.qr-count');
    await code().evaluate((el) => el.setAttribute('size', '40'));
    assert.equal(await lines(sendButton()), 1);
    const [row, input, button] = await Promise.all(
      ['.login-right .row', '.login-right .row input', '.login-right .row .btn'].map((s) =>
        h.page.locator(s).evaluate((el) => el.getBoundingClientRect().toJSON()),
      ),
    );
    assert.ok(button.right <= row.right + 0.5, 'the button stays inside its row');
    assert.equal(row.height, input.height, 'the row keeps the field height');
  });
});
