// Page tests of the cloud browser: listing, navigation, search, views and
// thumbnails, every action with its questions, the trash, the usage bar, the
// share dialog, uploads, and answers that arrive out of order.
import assert from 'node:assert/strict';
import { afterEach, describe, it } from 'node:test';
import { closeChecked, DEFAULT_SERVER_URL } from './harness.js';
import { EMPTY_LISTING, EVIL, argsOf, dialogs, iso, openSignedIn, scriptDialogs, texts, waitFor, waitGone } from './screens.js';

let h;
afterEach(async () => {
  const opened = h;
  h = null;
  await closeChecked(opened);
});

const AT = '2024-03-05T07:08:59Z'; // 2024-03-05 15:08 in the pinned time zone
const ROOT = {
  breadcrumbs: [],
  folders: [
    { id: 'f1', name: '照片' },
    { id: 'f2', name: '文档' },
  ],
  files: [
    { id: 'a', name: '报告.pdf', size_bytes: 1536, created_at: AT },
    { id: 'b', name: 'photo.JPG', size_bytes: 2097152, created_at: AT },
    { id: 'c', name: 'archive.tar.gz', size_bytes: 123456789, created_at: AT },
    { id: 'd', name: 'README', size_bytes: 10, created_at: AT },
    { id: 'e', name: `${EVIL}.png`, size_bytes: 0, created_at: AT },
  ],
};
const IN_F1 = {
  breadcrumbs: [{ id: 'f1', name: '照片' }],
  folders: [{ id: 'f3', name: '2024' }],
  files: [{ id: 'p', name: 'cat.webp', size_bytes: 4096, created_at: AT }],
};
const IN_F3 = {
  breadcrumbs: [
    { id: 'f1', name: '照片' },
    { id: 'f3', name: '2024' },
  ],
  folders: [],
  files: [],
};
const USAGE = { used: 1073741824, quota: 10737418240 };

// A picture the page can show without any network: a data URL.
const thumb = (colour) =>
  `data:image/svg+xml,${encodeURIComponent(`<svg xmlns="http://www.w3.org/2000/svg" width="40" height="30"><rect width="40" height="30" fill="${colour}"/></svg>`)}`;

const open = (responses = {}) =>
  openSignedIn({ responses: { cloud_list: { value: ROOT }, usage: { value: USAGE }, ...responses } });
const loads = (n) => argsOf(h, 'cloud_list', n);
const button = (name) => h.page.getByRole('button', { name, exact: true });
const row = (name) => h.page.locator('.cloud-row', { has: h.page.locator('.cloud-name', { hasText: name }) }).first();
const cell = (name) => h.page.locator('.grid-cell', { has: h.page.locator('.grid-name', { hasText: name }) }).first();

