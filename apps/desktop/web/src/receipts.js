// Which receive toasts a person is shown, so that a file received over the
// LAN gets one toast.
//
// Such a file is reported twice with `direct`: by the reception itself
// (transfer id "lan:" and the offered name, after its progress) and, once the
// sender has archived it, by the server's push of that copy, which the core
// announces with "incoming" and then recognises by its content: it reports
// the copy as received under the same saved path, with the transfer's own
// id. The two reach the page in either order (the reception tells the page
// only after it has made itself known to the push).
//
// - Keyed by the saved path, a direct report of a path already reported
//   under another transfer id is the second report, and shows nothing; the
//   pair is then forgotten, so a later reception saved under the same path
//   counts as one of its own. Two files of one name are saved under two paths.
// - An announcement whose name is that of a direct reception seen on this
//   page and not yet reported twice is held until the next event of its
//   transfer: a direct report drops it (the file is here already); progress,
//   a download's completion or a failure shows it first.

// Entries kept at most in each table; the oldest goes first.
const KEPT = 256;
const LAN_PREFIX = 'lan:';

function remember(map, key, value) {
  map.delete(key);
  map.set(key, value);
  if (map.size > KEPT) map.delete(map.keys().next().value);
}

const isLan = (id) => typeof id === 'string' && id.startsWith(LAN_PREFIX);

export function createReceipts() {
  const firstReports = new Map(); // saved path -> transfer id of its first direct report
  const running = new Map(); // transfer id of a direct reception in progress -> true
  const waiting = new Map(); // that id -> receptions reported once, not yet twice
  const held = new Map(); // transfer id -> held "incoming" payload

  const pairedWith = (id) => {
    const n = (waiting.get(id) ?? 0) - 1;
    if (n > 0) waiting.set(id, n);
    else waiting.delete(id);
  };

  return {
    // Progress of a transfer: its held announcement, to be shown now, or null.
    progress(transferId) {
      if (isLan(transferId)) remember(running, transferId, true);
      return this.release(transferId);
    },

    // An "incoming" payload: true when it is to be shown now, false when it
    // is held back.
    announce(p) {
      const lanId = LAN_PREFIX + p.file_name;
      if (!running.has(lanId) && !waiting.has(lanId)) return true;
      remember(held, p.transfer_id, p);
      return false;
    },

    // A failure of a transfer: its held announcement, to be shown now, or null.
    failed(transferId) {
      running.delete(transferId);
      return this.release(transferId);
    },

    release(transferId) {
      const p = held.get(transferId) ?? null;
      held.delete(transferId);
      return p;
    },

    // A "receive-complete" payload: whether its toast is shown, and the held
    // announcement of its transfer to show before it (or null).
    complete(p) {
      const announcement = this.release(p.transfer_id);
      if (p.direct !== true || typeof p.path !== 'string') return { show: true, announcement };
      running.delete(p.transfer_id);
      const first = firstReports.get(p.path);
      firstReports.delete(p.path);
      if (first !== undefined && first !== p.transfer_id) {
        pairedWith(first);
        return { show: false, announcement: null };
      }
      remember(firstReports, p.path, p.transfer_id);
      if (isLan(p.transfer_id)) remember(waiting, p.transfer_id, (waiting.get(p.transfer_id) ?? 0) + 1);
      return { show: true, announcement: null };
    },
  };
}
