// What the cloud pane reads from the server's answers: listings and the trash
// as entries it can draw, which files have thumbnails, the share link's parts
// and how full the storage is.
import { asNumber, asRecords, asText } from '../serverData.js';

const THUMB_EXTENSIONS = new Set(['jpg', 'jpeg', 'png', 'gif', 'webp', 'bmp']);

export function hasThumbnail(name) {
  const text = asText(name);
  const dot = text.lastIndexOf('.');
  return dot >= 0 && THUMB_EXTENSIONS.has(text.slice(dot + 1).toLowerCase());
}

// The share link in its parts: the server's address without one trailing
// "/", and the share code.
export function shareLinkParts(serverUrl, code) {
  const base = asText(serverUrl);
  return { base: base.endsWith('/') ? base.slice(0, -1) : base, code: asText(code) };
}

export function usagePercent(usage) {
  const used = asNumber(usage?.used);
  const quota = asNumber(usage?.quota);
  if (!(quota > 0) || !Number.isFinite(used)) return 0;
  return Math.min(100, (used / quota) * 100);
}

// One entry of a listing or of the trash as the pane draws it: the server's
// id for the commands, and the id and name as text for drawing.
const entry = (r) => ({
  id: r.id,
  key: asText(r.id),
  name: asText(r.name),
  size_bytes: r.size_bytes,
  created_at: r.created_at,
});

// A listing whose members have the wrong type reads as an empty folder.
export function readListing(answer) {
  return {
    breadcrumbs: asRecords(answer?.breadcrumbs).map(entry),
    folders: asRecords(answer?.folders).map(entry),
    files: asRecords(answer?.files).map(entry),
  };
}

export const readTrash = (answer) => asRecords(answer).map(entry);
