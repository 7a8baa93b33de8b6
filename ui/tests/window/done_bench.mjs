// A benchmark, run by hand (never part of the tests): how the real window
// answers with a finished transcript of 400 and of 1,600 rows (a 60-minute
// recording gives about 1,600), with speakers taking turns or with none. The
// real `sorvat` is handed a file's job events made here, all its sentences
// at once as it finishes. For each size it prints:
//   show   from the finishing event to the first task after the frame that
//          drew it (its script apart);
//   play   SECONDS of playback at RATE times speed from the middle, the
//          playhead moved each frame as the player's frame loop moves it:
//          each frame's cost (its start to the first task after its
//          drawing: script, style, layout, paint), median and longest;
//   jump   twenty seeks to far places (a click on a word), a frame each;
//   scroll the view from the top to the end, STEP pixels a frame;
//   find   a word in nearly every row typed into the find field, then
//          twenty steps to the next match, a frame each;
//   click  twenty real pointer clicks (WebDriver input actions) on the
//          waveform, far apart: from each click's handler to the first task
//          after the frame that drew it;
//   finish the same rows arriving as a live transcript, chunk by chunk, and
//          then the job's end: "done" or "stopped" (the last shows a
//          stopped transcript);
//   open   the transcript opened as from the recent list;
// and for each the longest gap between 10 ms timer ticks (for finish and
// open, from the event until a second after).
//
//   node done_bench.mjs BIN_DIR [speakers|plain] [SECONDS] [RATE] [STEP]
// BENCH_CSS in the environment adds a style sheet, to try a change out;
// BENCH_PARTS (say "show,find") runs only those parts (finish and open are
// left out unless named: "show,play,jump,scroll,find,click,finish,stop,open";
// so is "probe", what single changes cost); BENCH_SPENT adds where the
// script's time went, by the page's functions.
import fs from "node:fs";
import path from "node:path";
import * as S from "./session.mjs";

const [BIN_ARG, VOICES = "speakers", SECONDS_ARG = "12", RATE_ARG = "1", STEP_ARG = "300"] = S.args();
const BIN = path.resolve(BIN_ARG);
if (!S.inside()) S.relaunch(import.meta.url, [BIN, VOICES, SECONDS_ARG, RATE_ARG, STEP_ARG], 20 * 60);
const speakers = VOICES !== "plain";

const world = S.benchWorld(BIN, speakers);
// A second of silence in the playback cache, for the waveform to be a
// place to click: the player seeks in it, clamped.
const AUDIO = path.join(world.cache, "app.sorvat", "audio", "bench.wav");
fs.mkdirSync(path.dirname(AUDIO), { recursive: true });
{
  const h = Buffer.alloc(44), n = 16000;
  h.write("RIFF", 0, "latin1"); h.writeUInt32LE(36 + n * 2, 4); h.write("WAVEfmt ", 8, "latin1");
  h.writeUInt32LE(16, 16); h.writeUInt16LE(1, 20); h.writeUInt16LE(1, 22); h.writeUInt32LE(16000, 24);
  h.writeUInt32LE(32000, 28); h.writeUInt16LE(2, 32); h.writeUInt16LE(16, 34); h.write("data", 36, "latin1"); h.writeUInt32LE(n * 2, 40);
  fs.writeFileSync(AUDIO, Buffer.concat([h, Buffer.alloc(n * 2)]));
}

