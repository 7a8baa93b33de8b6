// The fake bridge, run in the page before its own script (the test browser
// injects it as an init script). It records every call, answers from the
// answers the test gave (records the native harness wrote), holds the calls
// a test wants to answer itself, and emits events on the test's command.
// It must stay one self-contained function: it is serialised into the page.
export function fakeBridge(setup) {
  const calls = [];
  const answers = setup.answers || {};
  const queues = {};
  const held = {};
  const pending = [];
  const handlers = {};
  const drops = [];
  const problems = [];
  let fullscreen = !!setup.fullscreen;
  const copy = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));

  // Like the window: answers come in a later task than the call. A message
  // channel, not a timer, so that a test's fake clock does not hold them.
  const later = (fn) => {
    const ch = new MessageChannel();
    ch.port1.onmessage = () => fn();
    ch.port2.postMessage(0);
  };
  // What the window refuses before the application sees the call.
  const { names = null, required = {} } = setup.contract || {};
  function refusal(cmd, args) {
    if (names && !names.includes(cmd)) return `Command ${cmd} not found`;
    const need = required[cmd];
    if (need && (!args || typeof args !== "object" || !(need.key in args))) return need.refusal;
    return null;
  }
  function settle(cmd, resolve, reject) {
    const queued = queues[cmd] && queues[cmd].length ? queues[cmd].shift() : null;
    const entry = queued || answers[cmd];
    later(() => {
      if (!entry) reject(`Command ${cmd} not found`);
      else if (entry.ok) resolve(copy(entry.value));
      else reject(copy(entry.error));
    });
  }

  window.addEventListener("securitypolicyviolation", (e) => {
    problems.push(`policy refused ${e.violatedDirective}: ${e.blockedURI || "inline"}`);
  });

  if (setup.strings) window.SV_STRINGS = setup.strings;
  if (setup.chrome) window.__SV_CHROME = setup.chrome;
  window.__SV_BRIDGE = {
    invoke(cmd, args = {}) {
      calls.push({ cmd, args: copy(args) });
      return new Promise((resolve, reject) => {
        const refused = refusal(cmd, args);
        if (refused) later(() => reject(refused));
        else if (held[cmd]) pending.push({ cmd, args: copy(args), resolve, reject });
        else settle(cmd, resolve, reject);
      });
    },
    listen(event, handler) {
      (handlers[event] = handlers[event] || []).push(handler);
      return Promise.resolve(() => {});
    },
    isFullscreen() {
      return Promise.resolve(fullscreen);
    },
    onDragDrop(handler) {
      drops.push(handler);
      return Promise.resolve(() => {});
    },
    convertFileSrc(path) {
      return setup.fileBase + encodeURIComponent(path);
    },
  };

  window.__fake = {
    calls,
    problems,
    answer(cmd, entry) {
      answers[cmd] = entry;
    },
    queue(cmd, entries) {
      queues[cmd] = (queues[cmd] || []).concat(entries);
    },
    hold(cmd) {
      held[cmd] = true;
    },
    // Settles the oldest held call of cmd; answers a count of the calls still held.
    release(cmd, entry) {
      const i = pending.findIndex((p) => p.cmd === cmd);
      if (i < 0) throw new Error(`no held call of ${cmd}`);
      const [p] = pending.splice(i, 1);
      if (entry.ok) p.resolve(copy(entry.value));
      else p.reject(copy(entry.error));
      if (!pending.some((q) => q.cmd === cmd)) delete held[cmd];
      return pending.length;
    },
    heldCalls(cmd) {
      return pending.filter((p) => p.cmd === cmd).map((p) => p.args);
    },
    emit(event, payload) {
      for (const h of handlers[event] || []) h({ event, payload: copy(payload) });
    },
    // The window hands drag-and-drop handlers the event itself, not wrapped.
    drag(type, paths, position = { x: 0, y: 0 }) {
      for (const h of drops) h({ type, paths: copy(paths), position });
    },
    setFullscreen(on) {
      fullscreen = !!on;
    },
  };
}
