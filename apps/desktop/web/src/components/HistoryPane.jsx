// The account's past transfers in two directions, with the delivery state of
// a sent file on each device and a download of an archived file to this
// computer.
import { memo, useEffect, useRef, useState } from 'react';
import { listTransfers, redownloadTransfer } from '../bridge.js';
import { deliveryStateLabels, formatBytes, formatDateTime } from '../format.jsx';

// Size, date, the sender (received direction only) and the direct-path note;
// the sender's name, an outside text, is drawn isolated and gives way first
// when the line is too narrow.
function HistoryMeta({ row, direction }) {
  const before = `${formatBytes(row.size_bytes)} · ${formatDateTime(row.created_at)}`;
  const sender = row.sender_device_name;
  const shownSender = direction === 'received' && typeof sender === 'string' && sender !== '';
  const after = row.path_kind === 'lan_direct' ? ' · 局域网直传' : '';
  const full = shownSender ? `${before} · 来自 ${sender}${after}` : before + after;
  return (
    <div className="hi-meta" title={full}>
      {shownSender ? (
        <>
          {`${before} · 来自 `}
          <bdi>{sender}</bdi>
          {after}
        </>
      ) : (
        full
      )}
    </div>
  );
}

function Deliveries({ deliveries }) {
  // A record without a list of deliveries (a received one, shown for a moment
  // after switching to the sent view) draws no chips.
  if (!Array.isArray(deliveries)) return null;
  return (
    <div className="hi-deliveries">
      {deliveries.length === 0 ? (
        <span className="chip pending">无其他设备（仅服务器留档）</span>
      ) : (
        deliveries.map((d) => {
          const name = `${d.device_name}`;
          const rest = ` · ${deliveryStateLabels[d.state] ?? ''}`;
          return (
            <span key={d.device_id} className={`chip ${d.state}`} title={name + rest}>
              <bdi>{name}</bdi>
              {rest}
            </span>
          );
        })
      )}
    </div>
  );
}

function HistoryPane({ dirty }) {
  const [direction, setDirection] = useState('received');
  const [rows, setRows] = useState([]);
  const [loading, setLoading] = useState(false);
  // Number of the latest call; an answer of an older call is dropped.
  const callSeq = useRef(0);

  useEffect(() => {
    const seq = ++callSeq.current;
    setLoading(true);
    listTransfers(direction)
      .then(
        (answer) => (Array.isArray(answer) ? answer : []),
        () => [],
      )
      .then((list) => {
        if (seq !== callSeq.current) return;
        setRows(list);
        setLoading(false);
      });
  }, [direction, dirty]);

  return (
    <div className="history-pane">
      <div className="tabs sub-tabs">
        <button className={direction === 'received' ? 'tab active' : 'tab'} onClick={() => setDirection('received')}>
          收到的
        </button>
        <button className={direction === 'sent' ? 'tab active' : 'tab'} onClick={() => setDirection('sent')}>
          发出的
        </button>
      </div>
      {loading ? <div className="empty">加载中…</div> : null}
      {!loading && rows.length === 0 ? <div className="empty">还没有传输记录</div> : null}
      <div className="history-list">
        {rows.map((row) => (
          <div key={row.id} className="history-item">
            <div className="hi-main">
              <div className="hi-name" title={String(row.file_name)}>
                {row.file_name}
              </div>
              <HistoryMeta row={row} direction={direction} />
              {direction === 'sent' ? <Deliveries deliveries={row.deliveries} /> : null}
            </div>
            <div className="hi-actions">
              {row.file_status === 'archived' ? (
                <button className="btn small" onClick={() => redownloadTransfer(row.id).catch(() => {})}>
                  下载到本机
                </button>
              ) : null}
            </div>
          </div>
        ))}
      </div>
    </div>
  );
}

export default memo(HistoryPane);
