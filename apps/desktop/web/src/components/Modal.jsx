// A dialog of the page: a box over a mask that covers the window, named by
// its heading. A click on the mask or the Escape key closes it, as the
// browser's own dialogs close on Escape; a click only counts when it both
// starts and ends on the mask, so that selecting text in the box and letting
// go over the mask leaves it open. While it is open the focus is inside it,
// and it goes back to where it was when the dialog closes.
import { useEffect, useId, useLayoutEffect, useRef } from 'react';

const FOCUSABLE = 'button:not([disabled]), [href], input:not([disabled]), select, textarea, [tabindex]:not([tabindex="-1"])';

export default function Modal({ title, onClose, children }) {
  // The latest handler, so that the key listener is added once per dialog.
  const close = useRef(onClose);
  close.current = onClose;
  const box = useRef(null);
  // Whether the press of the click under way began, and ended, on the mask
  // itself (a click goes to the nearest element holding both ends).
  const pressedOnMask = useRef(false);
  const releasedOnMask = useRef(false);
  const titleId = useId();

  useEffect(() => {
    const onKeyDown = (e) => {
      // An Escape that ends an input method's composition is the input's.
      if (e.key !== 'Escape' || e.isComposing) return;
      e.preventDefault();
      close.current();
    };
    window.addEventListener('keydown', onKeyDown);
    return () => window.removeEventListener('keydown', onKeyDown);
  }, []);

  // Into the dialog's first control (its box when it has none) on opening;
  // back to the element that had the focus on closing, if it is still there.
  useLayoutEffect(() => {
    const before = document.activeElement;
    const target = box.current.querySelector(FOCUSABLE) ?? box.current;
    target.focus();
    return () => {
      if (before instanceof HTMLElement && before.isConnected) before.focus();
    };
  }, []);

  return (
    <div
      className="modal-mask"
      onMouseDown={(e) => {
        pressedOnMask.current = e.target === e.currentTarget;
      }}
      onMouseUp={(e) => {
        releasedOnMask.current = e.target === e.currentTarget;
      }}
      onClick={(e) => {
        const onMask = pressedOnMask.current && releasedOnMask.current && e.target === e.currentTarget;
        pressedOnMask.current = false;
        releasedOnMask.current = false;
        if (onMask) onClose();
      }}
    >
      <div className="modal" role="dialog" aria-modal="true" aria-labelledby={titleId} tabIndex={-1} ref={box}>
        <h3 id={titleId}>{title}</h3>
        {children}
      </div>
    </div>
  );
}
