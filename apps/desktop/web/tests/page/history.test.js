// Page tests of the transfer history: both directions, the rows with sender,
// direct-path note, delivery chips and the download button, reloads, and
// answers that arrive after a newer call.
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

const AT = '2024-03-05T07:08:59Z'; // 2024-03-05 15:08 in the pinned time zone
const RECEIVED = [
  { id: 'r1', file_name: '合同.pdf', size_bytes: 1536, created_at: AT, sender_device_name: '书房电脑', path_kind: 'lan_direct', file_status: 'archived' },
  { id: 'r2', file_name: EVIL, size_bytes: 10, created_at: AT, sender_device_name: null, path_kind: 'relay', file_status: 'deleted' },
  { id: 'r3', file_name: 'c.txt', size_bytes: 0, created_at: AT, sender_device_name: '', path_kind: 'cloud', file_status: 'archived' },
];
const SENT = [
  {
    id: 's1', file_name: 'video.mp4', size_bytes: 123456789, created_at: AT, sender_device_name: '本机名', path_kind: 'lan_direct', file_status: 'archived',
    deliveries: [
      { device_id: 'd1', device_name: '手机', state: 'delivered' },
      { device_id: 'd2', device_name: 'MacBook', state: 'downloading' },
      { device_id: 'd3', device_name: '平板', state: 'notified' },
      { device_id: 'd4', device_name: '旧电脑', state: 'pending' },
      { device_id: 'd5', device_name: EVIL, state: 'lost' },
    ],
  },
  { id: 's2', file_name: 'alone.txt', size_bytes: 5, created_at: AT, sender_device_name: null, path_kind: 'cloud', file_status: 'purged', deliveries: [] },
];

const open = async (responses) => {
  h = await openSignedIn({ responses: { list_transfers: { value: RECEIVED }, ...responses } });
  await tab(h, '传输历史').click();
  await waitFor(h, '.history-pane');
};
const subTab = (name) => h.page.locator('.sub-tabs .tab', { hasText: name });
const items = () =>
  h.page.locator('.history-list > .history-item').evaluateAll((els) =>
    els.map((el) => ({
      name: el.querySelector('.hi-name').textContent,
      meta: el.querySelector('.hi-meta').textContent,
      chips: el.querySelector('.hi-deliveries')
        ? [...el.querySelectorAll('.hi-deliveries > *')].map((c) => `${c.className}|${c.textContent}`)
        : null,
      actions: [...el.querySelectorAll('.hi-actions > *')].map((b) => `${b.className}|${b.textContent}`),
    })),
  );

const RECEIVED_ITEMS = [
  { name: '合同.pdf', meta: '1.5 KB · 2024-03-05 15:08 · 来自 书房电脑 · 局域网直传', chips: null, actions: ['btn small|下载到本机'] },
  { name: EVIL, meta: '10 B · 2024-03-05 15:08', chips: null, actions: [] },
  { name: 'c.txt', meta: '0 B · 2024-03-05 15:08', chips: null, actions: ['btn small|下载到本机'] },
];

