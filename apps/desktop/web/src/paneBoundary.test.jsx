// @vitest-environment jsdom
// A pane that throws while drawing shows a short error in its place and logs
// it; the top bar and the tabs keep working, and another tab starts afresh.
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import MainLayout from './components/MainLayout.jsx';

vi.mock('./components/CloudPane.jsx', () => ({
  default: () => {
    throw new Error('listing broke');
  },
}));

beforeEach(() => {
  // Every command answers null at once.
  window.webkit = { messageHandlers: { tessaro: { postMessage: () => Promise.resolve({ ok: true, value: null }) } } };
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  delete window.webkit;
});

const session = { logged_in: true, user: { email: 'me@example.com' }, server_url: 'https://s.example' };

it('keeps a failing pane inside the content area and logs the error', async () => {
  const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
  const onLogout = vi.fn();
  const { container } = render(
    <MainLayout session={session} devices={[]} jobs={[]} historyDirty={0} wsConnected onLogout={onLogout} />,
  );
  await act(async () => {});
  expect(container.querySelector('.content').textContent).toBe('此处内容无法显示：listing broke');
  expect(container.querySelector('.content .form-error')).not.toBeNull();
  expect(logged.mock.calls.some((args) => args.some((a) => a instanceof Error && a.message === 'listing broke'))).toBe(true);

  // The top bar and the tabs still answer.
  expect(container.querySelector('.me').textContent).toBe('me@example.com');
  fireEvent.click(screen.getByText('退出登录'));
  expect(onLogout).toHaveBeenCalledTimes(1);
  fireEvent.click(screen.getByText('传输'));
  expect(container.querySelector('.content .transfer-pane')).not.toBeNull();
  expect(container.querySelector('.content .form-error')).toBeNull();
  fireEvent.click(screen.getByText('传输历史'));
  await act(async () => {});
  expect(container.querySelector('.content .history-pane')).not.toBeNull();

  // Back on the failing tab the pane is tried again and fails again.
  fireEvent.click(screen.getByText('云盘'));
  expect(container.querySelector('.content').textContent).toBe('此处内容无法显示：listing broke');
});
