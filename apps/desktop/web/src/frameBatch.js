// Progress events of a large transfer arrive thousands of times a second.
// A frame batch records each one at once (the latest value per key, keys in
// the order they first appeared) and hands what it gathered to `commit` at
// most once per animation frame, so the screen is drawn once per frame with
// the latest values. `flush` hands over at once, for events that must see
// every earlier one applied first; `drop` forgets what is waiting.
export function createFrameBatch(commit, frames = globalThis) {
  let pending = new Map();
  let handle = null;

  function cancel() {
    if (handle === null) return;
    frames.cancelAnimationFrame(handle);
    handle = null;
  }

  function flush() {
    cancel();
    if (pending.size === 0) return;
    const batch = [...pending.values()];
    pending = new Map();
    commit(batch);
  }

  return {
    put(key, value) {
      pending.set(key, value);
      if (handle === null) {
        handle = frames.requestAnimationFrame(() => {
          handle = null;
          flush();
        });
      }
    },
    flush,
    drop() {
      cancel();
      pending = new Map();
    },
  };
}
