// Browser of the account's cloud drive: one folder at a time with breadcrumbs,
// search, list and grid views, the trash, the storage usage, uploads by dialog
// or window drop, and the dialog that shows a new share link.
import { memo, useCallback, useEffect, useRef, useState } from 'react';
import {
  createFolder,
  createShare,
  deleteFile,
  deleteFolder,
  downloadCloudFile,
  getThumbUrl,
  getUsage,
  listCloud,
  listTrash,
  openFileDialog,
  purgeFile,
  renameFile,
  restoreFile,
  sendFile,
  subscribeDragDrop,
} from '../bridge.js';
import { formatBytes } from '../format.jsx';
import { isolatedPlain, shownText } from '../outside.jsx';
import { hasThumbnail, readListing, readTrash, shareLinkParts, usagePercent } from './cloudListing.js';
import { gridCell, listRow, trashRow } from './cloudRows.jsx';
import ShareLinkModal from './ShareLinkModal.jsx';
import { createThumbStore } from './thumbStore.js';
import { CellGrid, RowList } from './windowing.jsx';

// Sizes of the stylesheet that the windowed lists start from before a row
// has been measured: a list row and its gap, a grid row, its gap and the
// narrowest cell.
const LIST_ROW_PX = 50;
const LIST_GAP_PX = 6;
const GRID_ROW_PX = 132;
const GRID_GAP_PX = 12;
const GRID_MIN_CELL_PX = 130;

// An error text as the window's alert shows it (it may quote a name).
const errorText = (e) => shownText(e);

// Uploads local files into a cloud folder without sending them to devices.
function uploadPaths(paths, folderId) {
  for (const path of paths) {
    sendFile(path, folderId, false).catch((e) => console.error(e));
  }
}

