// sorvat's page: everything the window does, in one classic script that the
// page loads deferred. No framework and no modules: the sections below share
// one global scope and keep view state only; what lasts lives natively and
// arrives through commands and events.
"use strict";

// ==== head ====

// ==== end of head ====

// ==== formatting ====

// ==== end of formatting ====

// ==== views ====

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
  return v || t("speakers.default", { n });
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
    return `<button type="button" class="sv-chip" data-s="${n}" aria-pressed="${who === n}" title="${esc(t("speakers.chip_tip"))}" aria-label="${esc(t("speakers.chip_label", { name }))}">${markHtml(n)}<span>${esc(name)}</span></button>`;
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
    return `<button type="button" role="menuitemradio" class="sv-mi sv-radio" data-s="${n}" aria-checked="${who === n}" aria-label="${esc(t("speakers.chip_label", { name }))}"><span class="sv-radio-dot" aria-hidden="true"></span>${markHtml(n)}<span>${esc(name)}</span></button>`;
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
  const note = (ext) => esc(later ? t("save_all.count_later", { n, ext, later }) : t("save_all.count", { n, ext }));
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

// ==== end of menus ====

// ==== toast ====

// ==== end of toast ====

// ==== about ====

// ==== end of about ====

// ==== drag and drop ====

// ==== end of drag and drop ====

// ==== keyboard ====

// ==== end of keyboard ====

// ==== start ====

// ==== end of start ====