// The probes: ticks every 10 ms, and a frame's cost as the time from its
// start to the first task after it.
const PROBES = `
const b = window.__bench = { ticks: [], tick: performance.now() };
// The rows shown (not those on their way out), in pages with and without blocks.
window.__benchRows = () => (typeof rowEls === "function" ? rowEls() : document.querySelectorAll("#transcript .sv-seg")).length;
setInterval(() => { const now = performance.now(); b.ticks.push(now - b.tick); b.tick = now; }, 10);
const frame = () => new Promise((r) => requestAnimationFrame((start) => r(start)));
const drawn = (start) => new Promise((r) => setTimeout(() => r(performance.now() - start), 0));
// Runs step(n, start) in each of frames until it answers false; the frames' costs.
b.frames = async (step) => {
  const costs = [];
  for (let n = 0; ; n++) {
    const start = await frame();
    if (step(n, start) === false) break;
    costs.push(await drawn(start));
  }
  return costs;
};
b.resetTicks = () => { b.ticks = []; b.tick = performance.now(); };
b.longestTick = () => Math.max(0, ...b.ticks);
b.frame = frame;
b.drawn = drawn;
// Where the script goes, by the page's own functions (each one's time less
// that of the page's functions it called).
b.each = {};
const stack = [];
for (const name of ["render", "update", "showMain", "renderTranscript", "rowsHtml", "watchRows", "updateHead", "showMsg", "setTimeChars",
  "updateSpeakers", "drawBar", "drawMainWave", "applyOnly", "markNames", "drawTicks", "findCount", "showTime", "nowBtn", "toMiddle",
  "followHit", "goHit", "markRow", "runFind", "renderReady", "renderList", "setHead", "inSight", "showWho", "showOnly",
  "buildMain", "finishInPlace", "loadAudio", "clearFind", "following", "pausePlayback", "setPlayIcon", "updateRunning",
  "placeFind", "clearRows", "dropGone", "thawBlocks", "drawRows"]) {
  const fn = window[name];
  if (typeof fn !== "function") continue;
  window[name] = function (...a) {
    const t0 = performance.now();
    stack.push(0);
    try { return fn.apply(this, a); } finally {
      const took = performance.now() - t0, inner = stack.pop();
      if (stack.length) stack[stack.length - 1] += took;
      const x = b.each[name] || (b.each[name] = [0, 0]);
      x[0]++;
      x[1] += took - inner;
    }
  };
}
b.spent = () => {
  const top = Object.entries(b.each).filter(([, [, t]]) => t >= 5).sort((x, y) => y[1][1] - x[1][1]).slice(0, 12);
  b.each = {};
  return top.map(([k, [n, t]]) => k + " " + n + "x " + Math.round(t) + " ms").join(", ");
};
return 1;`;

// The sentences of a talk of `rows` rows, speakers taking turns every five.
const SEGS = `
const segsOf = (rows, speakers) => {
  const words = ["the", "quiet", "river", "ran", "past", "old", "stone", "walls", "and", "over", "green", "fields", "toward", "a", "town"];
  const segs = [];
  let at = 0;
  for (let k = 0; k < rows; k++) {
    const n = 8 + (k % 9), start = at, text = [], ws = [];
    for (let m = 0; m < n; m++) {
      const word = words[(k * 7 + m) % words.length] + (m === n - 1 ? "." : "");
      text.push(word);
      ws.push({ text: word, start: start + m * 0.2, end: start + m * 0.2 + 0.15 });
    }
    at = start + n * 0.2 + 0.3;
    const s = { start, end: start + n * 0.2, text: text.join(" "), words: ws };
    if (speakers) s.speaker = 1 + (Math.floor(k / 5) % 2);
    segs.push(s);
  }
  return { segs, at };
};
// A job event of the file f of those sentences, with \`fields\` over it.
const eventOf = (f, at, speakers, fields) => Object.assign({ id: f.id, done: 0, eta: 100, duration: at, segments: [], peaks: [],
  audio: null, fps: 0, speakers, took: 0, transcribed: 0, model: "", recent: null, stretches: [], diarizer: "", problem: null }, fields);
const peaksOf = () => Array.from({ length: 2400 }, (_, i) => Math.round(50 + 150 * Math.abs(Math.sin(i / 7))));`;

// A finished file of \`rows\` sentences, shown as its last event comes.
const SHOW = `
const [rows, speakers, audio, done] = arguments;
const b = window.__bench;
${S.benchFile('"/bench/talk " + rows + ".wav"')}
${SEGS}
const { segs, at } = segsOf(rows, speakers);
const base = eventOf(f, at, speakers, { peaks: peaksOf(), audio });
jobEvent(Object.assign({}, base, { step: "transcribing" }));
(async () => {
  const start = await b.frame();
  await b.drawn(start);
  b.resetTicks();
  b.each = {};
  const t0 = performance.now();
  jobEvent(Object.assign({}, base, { step: "done", done: 1, segments: segs, took: 60, transcribed: at, diarizer: speakers ? "two" : "" }));
  const script = performance.now() - t0;
  await b.drawn(await b.frame());
  const all = performance.now() - t0;
  done({ id: f.id, script, all, spent: b.spent(), duration: at, rows: window.__benchRows(), tick: b.longestTick() });
})();`;

