// Helpers for the page tests of the signed-in screens: a signed-in page with
// a cloud listing, scripted browser dialogs and small waits.
import { openPage, signedIn } from './harness.js';

export const EVIL = '<img src=x onerror=alert(1)>';
// A name inside a plain-text dialog message, between the marks that isolate
// its writing direction from the words around it.
export const iso = (name) => `\u2068${name}\u2069`;
export const EMPTY_LISTING = { breadcrumbs: [], folders: [], files: [] };

// Opens the page signed in; the cloud tab asks for a listing at once.
// `path` is the address opened, under the page's origin.
export async function openSignedIn({ responses = {}, session = {}, path } = {}) {
  const h = await openPage({
    path,
    responses: {
      get_session: { value: signedIn(session) },
      list_devices: { value: [] },
      cloud_list: { value: EMPTY_LISTING },
      usage: { value: { used: 0, quota: 0 } },
      ...responses,
    },
  });
  await h.page.locator('.main').waitFor();
  return h;
}

export const waitFor = (h, sel, hasText) =>
  h.page.locator(sel, hasText === undefined ? {} : { hasText }).first().waitFor();
export const waitGone = (h, sel, hasText) =>
  h.page.locator(sel, hasText === undefined ? {} : { hasText }).first().waitFor({ state: 'detached' });
export const texts = (h, sel) => h.page.locator(sel).allTextContents();
export const tab = (h, label) => h.page.locator('.main-tabs .tab', { hasText: label }).first();

// Waits until `cmd` has been called `count` times and returns the argument
// objects of all its calls.
export async function argsOf(h, cmd, count) {
  if (count !== undefined) {
    await h.page.waitForFunction(([c, n]) => window.__stub.calls.filter((x) => x.cmd === c).length >= n, [cmd, count]);
  }
  return (await h.calls(cmd)).map((c) => c.args);
}

// Replaces alert, confirm and prompt by scripted answers, taken in order by
// confirm and prompt (false and null once they run out); every dialog is
// recorded as {kind, message, def}, `def` being the prompt's default text
// when one is given. A later call sets new answers and keeps the record.
export async function scriptDialogs(h, answers = []) {
  await h.page.evaluate((list) => {
    const queue = list.slice();
    window.__dialogs = window.__dialogs || [];
    const record = (kind, args) => {
      const entry = { kind, message: args[0] };
      if (args.length > 1) entry.def = args[1];
      window.__dialogs.push(entry);
    };
    window.alert = (...args) => record('alert', args);
    window.confirm = (...args) => {
      record('confirm', args);
      return queue.length ? queue.shift() === true : false;
    };
    window.prompt = (...args) => {
      record('prompt', args);
      return queue.length ? queue.shift() : null;
    };
  }, answers);
}

export const dialogs = (h) => h.page.evaluate(() => window.__dialogs);

// What reaches past the window or spills out of its box, as short
// descriptions (none when the layout holds):
// - an element or a line of text whose visible part (what the boxes that clip
//   it leave of it) lies outside the viewport;
// - a line of text that leaves its element's box without being clipped;
// - a box that scrolls sideways, and a page that scrolls at all;
// - a button whose text wraps onto a second line.
export function layoutFaults(h) {
  return h.page.evaluate(() => {
    const vw = document.documentElement.clientWidth;
    const vh = document.documentElement.clientHeight;
    const faults = [];
    const name = (el) =>
      el.tagName.toLowerCase() + (typeof el.className === 'string' && el.className ? `.${el.className.trim().split(/\s+/).join('.')}` : '');
    const path = (el) => {
      const names = [];
      for (let e = el; e && e !== document.body && names.length < 3; e = e.parentElement) names.unshift(name(e));
      return names.join(' > ');
    };
    const round = (r) => [r.left, r.top, r.right, r.bottom].map(Math.round).join(',');
    // The rectangle left visible by `from` and its ancestors that clip.
    const clipFrom = (from) => {
      const c = { left: -Infinity, top: -Infinity, right: Infinity, bottom: Infinity };
      for (let a = from; a && a !== document.documentElement; a = a.parentElement) {
        const cs = getComputedStyle(a);
        const b = a.getBoundingClientRect();
        if (cs.overflowX !== 'visible') {
          c.left = Math.max(c.left, b.left);
          c.right = Math.min(c.right, b.right);
        }
        if (cs.overflowY !== 'visible') {
          c.top = Math.max(c.top, b.top);
          c.bottom = Math.min(c.bottom, b.bottom);
        }
        if (cs.position === 'fixed') break; // boxes above a fixed one do not clip it
      }
      return c;
    };
    const cut = (r, c) => ({
      left: Math.max(r.left, c.left),
      top: Math.max(r.top, c.top),
      right: Math.min(r.right, c.right),
      bottom: Math.min(r.bottom, c.bottom),
    });
    const shown = (r) => r.right - r.left > 0.5 && r.bottom - r.top > 0.5;
    const outsideViewport = (r) => r.left < -0.5 || r.top < -0.5 || r.right > vw + 0.5 || r.bottom > vh + 0.5;

    for (const el of document.body.querySelectorAll('*')) {
      if (el.closest('svg') && el.tagName.toLowerCase() !== 'svg') continue;
      const own = el.getBoundingClientRect();
      const fixed = getComputedStyle(el).position === 'fixed';
      const seen = cut(own, fixed ? { left: -Infinity, top: -Infinity, right: Infinity, bottom: Infinity } : clipFrom(el.parentElement));
      if (shown(seen) && outsideViewport(seen)) faults.push(`${path(el)} reaches ${round(seen)}`);
      const cs = getComputedStyle(el);
      if ((cs.overflowX === 'auto' || cs.overflowX === 'scroll') && el.scrollWidth > el.clientWidth + 1) {
        faults.push(`${path(el)} scrolls sideways (${el.scrollWidth} > ${el.clientWidth})`);
      }
    }

    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    const range = document.createRange();
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (!node.textContent.trim()) continue;
      const parent = node.parentElement;
      if (parent.closest('svg')) continue;
      const box = parent.getBoundingClientRect();
      const clip = clipFrom(parent);
      range.selectNodeContents(node);
      for (const line of range.getClientRects()) {
        const seen = cut(line, clip);
        if (!shown(seen)) continue;
        const what = `text "${node.textContent.slice(0, 12)}…" in ${path(parent)}`;
        if (outsideViewport(seen)) faults.push(`${what} reaches ${round(seen)}`);
        else if (seen.left < box.left - 1 || seen.right > box.right + 1 || seen.top < box.top - 1 || seen.bottom > box.bottom + 1) {
          faults.push(`${what} spills out of its box to ${round(seen)}`);
        }
      }
    }

    // Buttons never wrap.
    for (const button of document.body.querySelectorAll('button')) {
      range.selectNodeContents(button);
      const rects = [...range.getClientRects()].filter((r) => r.width > 0.5).sort((x, y) => x.top - y.top);
      let lines = 0;
      let bottom = -Infinity;
      for (const r of rects) {
        if (r.top >= bottom - 1) lines += 1;
        bottom = Math.max(bottom, r.bottom);
      }
      if (lines > 1) faults.push(`${path(button)} "${button.textContent.slice(0, 12)}" wraps onto ${lines} lines`);
    }

    const page = document.scrollingElement;
    if (page.scrollWidth > vw || page.scrollHeight > vh) faults.push(`the page scrolls (${page.scrollWidth}×${page.scrollHeight})`);
    return [...new Set(faults)].slice(0, 20);
  });
}

