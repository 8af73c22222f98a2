// The signed-in window: top bar, the four tabs and the one pane of the active
// tab. The transfer pane (drop zone and running jobs) and the device list live
// here; the cloud browser and the history have files of their own.
import { memo, useEffect, useRef, useState } from 'react';
import { openFileDialog, sendFile, subscribeDragDrop } from '../bridge.js';
import { formatBytes, formatDateTime, platformLabels } from '../format.jsx';
import { useNameRoom } from '../nameRoom.js';
import { shownText } from '../outside.jsx';
import { asRecords, asText } from '../serverData.js';
import CloudPane from './CloudPane.jsx';
import HistoryPane from './HistoryPane.jsx';
import PaneBoundary from './PaneBoundary.jsx';

const TABS = [
  ['cloud', '云盘'],
  ['transfer', '传输'],
  ['devices', '我的设备 '],
  ['history', '传输历史'],
];

// Starts one send per path, in order, without waiting; failures go to the console.
function sendPaths(paths, sendToDevices) {
  for (const path of paths) {
    sendFile(path, null, sendToDevices).catch((e) => console.error(e));
  }
}

// Whole percent of a job, halves upward, at most 100.
export function jobPercent(bytes, total) {
  if (!total) return 0;
  return Math.min(100, Math.floor((bytes / total) * 100 + 0.5));
}

export function jobSizeText(job) {
  if (job.kind === 'send' && job.phase === 'hash') return '计算哈希…';
  const sizes = `${formatBytes(job.bytes)} / ${formatBytes(job.total)}`;
  if (job.kind === 'send' && job.phase === 'direct') return `局域网直传 ${sizes}`;
  return sizes;
}

function JobEntry({ job }) {
  const name = shownText(asText(job.name));
  return (
    <div className="job">
      <div className="job-head">
        <span className={`job-kind ${job.kind}`}>{job.kind === 'send' ? '↑ 发送' : '↓ 接收'}</span>
        <span className="job-name" title={name}>
          {name}
        </span>
        <span className="job-size">{jobSizeText(job)}</span>
      </div>
      <div className="progress">
        <div className={`bar ${job.kind}`} style={{ width: `${jobPercent(job.bytes, job.total)}%` }} />
      </div>
    </div>
  );
}

const TransferPane = memo(function TransferPane({ jobs, alsoSend, onToggle, onPick }) {
  return (
    <div className="transfer-pane">
      <div className="dropzone" onClick={onPick}>
        <div className="dz-icon">⬆️</div>
        <div className="dz-title">点击选择文件，或拖拽到窗口任意位置</div>
        <div className="dz-sub">
          {'上传到云盘' + (alsoSend ? '并同时发送给其他在线设备' : '（仅上传，稍后可在云盘里发送/分享）')}
        </div>
        <label className="check" onClick={(e) => e.stopPropagation()}>
          <input type="checkbox" checked={alsoSend} onChange={onToggle} />
          同时发送给我的其他设备
        </label>
      </div>
      <div className="jobs">
        {jobs.length === 0 ? (
          <div className="empty">暂无进行中的传输</div>
        ) : (
          jobs.map((job) => <JobEntry key={job.key} job={job} />)
        )}
      </div>
    </div>
  );
});

function deviceIcon(platform) {
  if (platform === 'macos') return '💻';
  if (platform === 'windows') return '🖥️';
  return '🐧';
}

// The platform label (an outside text when the table lacks the platform) and
// the words after it.
function deviceMeta(d) {
  const platform = asText(d.platform);
  const label = platformLabels[platform] ?? platform;
  if (d.online === true) return [label, ' · 在线'];
  if (d.last_seen_at) return [label, ` · 最后在线 ${formatDateTime(d.last_seen_at)}`];
  return [label, ' · 从未上线'];
}

function DeviceMeta({ device }) {
  const line = useNameRoom();
  const [platform, rest] = deviceMeta(device);
  const label = shownText(platform);
  return (
    <div className="device-meta" title={label + rest} ref={line}>
      <bdi>{label}</bdi>
      {rest}
    </div>
  );
}

