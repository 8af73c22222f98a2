// The toasts on screen, oldest first: records {id, text, parts, tone}. Each
// leaves `life` ms after its own creation; a new one beyond `limit` sends
// the oldest away early, and that one counts as shown. The list lives apart
// from the root's state and is drawn on its own through `draw` (React's
// flushSync): a toast reaches the stack as soon as it is shown, also one
// that newer toasts of the same batch of events send away at once, and a
// thousand toasts redraw the stack, never the screens below it.
export function createToasts({ limit, life, draw }) {
  let counter = 0;
  let list = [];
  const listeners = new Set();
  const set = (next) => {
    list = next;
    for (const listener of listeners) listener();
  };
  return {
    // `msg` is a message (outside.jsx): the page's words with outside texts.
    show(msg, tone = 'ok') {
      counter += 1;
      const id = counter;
      draw(() => set([...list, { id, text: msg.text, parts: msg.parts, tone }].slice(-limit)));
      setTimeout(() => {
        if (list.some((t) => t.id === id)) set(list.filter((t) => t.id !== id));
      }, life);
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    current: () => list,
  };
}
