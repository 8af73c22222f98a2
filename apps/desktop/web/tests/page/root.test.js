// Page tests of the application root: boot, session, events, toasts, the
// update banner and text from outside shown as text.
import assert from 'node:assert/strict';
import { afterEach, describe, it } from 'node:test';
import { closeChecked, DEFAULT_SERVER_URL, openPage, SIGNED_OUT, signedIn } from './harness.js';

const EVIL = '<img src=x onerror=alert(1)>';

let h;
afterEach(async () => {
  const opened = h;
  h = null;
  await closeChecked(opened);
});

const text = (sel) => h.page.locator(sel).allTextContents();
const waitFor = (sel, hasText) => h.page.locator(sel, hasText === undefined ? {} : { hasText }).first().waitFor();
const waitGone = (sel, hasText) =>
  h.page.locator(sel, hasText === undefined ? {} : { hasText }).first().waitFor({ state: 'detached' });
// The signed-in layout shows devices and running jobs on tabs of their own.
const showTab = async (label) => {
  await waitFor('.main');
  await h.page.locator('.main-tabs .tab', { hasText: label }).first().click();
};
// Progress reaches the job list on the next animation frame.
const nextFrame = () => h.tick(17);

const ROOT_EVENTS = [
  'send-progress', 'send-complete', 'send-failed', 'receive-progress', 'receive-complete', 'receive-failed',
  'incoming', 'logged-in', 'logged-out', 'auth-expired', 'ws-status', 'update-available',
];
const SIGNED_IN_EVENTS = ['device-online', 'device-offline', 'transfer-updated'];