describe('cloud listing', () => {
  it('draws the toolbar, folders, files and the usage bar of the top folder', async () => {
    h = await open();
    await waitFor(h, '.cloud-name', 'README');
    assert.deepEqual(await loads(), [{ folderId: null, q: null }]);
    const toolbar = await h.page.locator('.cloud-toolbar > *').evaluateAll((els) =>
      els.map((el) => [el.tagName, el.className, el.title || el.placeholder || '', el.textContent]),
    );
    assert.deepEqual(toolbar, [
      ['DIV', 'crumbs', '', '我的文件'],
      ['INPUT', 'search', '搜索文件…', ''],
      ['BUTTON', 'btn small', '', '回收站'],
      ['BUTTON', 'btn small', '', '新建目录'],
      ['BUTTON', 'btn small primary', '列表视图', '☰'],
      ['BUTTON', 'btn small', '网格视图', '▦'],
      ['BUTTON', 'btn primary small', '', '上传'],
    ]);
    const rows = await h.page.locator('.cloud-list > .cloud-row').evaluateAll((els) =>
      els.map((el) => [
        el.className,
        el.querySelector('img').getAttribute('src'),
        el.querySelector('img').getAttribute('width'),
        el.querySelector('.cloud-name').textContent,
        el.querySelector('.cloud-meta').textContent,
        [...el.querySelectorAll('.cloud-actions button')].map((b) => `${b.className}:${b.textContent}`).join(' '),
      ]),
    );
    const fileActions = 'btn small:下载 btn small:分享 btn small:重命名 btn small danger:删除';
    assert.deepEqual(rows, [
      ['cloud-row folder', '/icons/dir.svg', '28', '照片', '目录', 'btn small danger:删除'],
      ['cloud-row folder', '/icons/dir.svg', '28', '文档', '目录', 'btn small danger:删除'],
      ['cloud-row', '/icons/pdf.svg', '28', '报告.pdf', '1.5 KB · 2024-03-05 15:08', fileActions],
      ['cloud-row', '/icons/jpg.svg', '28', 'photo.JPG', '2.0 MB · 2024-03-05 15:08', fileActions],
      ['cloud-row', '/icons/zip.svg', '28', 'archive.tar.gz', '118 MB · 2024-03-05 15:08', fileActions],
      ['cloud-row', '/icons/txt.svg', '28', 'README', '10 B · 2024-03-05 15:08', fileActions],
      ['cloud-row', '/icons/png.svg', '28', `${EVIL}.png`, '0 B · 2024-03-05 15:08', fileActions],
    ]);
    assert.equal(await h.page.locator('img[src="x"]').count(), 0, 'a file name is text');
    await waitFor(h, '.usage-bar');
    assert.equal(await h.page.locator('.usage-bar > span').textContent(), '1.0 GB / 10.0 GB');
    assert.equal(await h.page.locator('.usage-bar .bar.send').evaluate((el) => el.style.width), '10%');
    assert.equal(await h.page.locator('.empty').count(), 0);
    await h.screenshot('cloud-list.png');
  });

  it('opens folders and breadcrumbs, clearing the search; the current folder opens nothing', async () => {
    h = await open();
    await waitFor(h, '.cloud-name', 'README');
    await h.respond('cloud_list', { value: IN_F1 });
    await row('照片').click();
    await waitFor(h, '.cloud-name', 'cat.webp');
    assert.deepEqual(await texts(h, '.crumbs .crumb'), ['我的文件', '/照片']);
    assert.equal(await h.page.locator('.crumb .crumb-sep').textContent(), '/');

    await h.page.locator('.search').fill('c');
    await loads(3);
    await waitGone(h, '.cloud-row.folder'); // folders are hidden while searching
    await h.page.locator('.crumb', { hasText: '照片' }).click(); // same folder, but the search is cleared
    await loads(4);
    assert.equal(await h.page.locator('.search').inputValue(), '');
    await h.respond('cloud_list', { value: IN_F3 });
    await row('2024').click();
    await waitFor(h, '.crumb', '2024');
    await waitFor(h, '.empty', '目录为空，拖拽文件到此处或点击上传');
    await h.respond('cloud_list', { value: ROOT });
    await h.page.locator('.crumb', { hasText: '我的文件' }).click();
    await waitFor(h, '.cloud-name', 'README');
    await h.page.locator('.crumb', { hasText: '我的文件' }).click(); // already open: no load
    await h.page.locator('.search').fill('x');
    assert.deepEqual(await loads(7), [
      { folderId: null, q: null },
      { folderId: 'f1', q: null },
      { folderId: 'f1', q: 'c' },
      { folderId: 'f1', q: null },
      { folderId: 'f3', q: null },
      { folderId: null, q: null },
      { folderId: null, q: 'x' },
    ]);
  });

  it('searches on every keystroke, as typed, and hides folders while searching', async () => {
    h = await open();
    await waitFor(h, '.cloud-name', 'README');
    const search = h.page.locator('.search');
    await search.pressSequentially('ab');
    await search.fill('  ');
    await search.fill('');
    assert.deepEqual((await loads(5)).map((a) => a.q), [null, 'a', 'ab', '  ', null]);

    // Blanks: the command answers the plain folder; its files show, its folders do not.
    await search.fill(' ');
    await loads(6);
    await waitFor(h, '.cloud-name', 'README');
    assert.equal(await h.page.locator('.cloud-row.folder').count(), 0);

    // Folders without files: nothing at all, not even the note.
    await h.respond('cloud_list', { value: { breadcrumbs: [], folders: [{ id: 'f1', name: '照片' }], files: [] } });
    await search.fill('照');
    await waitGone(h, '.cloud-name', 'README');
    assert.equal(await h.page.locator('.cloud-list > *').count(), 0);

    await h.respond('cloud_list', { value: EMPTY_LISTING });
    await search.fill('zzz');
    await waitFor(h, '.empty', '没有匹配的文件');
  });
});

