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
    closeAbout();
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
