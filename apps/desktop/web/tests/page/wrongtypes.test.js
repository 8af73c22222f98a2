// Page tests of server answers of the wrong type: for every listing the page
// reads (cloud folder, trash, devices, history, usage, session) answers whose
// members have another type than expected. The pane draws what it can, a
// non-text name is shown as text, a member that is not a list counts as
// empty, and nothing throws: no page error, no pane error, and the tabs still
// work.
import assert from 'node:assert/strict';
import { afterEach, describe, it } from 'node:test';
import { closeChecked, openPage, signedIn } from './harness.js';
import { argsOf, openSignedIn, tab, texts, waitFor } from './screens.js';

let h;
afterEach(async () => {
  const opened = h;
  h = null;
  await closeChecked(opened);
});

// An object as a name; its "toString" member would make a plain conversion to
// text throw.
const ODD = { first: '报告', toString: 1 };
const ODD_TEXT = '{"first":"报告","toString":1}';
const EMPTY_FOLDER = '目录为空，拖拽文件到此处或点击上传';

const names = (sel) => texts(h, sel);
const paneErrors = () => h.page.locator('.content .form-error').count();

// The pane survived and the tabs still switch panes.
async function stillWorks() {
  assert.equal(await paneErrors(), 0, 'no pane error');
  await tab(h, '传输').click();
  await waitFor(h, '.transfer-pane');
}

describe('cloud folder answers of the wrong type', () => {
  // [what, answer, what the list view shows: row names, or the empty note]
  const cases = [
    ['a text', 'not a listing', EMPTY_FOLDER],
    ['null', null, EMPTY_FOLDER],
    ['a list', [{ id: 'a', name: 'a.txt' }], EMPTY_FOLDER],
    ['members that are not lists', { breadcrumbs: 'x', folders: 5, files: { a: 1 } }, EMPTY_FOLDER],
    [
      'entries of the wrong type',
      {
        breadcrumbs: [null, { id: 'f1', name: ODD }],
        folders: [7, { id: { x: 1 }, name: 12 }],
        files: [null, 'x', { id: 'a', name: ODD, size_bytes: 'big', created_at: { toString: 1 } }, { id: 'b', name: ['a', 'b'] }],
      },
      ['12', ODD_TEXT, '["a","b"]'],
    ],
  ];

  it('draws each in the list and the grid view', async () => {
    h = await openSignedIn({ responses: { cloud_list: { value: cases[0][1] } } });
    let loads = 1;
    for (const [what, answer, shown] of cases) {
      await h.respond('cloud_list', { value: answer });
      await h.page.locator('.search').fill(`q${loads}`); // a load with the new answer ...
      await h.page.locator('.search').fill(''); // ... and one without a search, folders shown
      loads += 2;
      await argsOf(h, 'cloud_list', loads);
      if (typeof shown === 'string') {
        await waitFor(h, '.cloud-list > .empty', shown);
        assert.equal(await h.page.locator('.cloud-row').count(), 0, what);
      } else {
        await waitFor(h, '.cloud-name', shown.at(-1));
        assert.deepEqual(await names('.cloud-list .cloud-name'), shown, what);
      }
      assert.equal(await paneErrors(), 0, what);
    }
    // The last answer's breadcrumbs, folder and file details.
    assert.deepEqual(await names('.crumbs .crumb'), ['我的文件', `/${ODD_TEXT}`]);
    assert.deepEqual(await names('.cloud-list .cloud-meta'), ['目录', '- · -', '- · -']);
    await h.page.getByRole('button', { name: '▦', exact: true }).click();
    await waitFor(h, '.grid-cell');
    assert.deepEqual(await names('.cloud-grid .grid-name'), ['12', ODD_TEXT, '["a","b"]']);
    assert.deepEqual(await names('.cloud-grid .grid-meta'), ['-', '-']);
    await h.screenshot('wrong-types-cloud.png');
    await stillWorks();
  });
});

describe('trash answers of the wrong type', () => {
  it('counts a non-list as empty and shows odd entries as text', async () => {
    h = await openSignedIn({ responses: { trash_list: { value: { items: [] } } } });
    await h.page.getByRole('button', { name: '回收站' }).click();
    await waitFor(h, '.cloud-list > .empty', '回收站为空');
    await h.page.getByRole('button', { name: '← 返回文件' }).click();
    await h.respond('trash_list', { value: [null, 3, { id: { k: 1 }, name: ODD, size_bytes: {} }] });
    await h.page.getByRole('button', { name: '回收站' }).click();
    await waitFor(h, '.cloud-name', ODD_TEXT);
    assert.deepEqual(await names('.cloud-list .cloud-name'), [ODD_TEXT]);
    assert.deepEqual(await names('.cloud-list .cloud-meta'), ['-']);
    assert.equal(await h.page.locator('.cloud-list .cloud-row img').getAttribute('src'), '/icons/txt.svg');
    await stillWorks();
  });
});

