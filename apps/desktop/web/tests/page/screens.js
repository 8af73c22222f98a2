// Helpers for the page tests of the signed-in screens: a signed-in page with
// a cloud listing, scripted browser dialogs and small waits.
import { openPage, signedIn } from './harness.js';

export const EVIL = '<img src=x onerror=alert(1)>';
export const EMPTY_LISTING = { breadcrumbs: [], folders: [], files: [] };

// Opens the page signed in; the cloud tab asks for a listing at once.
export async function openSignedIn({ responses = {}, session = {} } = {}) {
  const h = await openPage({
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