describe('boot and session', () => {
  it('shows the boot text until the first session answer, subscribed to the twelve events', async () => {
    h = await openPage({ responses: { get_session: { hold: true } } });
    await waitFor('.boot', '正在启动…');
    const listens = (await h.calls('plugin:event|listen')).map((c) => c.args);
    assert.deepEqual(listens.map((a) => a.event).sort(), [...ROOT_EVENTS].sort());
    for (const a of listens) assert.deepEqual(a.target, { kind: 'Any' });
    const [index] = await h.callIndexes('get_session');
    assert.ok(index < (await h.callIndexes('plugin:event|listen'))[0], 'session asked before subscribing');
    await h.settle(index, { value: SIGNED_OUT });
    await waitFor('.login-card.split');
    assert.equal(await h.page.locator('.boot').count(), 0);
  });

  // Records, from before the page's first element, each screen that comes
  // into the document: the start-up text, the login card, the main layout.
  function recordScreens() {
    window.__screens = [];
    const screens = [
      ['.boot', 'boot'],
      ['.login-card', 'login'],
      ['.main', 'main'],
    ];
    new MutationObserver(() => {
      for (const [sel, name] of screens) {
        if (document.querySelector(sel) && window.__screens.at(-1) !== name) window.__screens.push(name);
      }
    }).observe(document, { childList: true, subtree: true });
  }

  for (const [what, session, screen, expected] of [
    ['signed in', signedIn(), '.main', ['boot', 'main']],
    ['signed out', SIGNED_OUT, '.login-card', ['boot', 'login']],
  ]) {
    it(`${what}: the start-up text from the first frame, then only the screen the session calls for`, async () => {
      h = await openPage({ responses: { get_session: { value: session } } });
      await h.page.addInitScript(recordScreens);
      await h.page.reload();
      await waitFor(screen);
      await h.settled();
      assert.deepEqual(await h.page.evaluate(() => window.__screens), expected);
    });
  }

  it("shows the start-up text while the page's script is still on its way", async () => {
    h = await openPage({ responses: { get_session: { value: SIGNED_OUT } } });
    let release;
    const scriptHeld = new Promise((resolve) => {
      release = resolve;
    });
    await h.page.route('**/assets/*.js', async (route) => {
      await scriptHeld;
      await route.continue();
    });
    await h.page.reload({ waitUntil: 'commit' });
    await waitFor('.boot', '正在启动…');
    assert.equal(await h.page.locator('.login-card').count(), 0);
    release();
    await waitFor('.login-card.split');
    assert.equal(await h.page.locator('.boot').count(), 0);
  });

  it('a failed first session answer leaves the boot text and raises no uncaught rejection', async () => {
    h = await openPage({ responses: { get_session: { error: '内部错误' } } });
    await waitFor('.boot', '正在启动…');
    await h.emit('incoming', { file_name: 'a.txt' }); // events still work; toast unseen while booting
    await h.tick(100);
    assert.deepEqual(await text('.boot'), ['正在启动…']);
  });

  it('signed in: three more subscriptions and the device list, released on log-out', async () => {
    h = await openPage({
      responses: {
        get_session: { value: signedIn() },
        list_devices: { value: [{ id: 'd1', name: '书房电脑', platform: 'windows', online: true, is_current: true, last_seen_at: null }] },
      },
    });
    await showTab('我的设备');
    await waitFor('.device-name', '书房电脑');
    const names = (await h.listeners()).map((l) => l.event);
    for (const e of [...ROOT_EVENTS, ...SIGNED_IN_EVENTS]) assert.ok(names.includes(e), e);

    await h.respond('list_devices', { value: [{ id: 'd2', name: '手机', platform: 'android', online: true }] });
    await h.emit('device-online', { device_id: 'd2', name: '手机', platform: 'android' });
    await waitFor('.device-name', '手机');

    await h.respond('get_session', { value: SIGNED_OUT });
    await h.page.getByRole('button', { name: '退出' }).click();
    await waitFor('.login-card.split');
    assert.equal((await h.calls('logout')).length, 1);
    const left = (await h.listeners()).map((l) => l.event);
    for (const e of SIGNED_IN_EVENTS) assert.ok(!left.includes(e), `${e} still subscribed`);
    assert.equal(left.length, ROOT_EVENTS.length);
  });

  it('a failed log-out still signs out locally', async () => {
    h = await openPage({ responses: { get_session: { value: signedIn() }, logout: { error: '网络错误：x' } } });
    await waitFor('.main');
    await h.respond('get_session', { value: SIGNED_OUT });
    await h.page.getByRole('button', { name: '退出' }).click();
    await waitFor('.login-card.split');
  });

  // After signing out or an expired sign-in the login screen keeps the
  // configured server, so a code request does not switch a self-hosting user
  // to the build's default server.
  for (const [how, act] of [
    ['log-out', async () => h.page.getByRole('button', { name: '退出' }).click()],
    ['logged-out event', async () => h.emit('logged-out')],
    ['auth-expired event', async () => h.emit('auth-expired')],
  ]) {
    it(`after ${how} the login screen keeps the self-hosted server`, async () => {
      const SELF = 'https://drive.self.example';
      h = await openPage({ responses: { get_session: { value: signedIn({ server_url: SELF }) } } });
      await waitFor('.main');
      // The session is asked again after signing out; the screen must not
      // wait for that answer to know the server.
      await h.respond('get_session', { hold: true });
      await act();
      await waitFor('.login-card.split');
      const [, again] = await h.callIndexes('get_session');
      assert.ok(again !== undefined, 'the session is asked again');
      await h.page.getByRole('button', { name: '高级选项' }).click();
      const field = h.page.getByPlaceholder(DEFAULT_SERVER_URL);
      assert.equal(await field.inputValue(), SELF);
      await h.page.getByPlaceholder('you@example.com').fill('me@example.com');
      await h.page.getByRole('button', { name: '发送验证码' }).click();
      await waitFor('.form-info', '验证码已发送到邮箱');
      const [call] = await h.calls('send_login_code');
      assert.deepEqual(call.args, { serverUrl: SELF, email: 'me@example.com' });
      await h.settle(again, { value: { ...SIGNED_OUT, server_url: SELF } });
    });
  }

  it('auth-expired keeps devices and jobs and shows its toast; logged-out clears them', async () => {
    h = await openPage({
      responses: {
        get_session: { value: signedIn() },
        list_devices: { value: [{ id: 'd1', name: '书房电脑', platform: 'windows', online: true }] },
      },
    });
    await showTab('我的设备');
    await waitFor('.device-name', '书房电脑');
    await showTab('传输');
    await h.emit('send-progress', { job_id: 'j1', name: 'a.bin', bytes: 0, total: 10, phase: 'hash' });
    await nextFrame();
    await waitFor('.job-name', 'a.bin');
    await h.emit('auth-expired');
    await waitFor('.toast.err', '登录已过期，请重新登录');
    // Signed in again: devices and jobs were kept.
    await h.respond('get_session', { value: signedIn() });
    await h.respond('list_devices', { error: '网络错误：x' }); // keeps the old list
    await h.emit('logged-in', {});
    await showTab('我的设备');
    assert.deepEqual(await text('.device-name'), ['书房电脑']);
    await showTab('传输');
    assert.deepEqual(await text('.job-name'), ['a.bin']);
    await h.respond('get_session', { value: SIGNED_OUT });
    await h.emit('logged-out');
    await waitFor('.login-card.split');
    await h.respond('get_session', { value: signedIn() });
    await h.respond('list_devices', { value: [] });
    await h.emit('logged-in', {});
    await showTab('传输');
    assert.deepEqual(await text('.job-name'), []);
  });
});

