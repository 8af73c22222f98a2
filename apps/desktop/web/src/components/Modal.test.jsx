// @vitest-environment jsdom
// The page's dialogs close on Escape, as the browser's own dialogs do, and on
// a click outside their box; other keys, and an Escape that ends an input
// method's composition, leave them open.
import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import ShareLinkModal from './ShareLinkModal.jsx';

afterEach(cleanup);

const TITLE = '分享链接已创建';

// The share dialog as the cloud pane holds it: open while a link is set.
function SharePane({ onClose }) {
  const [link, setLink] = useState({ base: 'https://s.example', code: 'c0de' });
  const close = () => {
    onClose();
    setLink(null);
  };
  return link !== null ? <ShareLinkModal link={link} onClose={close} /> : null;
}

const open = () => {
  const onClose = vi.fn();
  render(<SharePane onClose={onClose} />);
  expect(screen.getByText(TITLE)).toBeTruthy();
  return onClose;
};

describe('the share dialog', () => {
  // [what happens, the key event (none: a click on the mask), whether it closes]
  const cases = [
    ['Escape', { key: 'Escape' }, true],
    ['Escape held down', { key: 'Escape', repeat: true }, true],
    ['a click outside the box', null, true],
    ['Enter', { key: 'Enter' }, false],
    ['a letter', { key: 'q' }, false],
    ['Escape ending a composition', { key: 'Escape', isComposing: true }, false],
  ];
  it.each(cases)('%s', (_, key, closes) => {
    const onClose = open();
    if (key) fireEvent.keyDown(document.body, key);
    else fireEvent.click(document.querySelector('.modal-mask'));
    expect(onClose).toHaveBeenCalledTimes(closes ? 1 : 0);
    expect(screen.queryByText(TITLE) === null).toBe(closes);
  });

  it('a click inside the box leaves it open', () => {
    const onClose = open();
    fireEvent.click(screen.getByText(TITLE));
    expect(onClose).not.toHaveBeenCalled();
  });

  it('stops listening for Escape once closed', () => {
    const onClose = open();
    fireEvent.keyDown(document.body, { key: 'Escape' });
    fireEvent.keyDown(document.body, { key: 'Escape' });
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});