// Elements inside the first match of `sel` that a person cannot see whole
// where they stand: cut by a box that clips them (a scrolled column, the
// card) or by the window's edges. None when everything is in sight.
export function cutOff(h, sel) {
  return h.page.evaluate((s) => {
    const vw = document.documentElement.clientWidth;
    const vh = document.documentElement.clientHeight;
    const cut = [];
    const name = (el) =>
      el.tagName.toLowerCase() + (typeof el.className === 'string' && el.className ? `.${el.className.trim().split(/\s+/).join('.')}` : '');
    for (const el of document.querySelector(s).querySelectorAll('*')) {
      if (el.closest('svg') && el.tagName.toLowerCase() !== 'svg') continue;
      const r = el.getBoundingClientRect();
      if (r.width < 0.5 || r.height < 0.5) continue;
      const view = { left: 0, top: 0, right: vw, bottom: vh };
      for (let a = el.parentElement; a && a !== document.documentElement; a = a.parentElement) {
        const cs = getComputedStyle(a);
        if (cs.overflowX === 'visible' && cs.overflowY === 'visible') continue;
        // The box's inside, without its border.
        const b = a.getBoundingClientRect();
        const left = b.left + a.clientLeft;
        const top = b.top + a.clientTop;
        view.left = Math.max(view.left, left);
        view.top = Math.max(view.top, top);
        view.right = Math.min(view.right, left + a.clientWidth);
        view.bottom = Math.min(view.bottom, top + a.clientHeight);
      }
      if (r.left < view.left - 0.5 || r.top < view.top - 0.5 || r.right > view.right + 0.5 || r.bottom > view.bottom + 0.5) {
        cut.push(`${name(el)} at ${[r.left, r.top, r.right, r.bottom].map(Math.round).join(',')} is cut to ${[view.left, view.top, view.right, view.bottom].map(Math.round).join(',')}`);
      }
    }
    return cut.slice(0, 20);
  }, sel);
}

// Where the characters of `want` stand where it first occurs in the text of
// the first element matching `sel` (with `containing`, of the first such
// element whose text holds `want`): [line, left edge] of each, rounded to
// whole pixels, a line being its top (a long text wraps onto further lines);
// null when no element matches.
export function charBoxes(h, sel, want, { containing = false } = {}) {
  return h.page.evaluate(
    ([s, f, c]) => {
      const el = c
        ? [...document.querySelectorAll(s)].find((e) => e.textContent.includes(f))
        : document.querySelector(s);
      if (!el) return null;
      const nodes = [];
      const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
      for (let n = walker.nextNode(); n; n = walker.nextNode()) nodes.push(n);
      const text = nodes.map((n) => n.textContent).join('');
      const at = text.indexOf(f);
      if (at < 0) throw new Error(`"${f}" is not in "${text}"`);
      const boxes = [];
      const range = document.createRange();
      for (let i = at; i < at + f.length; i += 1) {
        let offset = i;
        let node = nodes[0];
        for (const n of nodes) {
          node = n;
          if (offset < n.textContent.length) break;
          offset -= n.textContent.length;
        }
        range.setStart(node, offset);
        range.setEnd(node, offset + 1);
        const box = range.getBoundingClientRect();
        boxes.push([Math.round(box.top), Math.round(box.left)]);
      }
      return boxes;
    },
    [sel, want, containing],
  );
}

// The left edges of the characters of `following` where it first occurs in
// the text of the first element matching `sel`: left to right, they rise.
export async function charLefts(h, sel, following) {
  return (await charBoxes(h, sel, following)).map(([, left]) => left);
}