describe('grid view', () => {
  it('fetches thumbnails of pictures only, in the grid only, and draws the cells', async () => {
    h = await open({ thumb_url: [{ value: thumb('#4f8cff') }, { error: '未登录' }] });
    await waitFor(h, '.cloud-name', 'README');
    assert.equal((await argsOf(h, 'thumb_url')).length, 0, 'the list view fetches no thumbnails');
    await button('▦').click();
    await waitFor(h, '.grid-cell img.grid-thumb');
    assert.deepEqual(await argsOf(h, 'thumb_url'), [{ fileId: 'b' }, { fileId: 'e' }]);
    assert.equal(await button('▦').getAttribute('class'), 'btn small primary');
    assert.equal(await button('☰').getAttribute('class'), 'btn small');
    const cells = await h.page.locator('.cloud-grid > .grid-cell').evaluateAll((els) =>
      els.map((el) => {
        const img = el.querySelector('img');
        return [
          el.className,
          img.className || img.getAttribute('src'),
          img.className ? img.getAttribute('alt') : img.getAttribute('width'),
          el.querySelector('.grid-name').textContent,
          el.querySelector('.grid-meta')?.textContent ?? null,
        ];
      }),
    );
    assert.deepEqual(cells, [
      ['grid-cell folder', '/icons/dir.svg', '56', '照片', null],
      ['grid-cell folder', '/icons/dir.svg', '56', '文档', null],
      ['grid-cell', '/icons/pdf.svg', '56', '报告.pdf', '1.5 KB'],
      ['grid-cell', 'grid-thumb', 'photo.JPG', 'photo.JPG', '2.0 MB'],
      ['grid-cell', '/icons/zip.svg', '56', 'archive.tar.gz', '118 MB'],
      ['grid-cell', '/icons/txt.svg', '56', 'README', '10 B'],
      ['grid-cell', '/icons/png.svg', '56', `${EVIL}.png`, '0 B'], // its thumbnail request failed
    ]);
    assert.equal(await h.page.locator('img[src="x"]').count(), 0);
    await h.screenshot('cloud-grid.png');

    // Back to the list and to the grid: each thumbnail shown stays until its
    // own new address is in, and a new one shows as soon as it is in.
    await h.respond('thumb_url', [{ hold: true }, { value: thumb('#3ddc97') }]);
    await button('☰').click();
    await button('▦').click();
    await waitFor(h, `img.grid-thumb[alt="${EVIL}.png"]`);
    await h.page.waitForFunction(() => window.__stub.held().length === 1);
    assert.equal(await cell('photo.JPG').locator('img.grid-thumb').getAttribute('src'), thumb('#4f8cff'));
    const [held] = await h.page.evaluate(() => window.__stub.held());
    await h.settle(held, { value: '' });
    await cell('photo.JPG').locator('img[src="/icons/jpg.svg"]').waitFor();
    assert.equal(await h.page.locator('img.grid-thumb').count(), 1, 'photo.JPG now has none');
  });

  it('a thumbnail that fails to load gives way to the type icon', async () => {
    // The first picture's address answers with something that is no image,
    // as a server does for a picture it cannot shrink.
    h = await open({ thumb_url: [{ value: '/api/v1/files/b/thumb?token=t' }, { value: thumb('#3ddc97') }] });
    await waitFor(h, '.cloud-name', 'README');
    await button('▦').click();
    await waitFor(h, `img.grid-thumb[alt="${EVIL}.png"]`);
    await cell('photo.JPG').locator('img[src="/icons/jpg.svg"]').waitFor();
    const pictures = await cell('photo.JPG').locator('img').evaluateAll((els) =>
      els.map((el) => [el.className, el.getAttribute('src'), el.getAttribute('width')]),
    );
    assert.deepEqual(pictures, [['', '/icons/jpg.svg', '56']]);
    assert.equal(await cell('photo.JPG').locator('.grid-name').textContent(), 'photo.JPG');
    const broken = await h.page.locator('img').evaluateAll((els) =>
      els.filter((el) => !el.complete || el.naturalWidth === 0).map((el) => el.getAttribute('src')),
    );
    assert.deepEqual(broken, [], 'no broken image is shown');
    await h.screenshot('cloud-grid-thumb-fallback.png');
  });

  it('the empty note spans the whole grid', async () => {
    h = await open({ cloud_list: { value: EMPTY_LISTING } });
    await button('▦').click();
    await waitFor(h, '.cloud-grid > .empty', '目录为空，拖拽文件到此处或点击上传');
    const [grid, note] = await Promise.all(
      ['.cloud-grid', '.cloud-grid > .empty'].map((s) => h.page.locator(s).evaluate((el) => el.getBoundingClientRect().toJSON())),
    );
    assert.deepEqual([note.left, note.right], [grid.left, grid.right]);
  });

  it('double click downloads; right click asks for an action or a folder delete', async () => {
    h = await open({ share_create: { value: { code: 'abc' } } });
    await waitFor(h, '.cloud-name', 'README');
    await button('▦').click();
    await waitFor(h, '.grid-cell');
    await scriptDialogs(h);
    await cell('报告.pdf').dblclick();
    assert.deepEqual(await argsOf(h, 'download_cloud_file', 1), [{ fileId: 'a' }]);

    const menuText = `${iso('报告.pdf')}\n\n输入操作：1=下载 2=分享 3=重命名 4=删除`;
    const cases = [
      // [answers, command expected, loads added]
      [['1'], ['download_cloud_file', { fileId: 'a' }], 0],
      [['2'], ['share_create', { fileId: 'a', expiresHours: null }], 0],
      [['3', '新.pdf'], ['file_update', { fileId: 'a', name: '新.pdf', folderId: null }], 2],
      [['3', '报告.pdf'], null, 1],
      [['4', true], ['file_delete', { fileId: 'a' }], 2],
      [['4', false], null, 1],
      [['5'], null, 0],
      [[' 1'], null, 0],
      [[null], null, 0],
    ];
    for (const [answers, expected, added] of cases) {
      const before = {
        loads: (await loads()).length,
        cmd: expected ? (await argsOf(h, expected[0])).length : 0,
        dialogs: (await dialogs(h)).length,
      };
      await scriptDialogs(h, answers);
      await cell('报告.pdf').click({ button: 'right' });
      await h.page.waitForFunction((n) => window.__dialogs.length > n, before.dialogs);
      const asked = (await dialogs(h)).slice(before.dialogs);
      assert.deepEqual(asked[0], { kind: 'prompt', message: menuText, def: '1' }, JSON.stringify(answers));
      if (expected) assert.deepEqual((await argsOf(h, expected[0], before.cmd + 1)).at(-1), expected[1]);
      if (answers[0] === '2') {
        await waitFor(h, '.modal .share-url');
        await h.page.locator('.modal-mask').click({ position: { x: 5, y: 5 } });
        await waitGone(h, '.modal-mask');
      }
      // A search load marks where the action's own loads end.
      await h.page.locator('.search').fill(`m${before.loads}`);
      const all = await loads(before.loads + added + 1);
      assert.equal(all.length, before.loads + added + 1, `${JSON.stringify(answers)}: loads`);
      assert.equal(all.at(-1).q, `m${before.loads}`);
      await h.page.locator('.search').fill('');
      await loads(before.loads + added + 2);
      await waitFor(h, '.grid-cell.folder');
    }
    assert.equal((await dialogs(h)).filter((d) => d.kind === 'alert').length, 0);

    // A failed download from the grid shows its text.
    await h.respond('download_cloud_file', { error: '文件不存在' });
    await cell('README').dblclick();
    await h.page.waitForFunction(() => window.__dialogs.some((d) => d.kind === 'alert'));
    assert.deepEqual((await dialogs(h)).at(-1), { kind: 'alert', message: '文件不存在' });

    await scriptDialogs(h, [true]);
    await cell('文档').click({ button: 'right' });
    assert.deepEqual(await argsOf(h, 'folder_delete', 1), [{ folderId: 'f2' }]);
    assert.deepEqual((await dialogs(h)).at(-1), { kind: 'confirm', message: `删除目录「${iso('文档')}」？其中文件将进入回收站` });
  });
});