describe('history', () => {
  it('shows received rows with sender and direct note, then sent rows with their chips', async () => {
    await open({ list_transfers: { hold: true } });
    await waitFor(h, '.empty', '加载中…');
    assert.deepEqual(await texts(h, '.empty'), ['加载中…']);
    assert.deepEqual(await texts(h, '.sub-tabs .tab'), ['收到的', '发出的']);
    assert.deepEqual(await texts(h, '.tabs.sub-tabs .tab.active'), ['收到的']);
    const [first] = await h.callIndexes('list_transfers');
    await h.settle(first, { value: RECEIVED });
    await waitGone(h, '.empty');
    assert.deepEqual(await items(), RECEIVED_ITEMS);
    assert.equal(await h.page.locator('img[src="x"]').count(), 0, 'a file name is text');
    await h.screenshot('history-received.png');

    await h.respond('list_transfers', { value: SENT });
    await subTab('发出的').click();
    await waitFor(h, '.hi-name', 'video.mp4');
    assert.deepEqual(await items(), [
      {
        name: 'video.mp4',
        meta: '118 MB · 2024-03-05 15:08 · 局域网直传',
        chips: [
          'chip delivered|手机 · 已接收',
          'chip downloading|MacBook · 下载中',
          'chip notified|平板 · 待接收',
          'chip pending|旧电脑 · 待推送',
          `chip other|${EVIL} · `,
        ],
        actions: ['btn small|下载到本机'],
      },
      { name: 'alone.txt', meta: '5 B · 2024-03-05 15:08', chips: ['chip pending|无其他设备（仅服务器留档）'], actions: [] },
    ]);
    assert.deepEqual(await argsOf(h, 'list_transfers'), [{ direction: 'received' }, { direction: 'sent' }]);
    await h.screenshot('history-sent.png');
  });

  it('loads once per change of direction or counter; the chosen direction loads nothing', async () => {
    // Each step waits for the load it causes before the next one: two
    // counter changes that reach the page in one turn may be drawn as one,
    // which loads once, and that is fine; here each change is its own.
    const directions = async (count) => (await argsOf(h, 'list_transfers', count)).map((a) => a.direction);
    await open({ list_transfers: { hold: true } });
    assert.deepEqual(await directions(1), ['received']);
    await subTab('收到的').click();
    await subTab('发出的').click();
    assert.deepEqual(await directions(2), ['received', 'sent']);
    await subTab('发出的').click();
    await h.emit('transfer-updated', { transfer_id: 't', device_id: 'd', state: 'delivered' }); // while a call runs
    assert.deepEqual(await directions(3), ['received', 'sent', 'sent']);
    await h.emit('receive-complete', { transfer_id: 't', name: 'n', path: '/p' });
    assert.deepEqual(await directions(4), ['received', 'sent', 'sent', 'sent']);
    await h.emit('send-failed', { job_id: 'j', name: 'n', error: 'e' }); // no reload
    await waitFor(h, '.toast', '发送失败');
    await h.settled();
    await subTab('收到的').click();
    assert.deepEqual(await directions(5), ['received', 'sent', 'sent', 'sent', 'received']);
    const held = await h.page.evaluate(() => window.__stub.held());
    for (const index of held) await h.settle(index, { value: [] });
    await waitFor(h, '.empty', '还没有传输记录');
    await h.settled();
    assert.equal((await argsOf(h, 'list_transfers')).length, 5);
  });

  it('a failed load shows the empty list; a download asks once per click and shows nothing', async () => {
    await open({ redownload: [{ value: null }, { error: '文件未归档，无法下载' }] });
    await waitFor(h, '.hi-name', '合同.pdf');
    const button = h.page.locator('.history-item', { hasText: '合同.pdf' }).getByRole('button', { name: '下载到本机' });
    await button.click();
    await button.click();
    assert.deepEqual(await argsOf(h, 'redownload', 2), [{ transferId: 'r1' }, { transferId: 'r1' }]);
    assert.equal(await button.isEnabled(), true);
    assert.equal(await h.page.locator('.toast').count(), 0);

    await h.respond('list_transfers', { error: '网络错误：x' });
    await subTab('发出的').click();
    await waitFor(h, '.empty', '还没有传输记录');
    assert.equal(await h.page.locator('.history-item').count(), 0);
  });
});

describe('history answers out of order', () => {
  it('an older answer that arrives after a newer call is dropped', async () => {
    await open({ list_transfers: { hold: true } });
    await subTab('发出的').click();
    const [received, sent] = await h.callIndexes('list_transfers');
    await h.settle(sent, { value: SENT });
    await waitFor(h, '.hi-name', 'video.mp4');
    await h.settle(received, { value: RECEIVED });
    await subTab('发出的').click(); // already chosen: no call; lets the late answer land
    assert.deepEqual(await texts(h, '.hi-name'), ['video.mp4', 'alone.txt']);
    assert.deepEqual(await texts(h, '.empty'), []);
  });

  it('received rows drawn in the sent view until its answer draw no chips and do not break the pane', async () => {
    const odd = [
      ...RECEIVED,
      { id: 'r4', file_name: 'weird.bin', size_bytes: 1, created_at: AT, sender_device_name: 'X', path_kind: 'cloud', file_status: 'x', deliveries: 'none' },
      { id: 'r5', file_name: 'obj.bin', size_bytes: 1, created_at: AT, sender_device_name: 'X', path_kind: 'cloud', file_status: 'x', deliveries: { d: 1 } },
    ];
    await open({ list_transfers: { value: odd } });
    await waitFor(h, '.hi-name', 'obj.bin');
    await h.respond('list_transfers', { hold: true });
    await subTab('发出的').click();
    await waitFor(h, '.empty', '加载中…');
    await waitFor(h, '.sub-tabs .tab.active', '发出的');
    const shown = await items();
    assert.deepEqual(shown.map((i) => i.chips), [null, null, null, null, null]);
    assert.deepEqual(shown.map((i) => i.meta)[0], '1.5 KB · 2024-03-05 15:08 · 局域网直传', 'no sender in the sent view');
    const [, sent] = await h.callIndexes('list_transfers');
    await h.settle(sent, { value: SENT });
    await waitFor(h, '.hi-name', 'video.mp4');
  });
});

describe('delivery states from the server', () => {
  it('only the four known states choose a chip class; any other is the neutral chip and stays small', async () => {
    const states = ['modal-mask', 'toasts', 'delivered modal-mask', 'constructor', '__proto__', 'DELIVERED', '', 'notified'];
    const record = {
      ...SENT[0],
      deliveries: states.map((state, i) => ({ device_id: `d${i}`, device_name: `设备${i}`, state })),
    };
    await open({ list_transfers: [{ value: [] }, { value: [record] }] });
    await subTab('发出的').click();
    await waitFor(h, '.hi-name', 'video.mp4');
    const chips = await h.page.locator('.hi-deliveries > .chip').evaluateAll((els) =>
      els.map((el) => [el.className, el.textContent, Math.round(el.getBoundingClientRect().height)]),
    );
    assert.deepEqual(
      chips.map(([cls, text]) => [cls, text]),
      [
        ['chip other', '设备0 · '],
        ['chip other', '设备1 · '],
        ['chip other', '设备2 · '],
        ['chip other', '设备3 · '],
        ['chip other', '设备4 · '],
        ['chip other', '设备5 · '],
        ['chip other', '设备6 · '],
        ['chip notified', '设备7 · 待接收'],
      ],
    );
    for (const [cls, , height] of chips) assert.ok(height < 40, `${cls}: ${height}px high`);
    assert.equal(await h.page.locator('.modal-mask, .toasts .chip').count(), 0);
    await h.screenshot('history-odd-states.png');
    // Nothing covers the window: the other sub-tab and the main tabs answer clicks.
    await subTab('收到的').click();
    await waitFor(h, '.sub-tabs .tab.active', '收到的');
    await tab(h, '传输').click();
    await waitFor(h, '.transfer-pane');
  });
});

