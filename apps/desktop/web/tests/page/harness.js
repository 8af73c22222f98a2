// Page-test harness: serves the production bundle from the dist folder on a
// loopback port, drives Debian's Chromium headless through playwright-core,
// and opens the page with the stand-in bridge (bridge-stub.js) installed.
//
//   const h = await openPage({responses: {get_session: {value: {...}}}});
//   await h.page.getByText('登录').click();
//   await h.calls('send_login_code');       // [{cmd, args}, ...]
//   await h.emit('send-complete', {...});
//   await h.page.clock.runFor(5000);         // the page's timers are faked
//   h.problems                                // page errors, dialogs, uncaught
//
// Environment: TESSARO_WEB_DIST_DIR (default ../../dist), TESSARO_SCREENSHOT_DIR
// (default ../../../../../build/screenshots), CHROMIUM (default /usr/bin/chromium).
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { mkdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, extname, join, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { installBridgeStub } from './bridge-stub.js';

const here = dirname(fileURLToPath(import.meta.url));
export const distDir = resolve(process.env.TESSARO_WEB_DIST_DIR || join(here, '..', '..', 'dist'));
export const screenshotDir = resolve(
  process.env.TESSARO_SCREENSHOT_DIR || join(here, '..', '..', '..', '..', '..', 'build', 'screenshots'),
);
export const DEFAULT_SERVER_URL = process.env.PARLANEO_DEFAULT_SERVER_URL || 'https://cloud.tessaro.app';
export const TIME_ZONE = 'Asia/Shanghai';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.svg': 'image/svg+xml',
};

// Static server for the dist folder; unknown paths get index.html.
function serve(root) {
  const server = createServer((req, res) => {
    let path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    if (path === '/') path = '/index.html';
    let file = normalize(join(root, path));
    if (!file.startsWith(root)) file = join(root, 'index.html');
    try {
      if (!statSync(file).isFile()) throw new Error('not a file');
    } catch {
      file = join(root, 'index.html');
    }
    res.writeHead(200, { 'content-type': TYPES[extname(file)] || 'application/octet-stream' });
    res.end(readFileSync(file));
  });
  return new Promise((ok) => server.listen(0, '127.0.0.1', () => ok(server)));
}

let shared = null;

async function start() {
  statSync(join(distDir, 'index.html')); // fails early without a build
  const server = await serve(distDir);
  // launch() gives the browser a fresh temporary --user-data-dir of its own.
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  return { server, browser, base: `http://127.0.0.1:${server.address().port}` };
}

// The shared browser and server, started on first use.
export async function environment() {
  if (!shared) shared = start();
  return shared;
}

export async function closeEnvironment() {
  if (!shared) return;
  const env = await shared;
  shared = null;
  await env.browser.close();
  await new Promise((ok) => env.server.close(ok));
}

export const SIGNED_OUT = { logged_in: false, user: null, server_url: DEFAULT_SERVER_URL, device_name: '测试机' };
export const signedIn = (over = {}) => ({
  logged_in: true,
  user: { id: 'u1', email: 'me@example.com', display_name: null, verified: true, created_at: '2024-01-01T00:00:00Z' },
  server_url: DEFAULT_SERVER_URL,
  device_name: '测试机',
  ...over,
});

// Opens the page in a fresh browser context with the stand-in bridge and a
// fake clock. `responses` are the stub's response specs (bridge-stub.js).
export async function openPage({ responses = {}, clock = true } = {}) {
  const env = await environment();
  const context = await env.browser.newContext({
    timezoneId: TIME_ZONE,
    viewport: { width: 960, height: 680 },
    locale: 'zh-CN',
  });
  const page = await context.newPage();
  page.setDefaultTimeout(15000); // generous: the machine may be busy building
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (m) => {
    if (/Uncaught/i.test(m.text())) problems.push(`console: ${m.text()}`);
  });
  page.on('dialog', (d) => {
    problems.push(`dialog: ${d.type()} ${d.message()}`);
    d.dismiss().catch(() => {});
  });
  await page.addInitScript(installBridgeStub, {
    responses: {
      get_session: { value: SIGNED_OUT },
      qr_login_start: { value: qr('q1') },
      list_devices: { value: [] },
      ...responses,
    },
  });
  if (clock) {
    // The page's clock stands still; tests move it with tick().
    const start = new Date('2025-06-01T08:00:00Z').getTime();
    // The clock runs from its installation until it is paused: the pause lies
    // far enough ahead that a busy machine does not pass it in between (it
    // did pass a pause one second ahead).
    await page.clock.install({ time: start });
    await page.clock.pauseAt(start + 10 * 60 * 1000);
  }
  await page.goto(`${env.base}/`);

  const h = {
    page,
    context,
    problems,
    calls: (cmd) => page.evaluate((c) => window.__stub.calls.filter((x) => !c || x.cmd === c), cmd ?? null),
    callIndexes: (cmd) =>
      page.evaluate((c) => window.__stub.calls.flatMap((x, i) => (x.cmd === c ? [i] : [])), cmd),
    respond: (cmd, spec) => page.evaluate(([c, s]) => window.__stub.respond(c, s), [cmd, spec]),
    settle: (index, spec) => page.evaluate(([i, s]) => window.__stub.settle(i, s), [index, spec]),
    emit: (event, payload) => page.evaluate(([e, p]) => window.__stub.emit(e, p), [event, payload ?? null]),
    listeners: () => page.evaluate(() => window.__stub.listeners()),
    // Runs the fake clock forward and lets answers and renders settle.
    tick: async (ms) => {
      await page.clock.runFor(ms);
    },
    // Two turns of the page's task queue: answers already given have been
    // handled and drawn, also those that change nothing on screen.
    settled: () =>
      page.evaluate(async () => {
        for (let i = 0; i < 2; i += 1) {
          await new Promise((resolve) => {
            const channel = new MessageChannel();
            channel.port1.onmessage = resolve;
            channel.port2.postMessage(0);
          });
        }
      }),
    screenshot: async (name) => {
      mkdirSync(screenshotDir, { recursive: true });
      await page.screenshot({ path: join(screenshotDir, name) });
    },
    close: () => context.close(),
  };
  return h;
}

// A small QR answer as the native side gives it: a complete SVG document.
// Closes a page that a test opened (none: nothing to do) and fails the test
// when the page raised errors, opened dialogs or left rejections uncaught.
export async function closeChecked(opened) {
  const problems = opened?.problems ?? [];
  await opened?.close();
  assert.deepEqual(problems, [], 'the page raised errors, dialogs or uncaught rejections');
}

export function qr(id, colour = '#000') {
  return {
    qr_id: id,
    svg:
      '<?xml version="1.0" encoding="UTF-8"?>\n' +
      `<svg xmlns="http://www.w3.org/2000/svg" data-qr="${id}" viewBox="0 0 29 29" width="180" height="180">` +
      '<rect width="29" height="29" fill="#fff"/>' +
      `<path d="M0 0h7v7h-7zM22 0h7v7h-7zM0 22h7v7h-7zM9 9h3v3h-3zM14 12h5v2h-5zM12 18h4v4h-4z" fill="${colour}"/></svg>`,
  };
}
