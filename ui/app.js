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

function baseOfPath(p) {
  return String(p).split(/[\\/]/).pop();
}

function modelLabel(long) {
  if (st && st.model_file) return baseOfPath(st.model_file);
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

function ownLang() {
  const tag = (navigator.languages && navigator.languages[0]) || navigator.language || "";
  const two = tag.slice(0, 2).toLowerCase();
  return two || "en";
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
  let chosen;
  try {
    chosen = await invoke("use_model_file");
  } catch (e) {
    toastErr(e);
    return;
  }
  if (!chosen) return;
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
  if (st && st.model_file) toast(t("models.using_file", { name: baseOfPath(st.model_file) }));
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
      esc(st.model_file) + '"><span class="sv-mi-text"><span class="sv-mi-main">' + esc(baseOfPath(st.model_file)) +
      '</span><span class="sv-mi-sub">' + esc(st.model_file) + "</span></span>" + ICON.check + "</button>";
  }
  html += '<hr role="separator">';
  html += '<button type="button" class="sv-mi" role="menuitem" data-open-file>' + esc(t("models.open_file")) + "</button>";
  html += '<button type="button" class="sv-mi" role="menuitem" data-manage>' + esc(t("models.manage")) + "</button>";
  if (st && st.reveal) {
    const named = own ? baseOfPath(st.model_file) : (st.model ? st.model + ".svf" : "");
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
// Manage models: what the models folder holds, what it frees to delete each,
// and the offers of a faster edition or a newer build.

let manageFrom = null;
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
    if (d.kept > 0 && speakerWork() !== "downloading") {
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
    text = t("manage.ask_part_text", { mb: mbs, label });
  } else {
    title = t("manage.ask_title", { label });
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
  else if (button.hasAttribute("data-encoder-cancel")) invoke("cancel_download").catch(toastErr);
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
  return n > 0 ? t("setup.waiting", { n }) : "";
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
  const items = langs.map((p) => '<li lang="' + esc(p[0]) + '">' +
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
  let html = WORDMARK +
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
    const retry = document.getElementById("dl-retry");
    retry.disabled = !!dl.trying;
    retry.textContent = t(dl.trying ? "download.trying" : "download.try_again");
    const auto = document.getElementById("dl-auto");
    if (auto) auto.textContent = dl.trying ? "" : t("download.retrying");
    return;
  }
  const checking = dl.step === "checking";
  const paused = dl.step === "paused";
  document.getElementById("dl-host").textContent = dl.host || MODEL_HOST;
  document.getElementById("dl-pct").textContent = percent(checking ? 1 : p) + "%";
  const sizes = { got: num(mb(dl.got)), total: num(mb(dl.total)) };
  let nums;
  if (checking) nums = t("download.checking");
  else if (paused) nums = t("download.progress_paused", sizes);
  else if (dl.speed > 0) {
    nums = t("download.progress_speed", Object.assign(sizes, {
      speed: num(dl.speed / 1e6, 1), left: timeLeft((dl.total - dl.got) / dl.speed),
    }));
  } else nums = t("download.progress", sizes);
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
    case "dl-retry":
      invoke("download_model", { name: dl.name }).catch(setupFail);
      break;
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

async function setupSpeakersEvent(p) {
  if (p.step === "done" || p.step === "cancelled" || p.problem) {
    dl = null;
    setupKey = "";
    await refresh();
    if (p.step === "done") toast(t("speakers.ready"));
    else if (p.problem) toastErr(p.problem);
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
// The start screen once a model is ready: its top row, the drop zone, the
// recent transcripts, and the side they form beside an open file in a wide
// window. Also the page's question, asked before anything is destroyed.

const SIDE = 300;
const SIDE_MIN = 240;
const SIDE_MAX = 480;
const WORK_MIN = 680;
// Forgetting waits this long for an Undo (the toast's own time with a button).
const FORGET_UNDO_MS = 6000;

let answer = null;
let askFrom = null;
// Recent ids forgotten on the page whose deletion waits out the Undo.
const forgetting = new Map();

function shownRecent() {
  return forgetting.size ? recent.filter((item) => !forgetting.has(item.id)) : recent;
}

function batchOwn() {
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

function recentHtml(item) {
  const on = currentRow("recent", item.id);
  return '<li class="sv-rrow"><button type="button" class="sv-row sv-row-recent" data-recent="' + esc(item.id) +
    '" title="' + esc(item.path) + '" aria-keyshortcuts="Delete"' + (on ? ' aria-current="true"' : "") + ">" +
    ICON.file + '<span class="sv-name sv-cut">' + cutName(item.name || baseOfPath(item.path)) + "</span>" +
    '<span class="sv-stamp sv-len">' + esc(lengthHms(item.duration)) + "</span>" +
    '<span class="sv-small sv-when">' + esc(when(item.finished)) + "</span></button>" +
    '<button type="button" class="sv-x" data-forget="' + esc(item.id) + '" tabindex="-1" aria-label="' +
    esc(t("recent.remove", { name: item.name })) + '" title="' + esc(t("recent.remove_tip")) + '">' + ICON.x + "</button></li>";
}

function liveHtml(f) {
  const on = currentRow("live", f.id);
  return '<li class="sv-rrow sv-rrow-live"><button type="button" class="sv-row" data-live="' + f.id + '" title="' +
    esc(f.path) + '"' + (on ? ' aria-current="true"' : "") + ">" + (callIf("rowBody", f) || esc(f.name)) + "</button></li>";
}

function batchRowHtml() {
  const own = batchOwn();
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
      "<span>" + esc(t("batch.transcribing", { done: i, total: n, i, n })) + "</span>";
  } else if (done === n) {
    status = '<span class="sv-ok">' + ICON.check + esc(t("status.done")) + "</span>";
  } else {
    status = "<span>" + esc(t("batch.done_of", { done, total: n, n })) + "</span>";
  }
  const on = currentRow("batch");
  return '<li class="sv-rrow"><button type="button" class="sv-row" data-batch title="' +
    esc(own.map((f) => f.name).join("\n")) + '"' + (on ? ' aria-current="true"' : "") + ">" +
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
  model.innerHTML = "<span>" + esc(modelLabel(false)) + "</span>" + ICON.down;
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
  const f = newFile(tr.path);
  Object.assign(f, {
    name: tr.name, step: "done", done: 1, duration: tr.duration, peaks: tr.peaks,
    audio: tr.audio || null, segments: tr.segments || [], names: tr.names || [],
    stretches: tr.stretches || [], hidden: !!tr.hidden, diarizer: tr.diarizer || "",
    took: tr.took || 0, transcribed: tr.transcribed || 0, model: tr.model || "",
    recentId: tr.id || id, fps: tr.fps || 0, lone: batch,
  });
  files.push(f);
  sel = f.id;
  home = false;
  render();
  if (!f.audio) reloadAudio(f);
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
