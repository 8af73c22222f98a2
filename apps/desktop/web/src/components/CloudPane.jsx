// Browser of the account's cloud drive: one folder at a time with breadcrumbs,
// search, list and grid views, the trash, the storage usage, uploads by dialog
// or window drop, and the dialog that shows a new share link. The trash and
// the grid's thumbnails keep their state in hooks of their own
// (useCloudTrash.js, useCloudThumbnails.js); the pane holds the listing and
// its actions.
import { memo, useCallback, useEffect, useRef, useState } from 'react';
import {
  createFolder,
  createShare,
  deleteFile,
  deleteFolder,
  downloadCloudFile,
  getUsage,
  listCloud,
  openFileDialog,
  renameFile,
  sendFile,
  subscribeDragDrop,
} from '../bridge.js';
import { formatBytes } from '../format.jsx';
import { isolatedPlain, shownText } from '../outside.jsx';
import { readListing, shareLinkParts, usagePercent } from './cloudListing.js';
import { gridCell, listRow, trashRow } from './cloudRows.jsx';
import ShareLinkModal from './ShareLinkModal.jsx';
import { useCloudThumbnails } from './useCloudThumbnails.js';
import { useCloudTrash } from './useCloudTrash.js';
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
  const [link, setLink] = useState(null);
  const [reload, setReload] = useState(0);
  const [view, setView] = useState('list');

  // Number of the latest load; an answer of an older load is dropped.
  const loadSeq = useRef(0);
  const folderRef = useRef(folder);
  folderRef.current = folder;
  const serverUrlRef = useRef(serverUrl);
  serverUrlRef.current = serverUrl;

  const refresh = useCallback(() => setReload((n) => n + 1), []);
  const trash = useCloudTrash(reload, refresh);
  // The entries drawn: folders first (none in a search's results), then files.
  const folders = search === '' ? listing?.folders ?? [] : [];
  const files = listing?.files ?? [];
  const thumbnails = useCloudThumbnails(loadSeq, listing, folders, files);

  useEffect(() => {
    if (trash.open) return;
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
      if (grid) thumbnails.beginLoad(seq, answer.files);
    })().catch((e) => console.error(e));
  }, [reload, refreshKey, folder, trash.open, search, view]);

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

  const emptyNote =
    listing && listing.folders.length === 0 && files.length === 0 ? (
      <div className="empty">{search !== '' ? '没有匹配的文件' : '目录为空，拖拽文件到此处或点击上传'}</div>
    ) : null;

  // Folders first, then files; the index of an entry counts through both.
  const entryAt = (i) => (i < folders.length ? folders[i] : files[i - folders.length]);
  const isFolder = (i) => i < folders.length;

  const { restore, purge } = trash;
  const actions = { open, removeFolder, download, share, rename, removeFile, menu, restore, purge };
  const renderTrashRow = (i, measure) => trashRow(trash.items[i], measure, actions);
  const renderListRow = (i, measure) => listRow(entryAt(i), isFolder(i), measure, actions);
  const renderGridCell = (i, measure) => {
    const f = entryAt(i);
    return gridCell(f, isFolder(i), thumbnails.thumbs, measure, actions);
  };

  let content;
  if (trash.open) {
    content = (
      <RowList
        className="cloud-list"
        count={trash.items.length}
        estimate={LIST_ROW_PX}
        gap={LIST_GAP_PX}
        renderRow={renderTrashRow}
      >
        {trash.items.length === 0 ? <div className="empty">回收站为空</div> : null}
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
        onCells={thumbnails.askThumbs}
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
        <button className="btn small" onClick={trash.toggle}>
          {trash.open ? '← 返回文件' : '回收站'}
        </button>
        {trash.open ? null : (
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
