// The sign-in card: a QR code on the left that a signed-in device confirms,
// an e-mail code form on the right, and the server address under the
// advanced options.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { loginWithCode, pollQrLogin, sendLoginCode, startQrLogin } from '../bridge.js';
import { DEFAULT_SERVER_URL } from '../config.js';

const QR_LIFE_S = 300;
const TICK_MS = 1000;
const POLL_MS = 2000;
const RESEND_COOLDOWN_S = 60;
const EMAIL_RE = /^[^@\s]+@[^@\s]+\.[^@\s]+$/;

const two = (n) => String(n).padStart(2, '0');
const errorText = (e) => String(e);

export default function LoginScreen({ initialServer, onLoggedIn }) {
  const [server, setServer] = useState(initialServer);
  const [advancedOpen, setAdvancedOpen] = useState(false);
  const [email, setEmail] = useState('');
  const [code, setCode] = useState('');
  const [remember, setRemember] = useState(true);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [info, setInfo] = useState('');
  const [resendSeconds, setResendSeconds] = useState(0);
  const [qrSvg, setQrSvg] = useState('');
  const [qrSeconds, setQrSeconds] = useState(0);
  const [qrError, setQrError] = useState('');

  const countdownTimer = useRef(null);
  const pollTimer = useRef(null);
  const resendTimer = useRef(null);
  const done = useRef(false);
  const alive = useRef(true);
  // Number of the latest QR start; only its answer may change the screen.
  const cycleSeq = useRef(0);
  const qrLeft = useRef(0);
  const serverField = useRef(null);
  const rememberRef = useRef(remember);
  rememberRef.current = remember;
  const onLoggedInRef = useRef(onLoggedIn);
  onLoggedInRef.current = onLoggedIn;

  const stopQrTimers = useCallback(() => {
    clearInterval(countdownTimer.current);
    clearInterval(pollTimer.current);
    countdownTimer.current = null;
    pollTimer.current = null;
  }, []);

  const startCycle = useCallback(() => {
    stopQrTimers();
    setQrError('');
    const cycleRemember = rememberRef.current;
    const seq = ++cycleSeq.current;
    const latest = () => alive.current && seq === cycleSeq.current;
    startQrLogin(cycleRemember).then(
      (answer) => {
        if (!latest()) return;
        stopQrTimers();
        qrLeft.current = QR_LIFE_S;
        setQrSvg(String(answer?.svg ?? ''));
        setQrSeconds(QR_LIFE_S);
        const qrId = answer?.qr_id;
        countdownTimer.current = setInterval(() => {
          if (qrLeft.current <= 1) {
            clearInterval(countdownTimer.current);
            countdownTimer.current = null;
            qrLeft.current = 0;
            setQrSeconds(0);
            startCycle();
          } else {
            qrLeft.current -= 1;
            setQrSeconds(qrLeft.current);
          }
        }, TICK_MS);
        pollTimer.current = setInterval(() => {
          pollQrLogin(qrId, cycleRemember).then(
            (r) => {
              if (r?.status === 'ok' && !done.current && alive.current) {
                done.current = true;
                stopQrTimers();
                onLoggedInRef.current();
              }
            },
            () => {},
          );
        }, POLL_MS);
      },
      (e) => {
        if (!latest()) return;
        // A code that nothing polls any more must not stay on screen.
        stopQrTimers();
        qrLeft.current = 0;
        setQrSvg('');
        setQrSeconds(0);
        setQrError(errorText(e));
      },
    );
  }, [stopQrTimers]);

  // The first QR code is asked for before the screen is first drawn, so that
  // its answer comes while the screen is being drawn.
  useLayoutEffect(() => {
    alive.current = true;
    startCycle();
    return () => {
      alive.current = false;
      stopQrTimers();
      clearInterval(resendTimer.current);
      resendTimer.current = null;
    };
  }, [startCycle, stopQrTimers]);

  // The opened server field is brought into sight when the column scrolls
  // (a long error, a lower window).
  useEffect(() => {
    if (advancedOpen) serverField.current?.scrollIntoView?.({ block: 'nearest' });
  }, [advancedOpen]);

  const emailValid = EMAIL_RE.test(email.trim());
  const codeValid = code.trim().length === 6;

  const requestCode = () => {
    setBusy(true);
    setError('');
    setInfo('');
    sendLoginCode(server.trim(), email.trim())
      .then(
        () => {
          if (!alive.current) return;
          setInfo('验证码已发送到邮箱');
          let left = RESEND_COOLDOWN_S;
          setResendSeconds(left);
          clearInterval(resendTimer.current);
          resendTimer.current = setInterval(() => {
            if (left <= 1) {
              clearInterval(resendTimer.current);
              resendTimer.current = null;
              left = 0;
            } else {
              left -= 1;
            }
            setResendSeconds(left);
          }, TICK_MS);
        },
        (e) => setError(errorText(e)),
      )
      .finally(() => setBusy(false));
  };

  const login = () => {
    setBusy(true);
    setError('');
    done.current = true;
    stopQrTimers();
    loginWithCode(email.trim(), code.trim(), remember)
      .then(
        () => onLoggedInRef.current(),
        (e) => {
          // The QR code stays as it stood, neither counted down nor polled,
          // until the refresh link starts a new one.
          done.current = false;
          setError(errorText(e));
        },
      )
      .finally(() => setBusy(false));
  };

  // Enter in a field of the e-mail pane signs in whenever the login button
  // could be clicked; the Enter that ends an input method's composition is
  // the field's (WebKit reports that one as key code 229).
  const loginEnabled = !busy && emailValid && codeValid;
  const loginOnEnter = (e) => {
    if (e.key !== 'Enter' || e.nativeEvent.isComposing || e.keyCode === 229) return;
    e.preventDefault();
    if (loginEnabled) login();
  };

  return (
    <div className="login-wrap">
      <div className="login-card split">
        <div className="login-left">
          <div className="login-logo">📦 Tessaro</div>
          <div className="login-sub">多设备文件传输 · 云盘</div>
          <div className="qr-box">
            {qrSvg ? (
              <>
                <div className="qr-svg" dangerouslySetInnerHTML={{ __html: qrSvg }} />
                <p className="qr-tip">
                  已登录 Tessaro 的设备扫码登录
                  {qrSeconds > 0 ? (
                    <span className="qr-count">
                      （{two(Math.floor(qrSeconds / 60))}:{two(qrSeconds % 60)} 后过期）
                    </span>
                  ) : null}
                </p>
              </>
            ) : (
              <p className="qr-tip">{qrError || '二维码生成中…'}</p>
            )}
            <button type="button" className="link-btn" onClick={startCycle}>
              刷新二维码
            </button>
          </div>
        </div>
        <div className="login-right">
          <div className="login-title">验证码登录</div>
          <label className="field">
            <span>邮箱</span>
            <input
              type="text"
              value={email}
              placeholder="you@example.com"
              autoComplete="username"
              onChange={(e) => setEmail(e.target.value)}
              onKeyDown={loginOnEnter}
            />
          </label>
          <label className="field">
            <span>验证码</span>
            <div className="row">
              <input
                type="text"
                value={code}
                placeholder="6 位数字"
                maxLength={6}
                onChange={(e) => setCode(e.target.value)}
                onKeyDown={loginOnEnter}
              />
              <button
                type="button"
                className="btn"
                disabled={busy || !emailValid || resendSeconds > 0}
                onClick={requestCode}
              >
                {resendSeconds > 0 ? `${resendSeconds}s` : '发送验证码'}
              </button>
            </div>
          </label>
          <label className="check">
            <input type="checkbox" checked={remember} onChange={(e) => setRemember(e.target.checked)} />
            {remember ? '在此设备记住我（30 天免登录）' : '临时登录（退出后失效）'}
          </label>
          <button type="button" className="btn primary" disabled={!loginEnabled} onClick={login}>
            {busy ? '登录中…' : '登录'}
          </button>
          {error ? <div className="form-error">{error}</div> : null}
          {info ? <div className="form-info">{info}</div> : null}
          <button type="button" className="link-btn" onClick={() => setAdvancedOpen((o) => !o)}>
            {advancedOpen ? '收起高级选项' : '高级选项'}
          </button>
          {advancedOpen ? (
            <label className="field" ref={serverField}>
              <span>服务器地址（自部署时修改）</span>
              <input
                type="text"
                value={server}
                placeholder={DEFAULT_SERVER_URL}
                onChange={(e) => setServer(e.target.value)}
                onKeyDown={loginOnEnter}
              />
            </label>
          ) : null}
        </div>
      </div>
    </div>
  );
}
