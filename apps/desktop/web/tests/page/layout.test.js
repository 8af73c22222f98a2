// Page tests of the signed-in layout: top bar, tabs, the transfer pane with
// its drop zone and running jobs, the device list and the window drop.
import assert from 'node:assert/strict';
import { afterEach, describe, it } from 'node:test';
import { closeChecked } from './harness.js';
import { EVIL, argsOf, openSignedIn, tab, texts, waitFor, waitGone } from './screens.js';

let h;
afterEach(async () => {
  const opened = h;
  h = null;
  await closeChecked(opened);
});

const DEVICES = [
  { id: 'd1', name: '书房电脑', platform: 'windows', online: true, is_current: true, last_seen_at: null },
  { id: 'd2', name: 'MacBook', platform: 'macos', online: false, is_current: false, last_seen_at: '2024-03-05T07:08:59Z' },
  { id: 'd3', name: '手机', platform: 'android', online: false, is_current: false, last_seen_at: null },
  { id: 'd4', name: '路由器', platform: 'openwrt', online: false, is_current: false, last_seen_at: '' },
  { id: 'd5', name: EVIL, platform: 'Windows', online: true, is_current: false, last_seen_at: null },
];

describe('top bar and tabs', () => {
  it('shows the address, the connection state and the four tabs with the cloud active', async () => {
    h = await openSignedIn();
    assert.equal(await h.page.locator('header.topbar .me').textContent(), 'me@example.com');
    assert.equal(await h.page.locator('.brand').textContent(), '📦 Tessaro○ 连接中…');
    assert.equal(await h.page.locator('.conn').getAttribute('class'), 'conn off');
    await h.emit('ws-status', { connected: true });
    await waitFor(h, '.conn.on', '● 在线');
    await h.emit('ws-status', { connected: false });
    await waitFor(h, '.conn.off', '○ 连接中…');
    assert.deepEqual(await texts(h, 'nav.tabs.main-tabs > button'), ['云盘', '传输', '我的设备 ', '传输历史']);
    assert.deepEqual(await texts(h, '.main-tabs .tab.active'), ['云盘']);
    await waitFor(h, '.cloud-pane');
    assert.equal(await h.page.locator('.badge').count(), 0, 'no badge without devices');
    assert.equal(await h.page.locator('header.topbar .btn.small').textContent(), '退出登录');
  });

  it('a session without a user shows an empty address', async () => {
    h = await openSignedIn({ session: { user: null } });
    assert.equal(await h.page.locator('.me').textContent(), '');
  });

  it('shows only the active pane; leaving a tab discards its state', async () => {
    h = await openSignedIn({ responses: { list_transfers: { value: [] } } });
    await h.page.locator('.search').fill('abc');
    await argsOf(h, 'cloud_list', 2);
    for (const [label, pane] of [
      ['传输', '.transfer-pane'],
      ['我的设备', '.devices-pane'],
      ['传输历史', '.history-pane'],
      ['云盘', '.cloud-pane'],
    ]) {
      await tab(h, label).click();
      await waitFor(h, pane);
      assert.equal(await h.page.locator('.content > *').count(), 1, `${label}: one pane`);
      assert.deepEqual(await texts(h, '.main-tabs .tab.active'), [label === '我的设备' ? '我的设备 ' : label]);
    }
    assert.equal(await h.page.locator('.search').inputValue(), '', 'the cloud browser starts afresh');
    assert.deepEqual((await argsOf(h, 'cloud_list', 3)).at(-1), { folderId: null, q: null });

    await tab(h, '传输历史').click();
    await h.page.getByRole('button', { name: '发出的' }).click();
    await argsOf(h, 'list_transfers', 3);
    await tab(h, '传输').click();
    await tab(h, '传输历史').click();
    await waitFor(h, '.sub-tabs .tab.active', '收到的');
    assert.deepEqual((await argsOf(h, 'list_transfers', 4)).map((a) => a.direction), [
      'received', // the first visit in the loop above
      'received',
      'sent',
      'received', // back again: the received view afresh
    ]);
  });
});

