// A benchmark, run by hand (never part of the tests): how quickly the real
// window answers while a long recording is transcribed with speakers, and
// how soon Stop ends the job. A generated recording of MINUTES minutes
// (svfgen's tone-burst talk, a low voice then a high one) is handed over as
// `sorvat FILE`; the page counts the gaps between 10 ms timer ticks and
// times a real click (WebDriver input actions) from its sending to its
// handler, at points through the transcript. Then Stop is timed while the
// file is read and while it is transcribed.
//
//   node live_bench.mjs BIN_DIR MINUTES [speakers|plain] [--no-stop]
// Prints one line per point: the share held and the share drawn, the rows,
// the longest gap between ticks in the last stretch, the click's delay.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import * as S from "./session.mjs";

const [BIN_ARG, MINUTES_ARG = "10", VOICES = "speakers", ...FLAGS] = S.args();
const BIN = path.resolve(BIN_ARG);
const MINUTES = Number(MINUTES_ARG);
if (!S.inside()) S.relaunch(import.meta.url, [BIN, MINUTES_ARG, VOICES, ...FLAGS], 60 * 60);

const w = S.makeWorld(path.join(fs.mkdtempSync("/tmp/sorvat-bench-shots-")), { name: "sorvat-bench-" });
const own = path.join(w.work, "words.svf");
S.svfgen(BIN, "bursts", own);
S.svfgen(BIN, "two-speaker", path.join(w.models, "nemotron-3-diarization.svf"));
const speakers = VOICES !== "plain";
S.writeSettings(w, { model_file: own, prefs: { next_to_original: true, speakers } });
const rec = path.join(w.media, "long talk.wav");
// svfgen's talks of at most 2000 words (a second each) one after another,
// the two voices taking turns every 20 s when speakers are wanted.
{
  const pieces = [];
  for (let left = Math.round(MINUTES * 60), k = 0; left > 0; left -= 1800, k++) {
    const file = path.join(w.work, `piece-${k}.wav`);
    S.svfgen(BIN, "talk", file, String(Math.min(1800, left)));
    pieces.push(S.readFloatWav(file));
  }
  const x = new Float32Array(pieces.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of pieces) { x.set(p, at); at += p.length; }
  if (speakers) {
    for (let i = 0; i < x.length; i++) {
      const f = Math.floor(i / (20 * 16000)) % 2 ? S.HIGH : S.LOW;
      x[i] += 0.2 * Math.sin(2 * Math.PI * f * i / 16000);
    }
  }
  S.writeFloatWav(rec, x);
}
console.log(`recording: ${MINUTES} min, speakers ${speakers ? "on" : "off"}`);

// Ticks every 10 ms; each stretch keeps its longest gap. A pointer press
// anywhere notes when its handler ran.
const PROBE = `
if (!window.__bench) {
  const b = window.__bench = { last: performance.now(), worst: 0, presses: [] };
  setInterval(() => { const now = performance.now(); b.worst = Math.max(b.worst, now - b.last); b.last = now; }, 10);
  document.addEventListener("pointerdown", (e) => b.presses.push([Date.now(), performance.now() - e.timeStamp]), true);
  // The page's own work on the job's events: handling them, and drawing them
  // where that waits for a frame.
  b.work = 0;
  b.most = 0;
  b.each = {};
  for (const name of ["showMain", "buildMain", "renderTranscript", "appendSegs", "updateRunning", "following", "drawBar",
    "drawBarLive", "updateLive", "markLive", "updateHead", "placeFind", "drawMainWave", "updateSpeakers", "finished"]) {
    const fn = window[name];
    if (typeof fn !== "function") continue;
    window[name] = function (...a) {
      const t0 = performance.now();
      try { return fn.apply(this, a); } finally {
        const d = performance.now() - t0, x = b.each[name] || (b.each[name] = [0, 0, 0]);
        x[0]++; x[1] += d; x[2] = Math.max(x[2], d);
      }
    };
  }
  for (const name of ["jobEvent", "drawLiveDue"]) {
    const fn = window[name];
    if (typeof fn !== "function") continue;
    window[name] = function (...a) {
      const t0 = performance.now();
      try { return fn.apply(this, a); } finally { const d = performance.now() - t0; b.work += d; b.most = Math.max(b.most, d); }
    };
  }
}
return true;`;
const SAMPLE = `
const b = window.__bench, f = files[0];
const out = { worst: b.worst, held: f ? f.done : 0, step: f ? f.step : "", rows: f ? f.segments.length : 0,
  drawn: document.getElementById("pct").textContent, shown: document.querySelectorAll("#transcript .sv-seg").length,
  work: b.work, most: b.most };
b.worst = 0;
b.work = 0;
b.most = 0;
return out;`;

