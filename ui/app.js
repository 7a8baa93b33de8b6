// sorvat's page: everything the window does, in one classic script that the
// page loads deferred. No framework and no modules: the sections below share
// one global scope and keep view state only; what lasts lives natively and
// arrives through commands and events.
"use strict";

// ==== head ====
// Holds the state every section shares (st, prefs, dl, speakersNext, choice,
// recent, files, batch, batchSave, sel, nextId, running, runningModel, home,
// about) and changes none of it itself; reads the catalog and the bridge.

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

// The typefaces are asked for now, while the page starts, rather than when
// its first layout finds them: text waits for them, so a late fetch is a
// blank window.
if (document.fonts && typeof document.fonts.load === "function") {
  for (const face of ["400 1em Archivo", "500 1em Archivo", "700 1em Archivo", '400 1em "Commit Mono"', '700 1em "Commit Mono"']) {
    document.fonts.load(face).catch(() => {});
  }
}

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

// The arguments of a problem that hold a file's name or path.
const NAME_ARGS = new Set(["name", "path", "dir"]);

// The words of a failure; its detail is shown apart.
function words(p) {
  if (!p || typeof p.key !== "string" || !p.key) return t("problem.unexpected");
  const args = Object.assign({}, p.args || {});
  for (const k of NAME_ARGS) if (typeof args[k] === "string") args[k] = nameInText(args[k]);
  return t(p.key, args);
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
  warn: svg('<path d="M12 4l9 15.5H3z"/><path d="M12 10v4.5M12 17v.01"/>'),
  info: svg('<circle cx="12" cy="12" r="9"/><path d="M12 11v5.5M12 7.5v.01"/>'),
  x: svg('<path d="M6.5 6.5l11 11M17.5 6.5l-11 11"/>'),
  folder: svg('<path d="M3.5 7a2 2 0 0 1 2-2h4l2 2.5h7a2 2 0 0 1 2 2V17a2 2 0 0 1-2 2h-13a2 2 0 0 1-2-2z"/>'),
  back: svg('<path d="M15 5.5L8.5 12l6.5 6.5"/>'),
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
// Reads st and prefs (the platform, the time format); changes nothing shared.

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

// Marks, embeddings, overrides and isolates: characters that reorder the
// text around them when shown.
const BIDI_CONTROLS = /[\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/g;

// A file name or path as the page shows it: its characters in the file
// system's order, each one that would reorder them shown by its code point
// instead (a name holding an override would otherwise read as another name).
function nameShown(name) {
  return String(name).replace(BIDI_CONTROLS, (c) => `[U+${c.codePointAt(0).toString(16).toUpperCase().padStart(4, "0")}]`);
}

// The same inside running text (a message, a label): isolated, so that
// neither it nor the words around it reorder each other. (A tooltip or a
// line that is the name alone needs no more than nameShown.)
function nameInText(name) {
  return "\u2068" + nameShown(name) + "\u2069";
}

// The same as markup.
function nameHtml(name) {
  return `<bdi>${esc(nameShown(name))}</bdi>`;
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

// A name's graphemes (a letter with its marks, an emoji sequence, a flag)
// and, for each grapheme inside a word (letters, digits and their marks: what
// a reader takes in as one), where that word starts; null for the others.
// Plain patterns rather than the engine's text segmenter: the window's
// engine has been seen to crash its page process after segmenting names.
const GRAPHEME = /\p{Regional_Indicator}{2}|[\s\S](?:[\p{M}\uFE0F\u{1F3FB}-\u{1F3FF}]|\u200D[\s\S])*/gu;
const WORDISH = /^[\p{L}\p{N}]/u;
function nameParts(text) {
  const chars = text.match(GRAPHEME) || [];
  const wordAt = [];
  let start = null;
  for (let i = 0; i < chars.length; i++) {
    if (WORDISH.test(chars[i])) {
      if (start === null) start = i;
    } else start = null;
    wordAt.push(start);
  }
  return { chars, wordAt };
}

// The longest last word kept whole in a name's end, in graphemes: past it
// the end is cut between two letters.
const WORD_NEAR = 10;

// Two spans: the first shrinks with an ellipsis, the second (the extension
// and the four letters before it, or the whole word those letters end)
// always stays in sight, so that the end never starts in a word's middle
// or in a letter's.
function cutName(name) {
  const { chars, wordAt } = nameParts(nameShown(name));
  const dot = chars.lastIndexOf(".");
  const ext = dot > 0 && chars.length - dot <= 6 ? chars.length - dot : 0;
  let at = Math.max(0, chars.length - ext - 4);
  const start = wordAt[at];
  if (start != null && start >= 4 && at - start <= WORD_NEAR) at = start;
  if (at < 4) return `<span>${esc(chars.join(""))}</span>`;
  return `<span>${esc(chars.slice(0, at).join(""))}</span><span>${esc(chars.slice(at).join(""))}</span>`;
}

// ==== end of formatting ====

// ==== views ====
// Reads st, dl, files, sel, batch, home and about to choose the screen;
// refresh changes st, prefs and dl.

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

// The screen last shown (with the file it shows), so that a tooltip over
// it goes when another screen takes its place.
let screenShown = "";

function tooltipGone() {
  if (typeof BRIDGE.tooltipGone === "function") BRIDGE.tooltipGone().catch(() => {});
}

function render() {
  const v = viewName();
  const side = v ? callIf("sideMode", v) || "" : "";
  const screen = [v, side, v === "work" ? sel : ""].join(" ");
  if (screen !== screenShown) {
    if (screenShown) tooltipGone();
    screenShown = screen;
  }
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

// What the page shows of the models folder, to tell whether a status
// changes it.
function modelsSeen(s) {
  const catalog = Array.isArray(s.catalog) ? s.catalog : [];
  return JSON.stringify([s.ready, s.model, s.model_file, s.diarizer,
    catalog.map((m) => [m.name, m.have, m.bytes, m.partial, m.faster, m.update])]);
}

// The models folder can change while the window is open (a model file
// copied in by hand, one deleted): the status is asked for again, and the
// page drawn again only when what it shows of models changed. False when
// the status could not be had.
async function rescanModels() {
  if (!st) return false;
  let now;
  try {
    now = await invoke("status");
  } catch (e) {
    return false;
  }
  if (modelsSeen(now) === modelsSeen(st)) return true;
  st = now;
  prefs = st.prefs;
  dl = setupDownload(st.download);
  render();
  if (callIf("manageOpen")) callIf("renderManage");
  callIf("pump");
  return true;
}

// Coming back to the window, the user may have put a model in its folder.
window.addEventListener("focus", () => { rescanModels(); });

// Crossing the width where the side comes or goes lays the page out again.
window.addEventListener("resize", () => {
  if (!st) return;
  const now = callIf("sideMode", viewName()) || "";
  if (now !== (document.documentElement.getAttribute("data-side") || "")) render();
});

// ==== end of views ====

// ==== model ====
// Reads st and about; changes dl and setupKey when a model file replaces a
// download, and keeps its own languageNames (languages' English names).
// The speech models as the page shows them. The native side decides which
// edition runs and what is downloaded; the page shows its status and asks
// for changes, then asks for the status again.

// A one-character stand-in for markup inside a translated sentence: the
// sentence is escaped with it in place, then the markup takes its place, so
// a translation may put the markup wherever its grammar wants it.
const MARK = "\u0001";

function catalogModels() {
  return (st && Array.isArray(st.catalog)) ? st.catalog : [];
}

function modelNamed(name) {
  return catalogModels().find((m) => m.name === name) || null;
}

function inUse() {
  return (st && st.model) ? modelNamed(st.model) : null;
}

function labelOf(m) {
  return t("catalog." + m.key);
}

// What a model transcribes. A model of several languages words its count
// (`languages`, markup) inside the sentence; `languages` defaults to the
// escaped label, which names the count.
function aboutHtml(m, languages) {
  const text = t("catalog." + m.key + ".about", { languages: MARK });
  return esc(text).split(MARK).join(languages === undefined ? esc(labelOf(m)) : languages);
}

function aboutOf(m) {
  const div = document.createElement("div");
  div.innerHTML = aboutHtml(m);
  return div.textContent;
}

function manyLanguages(m) {
  return Array.isArray(m.languages) && m.languages.length > 1;
}

function modelLabel(long) {
  if (st && st.model_file) return nameShown(baseName(st.model_file));
  const m = inUse();
  if (!m) return t("models.choose");
  if (long) return labelOf(m) + DOT + m.name;
  return t("models.named", { label: labelOf(m) });
}

let languageNames = null;

function langName(c) {
  try {
    if (!languageNames) languageNames = new Intl.DisplayNames(["en"], { type: "language", fallback: "none" });
    const name = languageNames.of(c);
    if (name && name !== c) return name;
  } catch (e) { /* not a code the system knows */ }
  return c;
}

// The system's language: the language part of its first tag; a locale that
// names no language ("C", "POSIX") is English.
function ownLang() {
  const tag = String((navigator.languages && navigator.languages[0]) || navigator.language || "");
  const m = /^([a-z]{2,3})(?=$|[-_.@])/i.exec(tag);
  return m ? m[1].toLowerCase() : "en";
}

function withOwn(m, about) {
  const lang = ownLang();
  if (!manyLanguages(m) || !m.languages.includes(lang)) return about;
  const text = t("models.languages_among", { languages: MARK, lang: langName(lang) });
  return esc(text).split(MARK).join(about);
}

function langsOf(m) {
  const collator = new Intl.Collator(LANG);
  return (m.languages || []).map((c) => [c, langName(c)]).sort((a, b) => collator.compare(a[1], b[1]));
}

// The line under a model's label: what it transcribes, its languages
// counted, with the user's own named when the model has it.
function modelAboutHtml(m, count) {
  if (!manyLanguages(m)) return aboutHtml(m);
  return aboutHtml(m, withOwn(m, count === undefined ? esc(labelOf(m)) : count));
}

async function startDownload(m) {
  dl = {
    name: m.name, step: "downloading", got: m.partial || 0, total: m.bytes || 0,
    speed: 0, host: "", problem: null, retry: false, trying: false,
  };
  render();
  try {
    await invoke("download_model", { name: m.name });
  } catch (e) {
    dl = null;
    render();
    toastErr(e);
  }
}

// Takes the user's own model file. Once the file is in use the change has
// happened: a download it replaces is cancelled, and whatever that cancel
// says, the page shows the model now in use.
async function useOwnFile() {
  if (!(await picked("use_model_file"))) return;
  if (dl) {
    try { await invoke("cancel_download"); } catch (e) { /* the file is in use all the same */ }
    dl = null;
    setupKey = "";
  }
  try {
    await refresh();
  } catch (e) {
    toastErr(e);
  }
  if (st && st.model_file) toast(t("models.using_file", { name: nameInText(baseName(st.model_file)) }));
}

function modelItemHtml(m, own) {
  const on = !own && st.model === m.name;
  const state = m.have
    ? '<span class="sv-ok">' + esc(t("models.downloaded")) + "</span>"
    : esc(t("models.download_size", { mb: num(mb(m.bytes)) }));
  const tipText = manyLanguages(m)
    ? m.name + ": " + langsOf(m).map((p) => p[1]).join(", ")
    : m.name;
  return '<button type="button" class="sv-mi sv-mi-2" role="menuitemradio" aria-checked="' + on +
    '" data-model="' + esc(m.name) + '" title="' + esc(tipText) + '">' +
    '<span class="sv-mi-text"><span class="sv-mi-main">' + esc(labelOf(m)) + "</span>" +
    '<span class="sv-mi-sub">' + modelAboutHtml(m) + DOT + state + "</span></span>" +
    (on ? ICON.check : "") + "</button>";
}

function modelMenu(anchor, keys) {
  const own = !!(st && st.model_file);
  let html = catalogModels().map((m) => modelItemHtml(m, own)).join("");
  if (own) {
    html += '<button type="button" class="sv-mi sv-mi-2" role="menuitemradio" aria-checked="true" data-own title="' +
      esc(nameShown(st.model_file)) + '"><span class="sv-mi-text"><span class="sv-mi-main">' + nameHtml(baseName(st.model_file)) +
      '</span><span class="sv-mi-sub">' + nameHtml(st.model_file) + "</span></span>" + ICON.check + "</button>";
  }
  html += '<hr role="separator">';
  html += '<button type="button" class="sv-mi" role="menuitem" data-open-file>' + esc(t("models.open_file")) + "</button>";
  html += '<button type="button" class="sv-mi" role="menuitem" data-manage>' + esc(t("models.manage")) + "</button>";
  if (st && st.reveal) {
    const named = own ? nameShown(baseName(st.model_file)) : (st.model ? st.model + ".svf" : "");
    html += '<button type="button" class="sv-mi" role="menuitem" data-reveal title="' + esc(named) + '">' +
      esc(revealLabel()) + "</button>";
  }
  // The menu element is shared by every menu: its handler is replaced, not added.
  openMenu(anchor, keys, html, "right", (menu) => {
    menu.onclick = (ev) => {
      const item = ev.target.closest("button");
      if (!item || !menu.contains(item)) return;
      closeMenu();
      if (item.hasAttribute("data-open-file")) useOwnFile();
      else if (item.hasAttribute("data-reveal")) invoke("reveal_model").catch(toastErr);
      else if (item.hasAttribute("data-manage")) manageFromMenu(anchor);
      else if (item.hasAttribute("data-model")) pickModel(item.getAttribute("data-model"));
    };
  });
}

async function manageFromMenu(anchor) {
  try {
    await refresh();
  } catch (e) {
    toastErr(e);
  }
  openManage(anchor);
}

async function pickModel(name) {
  const m = modelNamed(name);
  if (!m) return;
  if (!st.model_file && st.model === name) return;
  if (!m.have) {
    startDownload(m);
    return;
  }
  try {
    await invoke("choose_model", { name });
    await refresh();
    toast(t("models.using", { label: labelOf(m) }));
  } catch (e) {
    toastErr(e);
  }
}

// ==== end of model ====

// ==== manage ====
// Reads st, prefs, files, running, runningModel and the speakers' spkBusy and
// spkDl; changes only its own manageFrom and enc.
// Manage models: what the models folder holds, what it frees to delete each,
// and the offers of a faster edition or a newer build.

// The control that opened the sheet, which gets the focus back when it closes.
let manageFrom = null;
// The faster edition's or newer build's download under way, as its last
// event told it ({name, step, got, total}), or null.
let enc = null;

// What the speakers are busy with: "", "downloading" or "finding".
function speakerWork() {
  return typeof spkBusy === "string" ? spkBusy : "";
}

function manageEl() {
  return document.getElementById("manage");
}

function manageOpen() {
  const el = manageEl();
  return !!el && !el.hidden;
}

function manageButtons() {
  const el = manageEl();
  return Array.from(el.querySelectorAll("button")).filter((b) => !b.disabled && b.offsetParent !== null);
}

function focusManage() {
  const body = document.getElementById("manage-body");
  const first = Array.from(body.querySelectorAll("button")).find((b) => !b.disabled);
  (first || document.getElementById("manage-close")).focus({ preventScroll: true });
}

function openManage(from) {
  if (manageOpen()) return;
  manageFrom = from || null;
  manageEl().hidden = false;
  renderManage();
  focusManage();
}

function closeManage() {
  if (!manageOpen()) return false;
  manageEl().hidden = true;
  const back = manageFrom;
  manageFrom = null;
  if (back && back.isConnected) back.focus({ preventScroll: true });
  return true;
}

function held(m) {
  if (!running) return false;
  return runningModel === m.name || (!st.model_file && st.model === m.name);
}

// Whether a Delete waits for work that uses the model to end.
function heldOf(name) {
  if (st && st.diarizer && name === st.diarizer.name) {
    if (speakerWork() === "finding") return true;
    return running && (!!(prefs && prefs.speakers) || files.some((f) => f.diarizing));
  }
  const m = modelNamed(name);
  return !!m && held(m);
}

function megabytes(bytes) {
  return num(mb(bytes));
}

function keptRow(key, label, line, button) {
  return '<li class="sv-kept"><div class="sv-kept-text"><div id="kept-' + esc(key) + '" class="sv-ui">' + esc(label) +
    '</div><div class="sv-small">' + line + "</div></div>" + button + "</li>";
}

function deleteButton(key, name, part, disabled) {
  return '<button type="button" class="sv-btn" data-delete="' + esc(name) + '"' + (part ? " data-part" : "") +
    ' aria-describedby="kept-' + esc(key) + '"' + (disabled ? " disabled" : "") + ">" + esc(t("manage.delete")) + "</button>";
}

function offerRow(m) {
  const size = m.faster > 0 ? m.faster : m.update;
  const update = m.update > 0;
  const title = update ? t("manage.update") : t(isMac() ? "manage.faster" : "manage.faster_pc");
  const mine = enc && enc.name === m.name ? enc : null;
  let line;
  let button;
  if (!mine) {
    const textKey = update ? "manage.update_text" : (isMac() ? "manage.faster_text" : "manage.faster_pc_text");
    line = t(textKey, { label: labelOf(m), mb: megabytes(size) });
  } else if (mine.step === "checking") {
    line = t("download.checking");
  } else if (mine.step === "failed" || mine.problem) {
    line = t("download.stopped_at", { got: megabytes(mine.got), total: megabytes(mine.total) });
  } else {
    line = t("download.progress", { got: megabytes(mine.got), total: megabytes(mine.total) });
  }
  const failed = mine && (mine.step === "failed" || mine.problem);
  if (mine && !failed) {
    button = '<button type="button" class="sv-btn" data-encoder-cancel="' + esc(m.name) + '" aria-describedby="offer-' +
      esc(m.key) + '">' + esc(t("download.cancel")) + "</button>";
  } else {
    const word = failed ? t("download.try_again") : (update ? t("manage.update_get") : t("manage.get"));
    button = '<button type="button" class="sv-btn sv-btn-primary" data-encoder="' + esc(m.name) + '" aria-describedby="offer-' +
      esc(m.key) + '">' + esc(word) + "</button>";
  }
  return '<li class="sv-kept sv-offer"><div class="sv-kept-text"><div id="offer-' + esc(m.key) + '" class="sv-ui">' +
    esc(title) + '</div><div class="sv-small">' + esc(line) + "</div></div>" + button + "</li>";
}

// The speaker model's download as Manage models tells it: its progress, or,
// while the worker waits to try again after a failure, the failure and that.
function speakerDownloadLine(d) {
  const p = spkDl;
  const total = megabytes((p && p.total) || d.bytes || 0);
  if (!p) return t("download.progress", { got: megabytes(d.kept || 0), total });
  if (p.step === "checking") return t("download.checking");
  if (p.step === "failed") {
    const why = p.problem ? words(p.problem) + DOT : "";
    return why + t(p.trying ? "download.trying" : "download.retrying");
  }
  return t("download.progress", { got: megabytes(p.got || 0), total });
}

function renderManage() {
  if (!st) return;
  let used = 0;
  let rows = "";
  const own = !!st.model_file;
  for (const m of catalogModels()) {
    if (m.have) {
      used += m.bytes || 0;
      let line = esc(m.name) + DOT + esc(t("manage.size", { mb: megabytes(m.bytes) }));
      if (!own && st.model === m.name) line += " · " + '<span class="sv-ok">' + esc(t("manage.in_use")) + "</span>";
      rows += keptRow(m.key, labelOf(m), line, deleteButton(m.key, m.name, false, heldOf(m.name)));
    }
    if (m.partial > 0) {
      used += m.partial;
      const line = esc(t("manage.paused", { got: megabytes(m.partial), total: megabytes(m.bytes) }));
      rows += keptRow(m.key + "-part", labelOf(m), line, deleteButton(m.key + "-part", m.name, true, false));
    }
    if (m.have && (m.faster > 0 || m.update > 0)) rows += offerRow(m);
  }
  const d = st.diarizer;
  if (d) {
    if (d.have) {
      used += d.bytes || 0;
      const line = esc(d.name) + DOT + esc(t("manage.size", { mb: megabytes(d.bytes) }));
      rows += keptRow("speakers", t("manage.speakers"), line, deleteButton("speakers", d.name, false, heldOf(d.name)));
    }
    if (speakerWork() === "downloading") {
      rows += keptRow("speakers-dl", t("manage.speakers"), esc(speakerDownloadLine(d)),
        '<button type="button" class="sv-btn" data-speakers-cancel aria-describedby="kept-speakers-dl">' +
        esc(t("download.cancel")) + "</button>");
    } else if (d.kept > 0) {
      used += d.kept;
      const line = esc(t("manage.paused", { got: megabytes(d.kept), total: megabytes(d.bytes) }));
      rows += keptRow("speakers-part", t("manage.speakers"), line, deleteButton("speakers-part", d.name, true, false));
    }
  }
  const body = document.getElementById("manage-body");
  if (!rows) {
    body.innerHTML = '<p class="sv-small">' + esc(t("manage.none")) + "</p>";
    return;
  }
  const total = used >= 1e9
    ? t("manage.used_gb", { gb: num(used / 1e9, 2) })
    : t("manage.used_mb", { mb: megabytes(used) });
  body.innerHTML = '<ul class="sv-kept-list">' + rows + "</ul>" +
    '<p class="sv-small sv-kept-total sv-num">' + esc(total) + "</p>";
}

function manageRunning() {
  if (!manageOpen()) return;
  const focused = document.activeElement;
  for (const b of manageEl().querySelectorAll("[data-delete]")) {
    if (b.hasAttribute("data-part")) continue;
    b.disabled = heldOf(b.getAttribute("data-delete"));
  }
  if (focused && focused.disabled && manageEl().contains(focused)) {
    document.getElementById("manage-close").focus({ preventScroll: true });
  }
}

async function getEncoder(name) {
  const m = modelNamed(name);
  enc = { name, step: "downloading", got: 0, total: m ? (m.faster > 0 ? m.faster : m.update) : 0 };
  renderManage();
  try {
    await invoke("download_model", { name });
  } catch (e) {
    enc = null;
    renderManage();
    toastErr(e);
  }
}

// A download event of a model already here: a faster edition or a newer
// build, shown in the model's row.
async function manageDownload(p) {
  if (p.step === "done" || p.step === "cancelled") {
    enc = null;
    try { await refresh(); } catch (e) { toastErr(e); }
    if (manageOpen()) renderManage();
    if (p.step === "done") {
      const m = modelNamed(p.name);
      toast(t("models.ready", { label: m ? labelOf(m) : p.name }));
    }
    return;
  }
  enc = p;
  if (manageOpen()) renderManage();
}

async function deleteKept(button) {
  const name = button.getAttribute("data-delete");
  const m = modelNamed(name);
  if (!m) return;
  const part = button.hasAttribute("data-part");
  const on = !part && !st.model_file && st.model === name;
  const other = on ? catalogModels().find((x) => x.name !== name && x.have) : null;
  const mbs = megabytes(part ? m.partial : m.bytes);
  const label = labelOf(m);
  let title;
  let text;
  if (part) {
    title = t("manage.ask_part_title");
    text = t("manage.ask_part_text", { mb: mbs, label: label });
  } else {
    title = t("manage.ask_title", { label: label });
    const key = other ? "manage.ask_text_switch" : (on ? "manage.ask_text_last" : "manage.ask_text");
    text = t(key, { mb: mbs, other: other ? labelOf(other) : "" });
  }
  if (!(await ask(title, text, t("manage.delete"), button))) return;
  try {
    const now = await invoke("delete_model", { name, part });
    await refresh();
    if (!st.ready) {
      closeManage();
      render();
      return;
    }
    if (manageOpen()) {
      renderManage();
      focusManage();
    }
    const using = now ? modelNamed(now) : null;
    if (using) toast(t("models.using", { label: labelOf(using) }));
  } catch (e) {
    toastErr(e);
  }
}

async function deleteSpeakerModel(button) {
  const d = st.diarizer;
  if (!d) return;
  const part = button.hasAttribute("data-part");
  const mbs = megabytes(part ? d.kept : d.bytes);
  const title = t(part ? "manage.ask_part_title" : "manage.ask_speakers_title");
  const text = t(part ? "manage.ask_speakers_part_text" : "manage.ask_speakers_text", { mb: mbs });
  if (!(await ask(title, text, t("manage.delete"), button))) return;
  try {
    await invoke("delete_model", { name: d.name, part });
    await refresh();
    if (manageOpen()) {
      renderManage();
      focusManage();
    }
    const f = current();
    if (f && viewName() === "work") callIf("updateSpeakers", f);
  } catch (e) {
    toastErr(e);
  }
}

function manageClick(ev) {
  const el = manageEl();
  if (ev.target === el) {
    closeManage();
    return;
  }
  const button = ev.target.closest("button");
  if (!button || button.disabled) return;
  if (button.id === "manage-close") closeManage();
  else if (button.hasAttribute("data-delete")) {
    const name = button.getAttribute("data-delete");
    if (st && st.diarizer && name === st.diarizer.name) deleteSpeakerModel(button);
    else deleteKept(button);
  } else if (button.hasAttribute("data-encoder")) getEncoder(button.getAttribute("data-encoder"));
  else if (button.hasAttribute("data-encoder-cancel") || button.hasAttribute("data-speakers-cancel")) {
    invoke("cancel_download").catch(toastErr);
  }
}

// Tab and Shift+Tab stay among the sheet's enabled buttons.
function manageKeys(ev) {
  if (ev.key !== "Tab") return;
  const list = manageButtons();
  if (!list.length) return;
  ev.preventDefault();
  const at = list.indexOf(document.activeElement);
  let next;
  if (at < 0) next = 0;
  else next = (at + (ev.shiftKey ? list.length - 1 : 1)) % list.length;
  list[next].focus();
}

{
  const el = manageEl();
  if (el) {
    el.addEventListener("click", manageClick);
    el.addEventListener("keydown", manageKeys);
  }
}

// ==== end of manage ====

// ==== setup ====
// Reads st, prefs and enc; changes choice, dl and speakersNext, and its own
// setupKey and preparing.
// The setup screen: choosing the first model, and following its download
// (and the speaker model's right after it, when the user wants speakers).

// Shown when a download event names no host: the built-in model server's.
const MODEL_HOST = "models.sorvat.app";

const WORDMARK = '<button type="button" class="sv-wm sv-wm-btn" data-about aria-label="' +
  esc(t("about.open")) + '" title="' + esc(t("about.open")) + '">sorvat</button>';

let setupKey = "";
let preparing = false;

function preparingKey() {
  return isMac() ? "model.preparing_mac" : "model.preparing_pc";
}

function wantSpeakers() {
  return !!(prefs && prefs.speakers && st && st.diarizer && !st.diarizer.have);
}

function setupMode() {
  if (!dl) return "choose";
  if (dl.step === "checking") return "downloading";
  return dl.step;
}

// Whether the setup screen follows a download: only the first download of a
// catalog speech model (or the speaker model's right after it, which the
// page itself started). A speaker model fetched in the background, or a
// faster edition or newer build of a model already here, belongs elsewhere.
function followsDownload(d) {
  if (!d || !d.name) return false;
  if (dl && dl.name === d.name) return true;
  if (enc && enc.name === d.name) return false;
  const m = modelNamed(d.name);
  return !!(m && !m.have);
}

function waitingNote() {
  const n = waiting();
  return n > 0 ? t("setup.waiting", { n: n }) : "";
}

function setupChoice() {
  const models = catalogModels();
  if (choice && modelNamed(choice)) return modelNamed(choice);
  const m = inUse() || models.find((x) => (x.languages || []).includes(ownLang())) || models[0] || null;
  choice = m ? m.name : null;
  return m;
}

function langListHtml(m) {
  const own = ownLang();
  const langs = langsOf(m);
  const rows = Math.ceil(langs.length / 3);
  const items = langs.map((p) => "<li>" +
    (p[0] === own ? "<b>" + esc(p[1]) + "</b>" : esc(p[1])) + "</li>").join("");
  let html = '<div class="sv-langs" id="langs-' + esc(m.key) + '" hidden>' +
    '<ul class="sv-langs-list" style="--rows: ' + Math.max(rows, 1) + '">' + items + "</ul>";
  if (m.accuracy) {
    html += '<p class="sv-small">' + esc(t("setup.accuracy")) + ' <a class="sv-link" href="' + esc(m.accuracy) +
      '" data-link>' + esc(t("setup.details")) + ICON.external + "</a></p>";
  }
  return html + "</div>";
}

function cardHtml(m, chosen) {
  const right = m.have ? t("setup.on_computer") : t("setup.size", { mb: num(mb(m.bytes)) });
  let about;
  if (manyLanguages(m)) {
    const count = '<button type="button" class="sv-linkbtn sv-linkbtn-sm" data-langs="' + esc(m.name) +
      '" aria-expanded="false" aria-controls="langs-' + esc(m.key) + '">' + esc(labelOf(m)) + "</button>";
    about = modelAboutHtml(m, count);
  } else {
    about = aboutHtml(m);
  }
  return '<label class="sv-card" data-card="' + esc(m.name) + '">' +
    '<input type="radio" name="model" value="' + esc(m.name) + '"' + (chosen ? " checked" : "") + ">" +
    '<span class="sv-card-top"><b class="sv-card-label">' + esc(labelOf(m)) + "</b>" +
    '<span class="sv-small sv-num">' + esc(right) + "</span></span>" +
    '<span class="sv-small sv-card-about">' + esc(m.name) + DOT + about + "</span>" +
    (manyLanguages(m) ? langListHtml(m) : "") + "</label>";
}

function chooseHtml() {
  const chosen = setupChoice();
  const cards = catalogModels().map((m) => cardHtml(m, chosen && chosen.name === m.name)).join("");
  return WORDMARK +
    '<h1 class="sv-lead">' + esc(t("setup.title")) + "</h1>" +
    '<fieldset class="sv-cards"><legend class="sv-sr">' + esc(t("setup.legend")) + "</legend>" + cards + "</fieldset>" +
    '<div class="sv-go-box"><button type="button" id="go" class="sv-btn sv-btn-primary sv-btn-lg sv-btn-wide"></button>' +
    '<button type="button" id="have-file" class="sv-linkbtn">' + esc(t("setup.have_file")) + "</button>" +
    '<p id="go-note" class="sv-small" aria-live="polite"></p></div>';
}

function updateChoose() {
  const body = document.getElementById("setup-body");
  const m = setupChoice();
  for (const card of body.querySelectorAll("[data-card]")) {
    card.classList.toggle("is-selected", !!m && card.getAttribute("data-card") === m.name);
  }
  const go = document.getElementById("go");
  if (!go) return;
  go.disabled = !m;
  if (m) {
    if (m.have) {
      go.innerHTML = ICON.check + "<span>" + esc(t("setup.use", { label: labelOf(m) })) + "</span>";
    } else if (m.partial > 0) {
      go.innerHTML = ICON.download + "<span>" +
        esc(t("setup.download_rest", { label: labelOf(m), mb: num(mb(m.bytes - m.partial)) })) + "</span>";
    } else {
      go.innerHTML = ICON.download + "<span>" +
        esc(t("setup.download", { label: labelOf(m), mb: num(mb(m.bytes)) })) + "</span>";
    }
  }
  let note = waitingNote();
  if (!note && m && !m.have && wantSpeakers()) note = t("setup.then_speakers", { mb: num(mb(st.diarizer.bytes)) });
  document.getElementById("go-note").textContent = note;
}

async function go() {
  const m = setupChoice();
  if (!m) return;
  if (!m.have) {
    speakersNext = wantSpeakers();
    startDownload(m);
    return;
  }
  try {
    await invoke("choose_model", { name: m.name });
    await refresh();
  } catch (e) {
    toastErr(e);
  }
}

function downloadTitle() {
  if (dl.speakers) return t("download.title_speakers");
  const m = modelNamed(dl.name);
  return t("download.title", { label: m ? labelOf(m) : dl.name });
}

function downloadHtml() {
  const from = t("download.from_html", { file: esc(dl.name), host: '<span id="dl-host"></span>' });
  return WORDMARK +
    '<h1 class="sv-lead">' + esc(downloadTitle()) + "</h1>" +
    '<p class="sv-small sv-dl-from">' + from + "</p>" +
    '<div class="sv-dl-figures"><span id="dl-pct" class="sv-figure"></span><span id="dl-nums" class="sv-small sv-num"></span></div>' +
    '<div id="dl-bar" class="sv-bar" role="progressbar" aria-valuemin="0" aria-valuemax="100" aria-label="' +
    esc(t("download.bar")) + '"><span></span></div>' +
    '<div class="sv-dl-btns"><button type="button" id="dl-pause" class="sv-btn"></button>' +
    '<button type="button" id="dl-cancel" class="sv-btn sv-btn-ghost">' + esc(t("download.cancel")) + "</button></div>" +
    '<p id="dl-next" class="sv-small" aria-live="polite"></p>';
}

function failedHtml() {
  const p = dl.problem || {};
  const stopped = dl.got > 0
    ? t("download.stopped_at", { got: num(mb(dl.got)), total: num(mb(dl.total)) })
    : t("download.nothing_yet");
  // What was being downloaded stays named over why it stopped.
  let html = WORDMARK +
    '<p class="sv-small sv-dl-what">' + esc(downloadTitle()) + "</p>" +
    '<h1 class="sv-lead">' + esc(words(p)) + "</h1>" +
    '<div id="dl-bar" class="sv-bar is-paused" role="progressbar" aria-valuemin="0" aria-valuemax="100" aria-label="' +
    esc(t("download.bar_stopped")) + '"><span></span></div>' +
    '<p class="sv-err sv-dl-stopped">' + ICON.alert + "<span>" + esc(stopped) + "</span>" +
    (dl.retry ? '<span id="dl-auto" class="sv-small"></span>' : "") + "</p>";
  if (p.detail) {
    html += '<details class="sv-details"><summary>' + esc(t("download.details")) + "</summary>" +
      '<pre class="sv-detail-text">' + esc(p.detail) + "</pre></details>";
  }
  return html + '<div class="sv-dl-btns"><button type="button" id="dl-retry" class="sv-btn sv-btn-primary"></button>' +
    '<button type="button" id="dl-file" class="sv-btn">' + esc(t("download.use_file")) + "</button>" +
    '<button type="button" id="dl-cancel" class="sv-btn sv-btn-ghost">' + esc(t("download.cancel")) + "</button></div>";
}

function keyOfSetup(mode) {
  if (mode !== "failed") return mode;
  return "failed " + ((dl.problem && dl.problem.key) || "") + " " + !!dl.retry;
}

function renderSetup() {
  const mode = setupMode();
  const key = keyOfSetup(mode);
  if (key === setupKey) {
    if (mode === "choose") updateChoose();
    else updateDownload();
    return;
  }
  setupKey = key;
  const body = document.getElementById("setup-body");
  if (mode === "choose") {
    body.innerHTML = chooseHtml();
    updateChoose();
    return;
  }
  body.innerHTML = mode === "failed" ? failedHtml() : downloadHtml();
  updateDownload();
}

function updateDownload() {
  if (!dl) return;
  const p = dl.total > 0 ? dl.got / dl.total : 0;
  const mode = setupMode();
  const bar = document.getElementById("dl-bar");
  if (bar) {
    const shown = dl.step === "checking" ? 1 : p;
    bar.firstElementChild.style.width = (Math.min(Math.max(shown, 0), 1) * 100).toFixed(1) + "%";
    bar.setAttribute("aria-valuenow", String(percent(shown)));
    bar.classList.toggle("is-paused", dl.step !== "downloading");
  }
  if (mode === "failed") {
    const trying = !!dl.trying || retryShown();
    const retry = document.getElementById("dl-retry");
    retry.disabled = trying;
    retry.textContent = t(trying ? "download.trying" : "download.try_again");
    const auto = document.getElementById("dl-auto");
    if (auto) auto.textContent = trying ? "" : t("download.retrying");
    return;
  }
  const checking = dl.step === "checking";
  const paused = dl.step === "paused";
  document.getElementById("dl-host").textContent = dl.host || MODEL_HOST;
  document.getElementById("dl-pct").textContent = percent(checking ? 1 : p) + "%";
  const got = num(mb(dl.got));
  const total = num(mb(dl.total));
  let nums;
  if (checking) nums = t("download.checking");
  else if (paused) nums = t("download.progress_paused", { got: got, total: total });
  else if (dl.speed > 0) {
    const speed = num(dl.speed / 1e6, 1);
    const left = timeLeft((dl.total - dl.got) / dl.speed);
    nums = t("download.progress_speed", { got: got, total: total, speed: speed, left: left });
  } else nums = t("download.progress", { got: got, total: total });
  document.getElementById("dl-nums").textContent = nums;
  const pause = document.getElementById("dl-pause");
  pause.textContent = t(paused ? "download.resume" : "download.pause");
  pause.classList.toggle("sv-btn-primary", paused);
  pause.disabled = checking;
  document.getElementById("dl-next").textContent = waitingNote();
}

function setupFail(e) {
  toastErr(e);
}

// An attempt that fails at once would show "Trying…" for a frame or two,
// and the view would seem not to have heard the click: the attempt stays
// in sight at least this long (ms) after Try again, whatever its answer.
const RETRY_SHOWN = 800;
let retryUntil = 0;
let retryTimer = 0;

function retryShown() {
  return performance.now() < retryUntil;
}

// Try again: the view says at once that a new attempt is under way, until
// the download's own events say how it goes (or the command fails), and for
// no less than RETRY_SHOWN.
function retryDownload() {
  if (!dl || dl.trying || retryShown()) return;
  const was = dl;
  dl = Object.assign({}, dl, { trying: true });
  retryUntil = performance.now() + RETRY_SHOWN;
  clearTimeout(retryTimer);
  retryTimer = setTimeout(() => {
    if (dl && viewName() === "setup") renderSetup();
  }, RETRY_SHOWN + 20);
  updateDownload();
  const asked = was.speakers ? invoke("download_diarizer") : invoke("download_model", { name: was.name });
  asked.catch((e) => {
    if (dl && dl.name === was.name && dl.trying) {
      dl = Object.assign({}, dl, { trying: false });
      if (viewName() === "setup") renderSetup();
    }
    setupFail(e);
  });
}

// One listener for the setup body's controls; the body is rebuilt often.
function setupClick(ev) {
  const target = ev.target;
  const langs = target.closest("[data-langs]");
  if (langs) {
    ev.preventDefault();
    ev.stopPropagation();
    const list = document.getElementById(langs.getAttribute("aria-controls"));
    const open = langs.getAttribute("aria-expanded") !== "true";
    langs.setAttribute("aria-expanded", String(open));
    if (list) list.hidden = !open;
    return;
  }
  const link = target.closest("a[data-link]");
  if (link) {
    ev.preventDefault();
    invoke("open_link", { url: link.getAttribute("href") }).catch(toastErr);
    return;
  }
  const button = target.closest("button");
  if (!button) return;
  switch (button.id) {
    case "go": go(); break;
    case "have-file": case "dl-file": useOwnFile(); break;
    case "dl-retry": retryDownload(); break;
    case "dl-cancel": invoke("cancel_download").catch(setupFail); break;
    case "dl-pause":
      if (dl.step !== "paused") invoke("pause_download").catch(setupFail);
      else if (dl.speakers) invoke("download_diarizer").catch(setupFail);
      else invoke("download_model", { name: dl.name }).catch(setupFail);
      break;
  }
}

function setupChange(ev) {
  const radio = ev.target;
  if (radio.name !== "model") return;
  choice = radio.value;
  updateChoose();
}

// Clicks inside a card's language list neither choose the card nor close
// the list (the list lives inside the card's label).
function setupLabelGuard(ev) {
  if (ev.target.closest(".sv-langs")) ev.preventDefault();
}

function modelDone(name) {
  const m = modelNamed(name);
  toast(t("models.ready", { label: m ? labelOf(m) : name }));
}

async function speakersAfterModel(p) {
  speakersNext = false;
  dl = {
    name: st.diarizer.name, step: "downloading", got: 0, total: st.diarizer.bytes || 0, speed: 0,
    host: p.host || "", problem: null, retry: false, trying: false, speakers: true,
  };
  setupKey = "";
  render();
  try {
    await invoke("download_diarizer");
  } catch (e) {
    dl = null;
    setupKey = "";
    await refresh();
    toastErr(e);
  }
}

// Whether a download event is its download's last: done, cancelled, or a
// failure the worker will not retry. A failure it retries by itself, and the
// attempt after it, belong to the same download (the problem stays on its
// events until a later failure replaces it).
function downloadEnds(p) {
  return p.step === "done" || p.step === "cancelled" || (p.step === "failed" && !p.retry);
}

async function setupSpeakersEvent(p) {
  if (downloadEnds(p)) {
    dl = null;
    setupKey = "";
    await refresh();
    if (p.step === "done") toast(t("speakers.ready"));
    else if (p.problem && p.step === "failed") toastErr(p.problem);
    return;
  }
  dl = Object.assign({}, p, { speakers: true });
  if (viewName() === "setup") renderSetup();
}

async function onDownload(p) {
  if (!p || !st) return;
  if (st.diarizer && p.name === st.diarizer.name) {
    if (dl && dl.speakers) await setupSpeakersEvent(p);
    else callIf("diarizerDownload", p);
    return;
  }
  if (!followsDownload(p)) {
    if (modelNamed(p.name)) manageDownload(p);
    return;
  }
  if (p.step === "done" || p.step === "cancelled") {
    if (p.step === "done" && speakersNext && wantSpeakers()) {
      await speakersAfterModel(p);
      return;
    }
    speakersNext = false;
    dl = null;
    setupKey = "";
    await refresh();
    if (p.step === "done") modelDone(p.name);
    return;
  }
  dl = p;
  if (viewName() === "setup") renderSetup();
}

function onPreparing(on) {
  preparing = !!on;
  if (preparing) toast(t(preparingKey()), { going: true });
  else toast(t("model.prepared"));
  if (viewName() === "work" && current()) render();
}

{
  const body = document.getElementById("setup-body");
  if (body) {
    body.addEventListener("click", setupLabelGuard, true);
    body.addEventListener("click", setupClick);
    body.addEventListener("change", setupChange);
  }
  listen("download", (ev) => { onDownload(ev.payload).catch(toastErr); });
  listen("preparing", (ev) => onPreparing(ev.payload));
}

// ==== end of setup ====

// ==== ready ====
// Reads st, prefs, batch and recent; changes recent, files, sel, home and
// mainKey when a transcript opens, and its own answer, askFrom and forgetting.
// The start screen once a model is ready: its top row, the drop zone, the
// recent transcripts, and the side they form beside an open file in a wide
// window. Also the page's question, asked before anything is destroyed.

const SIDE = 300;
const SIDE_MIN = 240;
const SIDE_MAX = 480;
const WORK_MIN = 680;
// Forgetting waits this long for an Undo (the toast's own time with a button).
const FORGET_UNDO_MS = 6000;

// The question open now: answer resolves its promise with the reply (null
// when none is open); askFrom is the control that gets the focus back.
let answer = null;
let askFrom = null;
// Recent ids forgotten on the page whose deletion waits out the Undo.
const forgetting = new Map();

function shownRecent() {
  return forgetting.size ? recent.filter((item) => !forgetting.has(item.id)) : recent;
}

// The batch's own files: a transcript opened from the recent list beside a
// batch is no part of it.
function batchMembers() {
  return files.filter((f) => !f.lone);
}

function onRecent(f) {
  return f.recentId != null && shownRecent().some((item) => item.id === f.recentId);
}

function sideMode(v = viewName()) {
  if (window.innerWidth < SIDE_MIN + WORK_MIN) return "";
  if (v === "work" || v === "batch") return "open";
  if (v === "ready" && (shownRecent().length > 0 || files.length > 0)) return "home";
  return "";
}

function sideMax() {
  return Math.max(SIDE_MIN, Math.min(SIDE_MAX, window.innerWidth - WORK_MIN));
}

function sideWidth(w) {
  const want = w === undefined ? ((prefs && prefs.side) || SIDE) : w;
  return Math.round(Math.min(Math.max(want, SIDE_MIN), sideMax()));
}

function showSide(w) {
  const px = sideWidth(w);
  document.documentElement.style.setProperty("--side", px + "px");
  const edge = document.getElementById("side-edge");
  if (edge) {
    edge.setAttribute("aria-valuenow", String(px));
    edge.setAttribute("aria-valuemin", String(SIDE_MIN));
    edge.setAttribute("aria-valuemax", String(sideMax()));
  }
  return px;
}

function currentRow(kind, id) {
  const v = viewName();
  if (kind === "batch") return v === "batch";
  if (v !== "work") return false;
  const f = current();
  if (!f) return false;
  if (kind === "live") return f.id === id;
  return f.recentId === id;
}

// What a file was warned of (it ends before it says it should), marked on
// its row and its recent item for as long as they show: the words are the
// mark's tooltip and label.
function noticeMark(notice) {
  if (typeof notice !== "string" || !notice) return "";
  const said = esc(t(notice));
  return `<span class="sv-notice-mark" role="img" aria-label="${said}" title="${said}">${ICON.warn}</span>`;
}

function recentHtml(item) {
  const on = currentRow("recent", item.id);
  return '<li class="sv-rrow"><button type="button" class="sv-row sv-row-recent" data-recent="' + esc(item.id) +
    '" title="' + esc(nameShown(item.path)) + '" aria-keyshortcuts="Delete"' + (on ? ' aria-current="true"' : "") + ">" +
    ICON.file + '<span class="sv-name sv-cut">' + cutName(item.name || baseName(item.path)) + noticeMark(item.notice) + "</span>" +
    '<span class="sv-stamp sv-len">' + esc(lengthHms(item.duration)) + "</span>" +
    '<span class="sv-small sv-when">' + esc(when(item.finished)) + "</span></button>" +
    '<button type="button" class="sv-x" data-forget="' + esc(item.id) + '" tabindex="-1" aria-label="' +
    esc(t("recent.remove", { name: nameInText(item.name || baseName(item.path)) })) + '" title="' + esc(t("recent.remove_tip")) + '">' + ICON.x + "</button></li>";
}

function liveHtml(f) {
  const on = currentRow("live", f.id);
  return '<li class="sv-rrow sv-rrow-live"><button type="button" class="sv-row" data-live="' + f.id + '" title="' +
    esc(nameShown(f.path)) + '"' + (on ? ' aria-current="true"' : "") + ">" + (callIf("rowBody", f) || nameHtml(f.name)) + "</button></li>";
}

function batchRowHtml() {
  const own = batchMembers();
  const n = own.length;
  const done = own.filter((f) => f.step === "done").length;
  const over = own.filter((f) => !live(f)).length;
  const going = own.some(live);
  const known = own.every((f) => f.duration != null);
  const length = known ? lengthHms(own.reduce((sum, f) => sum + f.duration, 0)) : "";
  let status;
  if (going) {
    const now = own.find(busy);
    const share = n > 0 ? (over + (now ? now.done : 0)) / n : 0;
    const i = Math.min(n, over + 1);
    status = '<span class="sv-bar sv-mini"><span style="width: ' + (percent(share)) + '%"></span></span>' +
      "<span>" + esc(t("batch.transcribing", { done: i, total: n, i: i, n: n })) + "</span>";
  } else if (done === n) {
    status = '<span class="sv-ok">' + ICON.check + esc(t("status.done")) + "</span>";
  } else {
    status = "<span>" + esc(t("batch.done_of", { done: done, total: n, n: n })) + "</span>";
  }
  const on = currentRow("batch");
  return '<li class="sv-rrow"><button type="button" class="sv-row" data-batch title="' +
    esc(own.map((f) => nameShown(f.name)).join("\n")) + '"' + (on ? ' aria-current="true"' : "") + ">" +
    ICON.folder + '<span class="sv-name">' + esc(fileCount(n)) + "</span>" +
    '<span class="sv-stamp sv-len">' + esc(length) + "</span>" +
    '<span class="sv-small sv-status">' + status + "</span></button></li>";
}

function recentListHtml() {
  const items = shownRecent();
  let html = "";
  if (batch) html += batchRowHtml();
  else for (const f of files) if (!onRecent(f)) html += liveHtml(f);
  for (const item of items) html += recentHtml(item);
  return html;
}

function renderReady() {
  const model = document.getElementById("ready-model");
  model.innerHTML = '<span class="sv-cut">' + cutName(modelLabel(false)) + "</span>" + ICON.down;
  // The name in full, wherever the button has to cut it.
  model.title = st && st.model_file ? st.model_file : modelLabel(true);
  for (const id of ["choose", "side-choose"]) {
    const b = document.getElementById(id);
    b.innerHTML = ICON.plus + "<span>" + esc(t("ready.choose")) + "</span>";
    b.title = tip(t("ready.choose_tip"), "O");
  }
  callIf("updateReadySpk");
  const items = shownRecent();
  const any = items.length > 0 || files.length > 0;
  document.getElementById("recent").hidden = !any;
  document.getElementById("ready").classList.toggle("has-recent", any);
  document.getElementById("clear-recent").hidden = items.length === 0;
  const list = document.getElementById("recent-list");
  const focused = list.contains(document.activeElement) ? rowKey(document.activeElement) : null;
  list.innerHTML = recentListHtml();
  if (focused) {
    const again = list.querySelector(focused);
    if (again) again.focus({ preventScroll: true });
  }
}

// A selector that finds a row again after the list is rebuilt.
function rowKey(el) {
  const row = el.closest("[data-recent],[data-live],[data-batch]");
  if (!row) return null;
  if (row.hasAttribute("data-batch")) return "[data-batch]";
  if (row.hasAttribute("data-live")) return '[data-live="' + row.getAttribute("data-live") + '"]';
  return '[data-recent="' + CSS.escape(row.getAttribute("data-recent")) + '"]';
}

function updateLive(f) {
  const list = document.getElementById("recent-list");
  const row = batch ? list.querySelector("[data-batch]") : list.querySelector('[data-live="' + f.id + '"]');
  if (!row) {
    renderReady();
    return;
  }
  const had = document.activeElement === row;
  const fresh = document.createElement("template");
  fresh.innerHTML = batch ? batchRowHtml() : liveHtml(f);
  const li = fresh.content.firstElementChild;
  row.closest("li").replaceWith(li);
  if (had) li.querySelector(".sv-row").focus({ preventScroll: true });
}

async function openRecent(id) {
  const open = files.find((f) => f.recentId === id);
  if (open) {
    sel = open.id;
    home = false;
    render();
    return;
  }
  let tr;
  try {
    tr = await invoke("open_recent", { id });
  } catch (e) {
    toastErr(e);
    return;
  }
  const f = fileFromRecent(tr, id, batch);
  files.push(f);
  sel = f.id;
  home = false;
  render();
  if (!f.audio) reloadAudio(f);
}

// An open file holding a finished transcript as `open_recent` answers it.
function fileFromRecent(tr, id, lone) {
  const f = newFile(tr.path);
  Object.assign(f, {
    name: tr.name, step: "done", done: 1, duration: tr.duration, peaks: tr.peaks,
    audio: tr.audio || null, segments: tr.segments || [], names: tr.names || [],
    stretches: tr.stretches || [], hidden: !!tr.hidden, diarizer: tr.diarizer || "",
    took: tr.took || 0, transcribed: tr.transcribed || 0, model: tr.model || "",
    recentId: tr.id || id, fps: tr.fps || 0, lone, notice: typeof tr.notice === "string" ? tr.notice : "",
  });
  return f;
}

async function reloadAudio(f) {
  f.audioWhy = t("play.reading");
  rebuildShown(f);
  try {
    f.audio = await invoke("reload_audio", { id: f.recentId });
    f.audioWhy = "";
  } catch (e) {
    f.audioWhy = e && e.key ? words(e) : t("problem.unexpected");
  }
  rebuildShown(f);
}

function rebuildShown(f) {
  if (current() !== f || viewName() !== "work") return;
  mainKey = null;
  render();
}

function focusRecentAt(index) {
  const rows = document.querySelectorAll("#recent-list [data-recent]");
  if (!rows.length) return;
  rows[Math.min(index, rows.length - 1)].focus({ preventScroll: true });
}

// Forgetting takes the row away at once and deletes the transcript (and its
// playback copy) only once the Undo in its toast has had its time.
function forget(id) {
  const items = shownRecent();
  const index = items.findIndex((item) => item.id === id);
  if (index < 0) return;
  const item = items[index];
  const hadFocus = document.getElementById("recent-list").contains(document.activeElement);
  forgetting.set(id, setTimeout(() => forgetNow(id), FORGET_UNDO_MS));
  render();
  if (hadFocus) focusRecentAt(index);
  toast(t("recent.gone"), { detail: item.name, undo: () => unforget(id) });
}

function unforget(id) {
  if (!forgetting.has(id)) return;
  clearTimeout(forgetting.get(id));
  forgetting.delete(id);
  render();
  const row = document.querySelector('#recent-list [data-recent="' + CSS.escape(id) + '"]');
  if (row) row.focus({ preventScroll: true });
}

async function forgetNow(id) {
  if (!forgetting.has(id)) return;
  try {
    await invoke("forget_recent", { id });
    recent = recent.filter((item) => item.id !== id);
    forgetting.delete(id);
  } catch (e) {
    forgetting.delete(id);
    render();
    toastErr(e);
  }
}

async function clearRecent(from) {
  if (!(await ask(t("ask.clear_title"), t("ask.clear_text"), t("ask.clear"), from))) return;
  try {
    await invoke("clear_recent");
    for (const timer of forgetting.values()) clearTimeout(timer);
    forgetting.clear();
    recent = [];
    render();
  } catch (e) {
    toastErr(e);
  }
}

async function recentClick(ev) {
  const x = ev.target.closest("[data-forget]");
  if (x) {
    forget(x.getAttribute("data-forget"));
    return;
  }
  const row = ev.target.closest("[data-recent],[data-live],[data-batch]");
  if (!row || row.getAttribute("aria-current") === "true") return;
  closeMenu();
  if (sideMode() === "open") leave();
  if (row.hasAttribute("data-recent")) {
    await openRecent(row.getAttribute("data-recent"));
    return;
  }
  if (row.hasAttribute("data-live")) {
    const f = files.find((g) => String(g.id) === row.getAttribute("data-live"));
    if (!f) return;
    sel = f.id;
  } else {
    sel = null;
  }
  home = false;
  render();
}

function recentKeys(ev) {
  if (ev.key !== "Delete" && ev.key !== "Backspace") return;
  const row = ev.target.closest("[data-recent]");
  if (!row) return;
  ev.preventDefault();
  forget(row.getAttribute("data-recent"));
}

// The side's edge: dragged, double-clicked to fit the names, or moved from
// the keyboard; the width is kept in the preferences.
function shownSide() {
  return parseFloat(document.documentElement.style.getPropertyValue("--side")) || sideWidth();
}

function keepSide(px) {
  if (!prefs || prefs.side === px) return;
  callIf("setPref", "side", px);
}

function edgeDrag(ev) {
  if (ev.button !== 0) return;
  const edge = ev.currentTarget;
  const root = document.documentElement;
  const startX = ev.clientX;
  const start = shownSide();
  let want = start;
  let frame = 0;
  edge.setPointerCapture(ev.pointerId);
  edge.classList.add("is-held");
  root.classList.add("is-sizing");
  ev.preventDefault();
  const move = (e) => {
    want = start + (e.clientX - startX);
    if (!frame) frame = requestAnimationFrame(() => { frame = 0; showSide(want); });
  };
  const end = () => {
    edge.removeEventListener("pointermove", move);
    edge.removeEventListener("pointerup", end);
    edge.removeEventListener("pointercancel", end);
    if (frame) cancelAnimationFrame(frame);
    frame = 0;
    edge.classList.remove("is-held");
    root.classList.remove("is-sizing");
    const px = showSide(want);
    if (px !== start) keepSide(px);
  };
  edge.addEventListener("pointermove", move);
  edge.addEventListener("pointerup", end);
  edge.addEventListener("pointercancel", end);
}

function edgeFit() {
  let grow = null;
  for (const name of document.querySelectorAll("#recent-list [data-recent] .sv-name")) {
    let full = 0;
    for (const part of name.children) full += part.scrollWidth;
    if (!name.children.length) full = name.scrollWidth;
    const more = Math.ceil(full) - name.clientWidth;
    if (grow === null || more > grow) grow = more;
  }
  if (grow === null) return;
  keepSide(showSide(shownSide() + grow));
}

function edgeKeys(ev) {
  let px;
  if (ev.key === "ArrowLeft") px = shownSide() - 16;
  else if (ev.key === "ArrowRight") px = shownSide() + 16;
  else if (ev.key === "Home") px = SIDE_MIN;
  else if (ev.key === "End") px = sideMax();
  else return;
  ev.preventDefault();
  keepSide(showSide(px));
}

// The side keeps its width within what the window leaves beside it.
function readyResize() {
  if (st && sideMode()) showSide();
}

// The question. Cancel stands before yes, and Tab stays between the two.
function ask(title, text, yes, from, { safe = false } = {}) {
  closeAsk(false);
  const el = document.getElementById("ask");
  const yesBtn = document.getElementById("ask-yes");
  const noBtn = document.getElementById("ask-no");
  document.getElementById("ask-title").textContent = title;
  document.getElementById("ask-text").textContent = text;
  yesBtn.textContent = yes;
  yesBtn.classList.toggle("sv-btn-danger", !safe);
  yesBtn.classList.toggle("sv-btn-primary", safe);
  noBtn.classList.toggle("sv-btn-primary", !safe);
  askFrom = from || null;
  el.hidden = false;
  (safe ? yesBtn : noBtn).focus({ preventScroll: true });
  return new Promise((resolve) => { answer = resolve; });
}

function closeAsk(yes = false) {
  if (!answer) return false;
  const resolve = answer;
  answer = null;
  document.getElementById("ask").hidden = true;
  const back = askFrom;
  askFrom = null;
  if (back && back.isConnected) back.focus({ preventScroll: true });
  resolve(yes);
  return true;
}

function askClick(ev) {
  const el = document.getElementById("ask");
  if (ev.target === el) closeAsk(false);
  else if (ev.target.closest("#ask-yes")) closeAsk(true);
  else if (ev.target.closest("#ask-no")) closeAsk(false);
}

function askKeys(ev) {
  if (ev.key !== "Tab") return;
  ev.preventDefault();
  const yesBtn = document.getElementById("ask-yes");
  const noBtn = document.getElementById("ask-no");
  (document.activeElement === noBtn ? yesBtn : noBtn).focus();
}

{
  const on = (id, type, fn) => {
    const el = document.getElementById(id);
    if (el) el.addEventListener(type, fn);
  };
  on("ready-model", "click", (ev) => modelMenu(ev.currentTarget, ev.detail === 0));
  on("choose", "click", () => chooseFiles());
  on("side-choose", "click", () => chooseFiles());
  on("clear-recent", "click", (ev) => clearRecent(ev.currentTarget));
  on("recent-list", "click", (ev) => { recentClick(ev).catch(toastErr); });
  on("recent-list", "keydown", recentKeys);
  on("side-edge", "pointerdown", edgeDrag);
  on("side-edge", "dblclick", edgeFit);
  on("side-edge", "keydown", edgeKeys);
  on("ask", "click", askClick);
  on("ask", "keydown", askKeys);
  window.addEventListener("resize", readyResize);
  const list = document.getElementById("recent-list");
  if (list && window.ResizeObserver) {
    new ResizeObserver(() => {
      list.style.setProperty("--sb", (list.offsetWidth - list.clientWidth) + "px");
    }).observe(list);
  }
}

// ==== end of ready ====

// ==== files ====
// Reads st; changes files, nextId, batch, batchSave, sel, home, recent,
// running, runningModel, mainKey and playId: the queue and what is open.

// The element of an id; the files, work and batch sections look their
// fixed elements up through it.
function workEl(id) {
  return document.getElementById(id);
}

// A file record, waiting to be transcribed.
// A file record. What names the file and what was read of it (its duration,
// frame rate and model) come from `kept`; everything a run fills starts
// empty. A new file and a file started again both come from here, so the two
// cannot drift apart.
function fileRecord(kept) {
  return {
    id: kept.id,
    path: kept.path,
    name: kept.name,
    kind: kept.kind,
    step: "waiting",
    done: 0,
    eta: -1,
    duration: kept.duration,
    peaks: null,
    audio: null,
    audioWhy: "",
    pos: 0,
    segments: [],
    names: [],
    stretches: [],
    diarizer: "",
    hidden: false,
    fps: kept.fps,
    took: 0,
    transcribed: 0,
    model: kept.model,
    recentId: null,
    problem: null,
    lately: [],
    pace: 0,
    diarizing: false,
    quiet: false,
    findAfter: false,
    finding: null,
  };
}

function newFile(path) {
  const f = fileRecord({ id: nextId, path, name: baseName(path), kind: kindOf(path), duration: null, fps: 0, model: "" });
  nextId += 1;
  return f;
}

// A command's failure as a Problem: the shell's own refusals are plain text.
function asProblem(e) {
  if (e && typeof e === "object" && typeof e.key === "string" && e.key) return e;
  const detail = e && typeof e === "object" && "message" in e ? String(e.message) : String(e);
  return { key: "problem.unexpected", args: {}, detail };
}

// What the user picked in one of the native side's dialogs (files, a folder,
// a model file): null when they cancelled it, and when it failed, after the
// toast has said why.
async function picked(cmd) {
  try {
    return (await invoke(cmd)) || null;
  } catch (e) {
    toastErr(e);
    return null;
  }
}

async function chooseFiles() {
  if (!st) return;
  const paths = await picked("pick_files");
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
  const gone = media.filter((p) => !here.includes(p)).map((p) => nameInText(baseName(p)));
  const said = [];
  if (gone.length) said.push(t("files.not_found", { names: gone.join(", ") }));
  if (other.length) said.push(t("files.not_media", { names: other.map((p) => nameInText(baseName(p))).join(", ") }));
  if (said.length) toast(said.join(DOT), { err: true });
  render();
  pump();
}

// Starts the next waiting file when nothing is transcribing; each job's end
// calls it again for the one after.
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
  // The file screen first: it measures before anything changes.
  if (v === "work" && current() === f) showMain(segs);
  if (v === "ready" || sideMode(v) === "open") updateLive(f);
  if (v === "batch") updateRow(f);
}

// Job events come in bursts (a chunk's sentences, then progress, many a
// second through a long recording): the record takes each at once, while
// what shows is drawn once per animation frame, with all the sentences that
// came for the file since its last drawing. A new step is drawn at once,
// after what was still waiting. Where a drawing takes long (many rows in a
// slow engine), the next waits twice as long as it took, so that input is
// answered in between.
const liveDue = new Map();
let liveFrame = 0;
let liveAfter = 0;

function drawLiveSoon(f, segs) {
  const due = liveDue.get(f);
  if (due) for (const s of segs) due.push(s);
  else liveDue.set(f, segs.slice());
  if (liveFrame) return;
  const wait = liveAfter - performance.now();
  if (wait > 0) liveFrame = setTimeout(() => { liveFrame = requestAnimationFrame(drawLiveDue); }, wait);
  else liveFrame = requestAnimationFrame(drawLiveDue);
}

function drawLiveDue() {
  // Held while drawing: what is left for later frames waits for the pause.
  liveFrame = -1;
  const due = Array.from(liveDue);
  liveDue.clear();
  const began = performance.now();
  try {
    for (const [f, segs] of due) update(f, segs);
  } finally {
    liveAfter = performance.now() + Math.min(1000, 2 * (performance.now() - began));
    liveFrame = 0;
    if (liveDue.size) drawLiveSoon(liveDue.keys().next().value, []);
  }
}

// The sentences that came for f and are not drawn yet, which are then the
// caller's to draw.
function takeLiveDue(f) {
  const due = liveDue.get(f) || [];
  liveDue.delete(f);
  return due;
}

function jobEvent(ev) {
  const f = files.find((x) => x.id === ev.id);
  if (!f) return;
  const stepWas = f.step;
  f.step = ev.step;
  if (ev.step === "reading") {
    f.diarizing = false;
    f.quiet = false;
    f.findAfter = false;
  }
  if (ev.speakers && !f.quiet) f.diarizing = true;
  // The first step after reading says whether the job finds speakers: one
  // that should (the switch on, the model here when last looked) and does
  // not found the speaker model gone from its folder.
  if (stepWas === "reading" && (ev.step === "loading" || ev.step === "transcribing") && !ev.speakers &&
      prefs && prefs.speakers && diarizerHere()) {
    speakerModelGone().catch(toastErr);
  }
  const segs = Array.isArray(ev.segments) ? ev.segments : [];
  if (f.quiet) for (const s of segs) s.speaker = null;
  if (ev.duration) f.duration = ev.duration;
  if (ev.fps) f.fps = ev.fps;
  if (Array.isArray(ev.peaks) && ev.peaks.length) f.peaks = ev.peaks;
  if (ev.audio) f.audio = ev.audio;
  // Something the user should know that did not stop the job (a file cut
  // short): said once with the file's name, and marked on its row for good.
  if (ev.notice) {
    f.notice = ev.notice;
    toast(`${nameInText(f.name)}: ${t(ev.notice)}`, { warn: true });
  }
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
      callIf("findSpeakers", f);
    }
  }
  if (ev.step === stepWas && ev.step === "transcribing") drawLiveSoon(f, segs);
  else update(f, takeLiveDue(f).concat(segs));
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
  if (plan && f.segments.length) await callIf("saveTo", [f], plan.kind, plan.dir);
}

// The player lets go of f's audio when it holds it.
function releasePlayer(f) {
  if (typeof playId === "undefined" || playId !== f.id) return;
  callIf("pausePlayback");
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

// The same file from the start: what was read of it stays, its run's results go.
function again(f) {
  releasePlayer(f);
  Object.assign(f, fileRecord(f));
  mainKey = "";
  render();
  pump();
}

// ==== end of files ====

// ==== work ====
// Reads files, sel and preparing; changes sel, and its own mainKey,
// mainBuilt, mainSegs and mainPeaks.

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
// What a live row last took to draw, in milliseconds.
let rowCost = 0;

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
  if (!f.model) return nameShown(f.path);
  return nameShown(f.path) + "\n" + t("work.made_by", { model: f.model, time: clock(f.took) });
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
  // Measured before anything changes, while the last frame's layout still
  // holds: a measure taken after a change lays the whole transcript out.
  const atEnd = callIf("following") !== false;
  const barPx = callIf("barWidth");
  updateRunning(f, barPx);
  const missing = f.segments.length - mainSegs;
  if (missing <= 0) return;
  // A frame draws the rows that fit in a few milliseconds, as the last rows
  // took; the rest follow in the frames after, so that input is answered
  // between them however many came at once.
  const n = rowCost > 0 ? Math.min(missing, Math.max(4, Math.floor(12 / rowCost))) : missing;
  const rows = n === segs.length && missing === segs.length ? segs : f.segments.slice(mainSegs, mainSegs + n);
  const began = performance.now();
  const drawn = callIf("appendSegs", f, rows, atEnd, mainSegs);
  rowCost = (performance.now() - began) / rows.length;
  mainSegs = typeof drawn === "number" ? drawn : f.segments.length;
  if (mainSegs < f.segments.length) drawLiveSoon(f, []);
}

function buildMain(f, mode, key) {
  const tr = workEl("transcript");
  // 1. The reader's place.
  let top = 0;
  if (mainBuilt.id === f.id) {
    const atEnd = callIf("following") !== false;
    const justDone = mainBuilt.mode === "running" && mode === "review";
    top = justDone && atEnd ? 0 : tr.scrollTop;
  }
  // 2.
  mainKey = key;
  mainBuilt = { id: f.id, mode };
  callIf("pausePlayback");
  // 3. The name.
  const title = workEl("title");
  title.classList.add("sv-cut");
  title.innerHTML = cutName(f.name);
  title.title = fileTip(f);
  // 4. Find starts empty; the old rows go first so that no search runs over
  // another file's rows (the file's own may stay, for the transcript to
  // finish in place).
  if (trFile !== f) callIf("clearRows");
  workEl("find").value = "";
  callIf("clearFind");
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
  callIf("updateSpeakers", f, review);
  callIf("renderTranscript", f, mode);
  mainSegs = f.segments.length;
  if (top > 0) callIf("rowsCover", top + tr.clientHeight);
  tr.scrollTop = top;
  mainPeaks = f.peaks;
  callIf("drawMainWave");
  // 9.
  if (review) {
    callIf("loadAudio", f);
    callIf("showTime", f.pos, false);
    if (f.finding) callIf("showFinding", f);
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
    (f.step === "error" &&
      key !== "decode.not_found" &&
      key !== "decode.not_media" &&
      key !== "decode.damaged" &&
      key !== "decode.empty")
  );
  if (f.step === "stopped") again.title = t("status.stopped_at", { pct: percent(f.done) });
  else again.removeAttribute("title");

  workEl("stop").hidden = mode !== "running";
  placeFind();
}

// Where Find and the name go: in the header while it has room, else Find
// under the strip first and then the name on a line of its own.
// Moves `el` by `move` with the focus and the selection of a field in it
// kept: a move takes the focus away, and someone typing in Find while the
// window is resized would type on into nothing.
function keepFocusIn(el, move) {
  const had = document.activeElement;
  const field = had && had !== document.body && el.contains(had) ? had : null;
  const sel = field && typeof field.selectionStart === "number"
    ? [field.selectionStart, field.selectionEnd, field.selectionDirection] : null;
  move();
  if (!field || document.activeElement === field) return;
  field.focus({ preventScroll: true });
  if (sel) field.setSelectionRange(sel[0], sel[1], sel[2]);
}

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
  // The line under the strip shows for the speakers' names or for Find; it
  // shows before Find comes, for the field to take the focus back there.
  line.hidden = workEl("chips").hidden && !under;
  if (under) {
    if (row.parentNode !== line || line.lastElementChild !== row) keepFocusIn(row, () => line.appendChild(row));
  } else if (row.parentNode !== head) {
    keepFocusIn(row, () => head.insertBefore(row, workEl("spk")));
  }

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

// barPx: the speaker bar's width when the caller measured it already.
function updateRunning(f, barPx) {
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
    callIf("drawMainWave");
  } else {
    callIf("setHead", wave, going ? f.done : 0);
    callIf("drawBarLive", f, barPx);
  }
  wave.setAttribute("aria-valuenow", String(pct));
}