describe('devices pane', () => {
  it('lists the devices in server order with icon, tag, meta text and dot', async () => {
    h = await openSignedIn({ responses: { list_devices: { value: DEVICES } } });
    await waitFor(h, '.badge', '2/5');
    await tab(h, '我的设备').click();
    await waitFor(h, '.device-card');
    const cards = await h.page.locator('.device-card').evaluateAll((els) =>
      els.map((el) => ({
        card: el.className,
        icon: el.querySelector('.device-icon').textContent,
        name: el.querySelector('.device-name').textContent,
        tag: el.querySelector('.tag')?.textContent ?? null,
        meta: el.querySelector('.device-meta').textContent,
        dot: el.querySelector('.dot').className,
        tip: el.querySelector('.dot').title,
      })),
    );
    assert.deepEqual(cards, [
      { card: 'device-card online', icon: '🖥️', name: '书房电脑本机', tag: '本机', meta: 'Windows · 在线', dot: 'dot on', tip: '在线' },
      { card: 'device-card', icon: '💻', name: 'MacBook', tag: null, meta: 'macOS · 最后在线 2024-03-05 15:08', dot: 'dot off', tip: '离线' },
      { card: 'device-card', icon: '🐧', name: '手机', tag: null, meta: 'Android · 从未上线', dot: 'dot off', tip: '离线' },
      { card: 'device-card', icon: '🐧', name: '路由器', tag: null, meta: 'openwrt · 从未上线', dot: 'dot off', tip: '离线' },
      { card: 'device-card online', icon: '🐧', name: EVIL, tag: null, meta: 'Windows · 在线', dot: 'dot on', tip: '在线' },
    ]);
    assert.equal(await h.page.locator('.device-name img').count(), 0, 'a device name is text');
    await h.screenshot('devices.png');

    // A new list arrives after a device comes online: the pane and the badge follow it.
    await h.respond('list_devices', { value: DEVICES.slice(0, 2).reverse() });
    await h.emit('device-online', { device_id: 'd2', name: 'MacBook', platform: 'macos' });
    await waitFor(h, '.badge', '1/2');
    assert.deepEqual(await texts(h, '.device-card .device-name'), ['MacBook', '书房电脑本机']);
  });

  it('asks for the list again when the notification channel connects, so this device shows online', async () => {
    h = await openSignedIn({ responses: { list_devices: { value: [{ ...DEVICES[0], online: false }] } } });
    await tab(h, '我的设备').click();
    await waitFor(h, '.badge', '0/1');
    await h.respond('list_devices', { value: [DEVICES[0]] });
    await h.emit('ws-status', { connected: true });
    await waitFor(h, '.badge', '1/1');
    assert.deepEqual(await texts(h, '.device-card .device-meta'), ['Windows · 在线']);
  });

  it('without devices shows the note and no badge', async () => {
    h = await openSignedIn();
    await tab(h, '我的设备').click();
    await waitFor(h, '.devices-pane .empty', '还没有设备，登录其他设备后会自动出现');
    assert.equal(await h.page.locator('.badge').count(), 0);
  });
});

const jobRows = () =>
  h.page.locator('.job').evaluateAll((els) =>
    els.map((el) => [
      el.querySelector('.job-kind').className,
      el.querySelector('.job-kind').textContent,
      el.querySelector('.job-name').textContent,
      el.querySelector('.job-size').textContent,
      el.querySelector('.bar').className,
      el.querySelector('.bar').style.width,
    ]),
  );