describe('actions', () => {
  // Each case: how to start it, the dialog answers, the command and its
  // arguments (or none), the command's answer, the dialogs expected, and
  // whether the folder is loaded again.
  const cases = [
    ['new folder', () => button('新建目录').click(), ['新文件夹'], ['folder_create', { parentId: null, name: '新文件夹' }], { value: { id: 'n' } },
      [{ kind: 'prompt', message: '新目录名称' }], true],
    ['new folder failing', () => button('新建目录').click(), ['重名'], ['folder_create', { parentId: null, name: '重名' }], { error: '目录已存在' },
      [{ kind: 'prompt', message: '新目录名称' }, { kind: 'alert', message: '目录已存在' }], true],
    ['new folder cancelled', () => button('新建目录').click(), [null], null, null, [{ kind: 'prompt', message: '新目录名称' }], false],
    ['new folder empty', () => button('新建目录').click(), [''], null, null, [{ kind: 'prompt', message: '新目录名称' }], false],
    ['rename', () => row('README').getByRole('button', { name: '重命名' }).click(), ['README.md'],
      ['file_update', { fileId: 'd', name: 'README.md', folderId: null }], { value: null },
      [{ kind: 'prompt', message: '新文件名', def: 'README' }], true],
    ['rename failing', () => row('README').getByRole('button', { name: '重命名' }).click(), [' x '],
      ['file_update', { fileId: 'd', name: ' x ', folderId: null }], { error: '名称无效' },
      [{ kind: 'prompt', message: '新文件名', def: 'README' }, { kind: 'alert', message: '名称无效' }], true],
    ['rename to the same name', () => row('README').getByRole('button', { name: '重命名' }).click(), ['README'], null, null,
      [{ kind: 'prompt', message: '新文件名', def: 'README' }], false],
    ['rename to nothing', () => row('README').getByRole('button', { name: '重命名' }).click(), [''], null, null,
      [{ kind: 'prompt', message: '新文件名', def: 'README' }], false],
    ['delete file', () => row('报告.pdf').getByRole('button', { name: '删除' }).click(), [true], ['file_delete', { fileId: 'a' }], { value: null },
      [{ kind: 'confirm', message: `将「${iso('报告.pdf')}」移入回收站？` }], true],
    ['delete file failing', () => row('报告.pdf').getByRole('button', { name: '删除' }).click(), [true], ['file_delete', { fileId: 'a' }], { error: '服务器错误' },
      [{ kind: 'confirm', message: `将「${iso('报告.pdf')}」移入回收站？` }, { kind: 'alert', message: '服务器错误' }], true],
    ['delete file declined', () => row('报告.pdf').getByRole('button', { name: '删除' }).click(), [false], null, null,
      [{ kind: 'confirm', message: `将「${iso('报告.pdf')}」移入回收站？` }], false],
    ['delete folder', () => row('照片').getByRole('button', { name: '删除' }).click(), [true], ['folder_delete', { folderId: 'f1' }], { value: null },
      [{ kind: 'confirm', message: `删除目录「${iso('照片')}」？其中文件将进入回收站` }], true],
    ['delete folder failing', () => row('照片').getByRole('button', { name: '删除' }).click(), [true], ['folder_delete', { folderId: 'f1' }], { error: '不为空' },
      [{ kind: 'confirm', message: `删除目录「${iso('照片')}」？其中文件将进入回收站` }], false],
    ['download', () => row('photo.JPG').getByRole('button', { name: '下载' }).click(), [], ['download_cloud_file', { fileId: 'b' }], { value: null }, [], false],
    ['download failing', () => row('photo.JPG').getByRole('button', { name: '下载' }).click(), [], ['download_cloud_file', { fileId: 'b' }], { error: '网络错误：reset' },
      [{ kind: 'alert', message: '网络错误：reset' }], false],
    ['share failing', () => row('photo.JPG').getByRole('button', { name: '分享' }).click(), [], ['share_create', { fileId: 'b', expiresHours: null }], { error: '未登录' },
      [{ kind: 'alert', message: '分享失败: 未登录' }], false],
  ];

  it('asks, calls and reloads as each action says', async () => {
    h = await open();
    await waitFor(h, '.cloud-name', 'README');
    await scriptDialogs(h);
    for (const [name, start, answers, call, answer, expectedDialogs, reloads] of cases) {
      const before = {
        loads: (await loads()).length,
        dialogs: (await dialogs(h)).length,
        calls: call ? (await argsOf(h, call[0])).length : 0,
      };
      if (call) await h.respond(call[0], answer);
      await scriptDialogs(h, answers);
      await start();
      if (call) assert.deepEqual((await argsOf(h, call[0], before.calls + 1)).at(-1), call[1], name);
      // A search load marks where the action's own loads end.
      const mark = `m${before.loads}`;
      await h.page.waitForFunction((n) => window.__dialogs.length >= n, before.dialogs + expectedDialogs.length);
      await h.page.locator('.search').fill(mark);
      const all = await loads(before.loads + (reloads ? 2 : 1));
      assert.deepEqual(all.slice(before.loads).map((a) => a.q), reloads ? [null, mark] : [mark], `${name}: loads`);
      assert.deepEqual((await dialogs(h)).slice(before.dialogs), expectedDialogs, `${name}: dialogs`);
      await h.page.locator('.search').fill('');
      await loads(all.length + 1);
      await waitFor(h, '.cloud-row.folder');
    }
  });

  it('a finished transfer reloads the folder', async () => {
    h = await open();
    await waitFor(h, '.cloud-name', 'README');
    await h.emit('send-complete', { job_id: 'j', name: 'x', transfer_id: 't', quick: false });
    await loads(2);
    await h.emit('transfer-updated', { transfer_id: 't', device_id: 'd', state: 'delivered' });
    assert.deepEqual(await loads(3), [
      { folderId: null, q: null },
      { folderId: null, q: null },
      { folderId: null, q: null },
    ]);
  });
});

