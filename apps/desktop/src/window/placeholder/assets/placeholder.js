// Stand-in page until the real interface is built: shows that the page loaded
// from the program, that commands reach the native side and that events come
// back. It uses the same transport as the real page.
const handler = window.webkit?.messageHandlers?.tessaro;

async function invoke(cmd, args = {}) {
  if (!handler) throw new Error("no native bridge");
  const answer = await handler.postMessage(JSON.stringify({ cmd, args }));
  if (answer && answer.ok) return answer.value;
  throw answer ? answer.error : "no answer";
}

const handlers = new Map();
let nextHandler = 1;
const previous = window.__tessaroEvent;
window.__tessaroEvent = (event) => {
  for (const fn of handlers.values()) fn(event);
  if (typeof previous === "function") previous(event);
};

async function listen(event, fn) {
  const handlerId = nextHandler++;
  const id = await invoke("plugin:event|listen", { event, target: { kind: "Any" }, handler: handlerId });
  handlers.set(id, (e) => { if (e.id === id) fn(e); });
  return id;
}

function row(label, id) {
  const line = document.createElement("div");
  line.className = "line";
  line.textContent = label + "：";
  const value = document.createElement("span");
  value.className = "value";
  value.id = id;
  value.textContent = "…";
  line.append(value);
  return line;
}

const root = document.getElementById("root");
const wrap = document.createElement("div");
wrap.className = "placeholder";
const card = document.createElement("div");
card.className = "card";
const brand = document.createElement("div");
brand.className = "brand";
brand.textContent = "Tessaro";
card.append(brand, row("服务器", "server"), row("登录状态", "session"), row("连接", "ws"));
wrap.append(card);
root.append(wrap);

function show(id, text, on = false) {
  const el = document.getElementById(id);
  el.textContent = text;
  el.className = on ? "value on" : "value";
}

async function refresh() {
  try {
    const session = await invoke("get_session");
    show("server", session.server_url);
    show("session", session.logged_in ? `已登录 ${session.user?.email ?? ""}` : "未登录", session.logged_in);
  } catch (error) {
    show("session", String(error));
  }
}

listen("ws-status", (e) => show("ws", e.payload?.connected ? "已连接" : "未连接", e.payload?.connected));
listen("logged-in", refresh);
listen("logged-out", refresh);
refresh();
