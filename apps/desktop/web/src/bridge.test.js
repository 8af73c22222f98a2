import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as bridge from './bridge.js';

// A recording stand-in for the native message handler: every call is kept as
// the parsed {cmd, args} plus the raw JSON text, and answered by `respond`
// with the envelope's JSON text, as the native side answers.
function installTransport(respond = () => ({ ok: true, value: null })) {
  const calls = [];
  globalThis.webkit = {
    messageHandlers: {
      tessaro: {
        postMessage(text) {
          const msg = JSON.parse(text);
          calls.push({ ...msg, text });
          return Promise.resolve(JSON.stringify(respond(msg)));
        },
      },
    },
  };
  return calls;
}

afterEach(() => {
  delete globalThis.webkit;
  vi.useRealTimers();
});

describe('command wrappers', () => {
  let calls;
  beforeEach(() => {
    calls = installTransport();
  });

  it.each([
    ['getSession', [], 'get_session', {}],
    ['sendLoginCode', ['https://s.example', 'a@b.cn'], 'send_login_code', { serverUrl: 'https://s.example', email: 'a@b.cn' }],
    ['loginWithCode', ['a@b.cn', '123456', false], 'login_with_code', { email: 'a@b.cn', code: '123456', remember: false }],
    ['startQrLogin', [true], 'qr_login_start', { remember: true }],
    ['pollQrLogin', ['q1', false], 'qr_login_poll', { qrId: 'q1', remember: false }],
    ['signOut', [], 'logout', {}],
    ['listDevices', [], 'list_devices', {}],
    ['sendFile', ['/tmp/a.txt'], 'send_file', { path: '/tmp/a.txt', folderId: null, sendToDevices: true }],
    ['sendFile', ['/tmp/a.txt', 'f1', false], 'send_file', { path: '/tmp/a.txt', folderId: 'f1', sendToDevices: false }],
    ['sendFile', ['/tmp/a.txt', null, false], 'send_file', { path: '/tmp/a.txt', folderId: null, sendToDevices: false }],
    ['listTransfers', ['received'], 'list_transfers', { direction: 'received' }],
    ['redownloadTransfer', ['t1'], 'redownload', { transferId: 't1' }],
    ['listCloud', [], 'cloud_list', { folderId: null, q: null }],
    ['listCloud', ['f1', 'cat'], 'cloud_list', { folderId: 'f1', q: 'cat' }],
    ['createFolder', [null, 'New'], 'folder_create', { parentId: null, name: 'New' }],
    ['createFolder', ['p1', 'New'], 'folder_create', { parentId: 'p1', name: 'New' }],
    ['deleteFolder', ['f1'], 'folder_delete', { folderId: 'f1' }],
    ['renameFile', ['x1', 'b.txt'], 'file_update', { fileId: 'x1', name: 'b.txt', folderId: null }],
    ['renameFile', ['x1'], 'file_update', { fileId: 'x1', name: null, folderId: null }],
    ['deleteFile', ['x1'], 'file_delete', { fileId: 'x1' }],
    ['restoreFile', ['x1'], 'file_restore', { fileId: 'x1' }],
    ['purgeFile', ['x1'], 'file_purge', { fileId: 'x1' }],
    ['listTrash', [], 'trash_list', {}],
    ['getUsage', [], 'usage', {}],
    ['downloadCloudFile', ['x1'], 'download_cloud_file', { fileId: 'x1' }],
    ['createShare', ['x1'], 'share_create', { fileId: 'x1', expiresHours: null }],
    ['getThumbUrl', ['x1'], 'thumb_url', { fileId: 'x1' }],
  ])('%s(%j) sends %s with %j', async (wrapper, params, cmd, args) => {
    await bridge[wrapper](...params);
    expect(calls).toHaveLength(1);
    expect(calls[0].cmd).toBe(cmd);
    // The JSON text itself carries the null keys: absent and null differ
    // for the native side's required arguments.
    expect(JSON.parse(calls[0].text).args).toStrictEqual(args);
  });

  it('a required value left undefined is absent from the JSON text', async () => {
    await bridge.deleteFile(undefined);
    expect(calls[0].text).toBe('{"cmd":"file_delete","args":{}}');
  });
});

