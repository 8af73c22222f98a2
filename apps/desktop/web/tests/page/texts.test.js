// Page tests of how every screen holds up under the texts it is given: long
// texts (4,000 characters in every text the page shows) keep every element
// inside the window at 960×680 and at the 800×600 minimum, and so do ordinary
// texts in the fonts of this system; a name holding direction marks does not
// reorder the words that follow it.
import assert from 'node:assert/strict';
import { afterEach, describe, it } from 'node:test';
import { closeChecked, openPage, SIGNED_OUT, signedIn } from './harness.js';
import { charBoxes, charLefts, dialogs, layoutFaults, scriptDialogs, tab, waitFor } from './screens.js';

let h;
afterEach(async () => {
  const opened = h;
  h = null;
  await closeChecked(opened);
});

const SIZES = [
  [960, 680],
  [800, 600],
];
const AT = '2024-03-05T07:08:59Z';
const LONG = 4000;

// Two sets of texts: what a person usually sees, and 4,000 characters without
// a blank in every text from outside (tag + filler).
// The QR code is shown with plain texts; with long ones its start fails with
// a long error text, shown in its place.
const PLAIN = {
  name: 'plain',
  text: (tag) => tag,
  qrFails: false,
};
const LONGTEXT = {
  name: 'long',
  text: (tag) => `${tag}·${'W0'.repeat(LONG)}`.slice(0, LONG),
  qrFails: true,
};

// The font the page falls back to in the window on this system (its own font
// stack names fonts that Linux does not have).
const SYSTEM_FONT = 'body { font-family: "DejaVu Sans", sans-serif; }';

function fixtures({ text }) {
  const file = (tag, ext) => `${text(tag)}.${ext}`;
  const listing = {
    breadcrumbs: [
      { id: 'f1', name: text('照片') },
      { id: 'f3', name: text('2024 年夏天') },
    ],
    folders: [
      { id: 'f4', name: text('旅行') },
      { id: 'f5', name: text('证件') },
    ],
    files: [
      { id: 'a', name: file('季度报告', 'pdf'), size_bytes: 1536, created_at: AT },
      { id: 'b', name: file('海边', 'png'), size_bytes: 2097152, created_at: AT },
      { id: 'c', name: file('合同扫描件', 'zip'), size_bytes: 123456789, created_at: AT },
    ],
  };
  const devices = [
    { id: 'd1', name: text('书房电脑'), platform: 'windows', online: true, is_current: true, last_seen_at: null },
    { id: 'd2', name: text('MacBook'), platform: 'macos', online: false, is_current: false, last_seen_at: AT },
    { id: 'd3', name: text('路由器'), platform: text('openwrt'), online: false, is_current: false, last_seen_at: null },
  ];
  const received = [
    { id: 'r1', file_name: file('合同', 'pdf'), size_bytes: 1536, created_at: AT, sender_device_name: text('书房电脑'), path_kind: 'lan_direct', file_status: 'archived' },
    { id: 'r2', file_name: file('笔记', 'txt'), size_bytes: 10, created_at: AT, sender_device_name: text('手机'), path_kind: 'relay', file_status: 'archived' },
  ];
  const sent = [
    {
      id: 's1', file_name: file('视频', 'mp4'), size_bytes: 123456789, created_at: AT, sender_device_name: null, path_kind: 'lan_direct', file_status: 'archived',
      deliveries: [
        { device_id: 'd1', device_name: text('手机'), state: 'delivered' },
        { device_id: 'd2', device_name: text('MacBook'), state: 'downloading' },
        { device_id: 'd3', device_name: text('平板'), state: 'notified' },
        { device_id: 'd4', device_name: text('旧电脑'), state: 'pending' },
      ],
    },
  ];
  const trash = [
    { id: 't1', name: file('旧草稿', 'docx'), size_bytes: 4096 },
    { id: 't2', name: file('录音', 'mp3'), size_bytes: 8388608 },
  ];
  const session = signedIn({
    user: { id: 'u1', email: `${text('me')}@example.com`, display_name: text('我'), verified: true, created_at: AT },
    server_url: `https://${text('drive')}.example`,
  });
  const update = { version: text('0.5.0'), notes: text('修复若干问题，详见 https://example.com/notes'), current_version: '0.4.0' };
  const toasts = [
    ['incoming', { transfer_id: 't', file_name: file('收到的', 'bin'), size: 1 }],
    ['send-failed', { job_id: 'j9', name: file('发出的', 'bin'), error: text('网络错误') }],
    ['receive-complete', { transfer_id: 'x', name: file('文件', 'bin'), path: `/home/u/Downloads/Parlaneo/${file('文件', 'bin')}` }],
    ['receive-failed', { transfer_id: 'y', name: file('另一个', 'bin'), error: text('校验失败') }],
  ];
  const jobs = [
    ['send-progress', { job_id: 'j1', name: file('大文件', 'iso'), bytes: 0, total: 1073741824, phase: 'hash' }],
    ['send-progress', { job_id: 'j2', name: file('照片', 'png'), bytes: 3, total: 8, phase: 'direct' }],
    ['receive-progress', { transfer_id: 'r9', name: file('收到', 'bin'), bytes: 2048, total: 4096 }],
  ];
  return { listing, devices, received, sent, trash, session, update, toasts, jobs, code: text('share') };
}

