// A benchmark, run by hand (never part of the tests): what each new row of
// a live transcript costs the real window as the transcript grows. The real
// `sorvat` shows one file as transcribing, and its page is handed job events
// made here: rows at once up to 200, 800 and 1,600 (a 60-minute recording
// gives about 1,600), and at each, EVENTS events of EACH sentences 100 ms
// apart, with speakers taking turns or with none. At each it prints the
// frames that drew rows: the time from the frame's start to the first task
// after its drawing (script, style, layout and paint), the script alone,
// the longest; the longest gap between frames and between 10 ms timer
// ticks; what one row more costs (its style, its layout, its frame); and
// where the frames' script went.
//
//   node rows_bench.mjs BIN_DIR [speakers|plain] [EVENTS] [EACH]
// BENCH_CSS in the environment adds a style sheet, to try a change out.
import path from "node:path";
import * as S from "./session.mjs";

const [BIN_ARG, VOICES = "speakers", EVENTS_ARG = "40", EACH_ARG = "3"] = S.args();
const BIN = path.resolve(BIN_ARG);
if (!S.inside()) S.relaunch(import.meta.url, [BIN, VOICES, EVENTS_ARG, EACH_ARG], 20 * 60);
const EVENTS = Number(EVENTS_ARG);
const EACH = Number(EACH_ARG);
const speakers = VOICES !== "plain";

S.benchWorld(BIN, speakers);

// The file as the page holds it while its job runs; then the feed, and the
// probes: ticks every 10 ms, each frame's start, and the first task after a
// frame that drew rows.
const FEED = `
const speakers = arguments[0];
${S.benchFile('"/bench/long talk.wav"')}
const HOUR = 3600;
const event = (fields) => Object.assign({ id: f.id, step: "transcribing", done: 0, eta: 100, duration: HOUR, segments: [],
  peaks: [], audio: null, fps: 0, speakers, took: 0, transcribed: 0, model: "", recent: null, stretches: [], diarizer: "", problem: null }, fields);
jobEvent(event({ peaks: Array.from({ length: 2000 }, (_, i) => 0.2 + 0.6 * Math.abs(Math.sin(i / 7))) }));
const b = window.__bench = { marks: [], tick: performance.now(), frame: 0, drew: 0 };
setInterval(() => { const now = performance.now(); b.marks.push(["tick", now - b.tick]); b.tick = now; }, 10);
const onFrame = (now) => {
  if (b.frame) b.marks.push(["frame", now - b.frame]);
  b.frame = now;
  requestAnimationFrame(onFrame);
};
requestAnimationFrame(onFrame);
// Where the frames' script goes, by the page's functions.
b.each = {};
for (const name of ["showMain", "updateRunning", "appendSegs", "following", "barWidth", "markLive", "updateHead", "setTimeChars",
  "rowsHtml", "updateSpeakers", "drawBarLive", "drawBar", "placeFind", "drawMainWave"]) {
  const fn = window[name];
  if (typeof fn !== "function") continue;
  window[name] = function (...a) {
    const t0 = performance.now();
    try { return fn.apply(this, a); } finally {
      const x = b.each[name] || (b.each[name] = [0, 0]);
      x[0]++;
      x[1] += performance.now() - t0;
    }
  };
}
const draw = drawLiveDue;
drawLiveDue = function () {
  const t0 = performance.now();
  const before = document.getElementById("transcript").childElementCount;
  try { return draw(); } finally {
    const after = document.getElementById("transcript").childElementCount, script = performance.now() - t0;
    if (after > before) setTimeout(() => b.marks.push(["drew", performance.now() - t0, after, script]), 0);
  }
};
const words = ["the", "quiet", "river", "ran", "past", "old", "stone", "walls", "and", "over", "green", "fields", "toward", "a", "town"];
let k = 0;
const sentences = (count) => {
  const segs = [];
  for (let j = 0; j < count; j++, k++) {
    const n = 8 + (k % 9), start = k * 2.1, text = [], ws = [];
    for (let m = 0; m < n; m++) {
      const word = words[(k * 7 + m) % words.length] + (m === n - 1 ? "." : "");
      text.push(word);
      ws.push({ text: word, start: start + m * 0.2, end: start + m * 0.2 + 0.15 });
    }
    const s = { start, end: start + n * 0.2, text: text.join(" "), words: ws };
    if (speakers) s.speaker = 1 + (Math.floor(k / 5) % 2);
    segs.push(s);
  }
  jobEvent(event({ done: Math.min(0.99, (k * 2.1) / HOUR), segments: segs, transcribed: k }));
};
// Up to \`upTo\` sentences at once; then \`events\` events of \`each\`, 100 ms apart.
window.__feed = (upTo, events, each) => {
  if (upTo > k) sentences(upTo - k);
  let left = events;
  const next = () => {
    if (!document.getElementById("transcript") || document.querySelectorAll("#transcript .sv-seg").length < k) return setTimeout(next, 100);
    if (left === events) { b.marks = []; b.each = {}; }
    if (left-- <= 0) { b.done = true; return; }
    sentences(each);
    setTimeout(next, 100);
  };
  b.done = false;
  next();
};
return f.id;`;

