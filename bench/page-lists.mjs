// Long lists in the page: the built page (build/web/dist) in headless
// Chromium with the stand-in bridge of the page tests, which answers a folder
// or a history of N entries. Figures, in the page's own clock:
//   answer -> rows  from the moment the held answer is handed to the page
//                   to the first frame after its rows are in the document;
//   tab click       from a click on the "传输" tab, with the long list shown,
//                   to the first frame after the transfer pane is drawn;
//   scroll          from setting the list's scroll position to its middle
//                   (a jump), or 200 px further (a step, as a turn of the
//                   mouse wheel does), to the first frame in which rows cover
//                   the list's centre; the step is the median of ten.
// Baseline in the same run: the same rows (the markup of one drawn row,
// repeated) put into the document with one innerHTML assignment, to the first
// frame after it; that is what drawing every row costs the browser itself.
// Usage: node bench/page-lists.mjs [RUNS]   (TESSARO_WEB_DIST_DIR, SIZES)
import { environment, closeEnvironment, openPage, signedIn } from '../apps/desktop/web/tests/page/harness.js';

const runs = Number(process.argv[2] || process.env.RUNS || 3);
const sizes = (process.env.SIZES || '10000,50000').split(',').map(Number);

// Helpers installed into the page before it loads.
function pageHelpers() {
  // Resolves with the time of the first frame after `ready()` holds, checked
  // after every change of the document.
  window.__frameAfter = (ready) =>
    new Promise((resolve) => {
      const done = () =>
        requestAnimationFrame(() => {
          const channel = new MessageChannel();
          channel.port1.onmessage = () => resolve(performance.now());
          channel.port2.postMessage(0);
        });
      if (ready()) return done();
      const observer = new MutationObserver(() => {
        if (!ready()) return;
        observer.disconnect();
        done();
      });
      observer.observe(document.body, { childList: true, subtree: true, characterData: true });
    });
  window.__listing = (n) => {
    const kinds = ['pdf', 'docx', 'txt', 'zip', 'mp4', 'xlsx'];
    const files = [];
    for (let i = 0; i < n; i += 1) {
      files.push({
        id: `f${i}`,
        name: `季度报告-${String(i).padStart(6, '0')}.${kinds[i % kinds.length]}`,
        size_bytes: 1024 * (i + 1),
        created_at: '2024-03-05T07:08:59Z',
      });
    }
    return { breadcrumbs: [], folders: [{ id: 'd1', name: '文档' }], files };
  };
  window.__transfers = (n) => {
    const rows = [];
    for (let i = 0; i < n; i += 1) {
      rows.push({
        id: `t${i}`,
        file_name: `照片-${String(i).padStart(6, '0')}.jpg`,
        size_bytes: 2048 * (i + 1),
        created_at: '2024-03-05T07:08:59Z',
        sender_device_name: '书房电脑',
        path_kind: i % 2 ? 'lan_direct' : 'relay',
        file_status: 'archived',
      });
    }
    return rows;
  };
}

async function open(responses) {
  const h = await openPage({
    clock: false,
    responses: { get_session: { value: signedIn() }, usage: { value: { used: 1, quota: 2 } }, ...responses },
  });
  await h.page.evaluate(pageHelpers);
  await h.page.locator('.main').waitFor();
  return h;
}

// Settles the latest held call of `cmd` with the answer that `make(n)` builds
// in the page, and returns the time until `rowSel` is drawn.
async function answerToRows(h, cmd, make, n, rowSel) {
  await h.page.waitForFunction((c) => window.__stub.held().some((i) => window.__stub.calls[i].cmd === c), cmd);
  return h.page.evaluate(
    async ([c, m, count, sel]) => {
      const index = window.__stub.held().filter((i) => window.__stub.calls[i].cmd === c).at(-1);
      const value = window[m](count);
      const t0 = performance.now();
      window.__stub.settle(index, { value });
      const t1 = await window.__frameAfter(() => document.querySelector(sel) !== null);
      return t1 - t0;
    },
    [cmd, make, n, rowSel],
  );
}

const tabClick = (h) =>
  h.page.evaluate(async () => {
    const tab = [...document.querySelectorAll('.main-tabs .tab')].find((b) => b.textContent === '传输');
    const t0 = performance.now();
    tab.click();
    const t1 = await window.__frameAfter(() => document.querySelector('.transfer-pane') !== null);
    return t1 - t0;
  });

// Scrolls `scrollSel` to its middle; done when an element matching `rowSel`
// lies under one of nine points around the list's centre, 20 px apart (more
// than the gaps between rows and cells). Gives up after 20 s.
const scrollAnswer = (h, scrollSel, rowSel, step = 0) =>
  h.page.evaluate(
    async ([s, r, by]) => {
      const list = document.querySelector(s);
      const box = list.getBoundingClientRect();
      const points = [];
      for (const dx of [-20, 0, 20]) {
        for (const dy of [-20, 0, 20]) points.push([box.left + box.width / 2 + dx, box.top + box.height / 2 + dy]);
      }
      const covered = () => points.some(([x, y]) => document.elementFromPoint(x, y)?.closest(r));
      const t0 = performance.now();
      list.scrollTop = by ? list.scrollTop + by : (list.scrollHeight - list.clientHeight) / 2;
      for (;;) {
        await new Promise((resolve) => requestAnimationFrame(resolve));
        if (covered()) break;
        if (performance.now() - t0 > 20000) return { ms: NaN, rows: document.querySelectorAll(r).length };
      }
      const t1 = await new Promise((resolve) => {
        const channel = new MessageChannel();
        channel.port1.onmessage = () => resolve(performance.now());
        channel.port2.postMessage(0);
      });
      return { ms: t1 - t0, rows: document.querySelectorAll(r).length };
    },
    [scrollSel, rowSel, step],
  );