// The same rows coming live, ten a chunk every 40 ms as a job's events
// bring them, all drawn; then the job's last event (\`end\`: "done" or
// "stopped"), timed from it until a second after.
const FINISH = `
const [rows, speakers, audio, done] = arguments;
const b = window.__bench;
${S.benchFile('"/bench/live " + rows + ".wav"')}
${SEGS}
const { segs, at } = segsOf(rows, speakers);
const base = eventOf(f, at, speakers, {});
jobEvent(Object.assign({}, base, { step: "loading", peaks: peaksOf(), audio }));
jobEvent(Object.assign({}, base, { step: "transcribing" }));
b.live = { f, base, at, rows };
(async () => {
  for (let k = 0; k < rows; k += 10) {
    const chunk = segs.slice(k, k + 10);
    jobEvent(Object.assign({}, base, { step: "transcribing", done: (k + chunk.length) / rows, segments: chunk, transcribed: k / 10 }));
    await new Promise((r) => setTimeout(r, 40));
  }
  done(1);
})();`;
const END = `
const [speakers, end, done] = arguments;
const b = window.__bench, { base, at, rows } = b.live;
(async () => {
  await b.drawn(await b.frame());
  await b.drawn(await b.frame());
  const shown = document.querySelectorAll("#transcript .sv-seg").length;
  b.resetTicks();
  b.each = {};
  const t0 = performance.now();
  if (end === "done") jobEvent(Object.assign({}, base, { step: "done", done: 1, took: 60, transcribed: at, diarizer: speakers ? "two" : "" }));
  else jobEvent(Object.assign({}, base, { step: "stopped", done: 0 }));
  const script = performance.now() - t0;
  await b.drawn(await b.frame());
  const all = performance.now() - t0;
  await new Promise((r) => setTimeout(r, 1000));
  done({ script, all, spent: b.spent(), shown, rows: window.__benchRows(), tick: b.longestTick() });
})();`;

// The transcript opened from the recent list: what the page does with the
// answer of "open_recent" (a file record of it, shown), timed from there
// until a second after.
const OPEN = `
const [rows, speakers, audio, done] = arguments;
const b = window.__bench;
${SEGS}
const { segs, at } = segsOf(rows, speakers);
const tr = { id: "bench-" + rows, path: "/bench/kept " + rows + ".wav", name: "kept " + rows + ".wav", duration: at, peaks: peaksOf(),
  audio, segments: segs, names: [], stretches: [], hidden: false, diarizer: speakers ? "two" : "", took: 60, transcribed: at, model: "", fps: 0 };
(async () => {
  await b.drawn(await b.frame());
  b.resetTicks();
  b.each = {};
  const t0 = performance.now();
  const f = fileFromRecent(tr, tr.id, batch);
  files.push(f);
  sel = f.id;
  home = false;
  render();
  const script = performance.now() - t0;
  await b.drawn(await b.frame());
  const all = performance.now() - t0;
  await new Promise((r) => setTimeout(r, 1000));
  done({ script, all, spent: b.spent(), rows: window.__benchRows(), tick: b.longestTick() });
})();`;

// Playback from the middle, the playhead moved each frame as the page's own
// frame loop moves it while the player plays.
const PLAY = `
const [seconds, rate, done] = arguments;
const b = window.__bench, f = current();
playId = f.id;
playing = true;
const from = f.segments[Math.floor(f.segments.length / 2)].start;
f.pos = from;
showTime(f.pos, true);
(async () => {
  await b.drawn(await b.frame());
  b.resetTicks();
  let t0 = 0;
  const costs = await b.frames((n, start) => {
    if (!n) t0 = start;
    const t = (start - t0) / 1000;
    if (t > seconds) return false;
    f.pos = from + t * rate;
    showTime(f.pos, "smooth");
  });
  playing = false;
  done({ costs, tick: b.longestTick() });
})();`;

