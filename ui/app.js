// sorvat's page: everything the window does, in one classic script that the
// page loads deferred. No framework and no modules: the sections below share
// one global scope and keep view state only; what lasts lives natively and
// arrives through commands and events.
"use strict";

// ==== head ====

// The native side puts the catalog and the bridge on the page before this
// script runs; without them every word shows as its key and start reports
// what failed.
const WORDS = window.SV_STRINGS && typeof window.SV_STRINGS === "object" ? window.SV_STRINGS : {};
const LANG = document.documentElement.lang || "en";
const PLURAL = new Intl.PluralRules(LANG);
const BRIDGE = window.__SV_BRIDGE || {};
const invoke = (cmd, args = {}) =>
  typeof BRIDGE.invoke === "function" ? BRIDGE.invoke(cmd, args) : Promise.reject("no bridge to the application");
const listen = (event, handler) => (typeof BRIDGE.listen === "function" ? BRIDGE.listen(event, handler) : undefined);

const $ = (id) => document.getElementById(id);

// View state. What lasts lives natively; this is only what the window shows.
let st = null;
let prefs = {};
let dl = null;
let speakersNext = false;
let choice = null;
let recent = [];
let files = [];
let batch = false;
let batchSave = null;
let sel = null;
let nextId = 1;
let running = false;
let runningModel = null;
let home = false;
let about = false;

// The text of a catalog key with its {placeholders} filled; a key the catalog
// lacks shows as itself and a placeholder without a value stays as written.
function t(key, args = {}) {
  args = args || {};
  let s = WORDS[key];
  if (s && typeof s === "object") {
    const n = typeof args.n === "number" ? args.n : typeof args.n === "string" && args.n.trim() !== "" ? Number(args.n) : NaN;
    const form = Number.isFinite(n) ? PLURAL.select(n) : "other";
    s = typeof s[form] === "string" ? s[form] : s.other;
  }
  if (typeof s !== "string") return key;
  return s.replace(/\{(\w+)\}/g, (whole, name) =>
    Object.prototype.hasOwnProperty.call(args, name) && args[name] !== undefined ? String(args[name]) : whole);
}

const NUMBER_FORMATS = new Map();
// x as the page's language writes numbers, with exactly `digits` decimals.
function num(x, digits = 0) {
  let f = NUMBER_FORMATS.get(digits);
  if (!f) {
    f = new Intl.NumberFormat(LANG, { minimumFractionDigits: digits, maximumFractionDigits: digits });
    NUMBER_FORMATS.set(digits, f);
  }
  return f.format(x);
}

// The words of a failure; its detail is shown apart.
function words(p) {
  return p && typeof p.key === "string" && p.key ? t(p.key, p.args || {}) : t("problem.unexpected");
}

function localize(root = document) {
  const each = (attr, fill) => {
    const found = Array.from(root.querySelectorAll(`[${attr}]`));
    if (root.nodeType === 1 && root.hasAttribute(attr)) found.unshift(root);
    for (const el of found) fill(el, t(el.getAttribute(attr)));
  };
  each("data-t", (el, s) => { el.textContent = s; });
  each("data-t-html", (el, s) => { el.innerHTML = s; });
  each("data-t-aria-label", (el, s) => el.setAttribute("aria-label", s));
  each("data-t-title", (el, s) => el.setAttribute("title", s));
  each("data-t-placeholder", (el, s) => el.setAttribute("placeholder", s));
}

function isMac() {
  return !!st && st.platform === "macos";
}

// A shortcut as the platform writes it: glyphs on a Mac, Ctrl+ elsewhere.
function kbd(k, shift = false) {
  if (isMac()) return (shift ? "⇧" : "") + "⌘" + k;
  return t("key.ctrl") + "+" + (shift ? t("key.shift") + "+" : "") + k;
}

function keyTip(label, key) {
  return t("tip.with_key", { label, key });
}

function tip(label, k, shift = false) {
  return keyTip(label, kbd(k, shift));
}

function revealLabel() {
  return isMac() ? t("reveal.finder") : t("reveal.folder");
}

// Icons: inline drawings on a 24-unit grid, stroked in the current colour
// unless their class says otherwise.
function svg(body, cls = "sv-ico") {
  return `<svg class="${cls}" viewBox="0 0 24 24" aria-hidden="true" focusable="false">${body}</svg>`;
}

const SPEAKER_BODY = '<path d="M4 9.5h3.5L12 5.5v13l-4.5-4H4z"/>';
const ICON = {
  music: svg('<path d="M9 17.5V5.5l11-2v12"/><circle cx="6.5" cy="17.5" r="2.5"/><circle cx="17.5" cy="15.5" r="2.5"/>'),
  film: svg('<rect x="3.5" y="3.5" width="17" height="17" rx="2"/><path d="M8 3.5v17M16 3.5v17M3.5 8H8M3.5 12h17M3.5 16H8M16 8h4.5M16 16h4.5"/>'),
  file: svg('<path d="M13.5 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8.5z"/><path d="M13.5 3v5.5H19"/>'),
  copy: svg('<rect x="8.5" y="8.5" width="12" height="12" rx="2"/><path d="M15.5 8.5V5.5a2 2 0 0 0-2-2h-8a2 2 0 0 0-2 2v8a2 2 0 0 0 2 2h3"/>'),
  check: svg('<path d="M5 12.5l4.5 4.5L19 7.5"/>'),
  down: svg('<path d="M6.5 9.5l5.5 5.5 5.5-5.5"/>'),
  up: svg('<path d="M6.5 14.5L12 9l5.5 5.5"/>'),
  download: svg('<path d="M12 4v11"/><path d="M7 10.5l5 4.5 5-4.5"/><path d="M5 20h14"/>'),
  plus: svg('<path d="M12 5v14M5 12h14"/>'),
  alert: svg('<circle cx="12" cy="12" r="9"/><path d="M12 7.5v5.5M12 16.5v.01"/>'),
  info: svg('<circle cx="12" cy="12" r="9"/><path d="M12 11v5.5M12 7.5v.01"/>'),
  x: svg('<path d="M6.5 6.5l11 11M17.5 6.5l-11 11"/>'),
  folder: svg('<path d="M3.5 7a2 2 0 0 1 2-2h4l2 2.5h7a2 2 0 0 1 2 2V17a2 2 0 0 1-2 2h-13a2 2 0 0 1-2-2z"/>'),
  back: svg('<path d="M15 5.5L8.5 12l6.5 6.5"/>'),
  who: svg('<circle cx="9" cy="8" r="3.5"/><path d="M2.5 20.5a6.5 6.5 0 0 1 13 0"/><path d="M14.5 14.5l5.5-5.5 2 2-5.5 5.5h-2z"/>'),
  play: svg('<path d="M7 4.5v15l12.5-7.5z"/>', "sv-ico sv-ico-20 sv-ico-fill"),
  pause: svg('<rect x="6" y="4.5" width="4" height="15" rx="1"/><rect x="14" y="4.5" width="4" height="15" rx="1"/>', "sv-ico sv-ico-20 sv-ico-fill"),
  vol2: svg(SPEAKER_BODY + '<path d="M15.5 9a4 4 0 0 1 0 6M18.5 6.5a8 8 0 0 1 0 11"/>'),
  vol1: svg(SPEAKER_BODY + '<path d="M15.5 9a4 4 0 0 1 0 6"/>'),
  volX: svg(SPEAKER_BODY + '<path d="M16 10l4 4M20 10l-4 4"/>'),
  external: svg('<path d="M10 5H5.5a1 1 0 0 0-1 1v12.5a1 1 0 0 0 1 1H18a1 1 0 0 0 1-1V14"/><path d="M14 4.5h5.5V10M19.5 4.5L11 13"/>', "sv-ico sv-ico-12"),
};