describe('transfer pane', () => {
  it('shows each job with the size text of its phase and its bar', async () => {
    h = await openSignedIn();
    await tab(h, '传输').click();
    await waitFor(h, '.jobs .empty', '暂无进行中的传输');
    const send = (job_id, name, bytes, total, phase) => h.emit('send-progress', { job_id, name, bytes, total, phase });
    const receive = (transfer_id, name, bytes, total) => h.emit('receive-progress', { transfer_id, name, bytes, total });
    await send('j1', 'big.iso', 0, 1073741824, 'hash');
    await send('j2', '照片.png', 3, 8, 'direct');
    await send('j3', 'notes.txt', 1536, 1048576, 'upload');
    await receive('t1', EVIL, 2048, 0);
    await receive('lan:x.bin', 'x.bin', 900, 300);
    await send('j4', 'odd.bin', 5, 10, 'something');
    await h.tick(17);
    await waitFor(h, '.job-name', 'odd.bin');
    assert.deepEqual(await jobRows(), [
      ['job-kind send', '↑ 发送', 'big.iso', '计算哈希…', 'bar send', '0%'],
      ['job-kind send', '↑ 发送', '照片.png', '局域网直传 3 B / 8 B', 'bar send', '38%'],
      ['job-kind send', '↑ 发送', 'notes.txt', '1.5 KB / 1.0 MB', 'bar send', '0%'],
      ['job-kind receive', '↓ 接收', EVIL, '2.0 KB / 0 B', 'bar receive', '0%'],
      ['job-kind receive', '↓ 接收', 'x.bin', '900 B / 300 B', 'bar receive', '100%'],
      ['job-kind send', '↑ 发送', 'odd.bin', '5 B / 10 B', 'bar send', '50%'],
    ]);
    await h.screenshot('transfer-jobs.png');

    // A later event replaces its job in place; an end removes it.
    await send('j1', 'big.iso', 536870912, 1073741824, 'upload');
    await h.tick(17);
    await waitFor(h, '.job-size', '512 MB / 1.0 GB');
    assert.equal((await jobRows())[0][3], '512 MB / 1.0 GB');
    await h.emit('send-complete', { job_id: 'j1', name: 'big.iso', transfer_id: 'x', quick: false });
    await waitGone(h, '.job-name', 'big.iso');
    assert.equal((await jobRows()).length, 5);
  });

  it('the checkbox sets the subtitle and sendToDevices and never opens the dialog', async () => {
    h = await openSignedIn({ responses: { 'plugin:dialog|open': { value: ['/home/u/a.txt', '/home/u/b.txt', '/home/u/c.txt'] } } });
    await tab(h, '传输').click();
    const sub = h.page.locator('.dz-sub');
    assert.equal(await sub.textContent(), '上传到云盘并同时发送给其他在线设备');
    assert.equal(await h.page.locator('.dropzone .check').textContent(), '同时发送给我的其他设备');
    assert.equal(await h.page.locator('.dz-icon').textContent(), '⬆️');
    assert.equal(await h.page.locator('.dz-title').textContent(), '点击选择文件，或拖拽到窗口任意位置');

    await h.page.locator('.dropzone').click({ position: { x: 10, y: 10 } });
    const first = await argsOf(h, 'send_file', 3);
    assert.deepEqual(first, ['a', 'b', 'c'].map((n) => ({ path: `/home/u/${n}.txt`, folderId: null, sendToDevices: true })));
    assert.deepEqual((await argsOf(h, 'plugin:dialog|open'))[0], { options: { multiple: true, title: '选择要发送的文件' } });

    await h.page.locator('.check input').click();
    await waitFor(h, '.dz-sub', '（仅上传，稍后可在云盘里发送/分享）');
    assert.equal(await sub.textContent(), '上传到云盘（仅上传，稍后可在云盘里发送/分享）');
    await h.page.getByText('同时发送给我的其他设备').click();
    await waitFor(h, '.dz-sub', '并同时发送给其他在线设备');
    await h.page.getByText('同时发送给我的其他设备').click();
    assert.equal((await argsOf(h, 'plugin:dialog|open')).length, 1, 'the checkbox row opens no dialog');
    assert.equal(await h.page.locator('.check input').isChecked(), false);

    await h.respond('plugin:dialog|open', { value: '/home/u/one.txt' });
    await h.page.locator('.dz-title').click();
    const all = await argsOf(h, 'send_file', 4);
    assert.deepEqual(all.at(-1), { path: '/home/u/one.txt', folderId: null, sendToDevices: false });

    await h.respond('plugin:dialog|open', { value: null });
    await h.page.locator('.dz-icon').click();
    await argsOf(h, 'plugin:dialog|open', 3);
    await h.respond('plugin:dialog|open', { error: 'dialog failed' });
    await h.page.locator('.dz-icon').click();
    await argsOf(h, 'plugin:dialog|open', 4);
    assert.equal((await argsOf(h, 'send_file')).length, 4, 'a cancelled or failed dialog sends nothing');
  });

  it('a failed send goes to the console only', async () => {
    h = await openSignedIn({
      responses: { 'plugin:dialog|open': { value: ['/a'] }, send_file: { error: '未登录' } },
    });
    const logged = h.page.waitForEvent('console', (m) => m.type() === 'error' && m.text().includes('未登录'));
    await tab(h, '传输').click();
    await h.page.locator('.dz-title').click();
    await logged;
    assert.equal((await argsOf(h, 'send_file')).length, 1);
    assert.deepEqual(await texts(h, '.jobs'), ['暂无进行中的传输']);
    assert.equal(await h.page.locator('.toast').count(), 0);
  });
});

