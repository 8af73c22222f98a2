// The account's past transfers in two directions, with the delivery state of
// a sent file on each device and a download of an archived file to this
// computer.
import { memo, useEffect, useRef, useState } from 'react';
import { listTransfers, redownloadTransfer } from '../bridge.js';
import { deliveryStateLabels, formatBytes, formatDateTime } from '../format.jsx';
import { useNameRoom } from '../nameRoom.js';
import { shownText } from '../outside.jsx';
import { asRecords, asText } from '../serverData.js';
import { RowList } from './windowing.jsx';

// Height of a record and the gap between two, as the stylesheet draws them,
// until a drawn record has been measured.
const ITEM_PX = 64;
const ITEM_GAP_PX = 10;

// Size, date, the sender (received direction only) and the direct-path note;
// the sender's name, an outside text, is drawn isolated and gives way first
// when the line is too narrow.
function HistoryMeta({ row, direction }) {
  const line = useNameRoom();
  const before = `${formatBytes(row.size_bytes)} · ${formatDateTime(row.created_at)}`;
  const sender = row.sender_device_name;
  const shownSender = direction === 'received' && typeof sender === 'string' && sender !== '';
  const after = row.path_kind === 'lan_direct' ? ' · 局域网直传' : '';
  const full = shownSender ? `${before} · 来自 ${shownText(sender)}${after}` : before + after;
  return (
    <div className="hi-meta" title={full} ref={line}>
      {shownSender ? (
        <>
          {`${before} · 来自 `}
          <bdi>{shownText(sender)}</bdi>
          {after}
        </>
      ) : (
        full
      )}
    </div>
  );
}

// One transfer record as the pane draws it; the server's id stays for the
// download command.
function readTransfer(r) {
  return {
    id: r.id,
    key: asText(r.id),
    file_name: asText(r.file_name),
    size_bytes: r.size_bytes,
    created_at: r.created_at,
    sender_device_name: r.sender_device_name,
    path_kind: r.path_kind,
    file_status: r.file_status,
    // A record without a list of deliveries (a received one, shown for a
    // moment after switching to the sent view) draws no chips.
    deliveries: Array.isArray(r.deliveries)
      ? asRecords(r.deliveries).map((d) => ({
          key: asText(d.device_id),
          device_name: asText(d.device_name),
          state: asText(d.state),
        }))
      : null,
  };
}

// An answer that is not a list reads as no records.
export const readTransfers = (answer) => asRecords(answer).map(readTransfer);

// The class of a delivery chip. Only the known states choose a look of
// their own; any other state from the server gets the neutral `other`, so
// that a state never names an arbitrary class of the stylesheet.
const CHIP_CLASSES = new Map(
  ['pending', 'notified', 'downloading', 'delivered'].map((state) => [state, `chip ${state}`]),
);
export const chipClass = (state) => CHIP_CLASSES.get(state) ?? 'chip other';

// A device's name and the state of its delivery.
function DeliveryChip({ delivery }) {
  const line = useNameRoom();
  const rest = ` · ${deliveryStateLabels[delivery.state] ?? ''}`;
  const name = shownText(delivery.device_name);
  return (
    <span className={chipClass(delivery.state)} title={name + rest} ref={line}>
      <bdi>{name}</bdi>
      {rest}
    </span>
  );
}

function Deliveries({ deliveries }) {
  if (deliveries === null) return null;
  return (
    <div className="hi-deliveries">
      {deliveries.length === 0 ? (
        <span className="chip pending">无其他设备（仅服务器留档）</span>
      ) : (
        deliveries.map((d) => <DeliveryChip key={d.key} delivery={d} />)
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
      .then(readTransfers, () => [])
      .then((list) => {
        if (seq !== callSeq.current) return;
        setRows(list);
        setLoading(false);
      });
  }, [direction, dirty]);

  const item = (i, measure) => {
    const row = rows[i];
    return (
      <div key={row.key} className="history-item" {...measure}>
        <div className="hi-main">
          <div className="hi-name" title={shownText(row.file_name)}>
            {shownText(row.file_name)}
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
    );
  };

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
      <RowList
        className="history-list"
        count={rows.length}
        estimate={ITEM_PX}
        gap={ITEM_GAP_PX}
        mode={direction}
        renderRow={item}
      />
    </div>
  );
}

export default memo(HistoryPane);