localize();

// The window's own chrome: with none, the style sheet makes room for the
// window controls drawn over the page, and for none in full screen.
if (window.__SV_CHROME) {
  const root = document.documentElement;
  root.setAttribute("data-chrome", String(window.__SV_CHROME));
  const checkFullscreen = () => {
    try {
      Promise.resolve(BRIDGE.isFullscreen())
        .then((full) => root.toggleAttribute("data-fullscreen", !!full))
        .catch(() => {});
    } catch (e) {
      // A window that cannot say keeps its last look.
    }
  };
  checkFullscreen();
  window.addEventListener("resize", checkFullscreen);
}

// ==== end of head ====

// ==== formatting ====

function two(n) {
  return String(n).padStart(2, "0");
}

// Hours show only when the longest time beside this one (len) needs them, so
// every row of one file has the same width.
function hms(s, len = 36000) {
  s = Math.max(0, Math.floor(Number(s) || 0));
  const h = Math.floor(s / 3600);
  const ms = two(Math.floor((s % 3600) / 60)) + ":" + two(s % 60);
  const top = Math.max(Number(len) || 0, s);
  if (top >= 36000) return two(h) + ":" + ms;
  if (top >= 3600) return h + ":" + ms;
  return ms;
}

function lengthHms(d) {
  return hms(d, d);
}

// Rounded to the hundredth first, so 59.996 s reads 01:00.00, not 00:59.100.
function stamp(s, len) {
  const cs = Math.max(0, Math.round((Number(s) || 0) * 100));
  return hms(Math.floor(cs / 100), len) + "." + two(cs % 100);
}

function clock(s) {
  const r = Math.max(0, Math.round(Number(s) || 0));
  const h = Math.floor(r / 3600);
  const m = Math.floor((r % 3600) / 60);
  return h ? h + ":" + two(m) + ":" + two(r % 60) : m + ":" + two(r % 60);
}

// Audio seconds per second of work over about the last ten seconds of work.
// The work's start counts as a point, so chunks that arrive together are
// reckoned from the start and not from each other.
function paceNow(f) {
  const spent = f.transcribed || 0;
  const audio = (f.done || 0) * (f.duration || 0);
  if (!Array.isArray(f.lately)) f.lately = [];
  const pts = f.lately;
  if (pts.length && spent < pts[pts.length - 1].spent) pts.length = 0;
  if (!pts.length) pts.push({ spent: 0, audio: 0 });
  pts.push({ spent, audio });
  while (pts.length > 2 && spent - pts[1].spent >= 10) pts.shift();
  const first = pts[0];
  f.pace = spent > first.spent ? (audio - first.audio) / (spent - first.spent) : 0;
  return f.pace;
}

function realTime(audio, secs) {
  return t("time.real_time", { x: num(audio / secs, 1) });
}

function timeLeft(s) {
  if (typeof s !== "number" || !Number.isFinite(s) || s < 0) return "";
  if (s < 50) return t("time.left_seconds", { s: Math.max(5, Math.round(s / 5) * 5) });
  return t("time.left_minutes", { m: Math.round(s / 60) });
}

function when(secs) {
  const d = new Date(secs * 1000);
  const now = new Date();
  const day = new Date(d.getFullYear(), d.getMonth(), d.getDate());
  const today = new Date(now.getFullYear(), now.getMonth(), now.getDate());
  // Rounded: a day of 23 or 25 hours still counts as one.
  const days = Math.round((today - day) / 86400000);
  if (days === 0) return t("date.today");
  if (days === 1) return t("date.yesterday");
  const how = { month: "short", day: "numeric" };
  if (d.getFullYear() !== now.getFullYear()) how.year = "numeric";
  return d.toLocaleDateString(undefined, how);
}

// 23.976, 29.97 and 59.94 are whole frames in 1.001 s, whatever rounding
// the container wrote them with.
function exactRate(r) {
  for (const n of [24, 30, 48, 60, 120]) {
    const x = (n * 1000) / 1001;
    if (Math.abs(r - x) <= 0.01) return x;
  }
  const whole = Math.round(r);
  return Math.abs(r - whole) <= 0.01 ? whole : r;
}

function timecode(t, rate) {
  const r = exactRate(Number(rate) > 0 ? Number(rate) : 24);
  const nominal = Math.max(1, Math.round(r));
  const drop = Math.abs(r - 30000 / 1001) < 1e-9 || Math.abs(r - 60000 / 1001) < 1e-9;
  let frames = Math.floor(Math.max(0, Number(t) || 0) * r + 1e-6);
  if (drop) {
    // Frame numbers 0..d-1 are skipped at the start of each minute but every tenth.
    const d = nominal === 60 ? 4 : 2;
    const minute = nominal * 60 - d;
    const tens = minute * 10 + d;
    const rem = frames % tens;
    frames += 9 * d * Math.floor(frames / tens);
    if (rem >= d) frames += d * Math.floor((rem - d) / minute);
  }
  const s = Math.floor(frames / nominal);
  return two(Math.floor(s / 3600)) + ":" + two(Math.floor(s / 60) % 60) + ":" + two(s % 60) +
    (drop ? ";" : ":") + two(frames % nominal);
}

function rateLabel(r) {
  return String(Math.round(exactRate(r) * 1000) / 1000);
}