describe('uploads', () => {
  it('uploads chosen and dropped files into the open folder without sending to devices', async () => {
    h = await open({ 'plugin:dialog|open': [{ value: ['/u/a.txt', '/u/b.txt'] }, { value: '/u/c.txt' }, { value: null }] });
    await waitFor(h, '.cloud-name', 'README');
    await button('上传').click();
    assert.deepEqual(await argsOf(h, 'send_file', 2), [
      { path: '/u/a.txt', folderId: null, sendToDevices: false },
      { path: '/u/b.txt', folderId: null, sendToDevices: false },
    ]);
    assert.deepEqual((await argsOf(h, 'plugin:dialog|open'))[0], { options: { multiple: true, title: '选择要上传的文件' } });

    await h.respond('cloud_list', { value: IN_F1 });
    await row('照片').click();
    await waitFor(h, '.cloud-name', 'cat.webp');
    await button('上传').click();
    assert.deepEqual((await argsOf(h, 'send_file', 3)).at(-1), { path: '/u/c.txt', folderId: 'f1', sendToDevices: false });
    await button('上传').click();
    await argsOf(h, 'plugin:dialog|open', 3);

    // The layout's subscription and the cloud browser's, made anew for the folder.
    await h.page.waitForFunction(() => window.__stub.listeners().filter((l) => l.event === 'drag-drop').length === 2);
    await h.emit('drag-over', { position: { x: 1, y: 1 } });
    await h.emit('drag-drop', { paths: ['/d/1.bin', '/d/2.bin'], position: { x: 1, y: 1 } });
    // In the trash too, a drop goes into the open folder.
    await button('回收站').click();
    await h.emit('drag-drop', { paths: ['/d/3.bin'], position: { x: 1, y: 1 } });
    assert.deepEqual((await argsOf(h, 'send_file', 6)).slice(3), [
      { path: '/d/1.bin', folderId: 'f1', sendToDevices: false },
      { path: '/d/2.bin', folderId: 'f1', sendToDevices: false },
      { path: '/d/3.bin', folderId: 'f1', sendToDevices: false },
    ]);
    assert.equal((await argsOf(h, 'send_file')).length, 6, 'a cancelled dialog uploads nothing');
  });
});