// The notification channel of a new sign-in opens after the page has asked
// for the device list, which then shows this device offline; the list is
// asked again each time the channel opens, also after signing out and in
// again in the same page.
describe('this device after signing in again', () => {
  const me = (online) => [
    { id: 'me', name: '书房电脑', platform: 'linux', online, is_current: true, last_seen_at: '2025-06-01T07:00:00Z' },
  ];
  const thisDevice = async () => ({
    card: await h.page.locator('.device-card').getAttribute('class'),
    badge: await h.page.locator('.main-tabs .badge').textContent(),
    conn: await h.page.locator('.conn').textContent(),
  });
  const signOutBy = {
    button: async () => h.page.getByRole('button', { name: '退出登录' }).click(),
    'logged-out': async () => h.emit('logged-out'),
    'auth-expired': async () => h.emit('auth-expired'),
  };
  const signInBy = {
    code: async () => {
      await h.page.getByPlaceholder('you@example.com').fill('me@example.com');
      await h.page.getByPlaceholder('6 位数字').fill('123456');
      await h.page.locator('.login-right .btn.primary').click();
    },
    qr: async () => {
      await waitFor('.qr-count');
      await h.respond('qr_login_poll', { value: { status: 'ok' } });
      await h.tick(2000);
    },
  };

  for (const [out, into] of [
    ['button', 'code'],
    ['logged-out', 'qr'],
    ['auth-expired', 'code'],
    ['button', 'qr'],
  ]) {
    it(`signed out by ${out} and in again by ${into}: online once the new channel opens`, async () => {
      h = await openPage({ responses: { get_session: { value: signedIn() }, list_devices: { value: me(true) } } });
      await h.emit('ws-status', { connected: true });
      await showTab('我的设备');
      await waitFor('.device-card.online');

      await h.respond('get_session', { value: SIGNED_OUT });
      await signOutBy[out]();
      await waitFor('.login-card.split');
      // The new sign-in's channel is not open yet when the list is first asked.
      await h.respond('list_devices', { value: me(false) });
      await h.respond('get_session', { value: signedIn() });
      await signInBy[into]();
      await showTab('我的设备');
      await waitFor('.device-card:not(.online)');
      assert.deepEqual(await thisDevice(), { card: 'device-card', badge: '0/1', conn: '○ 连接中…' });

      await h.respond('list_devices', { value: me(true) });
      await h.emit('ws-status', { connected: true });
      await waitFor('.device-card.online');
      assert.deepEqual(await thisDevice(), { card: 'device-card online', badge: '1/1', conn: '● 在线' });
    });
  }

  it('a channel that opened before the session answer still shows this device online', async () => {
    h = await openPage({ responses: { list_devices: { value: me(false) } } });
    await waitFor('.login-card.split');
    await h.respond('get_session', { hold: true });
    await signInBy.code();
    const [, answer] = await h.callIndexes('get_session');
    await h.emit('ws-status', { connected: true });
    await h.respond('list_devices', { value: me(true) });
    await h.settle(answer, { value: signedIn() });
    await showTab('我的设备');
    await waitFor('.device-card.online');
  });

  it('a list asked before the channel opened does not replace one asked after it', async () => {
    h = await openPage({ responses: { get_session: { value: signedIn() }, list_devices: { hold: true } } });
    await waitFor('.main');
    const [before] = await h.callIndexes('list_devices');
    await h.respond('list_devices', { value: me(true) });
    await h.emit('ws-status', { connected: true });
    await showTab('我的设备');
    await waitFor('.device-card.online');
    await h.settle(before, { value: me(false) });
    await h.settled();
    assert.equal((await thisDevice()).card, 'device-card online');
  });
});