function ownRate(f) {
  return !!f && f.fps > 0 && prefs.video_rate !== false;
}

function rateOf(f) {
  if (ownRate(f)) return f.fps;
  return prefs.fps > 0 ? prefs.fps : 24;
}

function tc(t, f = current()) {
  if (prefs.frames) return timecode(t, rateOf(f));
  return stamp(t, (f && f.duration) || 0);
}

function timeChars(f) {
  return tc((f && f.duration) || 0, f).length;
}

function lengthOf(f) {
  const d = (f && f.duration) || 0;
  return prefs.frames ? timecode(d, rateOf(f)) : lengthHms(d);
}

function baseName(p) {
  return String(p).split(/[\\/]/).pop();
}

function stemOf(p) {
  const b = baseName(p);
  const dot = b.lastIndexOf(".");
  return dot >= 0 ? b.slice(0, dot) : b;
}

function extOf(p) {
  const b = baseName(p);
  const dot = b.lastIndexOf(".");
  return dot >= 0 ? b.slice(dot + 1).toLowerCase() : "";
}

function kindOf(p) {
  return st && Array.isArray(st.video) && st.video.includes(extOf(p)) ? "video" : "audio";
}

function isMedia(p) {
  return !!st && Array.isArray(st.media) && st.media.includes(extOf(p));
}

// A line that breaks at the dot ends with it.
const DOT = "\u00a0· ";

