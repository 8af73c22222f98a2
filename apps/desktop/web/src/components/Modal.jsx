// A dialog of the page: a box over a mask that covers the window. A click on
// the mask or the Escape key closes it, as the browser's own dialogs close on
// Escape; clicks inside the box stay there.
import { useEffect, useRef } from 'react';

export default function Modal({ onClose, children }) {
  // The latest handler, so that the key listener is added once per dialog.
  const close = useRef(onClose);
  close.current = onClose;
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
  return (
    <div className="modal-mask" onClick={onClose}>
      <div className="modal" onClick={(e) => e.stopPropagation()}>
        {children}
      </div>
    </div>
  );
}
