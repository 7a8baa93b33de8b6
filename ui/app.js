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

// ==== end of files ====

// ==== work ====

// ==== end of work ====

// ==== batch ====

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

function nameBtn(f, i) {
  const n = f.segments[i].speaker, name = nameOf(f, n) + ":";
  return `<button type="button" class="sv-speaker" data-turn="${i}" aria-haspopup="menu" aria-expanded="false" aria-label="${esc(t("speakers.name_label", { name: nameOf(f, n) }))}"><span data-at="0" data-end="${name.length}">${esc(name)}</span></button>`;
}

function dotBtn(f, i) {
  const label = esc(t("speakers.name_label", { name: nameOf(f, f.segments[i].speaker) }));
  return `<button type="button" class="sv-sdot" tabindex="-1" data-seg="${i}" aria-haspopup="menu" aria-expanded="false" aria-label="${label}" title="${label}">${ICON.who}</button>`;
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
    if (menu) {
      b.removeAttribute("aria-pressed");
      b.removeAttribute("title");
      b.setAttribute("aria-haspopup", "menu");
      b.setAttribute("aria-expanded", String(typeof menuFor !== "undefined" && menuFor === b));
    } else {
      b.removeAttribute("aria-haspopup");
      b.removeAttribute("aria-expanded");
      b.setAttribute("aria-pressed", String(pressed));
    }
    b.innerHTML = (pressed ? ICON.check : "") + `<span>${esc(t("speakers.switch"))}</span>` + (menu ? ICON.down : "");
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
  const on = !!(prefs && prefs.speakers) && (diarizerHere() || spkBusy === "downloading");
  b.setAttribute("aria-pressed", String(on));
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
  if (want && !diarizerHere() && spkBusy !== "downloading") {
    if (!(await askDiarizer(b)) || !(await startDiarizerDownload(null))) {
      updateReadySpk();
      return;
    }
  }
  setPref("speakers", want);
  updateReadySpk();
}

// The Speakers button of the file screen.
async function pressSpeakers(keys) {
  const f = current();
  if (!f || spkBusy) return;
  const mode = modeOf(f), b = spkEl("spk");
  if (mode === "running") return spkWhileRunning(f);
  if (mode !== "review") return;
  if (spkMenu(f)) return speakersMenu(f, b, keys);
  if (hasSpeaker(f) && f.hidden) {
    f.hidden = false;
    spkChanged(f);
    return;
  }
  if (!diarizerHere()) {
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

// Every `download` event of the speaker model.
async function diarizerDownload(s) {
  const over = s.step === "done" || s.step === "cancelled" || !!s.problem;
  if (dl && dl.speakers) {
    // The setup screen shows it, right after the first speech model.
    if (!over) {
      dl = Object.assign({}, s, { speakers: true });
      render();
      return;
    }
    dl = null;
    setupKey = "";
    spkBusy = "";
    await refresh();
    if (s.problem) toastErr(s.problem);
    else if (s.step === "done") toast(t("speakers.ready"));
    return;
  }
  if (!over) {
    spkBusy = "downloading";
    if (s.total > 0) toast(t("speakers.downloading", { pct: percent(s.got / s.total) }), { going: true });
    const f = current();
    if (f && viewName() === "work") updateSpeakers(f);
    updateReadySpk();
    return;
  }
  spkBusy = "";
  const asked = spkFor;
  spkFor = null;
  await refresh();
  if (manageOpen()) renderManage();
  if (s.step === "done" && !s.problem) {
    toast(t("speakers.ready"));
    updateReadySpk();
    const f = current();
    if (asked && f === asked && viewName() === "work" && modeOf(f) === "review" && !hasSpeaker(f)) {
      f.findAfter = false;
      findSpeakers(f);
    } else redrawShown();
    return;
  }
  if (s.problem) toastErr(s.problem);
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
    toastErr(e);
  }
  f.finding = null;
  spkBusy = "";
  manageRunning();
  showFinding(f);
  spkRefresh(f);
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
  fi.closed = fi.closed.concat(p.closed || []);
  fi.open = p.open || [];
  showFinding(f);
}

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
    if (!diarizerHere()) {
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

function transcriptRows() { return spkEl("transcript").querySelectorAll(".sv-seg"); }

function rowTops() {
  const tops = new Map();
  for (const r of transcriptRows()) if (!r.hidden && inSight(r)) tops.set(r.dataset.t, r.getBoundingClientRect().top);
  return tops;
}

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

function drawBar(f) {
  const bar = spkEl("spk-bar"), strip = spkEl("strip");
  if (!bar || !strip) return;
  const shown = barShown(f);
  strip.classList.toggle("spk", shown);
  // Hidden, the bar keeps what it drew as it fades out.
  if (!shown) return;
  const dur = f.duration;
  if (!dur) {
    bar.textContent = "";
    return;
  }
  const px = Math.max(1, Math.floor(bar.clientWidth));
  const per = dur / px;
  const limit = modeOf(f) === "running" ? f.done * dur : Infinity;
  const block = (x, w, slot) => `<i style="left:${x.toFixed(1)}px;width:${w.toFixed(1)}px;background:var(--speaker-bar-${slot})"></i>`;
  let html = "";
  if (who && !f.finding) {
    // Each of their turns hangs from the same line as its tick and the playhead.
    for (const s of f.segments) {
      if (s.speaker !== who || !(s.start < limit)) continue;
      const x0 = (s.start / dur) * px - 1.5, x1 = (Math.min(s.end, limit) / dur) * px;
      html += block(x0, Math.max(3, x1 - x0), slotOf(who));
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
        html += w > 3 ? block(x + 1, w - 2, slot) : block(x, w, slot);
      }
      x = e;
    }
  }
  bar.innerHTML = html;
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
    if (r) toast(t("save.saved", { name: baseName(r.path) }), { reveal: r.path });
  } catch (e) {
    toastErr(e);
  }
}

function batchOwn() { return files.filter((f) => !f.lone); }
function savable(f) { return f.step === "done" && f.segments.length > 0; }

async function saveAll(kind) {
  closeMenu();
  let dir = null;
  if (kind === "folder") {
    try {
      dir = await invoke("pick_folder");
    } catch (e) {
      toastErr(e);
      return;
    }
    if (!dir) return;
  }
  // Files still to come are saved the same way as each finishes.
  batchSave = batchOwn().some(live) ? { kind, dir } : null;
  batchHead();
  const ready = batchOwn().filter(savable);
  if (ready.length) await saveTo(ready, kind, dir);
}

async function saveTo(list, kind, dir) {
  const exts = kind === "folder" ? FORMATS.map((fm) => fm.ext) : [kind];
  try {
    const exports = await Promise.all(list.flatMap((f) =>
      exts.map((ext) => textOf(f, ext).then((text) => ({ original: f.path, ext, text })))));
    const paths = await invoke("save_many", { dir, files: exports });
    if (!paths || !paths.length) return;
    const said = paths.length === 1 ? t("save.saved", { name: baseName(paths[0]) }) : t("save.saved_files", { n: paths.length });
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
    `<span class="sv-mi-main">${esc(formatLabel(fm))}</span><span class="sv-mi-sub">${esc(stemOf(f.name) + "." + fm.ext)}</span></span>` +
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
  const own = batchOwn();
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