describe('window drop', () => {
  const drop = (paths) => h.emit('drag-drop', { paths, position: { x: 5, y: 5 } });

  it('sends from the transfer tab with the flag, uploads on the cloud tab, ignores the others', async () => {
    h = await openSignedIn({ responses: { list_transfers: { value: [] } } });
    // Cloud tab: the cloud browser uploads into its folder, the layout sends nothing.
    await waitFor(h, '.cloud-pane');
    await h.page.waitForFunction(() => window.__stub.listeners().filter((l) => l.event === 'drag-drop').length === 2);
    await drop(['/d/c1']);
    assert.deepEqual(await argsOf(h, 'send_file', 1), [{ path: '/d/c1', folderId: null, sendToDevices: false }]);

    await tab(h, '传输').click();
    await h.page.waitForFunction(() => window.__stub.listeners().filter((l) => l.event === 'drag-drop').length === 1);
    for (const type of ['drag-enter', 'drag-over', 'drag-leave']) await h.emit(type, { paths: ['/x'], position: { x: 1, y: 1 } });
    await drop([]);
    await drop(['/d/t1', '/d/t2']);
    assert.deepEqual((await argsOf(h, 'send_file', 3)).slice(1), [
      { path: '/d/t1', folderId: null, sendToDevices: true },
      { path: '/d/t2', folderId: null, sendToDevices: true },
    ]);
    await h.page.locator('.check input').click();
    await waitFor(h, '.dz-sub', '仅上传');
    await h.page.waitForFunction(() => window.__stub.listeners().filter((l) => l.event === 'drag-drop').length === 1);
    await drop(['/d/t3']);
    assert.deepEqual((await argsOf(h, 'send_file', 4)).at(-1), { path: '/d/t3', folderId: null, sendToDevices: false });

    for (const label of ['我的设备', '传输历史']) {
      await tab(h, label).click();
      await h.page.waitForFunction(() => window.__stub.listeners().filter((l) => l.event === 'drag-drop').length === 1);
      await drop(['/d/ignored']);
    }
    await tab(h, '传输').click();
    await h.page.waitForFunction(() => window.__stub.listeners().filter((l) => l.event === 'drag-drop').length === 1);
    assert.equal((await argsOf(h, 'send_file')).length, 4, 'drops on devices and history send nothing');
  });
});

describe('under a flood of progress events', () => {
  it('draws once per animation frame with the latest values and stays clickable', async () => {
    h = await openSignedIn();
    await tab(h, '传输').click();
    await waitFor(h, '.jobs .empty');
    await h.page.clock.pauseAt(new Date('2025-06-01T09:00:00Z'));
    await h.page.evaluate(() => {
      window.__mutations = 0;
      new MutationObserver((records) => (window.__mutations += records.length)).observe(document.querySelector('.jobs'), {
        subtree: true,
        childList: true,
        characterData: true,
        attributes: true,
      });
    });
    const total = 1073741824;
    const frame = 61440;
    let sent = 0;
    // 20 batches of 800 events, each batch its own task, with a task for the
    // page's renderer between them.
    for (let batch = 0; batch < 20; batch++) {
      sent = await h.page.evaluate(
        ([start, count, size, all]) =>
          new Promise((done) => {
            let bytes = start;
            for (let i = 0; i < count; i++) {
              bytes += size;
              window.__stub.emit('send-progress', { job_id: 'big', name: 'big.iso', bytes, total: all, phase: 'direct' });
              window.__stub.emit('receive-progress', { transfer_id: 'lan:in.bin', name: 'in.bin', bytes, total: all });
            }
            const ch = new MessageChannel();
            ch.port1.onmessage = () => done(bytes);
            ch.port2.postMessage(0);
          }),
        [sent, 800, frame, total],
      );
      if (batch === 10) {
        // A click in the middle of the flood is answered at once.
        await h.page.locator('.check input').click();
        await waitFor(h, '.dz-sub', '仅上传');
      }
    }
    assert.equal(sent, 16000 * frame);
    assert.equal(await h.page.evaluate(() => window.__mutations), 0, 'nothing drawn before the next frame');
    assert.deepEqual(await texts(h, '.jobs .empty'), ['暂无进行中的传输']);

    await h.page.clock.runFor(17);
    await waitFor(h, '.job-size', '局域网直传 938 MB / 1.0 GB');
    const drawn = await h.page.evaluate(() => window.__mutations);
    assert.deepEqual((await jobRows()).map((r) => r.slice(2)), [
      ['big.iso', '局域网直传 938 MB / 1.0 GB', 'bar send', '92%'],
      ['in.bin', '938 MB / 1.0 GB', 'bar receive', '92%'],
    ]);

    // Another flood: still one draw per frame, with the last values.
    await h.page.evaluate(([all]) => {
      for (let i = 1; i <= 5000; i++) {
        window.__stub.emit('send-progress', { job_id: 'big', name: 'big.iso', bytes: i, total: all, phase: 'upload' });
      }
    }, [total]);
    await h.page.evaluate(
      () =>
        new Promise((done) => {
          const ch = new MessageChannel();
          ch.port1.onmessage = () => done();
          ch.port2.postMessage(0);
        }),
    );
    assert.equal(await h.page.evaluate(() => window.__mutations), drawn, 'no draw between frames');
    await h.page.clock.runFor(17);
    await waitFor(h, '.job-size', '4.9 KB / 1.0 GB');

    // The end of a job applies what waits and then removes it.
    await h.emit('receive-progress', { transfer_id: 'lan:in.bin', name: 'in.bin', bytes: total, total });
    await h.emit('receive-complete', { transfer_id: 'lan:in.bin', name: 'in.bin', path: '/dl/in.bin', direct: true });
    await h.page.clock.runFor(17);
    await waitGone(h, '.job-name', 'in.bin');
    await tab(h, '我的设备').click();
    await waitFor(h, '.devices-pane');
  });
});

