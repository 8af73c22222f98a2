// The page's only road to the native side: command invocation, event
// subscription, the file-open dialog, drag and drop, and one wrapper per
// program command the page calls.
//
// Transport (the native side implements the same shapes):
//
//   page -> native
//     window.webkit.messageHandlers.tessaro.postMessage(JSON.stringify({cmd, args}))
//     returns a Promise that resolves with the JSON text of {ok: true, value}
//     or {ok: false, error} (error is a text) and never rejects; the page
//     parses it (a text crosses from the native side far cheaper than a
//     value; an envelope object is taken as it is). Keys whose value is
//     undefined are absent from the JSON text.
//
//   native -> page
//     window.__tessaroEvent({event, id, payload})
//     `id` is the listener id that "plugin:event|listen" answered; `payload`
//     is the emitted JSON value (null for events without payload).
//
//   framework commands the page sends
//     "plugin:event|listen"   {event, target, handler}
//         target:  {kind: "Any"}                   every event of that name
//                  {kind: "Webview", label: "main"} events aimed at that webview
//         handler: number, the page's own id for the handler (informational)
//         answers: the listener id (a number), later used as `id` above
//     "plugin:event|unlisten" {event, eventId}      answers null
//     "plugin:dialog|open"    {options: {multiple: true, title}}
//         answers: null when cancelled, else a list of paths (or one path)
//
//   drag and drop: the native side emits "drag-enter", "drag-over",
//   "drag-drop" and "drag-leave" to the webview "main" with the payload
//   {paths, position: {x, y}}; subscribeDragDrop turns them into
//   {type: "enter"|"over"|"drop"|"leave", paths, position}.
//
// Calls made before the message handler exists are held and sent, in order,
// as soon as it appears.

const WEBVIEW_LABEL = 'main';
const HOLD_POLL_MS = 20;

const listeners = new Map(); // listener id -> {event, handler}
let nextHandlerId = 1;
let held = []; // calls waiting for the message handler
let holdTimer = null;

function messageHandler() {
  const w = typeof window !== 'undefined' ? window : globalThis;
  return w.webkit?.messageHandlers?.tessaro ?? null;
}

function send(channel, cmd, args) {
  let reply;
  try {
    reply = channel.postMessage(JSON.stringify({ cmd, args }));
  } catch (e) {
    return Promise.reject(String(e?.message ?? e));
  }
  return Promise.resolve(reply).then(
    (answer) => {
      let envelope = answer;
      if (typeof answer === 'string') {
        try {
          envelope = JSON.parse(answer);
        } catch {
          envelope = null;
        }
      }
      if (envelope && envelope.ok === true) return envelope.value === undefined ? null : envelope.value;
      if (envelope && envelope.ok === false) throw String(envelope.error);
      throw `invalid reply for command ${cmd}`;
    },
    (e) => {
      throw String(e?.message ?? e);
    },
  );
}

function flushHeld() {
  holdTimer = null;
  const channel = messageHandler();
  if (!channel) {
    holdTimer = setTimeout(flushHeld, HOLD_POLL_MS);
    return;
  }
  const calls = held;
  held = [];
  for (const c of calls) send(channel, c.cmd, c.args).then(c.resolve, c.reject);
}

// Invokes a command; resolves with its result, rejects with its error text.
export function invokeCommand(cmd, args = {}) {
  const channel = messageHandler();
  if (channel && held.length === 0) return send(channel, cmd, args);
  return new Promise((resolve, reject) => {
    held.push({ cmd, args, resolve, reject });
    if (holdTimer === null) holdTimer = setTimeout(flushHeld, channel ? 0 : HOLD_POLL_MS);
  });
}

// Entry point of native events.
function deliverEvent(message) {
  const entry = listeners.get(message?.id);
  if (!entry || entry.event !== message.event) return;
  entry.handler({ event: message.event, id: message.id, payload: message.payload ?? null });
}

