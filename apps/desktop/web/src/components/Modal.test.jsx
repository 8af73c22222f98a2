// @vitest-environment jsdom
// The page's dialogs close on Escape, as the browser's own dialogs do, and on
// a click that starts and ends outside their box; other keys, an Escape that
// ends an input method's composition, and a press that begins or ends inside
// the box leave them open. They are modal dialogs named by their heading, and
// they hold the focus while open.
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

// A share dialog opened by a button that does not take the focus, as the
// cloud pane opens it once the link has come.
function ShareOnDemand() {
  const [link, setLink] = useState(null);
  return (
    <>
      <span onClick={() => setLink({ base: 'https://s.example', code: 'c0de' })}>open</span>
      {link !== null ? <ShareLinkModal link={link} onClose={() => setLink(null)} /> : null}
    </>
  );
}

const open = () => {
  const onClose = vi.fn();
  render(<SharePane onClose={onClose} />);
  expect(screen.getByText(TITLE)).toBeTruthy();
  return onClose;
};

describe('the share dialog', () => {
  // [what happens, the key event, whether it closes]
  const keys = [
    ['Escape', { key: 'Escape' }, true],
    ['Escape held down', { key: 'Escape', repeat: true }, true],
    ['Enter', { key: 'Enter' }, false],
    ['a letter', { key: 'q' }, false],
    ['Escape ending a composition', { key: 'Escape', isComposing: true }, false],
  ];
  it.each(keys)('%s', (_, key, closes) => {
    const onClose = open();
    fireEvent.keyDown(document.body, key);
    expect(onClose).toHaveBeenCalledTimes(closes ? 1 : 0);
    expect(screen.queryByText(TITLE) === null).toBe(closes);
  });

  // A press of the mouse as the browser reports it: down and up where they
  // happen, the click on the nearest element that holds both.
  const mask = () => document.querySelector('.modal-mask');
  const link = () => document.querySelector('.share-url');
  const press = (down, up, clicked) => {
    fireEvent.mouseDown(down());
    fireEvent.mouseUp(up());
    fireEvent.click(clicked());
  };
  // [what happens, where the press goes down, where it goes up, the element
  //  clicked, whether it closes]
  const presses = [
    ['a click on the mask', mask, mask, mask, true],
    ['a click inside the box', link, link, link, false],
    ['selecting the link and letting go over the mask', link, mask, mask, false],
    ['pressing on the mask and letting go in the box', mask, link, mask, false],
  ];
  it.each(presses)('%s', (_, down, up, clicked, closes) => {
    const onClose = open();
    press(down, up, clicked);
    expect(onClose).toHaveBeenCalledTimes(closes ? 1 : 0);
    expect(screen.queryByText(TITLE) === null).toBe(closes);
  });

  it('a press that began in the box does not count for the next click', () => {
    const onClose = open();
    press(link, mask, mask);
    press(mask, mask, mask);
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('is a modal dialog named by its heading', () => {
    open();
    const dialog = screen.getByRole('dialog', { name: TITLE });
    expect(dialog.getAttribute('aria-modal')).toBe('true');
  });

  it('takes the focus on opening and gives it back on closing', () => {
    render(
      <>
        <button>分享</button>
        <ShareOnDemand />
      </>,
    );
    const opener = screen.getByText('分享');
    opener.focus();
    fireEvent.click(screen.getByText('open'));
    expect(screen.getByRole('dialog').contains(document.activeElement)).toBe(true);
    expect(document.activeElement.textContent).toBe('复制并关闭');
    fireEvent.keyDown(document.body, { key: 'Escape' });
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(document.activeElement).toBe(opener);
  });

  it('stops listening for Escape once closed', () => {
    const onClose = open();
    fireEvent.keyDown(document.body, { key: 'Escape' });
    fireEvent.keyDown(document.body, { key: 'Escape' });
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});