// Seeks to far places, one a frame, as a click on a word seeks.
const JUMP = `
const done = arguments[0], b = window.__bench, f = current();
(async () => {
  b.resetTicks();
  const costs = await b.frames((n) => {
    if (n >= 20) return false;
    f.pos = f.segments[(n * 617) % f.segments.length].start + 0.1;
    showTime(f.pos, true);
  });
  done({ costs, tick: b.longestTick() });
})();`;

const SCROLL = `
const [step, done] = arguments, b = window.__bench, tr = document.getElementById("transcript");
tr.scrollTop = 0;
(async () => {
  await b.drawn(await b.frame());
  b.resetTicks();
  const costs = await b.frames((n) => {
    if (n && tr.scrollTop + tr.clientHeight >= tr.scrollHeight - 1) return false;
    tr.scrollTop += step;
  });
  done({ costs, tick: b.longestTick() });
})();`;

const FIND = `
const done = arguments[0], b = window.__bench, field = findField();
(async () => {
  await b.drawn(await b.frame());
  b.resetTicks();
  const t0 = performance.now();
  field.value = "the";
  field.dispatchEvent(new Event("input"));
  const script = performance.now() - t0;
  await b.drawn(await b.frame());
  const first = performance.now() - t0;
  const hitsFound = hits.length;
  const costs = await b.frames((n) => {
    if (n >= 20) return false;
    stepHit(1);
  });
  const tick = b.longestTick();
  field.value = "";
  field.dispatchEvent(new Event("input"));
  done({ script, first, hits: hitsFound, costs, tick });
})();`;

// Notes each real click on the waveform: from its handler to the first task
// after the frame that drew it.
const CLICKS = `
const b = window.__bench, btn = document.getElementById("wavebtn"), f = current();
// Where the web engine's media stack cannot play the silence, the page's
// own work on a click is still timed: the file counts as playable.
const refused = !!f.audioWhy;
if (refused) {
  f.audioWhy = "";
  btn.disabled = false;
  waveEl().classList.remove("is-off");
}
b.clicks = [];
b.each = {};
b.resetTicks();
if (!b.clickWatch) {
  b.clickWatch = true;
  btn.addEventListener("click", () => {
    const t0 = performance.now();
    requestAnimationFrame(() => setTimeout(() => b.clicks.push(performance.now() - t0), 0));
  }, true);
}
const r = btn.getBoundingClientRect();
return { left: r.left, width: r.width, y: r.top + r.height / 2, off: btn.disabled, refused };`;

async function clicks(d) {
  const box = await d.js(CLICKS);
  if (box.off) return { costs: [], tick: 0 };
  for (let n = 0; n < 20; n++) {
    const x = Math.round(box.left + 2 + (box.width - 4) * (((n * 617) % 1000) / 1000));
    await d.wd("POST", d.s("/actions"), { actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" },
      actions: [{ type: "pointerMove", x, y: Math.round(box.y), origin: "viewport" }, { type: "pointerDown", button: 0 }, { type: "pointerUp", button: 0 }] }] });
    await d.until("the click drawn", `return window.__bench.clicks.length > ${n}`, { seconds: 30 });
    await S.sleep(100);
  }
  const r = await d.js("const b = window.__bench; return { costs: b.clicks, tick: b.longestTick(), spent: b.spent() };");
  if (box.refused) console.log("  (the player refused the recording: clicks timed without it)");
  return r;
}

// What single changes cost with every row drawn, each followed by the
// layout it needs (summed over five of each): the playing row, a word lit,
// the playhead on the waveform, a jump, the transcript's own class, the
// times' tooltips.
const PROBE = `
const done = arguments[0], f = current(), tr = trEl(), out = {};
(async () => {
  while (trPending) await new Promise((r) => setTimeout(r, 50));
  const time = (name, fn) => {
    trRows[5].getBoundingClientRect();
    const t0 = performance.now();
    fn();
    trRows[5].getBoundingClientRect();
    out[name] = Math.round((out[name] || 0) + performance.now() - t0);
  };
  for (let k = 0; k < 5; k++) {
    time("row lit", () => trRows[(k * 617) % trRows.length].classList.toggle("is-current"));
    time("word lit", () => trRows[(k * 311) % trRows.length].querySelector("[data-w]").classList.toggle("sv-now"));
    time("playhead", () => setHead(waveEl(), (k * 0.17) % 1));
    time("jump", () => { f.pos = f.segments[(k * 617) % f.segments.length].start + 0.1; showTime(f.pos, true); });
    time("transcript class", () => tr.classList.toggle("is-probe"));
    time("tooltips", () => { for (const b of tr.getElementsByClassName("sv-seg-t")) b.title = "x" + k; });
  }
  done(out);
})();`;