describe('trash', () => {
  it('lists, restores and purges, and loads no folder while it is shown', async () => {
    h = await open({ trash_list: { hold: true } });
    await waitFor(h, '.cloud-name', 'README');
    await h.page.locator('.search').fill('报');
    await loads(2);
    await button('回收站').click();
    await waitFor(h, '.empty', '回收站为空');
    assert.deepEqual(await texts(h, '.cloud-toolbar > button'), ['← 返回文件']);
    assert.equal(await h.page.locator('.cloud-toolbar .crumbs').count(), 1);
    assert.equal(await h.page.locator('.cloud-toolbar .search').inputValue(), '报');
    const items = [
      { id: 't1', name: '旧报告.docx', size_bytes: 2048 },
      { id: 't2', name: `${EVIL}.mp3`, size_bytes: 5 },
    ];
    const [first] = await h.callIndexes('trash_list');
    await h.settle(first, { value: items });
    await waitFor(h, '.cloud-name', '旧报告.docx');
    const rows = await h.page.locator('.cloud-list > .cloud-row').evaluateAll((els) =>
      els.map((el) => [
        el.querySelector('img').getAttribute('src'),
        el.querySelector('.cloud-name').textContent,
        el.querySelector('.cloud-meta').textContent,
        [...el.querySelectorAll('button')].map((b) => `${b.className}:${b.textContent}`).join(' '),
      ]),
    );
    const actions = 'btn small:恢复 btn small danger:彻底删除';
    assert.deepEqual(rows, [
      ['/icons/docx.svg', '旧报告.docx', '2.0 KB', actions],
      ['/icons/mp3.svg', `${EVIL}.mp3`, '5 B', actions],
    ]);
    assert.equal(await h.page.locator('.empty').count(), 0);
    await waitFor(h, '.usage-bar');
    await h.screenshot('cloud-trash.png');

    await h.respond('trash_list', { value: items.slice(1) });
    await scriptDialogs(h, [false, true]);
    await row('旧报告.docx').getByRole('button', { name: '恢复' }).click();
    assert.deepEqual(await argsOf(h, 'file_restore', 1), [{ fileId: 't1' }]);
    await waitGone(h, '.cloud-name', '旧报告.docx');
    assert.equal((await argsOf(h, 'trash_list')).length, 2);

    await row('.mp3').getByRole('button', { name: '彻底删除' }).click(); // declined
    await h.respond('file_purge', { error: '失败' });
    await row('.mp3').getByRole('button', { name: '彻底删除' }).click(); // fails: nothing shown, no reload
    await argsOf(h, 'file_purge', 1);
    await h.respond('file_restore', { error: '失败' });
    await row('.mp3').getByRole('button', { name: '恢复' }).click();
    await argsOf(h, 'file_restore', 2);
    await h.respond('file_purge', { value: null });
    await h.respond('trash_list', { value: [] });
    await scriptDialogs(h, [true]);
    await row('.mp3').getByRole('button', { name: '彻底删除' }).click();
    await waitFor(h, '.empty', '回收站为空');
    assert.deepEqual(await argsOf(h, 'file_purge'), [{ fileId: 't2' }, { fileId: 't2' }]);
    assert.equal((await argsOf(h, 'trash_list')).length, 3, 'only the restore and the purge that worked reload');
    assert.deepEqual(await dialogs(h), [
      { kind: 'confirm', message: `彻底删除「${iso(`${EVIL}.mp3`)}」？不可恢复！` },
      { kind: 'confirm', message: `彻底删除「${iso(`${EVIL}.mp3`)}」？不可恢复！` },
      { kind: 'confirm', message: `彻底删除「${iso(`${EVIL}.mp3`)}」？不可恢复！` },
    ]);

    // A finished transfer in the trash loads nothing; leaving the trash loads once.
    await h.emit('send-complete', { job_id: 'j', name: 'x', transfer_id: 't', quick: false });
    await button('← 返回文件').click();
    await waitFor(h, '.cloud-toolbar button', '新建目录');
    assert.deepEqual((await loads(3)).slice(2), [{ folderId: null, q: '报' }]);
    await h.page.locator('.search').fill('');
    assert.equal((await loads(4)).length, 4);

    // Entering again shows the last trash items until the new answer.
    await h.respond('trash_list', { hold: true });
    await button('回收站').click();
    await waitFor(h, '.empty', '回收站为空');
  });
});

describe('usage bar', () => {
  it('is hidden until an answer and then as wide as used of quota', async () => {
    h = await open({ usage: { hold: true } });
    await waitFor(h, '.cloud-name', 'README');
    assert.equal(await h.page.locator('.usage-bar').count(), 0);
    const cases = [
      [{ used: 0, quota: 0 }, '0 B / 0 B', '0%'],
      [{ used: 5, quota: 0 }, '5 B / 0 B', '0%'],
      [{ used: 2048, quota: 1024 }, '2.0 KB / 1.0 KB', '100%'],
      [{ used: 1, quota: 3 }, '1 B / 3 B', '33.3333%'], // not rounded to whole percent
    ];
    let n = 1;
    for (const [usage, text, width] of cases) {
      const [index] = (await h.callIndexes('usage')).slice(-1);
      await h.settle(index, { value: usage });
      await waitFor(h, '.usage-bar > span', text);
      assert.equal(await h.page.locator('.usage-bar .bar').evaluate((el) => el.style.width), width, text);
      n += 1;
      await h.page.locator('.search').fill(`q${n}`);
      await argsOf(h, 'usage', n);
    }
    // A failed answer leaves the bar as it was.
    const [last] = (await h.callIndexes('usage')).slice(-1);
    await h.settle(last, { error: '网络错误：x' });
    await h.page.locator('.search').fill('');
    await argsOf(h, 'usage', n + 1);
    assert.equal(await h.page.locator('.usage-bar > span').textContent(), '1 B / 3 B');
  });
});