describe('invokeCommand', () => {
  it('resolves with the value and rejects with the error text', async () => {
    installTransport((m) => (m.cmd === 'good' ? { ok: true, value: { n: 1 } } : { ok: false, error: '未登录' }));
    await expect(bridge.invokeCommand('good')).resolves.toStrictEqual({ n: 1 });
    await expect(bridge.invokeCommand('bad', { a: 1 })).rejects.toBe('未登录');
  });

  it('answers of other calls settle each promise once, in any order', async () => {
    const pending = new Map();
    globalThis.webkit = {
      messageHandlers: {
        tessaro: {
          postMessage(text) {
            const { cmd } = JSON.parse(text);
            return new Promise((resolve) => pending.set(cmd, resolve));
          },
        },
      },
    };
    const a = bridge.invokeCommand('a');
    const b = bridge.invokeCommand('b');
    pending.get('b')('{"ok":true,"value":"B"}');
    pending.get('a')('{"ok":false,"error":"A failed"}');
    await expect(b).resolves.toBe('B');
    await expect(a).rejects.toBe('A failed');
  });

  it('holds calls made before the message handler exists and sends them in order', async () => {
    vi.useFakeTimers();
    delete globalThis.webkit;
    const first = bridge.invokeCommand('first', { n: 1 });
    const second = bridge.getSession();
    await vi.advanceTimersByTimeAsync(200);
    const calls = installTransport((m) => ({ ok: true, value: m.cmd }));
    // A call made now must queue behind the held ones.
    const third = bridge.invokeCommand('third');
    await vi.advanceTimersByTimeAsync(100);
    await expect(first).resolves.toBe('first');
    await expect(second).resolves.toBe('get_session');
    await expect(third).resolves.toBe('third');
    expect(calls.map((c) => c.cmd)).toStrictEqual(['first', 'get_session', 'third']);
    expect(calls[0].args).toStrictEqual({ n: 1 });
  });

  it.each([
    ['escapes of the ASCII text', '{"ok":true,"value":{"name":"\\u4f1a\\u8bae \\ud83d\\ude00"}}', { name: '会议 😀' }],
    ['the text of a value without escapes', '{"ok":true,"value":[1,null,"文"]}', [1, null, '文']],
    ['an envelope object taken as it is', { ok: true, value: { n: 2 } }, { n: 2 }],
    ['a value left out as null', '{"ok":true}', null],
  ])('reads %s', async (_, answer, value) => {
    globalThis.webkit = { messageHandlers: { tessaro: { postMessage: () => Promise.resolve(answer) } } };
    await expect(bridge.invokeCommand('x')).resolves.toStrictEqual(value);
  });

  it.each([
    ['a transport that throws', () => { throw new Error('gone'); }, 'gone'],
    ['a malformed reply', () => 42, 'invalid reply for command x'],
    ['a reply text that is not JSON', () => Promise.resolve('{"ok":tru'), 'invalid reply for command x'],
    ['a reply text of no envelope', () => Promise.resolve('[1]'), 'invalid reply for command x'],
  ])('%s rejects instead of throwing', async (_, post, text) => {
    globalThis.webkit = { messageHandlers: { tessaro: { postMessage: post } } };
    await expect(bridge.invokeCommand('x')).rejects.toBe(text);
  });
});

describe('events', () => {
  let nextId;
  let calls;
  beforeEach(() => {
    nextId = 100;
    calls = installTransport((m) => (m.cmd === 'plugin:event|listen' ? { ok: true, value: nextId++ } : { ok: true, value: null }));
  });

  it('subscribes with target Any, delivers by listener id and unsubscribes', async () => {
    const seen = [];
    const release = await bridge.subscribeEvent('send-progress', (e) => seen.push(e));
    expect(calls[0].cmd).toBe('plugin:event|listen');
    expect(calls[0].args).toMatchObject({ event: 'send-progress', target: { kind: 'Any' } });
    expect(typeof calls[0].args.handler).toBe('number');

    globalThis.__tessaroEvent({ event: 'send-progress', id: 100, payload: { bytes: 1 } });
    globalThis.__tessaroEvent({ event: 'send-progress', id: 999, payload: { bytes: 2 } }); // someone else's listener
    globalThis.__tessaroEvent({ event: 'logged-in', id: 100, payload: {} }); // wrong name for the id
    globalThis.__tessaroEvent({ event: 'send-progress', id: 100 }); // no payload
    expect(seen).toStrictEqual([
      { event: 'send-progress', id: 100, payload: { bytes: 1 } },
      { event: 'send-progress', id: 100, payload: null },
    ]);

    await release();
    expect(calls[1]).toMatchObject({ cmd: 'plugin:event|unlisten', args: { event: 'send-progress', eventId: 100 } });
    globalThis.__tessaroEvent({ event: 'send-progress', id: 100, payload: { bytes: 3 } });
    expect(seen).toHaveLength(2);
    await release(); // a second call sends nothing more
    expect(calls).toHaveLength(2);
  });

  it('maps the four drag events of the webview to drop notifications', async () => {
    const seen = [];
    const release = await bridge.subscribeDragDrop((e) => seen.push(e.payload));
    expect(calls.map((c) => [c.args.event, c.args.target])).toStrictEqual([
      ['drag-enter', { kind: 'Webview', label: 'main' }],
      ['drag-over', { kind: 'Webview', label: 'main' }],
      ['drag-drop', { kind: 'Webview', label: 'main' }],
      ['drag-leave', { kind: 'Webview', label: 'main' }],
    ]);
    const pos = { x: 5, y: 6 };
    globalThis.__tessaroEvent({ event: 'drag-enter', id: 100, payload: { paths: ['/a'], position: pos } });
    globalThis.__tessaroEvent({ event: 'drag-over', id: 101, payload: { paths: ['/a'], position: pos } });
    globalThis.__tessaroEvent({ event: 'drag-drop', id: 102, payload: { paths: ['/a', '/b'], position: pos } });
    globalThis.__tessaroEvent({ event: 'drag-leave', id: 103, payload: { paths: [], position: pos } });
    expect(seen).toStrictEqual([
      { type: 'enter', paths: ['/a'], position: pos },
      { type: 'over', position: pos },
      { type: 'drop', paths: ['/a', '/b'], position: pos },
      { type: 'leave' },
    ]);
    await release();
    expect(calls.slice(4).map((c) => [c.cmd, c.args.eventId])).toStrictEqual([
      ['plugin:event|unlisten', 100],
      ['plugin:event|unlisten', 101],
      ['plugin:event|unlisten', 102],
      ['plugin:event|unlisten', 103],
    ]);
  });

  it('openFileDialog sends the options object', async () => {
    await bridge.openFileDialog({ multiple: true, title: '选择要发送的文件' });
    expect(calls[0]).toMatchObject({ cmd: 'plugin:dialog|open', args: { options: { multiple: true, title: '选择要发送的文件' } } });
  });
});