const median = (x) => x.slice().sort((a, b) => a - b)[Math.floor(x.length / 2)] || 0;
const most = (x) => Math.max(0, ...x);
const ms = (x) => x.toFixed(1).padStart(7);
const frames = (r) => `frames ${String(r.costs.length).padStart(4)}  median ${ms(median(r.costs))}  longest ${ms(most(r.costs))}  tick gap ${ms(r.tick)}`;

const parts = new Set((process.env.BENCH_PARTS || "show,play,jump,scroll,find").split(","));
const SIZES = (process.env.BENCH_ROWS || "400,1500").split(",").map(Number);
const once = (r) => `script ${ms(r.script)}  drawn ${ms(r.all)}  tick gap ${ms(r.tick)}  rows ${r.rows}` +
  (process.env.BENCH_SPENT ? `\n          script by function: ${r.spent}` : "");
const d = await S.benchWindow(BIN);
try {
  await d.js(PROBES);
  console.log(`speakers ${speakers ? "on" : "off"}; playback ${SECONDS_ARG} s at ${RATE_ARG}x; scroll ${STEP_ARG} px a frame${process.env.BENCH_CSS ? "; with " + process.env.BENCH_CSS : ""}`);
  for (const rows of SIZES) {
    console.log(`${rows} rows`);
    for (const end of ["done", "stopped"]) {
      if (!parts.has(end === "done" ? "finish" : "stop")) continue;
      await d.jsAsync(FINISH, rows, speakers, AUDIO);
      await d.until("the live rows drawn", "return mainSegs === window.__bench.live.rows && !liveDue.size && !liveFrame", { seconds: 600 });
      const r = await d.jsAsync(END, speakers, end);
      await d.settle();
      console.log(`  ${end === "done" ? "finish " : "stop   "} ${once(r)} (${r.shown} live)`);
    }
    if (parts.has("open")) {
      const r = await d.jsAsync(OPEN, rows, speakers, AUDIO);
      await d.settle();
      console.log(`  open    ${once(r)}`);
    }
    if (["show", "play", "jump", "scroll", "find", "click", "probe"].every((p) => !parts.has(p))) continue;
    const show = await d.jsAsync(SHOW, rows, speakers, AUDIO);
    await d.settle();
    console.log(`  show    script ${ms(show.script)}  drawn ${ms(show.all)}  tick gap ${ms(show.tick)}`);
    if (process.env.BENCH_SPENT) console.log(`          script by function: ${show.spent}`);
    if (parts.has("play")) console.log(`  play    ${frames(await d.jsAsync(PLAY, Number(SECONDS_ARG), Number(RATE_ARG)))}`);
    if (parts.has("jump")) console.log(`  jump    ${frames(await d.jsAsync(JUMP))}`);
    if (parts.has("click")) {
      const r = await clicks(d);
      console.log(`  click   ${frames(r)}`);
      if (process.env.BENCH_SPENT) console.log(`          script by function: ${r.spent}`);
    }
    if (parts.has("probe")) {
      const r = await d.jsAsync(PROBE);
      console.log(`  probe   ms for five of each: ${Object.entries(r).map(([k, v]) => `${k} ${v}`).join(", ")}`);
    }
    if (parts.has("scroll")) console.log(`  scroll  ${frames(await d.jsAsync(SCROLL, Number(STEP_ARG)))}`);
    if (!parts.has("find")) continue;
    const find = await d.jsAsync(FIND);
    console.log(`  find    ${find.hits} matches: script ${ms(find.script)}  drawn ${ms(find.first)}; steps ${frames(find)}`);
  }
} finally {
  await d.close();
}
