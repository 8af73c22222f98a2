// @vitest-environment jsdom
// Subscriptions and timers that outlive a component: a component that goes
// away before its subscriptions or answers arrive still ends them.
import { act, cleanup, render } from '@testing-library/react';
import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import AppRoot from './AppRoot.jsx';
import LoginScreen from './components/LoginScreen.jsx';

// A transport whose answers the test releases by hand.
function installManualTransport() {
  const calls = [];
  window.webkit = {
    messageHandlers: {
      tessaro: {
        postMessage(text) {
          const msg = JSON.parse(text);
          return new Promise((resolve) => calls.push({ ...msg, resolve }));
        },
      },
    },
  };
  return calls;
}

let calls;
beforeEach(() => {
  vi.useFakeTimers();
  calls = installManualTransport();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  delete window.webkit;
});

const named = (cmd) => calls.filter((c) => c.cmd === cmd);
const flush = () => act(async () => {});

it('the root ends subscriptions that are confirmed only after it unmounted', async () => {
  const view = render(<AppRoot />);
  await flush();
  const listens = named('plugin:event|listen');
  expect(listens).toHaveLength(12);
  view.unmount();
  listens.forEach((c, i) => c.resolve({ ok: true, value: 500 + i }));
  await flush();
  const unlistens = named('plugin:event|unlisten').map((c) => c.args);
  expect(unlistens).toHaveLength(12);
  expect(unlistens.map((a) => a.eventId).sort()).toStrictEqual(listens.map((_, i) => 500 + i));
  for (const a of unlistens) expect(a.event).toBe(listens[a.eventId - 500].args.event);
});

it('a QR answer that arrives after the login screen left starts no timers', async () => {
  const view = render(<LoginScreen initialServer="https://s.example" onLoggedIn={() => {}} />);
  await flush();
  const [start] = named('qr_login_start');
  view.unmount();
  start.resolve({ ok: true, value: { qr_id: 'q1', svg: '<svg></svg>' } });
  await flush();
  await act(async () => vi.advanceTimersByTime(10000));
  expect(named('qr_login_poll')).toHaveLength(0);
  expect(vi.getTimerCount()).toBe(0);
});