// One row more, as the last is drawn, then taken away again, twenty
// times: the medians of its style, its layout, and its frame.
const ONE = `
// Rows stand in blocks: the row goes into the last block.
const done = arguments[0], tr = document.getElementById("transcript"), blk = tr.lastElementChild, html = blk.lastElementChild.outerHTML;
const got = { style: [], layout: [], frame: [] };
const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
(async () => {
  for (let n = 0; n < 20; n++) {
    await frame();
    const t0 = performance.now();
    blk.insertAdjacentHTML("beforeend", html);
    getComputedStyle(blk.lastElementChild).color;
    const t1 = performance.now();
    tr.scrollTop = tr.scrollHeight;
    const t2 = performance.now();
    got.style.push(t1 - t0);
    got.layout.push(t2 - t1);
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    got.frame.push(performance.now() - t0);
    blk.lastElementChild.remove();
  }
  const median = (x) => x.sort((a, b) => a - b)[10].toFixed(1);
  done(\`style \${median(got.style)} ms, layout \${median(got.layout)} ms, frame \${median(got.frame)} ms\`);
})();`;

const d = await S.benchWindow(BIN);
try {
  await d.js(FEED, speakers);
  console.log(`speakers ${speakers ? "on" : "off"}: ${EVENTS} events of ${EACH} sentences, 100 ms apart, after each count of rows`);
  console.log("rows   frames that drew  median (script)  longest   longest frame gap   longest tick gap");
  const median = (x) => x.slice().sort((a, b) => a - b)[Math.floor(x.length / 2)];
  for (const upTo of [200, 800, 1600]) {
    await d.js("window.__feed(arguments[0], arguments[1], arguments[2]); return 1", upTo, EVENTS, EACH);
    await d.until("the events", "return window.__bench.done", { seconds: 300 });
    const marks = await d.js("return window.__bench.marks");
    const drew = marks.filter((m) => m[0] === "drew"), most = (kind) => Math.max(0, ...marks.filter((m) => m[0] === kind).map((m) => m[1]));
    const script = `(${median(drew.map((m) => m[3])).toFixed(1)})`;
    const each = await d.js("return window.__bench.each");
    const one = await d.jsAsync(ONE);
    console.log(`${String(upTo).padEnd(6)} ${String(drew.length).padStart(16)} ${median(drew.map((m) => m[1])).toFixed(1).padStart(7)} ${script.padStart(8)} ${most("drew").toFixed(1).padStart(8)} ${most("frame").toFixed(1).padStart(19)} ${most("tick").toFixed(1).padStart(18)}  one row: ${one}`);
    console.log(`       script by function: ${Object.entries(each).map(([k, [n, ms]]) => `${k} ${n}x ${ms.toFixed(0)} ms`).join(", ")}`);
  }
} finally {
  await d.close();
}