// Ten steps of 200 px from where the list is; the median.
async function scrollSteps(h, scrollSel, rowSel) {
  const times = [];
  for (let i = 0; i < 10; i += 1) times.push((await scrollAnswer(h, scrollSel, rowSel, 200)).ms);
  times.sort((a, b) => a - b);
  return (times[4] + times[5]) / 2;
}

// The baseline: `n` copies of the markup of the first `rowSel` element put
// into a copy of its list with one innerHTML assignment.
const plainRows = (h, listSel, rowSel, n) =>
  h.page.evaluate(
    async ([l, r, count]) => {
      const list = document.querySelector(l);
      const markup = list.querySelector(r).outerHTML;
      const copy = list.cloneNode(false);
      list.replaceWith(copy);
      const html = markup.repeat(count);
      const t0 = performance.now();
      copy.innerHTML = html;
      const t1 = await window.__frameAfter(() => true);
      return t1 - t0;
    },
    [listSel, rowSel, n],
  );

function summary(values) {
  const v = [...values].sort((a, b) => a - b);
  const m = v.length % 2 ? v[(v.length - 1) / 2] : (v[v.length / 2 - 1] + v[v.length / 2]) / 2;
  return `median ${m.toFixed(0)} ms (min ${v[0].toFixed(0)}, max ${v.at(-1).toFixed(0)}, ${v.length} runs)`;
}

const figures = new Map();
const note = (name, ms) => {
  if (!figures.has(name)) figures.set(name, []);
  figures.get(name).push(ms);
};
let drawnRows = new Map();

async function folderList(n) {
  const h = await open({ cloud_list: { hold: true } });
  try {
    note(`folder ${n}, list: answer -> rows`, await answerToRows(h, 'cloud_list', '__listing', n, '.cloud-row'));
    const scroll = await scrollAnswer(h, '.cloud-list', '.cloud-row');
    note(`folder ${n}, list: scroll to the middle`, scroll.ms);
    note(`folder ${n}, list: scroll by 200 px`, await scrollSteps(h, '.cloud-list', '.cloud-row'));
    drawnRows.set(`folder ${n}, list`, scroll.rows);
    note(`folder ${n}, list: tab click`, await tabClick(h));
  } finally {
    await h.close();
  }
  const b = await open({ cloud_list: { hold: true } });
  try {
    await answerToRows(b, 'cloud_list', '__listing', 1, '.cloud-row:not(.folder)');
    note(`folder ${n}, list: baseline, ${n} rows by innerHTML`, await plainRows(b, '.cloud-list', '.cloud-row:not(.folder)', n));
  } finally {
    await b.close();
  }
}

async function folderGrid(n) {
  const h = await open({ cloud_list: [{ value: { breadcrumbs: [], folders: [], files: [] } }, { hold: true }] });
  try {
    await h.page.locator('.cloud-list .empty').waitFor();
    await h.page.getByRole('button', { name: '▦', exact: true }).click();
    note(`folder ${n}, grid: answer -> cells`, await answerToRows(h, 'cloud_list', '__listing', n, '.grid-cell:not(.folder)'));
    const scroll = await scrollAnswer(h, '.cloud-grid', '.grid-cell');
    note(`folder ${n}, grid: scroll to the middle`, scroll.ms);
    note(`folder ${n}, grid: scroll by 200 px`, await scrollSteps(h, '.cloud-grid', '.grid-cell'));
    drawnRows.set(`folder ${n}, grid`, scroll.rows);
    note(`folder ${n}, grid: tab click`, await tabClick(h));
  } finally {
    await h.close();
  }
}

async function history(n) {
  const h = await open({ list_transfers: { hold: true } });
  try {
    await h.page.locator('.main-tabs .tab', { hasText: '传输历史' }).click();
    note(`history ${n}: answer -> rows`, await answerToRows(h, 'list_transfers', '__transfers', n, '.history-item'));
    const scroll = await scrollAnswer(h, '.content', '.history-item');
    note(`history ${n}: scroll to the middle`, scroll.ms);
    note(`history ${n}: scroll by 200 px`, await scrollSteps(h, '.content', '.history-item'));
    drawnRows.set(`history ${n}`, scroll.rows);
    note(`history ${n}: tab click`, await tabClick(h));
  } finally {
    await h.close();
  }
}

await environment();
console.log(`load before: ${(await import('node:os')).loadavg().map((l) => l.toFixed(1)).join(' ')}`);
for (let run = 0; run < runs; run += 1) {
  for (const n of sizes) {
    await folderList(n);
    await folderGrid(n);
    await history(n);
  }
}
await closeEnvironment();
for (const [name, values] of figures) console.log(`${name}: ${summary(values)}`);
for (const [name, rows] of drawnRows) console.log(`${name}: ${rows} rows in the document after the scroll`);
console.log(`load after: ${(await import('node:os')).loadavg().map((l) => l.toFixed(1)).join(' ')}`);