function CloudPane({ refreshKey, serverUrl }) {
  const [listing, setListing] = useState(null);
  const [folder, setFolder] = useState(null);
  const [search, setSearch] = useState('');
  const [usage, setUsage] = useState(null);
  const [trash, setTrash] = useState(false);
  const [trashItems, setTrashItems] = useState([]);
  const [link, setLink] = useState(null);
  const [reload, setReload] = useState(0);
  const [view, setView] = useState('list');
  const [thumbs] = useState(createThumbStore);

  // Number of the latest load; an answer of an older load is dropped.
  const loadSeq = useRef(0);
  // Thumbnails are asked for only for the cells the grid draws: the load
  // whose listing the grid shows (its number) with the files whose address
  // it has asked for, the cells drawn last, and the entries drawn.
  const thumbLoad = useRef({ seq: 0, asked: new Set() });
  const drawnCells = useRef([0, 0, 0, 0]);
  const shown = useRef({ folders: [], files: [] });
  const folderRef = useRef(folder);
  folderRef.current = folder;
  const serverUrlRef = useRef(serverUrl);
  serverUrlRef.current = serverUrl;

  const refresh = useCallback(() => setReload((n) => n + 1), []);

  useEffect(() => {
    if (trash) return;
    const seq = ++loadSeq.current;
    const current = () => seq === loadSeq.current;
    const grid = view === 'grid';
    (async () => {
      const answer = readListing(await listCloud(folder, search === '' ? null : search));
      if (!current()) return;
      setListing(answer);
      getUsage().then(
        (u) => {
          // An answer that is not a record is treated like a failure.
          if (current() && u !== null && typeof u === 'object' && !Array.isArray(u)) setUsage(u);
        },
        () => {},
      );
      if (!grid) return;
      // A thumbnail shown before stays until its file's new address is in.
      thumbLoad.current = { seq, asked: new Set() };
      thumbs.keep(answer.files);
    })().catch((e) => console.error(e));
  }, [reload, refreshKey, folder, trash, search, view]);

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
  }, [thumbs]);

  // A new listing in the grid: the cells already drawn show its entries.
  useEffect(() => {
    askThumbs(...drawnCells.current);
  }, [listing, askThumbs]);

  useEffect(() => {
    if (!trash) return;
    listTrash().then(
      (items) => setTrashItems(readTrash(items)),
      () => setTrashItems([]),
    );
  }, [trash, reload]);

  // Files dropped on the window go into the folder that is open.
  useEffect(() => {
    const pending = subscribeDragDrop((e) => {
      const { type, paths } = e.payload;
      if (type !== 'drop' || !Array.isArray(paths) || paths.length === 0) return;
      uploadPaths(paths, folderRef.current);
    }).catch((err) => {
      console.error(err);
      return null;
    });
    return () => {
      pending.then((release) => (release ? release() : null)).catch(() => {});
    };
  }, [folder]);

  const open = (id) => {
    setSearch('');
    setFolder(id);
  };

  const newFolder = async () => {
    const name = window.prompt('新目录名称');
    if (!name) return;
    try {
      await createFolder(folder, name);
    } catch (e) {
      window.alert(errorText(e));
    }
    refresh();
  };

  const upload = () => {
    openFileDialog({ multiple: true, title: '选择要上传的文件' }).then(
      (chosen) => {
        if (chosen === null || chosen === undefined) return;
        uploadPaths(Array.isArray(chosen) ? chosen : [chosen], folderRef.current);
      },
      () => {},
    );
  };

  const download = async (file) => {
    try {
      await downloadCloudFile(file.id);
    } catch (e) {
      window.alert(errorText(e));
    }
  };

  const share = async (file) => {
    let answer;
    try {
      answer = await createShare(file.id);
    } catch (e) {
      window.alert(`分享失败: ${errorText(e)}`);
      return;
    }
    setLink(shareLinkParts(serverUrlRef.current, answer?.code));
  };

  // The field holds the name as it is shown (its direction controls as
  // marks, so they cannot turn the field's text around); accepted as it is,
  // nothing is renamed.
  const rename = async (file) => {
    const shown = shownText(file.name);
    const name = window.prompt('新文件名', shown);
    if (!name || name === shown) return;
    try {
      await renameFile(file.id, name);
    } catch (e) {
      window.alert(errorText(e));
    }
    refresh();
  };

  const removeFile = async (file) => {
    if (!window.confirm(`将「${isolatedPlain(file.name)}」移入回收站？`)) return;
    try {
      await deleteFile(file.id);
    } catch (e) {
      window.alert(errorText(e));
    }
    refresh();
  };

  const removeFolder = (f) => {
    if (!window.confirm(`删除目录「${isolatedPlain(f.name)}」？其中文件将进入回收站`)) return;
    deleteFolder(f.id).then(refresh, () => {});
  };

  const restore = (item) => {
    restoreFile(item.id).then(refresh, () => {});
  };

  const purge = (item) => {
    if (!window.confirm(`彻底删除「${isolatedPlain(item.name)}」？不可恢复！`)) return;
    purgeFile(item.id).then(refresh, () => {});
  };

  const menu = async (file) => {
    const answer = window.prompt(`${isolatedPlain(file.name)}\n\n输入操作：1=下载 2=分享 3=重命名 4=删除`, '1');
    if (answer === '1') await download(file);
    else if (answer === '2') await share(file);
    else if (answer === '3') {
      await rename(file);
      refresh();
    } else if (answer === '4') {
      await removeFile(file);
      refresh();
    }
  };

  const folders = search === '' ? listing?.folders ?? [] : [];
  const files = listing?.files ?? [];
  shown.current = { folders, files };
  const emptyNote =
    listing && listing.folders.length === 0 && files.length === 0 ? (
      <div className="empty">{search !== '' ? '没有匹配的文件' : '目录为空，拖拽文件到此处或点击上传'}</div>
    ) : null;

  // Folders first, then files; the index of an entry counts through both.
  const entryAt = (i) => (i < folders.length ? folders[i] : files[i - folders.length]);
  const isFolder = (i) => i < folders.length;

  const actions = { open, removeFolder, download, share, rename, removeFile, menu, restore, purge };
  const renderTrashRow = (i, measure) => trashRow(trashItems[i], measure, actions);
  const renderListRow = (i, measure) => listRow(entryAt(i), isFolder(i), measure, actions);
  const renderGridCell = (i, measure) => {
    const f = entryAt(i);
    return gridCell(f, isFolder(i), thumbs, measure, actions);
  };

  let content;
  if (trash) {
    content = (
      <RowList
        className="cloud-list"
        count={trashItems.length}
        estimate={LIST_ROW_PX}
        gap={LIST_GAP_PX}
        renderRow={renderTrashRow}
      >
        {trashItems.length === 0 ? <div className="empty">回收站为空</div> : null}
      </RowList>
    );
  } else if (view === 'list') {
    content = (
      <RowList
        className="cloud-list"
        count={folders.length + files.length}
        estimate={LIST_ROW_PX}
        gap={LIST_GAP_PX}
        renderRow={renderListRow}
      >
        {emptyNote}
      </RowList>
    );
  } else {
    content = (
      <CellGrid
        className="cloud-grid"
        count={folders.length + files.length}
        estimateRow={GRID_ROW_PX}
        gap={GRID_GAP_PX}
        minCell={GRID_MIN_CELL_PX}
        renderCell={renderGridCell}
        onCells={askThumbs}
      >
        {emptyNote}
      </CellGrid>
    );
  }

  return (
    <div className="cloud-pane">
      <div className="cloud-toolbar">
        <div className="crumbs">
          <button className="crumb" onClick={() => open(null)}>
            我的文件
          </button>
          {(listing?.breadcrumbs ?? []).map((c) => (
            <button key={c.key} className="crumb" title={shownText(c.name)} onClick={() => open(c.id)}>
              <span className="crumb-sep">/</span>
              <bdi>{shownText(c.name)}</bdi>
            </button>
          ))}
        </div>
        <input className="search" placeholder="搜索文件…" value={search} onChange={(e) => setSearch(e.target.value)} />
        <button className="btn small" onClick={() => setTrash((on) => !on)}>
          {trash ? '← 返回文件' : '回收站'}
        </button>
        {trash ? null : (
          <>
            <button className="btn small" onClick={newFolder}>
              新建目录
            </button>
            <button
              className={view === 'list' ? 'btn small primary' : 'btn small'}
              title="列表视图"
              onClick={() => setView('list')}
            >
              ☰
            </button>
            <button
              className={view === 'grid' ? 'btn small primary' : 'btn small'}
              title="网格视图"
              onClick={() => setView('grid')}
            >
              ▦
            </button>
            <button className="btn primary small" onClick={upload}>
              上传
            </button>
          </>
        )}
      </div>
      {content}
      {usage ? (
        <div className="usage-bar">
          <span>{`${formatBytes(usage.used)} / ${formatBytes(usage.quota)}`}</span>
          <div className="progress">
            <div className="bar send" style={{ width: `${usagePercent(usage)}%` }} />
          </div>
        </div>
      ) : null}
      {link !== null ? <ShareLinkModal link={link} onClose={() => setLink(null)} /> : null}
    </div>
  );
}

export default memo(CloudPane);