const waitFrame = () => h.tick(17);

async function showOnTop(f) {
  await h.emit('update-available', f.update);
  for (const [event, payload] of f.toasts) await h.emit(event, payload);
  await waitFor(h, '.toast', '另一个');
}

// Each screen at both sizes: the faults found (prefixed by where) and, when
// `shots` names a prefix, a screenshot of each.
async function checkScreen(found, screen, shots) {
  for (const [width, height] of SIZES) {
    await h.page.setViewportSize({ width, height });
    for (const fault of await layoutFaults(h)) found.push(`${screen} ${width}×${height}: ${fault}`);
    if (shots) await h.screenshot(`${shots}-${screen}-${width}x${height}.png`);
  }
}

async function walkSignedOut(data, font, shots) {
  const f = fixtures(data);
  const found = [];
  h = await openPage({
    responses: {
      get_session: { value: { ...SIGNED_OUT, server_url: f.session.server_url } },
      ...(data.qrFails ? { qr_login_start: { error: data.text('二维码生成失败') } } : {}),
      send_login_code: { error: data.text('服务器错误') },
    },
  });
  if (font) await h.page.addStyleTag({ content: font });
  await waitFor(h, '.qr-tip', data.qrFails ? '二维码生成失败' : '后过期');
  await showOnTop(f);
  await h.page.getByPlaceholder('you@example.com').fill(f.session.user.email);
  await h.page.getByRole('button', { name: '发送验证码' }).click();
  await waitFor(h, '.form-error', '服务器错误');
  await h.page.getByRole('button', { name: '高级选项' }).click();
  await checkScreen(found, 'login', shots);
  return found;
}

async function walkSignedIn(data, font, shots) {
  const f = fixtures(data);
  const found = [];
  h = await openPage({
    responses: {
      get_session: { value: f.session },
      list_devices: { value: f.devices },
      cloud_list: { value: f.listing },
      usage: { value: { used: 1073741824, quota: 10737418240 } },
      thumb_url: { value: `data:image/svg+xml,${encodeURIComponent('<svg xmlns="http://www.w3.org/2000/svg" width="40" height="30"><rect width="40" height="30" fill="#4f8cff"/></svg>')}` },
      share_create: { value: { code: f.code } },
      trash_list: { value: f.trash },
      list_transfers: { value: f.received },
    },
  });
  if (font) await h.page.addStyleTag({ content: font });
  await waitFor(h, '.main');
  await showOnTop(f);
  const button = (name) => h.page.getByRole('button', { name, exact: true });

  await waitFor(h, '.cloud-row');
  await checkScreen(found, 'cloud-list', shots);
  // The other screens without the toasts, which leave after 5 s.
  await h.tick(5000);
  await checkScreen(found, 'cloud-list-no-toasts', shots);
  await button('▦').click();
  await waitFor(h, 'img.grid-thumb');
  await checkScreen(found, 'cloud-grid', shots);
  await button('☰').click();
  await waitFor(h, '.cloud-row');
  await h.page.locator('.cloud-row', { hasText: '季度报告' }).getByRole('button', { name: '分享' }).click();
  await waitFor(h, '.modal .share-url');
  await checkScreen(found, 'share-dialog', shots);
  await h.page.locator('.modal-mask').click({ position: { x: 3, y: 3 } });
  await h.respond('cloud_list', { value: { breadcrumbs: f.listing.breadcrumbs, folders: [], files: [] } });
  await h.page.locator('.search').fill(data.text('搜索'));
  await waitFor(h, '.empty', '没有匹配的文件');
  await checkScreen(found, 'cloud-search', shots);
  await button('回收站').click();
  await waitFor(h, '.cloud-row', '旧草稿');
  await checkScreen(found, 'trash', shots);

  await tab(h, '传输').click();
  for (const [event, payload] of f.jobs) await h.emit(event, payload);
  await waitFrame();
  await waitFor(h, '.job-name', '收到');
  await checkScreen(found, 'transfer', shots);

  await tab(h, '我的设备').click();
  await waitFor(h, '.device-card');
  await checkScreen(found, 'devices', shots);

  await tab(h, '传输历史').click();
  await waitFor(h, '.hi-name', '合同');
  await checkScreen(found, 'history-received', shots);
  await h.respond('list_transfers', { value: f.sent });
  await h.page.locator('.sub-tabs .tab', { hasText: '发出的' }).click();
  await waitFor(h, '.chip', '平板');
  await checkScreen(found, 'history-sent', shots);
  return found;
}