describe('share dialog', () => {
  // Replaces the page's clipboard: 'ok' writes, 'fail' rejects, 'none' has no clipboard.
  const clipboard = (mode) =>
    h.page.evaluate((m) => {
      window.__copied = [];
      const value =
        m === 'none'
          ? undefined
          : {
              writeText: (text) => {
                window.__copied.push(text);
                return m === 'ok' ? Promise.resolve() : Promise.reject(new DOMException('denied', 'NotAllowedError'));
              },
            };
      Object.defineProperty(navigator, 'clipboard', { configurable: true, value });
    }, mode);

  const shareReadme = async () => {
    await row('README').getByRole('button', { name: '分享' }).click();
    await waitFor(h, '.modal');
  };

  for (const [serverUrl, link] of [
    ['https://drive.example.com', 'https://drive.example.com/s/Ab3x'],
    ['https://drive.example.com/', 'https://drive.example.com/s/Ab3x'],
    ['https://drive.example.com//', 'https://drive.example.com//s/Ab3x'],
  ]) {
    it(`builds the link from ${serverUrl}`, async () => {
      h = await openSignedIn({
        session: { server_url: serverUrl },
        responses: { cloud_list: { value: ROOT }, share_create: { value: { code: 'Ab3x', id: 's1' } } },
      });
      await waitFor(h, '.cloud-name', 'README');
      await shareReadme();
      assert.equal(await h.page.locator('.share-url').textContent(), link);
    });
  }

  it('copies and closes only when the clipboard took the link', async () => {
    h = await open({ share_create: { value: { code: 'Ab3x' } } });
    await waitFor(h, '.cloud-name', 'README');
    await shareReadme();
    const modal = await h.page.locator('.modal > *').evaluateAll((els) => els.map((el) => [el.tagName, el.className, el.textContent]));
    const link = `${DEFAULT_SERVER_URL}/s/Ab3x`;
    assert.deepEqual(modal.map((m) => m.slice(0, 2)), [
      ['H3', ''],
      ['P', 'share-url'],
      ['DIV', 'row'],
      ['P', 'qr-tip'],
    ]);
    assert.equal(modal[0][2], '分享链接已创建');
    assert.equal(modal[1][2], link);
    assert.equal(await h.page.locator('.modal .row button').getAttribute('class'), 'btn primary grow');
    assert.equal(modal[2][2], '复制并关闭');
    assert.equal(modal[3][2], '任何人在浏览器打开即可下载，无需安装客户端');
    await h.screenshot('share-dialog.png');

    // A click inside the dialog does not close it.
    await h.page.locator('.modal h3').click();
    // The clipboard refuses: the dialog stays and its link can be selected by hand.
    await clipboard('fail');
    await button('复制并关闭').click();
    await h.page.waitForFunction(() => window.__copied.length === 1);
    // Let the refusal reach the page before looking.
    await h.page.evaluate(
      () =>
        new Promise((ok) => {
          const ch = new MessageChannel();
          ch.port1.onmessage = ok;
          ch.port2.postMessage(0);
        }),
    );
    assert.equal(await h.page.locator('.modal').count(), 1);
    assert.equal(await h.page.locator('.share-url').evaluate((el) => getComputedStyle(el).userSelect), 'text');
    // No clipboard at all: the dialog stays too.
    await clipboard('none');
    await button('复制并关闭').click();
    assert.equal(await h.page.locator('.modal').count(), 1);
    // The clipboard takes it: the dialog closes.
    await clipboard('ok');
    await button('复制并关闭').click();
    await waitGone(h, '.modal-mask');
    assert.deepEqual(await h.page.evaluate(() => window.__copied), [link]);

    // The mask closes it without copying.
    await shareReadme();
    await h.page.locator('.modal-mask').click({ position: { x: 5, y: 5 } });
    await waitGone(h, '.modal-mask');
  });

  it('is a modal dialog that holds the focus while open and gives it back', async () => {
    h = await open({ share_create: { value: { code: 'Ab3x' } } });
    await waitFor(h, '.cloud-name', 'README');
    const share = row('README').getByRole('button', { name: '分享' });
    await share.focus();
    await h.page.keyboard.press('Enter');
    const dialog = h.page.getByRole('dialog', { name: '分享链接已创建' });
    await dialog.waitFor();
    assert.equal(await dialog.getAttribute('aria-modal'), 'true');
    assert.equal(await h.page.evaluate(() => document.activeElement.textContent), '复制并关闭');
    await h.page.keyboard.press('Escape');
    await waitGone(h, '.modal-mask');
    assert.equal(await share.evaluate((el) => el === document.activeElement), true);
  });

  // A press of the mouse from one point to another, as a person drags it.
  const drag = async (from, to) => {
    await h.page.mouse.move(from.x, from.y);
    await h.page.mouse.down();
    await h.page.mouse.move(to.x, to.y, { steps: 5 });
    await h.page.mouse.up();
  };
  const middle = async (sel) => {
    const box = await h.page.locator(sel).boundingBox();
    return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
  };
  const CORNER = { x: 5, y: 5 }; // on the mask, outside the box

  it('stays open when the link is selected and the mouse let go over the mask', async () => {
    h = await open({ share_create: { value: { code: 'Ab3x' } } });
    await waitFor(h, '.cloud-name', 'README');
    await shareReadme();
    // From the link's first letter rightwards, past the box's edge.
    const link = await h.page.locator('.share-url').boundingBox();
    const box = await h.page.locator('.modal').boundingBox();
    const y = link.y + link.height / 2;
    await drag({ x: link.x + 14, y }, { x: box.x + box.width + 20, y });
    await h.settled();
    assert.equal(await h.page.locator('.modal').count(), 1);
    const selected = await h.page.evaluate(() => String(window.getSelection()));
    assert.ok(selected.includes('/s/'), `the link is selected: ${JSON.stringify(selected)}`);
    await h.screenshot('share-dialog-selected.png');

    // Pressed on the mask and let go in the box: still open.
    await drag(CORNER, await middle('.modal h3'));
    await h.settled();
    assert.equal(await h.page.locator('.modal').count(), 1);
    // Pressed and let go on the mask: closed.
    await drag(CORNER, { x: CORNER.x + 2, y: CORNER.y + 2 });
    await waitGone(h, '.modal-mask');
  });
});

