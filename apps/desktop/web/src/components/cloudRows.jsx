// The rows and cells of the cloud pane: a row of the list view, a cell of the
// grid view with its thumbnail, and a row of the trash. Each is drawn by a
// function for the windowed lists (windowing.jsx): it returns the row's own
// element, keyed by the entry, with the list's measuring props spread on it.
// `actions` holds what the pane does for a click: open(id), removeFolder,
// download, share, rename, removeFile, menu (a file's context menu), restore
// and purge (a trash entry), each given the entry. Names are drawn as
// `shownText` shows them; the entry keeps the name as it came.
import { useState } from 'react';
import { FileIcon, FolderIcon, formatBytes, formatDateTime } from '../format.jsx';
import { shownText } from '../outside.jsx';
import { hasThumbnail } from './cloudListing.js';
import { useThumb } from './thumbStore.js';

// A picture's thumbnail in a grid cell; when it cannot be loaded, the file's
// type icon takes its place, so that no broken image (with the name drawn over
// it) is ever shown. Keyed by its address, so that a new address is tried.
function GridThumb({ src, name }) {
  const [failed, setFailed] = useState(false);
  if (failed) return <FileIcon name={name} size={56} />;
  return <img className="grid-thumb" src={src} alt={shownText(name)} onError={() => setFailed(true)} />;
}

// A picture file's place in its grid cell, as high as a thumbnail from the
// start so that rows keep their height when thumbnails come in: the
// thumbnail once its address (a non-empty text) is in `thumbs`, else the
// file's type icon.
function CellPicture({ thumbs, file }) {
  const thumb = useThumb(thumbs, file.key);
  return (
    <div className="grid-picture">
      {typeof thumb === 'string' && thumb !== '' ? (
        <GridThumb key={thumb} src={thumb} name={file.name} />
      ) : (
        <FileIcon name={file.name} size={56} />
      )}
    </div>
  );
}

export function trashRow(item, measure, { restore, purge }) {
  return (
    <div key={item.key} className="cloud-row" {...measure}>
      <FileIcon name={item.name} />
      <div className="cloud-name" title={shownText(item.name)}>
        {shownText(item.name)}
      </div>
      <div className="cloud-meta">{formatBytes(item.size_bytes)}</div>
      <div className="cloud-actions">
        <button className="btn small" onClick={() => restore(item)}>
          恢复
        </button>
        <button className="btn small danger" onClick={() => purge(item)}>
          彻底删除
        </button>
      </div>
    </div>
  );
}

// A folder (`isFolder`) or a file of the list view.
export function listRow(f, isFolder, measure, { open, removeFolder, download, share, rename, removeFile }) {
  if (isFolder) {
    return (
      <div key={f.key} className="cloud-row folder" onClick={() => open(f.id)} {...measure}>
        <FolderIcon size={28} />
        <div className="cloud-name" title={shownText(f.name)}>
          {shownText(f.name)}
        </div>
        <div className="cloud-meta">目录</div>
        <div className="cloud-actions">
          <button
            className="btn small danger"
            onClick={(e) => {
              e.stopPropagation();
              removeFolder(f);
            }}
          >
            删除
          </button>
        </div>
      </div>
    );
  }
  return (
    <div key={f.key} className="cloud-row" {...measure}>
      <FileIcon name={f.name} size={28} />
      <div className="cloud-name" title={shownText(f.name)}>
        {shownText(f.name)}
      </div>
      <div className="cloud-meta">{`${formatBytes(f.size_bytes)} · ${formatDateTime(f.created_at)}`}</div>
      <div className="cloud-actions">
        <button className="btn small" onClick={() => download(f)}>
          下载
        </button>
        <button className="btn small" onClick={() => share(f)}>
          分享
        </button>
        <button className="btn small" onClick={() => rename(f)}>
          重命名
        </button>
        <button className="btn small danger" onClick={() => removeFile(f)}>
          删除
        </button>
      </div>
    </div>
  );
}

// A folder (`isFolder`) or a file of the grid view; `thumbs` holds the
// addresses of the files' thumbnails (thumbStore.js).
export function gridCell(f, isFolder, thumbs, measure, { open, removeFolder, download, menu }) {
  if (isFolder) {
    return (
      <div
        key={f.key}
        className="grid-cell folder"
        onClick={() => open(f.id)}
        onContextMenu={(e) => {
          e.preventDefault();
          removeFolder(f);
        }}
        {...measure}
      >
        <FolderIcon size={56} />
        <div className="grid-name" title={shownText(f.name)}>
          {shownText(f.name)}
        </div>
      </div>
    );
  }
  return (
    <div
      key={f.key}
      className="grid-cell"
      onDoubleClick={() => download(f)}
      onContextMenu={(e) => {
        e.preventDefault();
        menu(f);
      }}
      {...measure}
    >
      {hasThumbnail(f.name) ? <CellPicture thumbs={thumbs} file={f} /> : <FileIcon name={f.name} size={56} />}
      <div className="grid-name" title={shownText(f.name)}>
        {shownText(f.name)}
      </div>
      <div className="grid-meta">{formatBytes(f.size_bytes)}</div>
    </div>
  );
}