const DevicesPane = memo(function DevicesPane({ devices }) {
  if (devices.length === 0) {
    return (
      <div className="devices-pane">
        <div className="empty">还没有设备，登录其他设备后会自动出现</div>
      </div>
    );
  }
  return (
    <div className="devices-pane">
      {devices.map((d) => {
        const online = d.online === true;
        const name = shownText(asText(d.name));
        return (
          <div key={asText(d.id)} className={online ? 'device-card online' : 'device-card'}>
            <div className="device-icon">{deviceIcon(asText(d.platform))}</div>
            <div className="device-body">
              <div className="device-name">
                <bdi title={name}>{name}</bdi>
                {d.is_current === true ? <span className="tag">本机</span> : null}
              </div>
              <DeviceMeta device={d} />
            </div>
            <span className={online ? 'dot on' : 'dot off'} title={online ? '在线' : '离线'} />
          </div>
        );
      })}
    </div>
  );
});

export default function MainLayout({ session, devices: deviceList, jobs, historyDirty, wsConnected, onLogout }) {
  // The server's list as it came; entries that are not records are left out.
  const devices = asRecords(deviceList);
  const [tab, setTab] = useState('cloud');
  const [alsoSend, setAlsoSend] = useState(true);
  const alsoSendRef = useRef(alsoSend);
  alsoSendRef.current = alsoSend;

  // The window drop sends from the transfer tab only; the subscription is made
  // anew for every tab and flag so that its handler sees them as they are.
  useEffect(() => {
    const pending = subscribeDragDrop((e) => {
      const { type, paths } = e.payload;
      if (tab !== 'transfer' || type !== 'drop' || !Array.isArray(paths) || paths.length === 0) return;
      sendPaths(paths, alsoSend);
    }).catch((err) => {
      console.error(err);
      return null;
    });
    return () => {
      pending.then((release) => (release ? release() : null)).catch(() => {});
    };
  }, [tab, alsoSend]);

  const pick = useRef(() => {
    openFileDialog({ multiple: true, title: '选择要发送的文件' }).then(
      (chosen) => {
        if (chosen === null || chosen === undefined) return;
        sendPaths(Array.isArray(chosen) ? chosen : [chosen], alsoSendRef.current);
      },
      () => {},
    );
  }).current;
  const toggle = useRef(() => setAlsoSend((on) => !on)).current;

  const onlineCount = devices.filter((d) => d.online === true).length;

  let pane = null;
  if (tab === 'cloud') pane = <CloudPane refreshKey={historyDirty} serverUrl={session?.server_url} />;
  else if (tab === 'transfer') pane = <TransferPane jobs={jobs} alsoSend={alsoSend} onToggle={toggle} onPick={pick} />;
  else if (tab === 'devices') pane = <DevicesPane devices={devices} />;
  else pane = <HistoryPane dirty={historyDirty} />;

  return (
    <div className="main">
      <header className="topbar">
        <div className="brand">
          📦 Tessaro
          <span className={wsConnected ? 'conn on' : 'conn off'}>{wsConnected ? '● 在线' : '○ 连接中…'}</span>
        </div>
        <div className="topbar-right">
          <span className="me" title={asText(session?.user?.email)}>
            {asText(session?.user?.email)}
          </span>
          <button className="btn small" onClick={onLogout}>
            退出登录
          </button>
        </div>
      </header>
      <nav className="tabs main-tabs">
        {TABS.map(([key, label]) => (
          <button key={key} className={tab === key ? 'tab active' : 'tab'} onClick={() => setTab(key)}>
            {label}
            {key === 'devices' && devices.length > 0 ? (
              <span className="badge">{`${onlineCount}/${devices.length}`}</span>
            ) : null}
          </button>
        ))}
      </nav>
      <div className="content">
        <PaneBoundary key={tab}>{pane}</PaneBoundary>
      </div>
    </div>
  );
}