describe('answers out of order', () => {
  it('an older listing answer that arrives late is dropped, with its usage and thumbnails', async () => {
    h = await open({ thumb_url: { value: thumb('#e8c46b') } });
    await waitFor(h, '.cloud-name', 'README');
    await button('▦').click();
    await waitFor(h, 'img.grid-thumb');
    await h.respond('cloud_list', { hold: true });
    await h.respond('usage', { hold: true });
    await cell('照片').click(); // load A: folder f1
    await h.page.locator('.crumb', { hasText: '我的文件' }).click(); // load B: back to the top
    const [, , a, b] = await h.callIndexes('cloud_list');
    assert.deepEqual((await loads()).slice(2), [
      { folderId: 'f1', q: null },
      { folderId: null, q: null },
    ]);
    await h.settle(b, { value: { ...ROOT, files: ROOT.files.slice(0, 2) } });
    await waitGone(h, '.grid-name', 'README');
    const [usageB] = (await h.callIndexes('usage')).slice(-1);
    await h.settle(a, { value: IN_F1 });
    await h.settle(usageB, { value: { used: 7, quota: 100 } });
    await waitFor(h, '.usage-bar > span', '7 B / 100 B');
    assert.deepEqual(await texts(h, '.grid-name'), ['照片', '文档', '报告.pdf', 'photo.JPG']);
    assert.deepEqual(await texts(h, '.crumbs .crumb'), ['我的文件']);
    assert.equal((await argsOf(h, 'thumb_url')).filter((x) => x.fileId === 'p').length, 0, 'no thumbnails for the old answer');
    assert.equal((await argsOf(h, 'usage')).length, 3, 'no usage asked for the old answer');

    // An upload goes into the folder shown.
    await h.respond('plugin:dialog|open', { value: ['/u/x'] });
    await button('上传').click();
    assert.deepEqual(await argsOf(h, 'send_file', 1), [{ path: '/u/x', folderId: null, sendToDevices: false }]);
  });

  it('a thumbnail address that comes after a newer load has begun is not shown', async () => {
    h = await open({ thumb_url: { hold: true } });
    await waitFor(h, '.cloud-name', 'README');
    await button('▦').click();
    await argsOf(h, 'thumb_url', 2);
    await h.respond('cloud_list', { hold: true });
    await h.page.locator('.search').fill('p'); // a newer load, still on its way
    await loads(3);
    const [, , searched] = await h.callIndexes('cloud_list');
    for (const i of await h.callIndexes('thumb_url')) await h.settle(i, { value: thumb('#ff6b6b') });
    await h.settled();
    assert.equal(await h.page.locator('img.grid-thumb').count(), 0, 'not in the grid still showing the older listing');

    await h.settle(searched, { value: ROOT });
    await argsOf(h, 'thumb_url', 4);
    await h.settled();
    assert.deepEqual(await argsOf(h, 'thumb_url'), [{ fileId: 'b' }, { fileId: 'e' }, { fileId: 'b' }, { fileId: 'e' }]);
    assert.equal(await h.page.locator('img.grid-thumb').count(), 0, 'nor in the newer listing');
  });

  it('the last search typed wins over earlier answers', async () => {
    h = await open();
    await waitFor(h, '.cloud-name', 'README');
    await h.respond('cloud_list', { hold: true });
    await h.page.locator('.search').pressSequentially('ph');
    const [, p, ph] = await h.callIndexes('cloud_list');
    await h.settle(ph, { value: { breadcrumbs: [], folders: [], files: [ROOT.files[1]] } });
    await waitGone(h, '.cloud-name', 'README');
    await h.settle(p, { value: { breadcrumbs: [], folders: [], files: [ROOT.files[0], ROOT.files[1]] } });
    await h.page.locator('.search').fill('ph'); // no change: the answers above are all there is
    assert.deepEqual(await texts(h, '.cloud-name'), ['photo.JPG']);
  });
});