describe('device names in the history', () => {
  // [a device name, whether its line has room for all of it]: names as
  // people give them, a short one and one longer than half of the line, and
  // one longer than any line, which gives way to the words after it.
  const NAMES = [
    ['第二台设备-headless', true],
    ['第二台设备-headless-host（书房里那台旧笔记本电脑）', true],
    [`很长的设备名${'W0'.repeat(200)}`, false],
  ];
  // [view, its record for a name, the box of the name]
  const cases = [
    ['received', (name) => ({ ...RECEIVED[0], sender_device_name: name }), '.hi-meta > bdi'],
    ['sent', (name) => ({ ...SENT[0], deliveries: [{ device_id: 'd1', device_name: name, state: 'delivered' }] }), '.chip > bdi'],
  ];
  for (const [view, record, box] of cases) {
    it(`are cut in the ${view} view only when their line has no room, before the words after them`, async () => {
      const records = NAMES.map(([name], i) => ({ ...record(name), id: `t${i}` }));
      await open({ list_transfers: [{ value: records }, { value: records }] });
      if (view === 'sent') await subTab('发出的').click();
      await waitFor(h, box, NAMES[1][0]);
      for (const [width, height] of [
        [960, 680],
        [800, 600],
      ]) {
        await h.page.setViewportSize({ width, height });
        await h.screenshot(`history-device-names-${view}-${width}x${height}.png`);
        const shown = await h.page.locator(box).evaluateAll((els) =>
          els.map((el) => {
            const line = el.parentElement;
            const room = line.parentElement.getBoundingClientRect();
            return {
              name: [el.scrollWidth, el.clientWidth],
              line: [line.scrollWidth, line.clientWidth],
              inside: line.getBoundingClientRect().right <= room.right + 0.5,
            };
          }),
        );
        assert.equal(shown.length, NAMES.length);
        shown.forEach(({ name, line, inside }, i) => {
          const [text, whole] = NAMES[i];
          const where = `${view}, ${width}×${height}, ${text.slice(0, 20)}`;
          assert.ok(line[0] <= line[1] && inside, `${where}: the words after the name are cut (${line[0]} > ${line[1]})`);
          assert.equal(name[0] <= name[1], whole, `${where}: the name is ${whole ? '' : 'not '}cut (${name[0]}, ${name[1]})`);
        });
      }
    });
  }

  // Measuring a line lays the page out: it happens when the line's text or
  // its width changes, not each time its row is drawn again.
  it('measures a line only when its text or its width has changed', async () => {
    await open();
    await waitFor(h, '.hi-meta', '来自 书房电脑');
    // Records the line of every measured text from here on.
    await h.page.evaluate(() => {
      window.__measured = [];
      const measure = Range.prototype.getBoundingClientRect;
      Range.prototype.getBoundingClientRect = function () {
        const line = this.startContainer.parentElement;
        if (line && line.classList.contains('hi-meta')) window.__measured.push(line.textContent);
        return measure.call(this);
      };
    });
    const measured = async () => [...new Set(await h.page.evaluate(() => window.__measured.splice(0)))].sort();
    const reload = async (n, list) => {
      await h.respond('list_transfers', { value: list });
      await h.emit('transfer-updated', { transfer_id: 'r1', device_id: 'd', state: 'delivered' });
      await argsOf(h, 'list_transfers', n);
      await waitGone(h, '.empty', '加载中…');
      await h.settled();
    };

    await reload(2, RECEIVED);
    assert.deepEqual(await measured(), [], 'the same rows drawn again');

    await reload(3, [{ ...RECEIVED[0], sender_device_name: '客厅电脑' }, ...RECEIVED.slice(1)]);
    assert.deepEqual(await measured(), ['1.5 KB · 2024-03-05 15:08 · 来自 客厅电脑 · 局域网直传']);

    await h.page.setViewportSize({ width: 800, height: 600 });
    await h.page.waitForFunction(() => new Set(window.__measured).size === 3);
    assert.deepEqual(await measured(), [
      '0 B · 2024-03-05 15:08',
      '1.5 KB · 2024-03-05 15:08 · 来自 客厅电脑 · 局域网直传',
      '10 B · 2024-03-05 15:08',
    ]);
  });
});
