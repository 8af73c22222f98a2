// Top component of the page: boots from the session, switches between the
// login screen and the main layout, and turns native events into the running
// transfers, the device list, toasts and the update offer.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore } from 'react';
import { flushSync } from 'react-dom';
import { getSession, invokeCommand, listDevices, signOut, subscribeEvent } from './bridge.js';
import { DEFAULT_SERVER_URL } from './config.js';
import { createFrameBatch } from './frameBatch.js';
import { message, MessageText } from './outside.jsx';
import { createReceipts } from './receipts.js';
import { createToasts } from './toasts.js';
import LoginScreen from './components/LoginScreen.jsx';
import MainLayout from './components/MainLayout.jsx';

const TOAST_LIFE_MS = 5000;
// Toasts on screen at once: a thousand finished uploads each get their
// toast without covering the window.
const TOAST_LIMIT = 4;
// The bars whose controls toasts never cover: the stack starts below the
// lowest of them that is on screen.
const TOAST_CLEARANCE = '.update-banner, .topbar, .main-tabs';

// The first session answer is asked for as soon as the page's script runs,
// before anything is drawn (main.jsx), and taken by the root when it mounts:
// the screen the sign-in state calls for comes a drawing sooner.
let firstSession = null;
export function askFirstSession() {
  firstSession = getSession();
  // Its failure is handled by the root, which may take it later.
  firstSession.catch(() => {});
}
function takeFirstSession() {
  const asked = firstSession;
  firstSession = null;
  return asked ?? undefined;
}

// The native side loads the page again with this mark in its address after
// the page's web process ended; the page says so once.
const RESTART_MARK = 'restarted';

// True once for a page loaded with the restart mark; the mark leaves the
// address, so that a later load of the same address says nothing.
function takeRestartMark() {
  const params = new URLSearchParams(window.location.search);
  if (!params.has(RESTART_MARK)) return false;
  params.delete(RESTART_MARK);
  const rest = params.toString();
  window.history.replaceState(null, '', window.location.pathname + (rest ? `?${rest}` : '') + window.location.hash);
  return true;
}
// Subscribes to each event of `table` and returns a function that releases
// them all, also those whose subscription is still on its way.
function subscribeAll(table) {
  const pending = Object.entries(table).map(([name, handler]) =>
    subscribeEvent(name, (e) => handler(e.payload ?? {})).catch(() => null),
  );
  return () => {
    for (const p of pending) {
      p.then((release) => (release ? release() : null)).catch(() => {});
    }
  };
}

function upsertJob(jobs, job) {
  const at = jobs.findIndex((j) => j.key === job.key);
  if (at < 0) return [...jobs, job];
  const next = jobs.slice();
  next[at] = job;
  return next;
}

const removeJob = (jobs, key) => jobs.filter((j) => j.key !== key);

// Keeps the toast stack below the bars of TOAST_CLEARANCE inside `app`, as
// they are now and as they change size (the window, the banner's notes); the
// set of bars changes only with what `shown` names.
function useToastClearance(appRef, stackRef, shown) {
  useLayoutEffect(() => {
    const app = appRef.current;
    const stack = stackRef.current;
    if (!app || !stack) return undefined;
    const bars = [...app.querySelectorAll(TOAST_CLEARANCE)];
    const place = () => {
      const bottom = bars.reduce((low, bar) => Math.max(low, bar.getBoundingClientRect().bottom), 0);
      stack.style.setProperty('--toasts-top', `${Math.ceil(bottom)}px`);
    };
    place();
    if (typeof ResizeObserver === 'undefined') return undefined;
    const observer = new ResizeObserver(place);
    for (const bar of bars) observer.observe(bar);
    return () => observer.disconnect();
  }, shown);
}

function ToastStack({ toasts, stackRef }) {
  const list = useSyncExternalStore(toasts.subscribe, toasts.current);
  return (
    <div className="toasts" ref={stackRef}>
      {list.map((t) => (
        <div key={t.id} className={`toast ${t.tone}`}>
          <div>
            <MessageText parts={t.parts} />
          </div>
        </div>
      ))}
    </div>
  );
}