describe('transfers and toasts', () => {
  it('jobs keep the order of first appearance; completion and failure remove them with a toast', async () => {
    h = await openPage({ responses: { get_session: { value: signedIn() }, list_devices: { value: [] } } });
    await showTab('传输');
    await h.emit('send-progress', { job_id: 'j1', name: 'a.bin', bytes: 0, total: 10, phase: 'hash' });
    await h.emit('receive-progress', { transfer_id: 't1', name: 'b.bin', bytes: 1, total: 10 });
    await h.emit('send-progress', { job_id: 'j1', name: 'a.bin', bytes: 5, total: 10, phase: 'upload' });
    await nextFrame();
    await waitFor('.job-name', 'b.bin');
    assert.deepEqual(await text('.job-name'), ['a.bin', 'b.bin']);
    await h.emit('send-complete', { job_id: 'j1', name: 'a.bin', transfer_id: 'x', quick: false });
    await waitFor('.toast.ok', '已上传：a.bin');
    await waitGone('.job-name', 'a.bin');
    // A late progress event brings the job back.
    await h.emit('send-progress', { job_id: 'j1', name: 'a.bin', bytes: 9, total: 10, phase: 'upload' });
    await nextFrame();
    await waitFor('.job-name', 'a.bin');
    assert.deepEqual(await text('.job-name'), ['b.bin', 'a.bin']);
  });

  const toastCases = [
    ['send-complete', { job_id: 'j', name: 'a.txt', transfer_id: 't', quick: true }, 'ok', '秒传完成：a.txt（服务器已有相同文件）'],
    ['send-complete', { job_id: 'j', name: 'a.txt', transfer_id: null, direct: true }, 'ok', '已上传：a.txt'],
    ['send-failed', { job_id: 'j', name: 'a.txt', error: '网络错误：timeout' }, 'err', '发送失败：a.txt（网络错误：timeout）'],
    ['receive-complete', { transfer_id: 't', name: 'b.txt', path: '/home/u/Downloads/Parlaneo/b.txt' }, 'ok', '已接收：b.txt → /home/u/Downloads/Parlaneo/b.txt'],
    ['receive-failed', { transfer_id: 't', name: 'b.txt', error: '校验失败' }, 'err', '接收失败：b.txt（校验失败）'],
    ['incoming', { transfer_id: 't', file_name: 'c.txt', size: 3 }, 'ok', '收到新文件：c.txt'],
  ];
  it('each event shows its toast text and tone; the newest four stay on screen', async () => {
    h = await openPage();
    await waitFor('.login-card.split');
    for (const [event, payload, tone, expected] of toastCases) {
      await h.emit(event, payload);
      await waitFor(`.toast.${tone}`, expected);
    }
    const all = await text('.toast');
    assert.deepEqual(all, toastCases.slice(-4).map((c) => c[3]));
  });

  it('a page loaded again after its process ended says so once and drops the mark from its address', async () => {
    const cases = [
      ['/index.html?restarted=1', ['页面意外退出，已重新加载'], '/index.html', ''],
      ['/index.html?restarted=1&v=2#top', ['页面意外退出，已重新加载'], '/index.html', '?v=2'],
      ['/index.html', [], '/index.html', ''],
      ['/index.html?v=2', [], '/index.html', '?v=2'],
    ];
    for (const [path, toasts, pathname, search] of cases) {
      await closeChecked(h);
      h = await openPage({ path });
      await waitFor('.login-card.split');
      await h.emit('incoming', { file_name: 'after' });
      await waitFor('.toast', 'after');
      assert.deepEqual(await text('.toast.err'), toasts, path);
      assert.deepEqual(await h.page.evaluate(() => [location.pathname, location.search]), [pathname, search], path);
      // Reloading the address it now has says nothing more.
      await h.page.reload();
      await waitFor('.login-card.split');
      await h.emit('incoming', { file_name: 'again' });
      await waitFor('.toast', 'again');
      assert.deepEqual(await text('.toast.err'), [], path);
    }
  });

  it('toasts stack oldest first and each leaves 5 s after its own creation', async () => {
    h = await openPage();
    await waitFor('.login-card.split');
    await h.emit('incoming', { file_name: 'one' });
    await waitFor('.toast', 'one');
    await h.tick(1000);
    await h.emit('incoming', { file_name: 'two' });
    await waitFor('.toast', 'two');
    await h.tick(1000);
    await h.emit('send-failed', { job_id: 'j', name: 'three', error: 'x' });
    await waitFor('.toast.err', 'three');
    await h.emit('update-available', { version: '0.5.0', notes: '修复若干问题', current_version: '0.4.0' });
    await waitFor('.update-banner');
    await h.screenshot('toasts.png');
    assert.deepEqual(await text('.toast'), ['收到新文件：one', '收到新文件：two', '发送失败：three（x）']);
    await h.tick(2999);
    assert.equal(await h.page.locator('.toast').count(), 3);
    await h.tick(1);
    await waitGone('.toast', 'one');
    await h.tick(1000);
    await waitGone('.toast', 'two');
    assert.deepEqual(await text('.toast'), ['发送失败：three（x）']);
    await h.tick(1000);
    await waitGone('.toast');
    assert.equal(await h.page.locator('.toasts').count(), 1, 'the stack stays, empty');
  });
});