if (typeof window !== 'undefined') window.__tessaroEvent = deliverEvent;
else globalThis.__tessaroEvent = deliverEvent;

// Subscribes a handler to an event; resolves with an asynchronous function
// that ends the subscription. The handler receives {event, id, payload}.
export async function subscribeEvent(event, handler, target = { kind: 'Any' }) {
  const handlerId = nextHandlerId++;
  const eventId = await invokeCommand('plugin:event|listen', { event, target, handler: handlerId });
  listeners.set(eventId, { event, handler });
  return async () => {
    if (!listeners.has(eventId)) return;
    listeners.delete(eventId);
    await invokeCommand('plugin:event|unlisten', { event, eventId });
  };
}

// Opens the native file dialog; resolves with null, one path or a list.
export function openFileDialog(options) {
  return invokeCommand('plugin:dialog|open', { options });
}

const DRAG_EVENTS = [
  ['drag-enter', 'enter'],
  ['drag-over', 'over'],
  ['drag-drop', 'drop'],
  ['drag-leave', 'leave'],
];

// Subscribes to the four drag events of the page's webview; the handler gets
// {event, id, payload: {type, paths, position}}.
export async function subscribeDragDrop(handler) {
  const releases = [];
  try {
    for (const [name, type] of DRAG_EVENTS) {
      releases.push(
        await subscribeEvent(
          name,
          (e) => {
            const p = e.payload ?? {};
            const payload = { type };
            if (type === 'enter' || type === 'drop') payload.paths = Array.isArray(p.paths) ? p.paths : [];
            if (type !== 'leave') payload.position = p.position;
            handler({ ...e, payload });
          },
          { kind: 'Webview', label: WEBVIEW_LABEL },
        ),
      );
    }
  } catch (e) {
    await Promise.allSettled(releases.map((r) => r()));
    throw e;
  }
  return async () => {
    for (const r of releases) await r();
  };
}

// Program commands.
export const getSession = async () => invokeCommand('get_session');
export const sendLoginCode = async (serverUrl, email) => invokeCommand('send_login_code', { serverUrl, email });
export const loginWithCode = async (email, code, remember) =>
  invokeCommand('login_with_code', { email, code, remember });
export const startQrLogin = async (remember) => invokeCommand('qr_login_start', { remember });
export const pollQrLogin = async (qrId, remember) => invokeCommand('qr_login_poll', { qrId, remember });
export const signOut = async () => invokeCommand('logout');
export const listDevices = async () => invokeCommand('list_devices');
export const sendFile = async (path, folderId, sendToDevices = true) =>
  invokeCommand('send_file', { path, folderId: folderId === undefined ? null : folderId, sendToDevices });
export const listTransfers = async (direction) => invokeCommand('list_transfers', { direction });
export const redownloadTransfer = async (transferId) => invokeCommand('redownload', { transferId });
export const listCloud = async (folderId, q) =>
  invokeCommand('cloud_list', {
    folderId: folderId === undefined ? null : folderId,
    q: q === undefined ? null : q,
  });
export const createFolder = async (parentId, name) => invokeCommand('folder_create', { parentId, name });
export const deleteFolder = async (folderId) => invokeCommand('folder_delete', { folderId });
export const renameFile = async (fileId, name) =>
  invokeCommand('file_update', { fileId, name: name === undefined ? null : name, folderId: null });
export const deleteFile = async (fileId) => invokeCommand('file_delete', { fileId });
export const restoreFile = async (fileId) => invokeCommand('file_restore', { fileId });
export const purgeFile = async (fileId) => invokeCommand('file_purge', { fileId });
export const listTrash = async () => invokeCommand('trash_list');
export const getUsage = async () => invokeCommand('usage');
export const downloadCloudFile = async (fileId) => invokeCommand('download_cloud_file', { fileId });
export const createShare = async (fileId) => invokeCommand('share_create', { fileId, expiresHours: null });
export const getThumbUrl = async (fileId) => invokeCommand('thumb_url', { fileId });
