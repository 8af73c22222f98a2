// Which receive toasts a person is shown, so that each received file gets
// one "已接收" toast.
//
// A file received over the LAN is reported twice with `direct`: by the
// reception itself (transfer id "lan:" and the offered name) and, once the
// sender has archived it, by the server's push of that copy, which the core
// recognises by its content and reports as received under the same saved
// path, with the transfer's own id, right after announcing the transfer with
// "incoming". Keyed by the saved path, a direct report of a path already
// reported under another transfer id is that second report (the push may in
// principle come first); the pair is then forgotten, so a later reception
// saved under the same path counts as one of its own. Two files of one name
// are saved under two paths.
//
// The announcement and the second report may reach the page apart. An
// announcement whose name is that of a direct reception still waiting for
// its second report is held back until the next event of its transfer: the
// second report drops it; progress, a download's completion or a failure
// shows it first.

// Entries kept at most in each table; the oldest goes first.
const KEPT = 256;

function remember(map, key, value) {
  map.delete(key);
  map.set(key, value);
  if (map.size > KEPT) map.delete(map.keys().next().value);
}

export function createReceipts() {
  const firstReports = new Map(); // saved path -> transfer id of its first direct report
  const held = new Map(); // transfer id -> held "incoming" payload

  const waitingDirect = (name) => {
    for (const id of firstReports.values()) if (id === `lan:${name}`) return true;
    return false;
  };

  return {
    // An "incoming" payload: true when it is to be shown now, false when it
    // is held back.
    announce(p) {
      if (!waitingDirect(p.file_name)) return true;
      remember(held, p.transfer_id, p);
      return false;
    },

    // Progress or a failure of a transfer: its held announcement, to be
    // shown now, or null.
    release(transferId) {
      const p = held.get(transferId) ?? null;
      held.delete(transferId);
      return p;
    },

    // A "receive-complete" payload: whether its toast is shown, and the held
    // announcement of its transfer to show before it (null when none, or
    // when the report is dropped).
    complete(p) {
      const announcement = this.release(p.transfer_id);
      if (p.direct !== true || typeof p.path !== 'string') return { show: true, announcement };
      const first = firstReports.get(p.path);
      firstReports.delete(p.path);
      if (first !== undefined && first !== p.transfer_id) return { show: false, announcement: null };
      remember(firstReports, p.path, p.transfer_id);
      return { show: true, announcement };
    },
  };
}