// Records, from now on, every toast drawn and after each change of the stack
// the most toasts at once and any toast that lies over a control of the
// header (the log-out button, the address, the tabs).
async function watchToasts(h) {
  await h.page.evaluate(() => {
    const watch = { most: 0, shown: [], covered: [] };
    window.__toastWatch = watch;
    const controls = () => [...document.querySelectorAll('header.topbar button, header.topbar .me, .main-tabs .tab')];
    const over = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
    const look = () => {
      const toasts = [...document.querySelectorAll('.toast')];
      watch.most = Math.max(watch.most, toasts.length);
      if (watch.covered.length >= 10) return;
      for (const t of toasts) {
        for (const c of controls()) {
          if (over(t.getBoundingClientRect(), c.getBoundingClientRect())) {
            watch.covered.push(`${t.textContent} over ${c.textContent}`);
          }
        }
      }
    };
    new MutationObserver((changes) => {
      for (const c of changes) {
        for (const n of c.addedNodes) if (n.classList?.contains('toast')) watch.shown.push(n.textContent);
      }
      look();
    }).observe(document.querySelector('.toasts'), { childList: true, subtree: true, characterData: true, attributes: true });
    look();
  });
}
const toastWatch = (h) => h.page.evaluate(() => window.__toastWatch);

// Clicks at the middle of the button, as a person does: the click goes to
// whatever lies on top there.
async function clickMiddle(h, name) {
  const box = await h.page.getByRole('button', { name, exact: true }).boundingBox();
  const at = [box.x + box.width / 2, box.y + box.height / 2];
  await h.page.mouse.click(...at);
  return at;
}

const TOAST_LIMIT = 4;
const LONG_NAME = (i) => `第 ${i} 个文件，名字足够长以铺满一条提示的宽度.pdf`;