describe('device answers of the wrong type', () => {
  it('counts a non-list as empty and shows odd entries as text', async () => {
    h = await openSignedIn({ responses: { list_devices: { value: { devices: [] } } } });
    await tab(h, '我的设备').click();
    await waitFor(h, '.devices-pane .empty', '还没有设备，登录其他设备后会自动出现');
    assert.equal(await h.page.locator('.badge').count(), 0);
    await h.respond('list_devices', {
      value: [
        null,
        'x',
        { id: { k: 1 }, name: ODD, platform: { p: 1 }, online: 'yes', is_current: 'yes', last_seen_at: { toString: 1 } },
        { id: 'd2', name: '书房电脑', platform: 'linux', online: true, is_current: true, last_seen_at: null },
      ],
    });
    await h.emit('device-online', { device_id: 'd2', name: '书房电脑', platform: 'linux' });
    await waitFor(h, '.device-name', ODD_TEXT);
    assert.deepEqual(await names('.device-name'), [ODD_TEXT, '书房电脑本机']);
    assert.deepEqual(await names('.device-meta'), ['{"p":1} · 最后在线 -', 'Linux · 在线']);
    assert.deepEqual(await names('.device-icon'), ['🐧', '🐧']);
    assert.deepEqual(await names('.badge'), ['1/2']);
    assert.deepEqual(
      await h.page.locator('.device-card').evaluateAll((els) => els.map((e) => e.className)),
      ['device-card', 'device-card online'],
    );
    await h.screenshot('wrong-types-devices.png');
    await stillWorks();
  });
});

describe('history answers of the wrong type', () => {
  const ODD_ROW = {
    id: { k: 1 },
    file_name: ODD,
    size_bytes: 'x',
    created_at: 5,
    sender_device_name: { s: 1 },
    path_kind: 3,
    file_status: {},
    deliveries: [null, { device_id: 'd1', device_name: { n: 1 }, state: 'delivered' }, { device_id: { d: 2 }, device_name: 7 }],
  };

  it('counts a non-list as empty and shows odd entries as text', async () => {
    h = await openSignedIn({ responses: { list_transfers: { value: { rows: [] } } } });
    await tab(h, '传输历史').click();
    await waitFor(h, '.history-pane .empty', '还没有传输记录');
    await h.respond('list_transfers', { value: ['x', null, ODD_ROW] });
    await h.page.locator('.sub-tabs .tab', { hasText: '发出的' }).click();
    await waitFor(h, '.hi-name', ODD_TEXT);
    assert.deepEqual(await names('.hi-name'), [ODD_TEXT]);
    assert.deepEqual(await names('.hi-meta'), ['- · 1970-01-01 08:00']);
    assert.deepEqual(await names('.hi-deliveries .chip'), ['{"n":1} · 已接收', '7 · ']);
    assert.equal(await h.page.locator('.hi-actions > *').count(), 0);
    await h.page.locator('.sub-tabs .tab', { hasText: '收到的' }).click();
    await argsOf(h, 'list_transfers', 3);
    await waitFor(h, '.sub-tabs .tab.active', '收到的');
    assert.deepEqual(await names('.hi-meta'), ['- · 1970-01-01 08:00'], 'a sender that is not text is left out');
    await stillWorks();
  });
});

describe('usage answers of the wrong type', () => {
  // [what, answer, text of the bar or null without a bar, width of its fill]
  const cases = [
    ['a text', 'lots', null],
    ['a list', [1, 2], null],
    ['members of the wrong type', { used: 'a', quota: { toString: 1 } }, '- / -', '0%'],
    ['numbers as text', { used: '512', quota: '1024' }, '512 B / 1.0 KB', '50%'],
    ['members that are lists', { used: [1], quota: [2] }, '- / -', '0%'],
  ];
  for (const [what, answer, bar, width] of cases) {
    it(`draws ${what}`, async () => {
      h = await openSignedIn({ responses: { usage: { value: answer } } });
      await argsOf(h, 'usage', 1);
      if (bar === null) {
        await h.page.locator('.cloud-list > .empty').waitFor();
        await h.settled();
        assert.equal(await h.page.locator('.usage-bar').count(), 0);
      } else {
        await waitFor(h, '.usage-bar > span', bar);
        assert.equal(await h.page.locator('.usage-bar .bar.send').evaluate((el) => el.style.width), width);
      }
      await stillWorks();
    });
  }
});

describe('session answers of the wrong type', () => {
  // [what, answer, the screen shown, the address in the top bar]
  const cases = [
    ['a text', 'yes', '.login-card', null],
    ['a list', [true], '.login-card', null],
    ['signed in as text', { logged_in: 'true' }, '.login-card', null],
    ['a user that is text', { logged_in: true, user: 'bob', server_url: { u: 1 } }, '.main', ''],
    ['an address that is an object', signedIn({ user: { email: ODD }, server_url: 5 }), '.main', ODD_TEXT],
  ];
  for (const [what, answer, screen, me] of cases) {
    it(`shows ${what}`, async () => {
      h = await openPage({ responses: { get_session: { value: answer }, cloud_list: { value: null } } });
      await h.page.locator(screen).waitFor();
      if (me !== null) {
        assert.equal(await h.page.locator('.me').textContent(), me);
        await stillWorks();
      }
    });
  }
});