const ESCAPES = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };
// Every text that goes into markup, and every attribute is built in double
// quotes; the single quote is escaped too so no quoting style can be broken.
function esc(s) {
  return (s == null ? "" : String(s)).replace(/[&<>"']/g, (c) => ESCAPES[c]);
}

function mb(b) {
  return Math.round((Number(b) || 0) / 1e6);
}

function percent(x) {
  return Math.floor(Math.min(1, Math.max(0, Number(x) || 0)) * 100);
}

function fileCount(n) {
  return t("count.files", { n });
}

// Two spans: the first shrinks with an ellipsis, the second (the extension
// and the four characters before it) always stays in sight.
function cutName(name) {
  const chars = Array.from(String(name));
  const dot = chars.lastIndexOf(".");
  const ext = dot > 0 && chars.length - dot <= 6 ? chars.length - dot : 0;
  const at = Math.max(0, chars.length - ext - 4);
  if (at < 4) return `<span>${esc(chars.join(""))}</span>`;
  return `<span>${esc(chars.slice(0, at).join(""))}</span><span>${esc(chars.slice(at).join(""))}</span>`;
}

// ==== end of formatting ====

// ==== views ====

const SCREENS = ["setup", "ready", "batch", "work"];

// Calls a screen's own function when this build of the page has it.
function callIf(name, ...args) {
  const fn = window[name];
  return typeof fn === "function" ? fn(...args) : undefined;
}

// The download the setup screen follows: only a first download of a catalog
// speech model. The speaker model's download and a Faster or Update offer run
// in the background and have their own places; the speaker model's keeps the
// setup screen only while it follows the first model there.
function setupDownload(d) {
  if (!d || !st) return null;
  const offer = st.diarizer;
  if (offer && d.name === offer.name) return dl && dl.speakers ? Object.assign({}, d, { speakers: true }) : null;
  const m = (st.catalog || []).find((c) => c.name === d.name);
  return m && !m.have ? d : null;
}

function viewName() {
  if (!st) return "";
  if (!st.ready || dl) return "setup";
  if (!files.length || home) return "ready";
  if (batch && sel == null) return "batch";
  return "work";
}

function shown() {
  return about ? "about" : viewName();
}

function current() {
  return files.find((f) => f.id === sel) || null;
}

function waiting() {
  return files.filter((f) => f.step === "waiting").length;
}

function busy(f) {
  return f.step === "reading" || f.step === "loading" || f.step === "transcribing";
}

function live(f) {
  return f.step === "waiting" || busy(f);
}

function render() {
  const v = viewName();
  const side = v ? callIf("sideMode", v) || "" : "";
  const root = document.documentElement;
  if (side) {
    root.setAttribute("data-side", side);
    callIf("showSide");
  } else {
    root.removeAttribute("data-side");
  }
  for (const id of SCREENS) $(id).hidden = !(id === v || (id === "ready" && side === "open"));
  if (v !== "work") callIf("pausePlayback");
  const own = { setup: "renderSetup", ready: "renderReady", batch: "renderBatch", work: "renderWork" }[v];
  if (own) callIf(own);
  if (side === "open") callIf("renderReady");
}

async function refresh() {
  try {
    st = await invoke("status");
  } catch (e) {
    toastErr(e);
    return;
  }
  prefs = st.prefs;
  dl = setupDownload(st.download);
  render();
  callIf("pump");
}

// Crossing the width where the side comes or goes lays the page out again.
window.addEventListener("resize", () => {
  if (!st) return;
  const now = callIf("sideMode", viewName()) || "";
  if (now !== (document.documentElement.getAttribute("data-side") || "")) render();
});

// ==== end of views ====

// ==== model ====

// ==== end of model ====

// ==== manage ====

// ==== end of manage ====

// ==== setup ====

// ==== end of setup ====

// ==== ready ====

// ==== end of ready ====

// ==== files ====

// The element of an id; the files, work and batch sections look their
// fixed elements up through it.
function workEl(id) {
  return document.getElementById(id);
}

// A file record, waiting to be transcribed.
function newFile(path) {
  const f = {
    id: nextId,
    path,
    name: baseName(path),
    kind: kindOf(path),
    step: "waiting",
    done: 0,
    eta: -1,
    duration: null,
    peaks: null,
    audio: null,
    audioWhy: "",
    pos: 0,
    segments: [],
    names: [],
    stretches: [],
    diarizer: "",
    fps: 0,
    took: 0,
    transcribed: 0,
    model: "",
    recentId: null,
    problem: null,
  };
  nextId += 1;
  return f;
}

// A command's failure as a Problem: the shell's own refusals are plain text.
function asProblem(e) {
  if (e && typeof e === "object" && typeof e.key === "string" && e.key) return e;
  const detail = e && typeof e === "object" && "message" in e ? String(e.message) : String(e);
  return { key: "problem.unexpected", args: {}, detail };
}

async function chooseFiles() {
  if (!st) return;
  let paths;
  try {
    paths = await invoke("pick_files");
  } catch (e) {
    toastErr(e);
    return;
  }
  if (Array.isArray(paths) && paths.length) await addPaths(paths);
}

async function addPaths(paths) {
  closeAsk(false);
  const media = paths.filter((p) => isMedia(p));
  const other = paths.filter((p) => !isMedia(p));
  let here = [];
  if (media.length) {
    try {
      const got = await invoke("existing", { paths: media });
      here = Array.isArray(got) ? got : media.slice();
    } catch (e) {
      here = media.slice();
    }
  }
  if (here.length) {
    const v = viewName();
    const f = current();
    const into = batch && (v === "batch" || (v === "work" && f !== null && !f.lone));
    if (!into && !files.some(live)) closeFiles();
    for (const g of files.filter((x) => x.lone)) dropFile(g);
    for (const p of here) files.push(newFile(p));
    batch = files.length > 1;
    sel = batch ? null : files[0].id;
    home = false;
    mainKey = "";
    callIf("closeAbout");
  }
  const gone = media.filter((p) => !here.includes(p)).map(baseName);
  const said = [];
  if (gone.length) said.push(t("files.not_found", { names: gone.join(", ") }));
  if (other.length) said.push(t("files.not_media", { names: other.map(baseName).join(", ") }));
  if (said.length) toast(said.join(DOT), { err: true });
  render();
  pump();
}

async function pump() {
  if (running || viewName() === "setup") return;
  const f = files.find((x) => x.step === "waiting");
  if (!f) return;
  running = true;
  runningModel = st && !st.model_file && st.model ? st.model : null;
  manageRunning();
  f.step = "reading";
  update(f);
  try {
    await invoke("transcribe", { id: f.id, path: f.path });
  } catch (e) {
    f.step = "error";
    f.problem = asProblem(e);
    update(f);
  }
  running = false;
  runningModel = null;
  manageRunning();
  pump();
}

// Shows what changed in f wherever f shows now.
function update(f, segs = []) {
  if (!files.includes(f)) return;
  const v = viewName();
  if (v === "setup") {
    renderSetup();
    return;
  }
  if (v === "ready" || sideMode(v) === "open") updateLive(f);
  if (v === "batch") updateRow(f);
  if (v === "work" && current() === f) showMain(segs);
}

function jobEvent(ev) {
  const f = files.find((x) => x.id === ev.id);
  if (!f) return;
  f.step = ev.step;
  if (ev.step === "reading") {
    f.diarizing = false;
    f.quiet = false;
    f.findAfter = false;
  }
  if (ev.speakers && !f.quiet) f.diarizing = true;
  const segs = Array.isArray(ev.segments) ? ev.segments : [];
  if (f.quiet) for (const s of segs) s.speaker = null;
  if (ev.duration) f.duration = ev.duration;
  if (ev.fps) f.fps = ev.fps;
  if (Array.isArray(ev.peaks) && ev.peaks.length) f.peaks = ev.peaks;
  if (ev.audio) f.audio = ev.audio;
  if (ev.step === "transcribing") {
    f.done = ev.done || 0;
    f.eta = typeof ev.eta === "number" ? ev.eta : -1;
    f.transcribed = ev.transcribed || 0;
    paceNow(f);
  }
  for (const s of segs) f.segments.push(s);
  if (ev.step === "error") f.problem = ev.problem || null;
  if (ev.step === "done") {
    f.done = 1;
    f.took = ev.took || 0;
    f.transcribed = ev.transcribed || 0;
    f.model = ev.model || "";
    f.recentId = ev.recent || null;
    f.stretches = ev.stretches || [];
    f.diarizer = ev.diarizer || "";
    finished(f);
    if (f.findAfter && st && st.diarizer && st.diarizer.have) {
      f.findAfter = false;
      findSpeakers(f);
    }
  }
  update(f, segs);
  if (!files.some(live)) batchSave = null;
}

listen("job", (e) => jobEvent(e.payload));

async function finished(f) {
  const plan = batchSave && batch && !f.lone ? { kind: batchSave.kind, dir: batchSave.dir } : null;
  try {
    const list = await invoke("recent_list");
    if (Array.isArray(list)) recent = list;
  } catch (e) {
    // the list stays as it was
  }
  if (home && !batch && files.includes(f)) dropFile(f);
  if (viewName() === "ready" || sideMode() === "open") renderReady();
  if (plan && f.segments.length) await saveTo([f], plan.kind, plan.dir);
}

// The player lets go of f's audio when it holds it.
function releasePlayer(f) {
  if (playId !== f.id) return;
  pausePlayback();
  const a = workEl("audio");
  if (a) {
    a.removeAttribute("src");
    a.load();
  }
  playId = null;
}

function dropFile(f) {
  const i = files.indexOf(f);
  if (i < 0) return;
  files.splice(i, 1);
  releasePlayer(f);
  if (sel === f.id) {
    const next = files[i] || files[files.length - 1];
    sel = next ? next.id : null;
  }
}

function removeFile(f) {
  if (busy(f)) {
    toast(t("batch.stop_first"), { err: true });
    return;
  }
  const list = workEl("queue");
  const keys = !!list && list.contains(document.activeElement);
  const i = files.indexOf(f);
  dropFile(f);
  if (!files.length) closeFiles();
  render();
  if (keys) {
    const rows = list.querySelectorAll("[data-id]");
    const row = rows[Math.min(i, rows.length - 1)];
    if (row) row.focus();
  }
}

function closeFiles() {
  for (const f of files.slice()) dropFile(f);
  batch = false;
  batchSave = null;
}

function back() {
  const f = current();
  if (viewName() === "work" && f && batch && !f.lone) {
    closeMenu();
    sel = null;
    render();
    const row = workEl("queue").querySelector(`[data-id="${f.id}"]`);
    if (row) row.focus();
    return;
  }
  if (viewName() === "work" && f && f.lone) {
    // A transcript opened beside a batch is no part of it: going back
    // closes it and leaves the batch as it is.
    closeMenu();
    dropFile(f);
    home = true;
    sel = null;
    render();
    return;
  }
  goHome();
}

function goHome() {
  const v = viewName();
  if (v !== "work" && v !== "batch") return;
  closeMenu();
  if (!batch) {
    for (const f of files.filter((x) => !live(x))) dropFile(f);
  } else if (v === "batch" && !files.some(live)) {
    closeFiles();
  }
  home = true;
  sel = null;
  render();
}

function leave() {
  closeMenu();
  const v = viewName();
  const f = current();
  if (v === "work" && f && f.lone) {
    dropFile(f);
  } else if (!batch) {
    for (const g of files.filter((x) => !live(x))) dropFile(g);
  } else if (v === "batch" && !files.some(live)) {
    closeFiles();
  }
}

function again(f) {
  releasePlayer(f);
  Object.assign(f, {
    step: "waiting",
    done: 0,
    eta: -1,
    peaks: null,
    audio: null,
    audioWhy: "",
    pos: 0,
    segments: [],
    names: [],
    stretches: [],
    diarizer: "",
    hidden: false,
    took: 0,
    transcribed: 0,
    recentId: null,
    problem: null,
    lately: [],
    pace: 0,
    diarizing: false,
    quiet: false,
    findAfter: false,
    finding: null,
  });
  mainKey = "";
  render();
  pump();
}

// ==== end of files ====

// ==== work ====

// The least width the file's name keeps beside the header's buttons before
// it moves to a line of its own.
const NAME_FLOOR = 160;

// What the screen was last built for: the file's id, its mode and its step.
let mainKey = "";
// The file and mode the screen was last built for, kept apart from mainKey so
// that a forced rebuild of the same file still keeps the reader's place.
let mainBuilt = { id: null, mode: "" };
// How many of the shown file's sentences the transcript holds: sentences that
// came while another screen showed are appended when the file shows again.
let mainSegs = 0;
// The outline the waveform was last drawn from.
let mainPeaks = null;

function modeOf(f) {
  if (f.step === "waiting") return "waiting";
  if (busy(f)) return "running";
  if (f.step === "error") return "error";
  return "review";
}

// The spinner turns from the file's start until its progress shows: its
// animation costs work while a transcription runs.
function spins(f, mode) {
  return mode === "running" && !(f.step === "transcribing" && f.done > 0);
}

function fileTip(f) {
  if (!f.model) return f.path;
  return f.path + "\n" + t("work.made_by", { model: f.model, time: clock(f.took) });
}

function playable(f) {
  return !!f.audio && !f.audioWhy;
}

// The words for a model being loaded: made ready for this computer, or loaded.
function loadingWords() {
  return t(preparing ? preparingKey() : "status.loading");
}

function renderWork() {
  if (!current() && files.length) sel = files[0].id;
  showMain();
}

function showMain(segs = []) {
  const f = current();
  if (!f) return;
  const mode = modeOf(f);
  const key = f.id + " " + mode + " " + f.step;
  if (key !== mainKey) {
    buildMain(f, mode, key);
    return;
  }
  if (mode !== "running") return;
  updateRunning(f);
  const missing = f.segments.length - mainSegs;
  if (missing > 0) {
    appendSegs(f, missing === segs.length ? segs : f.segments.slice(mainSegs));
    mainSegs = f.segments.length;
  }
}

function buildMain(f, mode, key) {
  const tr = workEl("transcript");
  // 1. The reader's place.
  let top = 0;
  if (mainBuilt.id === f.id) {
    const atEnd = tr.scrollHeight - tr.scrollTop - tr.clientHeight < 48;
    const justDone = mainBuilt.mode === "running" && mode === "review";
    top = justDone && atEnd ? 0 : tr.scrollTop;
  }
  // 2.
  mainKey = key;
  mainBuilt = { id: f.id, mode };
  pausePlayback();
  // 3. The name.
  const title = workEl("title");
  title.classList.add("sv-cut");
  title.innerHTML = cutName(f.name);
  title.title = fileTip(f);
  // 4. Find starts empty; the old rows go first so that no search runs over
  // another file's rows.
  tr.textContent = "";
  workEl("find").value = "";
  clearFind();
  // 5.
  workEl("stop").disabled = false;
  updateHead(f, mode);
  // 6. The strip.
  const review = mode === "review";
  workEl("strip-wrap").hidden = mode === "error";
  for (const id of ["transport", "time", "vol-box"]) workEl(id).hidden = !review;
  for (const id of ["prog", "pace"]) workEl(id).hidden = review;
  workEl("dur").textContent = f.duration ? lengthOf(f) : "";
  // 7. The waveform: a place to jump to in review, else a progress bar.
  const btn = workEl("wavebtn");
  const wave = workEl("wave");
  if (review) {
    btn.disabled = !playable(f);
    btn.setAttribute("aria-label", t("wave.jump"));
    wave.classList.toggle("is-off", !playable(f));
    for (const a of ["role", "aria-label", "aria-valuemin", "aria-valuemax", "aria-valuenow"]) {
      wave.removeAttribute(a);
    }
  } else {
    btn.disabled = true;
    btn.removeAttribute("aria-label");
    wave.classList.remove("is-off");
    wave.setAttribute("role", "progressbar");
    wave.setAttribute("aria-label", t("wave.progress"));
    wave.setAttribute("aria-valuemin", "0");
    wave.setAttribute("aria-valuemax", "100");
    wave.setAttribute("aria-valuenow", String(f.step === "transcribing" ? percent(f.done) : 0));
  }
  // 8.
  updateSpeakers(f, review);
  renderTranscript(f, mode);
  mainSegs = f.segments.length;
  tr.scrollTop = top;
  mainPeaks = f.peaks;
  drawMainWave();
  // 9.
  if (review) {
    loadAudio(f);
    showTime(f.pos, false);
    if (f.finding) showFinding(f);
  } else if (mode === "running") {
    updateRunning(f);
  }
}

function updateHead(f, mode = modeOf(f)) {
  const review = mode === "review";
  const has = f.segments.length > 0;
  workEl("find-box").hidden = !(review && has);

  const copy = workEl("copy");
  copy.hidden = !review;
  copy.disabled = !has;
  if (!copy.firstElementChild) copy.innerHTML = ICON.copy;
  copy.title = t("copy.text");
  copy.setAttribute("aria-label", t("copy.text"));

  workEl("spin").hidden = !spins(f, mode);

  const saveAs = workEl("save-as");
  saveAs.hidden = !review;
  saveAs.disabled = !has;
  saveAs.classList.add("sv-btn-primary");
  if (!saveAs.firstElementChild) saveAs.innerHTML = `<span>${esc(t("save.as"))}</span>${ICON.down}`;

  const key = f.problem ? f.problem.key : "";
  const again = workEl("again");
  again.hidden = !(
    f.step === "stopped" ||
    (f.step === "error" && key !== "decode.not_found" && key !== "decode.not_media")
  );
  if (f.step === "stopped") again.title = t("status.stopped_at", { pct: percent(f.done) });
  else again.removeAttribute("title");

  workEl("stop").hidden = mode !== "running";
  placeFind();
}

// Where Find and the name go: in the header while it has room, else Find
// under the strip first and then the name on a line of its own.
function placeFind() {
  const head = workEl("head");
  if (!head) return;
  const css = getComputedStyle(head);
  const room = head.clientWidth - parseFloat(css.paddingLeft) - parseFloat(css.paddingRight);
  if (!(room > 0)) return; // not laid out: the size observer comes back
  const gap = parseFloat(css.columnGap) || 10;
  const shown = ["back", "spk", "copy", "again", "save-as", "stop"]
    .map(workEl)
    .filter((b) => b && b.getClientRects().length > 0);
  const buttons =
    shown.reduce((sum, b) => sum + b.getBoundingClientRect().width, 0) + gap * (shown.length + 1);
  const find = 304 + 10 + 110;
  const under = buttons + gap + find + NAME_FLOOR > room;
  const stacked = buttons + NAME_FLOOR > room;

  const row = workEl("find-row");
  const line = workEl("spk-line");
  if (under) {
    if (row.parentNode !== line || line.lastElementChild !== row) line.appendChild(row);
  } else if (row.parentNode !== head) {
    head.insertBefore(row, workEl("spk"));
  }
  // The line under the strip shows for the speakers' names or for Find.
  line.hidden = workEl("chips").hidden && !under;

  const name = workEl("title");
  const spin = workEl("spin");
  const nameLine = workEl("head-name");
  if (stacked) {
    if (name.parentNode !== nameLine) nameLine.append(name, spin);
  } else if (name.parentNode !== head) {
    workEl("back").after(name, spin);
  }
  nameLine.hidden = !stacked;

  name.style.minWidth = "";
  if (!stacked && !under) {
    const keep = Math.min(room - buttons - gap - find, name.scrollWidth);
    name.style.minWidth = Math.max(0, Math.floor(keep)) + "px";
  }
}

function updateRunning(f) {
  const going = f.step === "transcribing";
  const pct = going ? percent(f.done) : 0;
  workEl("pct").textContent = pct + "%";
  workEl("prog").style.setProperty("--done", pct + "%");
  workEl("spin").hidden = !spins(f, "running");

  let pace = "";
  if (f.step === "reading") pace = t("status.reading");
  else if (f.step === "loading") pace = loadingWords();
  else if (going && f.done > 0 && f.pace > 0) pace = realTime(f.pace, 1);
  workEl("pace").textContent = pace;

  const prog = workEl("prog");
  if (going && f.eta > 0) prog.title = timeLeft(f.eta);
  else prog.removeAttribute("title");
  if (f.duration) workEl("dur").textContent = lengthOf(f);

  const wave = workEl("wave");
  if (f.peaks !== mainPeaks) {
    mainPeaks = f.peaks;
    drawMainWave();
  } else {
    setHead(wave, going ? f.done : 0);
    drawBar(f);
  }
  wave.setAttribute("aria-valuenow", String(pct));
}

if (workEl("head")) {
  new ResizeObserver(() => placeFind()).observe(workEl("head"));
  workEl("back").addEventListener("click", () => back());
}

// ==== end of work ====

// ==== batch ====

// A failure in words: the Problem's, or the plain one when there is none.
// Takes a file record or its Problem.
function failure(x) {
  const p = x && typeof x === "object" && "step" in x ? x.problem : x;
  return p && p.key ? words(p) : t("transcribe.failed");
}

function detailOf(x) {
  const p = x && typeof x === "object" && "step" in x ? x.problem : x;
  return p && p.detail ? String(p.detail) : "";
}

function rowStatus(f) {
  const pct = percent(f.done);
  switch (f.step) {
    case "waiting":
      return esc(t("status.waiting"));
    case "reading":
      return esc(t("status.reading"));
    case "loading":
      return esc(loadingWords());
    case "transcribing": {
      const left = f.eta > 0 ? timeLeft(f.eta) : "";
      return (
        `<span class="sv-bar sv-mini"><span style="width:${(Math.min(1, Math.max(0, f.done)) * 100).toFixed(1)}%"></span></span>` +
        `<span>${esc(t("status.transcribing", { pct }) + (left ? DOT + left : ""))}</span>`
      );
    }
    case "done":
      return `<span class="sv-ok">${ICON.check}${esc(t("status.done"))}</span>`;
    case "stopped":
      return esc(t("status.stopped_at", { pct }));
    case "error":
      return esc(failure(f));
    default:
      return "";
  }
}

function rowBody(f) {
  const icon = f.kind === "video" ? ICON.film : ICON.music;
  const detail = f.step === "error" ? detailOf(f) : "";
  const tipAttr = detail ? ` title="${esc(detail)}"` : "";
  const cls = f.step === "error" ? "sv-status sv-small sv-err" : "sv-status sv-small";
  return (
    `<span class="sv-row-ico">${icon}</span>` +
    `<span class="sv-name sv-cut">${cutName(f.name)}</span>` +
    `<span class="sv-len sv-stamp">${f.duration ? esc(lengthHms(f.duration)) : ""}</span>` +
    `<span class="${cls}"${tipAttr}>${rowStatus(f)}</span>`
  );
}

function rowButtonHtml(f) {
  return (
    `<button type="button" class="sv-row" data-id="${f.id}" title="${esc(f.path)}"` +
    ` aria-keyshortcuts="Delete">${rowBody(f)}</button>`
  );
}

function rowXHtml(f) {
  if (busy(f)) return "";
  return (
    `<button type="button" class="sv-x" data-x="${f.id}" tabindex="-1"` +
    ` aria-label="${esc(t("batch.remove", { name: f.name }))}"` +
    ` title="${esc(t("batch.remove_tip"))}">${ICON.x}</button>`
  );
}

function rowHtml(f) {
  return `<li class="sv-li">${rowButtonHtml(f)}${rowXHtml(f)}</li>`;
}

function renderBatch() {
  workEl("batch-title").textContent = fileCount(files.length);
  const list = workEl("queue");
  const had = list.contains(document.activeElement)
    ? document.activeElement.closest("li")?.querySelector("[data-id]")?.dataset.id
    : null;
  list.innerHTML = files.map(rowHtml).join("");
  if (had) list.querySelector(`[data-id="${had}"]`)?.focus();
  batchHead();
}

// Redraws f's row where it stands. The row's own elements stay and only
// their content changes, so that a click that began on the row is not lost
// when progress arrives between the press and the release.
function updateRow(f) {
  const list = workEl("queue");
  const row = list.querySelector(`[data-id="${f.id}"]`);
  if (!row) {
    renderBatch();
    return;
  }
  const li = row.parentElement;
  const fresh = document.createElement("ul");
  fresh.innerHTML = rowHtml(f);
  const next = fresh.firstElementChild;
  const nextRow = next.querySelector("[data-id]");
  row.innerHTML = nextRow.innerHTML;
  row.title = nextRow.title;
  const x = li.querySelector("[data-x]");
  const nextX = next.querySelector("[data-x]");
  if (x && !nextX) {
    if (x === document.activeElement) row.focus();
    x.remove();
  } else if (!x && nextX) {
    li.appendChild(nextX);
  }
  batchHead();
}

function batchHead() {
  const going = files.some(live);
  const done = files.filter((f) => f.step === "done").length;
  let tally = t("batch.done_of", { done, n: files.length, total: files.length });
  if (going && batchSave) {
    tally +=
      DOT +
      (batchSave.kind === "folder"
        ? t("batch.saving_folder", { folder: baseName(batchSave.dir || "") })
        : t("batch.saving_beside", { ext: batchSave.kind }));
  }
  const box = workEl("tally");
  let text = box.querySelector(".sv-tally-text");
  if (!text) {
    text = document.createElement("span");
    text.className = "sv-tally-text";
    box.prepend(text);
  }
  text.textContent = tally;
  workEl("batch-pace").textContent = batchPace();
  workEl("batch-stop").hidden = !going;
  workEl("batch-spin").hidden = !(
    going && !files.some((f) => f.step === "transcribing" && f.done > 0)
  );
  workEl("save-all").disabled = !files.some(
    (f) => live(f) || (f.step === "done" && f.segments.length > 0)
  );
}

// The pace over the whole batch, so that it does not start again with each
// file: the audio done over the work spent.
function batchPace() {
  let audio = 0;
  let work = 0;
  for (const f of files) {
    if ((f.step === "transcribing" || f.step === "done") && f.transcribed > 0) {
      audio += f.done * (f.duration || 0);
      work += f.transcribed;
    }
  }
  return work > 0 ? realTime(audio, work) : "";
}

function fileOfRow(el, attr) {
  const id = Number(el.getAttribute(attr));
  return files.find((f) => f.id === id) || null;
}

function stopBatch() {
  for (const f of files.filter((x) => x.step === "waiting")) dropFile(f);
  const f = files.find(busy);
  if (f) invoke("stop", { id: f.id }).catch(() => {});
  if (!files.length) closeFiles();
  render();
}

if (workEl("queue")) {
  const list = workEl("queue");
  list.addEventListener("click", (e) => {
    const x = e.target.closest("[data-x]");
    if (x) {
      const f = fileOfRow(x, "data-x");
      if (f) removeFile(f);
      return;
    }
    const row = e.target.closest("[data-id]");
    if (!row) return;
    const f = fileOfRow(row, "data-id");
    if (!f) return;
    closeMenu();
    sel = f.id;
    home = false;
    render();
  });
  list.addEventListener("keydown", (e) => {
    const row = e.target.closest && e.target.closest("[data-id]");
    if (!row || e.altKey || e.ctrlKey || e.metaKey) return;
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      const rows = [...list.querySelectorAll("[data-id]")];
      const i = rows.indexOf(row) + (e.key === "ArrowDown" ? 1 : -1);
      if (rows[i]) rows[i].focus();
      e.preventDefault();
    } else if (e.key === "Delete" || e.key === "Backspace") {
      const f = fileOfRow(row, "data-id");
      if (f) removeFile(f);
      e.preventDefault();
    }
  });
  workEl("batch-stop").addEventListener("click", () => stopBatch());
  workEl("add").addEventListener("click", () => chooseFiles());
  workEl("batch-back").addEventListener("click", () => goHome());
}

// ==== end of batch ====

// ==== transcript ====

// ==== end of transcript ====

// ==== waveform ====

// ==== end of waveform ====

// ==== playback ====

// ==== end of playback ====

// ==== find ====

// ==== end of find ====

// ==== speakers ====

// ==== end of speakers ====

// ==== copy and save ====

// ==== end of copy and save ====

// ==== menus ====

// The one pop-up menu, reused by every menu button; menuFor is its button.
let menuFor = null;

const MENU_ITEMS = "button:not([disabled]), input:not([disabled])";

// place: any of "up", "right", "wide", "who"; keys: opened from the keyboard;
// wire: attaches the caller's handlers (it may relabel the menu or make it a dialog).
function openMenu(anchor, keys, html, place = "", wire) {
  const m = $("menu");
  if (menuFor === anchor && !m.hidden) {
    closeMenu();
    return;
  }
  closeMenu();
  const how = new Set(String(place || "").split(/\s+/).filter(Boolean));
  m.innerHTML = html;
  m.className = "sv-menu" + (how.has("wide") ? " is-wide" : "") + (how.has("who") ? " is-who" : "");
  m.setAttribute("role", "menu");
  for (const a of ["aria-label", "aria-labelledby", "aria-modal"]) m.removeAttribute(a);
  m.hidden = false;
  menuFor = anchor;
  anchor.setAttribute("aria-expanded", "true");
  if (wire) wire(m);
  placeMenu(m, anchor, how);
  if (keys) {
    const first = m.querySelector(MENU_ITEMS);
    if (first) first.focus({ preventScroll: true });
  }
}

// Under its button (over it for "up", or when below would come within 12 px
// of the bottom), left edges together (right edges for "right"), 12 px inside
// the window and never over the window's own controls.
function placeMenu(m, anchor, how) {
  m.style.left = "0px";
  m.style.top = "0px";
  const b = anchor.getBoundingClientRect();
  const w = m.offsetWidth;
  const h = m.offsetHeight;
  const clear = parseFloat(getComputedStyle(document.documentElement).getPropertyValue("--chrome-clear")) || 0;
  let x = how.has("right") ? b.right - w : b.left;
  x = Math.max(12, Math.min(x, window.innerWidth - 12 - w));
  let y = b.bottom + 6;
  if (how.has("up") || y + h > window.innerHeight - 12) y = b.top - 6 - h;
  y = Math.max(12, clear, y);
  m.style.left = Math.round(x) + "px";
  m.style.top = Math.round(y) + "px";
}

function closeMenu() {
  const m = $("menu");
  if (!menuFor) return false;
  const button = menuFor;
  const hadFocus = m.contains(document.activeElement);
  m.hidden = true;
  button.setAttribute("aria-expanded", "false");
  if (hadFocus) button.focus({ preventScroll: true });
  menuFor = null;
  return true;
}

// A press outside the menu and its button closes it, before anything else
// sees the press.
window.addEventListener("pointerdown", (e) => {
  if (!menuFor) return;
  if ($("menu").contains(e.target) || menuFor.contains(e.target)) return;
  closeMenu();
}, true);

window.addEventListener("blur", () => closeMenu());

$("menu").addEventListener("keydown", (e) => {
  if (e.key !== "ArrowDown" && e.key !== "ArrowUp") return;
  e.preventDefault();
  const items = Array.from($("menu").querySelectorAll(MENU_ITEMS)).filter((el) => el.offsetParent !== null);
  if (!items.length) return;
  const at = items.indexOf(document.activeElement);
  const step = e.key === "ArrowDown" ? 1 : -1;
  const next = at < 0 ? (step > 0 ? 0 : items.length - 1) : (at + step + items.length) % items.length;
  items[next].focus({ preventScroll: true });
});

// ==== end of menus ====

// ==== toast ====

let toastTimer = 0;

// One toast at a time: a new one replaces what shows, with its timer.
// Options: reveal (a path to show in the file manager), err, detail (the
// tooltip), undo (a function), going (something under way: no mark).
function toast(text, opts = {}) {
  const el = $("toast");
  const mark = opts.err ? ICON.alert : opts.going ? "" : ICON.check;
  let html = mark + `<span class="sv-toast-text" title="${esc(opts.detail || text)}">${esc(text)}</span>`;
  if (opts.reveal) html += `<button type="button" class="sv-toast-btn" data-toast="reveal">${esc(revealLabel())}</button>`;
  if (opts.undo) html += `<button type="button" class="sv-toast-btn" data-toast="undo">${esc(t("speakers.undo"))}</button>`;
  el.innerHTML = html;
  el.classList.toggle("is-err", !!opts.err);
  const reveal = el.querySelector('[data-toast="reveal"]');
  if (reveal) reveal.onclick = () => invoke("reveal", { path: opts.reveal }).catch(toastErr);
  const undo = el.querySelector('[data-toast="undo"]');
  if (undo) {
    undo.onclick = () => {
      hideToast();
      opts.undo();
    };
  }
  el.hidden = false;
  document.documentElement.classList.add("has-toast");
  clearTimeout(toastTimer);
  toastTimer = setTimeout(hideToast, opts.reveal || opts.undo || opts.err ? 6000 : 3500);
}

function hideToast() {
  clearTimeout(toastTimer);
  const el = $("toast");
  // The focus would be lost with the button it is on.
  if (el.contains(document.activeElement)) document.activeElement.blur();
  el.hidden = true;
  document.documentElement.classList.remove("has-toast");
}

// A command's failure: a Problem in its words with its detail as the
// tooltip; anything else as "Something went wrong" with its own text.
function toastErr(e) {
  if (e && typeof e === "object" && typeof e.key === "string") {
    const text = words(e);
    toast(text, { err: true, detail: e.detail || text });
    return;
  }
  const own = e instanceof Error ? e.message : e == null ? "" : String(e);
  toast(t("problem.unexpected"), { err: true, detail: own || t("problem.unexpected") });
}

// ==== end of toast ====

// ==== about ====

// ==== end of about ====

// ==== drag and drop ====

// ==== end of drag and drop ====

// ==== keyboard ====

// ==== end of keyboard ====

// ==== start ====

// Words and icons of controls that depend on nothing but the platform.
function fixedWords() {
  const back = keyTip(t("nav.back"), t("key.esc"));
  for (const id of ["back", "batch-back", "about-back"]) {
    $(id).innerHTML = ICON.back;
    $(id).title = back;
  }
  $("add").innerHTML = ICON.plus + `<span>${esc(t("batch.add"))}</span>`;
  $("add").title = tip(t("batch.add"), "O");
  $("save-all").innerHTML = ICON.download + `<span>${esc(t("batch.save_all"))}</span>` + ICON.down;
  $("time").title = t("times.tip");
  $("speed").title = t("speed.tip");
  callIf("showSpeed");
  callIf("showVolume");
  const close = keyTip(t("sheet.close"), t("key.esc"));
  for (const id of ["credits-close", "notices-close", "privacy-close", "manage-close"]) {
    $(id).innerHTML = ICON.x;
    $(id).title = close;
    $(id).setAttribute("aria-label", t("sheet.close"));
  }
  // Cancel before yes, as the system's own dialogs have it.
  $("ask-btns").insertBefore($("ask-no"), $("ask-yes"));
  $("msg-sum").innerHTML = ICON.down + `<span>${esc(t("work.details"))}</span>`;
  $("find-box").title = tip(t("find.tip"), "F");
  $("find-prev").innerHTML = ICON.up;
  $("find-prev").title = keyTip(t("find.previous_tip"), t("key.shift") + "+" + t("key.enter"));
  $("find-next").innerHTML = ICON.down;
  $("find-next").title = keyTip(t("find.next_tip"), t("key.enter"));
  $("find-clear").innerHTML = ICON.x;
  $("find-clear").title = keyTip(t("find.clear"), t("key.esc"));
}

// Model files among the paths: the last one is put in use; the rest are media.
async function openPaths(paths) {
  const list = Array.isArray(paths) ? paths.filter((p) => typeof p === "string") : [];
  const models = list.filter((p) => extOf(p) === "svf");
  const media = list.filter((p) => extOf(p) !== "svf");
  if (models.length) await openModel(models[models.length - 1]);
  if (media.length) callIf("addPaths", media);
}

async function openModel(path) {
  let name;
  try {
    name = await invoke("open_model", { path });
  } catch (e) {
    toastErr(e);
    return;
  }
  // The model is in use from here on, whatever becomes of the download it
  // replaces: the page says so and asks for the status in every case.
  if (dl) {
    try {
      await invoke("cancel_download");
    } catch (e) {
      // Reported by the refreshed status: the download shows as it is.
    }
  }
  await refresh();
  callIf("closeAbout");
  callIf("goHome");
  toast(t("models.using_file", { name }));
}

function couldNotStart(e) {
  const why = e && typeof e === "object" && e.key ? words(e) : e instanceof Error ? e.message : String(e);
  document.body.textContent = t("app.could_not_start", { why });
}

async function start() {
  try {
    st = await invoke("status");
    prefs = st.prefs;
    dl = setupDownload(st.download);
    fixedWords();
    try {
      const list = await invoke("recent_list");
      recent = Array.isArray(list) ? list : [];
    } catch (e) {
      recent = [];
    }
    render();
    const given = await invoke("initial_files");
    if (Array.isArray(given) && given.length) await openPaths(given);
  } catch (e) {
    couldNotStart(e);
  }
}

listen("open", (e) => {
  openPaths(e && e.payload).catch(toastErr);
});

start();

// ==== end of start ====
