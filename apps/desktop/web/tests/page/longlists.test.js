// Page tests of long lists: a folder (list and grid view), the trash and the
// history with thousands of entries draw only the rows near the visible part,
// as direct children of their list and in the list's order; the scroll bar
// spans the whole list, scrolling draws the rows that come into view and
// covers the view with them, and the rows drawn later answer clicks.
import assert from 'node:assert/strict';
import { afterEach, describe, it } from 'node:test';
import { closeChecked } from './harness.js';
import { argsOf, openSignedIn, tab, waitFor } from './screens.js';

let h;
afterEach(async () => {
  const opened = h;
  h = null;
  await closeChecked(opened);
});

const N = 3000;
const AT = '2024-03-05T07:08:59Z';
const pad = (i) => String(i).padStart(5, '0');
const FOLDERS = [
  { id: 'd0', name: '目录-0' },
  { id: 'd1', name: '目录-1' },
];
const FILES = Array.from({ length: N }, (_, i) => ({ id: `f${i}`, name: `文件-${pad(i)}.pdf`, size_bytes: i, created_at: AT }));
// Every entry's name, in the order the pane draws them: folders, then files.
const ENTRY_NAMES = [...FOLDERS.map((f) => f.name), ...FILES.map((f) => f.name)];
const TRASH = FILES.map((f) => ({ id: f.id, name: f.name, size_bytes: f.size_bytes }));
const RECORDS = FILES.map((f) => ({
  id: `t${f.id}`,
  file_name: f.name,
  size_bytes: 1,
  created_at: AT,
  sender_device_name: '书房电脑',
  path_kind: 'relay',
  file_status: 'archived',
}));

// Each view: how to show it, its list element, its scrolling element, the
// selector of a drawn row and of the name inside it, the names in order, and
// a row's button with the command it starts and that command's arguments for
// the entry at an index.
const VIEWS = [
  {
    view: 'folder, list view',
    show: async () => {},
    list: '.cloud-list',
    scroller: '.cloud-list',
    row: '.cloud-row',
    name: '.cloud-name',
    names: ENTRY_NAMES,
    button: '下载',
    command: ['download_cloud_file', (i) => ({ fileId: `f${i - FOLDERS.length}` })],
  },
  {
    view: 'folder, grid view',
    show: async () => {
      await h.page.getByRole('button', { name: '▦', exact: true }).click();
      await waitFor(h, '.cloud-grid .grid-cell');
    },
    list: '.cloud-grid',
    scroller: '.cloud-grid',
    row: '.grid-cell',
    name: '.grid-name',
    names: ENTRY_NAMES,
  },
  {
    view: 'trash',
    show: async () => {
      await h.page.getByRole('button', { name: '回收站', exact: true }).click();
      await waitFor(h, '.cloud-name', TRASH[0].name);
    },
    list: '.cloud-list',
    scroller: '.cloud-list',
    row: '.cloud-row',
    name: '.cloud-name',
    names: TRASH.map((t) => t.name),
    button: '恢复',
    command: ['file_restore', (i) => ({ fileId: `f${i}` })],
  },
  {
    view: 'history',
    show: async () => {
      await tab(h, '传输历史').click();
      await waitFor(h, '.hi-name', RECORDS[0].file_name);
    },
    list: '.history-list',
    scroller: '.content',
    row: '.history-item',
    name: '.hi-name',
    names: RECORDS.map((r) => r.file_name),
    button: '下载到本机',
    command: ['redownload', (i) => ({ transferId: `tf${i}` })],
  },
];

// What is drawn: the list's children, whether each is a row, the names of the
// rows, the list's and the scroller's geometry.
const drawn = (v) =>
  h.page.evaluate(
    ({ list, scroller, row, name }) => {
      const l = document.querySelector(list);
      const s = document.querySelector(scroller);
      const children = [...l.children];
      return {
        allRows: children.every((c) => c.matches(row)),
        names: children.map((c) => c.querySelector(name)?.textContent),
        scrollHeight: s.scrollHeight,
        clientHeight: s.clientHeight,
        scrollTop: s.scrollTop,
      };
    },
    { list: v.list, scroller: v.scroller, row: v.row, name: v.name },
  );