// A file received over the LAN is reported once by the reception (after its
// progress) and again when the server's push of the sender's archived copy
// is recognised by its content (its own transfer id, the same saved path);
// the push comes with an "incoming" of that transfer, and may be recognised
// before the reception's report reaches the page.
describe('one toast per received file', () => {
  const lanProgress = (name) => [['receive-progress', { transfer_id: `lan:${name}`, name, bytes: 3, total: 3 }]];
  const lan = (name, path) => [['receive-complete', { transfer_id: `lan:${name}`, name, path, direct: true }]];
  const pushed = (id, name, path) => [
    ['incoming', { transfer_id: id, file_name: name, size: 3 }],
    ['receive-complete', { transfer_id: id, name, path, direct: true }],
  ];
  const relayed = (id, name, path) => [
    ['incoming', { transfer_id: id, file_name: name, size: 3 }],
    ['receive-complete', { transfer_id: id, name, path }],
  ];
  const progress = (id, name) => [['receive-progress', { transfer_id: id, name, bytes: 1, total: 3 }]];
  const failed = (id, name) => [['receive-failed', { transfer_id: id, name, error: '下载失败' }]];
  const direct = (name, path) => [lanProgress(name), lan(name, path)];
  // Each entry is delivered in one task, as the window hands over what
  // waited for the same frame.
  const cases = [
    ['received directly, then the server announces it', [...direct('a.bin', '/dl/a.bin'), pushed('t1', 'a.bin', '/dl/a.bin')], ['已接收：a.bin → /dl/a.bin']],
    [
      'received directly, then the announcement and the report in two frames',
      [...direct('a.bin', '/dl/a.bin'), ...pushed('t1', 'a.bin', '/dl/a.bin').map((e) => [e])],
      ['已接收：a.bin → /dl/a.bin'],
    ],
    [
      "the server's copy recognised before the reception reports",
      [lanProgress('a.bin'), ...pushed('t1', 'a.bin', '/dl/a.bin').map((e) => [e]), lan('a.bin', '/dl/a.bin')],
      ['已接收：a.bin → /dl/a.bin'],
    ],
    [
      'another file of the name through the server while a direct one waits for its announcement',
      [...direct('a.bin', '/dl/a.bin'), [relayed('t2', 'a.bin', '/dl/a (1).bin')[0]], progress('t2', 'a.bin'), [relayed('t2', 'a.bin', '/dl/a (1).bin')[1]]],
      ['已接收：a.bin → /dl/a.bin', '收到新文件：a.bin', '已接收：a.bin → /dl/a (1).bin'],
    ],
    [
      'another file of the name that fails to arrive while a direct one waits',
      [...direct('a.bin', '/dl/a.bin'), [relayed('t2', 'a.bin', '/dl/a (1).bin')[0]], failed('t2', 'a.bin')],
      ['已接收：a.bin → /dl/a.bin', '收到新文件：a.bin', '接收失败：a.bin（下载失败）'],
    ],
    [
      'a direct reception that failed holds back no announcement',
      [lanProgress('a.bin'), failed('lan:a.bin', 'a.bin'), [relayed('t2', 'a.bin', '/dl/a.bin')[0]]],
      ['接收失败：a.bin（下载失败）', '收到新文件：a.bin'],
    ],
    [
      'two files of one name received directly',
      [...direct('a.bin', '/dl/a.bin'), ...direct('a.bin', '/dl/a (1).bin'), pushed('t1', 'a.bin', '/dl/a.bin'), pushed('t2', 'a.bin', '/dl/a (1).bin')],
      ['已接收：a.bin → /dl/a.bin', '已接收：a.bin → /dl/a (1).bin'],
    ],
    [
      'two files of one name through the server',
      [relayed('t1', 'a.bin', '/dl/a.bin'), relayed('t2', 'a.bin', '/dl/a (1).bin')],
      ['收到新文件：a.bin', '已接收：a.bin → /dl/a.bin', '收到新文件：a.bin', '已接收：a.bin → /dl/a (1).bin'],
    ],
    [
      'received directly again under a name set free in between',
      [...direct('a.bin', '/dl/a.bin'), pushed('t1', 'a.bin', '/dl/a.bin'), ...direct('a.bin', '/dl/a.bin'), pushed('t2', 'a.bin', '/dl/a.bin')],
      ['已接收：a.bin → /dl/a.bin', '已接收：a.bin → /dl/a.bin'],
    ],
    [
      'a push of a file received directly before the page started',
      [pushed('t1', 'a.bin', '/dl/a.bin')],
      ['收到新文件：a.bin', '已接收：a.bin → /dl/a.bin'],
    ],
  ];
  for (const [what, deliveries, expected] of cases) {
    it(what, async () => {
      h = await openPage({ responses: { get_session: { value: signedIn() } } });
      await waitFor('.main');
      await h.page.evaluate(() => {
        window.__toastsShown = [];
        new MutationObserver((changes) => {
          for (const c of changes) {
            for (const n of c.addedNodes) if (n.classList?.contains('toast')) window.__toastsShown.push(n.textContent);
          }
        }).observe(document.querySelector('.toasts'), { childList: true });
      });
      for (const events of deliveries) {
        await h.page.evaluate((list) => list.forEach(([e, p]) => window.__stub.emit(e, p)), events);
        await h.settled();
      }
      assert.deepEqual(await text('.toast'), expected);
      assert.deepEqual(await h.page.evaluate(() => window.__toastsShown), expected, 'no toast came and went');
    });
  }
});