if (workEl("head")) {
  new ResizeObserver(() => placeFind()).observe(workEl("head"));
  workEl("back").addEventListener("click", () => back());
}

// ==== end of work ====

// ==== batch ====
// Reads files, batch and batchSave; changes sel and home.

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
    `<span class="sv-name sv-cut">${cutName(f.name)}${noticeMark(f.notice)}</span>` +
    `<span class="sv-len sv-stamp">${f.duration ? esc(lengthHms(f.duration)) : ""}</span>` +
    `<span class="${cls}"${tipAttr}>${rowStatus(f)}</span>`
  );
}

function rowButtonHtml(f) {
  return (
    `<button type="button" class="sv-row" data-id="${f.id}" title="${esc(nameShown(f.path))}"` +
    ` aria-keyshortcuts="Delete">${rowBody(f)}</button>`
  );
}

function rowXHtml(f) {
  if (busy(f)) return "";
  return (
    `<button type="button" class="sv-x" data-x="${f.id}" tabindex="-1"` +
    ` aria-label="${esc(t("batch.remove", { name: nameInText(f.name) }))}"` +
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
        ? t("batch.saving_folder", { folder: nameInText(baseName(batchSave.dir || "")) })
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
// Reads the file record drawn; changes only its own curSeg, curWord and tr*
// state (the rows drawn, following, touch selection).

// The transcript: one row per sentence, drawn from the file record alone.
// Row i is always segment i, hidden rows included, so indices and elements
// stay in step. The rows are kept in a list of their own as they are drawn:
// a live collection of a long transcript walks the whole tree again after
// every change to it.

// The row and the word span that are lit (playback owns them; a full
// drawing clears them).
let curSeg = null;
let curWord = null;
// The file whose rows the transcript holds, and whether its turns were
// shown when it was last drawn in full.
let trFile = null;
let trTurns = false;
let trRows = [];
// A finished transcript is drawn a slice at a time: its first rows at once,
// the rest over the frames after, as many a frame as fit in a few
// milliseconds, so that a long one never holds the page while it is laid
// out. A row asked for before its slice came (the playing row, a match, the
// reader's place) is drawn at once with every row before it, so the rows
// drawn are always the transcript's first. Set while rows are still to
// come: the file, the frame asked for, and whether the statistics line
// follows the last row.
let trPending = null;
const SLICE_ROWS = 60;
const SLICE_MS = 6;
// Rows stand in blocks of BLOCK_ROWS, row i in block i / BLOCK_ROWS: a
// change to one row (the playing row, a word lit, a match marked) lays out
// its own block and the short list of blocks, never every row of a long
// transcript one after another.
const BLOCK_ROWS = 50;
// Blocks drawn live that still look live after the job's end: they take
// the finished look a few a frame, those in sight first. Set while some
// are left: the blocks and the frame asked for.
let trThaw = null;
const THAW_BLOCKS = 2;
// Whether the press that leads to a click was a touch, and made while text
// was selected.
let trTouch = false;
let trTouchSel = false;

function trEl() {
  return document.getElementById("transcript");
}

// Whether the reader follows the transcript's end. Measured when rows
// arrive, and also kept from the view's last move to the end: rows laid out
// after that move push the end further without the reader moving, and a
// reader still where the view went is still following. Any scroll of the
// reader's own away from there ends it.
let trFollow = false;
let trEndTop = 0;

function atTheEnd() {
  const tr = trEl();
  return tr.scrollHeight - tr.scrollTop - tr.clientHeight < 48;
}

function following() {
  return atTheEnd() || (trFollow && trEl().scrollTop >= trEndTop - 1);
}

function rowEl(i) {
  if (trPending && i >= trRows.length && i < trPending.f.segments.length) drawRows(i);
  const el = i >= 0 ? trRows[i] : null;
  return rowIn(el) ? el : null;
}

// The row is one of the transcript's: in one of its blocks.
function rowIn(el) {
  const blk = el && el.parentNode;
  return !!blk && blk.parentNode === trEl() && !blk.classList.contains("sv-gone");
}

// Takes the rows and what stands with them away. Taking a long
// transcript's rows out of the page costs tens of milliseconds in one go,
// so its blocks are folded first (no height, nothing shown: a change to
// the blocks alone) and taken out a few a frame after.
let trGone = 0;

function clearRows() {
  const tr = trEl();
  const old = Array.from(tr.children).filter((el) => !el.classList.contains("sv-gone"));
  const fold = old.filter((el) => el.classList.contains("sv-rows")).length > 2;
  // Folded rows keep the times' width they were drawn with: the next file's
  // width, set on the transcript, would otherwise restyle them all on their
  // way out.
  const chars = tr.style.getPropertyValue("--time-chars");
  for (const el of old) {
    if (!fold || !el.classList.contains("sv-rows")) {
      el.remove();
      continue;
    }
    if (chars) el.style.setProperty("--time-chars", chars);
    el.classList.add("sv-gone");
  }
  if (fold && !trGone) trGone = requestAnimationFrame(dropGone);
}

function dropGone() {
  trGone = 0;
  const gone = trEl().getElementsByClassName("sv-gone");
  // Rows still to be drawn have the frames first: folded ones show nothing.
  if (!trPending) {
    const until = performance.now() + SLICE_MS;
    while (gone.length && performance.now() < until) gone[0].remove();
  }
  if (gone.length) trGone = requestAnimationFrame(dropGone);
}

// The rows the transcript shows, in order.
function rowEls() {
  return trEl().querySelectorAll(":scope > .sv-rows:not(.sv-gone) > .sv-seg");
}

// The element's box overlaps the transcript's box vertically.
function inSight(el) {
  if (!el || !el.isConnected || el.hidden) return false;
  const a = el.getBoundingClientRect();
  const b = trEl().getBoundingClientRect();
  return a.bottom > b.top && a.top < b.bottom;
}

// The last index of a list sorted by start whose start is at or before t,
// or -1.
function at(list, t) {
  let lo = 0;
  let hi = list.length - 1;
  let found = -1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (list[mid].start <= t) {
      found = mid;
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return found;
}

// Where each word of a sentence stands in its text: [from, to) or null for
// a word not found after the previous one. Kept per segment object while its
// text and words are the same.
const WORD_PLACES = new WeakMap();

function wordPlaces(s) {
  const kept = WORD_PLACES.get(s);
  if (kept && kept.text === s.text && kept.words === s.words) return kept.places;
  const places = [];
  let p = 0;
  for (const w of s.words || []) {
    const text = w && typeof w.text === "string" ? w.text : "";
    const j = text ? s.text.indexOf(text, p) : -1;
    if (j < 0) {
      places.push(null);
      continue;
    }
    places.push([j, j + text.length]);
    p = j + text.length;
  }
  WORD_PLACES.set(s, { text: s.text, words: s.words, places });
  return places;
}

// The inner text of row i: word spans for playback, marks for the search.
function bodyHtml(s, i) {
  const text = String(s.text || "");
  const places = wordPlaces(s);
  const hits = matchesIn(s);
  const cuts = new Set([0, text.length]);
  for (const w of places) {
    if (w) {
      cuts.add(w[0]);
      cuts.add(w[1]);
    }
  }
  for (const m of hits) {
    cuts.add(m[0]);
    cuts.add(m[1]);
  }
  const edges = Array.from(cuts).sort((a, b) => a - b);
  let html = "";
  let open = -1;
  let w = 0;
  let h = 0;
  for (let c = 0; c + 1 < edges.length; c++) {
    const from = edges[c];
    const to = edges[c + 1];
    while (w < places.length && (!places[w] || places[w][1] <= from)) w++;
    const word = w < places.length && places[w][0] <= from ? w : -1;
    if (word !== open) {
      if (open >= 0) html += "</span>";
      if (word >= 0) html += '<span data-w="' + word + '">';
      open = word;
    }
    while (h < hits.length && hits[h][1] <= from) h++;
    const piece = esc(text.slice(from, to));
    if (h < hits.length && hits[h][0] <= from) {
      const m = hits[h];
      html += '<mark class="sv-hit" data-hit="' + i + "." + h + '"';
      if (m[0] === from) html += ' data-at="' + m[0] + '"';
      if (m[1] === to) html += ' data-end="' + m[1] + '"';
      html += ">" + piece + "</mark>";
    } else {
      html += piece;
    }
  }
  if (open >= 0) html += "</span>";
  return html;
}

// One row. `turn` is i when the row starts a turn whose name shows, else
// -1; `dot` asks for the sentence's speaker button; `spk` for the turn
// line's attributes ({first, last}).
function segHtml(s, i, filling, turn, dot, spk, f = current()) {
  const time = tc(s.start, f);
  let html = '<div class="sv-seg' + (turn >= 0 && i > 0 ? " sv-turn" : "") + '" data-i="' + i +
    '" data-t="' + esc(String(s.start)) + '"';
  if (spk) {
    const slot = ((s.speaker - 1) % 8 + 8) % 8 + 1;
    html += ' style="--spk: var(--speaker-' + slot + ')" data-spk="' + esc(String(s.speaker)) + '"';
    if (spk.first) html += " data-first";
    if (spk.last) html += " data-last";
  }
  html += '><div class="sv-seg-times"><button type="button" class="sv-seg-t" tabindex="-1" aria-label="' +
    esc(t("seg.play_from", { time })) + '"' + (filling ? "" : ' title="' + esc(t("seg.play_here")) + '"') +
    ">" + esc(time) + "</button>" + (dot ? dotBtn(f, i) : "") + "</div>";
  html += '<p class="sv-seg-text">' + (turn >= 0 ? nameBtn(f, i) : "") + '<span class="sv-tx">' +
    bodyHtml(s, i) + "</span></p></div>";
  return html;
}

function segHasSpeaker(s) {
  return !!s && s.speaker != null;
}

function rowsHtml(f, rows, base, filling) {
  const turns = spkShown(f);
  const segs = f.segments;
  let html = "";
  for (let k = 0; k < rows.length; k++) {
    const i = base + k;
    const s = rows[k];
    const who = turns && segHasSpeaker(s);
    const prev = i > 0 ? segs[i - 1] : null;
    const next = i + 1 < segs.length ? segs[i + 1] : null;
    const starts = who && (!prev || prev.speaker !== s.speaker);
    const spk = who ? { first: starts, last: !next || next.speaker !== s.speaker } : null;
    html += segHtml(s, i, filling, starts ? i : -1, who, spk, f);
  }
  return html;
}

// The rows of rowsHtml in their blocks; `base` is where a block starts.
function blocksHtml(f, rows, base, filling) {
  let html = "";
  for (let k = 0; k < rows.length; k += BLOCK_ROWS) {
    html += '<div class="sv-rows' + (filling ? " sv-live" : "") + '">' +
      rowsHtml(f, rows.slice(k, k + BLOCK_ROWS), base + k, filling) + "</div>";
  }
  return html;
}

// The line after a finished transcript: how long it took and how fast.
function statsHtml(f) {
  if (!f.took || !f.segments.length) return "";
  const span = (x) => {
    if (x < 10) return t("time.seconds", { s: num(x, 2) });
    if (x < 60) return t("time.seconds", { s: num(x, 1) });
    return clock(x);
  };
  const line = f.transcribed > 0
    ? t("stats.transcribed", { time: span(f.transcribed), pace: realTime(f.duration || 0, f.transcribed) })
    : t("stats.took", { time: span(f.took) });
  return '<p class="sv-stats sv-small">' + esc(line) + "</p>";
}

// Lights the newest row and its last word: the words just decoded.
function markLive() {
  if (curSeg) curSeg.classList.remove("is-current");
  if (curWord) curWord.classList.remove("sv-now");
  curSeg = null;
  curWord = null;
  const f = trFile;
  if (!f || !f.segments.length) return;
  // The newest row drawn: a long burst is drawn over several frames.
  const row = rowEl(Math.min(f.segments.length, trRows.length) - 1);
  if (!row) return;
  row.classList.add("is-current");
  curSeg = row;
  const ws = row.querySelectorAll("[data-w]");
  if (ws.length) {
    curWord = ws[ws.length - 1];
    curWord.classList.add("sv-now");
  }
}

function showMsg(f, mode) {
  const msg = document.getElementById("msg");
  const details = document.getElementById("msg-details");
  let text = "";
  let err = false;
  let detail = "";
  if (mode === "waiting") {
    text = t("status.waiting");
  } else if (mode === "error") {
    err = true;
    text = f.problem && f.problem.key ? words(f.problem) : t("transcribe.failed");
    detail = (f.problem && f.problem.detail) || "";
  } else if (mode === "review") {
    if (!f.segments.length) text = t(f.step === "stopped" ? "status.no_speech_stopped" : "status.no_speech");
    else if (f.step === "stopped") text = t("status.stopped_at", { pct: percent(f.done) });
  }
  msg.classList.toggle("sv-err", err);
  if (text) {
    msg.innerHTML = (err ? ICON.alert : "") + "<span>" + esc(text) + "</span>";
    msg.hidden = false;
  } else {
    msg.textContent = "";
    msg.hidden = true;
  }
  if (details) {
    details.hidden = !detail;
    document.getElementById("msg-detail").textContent = detail;
    if (!detail) details.open = false;
  }
}

// The width of the times column. Every row takes its padding from it, so it
// is set only when it changes: setting it restyles and lays out every row.
function setTimeChars(f) {
  const tr = trEl();
  const chars = String(timeChars(f));
  if (tr.style.getPropertyValue("--time-chars") !== chars) tr.style.setProperty("--time-chars", chars);
}

// A transcript that was drawn as it came ends in place: its rows are the
// finished ones but for the tooltip on their times, where drawing them all
// again would hold the page for seconds after a long recording.
// Rows the live view had not drawn yet (a burst is drawn over several
// frames) follow as the slices of a finished transcript.
function finishInPlace(f) {
  const tr = trEl();
  if (trFile !== f || !tr.classList.contains("is-live") || trTurns !== spkShown(f)) return false;
  const n = f.segments.length;
  const drawn = trRows.length;
  if (drawn > n || rowEls().length !== drawn || (drawn && !rowEl(drawn - 1))) return false;
  if (tr.querySelector(":scope > :not(.sv-rows)")) return false;
  stopSlices();
  tr.classList.remove("is-live", "is-only");
  // The blocks in sight first, then the rest from the top.
  const blocks = Array.from(tr.children).filter((b) => !b.classList.contains("sv-gone"));
  const seen = blocks.filter(inSight);
  trThaw = { blocks: seen.concat(blocks.filter((b) => !seen.includes(b))), frame: 0 };
  thawBlocks(seen.length);
  if (curSeg) curSeg.classList.remove("is-current");
  if (curWord) curWord.classList.remove("sv-now");
  curSeg = null;
  curWord = null;
  watchRows(f.segments);
  if (drawn < n) {
    trPending = { f, frame: 0, stats: true };
    drawRowsSoon();
  } else {
    tr.insertAdjacentHTML("beforeend", statsHtml(f));
  }
  showMsg(f, "review");
  return true;
}

function renderTranscript(f, mode) {
  const tr = trEl();
  if (mode === "review" && finishInPlace(f)) return;
  stopSlices();
  trFile = f;
  trTurns = spkShown(f);
  tr.classList.toggle("is-live", mode === "running");
  tr.classList.remove("is-only");
  setTimeChars(f);
  const review = mode === "review";
  const sliced = review && f.segments.length > SLICE_ROWS;
  const rows = sliced ? f.segments.slice(0, SLICE_ROWS) : f.segments;
  clearRows();
  tr.insertAdjacentHTML("afterbegin", blocksHtml(f, rows, 0, mode === "running") + (review && !sliced ? statsHtml(f) : ""));
  trRows = Array.from(rowEls());
  curSeg = null;
  curWord = null;
  watchRows(review ? f.segments : null);
  if (sliced) {
    trPending = { f, frame: 0, stats: true };
    drawRowsSoon();
  }
  if (mode === "running") markLive();
  showMsg(f, mode);
}

// Draws rows still to come until the transcript reaches `px` from its top,
// so that a scroll position kept through a rebuild has its rows.
function rowsCover(px) {
  const tr = trEl();
  while (trPending && tr.scrollHeight < px) drawRows(trRows.length + 99);
}

function stopSlices() {
  stopRows();
  if (trThaw && trThaw.frame) cancelAnimationFrame(trThaw.frame);
  trThaw = null;
}

function stopRows() {
  if (trPending && trPending.frame) cancelAnimationFrame(trPending.frame);
  trPending = null;
}

// Gives `count` live blocks the finished look; the rest wait for the next
// frame. Counted, not timed: what a block costs is its restyle, which comes
// after the script.
function thawBlocks(count) {
  const p = trThaw;
  if (!p) return;
  p.frame = 0;
  const tip = t("seg.play_here");
  for (const blk of p.blocks.splice(0, count)) {
    blk.classList.remove("sv-live");
    for (const b of blk.getElementsByClassName("sv-seg-t")) b.title = tip;
  }
  if (!p.blocks.length) {
    trThaw = null;
    return;
  }
  p.frame = requestAnimationFrame(() => thawBlocks(THAW_BLOCKS));
}

function drawRowsSoon() {
  if (!trPending || trPending.frame) return;
  trPending.frame = requestAnimationFrame(() => {
    if (!trPending) return;
    trPending.frame = 0;
    drawRows(-1, performance.now() + SLICE_MS);
  });
}

// Draws the finished transcript's rows still to come: through row `last`,
// then on until the time `until` (none: stop at `last`); the rest wait for
// the next frame.
function drawRows(last, until = 0) {
  const p = trPending;
  const f = p && p.f;
  if (!f || trFile !== f || (trRows.length && !trRows[trRows.length - 1].isConnected)) {
    stopRows();
    return;
  }
  const n = f.segments.length;
  while (trRows.length < n && (trRows.length <= last || performance.now() < until)) {
    const base = trRows.length;
    const k = Math.min(n, Math.max(last + 1, base + 20)) - base;
    addRows(f, f.segments.slice(base, base + k), base, false);
  }
  if (trRows.length < n) {
    drawRowsSoon();
    return;
  }
  stopRows();
  if (p.stats) trEl().insertAdjacentHTML("beforeend", statsHtml(f));
}

// Draws rows at the end: segs, the first of which is segment base.
function addRows(f, segs, base, filling) {
  const tr = trEl();
  // The row before the new ones no longer ends its turn when the first
  // new sentence goes on with the same speaker.
  const before = base > 0 ? trRows[base - 1] : null;
  if (before && before.hasAttribute("data-last") && f.segments[base].speaker === f.segments[base - 1].speaker) {
    before.removeAttribute("data-last");
  }
  // The first go into the last block while it has room, the rest into
  // blocks of their own.
  const last = before && rowIn(before) ? before.parentNode : null;
  const room = last ? Math.min(segs.length, BLOCK_ROWS - last.childElementCount) : 0;
  if (room > 0) last.insertAdjacentHTML("beforeend", rowsHtml(f, segs.slice(0, room), base, filling));
  if (room < segs.length) tr.insertAdjacentHTML("beforeend", blocksHtml(f, segs.slice(room), base + room, filling));
  trRows.length = base;
  let blk = room > 0 ? last : last ? last.nextElementSibling : tr.firstElementChild;
  let k = room > 0 ? last.childElementCount - room : 0;
  for (; blk && trRows.length < base + segs.length; blk = blk.nextElementSibling, k = 0) {
    if (!blk.classList.contains("sv-rows") || blk.classList.contains("sv-gone")) continue;
    const rows = blk.children;
    for (; k < rows.length; k++) trRows.push(rows[k]);
  }
  if (filling) return;
  // Marks of a search are drawn with the rows; the row watcher learns them.
  for (let k = 0; k < segs.length; k++) {
    if (query || who) marked[base + k] = matchesIn(segs[k]).length > 0;
    stale.delete(base + k);
    if (inViewWatch) inViewWatch.observe(trRows[base + k]);
  }
}

// atEnd: whether the reader follows the end, when the caller measured it
// before changing anything; base: the index of segs[0] when they are not
// the file's last. Returns how many rows the transcript now holds.
function appendSegs(f, segs, atEnd = following(), base = f.segments.length - segs.length) {
  const tr = trEl();
  const had = trFile === f && trRows.length > 0;
  setTimeChars(f);
  if (trFile !== f || spkShown(f) !== trTurns) {
    renderTranscript(f, "running");
  } else if (segs.length) {
    addRows(f, segs, base, true);
    markLive();
  }
  if (atEnd) {
    tr.scrollTop = tr.scrollHeight;
    trFollow = true;
    trEndTop = tr.scrollTop;
  }
  // Rows change the header only when the first arrive; measuring it again
  // for every batch would lay the whole transcript out each time.
  if (!had) updateHead(f, modeOf(f));
  return trRows.length;
}

// The reader's place: a row's time and where its top stands on the screen,
// so that rows drawn again can be put back where the reader saw them.
function placeOf(row, stays) {
  const tr = trEl();
  if (row && row.isConnected && !row.hidden && inSight(row)) {
    return { t: Number(row.dataset.t), y: row.getBoundingClientRect().top };
  }
  const n = tr.contains(trRows[0] || null) ? trRows.length : 0;
  if (!n) return null;
  const box = tr.getBoundingClientRect();
  let i = 0;
  if (!tr.classList.contains("is-only")) {
    let lo = 0;
    let hi = n - 1;
    i = n;
    while (lo <= hi) {
      const mid = (lo + hi) >> 1;
      if (trRows[mid].getBoundingClientRect().bottom > box.top) {
        i = mid;
        hi = mid - 1;
      } else {
        lo = mid + 1;
      }
    }
  }
  for (; i < n; i++) {
    const el = trRows[i];
    if (el.hidden) continue;
    const r = el.getBoundingClientRect();
    if (r.bottom <= box.top) continue;
    if (r.top >= box.bottom) break;
    if (stays && !stays(i)) continue;
    return { t: Number(el.dataset.t), y: r.top };
  }
  return null;
}

function toPlace(f, place) {
  if (!place) return;
  const row = rowEl(at(f.segments, place.t));
  if (!row || row.hidden) return;
  trEl().scrollTop += row.getBoundingClientRect().top - place.y;
}

// Scrolls an element of the transcript to its middle.
function toMiddle(el, smooth) {
  const tr = trEl();
  const r = el.getBoundingClientRect();
  const b = tr.getBoundingClientRect();
  const top = tr.scrollTop + (r.top - b.top) - (b.height - r.height) / 2;
  const still = window.matchMedia("(prefers-reduced-motion: reduce)").matches;
  tr.scrollTo({ top, behavior: smooth && !still ? "smooth" : "auto" });
}

(function wireTranscript() {
  const tr = trEl();
  if (!tr) return;
  tr.addEventListener("pointerdown", (e) => {
    const sel = window.getSelection();
    trTouch = e.pointerType === "touch";
    trTouchSel = trTouch && !!sel && !sel.isCollapsed && String(sel).length > 0;
  });
  tr.addEventListener("click", (e) => {
    const who = e.target.closest(".sv-speaker, .sv-sdot");
    if (who) {
      openWho(who);
      return;
    }
    const f = current();
    if (!f || trFile !== f || modeOf(f) !== "review") return;
    const row = e.target.closest(".sv-seg");
    if (!row || !tr.contains(row)) return;
    if (trTouch) {
      if (trTouchSel) {
        window.getSelection().removeAllRanges();
        trTouchSel = false;
        return;
      }
    } else if (!e.target.closest(".sv-seg-t")) {
      return;
    }
    const s = f.segments[Number(row.dataset.i)];
    if (s) seek(s.start, true);
  });
})();

// ==== end of transcript ====

// ==== waveform ====
// Reads the file record drawn; changes only its own waveWidth and ranges.

// The waveform: thin bars from the file's outline of loudness, the played
// ones lit, and a playhead line at its exact time. Bar heights are shares
// that the styles apply, so the strip can change height without a redraw.

const BAR = 3;
// Display ranges, one per outline array: it depends only on the outline and
// the recording's length, which stay with the file.
const WAVE_RANGES = new WeakMap();
// The waveform's width as last measured: bars are laid out again when it changes.
let waveWidth = -1;

function waveEl() {
  return document.getElementById("wave");
}

function barsIn(el) {
  const w = Math.floor(el.getBoundingClientRect().width);
  return Math.max(1, Math.floor((w + 1) / BAR));
}

function rangeOf(peaks, seconds) {
  const n = peaks.length;
  const sorted = Array.from(peaks).sort((a, b) => a - b);
  let lo = sorted[Math.floor(0.1 * n)];
  const hi = sorted[Math.min(n - 1, Math.floor(0.995 * n))];
  // Long quiet passages (a chapter read softer, a pause between talks)
  // lower the floor to just under them, or they would draw as nothing: a
  // window a tenth of the file or five minutes long, whichever is longer.
  const half = Math.floor(Math.max(n / 20, seconds > 0 ? (150 * n) / seconds : 0));
  if (half > 0 && 2 * half < n) {
    const step = Math.max(1, Math.floor(half / 5));
    for (let c = half; c + half <= n; c += step) {
      const w = Array.prototype.slice.call(peaks, c - half, c + half).sort((a, b) => a - b);
      const median = w[Math.floor(w.length / 2)];
      if (median > 64) lo = Math.min(lo, median - 16);
    }
  }
  return [lo, Math.max(hi, lo + 16)];
}

function drawWave(el, peaks, at, seconds) {
  const n = barsIn(el);
  const has = !!peaks && peaks.length > 0;
  let lo = 0;
  let hi = 255;
  if (has) {
    let range = WAVE_RANGES.get(peaks);
    if (!range) {
      range = rangeOf(peaks, seconds);
      WAVE_RANGES.set(peaks, range);
    }
    lo = range[0];
    hi = range[1];
  }
  const len = has ? peaks.length : 0;
  let html = "";
  for (let i = 0; i < n; i++) {
    let share = 0;
    if (has) {
      const a = Math.floor((i * len) / n);
      const b = Math.max(a + 1, Math.floor(((i + 1) * len) / n));
      let sum = 0;
      for (let j = a; j < b; j++) sum += peaks[j];
      // The mean, not the loudest: a pause shorter than a bar stays visible.
      share = Math.min(1, Math.max(0, (sum / (b - a) - lo) / (hi - lo)));
    }
    html += '<span style="--v:' + share.toFixed(4) + '"></span>';
  }
  el.svPeaks = peaks || null;
  el.svBars = n;
  el.svAt = -1;
  el.classList.toggle("is-idle", !has);
  el.innerHTML = html + '<span class="head"></span>';
  setHead(el, at);
}

function setHead(el, at) {
  if (!el.svBars) return;
  const n = el.svBars;
  const x = Math.min(1, Math.max(0, Number(at) || 0));
  el.lastElementChild.style.left = (x * 100).toFixed(4) + "%";
  const k = Math.min(n - 1, Math.max(0, Math.floor(x * n)));
  const was = el.svAt;
  if (k === was) return;
  const bars = el.children;
  const from = was < 0 ? 0 : Math.min(was, k);
  const to = was < 0 ? n : Math.max(was, k);
  for (let i = from; i < to; i++) bars[i].classList.toggle("on", i < k);
  el.svAt = k;
}

function drawMainWave() {
  const f = current();
  if (!f || viewName() !== "work") return;
  const mode = modeOf(f);
  if (mode !== "error") {
    let x = 0;
    if (mode === "review") x = f.finding ? f.finding.done : f.duration ? f.pos / f.duration : 0;
    else if (mode === "running") x = f.step === "transcribing" ? f.done : 0;
    const el = waveEl();
    waveWidth = el.getBoundingClientRect().width;
    drawWave(el, mode === "waiting" ? null : f.peaks, x, f.duration);
  }
  drawBar(f);
}

// The drop overlay's strip: made-up bars, louder in the middle, the same for
// the same width.
function drawDecor(el) {
  const n = barsIn(el);
  let seed = 11;
  let html = "";
  for (let i = 0; i < n; i++) {
    seed = (seed * 9301 + 49297) % 233280;
    const h = Math.round(6 + Math.sin((Math.PI * (i + 0.5)) / n) * (14 + 50 * (seed / 233280)));
    html += '<span style="height:' + h + 'px"></span>';
  }
  el.classList.add("sv-decor");
  el.innerHTML = html;
}

(function wireWave() {
  const btn = document.getElementById("wavebtn");
  const el = waveEl();
  if (!btn || !el) return;
  btn.addEventListener("click", (e) => {
    // A click from the keyboard is not a place.
    if (e.detail === 0) return;
    const f = current();
    if (!f || !f.duration) return;
    const r = el.getBoundingClientRect();
    if (r.width <= 0) return;
    seek(((e.clientX - r.left) / r.width) * f.duration, false);
  });
  btn.addEventListener("keydown", (e) => {
    const f = current();
    if (!f || e.altKey || e.ctrlKey || e.metaKey) return;
    let to = null;
    if (e.key === "ArrowLeft") to = f.pos - 5;
    else if (e.key === "ArrowRight") to = f.pos + 5;
    else if (e.key === "Home") to = 0;
    else if (e.key === "End") to = f.duration || 0;
    if (to === null) return;
    e.preventDefault();
    seek(to, false);
  });
  new ResizeObserver(() => {
    const w = el.getBoundingClientRect().width;
    if (w === waveWidth) return;
    waveWidth = w;
    if (viewName() === "work" && !document.getElementById("work").hidden) drawMainWave();
  }).observe(el);
})();

// ==== end of waveform ====

// ==== playback ====
// Reads st, prefs, files, Find's query, who, hits and hitAt, and trFile and
// trEndTop; changes curSeg, curWord and trFollow, and its own play* state.

// Playback: the page's one audio element plays a finished file's playback
// copy against its transcript: the time, the waveform's playhead, the row and
// the word spoken, and a way back to the playhead for a reader who scrolled.

const SPEEDS = [0.75, 1, 1.25, 1.5, 1.75, 2];
const RATES = [23.976, 24, 25, 29.97, 30, 50, 59.94, 60];

// The file whose playback copy the player holds, and whether it plays.
let playId = null;
let playing = false;
// Each play asked for takes a new token; a pause or a newer play voids the
// older ones, which may still be waiting for their seek.
let playToken = 0;
let muted = false;
// A frame loop moves the playhead while playing; one at a time.
let playheadLoop = false;
// A check of the back-to-playing button is queued for the next frame.
let nowBtnQueued = false;

function playerEl() {
  return document.getElementById("audio");
}

function heldFile() {
  return playId === null ? null : files.find((f) => f.id === playId) || null;
}

// The file on the file screen, if the player can follow it there.
function shownHeld() {
  const f = current();
  return f && f.id === playId && viewName() === "work" ? f : null;
}

function loadAudio(f) {
  setPlayIcon();
  const a = playerEl();
  if (playId === f.id && a.getAttribute("src")) return;
  playId = f.id;
  playToken++;
  if (f.audio) {
    a.src = window.__SV_BRIDGE.convertFileSrc(f.audio);
  } else if (a.hasAttribute("src")) {
    a.removeAttribute("src");
    a.load();
  }
  showSpeed();
  showVolume();
}

function setPlayIcon() {
  const f = current();
  const ok = !!f && viewName() === "work" && playable(f);
  const btn = document.getElementById("play");
  const state = playing ? "pause" : "play";
  if (btn.dataset.state !== state) {
    btn.innerHTML = ICON[state];
    btn.dataset.state = state;
  }
  const label = t(playing ? "play.pause" : "play.play");
  btn.setAttribute("aria-label", label);
  btn.title = f && f.audioWhy ? f.audioWhy : t("tip.with_key", { label, key: t("key.space") });
  for (const id of ["play", "speed", "mute", "vol"]) document.getElementById(id).disabled = !ok;
  nowBtn();
}

function togglePlay() {
  const f = current();
  if (!f || modeOf(f) !== "review" || !playable(f) || playId !== f.id || f.finding) return;
  if (playing) {
    pausePlayback();
    return;
  }
  playFrom(f.duration && f.pos >= f.duration - 0.05 ? 0 : f.pos);
}

// The position is set first and the play waits for the seek to finish: a
// seek and a play issued together can start at the old place and stall the
// web view's media process.
function playFrom(pos) {
  const a = playerEl();
  const token = ++playToken;
  const go = () => {
    if (token !== playToken) return;
    const p = a.play();
    if (p && p.catch) {
      p.catch((e) => {
        // A pause that came first is not a refusal.
        if (e && e.name === "AbortError") return;
        toast(t("play.cant"), { err: true, detail: String((e && e.message) || e) });
      });
    }
  };
  // A position set before the player knows the file's length is lost: wait
  // for it first.
  if (a.readyState < HTMLMediaElement.HAVE_METADATA) {
    const known = () => {
      a.removeEventListener("loadedmetadata", known);
      if (token === playToken) playFrom(pos);
    };
    a.addEventListener("loadedmetadata", known);
    return;
  }
  // Played to its end, the player starts over by itself when asked to play,
  // while a seek made there gets no "seeked" from the window's web engine
  // and the wait for it would never end: start over, and once playing move
  // to the place asked for.
  if (a.ended) {
    if (pos > 0.01) {
      const there = () => {
        a.removeEventListener("playing", there);
        if (token === playToken) a.currentTime = pos;
      };
      a.addEventListener("playing", there);
    }
    go();
    return;
  }
  if (Math.abs(a.currentTime - pos) < 0.01 && !a.seeking) {
    go();
    return;
  }
  const seeked = () => {
    if (token === playToken && a.seeking) return;
    a.removeEventListener("seeked", seeked);
    go();
  };
  a.addEventListener("seeked", seeked);
  a.currentTime = pos;
}

function pausePlayback() {
  playToken++;
  const a = playerEl();
  if (a.paused) return;
  // The pause event comes later, maybe after another file took the player:
  // keep the place now.
  const f = heldFile();
  if (f) f.pos = a.currentTime;
  playing = false;
  a.pause();
  setPlayIcon();
  // The time shown is the last frame's; the place kept is this one.
  if (f && shownHeld() === f) showTime(f.pos, false);
}

function seek(t, play) {
  const f = current();
  if (!f || viewName() !== "work" || !playable(f) || f.finding) return;
  onlyMoved();
  f.pos = Math.min(Math.max(0, Number(t) || 0), f.duration || 0);
  showTime(f.pos, true);
  const a = playerEl();
  if (play && a.paused) playFrom(f.pos);
  else if (playId === f.id) a.currentTime = f.pos;
}

function showTime(t, follow) {
  const f = current();
  if (!f) return;
  document.getElementById("time").textContent = tc(t, f);
  const wave = waveEl();
  if (wave.svBars && f.duration && !f.finding) setHead(wave, t / f.duration);
  let si = -1;
  let wi = -1;
  if (trFile === f && (t > 0 || playing)) {
    si = at(f.segments, t);
    if (si >= 0) wi = at(f.segments[si].words || [], t);
  }
  const row = si >= 0 ? rowEl(si) : null;
  if (row !== curSeg) {
    const take = follow === true || (follow === "smooth" && (!curSeg || inSight(curSeg)));
    if (curSeg) curSeg.classList.remove("is-current");
    curSeg = row;
    if (row) {
      row.classList.add("is-current");
      if (take && !row.hidden) toMiddle(row, follow === "smooth");
    }
  }
  const word = row && wi >= 0 ? row.querySelector('[data-w="' + wi + '"]') : null;
  if (word !== curWord) {
    if (curWord) curWord.classList.remove("sv-now");
    curWord = word;
    if (word) word.classList.add("sv-now");
  }
  if (follow) followHit(t, follow === true);
  nowBtn();
}

function nowBtn() {
  const btn = document.getElementById("nowbtn");
  const f = current();
  let dir = "";
  if (playing && f && shownHeld() === f && curSeg && curSeg.isConnected && !curSeg.hidden) {
    const r = curSeg.getBoundingClientRect();
    const b = trEl().getBoundingClientRect();
    if (r.bottom <= b.top) dir = "up";
    else if (r.top >= b.bottom) dir = "down";
  }
  if (!dir) {
    btn.hidden = true;
    return;
  }
  const time = hms(f.pos, f.duration || 0);
  const key = dir + " " + time;
  if (btn.dataset.k !== key) {
    const label = t("play.back", { time });
    btn.innerHTML = ICON[dir] + '<span class="sv-num">' + esc(time) + "</span>";
    btn.setAttribute("aria-label", label);
    btn.title = label;
    btn.dataset.k = key;
  }
  btn.hidden = false;
}

// Speed

function speed() {
  const s = prefs && prefs.speed;
  return SPEEDS.includes(s) ? s : 1;
}

function showSpeed() {
  const s = speed();
  // At exactly 1 the media engine takes its time-stretcher out, and taking it
  // out or putting it back resets the audio queue: a gap in the sound.
  const rate = s === 1 ? 1.0001 : s;
  const a = playerEl();
  if (a.defaultPlaybackRate !== rate) a.defaultPlaybackRate = rate;
  if (a.playbackRate !== rate) a.playbackRate = rate;
  const btn = document.getElementById("speed");
  btn.textContent = s + "×";
  btn.classList.toggle("is-on", s !== 1);
  btn.setAttribute("aria-label", t("speed.label", { s }));
  const menu = document.getElementById("menu");
  if (!menu.hidden) {
    for (const chip of menu.querySelectorAll("[data-speed]")) {
      const on = Number(chip.dataset.speed) === s;
      chip.classList.toggle("is-on", on);
      chip.setAttribute("aria-pressed", String(on));
    }
  }
}

function setSpeed(s) {
  if (s === speed()) return;
  prefs.speed = s;
  showSpeed();
  setPref("speed", s);
}

function stepSpeed(d) {
  const i = SPEEDS.indexOf(speed());
  setSpeed(SPEEDS[Math.min(SPEEDS.length - 1, Math.max(0, i + d))]);
}

function speedMenu(anchor, keys) {
  const s = speed();
  let html = '<div class="sv-chips" role="group" aria-label="' + esc(t("speed.group")) + '">';
  for (const v of SPEEDS) {
    html += '<button type="button" class="sv-chip' + (v === s ? " is-on" : "") + '" data-speed="' + v +
      '" aria-pressed="' + (v === s) + '">' + esc(v + "×") + "</button>";
  }
  html += "</div><hr>";
  html += '<button type="button" role="menuitem" data-step="-1"><span>' + esc(t("speed.slower")) +
    '</span><kbd class="sv-kbd">&lt;</kbd></button>';
  html += '<button type="button" role="menuitem" data-step="1"><span>' + esc(t("speed.faster")) +
    '</span><kbd class="sv-kbd">&gt;</kbd></button>';
  // The one menu element serves every menu: its handler replaces the last.
  openMenu(anchor, keys, html, "", (m) => {
    m.onclick = (e) => {
      const chip = e.target.closest("[data-speed]");
      if (chip) {
        setSpeed(Number(chip.dataset.speed));
        closeMenu();
        return;
      }
      const step = e.target.closest("[data-step]");
      if (step) stepSpeed(Number(step.dataset.step));
    };
  });
}

// Volume

function volume() {
  const v = prefs && prefs.volume;
  return typeof v === "number" && v >= 0 && v <= 1 ? v : 1;
}

function showVolume() {
  const a = playerEl();
  const v = volume();
  if (a.volume !== v) a.volume = v;
  if (a.muted !== muted) a.muted = muted;
  const heard = muted ? 0 : v;
  const range = document.getElementById("vol");
  range.value = String(heard);
  range.style.setProperty("--v", heard * 100 + "%");
  const btn = document.getElementById("mute");
  const icon = heard === 0 ? "volX" : heard < 0.5 ? "vol1" : "vol2";
  if (btn.dataset.icon !== icon) {
    btn.innerHTML = ICON[icon];
    btn.dataset.icon = icon;
  }
  btn.classList.toggle("is-silent", heard === 0);
  const label = t(heard === 0 ? "volume.unmute" : "volume.mute");
  btn.title = label;
  btn.setAttribute("aria-label", label);
}

// The time format

function timeMenu(anchor, keys) {
  const f = current();
  if (!f) return;
  const frames = !!prefs.frames;
  const rate = rateOf(f);
  const own = ownRate(f);
  const item = (value, label, note) =>
    '<button type="button" role="menuitemradio" data-frames="' + value + '" aria-checked="' + (frames === value) +
    '">' + ICON.check + "<span>" + esc(label) + '</span><span class="sv-note sv-stamp">' + esc(note) + "</span></button>";
  let html = '<div class="sv-time-menu">' + item(false, t("times.seconds"), stamp(f.pos, f.duration || 0));
  html += item(true, t("times.frames"), t(own ? "times.frames_at_video" : "times.frames_at",
    { time: timecode(f.pos, rate), rate: rateLabel(rate) }));
  html += '<hr><div class="sv-chips" role="group" aria-label="' + esc(t("times.rates")) + '">';
  const chip = (attr, label, on) =>
    '<button type="button" class="sv-chip' + (on ? " is-on" : "") + '" ' + attr + ' aria-pressed="' + on + '">' +
    esc(label) + "</button>";
  if (f.fps > 0) html += chip('data-video="1"', t("times.video_rate", { rate: rateLabel(f.fps) }), own);
  for (const r of RATES) html += chip('data-rate="' + r + '"', String(r), !own && Math.abs(r - rate) < 0.001);
  html += "</div></div>";
  openMenu(anchor, keys, html, "wide", (m) => {
    m.onclick = (e) => {
      const b = e.target.closest("[data-video], [data-rate], [data-frames]");
      if (!b) return;
      if (b.dataset.video) {
        prefs.video_rate = true;
        prefs.frames = true;
      } else if (b.dataset.rate) {
        prefs.fps = Number(b.dataset.rate);
        // A rate picked over a video's own is the rate for every video.
        if (f.fps > 0) prefs.video_rate = false;
        prefs.frames = true;
      } else {
        prefs.frames = b.dataset.frames === "true";
      }
      setPref("frames", prefs.frames);
      closeMenu();
      retime();
    };
  });
}

function retime() {
  const f = current();
  if (!f || modeOf(f) !== "review" || viewName() !== "work") return;
  document.getElementById("dur").textContent = f.duration ? lengthOf(f) : "";
  const tr = trEl();
  const top = tr.scrollTop;
  const k = hitAt;
  renderTranscript(f, "review");
  tr.scrollTop = top;
  showTime(f.pos, false);
  if (query || who) {
    runFind(false);
    if (k >= 0 && k < hits.length) {
      goHit(k, false);
      onlyMoved();
    }
    tr.scrollTop = top;
  }
}

(function wirePlayback() {
  const a = playerEl();
  if (!a) return;
  a.addEventListener("play", () => {
    playing = true;
    setPlayIcon();
    if (playheadLoop) return;
    playheadLoop = true;
    const frame = () => {
      if (!playing) {
        playheadLoop = false;
        return;
      }
      const f = shownHeld();
      if (f) {
        f.pos = a.currentTime;
        showTime(f.pos, "smooth");
      }
      requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
  });
  a.addEventListener("pause", () => {
    playing = false;
    setPlayIcon();
  });
  a.addEventListener("ended", () => {
    playing = false;
    setPlayIcon();
    const f = heldFile();
    if (!f) return;
    f.pos = f.duration || a.currentTime;
    if (shownHeld() === f) showTime(f.pos, false);
  });
  // Where the window gets no animation frames, the player's own updates keep
  // the place.
  a.addEventListener("timeupdate", () => {
    const f = shownHeld();
    if (!playing || !f) return;
    f.pos = a.currentTime;
    showTime(f.pos, "smooth");
  });
  a.addEventListener("error", () => {
    const f = heldFile();
    if (!f || !f.audio || !a.getAttribute("src")) return;
    // On Linux the web view plays through GStreamer; a plain WAV it cannot
    // decode means its plugins are missing, which the user can mend.
    const noDecoder = st && st.platform === "linux" && a.error && a.error.code === 4;
    f.audioWhy = t(noDecoder ? "play.no_gstreamer" : "play.cant");
    if (shownHeld() !== f) return;
    setPlayIcon();
    document.getElementById("wavebtn").disabled = true;
    waveEl().classList.add("is-off");
  });

  document.getElementById("play").addEventListener("click", () => togglePlay());
  document.getElementById("speed").addEventListener("click", (e) => speedMenu(e.currentTarget, e.detail === 0));
  document.getElementById("time").addEventListener("click", (e) => timeMenu(e.currentTarget, e.detail === 0));
  document.getElementById("mute").addEventListener("click", () => {
    if (muted || volume() === 0) {
      muted = false;
      if (volume() === 0) {
        prefs.volume = 1;
        setPref("volume", 1);
      }
    } else {
      muted = true;
    }
    showVolume();
  });
  const vol = document.getElementById("vol");
  vol.addEventListener("input", () => {
    muted = false;
    prefs.volume = Number(vol.value);
    showVolume();
  });
  vol.addEventListener("change", () => setPref("volume", Number(vol.value)));

  const now = document.getElementById("nowbtn");
  now.addEventListener("click", () => {
    if (curSeg && curSeg.isConnected) toMiddle(curSeg, true);
  });
  // The reader's own scrolling: at most once a frame.
  trEl().addEventListener("scroll", () => {
    if (trEl().scrollTop < trEndTop - 1) trFollow = false;
    if (nowBtnQueued) return;
    nowBtnQueued = true;
    requestAnimationFrame(() => {
      nowBtnQueued = false;
      nowBtn();
    });
  }, { passive: true });
  const toastEl = document.getElementById("toast");
  const lift = () => now.classList.toggle("is-lifted", !toastEl.hidden);
  new MutationObserver(lift).observe(toastEl, { attributes: true, attributeFilter: ["hidden"] });
  lift();
})();

// ==== end of playback ====

// ==== find ====
// Reads about, playing, trFile and curSeg; changes curWord, and its own search
// state below.

// Find: searches the transcript shown as the reader types. A match starts a
// word and ignores case; matches are marked, counted, stepped through, and
// ticked under the waveform. A speaker can be found too, alone or with words.

// The text typed in the field.
let query = "";
// The speaker number found with the speaker button, 0 for none.
let who = 0;
// Only matches: the switch that hides the rows without a match.
let only = false;
// The matches in transcript order, each {i: row index, hi: the match's number
// within its row, or -1 for a found speaker's turn}; hitTimes holds each
// one's time in seconds, and hitAt the current match's index (-1 for none).
let hits = [];
let hitTimes = [];
let hitAt = -1;
// The match the playhead had last passed when the reader was put on it (-1
// for none): a match the reader stepped to stays current until playback
// passes another.
let passed = -1;
// Lazy marking: rows whose marks must be drawn again, rows in or near sight,
// and per row whether it was drawn with marks.
let stale = new Set();
let inView = new Set();
let marked = [];
// Where the reader was when Only matches came on (and whether they followed
// the playhead), to go back to when it goes off; the reader moving ends it.
let onlyBack = null;
// The lane's width as last measured: the ticks are drawn again when it changes.
let laneWidth = 0;
// Watches which rows come into sight, to fill inView.
let inViewWatch = null;
// The pieces of the current match that are lit.
let hitLit = [];
// The ticks are drawn anew only when the matches change; a new current match
// only moves the lit tick.
let ticksStale = true;
// Each segment's text in lower case, or the text as written where lower
// case has another length (some letters expand), searched as written then.
const LOWER = new WeakMap();
const WORD_CHAR = /[\p{L}\p{N}\p{M}]/u;

function findField() {
  return document.getElementById("find");
}

function lowerOf(s) {
  const text = String(s.text || "");
  let c = LOWER.get(s);
  if (!c || c.text !== text) {
    const low = text.toLowerCase();
    c = low.length === text.length ? { text, hay: low, asIs: false } : { text, hay: text, asIs: true };
    LOWER.set(s, c);
  }
  return c;
}

// The character that ends just before position j, whole even where it is a
// surrogate pair.
function charBefore(text, j) {
  const c = text.charCodeAt(j - 1);
  if (c >= 0xdc00 && c <= 0xdfff && j >= 2) return text.slice(j - 2, j);
  return text[j - 1];
}

function matchesIn(s) {
  if (!query) return [];
  if (who && s.speaker !== who) return [];
  const c = lowerOf(s);
  const q = c.asIs ? query : query.toLowerCase();
  if (!q) return [];
  const first = String.fromCodePoint(q.codePointAt(0));
  const anywhere = !WORD_CHAR.test(first);
  const out = [];
  let j = c.hay.indexOf(q);
  while (j >= 0) {
    if (anywhere || j === 0 || !WORD_CHAR.test(charBefore(c.hay, j))) {
      out.push([j, j + q.length]);
      j = c.hay.indexOf(q, j + q.length);
    } else {
      j = c.hay.indexOf(q, j + 1);
    }
  }
  return out;
}

// The time of a match: the start of the word it begins in (the last word
// placed at or before it), or the row's start before the first word.
function matchTime(s, from) {
  const places = wordPlaces(s);
  let time = s.start;
  for (let w = 0; w < places.length; w++) {
    if (!places[w]) continue;
    if (places[w][0] > from) break;
    time = s.words[w].start;
  }
  return time;
}

function runFind(sought) {
  const f = current();
  if (!f || modeOf(f) !== "review" || trFile !== f) {
    findCount();
    return;
  }
  const was = hitAt >= 0 ? hitTimes[hitAt] : null;
  if (who && (!spkShown(f) || !f.segments.some((s) => s.speaker === who))) who = 0;
  query = findField().value.trim();
  ticksStale = true;
  hits = [];
  hitTimes = [];
  const segs = f.segments;
  for (let i = 0; i < segs.length; i++) {
    const s = segs[i];
    const ms = query ? matchesIn(s) : [];
    for (let h = 0; h < ms.length; h++) {
      hits.push({ i, hi: h });
      hitTimes.push(matchTime(s, ms[h][0]));
    }
    if (!query && who && s.speaker === who && (i === 0 || segs[i - 1].speaker !== who)) {
      hits.push({ i, hi: -1 });
      hitTimes.push(s.start);
    }
    if (ms.length || marked[i]) stale.add(i);
  }
  unlightHit();
  hitAt = -1;
  for (const i of Array.from(stale)) if (inView.has(i)) markRow(i);
  markNames();
  applyOnly(f);
  drawBar(f);
  passed = lastHitAt(f.pos);
  if (!hits.length) {
    findCount();
    return;
  }
  let k = was === null ? -1 : hitTimes.indexOf(was);
  if (k < 0) k = passed >= 0 ? passed : 0;
  // At rest the playhead goes where the transcript went, so that Play starts
  // there; while playing it stays with the listener.
  if (sought && !playing) seek(hitTimes[k], false);
  goHit(k);
}

// The last match at or before t, or -1.
function lastHitAt(t) {
  let lo = 0;
  let hi = hitTimes.length - 1;
  let k = -1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (hitTimes[mid] <= t) {
      k = mid;
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return k;
}

function markRow(i) {
  if (!stale.has(i)) return;
  stale.delete(i);
  const f = trFile;
  const row = rowEl(i);
  if (!f || !row || !f.segments[i]) return;
  const tx = row.querySelector(".sv-tx");
  if (!tx) return;
  const lit = row === curSeg && curWord ? curWord.dataset.w : null;
  tx.innerHTML = bodyHtml(f.segments[i], i);
  marked[i] = !!tx.querySelector("mark");
  if (lit !== null) {
    curWord = tx.querySelector('[data-w="' + lit + '"]');
    if (curWord) curWord.classList.add("sv-now");
  }
  if (hitAt >= 0 && hits[hitAt].i === i && hits[hitAt].hi >= 0) lightHit(hits[hitAt]);
}

function watchRows(rows) {
  if (inViewWatch) inViewWatch.disconnect();
  inViewWatch = null;
  stale = new Set();
  inView = new Set();
  marked = [];
  hitLit = [];
  if (!rows) return;
  if (query || who) for (let i = 0; i < rows.length; i++) marked[i] = matchesIn(rows[i]).length > 0;
  inViewWatch = new IntersectionObserver((entries) => {
    for (const e of entries) {
      const i = Number(e.target.dataset.i);
      if (e.isIntersecting) {
        inView.add(i);
        if (stale.has(i)) markRow(i);
      } else {
        inView.delete(i);
      }
    }
  }, { root: trEl(), rootMargin: "100% 0px 100% 0px" });
  // Rows still to come are watched as they are drawn.
  const tr = trEl();
  for (const row of trRows) if (rowIn(row)) inViewWatch.observe(row);
}

function unlightHit() {
  for (const el of hitLit) el.classList.remove("is-on");
  hitLit = [];
}

function lightHit(h) {
  const row = rowEl(h.i);
  if (!row) return;
  let els;
  if (h.hi >= 0) {
    els = Array.from(row.querySelectorAll('mark[data-hit="' + h.i + "." + h.hi + '"]'));
  } else {
    const name = row.querySelector(".sv-speaker:not(.sv-lent) .sv-hit");
    els = name ? [name] : [];
  }
  for (const el of els) el.classList.add("is-on");
  hitLit = hitLit.concat(els);
}

function goHit(k, scroll = true) {
  unlightHit();
  hitAt = k;
  const h = hits[k];
  if (h) {
    if (h.hi >= 0 && stale.has(h.i)) markRow(h.i);
    lightHit(h);
    if (scroll) {
      onlyMoved();
      const target = hitLit[0] || rowEl(h.i);
      if (target && !target.closest("[hidden]")) toMiddle(target, false);
    }
  }
  findCount();
}

function markNames() {
  const tr = trEl();
  for (const el of tr.querySelectorAll(".sv-speaker .sv-hit")) el.classList.remove("sv-hit", "is-on");
  for (const h of hits) {
    if (h.hi >= 0) continue;
    const row = rowEl(h.i);
    const btn = row && row.querySelector(".sv-speaker:not(.sv-lent)");
    if (!btn) continue;
    const name = btn.querySelector("[data-at]") || btn.firstElementChild;
    if (name) name.classList.add("sv-hit");
  }
}

function stepHit(d) {
  if (!hits.length) return;
  const n = hits.length;
  const k = hitAt < 0 ? (d > 0 ? 0 : n - 1) : (hitAt + d + n) % n;
  seek(hitTimes[k], false);
  goHit(k);
}

// The playhead moved on: the current match becomes the one it has passed,
// without scrolling, so that a match the reader stepped to stays current
// until playback passes another.
function followHit(t, jump) {
  if (!hits.length) return;
  const k = lastHitAt(t);
  if (k === passed && !jump) return;
  passed = k;
  goHit(k < 0 ? 0 : k, false);
}

function findCount() {
  const f = current();
  const sought = !!query || !!who;
  const box = document.getElementById("find-box");
  document.getElementById("find-n").textContent = sought ? (hits.length ? hitAt + 1 : 0) + "/" + hits.length : "";
  box.classList.toggle("has-query", sought);
  showWho(f);
  showOnly(f);
  document.getElementById("find-prev").disabled = hits.length < 2;
  document.getElementById("find-next").disabled = hits.length < 2;
  if (ticksStale || !litTick()) drawTicks(f);
}

// Lights the current match's tick; false when it has none drawn.
function litTick() {
  const lane = document.getElementById("ticks");
  const was = lane.querySelector(".sv-tick.is-on");
  if (was) was.classList.remove("is-on");
  if (hitAt < 0) return true;
  const tick = lane.querySelector('[data-k="' + hitAt + '"]');
  if (tick) tick.classList.add("is-on");
  return !!tick;
}

function drawTicks(f) {
  ticksStale = false;
  const lane = document.getElementById("ticks");
  const strip = document.getElementById("strip");
  let html = "";
  const d = f && f.duration;
  if (d > 0 && (query || who)) {
    const width = laneWidth || 2000;
    const taken = new Set();
    for (let k = 0; k < hitTimes.length; k++) {
      // At most one tick a pixel: a one-letter search in a long book has
      // thousands of matches.
      const px = Math.round((hitTimes[k] / d) * width);
      if (taken.has(px) && k !== hitAt) continue;
      taken.add(px);
      html += '<span class="sv-tick' + (k === hitAt ? " is-on" : "") + '" data-k="' + k + '" style="left:' +
        ((hitTimes[k] / d) * 100).toFixed(3) + '%"></span>';
    }
  }
  lane.innerHTML = html;
  strip.classList.toggle("has-ticks", html !== "");
}

function showWho(f) {
  const btn = document.getElementById("find-who");
  const box = document.getElementById("find-box");
  if (!who || !f) {
    btn.hidden = true;
    btn.textContent = "";
    box.classList.remove("has-who");
  } else {
    const name = nameOf(f, who);
    const label = t("find.who_remove", { name });
    btn.innerHTML = markHtml(who) + '<span class="sv-who-name">' + esc(name) + "</span>" + ICON.x;
    btn.title = label;
    btn.setAttribute("aria-label", label);
    btn.hidden = false;
    box.classList.add("has-who");
  }
  for (const chip of document.querySelectorAll("#chips .sv-chip")) {
    chip.setAttribute("aria-pressed", String(!!who && Number(chip.dataset.s) === who));
  }
}

function showOnly(f) {
  const sought = !!query || !!who;
  if (!sought && only) {
    only = false;
    onlyBack = null;
  }
  const sw = document.getElementById("only");
  document.getElementById("only-track").hidden = !(sought && f && modeOf(f) === "review");
  sw.setAttribute("aria-pressed", String(only));
  sw.title = t(only ? "find.only_all" : "find.only_show");
}

function findWho(f, n) {
  who = who === n ? 0 : n;
  runFind(true);
  if (who) findField().focus({ preventScroll: true });
}

// The rows Only matches shows: those with a match, and with a speaker found
// and nothing typed, every row of theirs.
function shownRows(f) {
  const show = new Set();
  for (const h of hits) if (h.hi >= 0) show.add(h.i);
  if (who && !query) f.segments.forEach((s, i) => { if (s.speaker === who) show.add(i); });
  return show;
}

function applyOnly(f) {
  const tr = trEl();
  for (const el of tr.querySelectorAll(".sv-lent, .sv-only-none")) el.remove();
  const on = only && (!!query || !!who);
  const n = f.segments.length;
  if (!on) {
    if (!tr.classList.contains("is-only")) return;
    tr.classList.remove("is-only");
    for (let i = 0; i < n; i++) {
      const row = rowEl(i);
      if (!row) continue;
      row.hidden = false;
      row.classList.remove("sv-from", "sv-to", "sv-lead", "sv-gap");
    }
    return;
  }
  tr.classList.add("is-only");
  const show = shownRows(f);
  const turns = spkShown(f);
  let first = true;
  for (let i = 0; i < n; i++) {
    const row = rowEl(i);
    if (!row) continue;
    const on = show.has(i);
    const from = on && !show.has(i - 1);
    row.hidden = !on;
    row.classList.toggle("sv-from", from);
    row.classList.toggle("sv-to", on && !show.has(i + 1));
    row.classList.toggle("sv-lead", from && first);
    row.classList.toggle("sv-gap", from && !first);
    if (from) first = false;
    // A run that starts inside a turn borrows the turn's name.
    if (from && turns && segHasSpeaker(f.segments[i]) && !row.querySelector(".sv-speaker")) {
      let start = i;
      while (start > 0 && f.segments[start - 1].speaker === f.segments[i].speaker) start--;
      const box = document.createElement("div");
      box.innerHTML = nameBtn(f, start);
      const name = box.firstElementChild;
      if (name) {
        name.classList.add("sv-lent");
        row.querySelector(".sv-seg-text").prepend(name);
      }
    }
  }
  if (!show.size) tr.insertAdjacentHTML("afterbegin", '<p class="sv-only-none sv-small">' + esc(t("find.only_none")) + "</p>");
}

function toggleOnly() {
  const f = current();
  if (!f || trFile !== f || !(query || who)) return;
  const tr = trEl();
  const top = tr.getBoundingClientRect().top;
  if (!only) {
    const hit = hitAt >= 0 ? rowEl(hits[hitAt].i) : null;
    const row = hit && inSight(hit) ? hit : curSeg && inSight(curSeg) ? curSeg : null;
    const place = placeOf(row);
    const show = shownRows(f);
    onlyBack = place ? { place, follow: playing && !!curSeg && inSight(curSeg) } : null;
    let target = -1;
    if (place) {
      const i = at(f.segments, place.t);
      if (show.has(i)) {
        target = i;
      } else {
        const seen = placeOf(null, (j) => show.has(j));
        if (seen) target = at(f.segments, seen.t);
        else {
          const after = Array.from(show).filter((j) => j > i).sort((a, b) => a - b);
          target = after.length ? after[0] : show.size ? Math.max(...show) : -1;
        }
      }
    }
    only = true;
    applyOnly(f);
    const el = rowEl(target);
    if (el && !el.hidden) tr.scrollTop += el.getBoundingClientRect().top - Math.max(place.y, top);
  } else {
    const back = onlyBack;
    const keep = back ? null : placeOf(curSeg && inSight(curSeg) ? curSeg : null);
    only = false;
    onlyBack = null;
    applyOnly(f);
    if (back && back.follow && curSeg && curSeg.isConnected) {
      tr.scrollTop += curSeg.getBoundingClientRect().top - back.place.y;
    } else {
      toPlace(f, back ? back.place : keep);
    }
  }
  findCount();
  nowBtn();
}

// The reader moved: there is no place to return to when Only matches goes.
function onlyMoved() {
  onlyBack = null;
}

function clearFind() {
  who = 0;
  findField().value = "";
  query = "";
  hits = [];
  hitTimes = [];
  hitAt = -1;
  passed = -1;
  only = false;
  onlyBack = null;
  ticksStale = true;
  // Run again over the rows drawn, so that every mark goes and hidden rows
  // come back.
  runFind(false);
}

function openFind() {
  const box = document.getElementById("find-box");
  if (viewName() !== "work" || about || box.hidden || !box.offsetParent) return;
  const field = findField();
  field.focus();
  field.select();
}

(function wireFind() {
  const field = findField();
  if (!field) return;
  field.addEventListener("input", () => runFind(true));
  field.addEventListener("keydown", (e) => {
    if (e.isComposing) return;
    if (e.key === "Enter") {
      e.preventDefault();
      e.stopPropagation();
      stepHit(e.shiftKey ? -1 : 1);
    } else if (e.key === "Escape") {
      // Back with the page, where Space plays again; the page's own Escape
      // (leaving the file) does not see this one.
      e.preventDefault();
      e.stopPropagation();
      clearFind();
      field.blur();
    } else if (e.key === "Backspace" && !field.value && who) {
      e.preventDefault();
      who = 0;
      runFind(true);
    }
  });
  document.getElementById("find-prev").addEventListener("click", () => stepHit(-1));
  document.getElementById("find-next").addEventListener("click", () => stepHit(1));
  document.getElementById("find-clear").addEventListener("click", () => {
    clearFind();
    field.blur();
  });
  document.getElementById("find-who").addEventListener("click", () => {
    who = 0;
    runFind(true);
    field.focus({ preventScroll: true });
  });
  document.getElementById("only").addEventListener("click", () => toggleOnly());
  const lane = document.getElementById("ticks");
  lane.addEventListener("click", (e) => {
    const r = lane.getBoundingClientRect();
    const f = current();
    if (!f || !f.duration || r.width <= 0) return;
    let best = -1;
    let gap = 16;
    for (const tick of lane.children) {
      const k = Number(tick.dataset.k);
      const x = r.left + (hitTimes[k] / f.duration) * r.width;
      const dx = Math.abs(x - e.clientX);
      if (dx < gap) {
        gap = dx;
        best = k;
      }
    }
    if (best < 0) return;
    seek(hitTimes[best], false);
    goHit(best);
  });
  new ResizeObserver((entries) => {
    const w = Math.round(entries[entries.length - 1].contentRect.width);
    if (w === laneWidth) return;
    laneWidth = w;
    if (query || who) drawTicks(current());
  }).observe(lane);
  // The reader moving ends Only matches' way back.
  const tr = trEl();
  for (const type of ["wheel", "pointerdown", "touchmove"]) tr.addEventListener(type, onlyMoved, { passive: true });
  const SCROLL_KEYS = new Set(["PageUp", "PageDown", "ArrowUp", "ArrowDown", "Home", "End", " "]);
  document.addEventListener("keydown", (e) => {
    if (!SCROLL_KEYS.has(e.key)) return;
    const el = e.target;
    if (el && el.closest && el.closest("button, input, textarea, select, [contenteditable]")) return;
    onlyMoved();
  }, true);
})();

// ==== end of find ====

// ==== speakers ====
// Reads st, prefs, dl, files, playId, menuFor and Find's query, who, hits
// and hitAt; changes its own spkBusy, spkFor, spkDl, spkFailTold and barFor.
// Who said what. A segment's `speaker` is a number from 1 (the speaker model
// numbers voices by their first word); a change of speaker ends a sentence,
// so a turn is one speaker's segments in a row. Names belong to the
// transcript: no voice is remembered between recordings.

// The speaker model tells at most this many voices apart; colours repeat past it.
const SPEAKERS = 8;
// A sentence's own end: a closing mark, then any closing quotes or brackets.
const ENDS = /[.?!…]["'”’)\]]*$/;
// The longest sentence a rejoin makes, the same bound the speech pipeline keeps.
const JOIN_MAX = 30;

// "" | "downloading" (the speaker model) | "finding" (a transcript's speakers)
let spkBusy = "";
// The file whose Speakers button asked for the model: found once it is here.
let spkFor = null;

function spkEl(id) { return document.getElementById(id); }

function slotOf(n) { return (((n - 1) % SPEAKERS) + SPEAKERS) % SPEAKERS + 1; }
function spkColor(n) { return `var(--speaker-${slotOf(n)})`; }

function markHtml(n) {
  const s = slotOf(n);
  return `<span class="sv-mark${s > 4 ? " is-sq" : ""}" style="--mark: var(--speaker-${s})" aria-hidden="true"></span>`;
}

function present(f) {
  const seen = new Set();
  for (const s of f.segments) if (s.speaker != null) seen.add(s.speaker);
  return [...seen];
}

function hasSpeaker(f) { return f.segments.some((s) => s.speaker != null); }

// One voice counts as much as eight: the model may have heard two as one.
function spkShown(f) { return !!f && !f.hidden && hasSpeaker(f); }
const turnsShown = spkShown;

function nameOf(f, n) {
  const v = ((f.names && f.names[n - 1]) || "").trim();
  return v || t("speakers.default", { n: n });
}

// The names the saved formats get: null when the text is to name no speakers.
function namesSaved(f) {
  if (spkShown(f) || (!f.hidden && f.diarizer)) return f.names ? f.names.slice() : [];
  return null;
}

function turnAt(f, i, alone) {
  const segs = f.segments, s = segs[i].speaker;
  let to = i;
  if (!alone) while (to + 1 < segs.length && segs[to + 1].speaker === s) to++;
  return { from: i, to, s, start: segs[i].start, end: segs[to].end };
}

// The segments as the native side reads them, without what the page keeps on them.
function plainSegs(segs) {
  return segs.map((s) => ({ start: s.start, end: s.end, text: s.text, words: s.words, speaker: s.speaker == null ? null : s.speaker }));
}

function speakerOffered() { return !!(st && st.diarizer); }
function diarizerHere() { return !!(st && st.diarizer && st.diarizer.have); }

// The speaker model was taken from its folder while the window was open:
// the status is asked for again, so that the switch and the Speakers button
// show it missing as when it was never there, and the user is told once.
async function speakerModelGone() {
  await rescanModels();
  if (!diarizerHere()) toast(t("speakers.no_model"), { warn: true });
}

// The speaker model as the models folder holds it now: one copied there
// while the window was open is used, without asking to download it.
async function diarizerFound() {
  if (diarizerHere()) return true;
  await rescanModels();
  return diarizerHere();
}

function nameBtn(f, i) {
  const n = f.segments[i].speaker, name = nameOf(f, n) + ":";
  return `<button type="button" class="sv-speaker" data-turn="${i}" aria-haspopup="menu" aria-expanded="false" aria-label="${esc(t("speakers.name_label", { name: nameOf(f, n) }))}"><span data-at="0" data-end="${name.length}">${esc(name)}</span></button>`;
}

function dotBtn(f, i) {
  const label = esc(t("speakers.name_label", { name: nameOf(f, f.segments[i].speaker) }));
  return `<button type="button" class="sv-sdot" tabindex="-1" data-seg="${i}" aria-haspopup="menu" aria-expanded="false" aria-label="${label}" title="${label}"></button>`;
}

// ---- the Speakers button, the legend and the ready screen's switch

function spkMenu(f) { return !spkBusy && !f.hidden && hasSpeaker(f); }

function updateSpeakers(f, review) {
  const b = spkEl("spk"), chips = spkEl("chips");
  if (!b || !chips) return;
  const mode = f ? modeOf(f) : "";
  if (review === undefined) review = mode === "review";
  const running = !!f && !review && mode === "running";
  const offered = !!f && speakerOffered() && (running || (review && f.segments.length > 0));
  b.hidden = !offered;
  let pressed = false;
  if (offered) {
    const menu = review && spkMenu(f);
    if (running) {
      pressed = !!(f.diarizing || f.findAfter);
      b.title = t(f.diarizing ? "speakers.stop" : "speakers.show");
    } else if (!menu) {
      const some = hasSpeaker(f);
      pressed = !f.hidden && (some || !!spkBusy);
      b.title = t(some ? "speakers.show" : "speakers.find");
    }
    // While the speaker model downloads, a press opens what the download
    // is doing (a failure's words, the worker's next try) with its Cancel.
    const waiting = spkBusy === "downloading";
    const open = String(typeof menuFor !== "undefined" && menuFor === b);
    if (menu) {
      b.removeAttribute("aria-pressed");
      b.removeAttribute("title");
      b.setAttribute("aria-haspopup", "menu");
      b.setAttribute("aria-expanded", open);
    } else {
      if (waiting) {
        b.setAttribute("aria-haspopup", "menu");
        b.setAttribute("aria-expanded", open);
      } else {
        b.removeAttribute("aria-haspopup");
        b.removeAttribute("aria-expanded");
      }
      b.setAttribute("aria-pressed", String(pressed));
    }
    if (spkBusy) b.title = waiting ? spkDownloadLine() : t("speakers.finding");
    // Busy, the button turns a spinner where its check mark would stand: a
    // check would say the speakers are there already.
    const mark = spkBusy ? '<span class="sv-spin" aria-hidden="true"></span>' : pressed ? ICON.check : "";
    b.innerHTML = mark + `<span>${esc(t("speakers.switch"))}</span>` + (menu ? ICON.down : "");
    b.classList.toggle("is-busy", !!spkBusy);
    b.setAttribute("aria-busy", String(!!spkBusy));
  }
  const legend = offered && review && spkShown(f) && !!prefs.names;
  chips.hidden = !legend;
  chips.innerHTML = legend ? chipsHtml(f) : "";
  placeFind();
  const line = spkEl("spk-line");
  if (line) line.hidden = chips.hidden && !line.querySelector("#find-row");
}

function chipsHtml(f) {
  const ps = present(f);
  const chip = (n) => {
    const name = nameOf(f, n);
    return `<button type="button" class="sv-chip" data-s="${n}" aria-pressed="${who === n}" title="${esc(t("speakers.chip_tip"))}" aria-label="${esc(t("speakers.chip_label", { name: name }))}">${markHtml(n)}<span>${esc(name)}</span></button>`;
  };
  if (ps.length < SPEAKERS) return ps.map(chip).join("");
  // The information button never wraps alone: it keeps the last name beside it.
  const limit = esc(t("speakers.limit", { n: SPEAKERS }));
  return ps.slice(0, -1).map(chip).join("") +
    `<span class="sv-chip-end">${chip(ps[ps.length - 1])}<button type="button" class="sv-limit" title="${limit}" aria-label="${limit}" aria-haspopup="dialog">${ICON.info}</button></span>`;
}

function updateReadySpk() {
  const line = spkEl("ready-spk-line"), b = spkEl("ready-spk");
  if (!line || !b) return;
  line.hidden = !speakerOffered();
  // Without the model the switch shows off, whatever the preference says.
  const downloading = spkBusy === "downloading";
  const on = !!(prefs && prefs.speakers) && (diarizerHere() || downloading);
  b.setAttribute("aria-pressed", String(on));
  // While the model downloads for it, the switch says so (Manage models has
  // its Cancel); a switch turned off waits for nothing.
  b.classList.toggle("is-busy", on && downloading);
  b.setAttribute("aria-busy", String(on && downloading));
  b.title = t("ready.speakers_tip");
}

function askDiarizer(from) {
  const bytes = st && st.diarizer ? st.diarizer.bytes : 0;
  return ask(t("speakers.ask_title"), t("speakers.ask_about", { mb: Math.round(bytes / 1e6), n: SPEAKERS }),
    t("speakers.download"), from, { safe: true });
}

// Starts the speaker model's download for `f` (or for new transcriptions).
async function startDiarizerDownload(f) {
  const was = spkBusy;
  spkBusy = "downloading";
  spkFor = f;
  try {
    await invoke("download_diarizer");
    return true;
  } catch (e) {
    spkBusy = was;
    spkFor = null;
    toastErr(e);
    return false;
  }
}

async function toggleReadySpk() {
  if (!st) return;
  const b = spkEl("ready-spk");
  const want = b.getAttribute("aria-pressed") !== "true";
  if (want && spkBusy !== "downloading" && !(await diarizerFound())) {
    if (!(await askDiarizer(b)) || !(await startDiarizerDownload(null))) {
      updateReadySpk();
      return;
    }
  }
  // Off is off: a download the switch started, which nothing else waits
  // for (no transcript asked for its speakers), ends with it rather than
  // go on retrying unseen.
  if (!want && spkBusy === "downloading" && !spkFor) invoke("cancel_download").catch(toastErr);
  setPref("speakers", want);
  updateReadySpk();
}

// The speaker model's download in one line: how far it came, or why it
// stopped and that the worker tries again.
function spkDownloadLine() {
  return st && st.diarizer ? speakerDownloadLine(st.diarizer) : t("download.title_speakers");
}

// What the speaker model's download is doing, with its Cancel: the Speakers
// button's menu while the download keeps the button busy.
function spkDownloadMenu(anchor, keys) {
  const html = `<p class="sv-menu-head">${esc(t("download.title_speakers"))}<small id="spk-dl-line">${esc(spkDownloadLine())}</small></p>` +
    `<hr class="sv-sep"><button type="button" role="menuitem" class="sv-mi" data-act="cancel">${esc(t("download.cancel"))}</button>`;
  openMenu(anchor, keys, html, "right", (m) => {
    m.onclick = (e) => {
      const b = e.target.closest("button");
      if (!b || b.dataset.act !== "cancel") return;
      closeMenu();
      invoke("cancel_download").catch(toastErr);
    };
  });
}

// The open download menu follows the download's events.
function updateSpkDownloadMenu() {
  const line = document.getElementById("spk-dl-line");
  if (line) line.textContent = spkDownloadLine();
}

// The Speakers button of the file screen.
async function pressSpeakers(keys) {
  const f = current();
  if (!f) return;
  if (spkBusy === "downloading") return spkDownloadMenu(spkEl("spk"), keys);
  if (spkBusy) return;
  const mode = modeOf(f), b = spkEl("spk");
  if (mode === "running") return spkWhileRunning(f);
  if (mode !== "review") return;
  if (spkMenu(f)) return speakersMenu(f, b, keys);
  if (hasSpeaker(f) && f.hidden) {
    f.hidden = false;
    spkChanged(f);
    return;
  }
  if (!(await diarizerFound())) {
    if (await askDiarizer(b)) await startDiarizerDownload(f);
    redrawShown();
    return;
  }
  findSpeakers(f);
}

function speakersMenu(f, anchor, keys) {
  const items = present(f).map((n) => {
    const name = nameOf(f, n);
    return `<button type="button" role="menuitemradio" class="sv-mi sv-radio" data-s="${n}" aria-checked="${who === n}" aria-label="${esc(t("speakers.chip_label", { name: name }))}"><span class="sv-radio-dot" aria-hidden="true"></span>${markHtml(n)}<span>${esc(name)}</span></button>`;
  }).join("");
  const full = present(f).length >= SPEAKERS ? `<p class="sv-mi-note">${esc(t("speakers.limit_about", { n: SPEAKERS }))}</p>` : "";
  const html = `<button type="button" role="menuitem" class="sv-mi" data-act="hide">${esc(t("speakers.hide"))}</button>` +
    `<hr class="sv-sep">${items}${full}<hr class="sv-sep">` +
    checkHtml("names", t("speakers.names"));
  openMenu(anchor, keys, html, "right", (m) => {
    m.onclick = (e) => {
      const b = e.target.closest("button");
      if (!b) return;
      if (b.dataset.act === "hide") {
        closeMenu();
        f.hidden = true;
        spkChanged(f);
      } else if (b.dataset.s) {
        closeMenu();
        findWho(f, Number(b.dataset.s));
      }
    };
    m.onchange = (e) => {
      const c = e.target.closest("[data-pref]");
      if (!c) return;
      setPref(c.dataset.pref, c.checked);
      spkRefresh(f);
    };
  });
}

function limitInfo(anchor, keys) {
  const title = t("speakers.limit", { n: SPEAKERS });
  openMenu(anchor, keys, `<p class="sv-menu-head">${esc(title)}</p><p class="sv-mi-note">${esc(t("speakers.limit_about", { n: SPEAKERS }))}</p>`, "", (m) => {
    m.setAttribute("role", "dialog");
    m.setAttribute("aria-label", title);
    m.onclick = null;
  });
}

// Draws the file shown again, whatever its mode.
function redrawShown() {
  const f = current();
  if (!f || viewName() !== "work") return;
  if (modeOf(f) === "review") spkRefresh(f);
  else updateSpeakers(f, false);
}

// The speaker model's download as its last event told it (Manage models
// shows it while it runs), and whether its failures have been told since
// bytes last came.
let spkDl = null;
let spkFailTold = false;

// Every `download` event of the speaker model.
async function diarizerDownload(s) {
  if (dl && dl.speakers) return setupSpeakersEvent(s);
  if (!downloadEnds(s)) {
    spkBusy = "downloading";
    spkDl = s;
    if (s.step === "failed") {
      // The worker tries again by itself: said once for a run of failures,
      // never over another toast the user may still be reading.
      if (!spkFailTold && s.problem) toastErr(s.problem, { aside: "speakers-failed" });
      spkFailTold = true;
    } else {
      spkFailTold = false;
      if (s.total > 0) toast(t("speakers.downloading", { pct: percent(s.got / s.total) }), { going: true, aside: "speakers-progress" });
    }
    const f = current();
    if (f && viewName() === "work") updateSpeakers(f);
    updateSpkDownloadMenu();
    updateReadySpk();
    if (manageOpen()) renderManage();
    return;
  }
  // The download's menu goes with the download.
  if (menuFor === spkEl("spk")) closeMenu();
  spkBusy = "";
  spkDl = null;
  spkFailTold = false;
  dropAside("speakers-progress");
  dropAside("speakers-failed");
  const asked = spkFor;
  spkFor = null;
  await refresh();
  if (manageOpen()) renderManage();
  if (s.step === "done") {
    toast(t("speakers.ready"), { aside: "speakers-done" });
    updateReadySpk();
    const f = current();
    if (asked && f === asked && viewName() === "work" && modeOf(f) === "review" && !hasSpeaker(f)) {
      f.findAfter = false;
      findSpeakers(f);
    } else redrawShown();
    return;
  }
  if (s.step === "failed" && s.problem) toastErr(s.problem, { aside: "speakers-failed" });
  updateReadySpk();
  redrawShown();
}

// ---- finding the speakers of a finished transcript

async function findSpeakers(f) {
  if (!f.recentId || spkBusy) {
    spkRefresh(f);
    return;
  }
  spkBusy = "finding";
  let failed = null;
  manageRunning();
  if (playId === f.id) pausePlayback();
  f.finding = { done: 0, closed: [], open: [], t0: null, d0: 0 };
  if (f === current()) updateSpeakers(f);
  showFinding(f);
  try {
    const r = await invoke("find_speakers", { id: f.recentId });
    f.segments = r.segments;
    f.stretches = r.stretches || [];
    f.diarizer = r.diarizer || "";
    f.names = [];
    f.hidden = false;
  } catch (e) {
    failed = e;
  }
  f.finding = null;
  spkBusy = "";
  manageRunning();
  showFinding(f);
  spkRefresh(f);
  if (!failed) return;
  // The model was here when last looked and is gone now: with the status
  // asked for again, the button offers to download it, as when it was
  // never there, instead of failing on every press.
  if (failed.key === "speakers.no_model" && (await rescanModels()) && !diarizerHere() && speakerOffered()) {
    if (await askDiarizer(spkEl("spk"))) await startDiarizerDownload(f);
    redrawShown();
    return;
  }
  toastErr(failed);
}

function onFinding(p) {
  const f = files.find((x) => x.recentId === p.recent && x.finding);
  if (!f) return;
  const fi = f.finding;
  if (fi.t0 == null) {
    // The reckoning starts after the recording was read.
    fi.t0 = performance.now() / 1000;
    fi.d0 = p.done;
  }
  fi.done = p.done;
  for (const x of p.closed || []) fi.closed.push(x);
  fi.open = p.open || [];
  // Drawn once per animation frame, however many events came in it.
  findingDue.add(f);
  if (!findingFrame) {
    findingFrame = requestAnimationFrame(() => {
      findingFrame = 0;
      const due = Array.from(findingDue);
      findingDue.clear();
      for (const g of due) if (g.finding) showFinding(g);
    });
  }
}
const findingDue = new Set();
let findingFrame = 0;

function showFinding(f) {
  if (f !== current() || viewName() !== "work" || modeOf(f) !== "review") return;
  drawBar(f);
  const fi = f.finding, wave = spkEl("wave"), wavebtn = spkEl("wavebtn"), prog = spkEl("prog"), pace = spkEl("pace");
  const finding = !!fi;
  for (const id of ["play", "time", "vol-box"]) spkEl(id).hidden = finding;
  prog.hidden = !finding;
  pace.hidden = !finding;
  if (finding) {
    const pct = percent(fi.done);
    spkEl("pct").textContent = pct + "%";
    prog.style.setProperty("--done", pct + "%");
    let left = "";
    if (fi.t0 != null && fi.done - fi.d0 >= 0.02) {
      const rate = (fi.done - fi.d0) / (performance.now() / 1000 - fi.t0);
      left = timeLeft((1 - fi.done) / rate);
    }
    prog.title = left;
    pace.textContent = t("speakers.finding");
    wavebtn.disabled = true;
    wavebtn.removeAttribute("aria-label");
    wave.setAttribute("role", "progressbar");
    wave.setAttribute("aria-label", t("speakers.finding"));
    wave.setAttribute("aria-valuemin", "0");
    wave.setAttribute("aria-valuemax", "100");
    wave.setAttribute("aria-valuenow", String(pct));
    setHead(wave, fi.done);
  } else {
    prog.title = "";
    pace.textContent = "";
    wavebtn.disabled = !playable(f);
    wavebtn.setAttribute("aria-label", t("wave.jump"));
    for (const a of ["role", "aria-label", "aria-valuemin", "aria-valuemax", "aria-valuenow"]) wave.removeAttribute(a);
    setHead(wave, f.duration ? f.pos / f.duration : 0);
  }
}

// The Speakers button while the file is transcribed: this file alone.
async function spkWhileRunning(f) {
  closeMenu();
  if (f.diarizing || f.findAfter) {
    f.findAfter = false;
    if (f.diarizing) {
      f.diarizing = false;
      f.quiet = true;
      invoke("quiet", { id: f.id }).catch(() => {});
      for (const s of f.segments) s.speaker = null;
    }
  } else {
    if (!(await diarizerFound())) {
      if (!(await askDiarizer(spkEl("spk")))) return;
      if (!files.includes(f) || !busy(f)) return;
      if (spkBusy !== "downloading" && !(await startDiarizerDownload(f))) return;
    }
    f.findAfter = true;
  }
  if (f === current() && viewName() === "work" && modeOf(f) === "running") {
    updateSpeakers(f, false);
    drawBar(f);
    renderTranscript(f, "running");
  }
}

// ---- editing: Who's speaking, moving, naming, joining

function openWho(btn) {
  const f = current();
  if (!f || modeOf(f) !== "review") return;
  const alone = btn.classList.contains("sv-sdot");
  const row = Number(alone ? btn.dataset.seg : btn.dataset.turn);
  if (!f.segments[row]) return;
  const turn = turnAt(f, row, alone);
  const ps = present(f);
  const radios = ps.map((n) =>
    `<button type="button" role="menuitemradio" class="sv-mi sv-radio" data-s="${n}" aria-checked="${n === turn.s}"><span class="sv-radio-dot" aria-hidden="true"></span>${markHtml(n)}<span>${esc(nameOf(f, n))}</span></button>`).join("");
  const html = `<p class="sv-menu-head">${esc(t("speakers.who"))}<small>${esc(tc(turn.start, f))}–${esc(tc(turn.end, f))}</small></p>` +
    radios + `<hr class="sv-sep">` +
    `<button type="button" role="menuitem" class="sv-mi" data-act="rename">${esc(t("speakers.rename", { name: nameOf(f, turn.s) }))}</button>` +
    `<button type="button" role="menuitem" class="sv-mi" data-act="new"${ps.length >= SPEAKERS ? " disabled" : ""}>${esc(t("speakers.new"))}</button>`;
  openMenu(btn, true, html, "who", (m) => {
    m.setAttribute("aria-label", t("speakers.who"));
    m.onclick = (e) => {
      const b = e.target.closest("button");
      if (!b || b.disabled) return;
      if (b.dataset.act === "rename") {
        renameIn(m, f, turn.s);
        return;
      }
      const fresh = b.dataset.act === "new";
      const to = fresh ? freeSpeaker(f) : Number(b.dataset.s);
      closeMenu();
      if (!to || to === turn.s) return;
      const said = t("speakers.moved", { name: fresh ? t("speakers.default", { n: to }) : nameOf(f, to) });
      edit(f, () => moveTurn(f, turn, to, fresh), said, row);
    };
  });
  const checked = spkEl("menu").querySelector('[aria-checked="true"]');
  if (checked) checked.focus({ preventScroll: true });
}

// The lowest number no segment uses, so that no two speakers share a colour.
function freeSpeaker(f) {
  const used = new Set(present(f));
  for (let n = 1; n <= SPEAKERS; n++) if (!used.has(n)) return n;
  return 0;
}

function moveTurn(f, turn, to, fresh) {
  // A name left from an earlier speaker of that number goes.
  if (fresh && f.names && f.names.length >= to) setName(f, to, "");
  for (let i = turn.from; i <= turn.to; i++) f.segments[i].speaker = to;
  f.stretches = moveStretches(f.stretches || [], turn.s, to, turn.start, turn.end);
  return rejoin(f, turn.from, turn.to);
}

// The old speaker's stretches within [a, b] go to `to`, cut at a and b.
function moveStretches(list, from, to, a, b) {
  const out = [];
  for (const x of list) {
    if (x.speaker !== from || x.end <= a || x.start >= b) {
      out.push(x);
      continue;
    }
    if (x.start < a) out.push({ start: x.start, end: a, speaker: from });
    out.push({ start: Math.max(x.start, a), end: Math.min(x.end, b), speaker: to });
    if (x.end > b) out.push({ start: b, end: x.end, speaker: from });
  }
  return out;
}

// Joins back, around the rows just changed, sentences that a change of
// speaker had cut and that have one speaker on both sides again.
function rejoin(f, from, to) {
  const segs = f.segments;
  let i = Math.max(0, from - 1), last = Math.min(to + 1, segs.length - 1), rec = null;
  while (i < last) {
    const a = segs[i], b = segs[i + 1];
    if (a.speaker != null && b.speaker === a.speaker && !ENDS.test(a.text.trim()) && b.end - a.start <= JOIN_MAX) {
      if (!rec || rec.at !== i) rec = { at: i, words: a.words.length, speaker: a.speaker };
      segs.splice(i, 2, Object.assign({}, a, { end: b.end, text: a.text + " " + b.text, words: a.words.concat(b.words) }));
      last--;
    } else i++;
  }
  return rec;
}

function setName(f, n, name) {
  const names = (f.names || []).slice();
  while (names.length < n) names.push("");
  names[n - 1] = name;
  f.names = names;
}

function joinee(f, s, v) {
  const low = v.trim().toLowerCase();
  if (!low) return 0;
  for (const n of present(f)) if (n !== s && nameOf(f, n).toLowerCase() === low) return n;
  return 0;
}

function rename(f, s, v) {
  v = v.trim();
  if (!v || v === nameOf(f, s)) return;
  const other = joinee(f, s, v);
  if (!other) {
    edit(f, () => { setName(f, s, v); return null; }, "", null);
    return;
  }
  edit(f, () => {
    let first = -1, last = -1;
    f.segments.forEach((g, i) => {
      if (g.speaker !== s) return;
      g.speaker = other;
      if (first < 0) first = i;
      last = i;
    });
    f.stretches = (f.stretches || []).map((x) => (x.speaker === s ? { start: x.start, end: x.end, speaker: other } : x));
    return first < 0 ? null : rejoin(f, first, last);
  }, t("speakers.joined", { name: nameOf(f, other) }), null);
}

// Turns the open menu into the rename field.
function renameIn(m, f, s) {
  const title = t("speakers.rename_title", { name: nameOf(f, s) });
  m.onclick = null;
  m.setAttribute("role", "dialog");
  m.setAttribute("aria-label", title);
  m.innerHTML = `<p class="sv-menu-head">${esc(title)}</p>` +
    `<input class="sv-field" type="text" aria-label="${esc(t("speakers.name"))}" autocomplete="off" spellcheck="false" value="${esc(nameOf(f, s))}">` +
    `<p class="sv-joins" aria-live="polite"></p>`;
  const input = m.querySelector("input"), line = m.querySelector(".sv-joins");
  input.addEventListener("input", () => {
    const o = joinee(f, s, input.value);
    line.textContent = o ? t("speakers.joins", { name: nameOf(f, o) }) : "";
  });
  input.addEventListener("keydown", (e) => {
    if (e.key !== "Enter" || e.isComposing) return;
    e.preventDefault();
    const v = input.value;
    closeMenu();
    rename(f, s, v);
  });
  input.focus({ preventScroll: true });
  input.select();
}

function edit(f, change, said, row) {
  const undo = { segs: f.segments.map((s) => Object.assign({}, s)), names: (f.names || []).slice(), stretches: f.stretches || [] };
  const joined = change();
  spkChanged(f, row == null ? null : joined ? joined.at : row, joined);
  if (!said) return;
  toast(said, {
    undo: () => {
      f.segments = undo.segs.map((s) => Object.assign({}, s));
      f.names = undo.names.slice();
      f.stretches = undo.stretches;
      spkChanged(f, null, null);
    },
  });
}

function spkChanged(f, row, joined) {
  spkRefresh(f, row, joined);
  if (!f.recentId) return;
  invoke("set_speakers", {
    id: f.recentId, segments: plainSegs(f.segments), names: f.names || [], stretches: f.stretches || [], hidden: !!f.hidden,
  }).catch(toastErr);
}

// Draws the file again with the reader's place kept.
function spkRefresh(f, row, joined) {
  if (!f || f !== current() || viewName() !== "work" || modeOf(f) !== "review") return;
  const place = placeOf(row == null ? null : rowEl(row));
  const k = hitAt;
  const was = joined ? rowTops() : null;
  updateSpeakers(f, true);
  drawBar(f);
  renderTranscript(f, "review");
  showTime(f.pos, false);
  if (query || who) {
    runFind(false);
    if (k >= 0 && k < hits.length) goHit(k, false);
  }
  // The row returns to its place, not a pixel offset: names coming or going
  // change the heights of the rows above it.
  if (place) toPlace(f, place);
  if (joined) closeUp(was, joined);
}

function transcriptRows() { return rowEls(); }

function rowTops() {
  const tops = new Map();
  for (const r of transcriptRows()) if (!r.hidden && inSight(r)) tops.set(r.dataset.t, r.getBoundingClientRect().top);
  return tops;
}

// After a join moves rows: slides the rows in sight from their tops before
// (was) to where they stand now, and lights the words that joined a row
// (joined: the row's time, its speaker and the first word that joined).
function closeUp(was, joined) {
  if (matchMedia("(prefers-reduced-motion: reduce)").matches) return;
  for (const r of transcriptRows()) {
    const y0 = was.get(r.dataset.t);
    if (y0 === undefined) continue;
    const d = y0 - r.getBoundingClientRect().top;
    if (Math.abs(d) > 1) r.animate([{ transform: `translateY(${d}px)` }, { transform: "none" }], { duration: 150, easing: "ease-out" });
  }
  const row = rowEl(joined.at);
  if (!row) return;
  row.style.setProperty("--joined", spkColor(joined.speaker));
  const spans = [...row.querySelectorAll("[data-w]")].filter((s) => Number(s.dataset.w) >= joined.words);
  if (!spans.length) return;
  try {
    const range = document.createRange();
    range.setStartBefore(spans[0]);
    range.setEndAfter(spans[spans.length - 1]);
    const lit = document.createElement("span");
    lit.className = "sv-joined";
    range.surroundContents(lit);
  } catch {
    for (const s of spans) s.classList.add("sv-joined");
  }
}

// ---- the speaker bar: who talks when, over the waveform

function barShown(f) {
  if (!f) return false;
  const mode = modeOf(f);
  if (mode === "review") return !!f.finding || spkShown(f);
  if (mode === "running") return !!f.diarizing;
  return false;
}

// The file whose turns the bar holds.
let barFor = null;

function barWidth() {
  const bar = spkEl("spk-bar");
  return bar ? Math.max(1, Math.floor(bar.clientWidth)) : 0;
}

// px: the bar's width when the caller measured it already.
function drawBar(f, px = barWidth()) {
  const bar = spkEl("spk-bar"), strip = spkEl("strip");
  if (!bar || !strip) return;
  const shown = barShown(f);
  // A bar that shows only now is measured as it shows.
  if (shown && !strip.classList.contains("spk")) {
    strip.classList.add("spk");
    px = barWidth();
  }
  strip.classList.toggle("spk", shown);
  // Hidden, the bar keeps what it drew as it fades out, but only over its
  // own file: another file's turns never show, not even fading.
  if (!shown) {
    if (barFor !== f) {
      bar.textContent = "";
      barFor = null;
    }
    return;
  }
  barFor = f;
  const dur = f.duration;
  if (!dur) {
    bar.textContent = "";
    return;
  }
  const per = dur / px;
  const limit = modeOf(f) === "running" ? f.done * dur : Infinity;
  const block = (x, w, slot) => `<i style="left:${x.toFixed(1)}px;width:${w.toFixed(1)}px;background:var(--speaker-bar-${slot})"></i>`;
  const blocks = [];
  if (who && !f.finding) {
    // Each of their turns hangs from the same line as its tick and the playhead.
    for (const s of f.segments) {
      if (s.speaker !== who || !(s.start < limit)) continue;
      const x0 = (s.start / dur) * px - 1.5, x1 = (Math.min(s.end, limit) / dur) * px;
      blocks.push(block(x0, Math.max(3, x1 - x0), slotOf(who)));
    }
  } else {
    const src = f.finding ? f.finding.closed.concat(f.finding.open)
      : f.segments.filter((s) => s.speaker != null).map((s) => ({ start: s.start, end: s.end, speaker: s.speaker }));
    const pix = pixels(barParts(src, limit), px, per, !f.finding);
    for (let x = 0; x < px;) {
      const slot = pix[x];
      let e = x + 1;
      while (e < px && pix[e] === slot) e++;
      if (slot) {
        const w = e - x;
        blocks.push(w > 3 ? block(x + 1, w - 2, slot) : block(x, w, slot));
      }
      x = e;
    }
  }
  setBlocks(bar, blocks);
}

// The bar's blocks, replaced from the first that differs: while a file is
// transcribed only its newest blocks change.
function setBlocks(bar, blocks) {
  const had = bar.svBlocks || [];
  let k = 0;
  if (bar.childElementCount === had.length) {
    while (k < had.length && k < blocks.length && had[k] === blocks[k]) k++;
  } else {
    bar.textContent = "";
  }
  while (bar.childElementCount > k) bar.lastElementChild.remove();
  if (k < blocks.length) bar.insertAdjacentHTML("beforeend", blocks.slice(k).join(""));
  bar.svBlocks = blocks;
}

// While rows arrive the bar is drawn again only when it can look different:
// new sentences, the progress past another pixel, another width or speaker.
let barLive = "";

function drawBarLive(f, px = barWidth()) {
  const key = [f.id, px, f.duration, f.segments.length, Math.floor(f.done * px), who, barShown(f)].join(" ");
  if (key === barLive && barFor === f) return;
  barLive = key;
  drawBar(f, px);
}

// The parts to draw: one line, held by whoever talks until they stop.
function barParts(stretches, upto) {
  const by = new Map();
  for (const x of stretches) {
    const b = Math.min(x.end, upto);
    if (!(b > x.start)) continue;
    if (!by.has(x.speaker)) by.set(x.speaker, []);
    by.get(x.speaker).push({ s: x.speaker, a: x.start, b });
  }
  const merged = [];
  for (const list of by.values()) {
    list.sort((p, q) => p.a - q.a);
    let cur = null;
    for (const p of list) {
      if (cur && p.a <= cur.b) cur.b = Math.max(cur.b, p.b);
      else merged.push((cur = Object.assign({}, p)));
    }
  }
  merged.sort((p, q) => p.a - q.a || p.b - q.b);
  const out = [];
  let holder = null;
  for (const p of merged) {
    if (holder && p.a < holder.b) {
      // A voice over the one talking gets no line of its own until they stop.
      if (p.b > holder.b) out.push((holder = { s: p.s, a: holder.b, b: p.b }));
    } else out.push((holder = p));
  }
  return out;
}

// Each pixel's slot (0 for none): whoever talks most of it; with `everyTurn`,
// a turn too short to win a pixel still gets the one at its middle.
function pixels(parts, px, per, everyTurn) {
  const W = SPEAKERS + 1, tot = new Float64Array(px * W);
  const clamp = (x) => Math.min(px - 1, Math.max(0, x));
  for (const p of parts) {
    const slot = slotOf(p.s);
    for (let x = clamp(Math.floor(p.a / per)), e = clamp(Math.floor(p.b / per)); x <= e; x++) {
      const ov = Math.min(p.b, (x + 1) * per) - Math.max(p.a, x * per);
      if (ov > 0) tot[x * W + slot] += ov;
    }
  }
  const out = new Uint8Array(px);
  for (let x = 0; x < px; x++) {
    let best = 0, most = 0;
    for (let s = 1; s < W; s++) if (tot[x * W + s] > most) { most = tot[x * W + s]; best = s; }
    out[x] = best;
  }
  if (everyTurn) {
    for (const p of parts) {
      const slot = slotOf(p.s);
      let won = false;
      for (let x = clamp(Math.floor(p.a / per)), e = clamp(Math.floor(p.b / per)); x <= e && !won; x++) won = out[x] === slot;
      if (!won) out[clamp(Math.floor((p.a + p.b) / 2 / per))] = slot;
    }
  }
  return out;
}

// ---- wiring

spkEl("spk")?.addEventListener("click", (e) => pressSpeakers(e.detail === 0));
spkEl("ready-spk")?.addEventListener("click", () => toggleReadySpk());
spkEl("chips")?.addEventListener("click", (e) => {
  const f = current();
  if (!f) return;
  const limit = e.target.closest(".sv-limit");
  if (limit) return limitInfo(limit, e.detail === 0);
  const chip = e.target.closest(".sv-chip");
  if (chip) findWho(f, Number(chip.dataset.s));
});
listen("finding", (e) => onFinding(e.payload));

// ==== end of speakers ====

// ==== copy and save ====
// Reads files and prefs; changes batchSave.
// The page never formats a transcript itself: copied and saved text come from
// the native transcript writers, the same as the command-line tool's output.

// The order of the Save as menu and of a folder's files.
const FORMATS = [
  { ext: "txt", label: "format.txt", timed: "format.txt_times", key: "S", shift: false },
  { ext: "srt", label: "format.srt", key: "S", shift: true },
  { ext: "vtt", label: "format.vtt" },
  { ext: "md", label: "format.md", timed: "format.md_times" },
  { ext: "json", label: "format.json" },
];

function saveEl(id) { return document.getElementById(id); }

function formatLabel(fm) { return t(prefs.times && fm.timed ? fm.timed : fm.label); }

function textOf(f, ext, times = prefs.times) {
  return invoke("text_of", {
    ext, name: f.name, duration: f.duration || 0, model: f.model || null, segments: plainSegs(f.segments),
    times: !!times, names: namesSaved(f), diarizer: f.diarizer || null,
  });
}

// A failure as one line of text, for a tooltip.
function failureText(e) {
  if (e && typeof e === "object" && "key" in e) return e.detail ? `${words(e)} (${e.detail})` : words(e);
  if (e instanceof Error) return e.message;
  return String(e);
}

async function writeClipboard(text) {
  if (navigator.clipboard && navigator.clipboard.writeText) return navigator.clipboard.writeText(text);
  // A web view that keeps the asynchronous clipboard from the page's scheme
  // still copies a selection.
  const area = document.createElement("textarea");
  area.value = text;
  area.setAttribute("readonly", "");
  area.style.cssText = "position:fixed;left:-9999px;top:0;opacity:0";
  document.body.append(area);
  area.select();
  const ok = document.execCommand("copy");
  area.remove();
  if (!ok) throw new Error("the clipboard refused the text");
}

async function copyText() {
  const f = current();
  if (!f || modeOf(f) !== "review" || !f.segments.length) return;
  try {
    // Plain text without times, whatever the preference says.
    await writeClipboard(await textOf(f, "txt", false));
    toast(t("copy.done"));
  } catch (e) {
    toast(t("copy.failed"), { err: true, detail: failureText(e) });
  }
}

async function save(ext) {
  if (shown() === "batch") return saveAll(ext);
  const f = current();
  if (shown() !== "work" || !f || modeOf(f) !== "review" || !f.segments.length) return;
  closeMenu();
  try {
    const text = await textOf(f, ext);
    const r = await invoke("save_text", { original: f.path, ext, text, nextTo: !!prefs.next_to_original });
    if (r) toast(t("save.saved", { name: nameInText(baseName(r.path)) }), { reveal: r.path });
  } catch (e) {
    toastErr(e);
  }
}

function savable(f) { return f.step === "done" && f.segments.length > 0; }

async function saveAll(kind) {
  closeMenu();
  let dir = null;
  if (kind === "folder") {
    dir = await picked("pick_folder");
    if (!dir) return;
  }
  // Files still to come are saved the same way as each finishes.
  batchSave = batchMembers().some(live) ? { kind, dir } : null;
  batchHead();
  const ready = batchMembers().filter(savable);
  if (ready.length) await saveTo(ready, kind, dir);
}

async function saveTo(list, kind, dir) {
  const exts = kind === "folder" ? FORMATS.map((fm) => fm.ext) : [kind];
  try {
    const exports = await Promise.all(list.flatMap((f) =>
      exts.map((ext) => textOf(f, ext).then((text) => ({ original: f.path, ext, text })))));
    const paths = await invoke("save_many", { dir, files: exports });
    if (!paths || !paths.length) return;
    const said = paths.length === 1 ? t("save.saved", { name: nameInText(baseName(paths[0])) }) : t("save.saved_files", { n: paths.length });
    toast(said, { reveal: paths[0] });
  } catch (e) {
    toastErr(e);
  }
}

function setPref(k, v) {
  prefs[k] = v;
  invoke("set_prefs", { prefs }).catch(toastErr);
}

function checkHtml(pref, text, note) {
  return `<label class="sv-check"><input type="checkbox" data-pref="${esc(pref)}"${prefs[pref] ? " checked" : ""}>` +
    `<span>${esc(text)}</span>${note ? `<small>${esc(note)}</small>` : ""}</label>`;
}

function saveMenu(anchor, keys) {
  const f = current();
  if (!f) return;
  const items = FORMATS.map((fm) =>
    `<button type="button" role="menuitem" class="sv-mi sv-mi-2" data-ext="${fm.ext}"><span class="sv-mi-text">` +
    `<span class="sv-mi-main">${esc(formatLabel(fm))}</span><span class="sv-mi-sub">${nameHtml(stemOf(f.name) + "." + fm.ext)}</span></span>` +
    (fm.key ? `<kbd class="sv-mi-key">${esc(kbd(fm.key, fm.shift))}</kbd>` : "") + `</button>`).join("");
  const html = items + `<hr class="sv-sep">` +
    checkHtml("next_to_original", t("save.next_to")) + checkHtml("times", t("save.times"));
  openMenu(anchor, keys, html, "right", (m) => {
    m.onclick = (e) => {
      const b = e.target.closest("[data-ext]");
      if (b) save(b.dataset.ext);
    };
    m.onchange = (e) => {
      const c = e.target.closest("[data-pref]");
      if (!c) return;
      setPref(c.dataset.pref, c.checked);
      // The .txt and .md labels follow the times at once; the menu stays open.
      for (const b of m.querySelectorAll("[data-ext]")) {
        b.querySelector(".sv-mi-main").textContent = formatLabel(FORMATS.find((fm) => fm.ext === b.dataset.ext));
      }
    };
  });
}

function saveAllMenu(anchor, keys) {
  const own = batchMembers();
  const n = own.filter(savable).length, later = own.filter(live).length;
  const note = (ext) => esc(later ? t("save_all.count_later", { n: n, ext: ext, later: later }) : t("save_all.count", { n: n, ext: ext }));
  const item = (kind, key, text) =>
    `<button type="button" role="menuitem" class="sv-mi sv-mi-2" data-kind="${kind}"><span class="sv-mi-text"><span class="sv-mi-main">${esc(t(key))}</span><span class="sv-mi-sub">${text}</span></span></button>`;
  const html = item("txt", "save_all.txt", note("txt")) + item("srt", "save_all.srt", note("srt")) +
    item("folder", "save_all.folder", esc(FORMATS.map((fm) => "." + fm.ext).join(" ")));
  openMenu(anchor, keys, html, "right", (m) => {
    m.onclick = (e) => {
      const b = e.target.closest("[data-kind]");
      if (b) saveAll(b.dataset.kind);
    };
  });
}

saveEl("copy")?.addEventListener("click", () => copyText());
saveEl("save-as")?.addEventListener("click", (e) => saveMenu(e.currentTarget, e.detail === 0));
saveEl("save-all")?.addEventListener("click", (e) => saveAllMenu(e.currentTarget, e.detail === 0));
saveEl("stop")?.addEventListener("click", (e) => {
  const f = current();
  if (!f) return;
  e.currentTarget.disabled = true;
  invoke("stop", { id: f.id }).catch(() => {});
});
saveEl("again")?.addEventListener("click", () => {
  const f = current();
  if (f) again(f);
});

// ==== end of copy and save ====

// ==== menus ====
// Reads about; changes only its own menuFor.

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

// What the menu bar's items do once they reach the page. Any question is
// answered no and Manage models closes first, as a new command would.
const MENU_SAVES = { "save-txt": "txt", "save-srt": "srt", "save-vtt": "vtt", "save-md": "md", "save-json": "json" };

function onMenu(id) {
  if (!pageUp()) return;
  callIf("closeAsk", false);
  if (!$("manage").hidden) callIf("closeManage");
  if (id === "add") callIf("chooseFiles");
  else if (id === "about") openAbout();
  else if (id === "find") {
    if (!about) callIf("openFind");
  } else if (id === "install-cli") installCli();
  else if (Object.prototype.hasOwnProperty.call(MENU_SAVES, id)) {
    // Saving belongs to a file's screen or the batch's, never to About.
    const v = shown();
    if (v === "work" || v === "batch") callIf("save", MENU_SAVES[id]);
  }
}

listen("menu", (e) => onMenu(e && e.payload));

// An empty answer means the password prompt was cancelled: nothing to say.
async function installCli() {
  try {
    const said = await invoke("install_cli");
    if (typeof said === "string" && said) toast(said);
  } catch (e) {
    toastErr(e);
  }
}

// ==== end of menus ====

// ==== toast ====
// Reads nothing shared; changes only its own toast timer and what waits.

let toastTimer = 0;

// One toast at a time: a new one replaces what shows, with its timer.
// Options: reveal (a path to show in the file manager), err, detail (the
// tooltip), undo (a function), going (something under way: no mark).
// A toast about work going on in the background (`aside`: a name for what
// it tells) never replaces one the user may still be reading, such as a
// save's confirmation: it waits until that one hides, the latest of its kind
// replacing an earlier one waiting.
let toastAside = "";
let toastLater = null;

function toast(text, opts = {}) {
  const el = $("toast");
  if (opts.aside && !el.hidden && !toastAside) {
    toastLater = { text, opts };
    return;
  }
  if (opts.aside && toastLater && toastLater.opts.aside === opts.aside) toastLater = null;
  toastAside = opts.aside || "";
  const mark = opts.err ? ICON.alert : opts.warn ? ICON.warn : opts.going ? "" : ICON.check;
  let html = mark + `<span class="sv-toast-text" title="${esc(opts.detail || text)}">${esc(text)}</span>`;
  if (opts.reveal) html += `<button type="button" class="sv-toast-btn" data-toast="reveal">${esc(revealLabel())}</button>`;
  if (opts.undo) html += `<button type="button" class="sv-toast-btn" data-toast="undo">${esc(t("speakers.undo"))}</button>`;
  el.innerHTML = html;
  el.classList.toggle("is-err", !!opts.err);
  el.classList.toggle("is-warn", !!opts.warn);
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
  toastTimer = setTimeout(hideToast, opts.reveal || opts.undo || opts.err || opts.warn ? 6000 : 3500);
}

function hideToast() {
  clearTimeout(toastTimer);
  const el = $("toast");
  // The focus would be lost with the button it is on.
  if (el.contains(document.activeElement)) document.activeElement.blur();
  el.hidden = true;
  document.documentElement.classList.remove("has-toast");
  toastAside = "";
  const later = toastLater;
  toastLater = null;
  if (later) toast(later.text, later.opts);
}

// Drops a background toast of that kind still waiting to show.
function dropAside(kind) {
  if (toastLater && toastLater.opts.aside === kind) toastLater = null;
}

// A command's failure: a Problem in its words with its detail as the
// tooltip; anything else as "Something went wrong" with its own text.
function toastErr(e, more = {}) {
  if (e && typeof e === "object" && typeof e.key === "string") {
    const text = words(e);
    toast(text, Object.assign({ err: true, detail: e.detail || text }, more));
    return;
  }
  const own = e instanceof Error ? e.message : e == null ? "" : String(e);
  toast(t("problem.unexpected"), Object.assign({ err: true, detail: own || t("problem.unexpected") }, more));
}

// ==== end of toast ====

// ==== about ====
// Reads st; changes about, and its own aboutFrom, mascot and filled sheets.

// About lies over whichever screen opened it; that screen goes on beneath.
let aboutFrom = null;
// The mascot's handle: undefined until About first opens, null where it
// cannot be drawn.
let mascot;
let mascotLoad = null;
let creditsFilled = false;
let noticesFilled = false;
const SCRIPTS = new Map();
const SHEETS = ["privacy", "credits", "notices"];

// One promise per script source: a script loads once however often it is asked for.
function loadScript(src) {
  if (!SCRIPTS.has(src)) {
    SCRIPTS.set(src, new Promise((resolve, reject) => {
      const s = document.createElement("script");
      s.src = src;
      s.onload = () => resolve();
      s.onerror = () => reject(new Error("could not load " + src));
      document.head.appendChild(s);
    }));
  }
  return SCRIPTS.get(src);
}

function loadMascot() {
  if (!mascotLoad) {
    mascotLoad = loadScript("mascot-model.js")
      .then(() => loadScript("mascot.js"))
      .then(() => {
        try {
          mascot = window.drawMascot($("about-stage"), $("mascot")) || null;
        } catch (e) {
          mascot = null;
        }
      })
      .catch(() => {
        mascot = null;
      });
  }
  return mascotLoad;
}

function versionLine() {
  const backend = String(st.backend || "");
  const cut = backend.indexOf(" (");
  let name = cut >= 0 ? backend.slice(0, cut) : backend;
  if (st.neural) name += ", ANE";
  const el = $("about-version");
  el.textContent = t("about.version", { version: st.version || "", backend: name });
  el.title = backend;
}

// A link's last word and its external-link mark stay on one line.
function dressLinks(root) {
  for (const a of root.querySelectorAll("a[href]")) {
    if (a.querySelector(".sv-nowrap") || a.closest("#notices-body")) continue;
    const text = a.textContent;
    const at = text.trimEnd().lastIndexOf(" ");
    const head = at >= 0 ? text.slice(0, at + 1) : "";
    const last = at >= 0 ? text.slice(at + 1) : text;
    a.innerHTML = esc(head) + `<span class="sv-nowrap">${esc(last)}${ICON.external}</span>`;
  }
}

let linksDressed = false;

async function openAbout() {
  if (!st || about) return;
  closeMenu();
  callIf("pausePlayback");
  aboutFrom = document.activeElement;
  about = true;
  tooltipGone();
  if (!linksDressed) {
    dressLinks($("about"));
    linksDressed = true;
  }
  versionLine();
  document.documentElement.classList.add("has-about");
  $("about").hidden = false;
  $("about-back").focus({ preventScroll: true });
  await loadMascot();
  $("about").classList.toggle("no-stage", !mascot);
  fitStage();
  if (about && mascot && !openSheetId()) mascot.show();
}

function closeAbout() {
  if (!about) return false;
  about = false;
  tooltipGone();
  closeSheet();
  if (mascot) mascot.hide();
  document.documentElement.classList.remove("has-about");
  $("about").hidden = true;
  const back = aboutFrom;
  aboutFrom = null;
  if (back && back.isConnected && back.getClientRects().length && typeof back.focus === "function") back.focus({ preventScroll: true });
  return true;
}

// In one column, a stage under 120 px is left out. The text's own height is
// the same with or without the stage, so the choice does not flip back and
// forth at one window size.
function fitStage() {
  const el = $("about");
  // A page that could not start has no About left to fit.
  if (!el || el.hidden) return;
  const text = el.querySelector(".sv-about-text");
  const oneColumn = getComputedStyle(el).getPropertyValue("--about-columns").trim() !== "2";
  let short = false;
  if (oneColumn) {
    const room = el.clientHeight - text.offsetHeight - aboutChrome();
    short = room < 120;
  }
  el.classList.toggle("short-stage", short);
}

// What About's own layout takes besides the text and the stage in one column.
function aboutChrome() {
  const cs = getComputedStyle($("about"));
  return (parseFloat(cs.paddingTop) || 0) + (parseFloat(cs.paddingBottom) || 0) + (parseFloat(cs.rowGap) || 0);
}

if (typeof ResizeObserver === "function") new ResizeObserver(() => fitStage()).observe($("about"));

function openSheetId() {
  return SHEETS.find((id) => !$(id).hidden) || null;
}

function openSheet(id) {
  if (!about || !$(id).hidden) return;
  closeSheet();
  const body = $(id + "-body");
  body.scrollTop = 0;
  $(id).hidden = false;
  body.focus({ preventScroll: true });
  if (mascot) mascot.hide();
}

function closeSheet() {
  const id = openSheetId();
  if (!id) return false;
  $(id).hidden = true;
  $(id + "-open").focus({ preventScroll: true });
  if (about && mascot) mascot.show();
  return true;
}

const CREDIT_TASKS = ["transcribe", "diarize", "vad"];

function creditsHtml(models) {
  const list = Array.isArray(models) ? models.filter((m) => m && typeof m === "object") : [];
  const tasks = CREDIT_TASKS.filter((k) => list.some((m) => m.task === k));
  for (const m of list) if (!tasks.includes(m.task)) tasks.push(m.task);
  let html = `<p>${esc(t("credits.intro"))}</p>`;
  for (const task of tasks) {
    const head = CREDIT_TASKS.includes(task) ? t("credits.task_" + task) : t("credits.task_other");
    html += `<h3 class="sv-ui">${esc(head)}</h3><ul class="sv-credits">`;
    for (const m of list.filter((x) => x.task === task)) {
      const licence = `<a href="${esc(m.license_url)}">${esc(m.license)}</a>`;
      html += `<li><p><a href="${esc(m.source)}">${esc(m.name)}</a></p>`;
      html += `<p class="sv-small">${t("credits.by_html", { by: esc(m.by), license: licence })}</p>`;
      if (m.changes === "int8") html += `<p class="sv-small">${esc(t("credits.changes_int8"))}</p>`;
      if (m.notice) html += `<pre class="sv-notice">${esc(m.notice)}</pre>`;
      html += "</li>";
    }
    html += "</ul>";
  }
  return html;
}

async function openCredits() {
  if (!about || !$("credits").hidden) return;
  if (!creditsFilled) {
    try {
      const text = await invoke("credits");
      $("credits-body").innerHTML = creditsHtml(typeof text === "string" ? JSON.parse(text) : text);
      dressLinks($("credits-body"));
      creditsFilled = true;
    } catch (e) {
      toastErr(e);
      return;
    }
  }
  if (about) openSheet("credits");
}

const SYSTEM_NAMES = { macos: "macOS", windows: "Windows", linux: "Linux" };

// The rows that apply to this system, then each licence text once, where it
// is first needed.
function noticesHtml(data) {
  const bits = (data && data.systems) || {};
  const platform = (st && st.platform) || "";
  const mine = Number(bits[platform]) || 0;
  const applies = (row) => !mine || !Number(row[4]) || (Number(row[4]) & mine) !== 0;
  const extras = (Array.isArray(data.extras) ? data.extras : []).filter(applies);
  const packages = (Array.isArray(data.packages) ? data.packages : []).filter(applies);
  const keys = [];
  for (const row of extras.concat(packages)) for (const k of row[5] || []) if (!keys.includes(k)) keys.push(k);
  const item = (name, code, licence, notice) =>
    `<li><span class="sv-nn${code ? " sv-code" : ""}">${esc(name)}</span> <span class="sv-nl">${esc(licence)}</span> <span class="sv-nc">${esc(notice)}</span></li>`;
  let html = `<p>${esc(t("notices.intro"))}</p>`;
  html += `<h3 class="sv-ui">${esc(t("notices.type"))}</h3><ul class="sv-nlist">`;
  for (const r of extras.filter((r) => r[0] === "type")) html += item(r[1], false, r[3], r[2]);
  html += "</ul>";
  html += `<h3 class="sv-ui">${esc(t("notices.libraries", { system: SYSTEM_NAMES[platform] || platform }))}</h3><ul class="sv-nlist">`;
  for (const r of extras.filter((r) => r[0] === "code")) html += item(r[1], false, r[3], r[2]);
  for (const p of packages) html += item(p[0] + " " + p[1], true, p[2], p[3]);
  html += "</ul>";
  html += `<h3 class="sv-ui">${esc(t("notices.texts"))}</h3>`;
  const texts = (data && data.texts) || {};
  for (const k of keys) {
    const x = texts[k];
    if (!x) continue;
    // The box holds its text's place (its lines, up to the box's own
    // height) until the text is drawn into it.
    const lines = String(x.text).split("\n").length;
    const place = Math.min(NOTICE_BOX, Math.ceil(lines * NOTICE_LINE) + NOTICE_PAD);
    html += `<h4 class="sv-ui">${esc(x.title)}</h4><pre class="sv-notice" data-notice="${esc(k)}" style="height: ${place}px"></pre>`;
  }
  return html;
}

// A licence text's box as the style sheet draws it: its greatest height,
// a line's height and its padding, in px.
const NOTICE_BOX = 240;
const NOTICE_LINE = 12 * 1.45;
const NOTICE_PAD = 20;

// The licence texts (about 600 kB of them) are drawn into their boxes as
// the boxes come near the view, a screen or so ahead: laid out all at once
// they would keep the sheet blank for seconds after a jump to its end.
function drawNoticesNear(body, texts) {
  const boxes = Array.from(body.querySelectorAll("pre[data-notice]"));
  const draw = (pre) => {
    const x = texts[pre.getAttribute("data-notice")];
    pre.removeAttribute("data-notice");
    pre.style.height = "";
    pre.textContent = x ? x.text : "";
  };
  if (typeof IntersectionObserver !== "function") {
    boxes.forEach(draw);
    return;
  }
  const near = new IntersectionObserver((seen) => {
    for (const e of seen) {
      if (!e.isIntersecting) continue;
      near.unobserve(e.target);
      draw(e.target);
    }
  }, { root: body, rootMargin: "100% 0px" });
  for (const pre of boxes) near.observe(pre);
}

async function openNotices() {
  if (!about || !$("notices").hidden) return;
  try {
    await loadScript("notices.js");
  } catch (e) {
    toast(t("notices.failed"), { err: true, detail: e && e.message ? e.message : String(e) });
    return;
  }
  if (!about) return;
  if (!noticesFilled) {
    const data = window.NOTICES || {};
    $("notices-body").innerHTML = noticesHtml(data);
    drawNoticesNear($("notices-body"), data.texts || {});
    noticesFilled = true;
  }
  openSheet("notices");
}

// Links open in the browser, never in the window; a middle click does nothing.
$("about").addEventListener("click", (e) => {
  const a = e.target.closest("a[href]");
  if (!a) return;
  e.preventDefault();
  invoke("open_link", { url: a.href }).catch(toastErr);
});
$("about").addEventListener("auxclick", (e) => {
  if (e.target.closest("a[href]")) e.preventDefault();
});

for (const el of document.querySelectorAll("[data-about]")) el.addEventListener("click", () => openAbout());
$("about-back").addEventListener("click", () => closeAbout());
$("privacy-open").addEventListener("click", () => openSheet("privacy"));
$("credits-open").addEventListener("click", () => openCredits());
$("notices-open").addEventListener("click", () => openNotices());
for (const id of SHEETS) {
  $(id + "-close").addEventListener("click", () => closeSheet());
  // A click on the backdrop, outside the box, closes the sheet.
  $(id).addEventListener("click", (e) => {
    if (e.target === $(id)) closeSheet();
  });
  // Tab goes between the close button and the body only.
  $(id).addEventListener("keydown", (e) => {
    if (e.key !== "Tab") return;
    e.preventDefault();
    const close = $(id + "-close");
    const body = $(id + "-body");
    (document.activeElement === close ? body : close).focus({ preventScroll: true });
  });
}

// ==== end of about ====

// ==== drag and drop ====
// Reads st (through pageUp); changes nothing shared: dropped paths go to
// addPaths.

const DROP_NAMES = 6;

// The overlay for the paths being dragged: how many of them are media, or
// that none is, and the first few names.
function showDrop(paths) {
  const list = Array.isArray(paths) ? paths.filter((p) => typeof p === "string") : [];
  const media = list.filter(isMedia);
  $("drop-line").textContent = media.length ? t("drop.files", { n: media.length }) : t("decode.not_media");
  const names = (media.length ? media : list).map(baseName);
  let html = names.slice(0, DROP_NAMES).map((n) => `<li class="sv-drop-name">${esc(n)}</li>`).join("");
  if (names.length > DROP_NAMES) html += `<li class="sv-drop-name sv-drop-more">${esc(t("drop.more", { n: names.length - DROP_NAMES }))}</li>`;
  $("drop-names").innerHTML = html;
  $("drop").hidden = false;
  callIf("drawDecor", $("drop-wave"));
}

function hideDrop() {
  $("drop").hidden = true;
}

function onDrag(e) {
  // The window's bridge hands the event itself; some hand it wrapped.
  const d = e && e.payload && typeof e.payload === "object" && e.payload.type ? e.payload : e;
  if (!pageUp() || !d || typeof d !== "object") return;
  if (d.type === "enter") showDrop(d.paths);
  else if (d.type === "drop") {
    hideDrop();
    const list = Array.isArray(d.paths) ? d.paths.filter((p) => typeof p === "string") : [];
    if (list.length) callIf("addPaths", list);
  } else if (d.type === "leave") hideDrop();
}

if (typeof BRIDGE.onDragDrop === "function") {
  try {
    Promise.resolve(BRIDGE.onDragDrop(onDrag)).catch(() => {});
  } catch (e) {
    // A window without dropping still opens files through the dialog.
  }
}

// ==== end of drag and drop ====

// ==== keyboard ====
// Reads st, about and menuFor; changes nothing shared itself (keys call the
// sections' own actions).

// The first status is in and the page is still there (a start that failed
// leaves one line of text instead).
function pageUp() {
  return !!st && !!$("menu");
}

// An element that takes typed text.
function typing(el) {
  if (!el || el.nodeType !== 1) return false;
  if (el.isContentEditable || el.tagName === "TEXTAREA") return true;
  if (el.tagName !== "INPUT") return false;
  return !["checkbox", "radio", "button", "submit", "reset", "range", "color", "file"].includes((el.type || "").toLowerCase());
}

// Closes the first open of the question, the menu, Manage models, an About
// sheet and About; false when none was open.
function closeTop() {
  if (!$("ask").hidden) {
    callIf("closeAsk", false);
    return true;
  }
  if (closeMenu()) return true;
  if (!$("manage").hidden) {
    callIf("closeManage");
    return true;
  }
  if (closeSheet()) return true;
  return closeAbout();
}

function backOne() {
  const v = viewName();
  if (v === "work" || v === "batch") callIf("back");
}

function searching() {
  return viewName() === "work" && ($("find").value !== "" || !$("find-who").hidden);
}

function keyPlayable(f) {
  return !!f && f.step === "done" && !!f.audio && !f.audioWhy;
}

// The file screen is in view (not under About) and its file can play.
function playKeysApply() {
  return !about && viewName() === "work" && keyPlayable(current());
}

// The web view's own keys: reload, print, view source, find again, history
// and the developer tools would all leave or lose the page.
function browserKey(e) {
  const k = e.key.length === 1 ? e.key.toUpperCase() : e.key;
  if (["F5", "F3", "F12", "BrowserBack", "BrowserForward"].includes(e.key)) return true;
  const cmd = e.metaKey || e.ctrlKey;
  if (cmd && !e.altKey && !e.shiftKey && ["R", "P", "U", "G"].includes(k)) return true;
  if (cmd && e.shiftKey && ["R", "I", "J", "C"].includes(k)) return true;
  return false;
}

function onKey(e) {
  if (browserKey(e)) {
    e.preventDefault();
    return;
  }
  if (!pageUp()) return;
  if (e.key === "Escape") {
    if (e.defaultPrevented) return;
    e.preventDefault();
    if (closeTop()) return;
    if (searching()) callIf("clearFind");
    else backOne();
    return;
  }
  if (e.key === "<" || e.key === ">") {
    // Ctrl with Alt is how AltGr arrives where these need it.
    if (e.metaKey || (e.ctrlKey && !e.altKey) || typing(e.target)) return;
    if (!playKeysApply()) return;
    e.preventDefault();
    callIf("stepSpeed", e.key === "<" ? -1 : 1);
    return;
  }
  if (e.key === " " || e.code === "Space") {
    if (menuFor || typing(e.target) || !playKeysApply()) return;
    e.preventDefault();
    if (!e.repeat) callIf("togglePlay");
  }
}

document.addEventListener("keydown", onKey);

// The mouse's back button: the page has no history, so it backs out one step.
window.addEventListener("mouseup", (e) => {
  if (e.button !== 3 || !pageUp()) return;
  e.preventDefault();
  if (!closeTop()) backOne();
});

// The web view's context menu only where cut, copy and paste mean something.
document.addEventListener("contextmenu", (e) => {
  if (typing(e.target)) return;
  const s = window.getSelection();
  if (s && !s.isCollapsed && String(s).trim() !== "") return;
  e.preventDefault();
});

// ==== end of keyboard ====

// ==== start ====
// Changes st, prefs, dl and recent once, then hands opened paths on.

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

// ==== the open files when the page is loaded again ====
// The window keeps the page's list of open files while the program runs.
// When the page's web process ends, the window loads the page again, and the
// files come back rather than the start screen: finished transcripts from the
// recent store, files still waiting or being read queued again (the ended
// page's job is stopped; new jobs take ids past the old ones).
let keptOpen = "";

function keepOpenFiles() {
  const list = files.map((f) => ({ id: f.id, path: f.path, recent: f.recentId || null, step: f.step, lone: !!f.lone }));
  const text = JSON.stringify({ next: nextId, sel, batch, files: list });
  if (text === keptOpen || typeof BRIDGE.keepOpenFiles !== "function") return;
  keptOpen = text;
  BRIDGE.keepOpenFiles(text).catch(() => { keptOpen = ""; });
}

// True when the page was loaded again: what it had open is open again (and
// the launch's files, opened the first time, are not opened twice).
async function restoreOpenFiles() {
  if (typeof BRIDGE.openFilesKept !== "function") return false;
  let kept = null;
  try {
    kept = JSON.parse((await BRIDGE.openFilesKept()) || "null");
  } catch (e) {
    kept = null;
  }
  const again = !!kept && typeof kept === "object";
  const list = again && Array.isArray(kept.files) ? kept.files.filter((k) => k && typeof k.path === "string") : [];
  if (again && Number.isInteger(kept.next) && kept.next > nextId) nextId = kept.next;
  let chosen = null;
  for (const k of list) {
    let f = null;
    if (k.recent) {
      try {
        f = fileFromRecent(await invoke("open_recent", { id: k.recent }), k.recent, !!k.lone);
      } catch (e) {
        f = null;
      }
    } else if (live(k)) {
      if (busy(k)) invoke("stop", { id: k.id }).catch(() => {});
      f = newFile(k.path);
      f.lone = !!k.lone;
    }
    if (!f) continue;
    files.push(f);
    if (k.id === kept.sel) chosen = f;
  }
  if (files.length) {
    batch = !!kept.batch && files.length > 1;
    sel = chosen ? chosen.id : batch ? null : files[0].id;
    home = false;
    render();
    const f = current();
    if (f && f.recentId && !f.audio) reloadAudio(f);
    pump();
  }
  setInterval(keepOpenFiles, 500);
  return again;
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
    if (await restoreOpenFiles()) return;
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

// The web engine readies its media stack the first time the page asks it
// anything about playing, a few hundred milliseconds in one task: asked
// while the first screen waits, not when a finished transcript first loads
// its recording.
// A page that could not start has no player.
requestAnimationFrame(() => setTimeout(() => playerEl()?.canPlayType("audio/wav"), 300));

// ==== end of start ====