// The names under points spread over the scroller's visible part: what the
// user sees there.
const seen = (v) =>
  h.page.evaluate(
    ({ list, scroller, row, name }) => {
      const l = document.querySelector(list).getBoundingClientRect();
      const s = document.querySelector(scroller).getBoundingClientRect();
      const top = Math.max(l.top, s.top);
      const bottom = Math.min(l.bottom, s.bottom);
      const names = [];
      for (const f of [0.1, 0.3, 0.5, 0.7, 0.9]) {
        // A point and one just past the widest gap between rows.
        const y = top + (bottom - top) * f;
        const hit = [y, y + 14].map((at) => document.elementFromPoint(l.left + 40, at)?.closest(row)).find(Boolean);
        names.push(hit ? hit.querySelector(name).textContent : null);
      }
      return names;
    },
    { list: v.list, scroller: v.scroller, row: v.row, name: v.name },
  );

// Checks that the names are of entries in the list's order.
function assertInOrder(names, all, what) {
  const at = names.map((n) => all.indexOf(n));
  assert.ok(at.every((i, k) => i >= 0 && (k === 0 || i >= at[k - 1])), `${what}: ${names}`);
}

// Checks that the drawn names are a run of consecutive entries.
function assertRun(names, all, what) {
  const first = all.indexOf(names[0]);
  assert.ok(first >= 0, `${what}: ${names[0]} is an entry`);
  assert.deepEqual(names, all.slice(first, first + names.length), `${what}: drawn rows follow the list's order`);
  return first;
}

const scrollTo = (v, where) =>
  h.page.evaluate(
    ([s, w]) => {
      const el = document.querySelector(s);
      el.scrollTop = w === 'end' ? el.scrollHeight : (el.scrollHeight - el.clientHeight) * w;
    },
    [v.scroller, where],
  );

// Waits until rows lie under the middle of the scroller's visible part: the
// rows of a new scroll position are drawn.
const covered = (v) =>
  h.page.waitForFunction(
    ({ list, scroller, row }) => {
      const l = document.querySelector(list).getBoundingClientRect();
      const s = document.querySelector(scroller).getBoundingClientRect();
      const y = (Math.max(l.top, s.top) + Math.min(l.bottom, s.bottom)) / 2;
      return [y, y + 14].some((at) => document.elementFromPoint(l.left + 40, at)?.closest(row));
    },
    { list: v.list, scroller: v.scroller, row: v.row },
  );