describe('toasts', () => {
  it('let clicks through to what lies beneath them', async () => {
    h = await openSignedIn({ responses: { 'plugin:dialog|open': { value: null } } });
    await waitFor(h, '.cloud-toolbar');
    // A multi-file upload: toasts at once, as wide as a toast gets.
    for (let i = 1; i <= 7; i++) {
      await h.emit('send-complete', { job_id: `j${i}`, name: LONG_NAME(i), transfer_id: 'x', quick: false });
    }
    await waitFor(h, '.toast', '第 7 个文件');
    // [button, what shows that its click arrived]
    const targets = [
      ['▦', () => waitFor(h, '.cloud-grid')],
      ['☰', () => waitFor(h, '.cloud-list')],
      ['上传', () => argsOf(h, 'plugin:dialog|open', 1)],
    ];
    for (const [name, arrived] of targets) {
      const at = await clickMiddle(h, name);
      const covered = await h.page.evaluate(
        ([x, y]) =>
          [...document.querySelectorAll('.toast')].some((t) => {
            const r = t.getBoundingClientRect();
            return x >= r.left && x <= r.right && y >= r.top && y <= r.bottom;
          }),
        at,
      );
      assert.ok(covered, `a toast lies over ${name}`);
      await arrived();
    }
  });

  // A folder of files uploaded at once, their events handed over ten at a
  // time (as the window hands over what waits, once a frame), at both window
  // sizes; the log-out is held so that the screen stays while it is clicked.
  for (const [width, height, uploads] of [
    [960, 680, 2000],
    [800, 600, 400],
  ]) {
    it(`${uploads} finished uploads at ${width}x${height}: each its toast, at most ${TOAST_LIMIT} at once, none over the header`, async () => {
      h = await openSignedIn({ responses: { logout: { hold: true } } });
      await h.page.setViewportSize({ width, height });
      await watchToasts(h);
      const listed = (await argsOf(h, 'cloud_list')).length;
      const batch = 100;
      for (let from = 0; from < uploads; from += batch) {
        await h.page.evaluate(
          async ([first, end]) => {
            const turn = () =>
              new Promise((resolve) => {
                const channel = new MessageChannel();
                channel.port1.onmessage = resolve;
                channel.port2.postMessage(0);
              });
            for (let i = first; i < end; i++) {
              window.__stub.emit('send-complete', {
                job_id: `j${i}`,
                name: `第 ${i} 个文件，名字足够长以铺满一条提示的宽度.pdf`,
                transfer_id: `f${i}`,
                quick: false,
              });
              if (i % 10 === 9) await turn();
            }
          },
          [from, from + batch],
        );
        if (from === uploads / 2) await h.screenshot(`toasts-flood-${width}x${height}.png`);
        // A hundred uploads in 750 ms: the toasts' own timers run meanwhile.
        await h.tick(750);
        await clickMiddle(h, '退出登录');
        await argsOf(h, 'logout', from / batch + 1);
      }
      // The screens below the stack are drawn once a hand-over, not once a
      // toast: the cloud list is asked for again at most once a hand-over.
      assert.ok((await argsOf(h, 'cloud_list')).length - listed <= uploads / 10, 'list reloads');
      const watch = await toastWatch(h);
      assert.equal(watch.most, TOAST_LIMIT);
      assert.deepEqual(watch.covered, []);
      assert.deepEqual(
        watch.shown,
        Array.from({ length: uploads }, (_, i) => `已上传：${LONG_NAME(i)}`),
        'every upload shows its toast, in order',
      );
      assert.deepEqual(
        await texts(h, '.toast'),
        Array.from({ length: TOAST_LIMIT }, (_, i) => `已上传：${LONG_NAME(uploads - TOAST_LIMIT + i)}`),
      );
      // Each still leaves 5 s after its own creation.
      await h.tick(4999 - 750);
      assert.equal(await h.page.locator('.toast').count(), TOAST_LIMIT);
      await h.tick(1);
      await waitGone(h, '.toast');
    });
  }

  it('the toast of a restarted page and later ones stay below the header and the update banner', async () => {
    h = await openSignedIn({ path: '/index.html?restarted=1' });
    await waitFor(h, '.toast.err', '页面意外退出，已重新加载');
    await watchToasts(h);
    const belowBanner = () =>
      h.page.waitForFunction(() => {
        const b = document.querySelector('.update-banner')?.getBoundingClientRect();
        return b && [...document.querySelectorAll('.toast')].every((t) => t.getBoundingClientRect().top >= b.bottom);
      });
    // The banner comes, then grows with notes of four lines: the toasts
    // move down with it.
    for (const notes of ['修复若干问题', '修复若干问题。'.repeat(60)]) {
      await h.emit('update-available', { version: '0.5.0', notes, current_version: '0.4.0' });
      await waitFor(h, '.update-banner span', notes);
      await belowBanner();
    }
    await h.emit('send-complete', { job_id: 'j', name: LONG_NAME(1), transfer_id: 'x', quick: false });
    await waitFor(h, '.toast.ok');
    await h.screenshot('toasts-restarted.png');
    await h.page.setViewportSize({ width: 800, height: 600 });
    await h.emit('incoming', { file_name: 'x' });
    await waitFor(h, '.toast', '收到新文件：x');
    await belowBanner();
    await h.screenshot('toasts-restarted-800x600.png');
    assert.deepEqual((await toastWatch(h)).covered, []);
    await clickMiddle(h, '退出登录');
    await argsOf(h, 'logout', 1);
  });
});