describe('every screen stays inside the window', () => {
  // [texts, font added to the page (none: the page's own), screenshot prefix]
  const cases = [
    [PLAIN, null, 'screen'],
    [PLAIN, SYSTEM_FONT, null],
    [LONGTEXT, null, 'long'],
  ];
  for (const [data, font, shots] of cases) {
    const how = `${data.name} texts${font ? ' in the system font' : ''}`;
    it(`login screen, ${how}`, async () => {
      assert.deepEqual(await walkSignedOut(data, font, shots), []);
    });
    it(`signed-in screens, ${how}`, async () => {
      assert.deepEqual(await walkSignedIn(data, font, shots), []);
    });
  }
});

describe('direction marks in a name stay inside the name', () => {
  const RLO = '\u202E'; // right-to-left override, never closed
  const NAME = `abc${RLO}def`;
  // How a name is shown: the override as a visible mark. Addresses and
  // versions are shown as they are, isolated.
  const SHOWN = 'abc[U+202E]def';

  // [case, how to bring the text on screen, the element, its whole text,
  //  the words after the name whose characters must run left to right]
  const cases = [
    [
      'failed send toast',
      () => h.emit('send-failed', { job_id: 'j', name: NAME, error: 'pqrs' }),
      '.toast.err',
      `发送失败：${SHOWN}（pqrs）`,
      'pqrs',
    ],
    [
      'received toast',
      () => h.emit('receive-complete', { transfer_id: 't', name: NAME, path: '/home/pqrs' }),
      '.toast.ok',
      `已接收：${SHOWN} → /home/pqrs`,
      'home/pqrs',
    ],
    [
      'update banner',
      () => h.emit('update-available', { version: NAME, notes: 'pqrs', current_version: '0.4.0' }),
      '.update-banner > span',
      `发现新版本 v${NAME} · pqrs`,
      'pqrs',
    ],
    [
      'device status line',
      async () => {
        await h.respond('list_devices', { value: [{ id: 'd', name: NAME, platform: NAME, online: true, is_current: true }] });
        await h.emit('device-online', {});
        await tab(h, '我的设备').click();
      },
      '.device-meta',
      `${SHOWN} · 在线`,
      '在线',
    ],
    [
      'history sender',
      async () => {
        await h.respond('list_transfers', {
          value: [{ id: 'r', file_name: NAME, size_bytes: 1, created_at: AT, sender_device_name: NAME, path_kind: 'lan_direct', file_status: 'x' }],
        });
        await tab(h, '传输历史').click();
      },
      '.hi-meta',
      `1 B · 2024-03-05 15:08 · 来自 ${SHOWN} · 局域网直传`,
      '局域网直传',
    ],
    [
      'delivery chip',
      async () => {
        await h.respond('list_transfers', {
          value: [{ id: 's', file_name: 'v.mp4', size_bytes: 1, created_at: AT, path_kind: 'relay', file_status: 'x', deliveries: [{ device_id: 'd', device_name: NAME, state: 'delivered' }] }],
        });
        await tab(h, '传输历史').click();
        await h.page.locator('.sub-tabs .tab', { hasText: '发出的' }).click();
      },
      '.chip',
      `${SHOWN} · 已接收`,
      '已接收',
    ],
    [
      'share link',
      async () => {
        await h.respond('cloud_list', { value: { breadcrumbs: [], folders: [], files: [{ id: 'a', name: 'a.txt', size_bytes: 1, created_at: AT }] } });
        await h.respond('share_create', { value: { code: 'pqrs' } });
        await h.page.locator('.search').fill('a');
        await h.page.getByRole('button', { name: '分享', exact: true }).click();
      },
      '.share-url',
      `https://${NAME}.example/s/pqrs`,
      '/s/pqrs',
    ],
    [
      'breadcrumb',
      async () => {
        await h.respond('cloud_list', { value: { breadcrumbs: [{ id: 'f1', name: NAME }, { id: 'f2', name: 'pqrs' }], folders: [], files: [] } });
        await h.page.locator('.search').fill('b');
      },
      '.crumbs',
      `我的文件\n/${SHOWN}\n/pqrs`,
      'pqrs',
    ],
  ];

  for (const [what, show, sel, whole, after] of cases) {
    it(what, async () => {
      h = await openPage({
        responses: {
          get_session: { value: signedIn({ server_url: `https://${NAME}.example` }) },
          list_devices: { value: [] },
          cloud_list: { value: { breadcrumbs: [], folders: [], files: [] } },
          list_transfers: { value: [] },
        },
      });
      await waitFor(h, '.main');
      await show();
      await waitFor(h, sel, after);
      assert.equal(await h.page.locator(sel).first().innerText(), whole);
      const lefts = await charLefts(h, sel, after);
      assert.deepEqual(lefts, [...lefts].sort((a, b) => a - b), `"${after}" runs left to right: ${lefts}`);
    });
  }

  // The browser's own dialogs take plain text: the name, shown, sits between
  // the marks that isolate it, and the words after it keep their order.
  it('delete questions', async () => {
    h = await openPage({
      responses: {
        get_session: { value: signedIn() },
        list_devices: { value: [] },
        cloud_list: { value: { breadcrumbs: [], folders: [{ id: 'f', name: NAME }], files: [{ id: 'a', name: NAME, size_bytes: 1, created_at: AT }] } },
        trash_list: { value: [{ id: 't', name: NAME, size_bytes: 1 }] },
      },
    });
    await waitFor(h, '.cloud-row');
    await scriptDialogs(h);
    await h.page.locator('.cloud-row.folder').getByRole('button', { name: '删除' }).click();
    await h.page.locator('.cloud-row:not(.folder)').getByRole('button', { name: '删除' }).click();
    await h.page.getByRole('button', { name: '回收站' }).click();
    await h.page.getByRole('button', { name: '彻底删除' }).click();
    const asked = (await dialogs(h)).map((d) => d.message);
    const after = ['其中文件将进入回收站', '移入回收站', '不可恢复'];
    assert.deepEqual(
      asked.map((m) => m.replace(/[\u2068\u2069]/g, '')),
      [`删除目录「${SHOWN}」？其中文件将进入回收站`, `将「${SHOWN}」移入回收站？`, `彻底删除「${SHOWN}」？不可恢复！`],
    );
    for (const [i, message] of asked.entries()) {
      await h.page.evaluate((m) => {
        const probe = document.createElement('div');
        probe.id = 'probe';
        probe.textContent = m;
        document.getElementById('probe')?.remove();
        document.body.append(probe);
      }, message);
      const lefts = await charLefts(h, '#probe', after[i]);
      assert.deepEqual(lefts, [...lefts].sort((a, b) => a - b), `${message}: "${after[i]}" runs left to right`);
    }
  });
});