describe('update banner', () => {
  it('shows the offer, replaces it with a later one, and re-enables the button after a failed install', async () => {
    h = await openPage({ responses: { install_update: { error: '当前没有可用更新' } } });
    await waitFor('.login-card.split');
    await h.emit('update-available', { version: '0.5.0', notes: '修复若干问题', current_version: '0.4.0' });
    await waitFor('.update-banner span', '发现新版本 v0.5.0 · 修复若干问题');
    assert.equal(await h.page.locator('.update-banner b').textContent(), 'v0.5.0');
    for (const notes of [null, '']) {
      await h.emit('update-available', { version: '0.6.0', notes, current_version: '0.4.0' });
      await waitFor('.update-banner span', 'v0.6.0');
      assert.equal(await h.page.locator('.update-banner span').textContent(), '发现新版本 v0.6.0');
    }
    const button = h.page.locator('.update-banner .btn.primary.small');
    for (let attempt = 1; attempt <= 2; attempt += 1) {
      await button.click();
      await waitFor('.toast.err', '更新失败：当前没有可用更新');
      assert.equal(await h.page.locator('.toast.err').count(), 1);
      await h.page.locator('.update-banner .btn:not([disabled])', { hasText: '重启并更新' }).waitFor();
      // Each attempt's toast leaves before the next attempt.
      await h.tick(5000);
      await waitGone('.toast');
    }
    assert.equal((await h.calls('install_update')).length, 2);
    assert.deepEqual((await h.calls('install_update'))[0].args, {});
  });

  it('keeps the button disabled while the install runs', async () => {
    h = await openPage({ responses: { install_update: { hold: true } } });
    await waitFor('.login-card.split');
    await h.emit('update-available', { version: '0.5.0', notes: null, current_version: '0.4.0' });
    await h.page.locator('.update-banner .btn').click();
    await h.page.locator('.update-banner .btn[disabled]', { hasText: '下载安装中…' }).waitFor();
  });
});

