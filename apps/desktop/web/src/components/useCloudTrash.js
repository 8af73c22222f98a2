// The cloud pane's trash: whether it is open, its items and their two
// actions. The items load each time the trash opens and with each reload of
// the pane while it is open; they stay while it is closed, so that it shows
// the last ones again until the new answer is in.
import { useEffect, useState } from 'react';
import { listTrash, purgeFile, restoreFile } from '../bridge.js';
import { isolatedPlain } from '../outside.jsx';
import { readTrash } from './cloudListing.js';

// `reload` counts the pane's reloads; `refresh` asks for one, after a
// restore or a purge that worked.
export function useCloudTrash(reload, refresh) {
  const [open, setOpen] = useState(false);
  const [items, setItems] = useState([]);

  useEffect(() => {
    if (!open) return;
    listTrash().then(
      (list) => setItems(readTrash(list)),
      () => setItems([]),
    );
  }, [open, reload]);

  const toggle = () => setOpen((on) => !on);

  const restore = (item) => {
    restoreFile(item.id).then(refresh, () => {});
  };

  const purge = (item) => {
    if (!window.confirm(`彻底删除「${isolatedPlain(item.name)}」？不可恢复！`)) return;
    purgeFile(item.id).then(refresh, () => {});
  };

  return { open, items, toggle, restore, purge };
}
