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
//
// A folder of pictures in the grid view, where the stand-in bridge answers
// thumb_url as the window does (bench/run-window-answers measures it): a call
// alone THUMB_ROUND_TRIP_MS (0.5) after it was made, calls made together one
// every THUMB_SERVICE_MS (0.16), each with an address of its own on the
// page's server (a small PNG):
//   answer -> thumbnails   from the listing's answer to the first frame in
//                          which every picture cell in view shows its loaded
//                          thumbnail;
//   jump -> thumbnails     the same after setting the grid's scroll position
//                          to its middle;
// with the thumb_url calls made until then. Baseline: the thumbnails of the
// cells in view at new addresses, put into the document by one innerHTML
// assignment, to the first frame in which all are loaded. A figure that takes
// longer than THUMB_LIMIT_S (120) is given up on and reported as that limit.
// Usage: node bench/page-lists.mjs [RUNS]   (TESSARO_WEB_DIST_DIR, SIZES,
//        KINDS=list,grid,history,pictures)
import { environment, closeEnvironment, openPage, signedIn } from '../apps/desktop/web/tests/page/harness.js';

const runs = Number(process.argv[2] || process.env.RUNS || 3);
const sizes = (process.env.SIZES || '10000,50000').split(',').map(Number);
const kinds = new Set((process.env.KINDS || 'list,grid,history,pictures').split(','));
const thumbRoundTrip = Number(process.env.THUMB_ROUND_TRIP_MS || 0.5);
const thumbService = Number(process.env.THUMB_SERVICE_MS || 0.16);
const thumbLimitMs = Number(process.env.THUMB_LIMIT_S || 120) * 1000;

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
  // A folder's files: `n` of them, each named by `name(i)`.
  const folderFiles = (n, id, name) =>
    Array.from({ length: n }, (_, i) => ({
      id: `${id}${i}`,
      name: name(i),
      size_bytes: 1024 * (i + 1),
      created_at: '2024-03-05T07:08:59Z',
    }));
  const number = (i) => String(i).padStart(6, '0');
  window.__listing = (n) => {
    const kinds = ['pdf', 'docx', 'txt', 'zip', 'mp4', 'xlsx'];
    const files = folderFiles(n, 'f', (i) => `季度报告-${number(i)}.${kinds[i % kinds.length]}`);
    return { breadcrumbs: [], folders: [{ id: 'd1', name: '文档' }], files };
  };
  window.__pictures = (n) => ({
    breadcrumbs: [],
    folders: [],
    files: folderFiles(n, 'p', (i) => `照片-${number(i)}.jpg`),
  });
  // Answers thumb_url `latency` ms after a call, and calls that come
  // together one every `service` ms, in order, each in a task of its own
  // (timers cannot wait less than a millisecond).
  window.__answerThumbs = (latency, service) => {
    const queue = [];
    let lastDue = 0;
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      while (queue.length > 0 && queue[0].due <= performance.now()) queue.shift().answer();
      if (queue.length > 0) channel.port2.postMessage(0);
    };
    window.__stub.respond('thumb_url', (args) => {
      const due = Math.max(performance.now() + latency, lastDue + service);
      lastDue = due;
      return new Promise((resolve) => {
        queue.push({ due, answer: () => resolve({ value: `${location.origin}/thumbs/${args.fileId}.png` }) });
        if (queue.length === 1) channel.port2.postMessage(0);
      });
    });
  };
  window.__thumbCalls = () => window.__stub.calls.filter((c) => c.cmd === 'thumb_url').length;
  // The picture cells in the grid's visible part.
  window.__cellsInView = () => {
    const grid = document.querySelector('.cloud-grid').getBoundingClientRect();
    return [...document.querySelectorAll('.cloud-grid > .grid-cell:not(.folder)')].filter((c) => {
      const r = c.getBoundingClientRect();
      return r.bottom > grid.top && r.top < grid.bottom;
    });
  };
  const loaded = (img) => img !== null && img.complete && img.naturalWidth > 0;
  window.__thumbsInView = () => {
    const cells = window.__cellsInView();
    return cells.length > 0 && cells.every((c) => loaded(c.querySelector('img.grid-thumb')));
  };
  // Resolves with the time of the first frame after t0 in which `ready()`
  // holds, checked at every frame; null after `limit` ms.
  window.__framePoll = async (t0, ready, limit) => {
    for (;;) {
      await new Promise((resolve) => requestAnimationFrame(resolve));
      if (ready()) break;
      if (performance.now() - t0 > limit) return null;
    }
    return new Promise((resolve) => {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => resolve(performance.now());
      channel.port2.postMessage(0);
    });
  };
  window.__loadedAll = (root) => [...root.querySelectorAll('img')].every(loaded);
  window.__transfers = (n) => {
    const rows = [];
    for (let i = 0; i < n; i += 1) {
      rows.push({
        id: `t${i}`,
        file_name: `照片-${number(i)}.jpg`,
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

function summary(values, unit = ' ms') {
  const v = [...values].sort((a, b) => a - b);
  const m = v.length % 2 ? v[(v.length - 1) / 2] : (v[v.length / 2 - 1] + v[v.length / 2]) / 2;
  return `median ${m.toFixed(0)}${unit} (min ${v[0].toFixed(0)}, max ${v.at(-1).toFixed(0)}, ${v.length} runs)`;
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

// The listing's answer, then a jump to the middle, each to the frame with
// the thumbnails of the cells in view.
async function folderPictures(n) {
  const h = await open({ cloud_list: [{ value: { breadcrumbs: [], folders: [], files: [] } }, { hold: true }] });
  try {
    await h.page.evaluate(([latency, service]) => window.__answerThumbs(latency, service), [thumbRoundTrip, thumbService]);
    await h.page.locator('.cloud-list .empty').waitFor();
    await h.page.getByRole('button', { name: '▦', exact: true }).click();
    await h.page.waitForFunction(() => window.__stub.held().some((i) => window.__stub.calls[i].cmd === 'cloud_list'));
    const answer = await h.page.evaluate(
      async ([count, limit]) => {
        const index = window.__stub.held().filter((i) => window.__stub.calls[i].cmd === 'cloud_list').at(-1);
        const value = window.__pictures(count);
        const t0 = performance.now();
        window.__stub.settle(index, { value });
        const t1 = await window.__framePoll(t0, window.__thumbsInView, limit);
        return { ms: t1 === null ? limit : t1 - t0, calls: window.__thumbCalls(), cells: window.__cellsInView().length };
      },
      [n, thumbLimitMs],
    );
    note(`pictures ${n}, grid: answer -> thumbnails in view`, answer.ms);
    note(`pictures ${n}, grid: thumb_url calls until then`, answer.calls);
    const jump = await h.page.evaluate(async (limit) => {
      const grid = document.querySelector('.cloud-grid');
      const before = window.__thumbCalls();
      const t0 = performance.now();
      grid.scrollTop = (grid.scrollHeight - grid.clientHeight) / 2;
      const t1 = await window.__framePoll(t0, window.__thumbsInView, limit);
      return { ms: t1 === null ? limit : t1 - t0, calls: window.__thumbCalls() - before, cells: window.__cellsInView().length };
    }, thumbLimitMs);
    note(`pictures ${n}, grid: jump to the middle -> thumbnails in view`, jump.ms);
    note(`pictures ${n}, grid: thumb_url calls for the jump`, jump.calls);
    note(`pictures ${n}, grid: picture cells in view`, jump.cells);
    const plain = await h.page.evaluate(async ([run, limit]) => {
      const cells = window.__cellsInView();
      const grid = document.querySelector('.cloud-grid');
      const copy = grid.cloneNode(false);
      const html = cells
        .map((c, i) => {
          const cell = c.cloneNode(true);
          cell.querySelector('img').setAttribute('src', `/thumbs/plain-${run}-${i}.png`);
          return cell.outerHTML;
        })
        .join('');
      grid.replaceWith(copy);
      const t0 = performance.now();
      copy.innerHTML = html;
      const t1 = await window.__framePoll(t0, () => window.__loadedAll(copy), limit);
      return t1 === null ? limit : t1 - t0;
    }, [`${n}-${Math.random()}`, thumbLimitMs]);
    note(`pictures ${n}, grid: baseline, the thumbnails in view by innerHTML`, plain);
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
    if (kinds.has('list')) await folderList(n);
    if (kinds.has('grid')) await folderGrid(n);
    if (kinds.has('history')) await history(n);
    if (kinds.has('pictures')) await folderPictures(n);
  }
}
await closeEnvironment();
for (const [name, values] of figures) console.log(`${name}: ${summary(values, /calls|cells/.test(name) ? '' : ' ms')}`);
for (const [name, rows] of drawnRows) console.log(`${name}: ${rows} rows in the document after the scroll`);
console.log(`load after: ${(await import('node:os')).loadavg().map((l) => l.toFixed(1)).join(' ')}`);