describe('text from outside is shown as text', () => {
  it('file, device and error texts with markup are shown literally and run nothing', async () => {
    h = await openPage({
      responses: {
        get_session: { value: signedIn({ user: { id: 'u', email: EVIL } }) },
        list_devices: { value: [{ id: 'd1', name: EVIL, platform: EVIL, online: true }] },
      },
    });
    await showTab('我的设备');
    await waitFor('.device-name', EVIL);
    await showTab('传输');
    await h.emit('incoming', { transfer_id: 't', file_name: EVIL, size: 1 });
    await h.emit('send-failed', { job_id: 'j', name: EVIL, error: EVIL });
    await h.emit('send-progress', { job_id: 'j2', name: EVIL, bytes: 0, total: 1, phase: 'hash' });
    await h.emit('update-available', { version: EVIL, notes: EVIL });
    await waitFor('.toast', `收到新文件：${EVIL}`);
    await waitFor('.toast.err', `发送失败：${EVIL}（${EVIL}）`);
    await nextFrame();
    await waitFor('.job-name', EVIL);
    await waitFor('.update-banner b', `v${EVIL}`);
    assert.equal(await h.page.locator('.me').textContent(), EVIL);
    assert.equal(await h.page.locator('img[src="x"]').count(), 0);
    await h.tick(100);
    // h.problems (checked after each test) records any dialog.
  });
});