describe('names show their direction controls as marks', () => {
  // [what the name holds, the name as it comes, as it is shown]
  const NAMES = [
    ['an override', 'evil\u202Etxt.exe', 'evil[U+202E]txt.exe'],
    ['an isolate ended early, then an override', 'a\u2069\u202Ez.txt', 'a[U+2069][U+202E]z.txt'],
    ['embeddings and marks', '\u202Bq\u200Fr\u061C\u202As\u200E\u202C.pdf', '[U+202B]q[U+200F]r[U+061C][U+202A]s[U+200E][U+202C].pdf'],
    ['isolates and an override of its own', 'x\u2066y\u2067z\u2068w\u202D.doc', 'x[U+2066]y[U+2067]z[U+2068]w[U+202D].doc'],
  ];
  const CONTROL = /[\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069]/;
  const files = (key) => NAMES.map(([, name], i) => ({ id: `${key}${i}`, name, size_bytes: 1, created_at: AT }));
  const button = (name) => h.page.getByRole('button', { name, exact: true });

  // The element matching `sel` that shows `shown`: its text, the title of
  // the nearest element (itself or around it) that has one, whether a
  // direction control is left in its text, and where the characters of
  // `shown` stand, as [line, left edge] (a line is its top, rounded to whole
  // pixels; a long text wraps onto further lines).
  async function look(sel, shown) {
    const found = await h.page.evaluate(
      ([s, want, control]) => {
        const el = [...document.querySelectorAll(s)].find((e) => e.textContent.includes(want));
        if (!el) return null;
        return { text: el.innerText, title: el.closest('[title]')?.title ?? null, control: new RegExp(control).test(el.textContent) };
      },
      [sel, shown, CONTROL.source],
    );
    return found && { ...found, lefts: await charBoxes(h, sel, shown, { containing: true }) };
  }

  // [place, responses, how to bring the names on screen, the checks:
  //  [element, its whole text and title for a shown name (title null: none)]]
  const places = [
    [
      'rows of the list',
      { cloud_list: { value: { breadcrumbs: [], folders: files('f'), files: files('a') } } },
      () => waitFor(h, '.cloud-row'),
      [
        ['.cloud-row.folder .cloud-name', (n) => [n, n]],
        ['.cloud-row:not(.folder) .cloud-name', (n) => [n, n]],
      ],
    ],
    [
      'cells of the grid',
      { cloud_list: { value: { breadcrumbs: [], folders: files('f'), files: files('a') } } },
      async () => {
        await button('▦').click();
        await waitFor(h, '.grid-cell');
      },
      [
        ['.grid-cell.folder .grid-name', (n) => [n, n]],
        ['.grid-cell:not(.folder) .grid-name', (n) => [n, n]],
      ],
    ],
    [
      'rows of the trash',
      { trash_list: { value: files('t') } },
      async () => {
        await button('回收站').click();
        await waitFor(h, '.cloud-row');
      },
      [['.cloud-row .cloud-name', (n) => [n, n]]],
    ],
    [
      'breadcrumbs',
      { cloud_list: { value: { breadcrumbs: files('f'), folders: [], files: [] } } },
      () => waitFor(h, '.crumb bdi'),
      [['.crumb', (n) => [`/${n}`, n]]],
    ],
    [
      'received history',
      {
        list_transfers: {
          value: NAMES.map(([, name], i) => ({
            id: `r${i}`, file_name: name, size_bytes: 1, created_at: AT, sender_device_name: name, path_kind: 'relay', file_status: 'x',
          })),
        },
      },
      async () => {
        await tab(h, '传输历史').click();
        await waitFor(h, '.history-item');
      },
      [
        ['.hi-name', (n) => [n, n]],
        ['.hi-meta', (n) => [`1 B · 2024-03-05 15:08 · 来自 ${n}`, `1 B · 2024-03-05 15:08 · 来自 ${n}`]],
      ],
    ],
    [
      'deliveries in the sent history',
      {
        list_transfers: {
          value: [{
            id: 's', file_name: 'v.mp4', size_bytes: 1, created_at: AT, path_kind: 'relay', file_status: 'x',
            deliveries: NAMES.map(([, name], i) => ({ device_id: `d${i}`, device_name: name, state: 'delivered' })),
          }],
        },
      },
      async () => {
        await tab(h, '传输历史').click();
        await h.page.locator('.sub-tabs .tab', { hasText: '发出的' }).click();
        await waitFor(h, '.chip');
      },
      [['.chip', (n) => [`${n} · 已接收`, `${n} · 已接收`]]],
    ],
    [
      'devices',
      {
        list_devices: {
          value: NAMES.map(([, name], i) => ({ id: `d${i}`, name, platform: name, online: true, is_current: false })),
        },
      },
      async () => {
        await tab(h, '我的设备').click();
        await waitFor(h, '.device-card');
      },
      [
        ['.device-name bdi', (n) => [n, n]],
        ['.device-meta', (n) => [`${n} · 在线`, `${n} · 在线`]],
      ],
    ],
    [
      'running transfers',
      {},
      async () => {
        await tab(h, '传输').click();
        for (const [i, [, name]] of NAMES.entries()) {
          await h.emit('send-progress', { job_id: `j${i}`, name, bytes: 1, total: 2, phase: 'upload' });
        }
        await h.tick(17);
        await waitFor(h, '.job-name');
      },
      [['.job-name', (n) => [n, n]]],
    ],
    // One kind of toast at a time: four toasts are on screen at once.
    [
      'toasts of failed sends',
      {},
      async () => {
        for (const [i, [, name]] of NAMES.entries()) await h.emit('send-failed', { job_id: `j${i}`, name, error: name });
        await waitFor(h, '.toast.err');
      },
      [['.toast.err', (n) => [`发送失败：${n}（${n}）`, null]]],
    ],
    [
      'toasts of received files',
      {},
      async () => {
        for (const [i, [, name]] of NAMES.entries()) {
          await h.emit('receive-complete', { transfer_id: `t${i}`, name, path: `/home/u/${name}` });
        }
        await waitFor(h, '.toast.ok');
      },
      [['.toast.ok', (n) => [`已接收：${n} → /home/u/${n}`, null]]],
    ],
  ];

  for (const [place, responses, show, checks] of places) {
    it(place, async () => {
      h = await openPage({
        responses: {
          get_session: { value: signedIn() },
          list_devices: { value: [] },
          cloud_list: { value: { breadcrumbs: [], folders: [], files: [] } },
          list_transfers: { value: [] },
          ...responses,
        },
      });
      await waitFor(h, '.main');
      await show();
      await h.screenshot(`names-${place.replaceAll(' ', '-')}.png`);
      for (const [sel, expect] of checks) {
        for (const [holds, , shown] of NAMES) {
          const seen = await look(sel, shown);
          const what = `${place}, ${sel}, a name with ${holds}`;
          assert.ok(seen, `${what}: "${shown}" is shown`);
          const [text, title] = expect(shown);
          assert.equal(seen.text, text, what);
          if (title !== null) assert.equal(seen.title, title, `${what}: title`);
          assert.equal(seen.control, false, `${what}: no direction control is left`);
          const order = (a, b) => a[0] - b[0] || a[1] - b[1];
          assert.deepEqual(seen.lefts, [...seen.lefts].sort(order), `${what}: runs left to right, line after line`);
        }
      }
    });
  }

  // The page's alert, confirm and prompt take plain text: each name is
  // shown isolated, with its controls as marks.
  it('dialogs', async () => {
    const [, name, shown] = NAMES[1];
    h = await openPage({
      responses: {
        get_session: { value: signedIn() },
        list_devices: { value: [] },
        cloud_list: { value: { breadcrumbs: [], folders: [{ id: 'f', name }], files: [{ id: 'a', name, size_bytes: 1, created_at: AT }] } },
        trash_list: { value: [{ id: 't', name, size_bytes: 1 }] },
        download_cloud_file: { error: `文件「${name}」不存在` },
      },
    });
    await waitFor(h, '.cloud-row');
    await scriptDialogs(h);
    await h.page.locator('.cloud-row.folder').getByRole('button', { name: '删除' }).click();
    await h.page.locator('.cloud-row:not(.folder)').getByRole('button', { name: '删除' }).click();
    await h.page.locator('.cloud-row:not(.folder)').getByRole('button', { name: '下载' }).click();
    await h.page.waitForFunction(() => window.__dialogs.some((d) => d.kind === 'alert'));
    await button('▦').click();
    await h.page.locator('.grid-cell:not(.folder)').click({ button: 'right' });
    await button('回收站').click();
    await h.page.getByRole('button', { name: '彻底删除' }).click();
    const iso = (n) => `\u2068${n}\u2069`;
    assert.deepEqual(await dialogs(h), [
      { kind: 'confirm', message: `删除目录「${iso(shown)}」？其中文件将进入回收站` },
      { kind: 'confirm', message: `将「${iso(shown)}」移入回收站？` },
      { kind: 'alert', message: `文件「${shown}」不存在` },
      { kind: 'prompt', message: `${iso(shown)}\n\n输入操作：1=下载 2=分享 3=重命名 4=删除`, def: '1' },
      { kind: 'confirm', message: `彻底删除「${iso(shown)}」？不可恢复！` },
    ]);
  });

  // The rename field holds the name as it is shown. Accepted as it is,
  // nothing is renamed; a name typed over it is sent as typed.
  it('the rename field', async () => {
    h = await openPage({
      responses: {
        get_session: { value: signedIn() },
        list_devices: { value: [] },
        cloud_list: { value: { breadcrumbs: [], folders: [], files: files('a') } },
        file_update: { value: null },
      },
    });
    await waitFor(h, '.cloud-row');
    await scriptDialogs(h, NAMES.flatMap(([, , shown]) => [shown, `${shown} 2`]));
    for (const [, , shown] of NAMES) {
      for (let twice = 0; twice < 2; twice += 1) {
        await h.page.locator('.cloud-row', { hasText: shown }).getByRole('button', { name: '重命名' }).click();
      }
    }
    await h.page.waitForFunction((n) => window.__stub.calls.filter((c) => c.cmd === 'file_update').length === n, NAMES.length);
    assert.deepEqual(
      await dialogs(h),
      NAMES.flatMap(([, , shown]) => [
        { kind: 'prompt', message: '新文件名', def: shown },
        { kind: 'prompt', message: '新文件名', def: shown },
      ]),
    );
    assert.deepEqual(
      (await h.calls('file_update')).map((c) => c.args),
      NAMES.map(([, , shown], i) => ({ fileId: `a${i}`, name: `${shown} 2`, folderId: null })),
    );
  });

  // A byte of a local path outside UTF-8 reaches the page as U+DC80-U+DCFF
  // and is shown as U+FFFD (the value is made in the page: a lone surrogate
  // would not survive the way in from the test).
  it('bytes of a saved path outside UTF-8', async () => {
    h = await openPage({ responses: { get_session: { value: signedIn() }, list_devices: { value: [] } } });
    await waitFor(h, '.main');
    await h.page.evaluate(() => {
      const e9 = String.fromCharCode(0xdce9);
      window.__stub.emit('receive-complete', { transfer_id: 't', name: 'caf\uFFFD.txt', path: `/home/T${e9}l/caf\uFFFD.txt` });
    });
    await waitFor(h, '.toast.ok');
    const shown = await h.page.locator('.toast.ok').evaluate((el) => ({
      text: el.textContent,
      lone: /[\uD800-\uDFFF]/.test(el.textContent),
    }));
    assert.deepEqual(shown, { text: '已接收：caf\uFFFD.txt → /home/T\uFFFDl/caf\uFFFD.txt', lone: false });
  });
});

describe('a name that gives way to the words after it', () => {
  it('keeps the baseline of the line', async () => {
    h = await openPage({
      responses: {
        get_session: { value: signedIn() },
        list_devices: { value: [{ id: 'd', name: 'MacBook', platform: 'macos', online: false, is_current: false, last_seen_at: AT }] },
      },
    });
    await tab(h, '我的设备').click();
    await waitFor(h, '.device-meta', '最后在线');
    for (const font of [null, SYSTEM_FONT]) {
      if (font) await h.page.addStyleTag({ content: font });
      // The platform's last letter and a digit of the date, in one font.
      const bottoms = await h.page.locator('.device-meta').evaluate((el) => {
        const range = document.createRange();
        const bottomOf = (node, at) => {
          range.setStart(node, at);
          range.setEnd(node, at + 1);
          return Math.round(range.getBoundingClientRect().bottom);
        };
        const name = el.querySelector('bdi').firstChild;
        const rest = el.lastChild;
        return [bottomOf(name, name.length - 1), bottomOf(rest, rest.textContent.indexOf('2024'))];
      });
      assert.equal(bottoms[0], bottoms[1], `${font ?? 'page font'}: ${bottoms}`);
    }
  });
});