function UpdateBanner({ info, installing, onInstall }) {
  return (
    <div className="update-banner">
      <span>
        发现新版本{' '}
        <b>
          v<bdi>{info.version}</bdi>
        </b>
        {info.notes ? (
          <>
            {' · '}
            <bdi>{info.notes}</bdi>
          </>
        ) : null}
      </span>
      <button className="btn primary small" disabled={installing} onClick={onInstall}>
        {installing ? '下载安装中…' : '重启并更新'}
      </button>
    </div>
  );
}

export default function AppRoot() {
  const [session, setSession] = useState(null);
  const [booted, setBooted] = useState(false);
  const [jobs, setJobs] = useState([]);
  const [historyDirty, setHistoryDirty] = useState(0);
  const [devices, setDevices] = useState([]);
  const [wsConnected, setWsConnected] = useState(false);
  // How many times the notification channel has reported itself open.
  const [wsOpenings, setWsOpenings] = useState(0);
  const [updateInfo, setUpdateInfo] = useState(null);
  const [installing, setInstalling] = useState(false);
  const [toasts] = useState(() => createToasts({ limit: TOAST_LIMIT, life: TOAST_LIFE_MS, draw: flushSync }));
  const showToast = toasts.show;
  // Device lists: the number of the latest request, and of the request whose
  // answer is shown. An answer to an older request than the one shown, or to
  // a request made before the list was emptied, is dropped: a list asked for
  // before this device's channel opened must not replace one asked after.
  const devicesAsked = useRef(0);
  const devicesShown = useRef(0);
  const receipts = useRef(null);
  if (receipts.current === null) receipts.current = createReceipts();
  // Server of the last session answer. After sign-out or expiry the session is
  // asked for again (it then says not signed in and names the configured
  // server); until it answers the login screen starts with this one rather
  // than with the build's default server.
  const [lastServer, setLastServer] = useState(null);

  const acceptSession = useCallback((answer) => {
    setSession(answer);
    setBooted(true);
    if (answer && typeof answer.server_url === 'string' && answer.server_url !== '') {
      setLastServer(answer.server_url);
    }
  }, []);

  const fetchDevices = useCallback(() => {
    devicesAsked.current += 1;
    const asked = devicesAsked.current;
    listDevices().then(
      (list) => {
        if (asked <= devicesShown.current) return;
        devicesShown.current = asked;
        setDevices(list);
      },
      () => {},
    );
  }, []);

  // Signed out: no device list, and no channel until the next sign-in opens
  // its own (the core stops the channel without reporting it).
  const clearSignedIn = useCallback(() => {
    devicesShown.current = devicesAsked.current;
    setDevices([]);
    setWsConnected(false);
  }, []);

  const refreshSession = useCallback(
    (asked = getSession()) => {
      // A failure leaves the previous answer (or the boot text) in place.
      asked.then(acceptSession, (e) => console.error(e));
    },
    [acceptSession],
  );

  // The toast of an "incoming" payload (none for null).
  const announce = useCallback(
    (p) => {
      if (p) showToast(message`收到新文件：${p.file_name}`, 'ok');
    },
    [showToast],
  );

  useEffect(() => {
    // A toast is drawn at once, which React cannot do inside an effect.
    if (takeRestartMark()) queueMicrotask(() => showToast(message`页面意外退出，已重新加载`, 'err'));
    refreshSession(takeFirstSession());
    // Progress reaches the job list at most once per animation frame; an end
    // of a job first applies the progress still waiting.
    const progress = createFrameBatch((batch) => setJobs((list) => batch.reduce(upsertJob, list)));
    const release = subscribeAll({
      'send-progress': (p) =>
        progress.put(p.job_id, { key: p.job_id, name: p.name, bytes: p.bytes, total: p.total, kind: 'send', phase: p.phase }),
      'send-complete': (p) => {
        progress.flush();
        setJobs((list) => removeJob(list, p.job_id));
        showToast(p.quick === true ? message`秒传完成：${p.name}（服务器已有相同文件）` : message`已上传：${p.name}`, 'ok');
        setHistoryDirty((n) => n + 1);
      },
      'send-failed': (p) => {
        progress.flush();
        setJobs((list) => removeJob(list, p.job_id));
        showToast(message`发送失败：${p.name}（${p.error}）`, 'err');
      },
      'receive-progress': (p) => {
        announce(receipts.current.progress(p.transfer_id));
        progress.put(p.transfer_id, { key: p.transfer_id, name: p.name, bytes: p.bytes, total: p.total, kind: 'receive' });
      },
      'receive-complete': (p) => {
        progress.flush();
        setJobs((list) => removeJob(list, p.transfer_id));
        // A second report of a file received directly shows nothing new.
        const { show, announcement } = receipts.current.complete(p);
        announce(announcement);
        if (show) showToast(message`已接收：${p.name} → ${p.path}`, 'ok');
        setHistoryDirty((n) => n + 1);
      },
      'receive-failed': (p) => {
        progress.flush();
        setJobs((list) => removeJob(list, p.transfer_id));
        announce(receipts.current.failed(p.transfer_id));
        showToast(message`接收失败：${p.name}（${p.error}）`, 'err');
      },
      incoming: (p) => {
        if (receipts.current.announce(p)) announce(p);
      },
      'logged-in': () => refreshSession(),
      'logged-out': () => {
        progress.drop();
        setSession(null);
        clearSignedIn();
        setJobs([]);
        refreshSession();
      },
      'auth-expired': () => {
        setSession(null);
        setWsConnected(false);
        showToast(message`登录已过期，请重新登录`, 'err');
        refreshSession();
      },
      'ws-status': (p) => {
        setWsConnected(p.connected);
        if (p.connected === true) setWsOpenings((n) => n + 1);
      },
      'update-available': (p) => setUpdateInfo({ version: p.version, notes: p.notes }),
    });
    return () => {
      progress.drop();
      release();
    };
  }, [refreshSession, showToast, clearSignedIn, announce]);

  const signedIn = session?.logged_in === true;
  const appRef = useRef(null);
  const stackRef = useRef(null);
  useToastClearance(appRef, stackRef, [booted, signedIn, updateInfo !== null]);

  useEffect(() => {
    if (!signedIn) return undefined;
    const release = subscribeAll({
      'device-online': fetchDevices,
      'device-offline': fetchDevices,
      'transfer-updated': () => setHistoryDirty((n) => n + 1),
    });
    fetchDevices();
    return release;
  }, [signedIn, fetchDevices]);

  // This device is online once its notification channel is open, which the
  // server tells no device of itself: the list is asked for again each time
  // a channel opens while signed in. A channel that opened before the
  // session answer is covered by the list asked at sign-in.
  useEffect(() => {
    if (signedIn && wsOpenings > 0) fetchDevices();
    // Only a new opening asks here: signing in asks by itself above.
  }, [wsOpenings]);

  const onLogout = useCallback(async () => {
    try {
      await signOut();
    } catch {
      // signed out locally all the same
    }
    setSession(null);
    clearSignedIn();
    refreshSession();
  }, [refreshSession, clearSignedIn]);

  const onInstall = useCallback(() => {
    setInstalling(true);
    invokeCommand('install_update').catch((e) => {
      showToast(message`更新失败：${e}`, 'err');
      setInstalling(false);
    });
  }, [showToast]);

  if (!booted) return <div className="boot">正在启动…</div>;

  const initialServer =
    session && typeof session.server_url === 'string' && session.server_url !== ''
      ? session.server_url
      : lastServer ?? DEFAULT_SERVER_URL;

  return (
    <div className="app" ref={appRef}>
      <ToastStack toasts={toasts} stackRef={stackRef} />
      {updateInfo ? <UpdateBanner info={updateInfo} installing={installing} onInstall={onInstall} /> : null}
      {signedIn ? (
        <MainLayout
          session={session}
          devices={devices}
          jobs={jobs}
          historyDirty={historyDirty}
          wsConnected={wsConnected}
          onLogout={onLogout}
        />
      ) : (
        <LoginScreen initialServer={initialServer} onLoggedIn={refreshSession} />
      )}
    </div>
  );
}
