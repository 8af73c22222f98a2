// The thumbnails of the cloud pane's grid. Addresses are asked for only for
// the cells the grid draws, for the load whose listing the grid shows; a
// thumbnail shown before stays until its file's new address is in.
import { useCallback, useEffect, useRef, useState } from 'react';
import { getThumbUrl } from '../bridge.js';
import { hasThumbnail } from './cloudListing.js';
import { createThumbStore } from './thumbStore.js';

// `loadSeq` holds the number of the pane's latest listing load; `listing` is
// the listing shown, and `folders` and `files` its entries as drawn, in that
// order.
export function useCloudThumbnails(loadSeq, listing, folders, files) {
  const [thumbs] = useState(createThumbStore);
  // The load whose listing the grid shows (its number) with the files whose
  // address it has asked for, the cells drawn last, and the entries drawn.
  const thumbLoad = useRef({ seq: 0, asked: new Set() });
  const drawnCells = useRef([0, 0, 0, 0]);
  const shown = useRef({ folders: [], files: [] });
  shown.current = { folders, files };

  // A load of the grid's listing `seq` has its answer with these files: its
  // cells ask anew, and the thumbnails of files still there stay meanwhile.
  const beginLoad = (seq, answerFiles) => {
    thumbLoad.current = { seq, asked: new Set() };
    thumbs.keep(answerFiles);
  };

  // Asks for the thumbnail addresses of the pictures among the cells
  // `first` to `end` - 1 that the latest load has not asked for yet, all at
  // once, those in view (`viewFirst` to `viewEnd` - 1) first, so that their
  // pictures load first; each is shown as soon as it is in. An answer that
  // comes after a newer load has begun is dropped; a failure counts as no
  // thumbnail.
  const askThumbs = useCallback((first, end, viewFirst = first, viewEnd = end) => {
    drawnCells.current = [first, end, viewFirst, viewEnd];
    const load = thumbLoad.current;
    if (load.seq !== loadSeq.current) return;
    const { folders: drawnFolders, files: drawnFiles } = shown.current;
    const order = [];
    for (let i = viewFirst; i < viewEnd; i += 1) order.push(i);
    for (let i = first; i < end; i += 1) if (i < viewFirst || i >= viewEnd) order.push(i);
    for (const i of order) {
      const file = i >= drawnFolders.length ? drawnFiles[i - drawnFolders.length] : null;
      if (!file || load.asked.has(file.key) || !hasThumbnail(file.name)) continue;
      load.asked.add(file.key);
      getThumbUrl(file.id)
        .then(
          (url) => (typeof url === 'string' ? url : ''),
          () => '',
        )
        .then((url) => {
          if (thumbLoad.current === load && load.seq === loadSeq.current) thumbs.set(file.key, url);
        });
    }
  }, [thumbs, loadSeq]);

  // A new listing in the grid: the cells already drawn show its entries.
  useEffect(() => {
    askThumbs(...drawnCells.current);
  }, [listing, askThumbs]);

  return { thumbs, beginLoad, askThumbs };
}
