// Stand-in for the native side of the bridge, installed into the page by an
// init script before any of the page's own code runs.
//
// `installBridgeStub(config)` runs inside the page (Playwright serialises it),
// so it must not use anything from this module's scope. It defines
//   window.webkit.messageHandlers.tessaro.postMessage(text)
// which records every call and answers it from a table of responses, and
// window.__stub, which tests reach through page.evaluate (see harness.js):
//
//   __stub.calls                    every call as {cmd, args}, in order
//   __stub.respond(cmd, spec)       set the answer for later calls of cmd
//   __stub.settle(index, spec)      answer a call that was held
//   __stub.emit(event, payload)     deliver an event to its listeners
//   __stub.listeners()              live listeners as {id, event, target}
//
// Answers are the JSON text of the envelope, as the native side gives them.
// A response spec is one of
//   {value: V}    answer {ok: true, value: V}
//   {error: "T"}  answer {ok: false, error: "T"}
//   {hold: true}  leave the call pending until __stub.settle
//   [spec, ...]   one spec per call, the last one repeating
//   function      called with the call's args, gives a spec or a Promise of
//                 one (set from inside the page through __stub.respond)
// Commands without a spec answer {ok: true, value: null}; "plugin:event|listen"
// and "plugin:event|unlisten" are handled by the stub itself.
export function installBridgeStub(config) {
  const responses = Object.assign({}, (config && config.responses) || {});
  const calls = [];
  const held = new Map(); // call index -> resolve
  const listeners = new Map(); // id -> {event, target}
  let nextListenerId = 1;

  function specFor(cmd) {
    const spec = responses[cmd];
    if (Array.isArray(spec)) return spec.length > 1 ? spec.shift() : spec[0];
    return spec;
  }

  function envelope(spec) {
    if (!spec) return JSON.stringify({ ok: true, value: null });
    if ('error' in spec) return JSON.stringify({ ok: false, error: spec.error });
    return JSON.stringify({ ok: true, value: spec.value === undefined ? null : spec.value });
  }

  function postMessage(text) {
    const msg = JSON.parse(text);
    const index = calls.length;
    calls.push({ cmd: msg.cmd, args: msg.args });
    if (msg.cmd === 'plugin:event|listen') {
      const id = nextListenerId++;
      listeners.set(id, { event: msg.args.event, target: msg.args.target });
      return Promise.resolve(envelope({ value: id }));
    }
    if (msg.cmd === 'plugin:event|unlisten') {
      listeners.delete(msg.args.eventId);
      return Promise.resolve(envelope(null));
    }
    const spec = specFor(msg.cmd);
    if (typeof spec === 'function') return Promise.resolve(spec(msg.args)).then(envelope);
    if (spec && spec.hold) return new Promise((resolve) => held.set(index, resolve));
    return Promise.resolve(envelope(spec));
  }

  window.webkit = { messageHandlers: { tessaro: { postMessage } } };
  window.__stub = {
    calls,
    respond(cmd, spec) {
      responses[cmd] = spec;
    },
    settle(index, spec) {
      const resolve = held.get(index);
      if (!resolve) throw new Error(`call ${index} is not held`);
      held.delete(index);
      resolve(envelope(spec));
    },
    held() {
      return [...held.keys()];
    },
    emit(event, payload) {
      for (const [id, l] of [...listeners]) {
        if (l.event === event) window.__tessaroEvent({ event, id, payload: payload === undefined ? null : payload });
      }
    },
    listeners() {
      return [...listeners].map(([id, l]) => ({ id, event: l.event, target: l.target }));
    },
  };
}
