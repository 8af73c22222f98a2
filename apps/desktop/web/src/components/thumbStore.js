// The thumbnails of the grid: a map from a file's key to its thumbnail's
// address (an empty text where the address could not be had). Each cell
// follows the entry of its own file, so an address that comes in redraws that
// one cell and not the whole grid.
import { useCallback, useSyncExternalStore } from 'react';

export function createThumbStore() {
  let values = new Map();
  const listeners = new Map(); // key -> Set of functions

  const notify = (key) => {
    for (const fn of listeners.get(key) ?? []) fn();
  };

  return {
    get: (key) => values.get(key),
    set(key, url) {
      if (values.get(key) === url && values.has(key)) return;
      values.set(key, url);
      notify(key);
    },
    // Keeps the entries of the files of a new listing: those stay on screen
    // until their new addresses come.
    keep(files) {
      if (values.size === 0) return;
      const kept = new Map();
      for (const file of files) {
        if (values.has(file.key)) kept.set(file.key, values.get(file.key));
      }
      const old = values;
      values = kept;
      for (const key of old.keys()) if (!kept.has(key)) notify(key);
    },
    subscribe(key, fn) {
      if (!listeners.has(key)) listeners.set(key, new Set());
      listeners.get(key).add(fn);
      return () => {
        const set = listeners.get(key);
        set.delete(fn);
        if (set.size === 0) listeners.delete(key);
      };
    },
  };
}

// The thumbnail address of the file `key`, redrawing the caller when it
// changes.
export function useThumb(store, key) {
  const subscribe = useCallback((fn) => store.subscribe(key, fn), [store, key]);
  const get = () => store.get(key);
  return useSyncExternalStore(subscribe, get, get);
}