describe('long lists draw the rows in view', () => {
  for (const v of VIEWS) {
    it(`${v.view}: ${v.names.length} entries`, async () => {
      h = await openSignedIn({
        responses: {
          cloud_list: { value: { breadcrumbs: [], folders: FOLDERS, files: FILES } },
          trash_list: { value: TRASH },
          list_transfers: { value: RECORDS },
        },
      });
      await waitFor(h, '.cloud-name', ENTRY_NAMES[0]);
      await v.show();

      // At the top: the first entries, only a screenful or two of them.
      const top = await drawn(v);
      assert.ok(top.allRows, 'the list holds rows only');
      assert.equal(top.names[0], v.names[0]);
      assertRun(top.names, v.names, 'top');
      assert.ok(top.names.length < 100, `${top.names.length} rows drawn of ${v.names.length}`);
      // The scroll bar spans every row: a row's height and gap, times the rows
      // (a grid's rows hold a cell per column).
      const { rowPx, columns } = await h.page.evaluate(
        ({ list, row }) => {
          const cells = [...document.querySelectorAll(`${list} > ${row}`)];
          const gap = parseFloat(getComputedStyle(document.querySelector(list)).rowGap);
          return {
            rowPx: cells[0].getBoundingClientRect().height + gap,
            columns: new Set(cells.map((c) => Math.round(c.getBoundingClientRect().left))).size,
          };
        },
        { list: v.list, row: v.row },
      );
      const spanned = Math.ceil(v.names.length / columns) * rowPx;
      assert.ok(Math.abs(top.scrollHeight - spanned) < spanned * 0.02, `scroll height ${top.scrollHeight}px, rows ${spanned}px`);
      const atTop = await seen(v);
      assert.ok(atTop.every((n) => n !== null), `rows cover the view: ${atTop}`);

      // In the middle: the rows around the scroll position, covering the view.
      await scrollTo(v, 0.5);
      await covered(v);
      const middle = await drawn(v);
      const from = assertRun(middle.names, v.names, 'middle');
      assert.ok(from > v.names.length * 0.3 && from < v.names.length * 0.7, `middle starts at entry ${from}`);
      const view = await seen(v);
      assert.ok(view.every((n) => n !== null), `rows cover the view: ${view}`);
      assertInOrder(view, v.names, 'seen in the middle');

      // At the end: the last entry is drawn and seen.
      await scrollTo(v, 'end');
      await waitFor(h, `${v.list} ${v.name}`, v.names.at(-1));
      const end = await drawn(v);
      assert.equal(end.names.at(-1), v.names.at(-1));
      assertRun(end.names, v.names, 'end');
      assert.ok(end.scrollTop + end.clientHeight >= end.scrollHeight - 1, 'scrolled to the end');
      const last = h.page.locator(v.row, { has: h.page.locator(v.name, { hasText: v.names.at(-1) }) });
      const [box, scroller] = await Promise.all([last.boundingBox(), h.page.locator(v.scroller).boundingBox()]);
      assert.ok(box.y + box.height <= scroller.y + scroller.height + 1, 'the last row is inside the view');

      // A row drawn after scrolling answers its buttons.
      if (v.command) {
        const index = v.names.length - 1;
        await last.getByRole('button', { name: v.button, exact: true }).click();
        const [cmd, args] = v.command;
        assert.deepEqual((await argsOf(h, cmd, 1)).at(-1), args(index));
      }
      await h.screenshot(`long-list-${v.view.replace(/[^a-z]+/g, '-')}.png`);
    });
  }

  it('grid view: each drawn row of cells starts at the first column', async () => {
    h = await openSignedIn({ responses: { cloud_list: { value: { breadcrumbs: [], folders: FOLDERS, files: FILES } } } });
    await waitFor(h, '.cloud-name', ENTRY_NAMES[0]);
    await VIEWS[1].show();
    for (const where of [0, 0.37, 0.81, 'end']) {
      await scrollTo(VIEWS[1], where);
      await covered(VIEWS[1]);
      const cells = await h.page.locator('.cloud-grid > .grid-cell').evaluateAll((els) =>
        els.map((el) => ({ name: el.querySelector('.grid-name').textContent, x: Math.round(el.getBoundingClientRect().left) })),
      );
      const columns = new Set(cells.map((c) => c.x)).size;
      const firstX = Math.min(...cells.map((c) => c.x));
      for (const c of cells) {
        const index = ENTRY_NAMES.indexOf(c.name);
        assert.equal(index % columns === 0, c.x === firstX, `${where}: ${c.name} in the right column of ${columns}`);
      }
    }
  });
});

