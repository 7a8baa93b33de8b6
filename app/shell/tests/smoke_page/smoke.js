// Drives the window's bridge from the page's side and reports each finding
// to the check program through its own message channel.
"use strict";
const B = window.__SV_BRIDGE;
const channel = window.webkit.messageHandlers.svtest;
const report = (name, value) => channel.postMessage(JSON.stringify({ report: name, value }));
const ask = (what, extra) => channel.postMessage(JSON.stringify(Object.assign({ do: what }, extra || {})));
const within = (promise, ms, what) =>
  Promise.race([promise, new Promise((_, reject) => setTimeout(() => reject(new Error(what + " timed out")), ms))]);
const once = (target, name) => new Promise((resolve, reject) => {
  target.addEventListener(name, resolve, { once: true });
  target.addEventListener("error", () => reject(new Error("media error " + (target.error && target.error.code))), { once: true });
});
const outcome = (promise) => promise.then((value) => ({ resolved: value }), (error) => ({ rejected: error }));

async function main() {
  report("inline", window.inlineRan === true);
  report("strings", window.SV_STRINGS);
  report("page_size", [window.innerWidth, window.innerHeight]);
  report("initial", await B.invoke("initial_files"));
  report("problem", await outcome(B.invoke("open_model", { path: "/nonexistent/m.svf" })));
  report("unknown", await outcome(B.invoke("no_such_command", {})));

  // Calls whose text is long (an edited transcript of hours) answer as
  // short ones do, once each, and a call sent after a long one is answered
  // after it.
  const paths = Array.from({ length: 20000 }, (_, i) => "/nonexistent/" + i + ".wav");
  paths[10000] = SMOKE.wav;
  const answered = [];
  await Promise.all([
    B.invoke("existing", { paths }).then((v) => answered.push(["long", v])),
    B.invoke("existing", { paths: [SMOKE.wav] }).then((v) => answered.push(["short", v])),
  ]);
  report("long_call", answered);
  const segments = Array.from({ length: 20000 }, (_, i) => ({
    start: i, end: i + 1, text: "line " + i,
    words: [{ start: i, end: i + 0.5, text: "line" }, { start: i + 0.5, end: i + 1, text: String(i) }],
  }));
  const text = await B.invoke("text_of", { ext: "txt", name: "talk", duration: 20001, model: null, segments,
                                           times: false, names: null, diarizer: null });
  report("long_text", text === segments.map((s) => s.text + "\n").join(""));

  const got = [];
  await within(new Promise((resolve) => {
    B.listen("job", (e) => { got.push(e.payload); if (got.length === 500) resolve(); });
    ask("burst");
  }), 10000, "events").catch(() => {});
  report("burst", got);

  const url = B.convertFileSrc(SMOKE.wav);
  report("url", url);
  report("outside_url", B.convertFileSrc("/etc/passwd"));
  try {
    const audio = new Audio();
    audio.preload = "auto";
    audio.src = url;
    await within(once(audio, "loadedmetadata"), 10000, "metadata");
    report("duration", audio.duration);
    audio.currentTime = 1.5;
    await within(once(audio, "seeked"), 10000, "seek");
    report("seeked", audio.currentTime);
  } catch (e) {
    report("media_error", String(e));
  }

  report("fullscreen", await B.isFullscreen());

  const opened = within(new Promise((resolve) => B.listen("open", (e) => resolve(e.payload))), 15000, "open");
  ask("second", { path: SMOKE.second });
  report("open", await opened.catch((e) => String(e)));

  const menus = [];
  B.listen("menu", (e) => menus.push(e.payload));
  ask("menu");
  await new Promise((r) => setTimeout(r, 300));
  report("menus", menus);

  location.href = "file:///";
  await new Promise((r) => setTimeout(r, 300));
  report("stayed", location.href);
  document.getElementById("line").textContent = "done";
  ask("done");
}

main().catch((e) => { report("error", String((e && e.stack) || e)); ask("done"); });