const d = await S.Driver.open(BIN);
const pct = (x) => `${Math.round(x * 100)}%`;
// A real press and release over the transcript's empty foot, timed from its
// sending to the page's handler.
async function clickDelay(x = 400, y = 700) {
  await d.js("window.__bench.presses.length = 0; return 1");
  const sent = Date.now();
  await d.wd("POST", d.s("/actions"), { actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" },
    actions: [{ type: "pointerMove", x, y, origin: "viewport" }, { type: "pointerDown", button: 0 }, { type: "pointerUp", button: 0 }] }] });
  const [at, queued] = await d.until("the press", "return window.__bench.presses[0] || null", { seconds: 60 });
  return `${at - sent} ms (${queued.toFixed(0)} ms after the event's own time)`;
}

try {
  await d.startApp([rec]);
  await d.js(PROBE);
  await d.until("the transcription", "return files.length && files[0].step === 'transcribing' && files[0].done > 0", { seconds: 600 });
  console.log("share held  drawn  rows  longest gap  page's work (longest)  click");
  let lastPoint = -1;
  const began = Date.now();
  for (;;) {
    const s = await d.js(SAMPLE);
    if (s.step !== "transcribing") break;
    const point = Math.floor(s.held * 4);
    if (point > lastPoint) {
      lastPoint = point;
      const c = await clickDelay();
      console.log(`${pct(s.held).padStart(10)}  ${s.drawn.padStart(5)}  ${String(s.rows).padStart(4)}  ${s.worst.toFixed(0).padStart(8)} ms  ${s.work.toFixed(0).padStart(6)} ms (${s.most.toFixed(0)} ms)  ${c}`);
    } else {
      console.log(`${pct(s.held).padStart(10)}  ${s.drawn.padStart(5)}  ${String(s.rows).padStart(4)}  ${s.worst.toFixed(0).padStart(8)} ms  ${s.work.toFixed(0).padStart(6)} ms (${s.most.toFixed(0)} ms)`);
    }
    await S.sleep(500);
  }
  const end = await d.js(SAMPLE);
  if (FLAGS.includes("--profile")) {
    const each = await d.js("return window.__bench.each");
    for (const [name, [n, sum, most]] of Object.entries(each)) console.log(`${name.padEnd(18)} ${String(n).padStart(5)} calls ${sum.toFixed(0).padStart(7)} ms, longest ${most.toFixed(0)} ms`);
  }
  console.log(`ended ${end.step} after ${((Date.now() - began) / 1000).toFixed(1)} s with ${end.rows} rows; last gap ${end.worst.toFixed(0)} ms`);

  if (!FLAGS.includes("--no-stop")) {
    // Stop, from the click's sending to the page's "stopped": while the
    // recording is transcribed (half way), and while it is read, as WAV and
    // as a compressed file.
    const compressed = path.join(w.media, "long talk.m4a");
    execFileSync("ffmpeg", ["-loglevel", "error", "-y", "-i", rec, "-c:a", "aac", "-b:a", "48k", compressed]);
    const timeStop = async (file, what, ready) => {
      const id = await d.jsAsync(`const done = arguments[1];
        addPaths([arguments[0]]).then(() => { const f = files[files.length - 1]; sel = f.id; mainKey = ""; render(); done(f.id); });`, file);
      await d.until(what, `const f = files.find((x) => x.id === ${id}); return !!f && (${ready})(f);`, { seconds: 600 });
      await d.js("window.__stopAt = 0; document.getElementById('stop').addEventListener('click', () => { window.__stopAt = Date.now(); }, { once: true, capture: true }); return 1");
      const sent = Date.now();
      await d.click("#stop");
      const at = await d.until("the end", `const f = files.find((x) => x.id === ${id});
        return ["stopped", "done", "error"].includes(f.step) ? [Date.now(), f.step, window.__stopAt] : null;`, { seconds: 600 });
      console.log(`Stop ${what} (${path.basename(file)}): "${at[1]}" on the page ${at[0] - sent} ms after the click was sent, ` +
        `${at[0] - at[2]} ms after the page had it (${at[2] - sent} ms on its way)`);
      await d.until("the queue to be free", "return !running", { seconds: 600 });
    };
    await timeStop(rec, "while transcribing", "(f) => f.step === 'transcribing' && f.done > 0.5");
    await timeStop(rec, "while reading", "(f) => f.step === 'reading'");
    await timeStop(compressed, "while reading", "(f) => f.step === 'reading'");
  }
} finally {
  await d.close();
}