describe('a long folder of pictures in the grid', () => {
  const PICTURES = FILES.map((f) => ({ ...f, name: f.name.replace(/\.pdf$/, '.jpg') }));
  const NAMES = [...FOLDERS.map((f) => f.name), ...PICTURES.map((f) => f.name)];
  const GRID = VIEWS[1];
  const THUMB = `data:image/svg+xml,${encodeURIComponent('<svg xmlns="http://www.w3.org/2000/svg" width="40" height="30"><rect width="40" height="30" fill="#3ddc97"/></svg>')}`;
  // How the thumbnail of file number n fails, if it does: its address cannot
  // be had, or what the address gives is no picture (the page's server
  // answers unknown paths with index.html).
  const FAILURES = { 3: 'error', 7: 'no picture' };
  const failureOf = (n) => FAILURES[n % 10];

  // Answers thumb_url by the file's number: an address that loads, an error,
  // or an address of something that is no picture.
  const answerThumbs = () =>
    h.page.evaluate(
      ([thumb, failures]) =>
        window.__stub.respond('thumb_url', ({ fileId }) => {
          const failure = failures[Number(fileId.slice(1)) % 10];
          if (failure === 'error') return { error: '未登录' };
          if (failure === 'no picture') return { value: `/missing/${fileId}.png` };
          return { value: thumb };
        }),
      [THUMB, FAILURES],
    );

  // Waits until every picture cell in the grid's visible part shows its
  // loaded thumbnail, or the type icon where its thumbnail fails.
  const thumbnailsInView = () =>
    h.page.waitForFunction((failures) => {
      const grid = document.querySelector('.cloud-grid').getBoundingClientRect();
      const inView = [...document.querySelectorAll('.cloud-grid > .grid-cell:not(.folder)')].filter((c) => {
        const r = c.getBoundingClientRect();
        return r.bottom > grid.top && r.top < grid.bottom;
      });
      return (
        inView.length > 0 &&
        inView.every((c) => {
          const n = Number(c.querySelector('.grid-name').textContent.match(/(\d+)\.jpg$/)[1]);
          if (failures[n % 10]) {
            return c.querySelector('img.grid-thumb') === null && c.querySelector('img[src="/icons/jpg.svg"]') !== null;
          }
          const img = c.querySelector('img.grid-thumb');
          return img !== null && img.complete && img.naturalWidth > 0;
        })
      );
    }, FAILURES);
  // Indexes (in drawing order) of the cells in the document, and of the
  // files whose thumbnail address was asked for.
  const drawnIndexes = async () => (await h.page.locator('.cloud-grid .grid-name').allTextContents()).map((n) => NAMES.indexOf(n));
  const askedIndexes = async () => (await argsOf(h, 'thumb_url')).map((a) => FOLDERS.length + Number(a.fileId.slice(1)));
  // The thumbnail shown in each drawn picture cell whose thumbnail fails:
  // none may show one.
  const failedWithThumb = () =>
    h.page.evaluate(
      (failures) =>
        [...document.querySelectorAll('.cloud-grid > .grid-cell:not(.folder)')]
          .filter((c) => failures[Number(c.querySelector('.grid-name').textContent.match(/(\d+)\.jpg$/)[1]) % 10])
          .filter((c) => c.querySelector('img.grid-thumb') !== null)
          .map((c) => c.querySelector('.grid-name').textContent),
      FAILURES,
    );

  it(`asks for the thumbnails of drawn cells only, at the top and after a jump, of ${N} pictures`, async () => {
    h = await openSignedIn({
      responses: { cloud_list: { value: { breadcrumbs: [], folders: FOLDERS, files: PICTURES } } },
    });
    await answerThumbs();
    await waitFor(h, '.cloud-name', NAMES[0]);
    await GRID.show();
    await thumbnailsInView();
    assert.deepEqual(await failedWithThumb(), [], 'a failed thumbnail shows the type icon');
    // What was asked for lies among the cells drawn, give or take the cells
    // of one screen: rows are drawn at a guessed height until one is measured.
    const top = await drawnIndexes();
    const screen = top.length;
    const askedTop = await askedIndexes();
    assert.ok(
      askedTop.length > 0 && askedTop.every((i) => i <= top.at(-1) + screen),
      `asked ${askedTop.length} up to ${Math.max(...askedTop)}, drawn up to ${top.at(-1)}`,
    );
    assert.equal(new Set(askedTop).size, askedTop.length, 'each address is asked for once');

    await scrollTo(GRID, 0.5);
    await covered(GRID);
    await thumbnailsInView();
    assert.deepEqual(await failedWithThumb(), [], 'a failed thumbnail shows the type icon after the jump');
    const middle = await drawnIndexes();
    const askedMiddle = (await askedIndexes()).slice(askedTop.length);
    assert.ok(middle[0] > N * 0.3, `middle starts at ${middle[0]}`);
    // So does what the jump asked for.
    const near = (i) => i >= middle[0] - screen && i <= middle.at(-1) + screen;
    assert.ok(
      askedMiddle.length > 0 && askedMiddle.every(near),
      `asked ${askedMiddle.length} from ${Math.min(...askedMiddle)} to ${Math.max(...askedMiddle)}, drawn ${middle[0]} to ${middle.at(-1)}`,
    );
    assert.ok((await askedIndexes()).length <= top.length + 3 * screen, 'nothing asked for the cells far off screen');
    await h.screenshot('long-list-grid-pictures.png');
  });
});
