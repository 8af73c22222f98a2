// Placeholder of the signed-in layout: shows who is signed in and offers
// sign-out. Receives the props the application root hands to the layout.
export default function MainLayout({ session, devices, jobs, historyDirty, wsConnected, onLogout }) {
  return (
    <div className="main">
      <div className="topbar">
        <div className="brand">
          📦 Tessaro <span className={`conn ${wsConnected ? 'on' : 'off'}`}>{wsConnected ? '● 已连接' : '○ 未连接'}</span>
        </div>
        <div className="topbar-right">
          <span className="me">{session?.user?.email}</span>
          <button className="btn small" onClick={onLogout}>
            退出
          </button>
        </div>
      </div>
      <div className="content">
        <div className="devices-pane">
          {devices.map((d) => (
            <div key={d.id} className={`device-card${d.online ? ' online' : ''}`}>
              <div className="device-body">
                <div className="device-name">{d.name}</div>
              </div>
            </div>
          ))}
        </div>
        <div className="jobs">
          {jobs.map((j) => (
            <div key={j.key} className="job">
              <div className="job-head">
                <span className={`job-kind ${j.kind}`}>{j.kind}</span>
                <span className="job-name">{j.name}</span>
              </div>
            </div>
          ))}
        </div>
        <div className="empty" data-history-dirty={historyDirty}>
          {session?.server_url}
        </div>
      </div>
    </div>
  );
}
