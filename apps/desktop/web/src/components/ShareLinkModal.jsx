// The dialog that shows a new share link and copies it.
import Modal from './Modal.jsx';

// `link` is {base, code} (shareLinkParts); the server's address and the code
// are outside texts, drawn isolated.
export default function ShareLinkModal({ link: parts, onClose }) {
  const link = `${parts.base}/s/${parts.code}`;
  // The dialog closes only once the link is on the clipboard; otherwise it
  // stays so that the link can be copied by hand.
  const copy = () => {
    const clipboard = typeof navigator !== 'undefined' ? navigator.clipboard : undefined;
    if (!clipboard || typeof clipboard.writeText !== 'function') return;
    let written;
    try {
      written = clipboard.writeText(link);
    } catch {
      return;
    }
    Promise.resolve(written).then(onClose, () => {});
  };
  return (
    <Modal title="分享链接已创建" onClose={onClose}>
      <p className="share-url">
        <bdi>{parts.base}</bdi>/s/<bdi>{parts.code}</bdi>
      </p>
      <div className="row">
        <button className="btn primary grow" onClick={copy}>
          复制并关闭
        </button>
      </div>
      <p className="qr-tip">任何人在浏览器打开即可下载，无需安装客户端</p>
    </Modal>
  );
}
