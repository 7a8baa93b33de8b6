// What a user sees of the page in the window's own web engine: the real
// `sorvat` on a virtual display, driven through WebKit's WebDriver, walked
// through every screen in the light and the dark theme at 680 and 1400 px
// wide. Checked by computed styles, element boxes and pictures: each switch
// looks different on and off; no text box is shorter than its text (licence
// texts, chips, names); the played word carries a visible mark; a speaker's
// turn has its line; the speaker bar belongs to the file shown; the live
// transcript follows its newest row without a blank band; nothing overflows
// sideways; a failed speaker-model download that the worker retries stays
// one download, told once, with its Cancel in Manage models and behind the
// Speakers button, which spins while it waits; a speaker model copied into
// the models folder is used without a download; setup's Try again shows the
// new attempt at once and long enough to be seen, and the failure names its
// model; a locale without a language reads English; the model's button
// keeps a long name readable; menu check boxes read off when off; licence
// texts are there after a jump to the end; a tooltip goes with its screen
// when another program hands a file over. The models are generated (svfgen), the recordings are svfgen's
// tone-burst talks, and the model server is a closed port on 127.0.0.1.
//
//   node looks.mjs BIN_DIR SHOTS_DIR
// Exits 77 (skipped) when xvfb-run, xauth, dbus-run-session or WebKitWebDriver
// is missing. The pictures stay in SHOTS_DIR.
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import * as S from "./session.mjs";
import { rgb, count, differ, blankBand, crop, readPng } from "./png.mjs";

const [BIN, SHOTS] = S.args().map((p) => path.resolve(p));
if (!S.inside()) S.relaunch(import.meta.url, [BIN, SHOTS], 840);

const EN = JSON.parse(fs.readFileSync(path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "..", "locales", "en.json"), "utf8"));
const w = S.makeWorld(SHOTS, { name: "sorvat-looks-" });
const began = Date.now();
const step = (text) => console.log(`-- ${((Date.now() - began) / 1000).toFixed(1)} s: ${text}`);

// ---- models, recordings, an unreachable model server ----

// A long name, which the model's button must keep readable beside the
// wordmark and the Speakers switch.
const own = path.join(w.work, "parakeet words, a model file with a rather long name.svf");
S.svfgen(BIN, "bursts", own);
const speakerModel = path.join(w.work, "two-speaker.svf");
S.svfgen(BIN, "two-speaker", speakerModel);
const speakerHere = (here) => {
  const at = path.join(w.models, "nemotron-3-diarization.svf");
  if (here) fs.copyFileSync(speakerModel, at);
  else fs.rmSync(at, { force: true });
};
const two = path.join(w.media, "two voices.wav");
S.talk(BIN, w.work, two, 12);
const plain = path.join(w.media, "plain.wav");
S.talk(BIN, w.work, plain, 6, { voices: false });
// A recording that ends before its header says, under a name holding a
// right-to-left override.
const cut = path.join(w.media, "18 \u202Ertl override.wav");
// The driver does not carry the override through a script's arguments: the
// page's scripts spell the path with an escape instead.
const cutInPage = `(${JSON.stringify(w.media + "/")} + "18 \\u202Ertl override.wav")`;
S.talk(BIN, w.work, cut, 6, { voices: false });
fs.truncateSync(cut, Math.floor(fs.statSync(cut).size * 0.6));
// Long enough, on the reference kernels and one thread, for rows to arrive
// over several seconds.
const long = path.join(w.media, "long talk.wav");
S.talk(BIN, w.work, long, 600, { voices: false });
process.env.SORVAT_MODEL_BASE = `http://127.0.0.1:${await S.freePort()}`;
process.env.SORVAT_KERNELS = "ref";
process.env.SORVAT_THREADS = "1";
process.env.LANG = "C.UTF-8"; // a locale that names no language
delete process.env.LC_ALL;
delete process.env.LANGUAGE;

// ---- what is checked ----

const failures = [];
function check(ok, what, detail = "") {
  console.log(`${ok ? "ok  " : "FAIL"} ${what}${ok || !detail ? "" : `: ${detail}`}`);
  if (!ok) failures.push(`${what}${detail ? `: ${detail}` : ""}`);
  return ok;
}

// Looks measured inside the page.
const LOOK = `
const name = (el) => el.tagName.toLowerCase() + (el.id ? "#" + el.id : "") +
  (typeof el.className === "string" && el.className ? "." + el.className.trim().split(/\\s+/).join(".") : "");
const shown = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== "hidden";
window.__look = {
  // Boxes whose content is wider than they are, where that shows as a
  // sideways scrollbar: the page itself, and every box that scrolls.
  sideways() {
    const out = [];
    const de = document.documentElement;
    if (de.scrollWidth > innerWidth + 1) out.push("the page " + de.scrollWidth + " > " + innerWidth);
    for (const el of document.querySelectorAll("body *")) {
      if (!shown(el)) continue;
      const cs = getComputedStyle(el);
      if ((cs.overflowX === "auto" || cs.overflowX === "scroll") && el.scrollWidth > el.clientWidth + 1) {
        out.push(name(el) + " " + el.scrollWidth + " > " + el.clientWidth);
      }
    }
    return out;
  },
  // Text boxes shorter than their text (up to cap px: a box may scroll past it).
  short(sel, cap) {
    return Array.from(document.querySelectorAll(sel)).filter(shown)
      .filter((el) => el.clientHeight + 1 < Math.min(el.scrollHeight, cap))
      .map((el) => name(el) + " " + el.clientHeight + " < " + Math.min(el.scrollHeight, cap));
  },
  // Names cut short: their text wider than their box.
  cut(sel) {
    return Array.from(document.querySelectorAll(sel)).filter(shown)
      .filter((el) => el.scrollWidth > el.clientWidth + 1)
      .map((el) => JSON.stringify(el.textContent) + " " + el.scrollWidth + " > " + el.clientWidth);
  },
  // Rows whose children stand out past their right edge.
  spill(sel) {
    return Array.from(document.querySelectorAll(sel)).filter(shown).flatMap((row) => {
      const edge = row.getBoundingClientRect().right - parseFloat(getComputedStyle(row).paddingRight);
      return Array.from(row.children).filter(shown)
        .filter((c) => c.getBoundingClientRect().right > edge + 1)
        .map((c) => name(row) + " > " + name(c) + " " + Math.round(c.getBoundingClientRect().right - edge) + " px out");
    });
  },
  box(el) {
    const r = (typeof el === "string" ? document.querySelector(el) : el).getBoundingClientRect();
    return { x: r.x, y: r.y, w: r.width, h: r.height, r: r.right, b: r.bottom };
  },
  colour(v) {
    const e = document.createElement("i");
    e.style.color = "var(" + v + ")";
    document.body.append(e);
    const c = getComputedStyle(e).color;
    e.remove();
    return c;
  },
};
return true;`;

let d = null;
let theme = "light";
const look = (script, ...a) => d.js(`return (() => { ${script} })()`, ...a);
const shot = (name, css = null) => d.shoot(SHOTS, `${theme}-${name}`, css);
const shown = (id) => d.js(S.visible(id));

async function start(extra = []) {
  await d.startApp(extra);
  await d.js(LOOK);
}

async function nothingSideways(where) {
  const wide = await d.js("return __look.sideways().concat(__look.spill('.sv-side-top, .sv-dl-btns, #chips, .sv-recent-head'))");
  check(!wide.length, `${theme}, ${where}: nothing overflows sideways`, wide.join("; "));
}

// The model's button: its name readable (at least a short name's width of
// it, and its end), the whole name in its tooltip.
async function modelReadable(where) {
  const m = await look(`
    const b = document.getElementById('ready-model'), parts = b.querySelectorAll('.sv-cut > span');
    const head = parts[0], end = parts[parts.length - 1];
    return { w: head.getBoundingClientRect().width, full: head.scrollWidth, endCut: end.scrollWidth > end.clientWidth + 1,
             endShown: end.getBoundingClientRect().right <= b.getBoundingClientRect().right, title: b.title, text: b.textContent };`);
  check(m.w >= Math.min(m.full, 80) && !m.endCut && m.endShown && m.title === own,
    `${theme}, ${where}: the model's name is readable, and whole in its tooltip`, JSON.stringify(m));
}

// A picture of the whole virtual screen, the window's own tooltips with it
// (the driver's pictures hold only the page); null where ffmpeg cannot grab it.
function screenPicture() {
  const file = path.join(w.work, "screen.png");
  const r = spawnSync("ffmpeg", ["-loglevel", "error", "-y", "-f", "x11grab", "-draw_mouse", "0", "-i", process.env.DISPLAY,
    "-frames:v", "1", file]);
  return r.status === 0 ? readPng(fs.readFileSync(file)) : null;
}

// The window's tooltip is drawn black: how much of the window is black.
async function tooltipInk() {
  const rect = await d.wd("GET", d.s("/window/rect"));
  const img = screenPicture();
  return img ? count(crop(img, { x: rect.x, y: rect.y, w: rect.width, h: rect.height }), [0, 0, 0], { tol: 6 }) : null;
}

async function atWidths(where, fn) {
  for (const width of [680, 1400]) {
    await d.setSize(width, 800);
    await S.sleep(250);
    await d.settle();
    await nothingSideways(`${where} at ${width}`);
    if (fn) await fn(width);
    await shot(`${where}-${width}`);
  }
}

async function finished(file) {
  return d.until(`${path.basename(file)} transcribed`, `
    const f = current(), e = document.getElementById("work");
    return !!f && f.path === arguments[0] && f.step === "done" && !e.hidden;`, { seconds: 90, args: [file] });
}

// ---- the walk, in one theme ----

async function walk(dark) {
  theme = dark ? "dark" : "light";
  if (dark) process.env.GTK_THEME = "Adwaita:dark";
  else delete process.env.GTK_THEME;
  speakerHere(true);
  fs.rmSync(path.join(w.appData, "recent"), { recursive: true, force: true });
  S.writeSettings(w, { model_file: own, prefs: { speakers: false, names: true, next_to_original: true } });
  d = await S.Driver.open(BIN);
  try {
    await start();
    check(await d.js("return matchMedia('(prefers-color-scheme: dark)').matches") === dark, `${theme}: the page takes the ${theme} theme`);
    await d.setSize(680, 800);
    await d.until("the ready screen", S.visible("ready"));

    step(`${theme}: the Speakers switch on and off`);
    const track = await look("const t = document.querySelector('#ready-spk .sv-switch-track'); return __look.box(t);");
    check(track.w >= 24 && track.h >= 12, `${theme}: the Speakers switch has its track`, JSON.stringify(track));
    const off = (await shot("switch-off", "#ready-spk"));
    await d.click("#ready-spk");
    await d.until("the switch on", "return document.getElementById('ready-spk').getAttribute('aria-pressed') === 'true'");
    await S.sleep(400); // its change is animated
    const on = (await shot("switch-on", "#ready-spk"));
    check(differ(off, on) > 0.04, `${theme}: the Speakers switch looks different on and off`, `${(differ(off, on) * 100).toFixed(1)} % of it differs`);
    const accent = rgb(await d.js("return __look.colour('--plume')"));
    check(count(on, accent) > 40 && count(off, accent) < 10, `${theme}: the switch's track takes the accent only when on`);
    await atWidths("ready", () => modelReadable("the ready screen"));

    step(`${theme}: a recording with two speakers, handed over by another sorvat under a tooltip`);
    await d.setSize(680, 800);
    const spk = await look("return __look.box('#ready-spk')");
    await d.wd("POST", d.s("/actions"), { actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" },
      actions: [{ type: "pointerMove", duration: 0, x: Math.round(spk.x + spk.w / 2), y: Math.round(spk.y + spk.h / 2) }] }] });
    let tip = null;
    for (let i = 0; i < 20 && !(tip > 2000); i++) {
      await S.sleep(250);
      tip = await tooltipInk();
      if (tip === null) break;
    }
    if (tip === null) console.log("note: ffmpeg cannot grab the screen here; the tooltip is not looked at");
    else check(tip > 2000, `${theme}: the Speakers switch shows its tooltip under the pointer`, `${tip} black pixels`);
    const handed = spawnSync(path.join(BIN, "sorvat"), [two], { timeout: 30000 });
    check(handed.status === 0, `${theme}: another sorvat hands the file over and ends`, String(handed.stderr || ""));
    await d.until("the file screen", S.visible("work"));
    await S.sleep(1000);
    if (tip !== null) {
      const after = await tooltipInk();
      check(after < 500, `${theme}: the switch's tooltip went with the ready screen`, `${after} black pixels`);
      await shot("handed-over");
    }
    await finished(two);
    await d.until("the speakers' turns", "return document.querySelectorAll('#transcript .sv-seg[data-first]').length >= 2");
    // The line runs from the turn's first sentence's button to the end of its
    // last row.
    const line = await look(`
      const row = document.querySelector('#transcript .sv-seg[data-spk]');
      // The line is the row's background: a gradient of the one colour.
      const cs = getComputedStyle(row), dot = row.querySelector('.sv-sdot').getBoundingClientRect();
      const [left, top] = cs.backgroundPosition.split(' ').map(parseFloat), width = parseFloat(cs.backgroundSize);
      const r = row.getBoundingClientRect(), x = r.left + left + width / 2;
      return { image: cs.backgroundImage, width, top: r.top + top, bottom: r.bottom - parseFloat(cs.getPropertyValue('--line-end')),
               dot: [dot.left, dot.right, dot.top + dot.height / 2, dot.bottom], x, colour: (cs.backgroundImage.match(/rgba?\([^)]*\)/) || [''])[0],
               spk: getComputedStyle(row).getPropertyValue('--spk').trim() };`);
    check(line.image.startsWith("linear-gradient") && line.width >= 2 && line.x > line.dot[0] && line.x < line.dot[1] &&
      line.top <= line.dot[2] && line.bottom >= line.dot[2] + 10 && /rgb/.test(line.colour) && rgb(line.colour).join() === rgb(line.spk).join(),
      `${theme}: a speaker's turn has its line in the speaker's colour`, JSON.stringify(line));
    const bar = await look("const b = document.getElementById('spk-bar'); return { on: document.getElementById('strip').classList.contains('spk'), n: b.children.length };");
    check(bar.on && bar.n > 0, `${theme}: the speaker bar shows the speakers' turns`, JSON.stringify(bar));

    step(`${theme}: named speakers in the legend, the find box and Who's speaking`);
    await d.js("const f = current(); f.names = ['Ana Lima', 'Bo Strand']; prefs.names = true; spkRefresh(f);");
    await d.until("the legend", "return document.querySelectorAll('#chips .sv-chip').length === 2");
    await atWidths("speakers", async () => {
      const cut = await d.js("return __look.cut('#chips .sv-chip span, #transcript .sv-speaker span, #title > span')");
      check(!cut.length, `${theme}: names in the legend and the turns are whole`, cut.join("; "));
    });
    // The menu's check box reads checked when on and empty when off.
    const box = {};
    for (const on of [true, false]) {
      await d.js("prefs.names = arguments[0]; spkRefresh(current());", on);
      await d.click("#spk");
      await d.until("the speakers' menu", "return !!document.querySelector('#menu:not([hidden]) .sv-check input')");
      const inBox = await look(`const i = document.querySelector('#menu .sv-check input'), r = i.getBoundingClientRect();
        return { x: r.x, y: r.y, w: r.width, h: r.height, checked: i.checked, ground: getComputedStyle(document.getElementById('menu')).backgroundColor };`);
      const img = await shot(`menu-check-${on ? "on" : "off"}`);
      box[on] = { img: crop(img, inBox), ...inBox };
      await d.js("closeMenu()");
    }
    const inside = (b) => crop(b.img, { x: 4, y: 4, w: b.w - 8, h: b.h - 8 });
    const offInside = inside(box.false), onInside = inside(box.true);
    const menuGround = rgb(box.false.ground);
    check(!box.false.checked && count(offInside, menuGround, { tol: 20 }) > 0.8 * offInside.width * offInside.height,
      `${theme}: an unchecked box in a menu is empty (the menu's ground shows through)`, JSON.stringify({ menuGround, at: offInside.at(1, 1) }));
    check(box.true.checked && count(onInside, accent, { tol: 40 }) > 0.3 * onInside.width * onInside.height,
      `${theme}: a checked box in a menu is filled with the accent`);
    await d.js("prefs.names = true; spkRefresh(current());");
    await d.click('#chips .sv-chip[data-s="1"]');
    await d.until("the speaker in the find box", S.visible("find-who"));
    for (const width of [680, 1400]) {
      await d.setSize(width, 800);
      await S.sleep(400);
      await d.settle();
      const cut = await d.js("return __look.cut('#find-who .sv-who-name')");
      check(!cut.length, `${theme}: the found speaker's chip shows the whole name at ${width}`, cut.join("; "));
      await shot(`find-who-${width}`, "#find-row");
    }
    await d.click("#find-who");
    await d.setSize(680, 800);
    await d.click("#transcript .sv-speaker");
    await d.until("Who's speaking", "return !!document.querySelector('#menu:not([hidden]) .sv-radio')");
    const radios = await look(`
      return Array.from(document.querySelectorAll('#menu .sv-radio'), (b) => {
        const cs = getComputedStyle(b), dot = getComputedStyle(b.querySelector('.sv-radio-dot'));
        return { on: b.getAttribute('aria-checked') === 'true', bg: cs.backgroundColor, weight: cs.fontWeight, dot: dot.backgroundColor };
      });`);
    const checked = radios.find((r) => r.on), other = radios.find((r) => !r.on);
    check(!!checked && !!other && checked.bg !== other.bg && checked.dot !== other.dot && Number(checked.weight) > Number(other.weight),
      `${theme}: the checked speaker in Who's speaking stands apart`, JSON.stringify(radios));
    await shot("whos-speaking");
    await d.js("closeMenu()");

    step(`${theme}: the word being played`);
    await d.click('#transcript .sv-seg[data-i="1"] .sv-seg-t');
    const word = await d.until("a word lit while playing", `
      const a = document.getElementById('audio'), w = document.querySelector('#transcript .sv-now');
      if (a.paused || !w) return null;
      const cs = getComputedStyle(w);
      return { line: cs.textDecorationLine, thick: cs.textDecorationThickness, colour: cs.textDecorationColor };`, { seconds: 10 });
    await d.click("#play");
    await d.until("playback to pause", "return document.getElementById('audio').paused");
    check(/underline/.test(word.line), `${theme}: the played word is underlined`, JSON.stringify(word));
    const row = (await shot("played-word", "#transcript .sv-seg.is-current"));
    check(count(row, accent, { tol: 40 }) >= 12, `${theme}: the played word's underline is drawn in the accent`,
      `${count(row, accent, { tol: 40 })} accent pixels in the row`);
    await atWidths("played");

    step(`${theme}: a file without speakers after one with them`);
    await d.click("#back");
    await d.until("the ready screen", S.visible("ready"));
    await d.click("#ready-spk");
    await d.until("the switch off", "return document.getElementById('ready-spk').getAttribute('aria-pressed') === 'false'");
    await d.js("addPaths(arguments[0])", [plain]);
    // The bar shows only the file shown: nothing at all for a file whose
    // speakers are not shown (should the job have heard one after all, its
    // own turns, which the check then says).
    const plainBar = async (when) => {
      const b = await look(`const b = document.getElementById('spk-bar'), f = current();
        return { on: document.getElementById('strip').classList.contains('spk'), n: b.children.length, opacity: getComputedStyle(b).opacity,
                 own: barShown(f), speakers: f.segments.filter((x) => x.speaker != null).length, diarizing: !!f.diarizing };`);
      if (b.own) console.log(`note: ${when}, the file heard speakers: ${JSON.stringify(b)}`);
      check(b.own ? b.on : !b.on && (b.n === 0 || b.opacity === "0"), `${theme}: ${when}, no other file's speaker bar shows`, JSON.stringify(b));
    };
    await d.until("the file screen", S.visible("work"));
    await plainBar("while the file without speakers is read");
    await finished(plain);
    await S.sleep(300);
    await plainBar("on the finished file without speakers");
    await shot("no-speakers");

    step(`${theme}: the live transcript follows its newest row`);
    await d.click("#back");
    await d.until("the ready screen", S.visible("ready"));
    await d.js("addPaths(arguments[0])", [long]);
    await d.until("rows arriving", "return document.getElementById('transcript').classList.contains('is-live') && document.querySelectorAll('#transcript .sv-seg').length > 3", { seconds: 90 });
    const ground = rgb(await d.js("return getComputedStyle(document.body).backgroundColor"));
    let samples = 0;
    while (samples < 6) {
      const live = await look(`
        const tr = document.getElementById('transcript'), rows = tr.querySelectorAll('.sv-seg');
        if (!tr.classList.contains('is-live')) return null;
        const last = rows[rows.length - 1].getBoundingClientRect(), box = tr.getBoundingClientRect();
        return { rows: rows.length, top: last.top - box.top, bottom: box.bottom - last.bottom, full: tr.scrollHeight > tr.clientHeight, scrolled: tr.scrollTop };`);
      if (!live) break;
      if (!live.full) { await S.sleep(200); continue; }
      samples++;
      check(live.top >= 0 && live.bottom >= 0, `${theme}: the newest row is in view while rows arrive (${live.rows} rows)`, JSON.stringify(live));
      const band = blankBand((await shot(`live-${samples}`, "#transcript")), ground);
      check(band < 48, `${theme}: no blank band among the live rows (${live.rows} rows)`, `${band} px`);
      await S.sleep(150);
    }
    check(samples > 0, `${theme}: the live transcript was seen filling`);
    await finished(long);

    step(`${theme}: the side beside the files`);
    await d.setSize(1400, 800);
    await d.click("#back");
    await d.until("the ready screen with its side", "return document.documentElement.dataset.side === 'home'");
    await d.settle();
    await nothingSideways("the side at home");
    await modelReadable("the side at 1400");
    const rowBox = await look("return __look.box('#recent-list [data-recent]')");
    await d.wd("POST", d.s("/actions"), { actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" },
      actions: [{ type: "pointerMove", duration: 0, x: Math.round(rowBox.x + rowBox.w / 2), y: Math.round(rowBox.y + rowBox.h / 2) }] }] });
    await S.sleep(200);
    const cover = await look(`
      const li = document.querySelector('#recent-list .sv-rrow'), x = li.querySelector('.sv-x'), n = li.querySelector('.sv-name');
      const a = x.getBoundingClientRect(), b = n.getBoundingClientRect();
      return { shows: getComputedStyle(x).opacity, overlap: !(a.right <= b.left || a.left >= b.right || a.bottom <= b.top || a.top >= b.bottom) };`);
    check(cover.shows === "1" && !cover.overlap, `${theme}: the recent row's × shows under the pointer without covering the name`, JSON.stringify(cover));
    await shot("side-hover");
    const cut = await d.js("return __look.cut('#recent-list .sv-name > span:first-child')");
    check(!cut.length, `${theme}: the side's names are whole`, cut.join("; "));
    await d.click(`#recent-list [data-recent][title="${two}"]`);
    await finished(two);
    await atWidths("side-two-voices");
    await d.setSize(1400, 800);
    await d.click(`#recent-list [data-recent][title="${plain}"]`);
    await finished(plain);
    await S.sleep(300);
    await plainBar("beside the side, after the file with speakers");
    await shot("side-plain-1400");

    step(`${theme}: a batch, with a file cut short under a name holding an override`);
    // The file cut short first: its warning comes as soon as it is read.
    await d.js(`addPaths([${cutInPage}, arguments[0], arguments[1]])`, two, plain);
    const taken = await d.until("the files taken", `return files.length >= 3 ? files.some((f) => f.path === ${cutInPage}) : null`, { seconds: 30 }).catch(async () =>
      d.js("return { files: files.map((f) => [f.path, f.step]), toast: document.getElementById('toast').textContent }"));
    check(taken === true, `${theme}: the file cut short is taken in`, JSON.stringify(taken));
    const warned = await d.until("the warning about the file cut short", `
      const t = document.getElementById('toast');
      if (t.hidden || !t.classList.contains('is-warn')) return null;
      return { text: t.querySelector('.sv-toast-text').textContent, icon: getComputedStyle(t.querySelector('.sv-ico')).color,
        warn: __look.colour('--warn-on-term'), ok: __look.colour('--plume') };`, { seconds: 120 });
    check(warned.text.includes("18 [U+202E]rtl override.wav") && warned.text.includes(EN["decode.cut_short"]),
      `${theme}: the warning names the file cut short`, JSON.stringify(warned));
    check(warned.icon === warned.warn && warned.icon !== warned.ok, `${theme}: the warning has a warning's look, not a success's`, JSON.stringify(warned));
    await shot("cut-short-toast");
    await d.until("the batch, done", "return !document.getElementById('batch').hidden && files.filter((f) => !f.lone).every((f) => f.step === 'done')", { seconds: 120 });
    await d.js("hideToast()");
    const cutRow = await look(`
      const f = files.find((x) => x.path === ${cutInPage});
      const li = document.querySelector('#queue [data-id="' + f.id + '"]');
      const mark = li.querySelector('.sv-notice-mark').getBoundingClientRect();
      const xs = [];
      const walk = document.createTreeWalker(li.querySelector('.sv-name'), NodeFilter.SHOW_TEXT);
      for (let n = walk.nextNode(); n; n = walk.nextNode()) {
        for (let i = 0; i < n.data.length; i++) {
          if (/\\s/.test(n.data[i])) continue;
          const r = document.createRange();
          r.setStart(n, i);
          r.setEnd(n, i + 1);
          const b = r.getBoundingClientRect();
          if (b.width > 0) xs.push(Math.round(b.left));
        }
      }
      return { mark: mark.width > 0 && mark.height > 0, inOrder: xs.every((x, i) => i === 0 || x > xs[i - 1]), n: xs.length };`);
    check(cutRow.mark, `${theme}: the row of the file cut short keeps its mark`, JSON.stringify(cutRow));
    check(cutRow.inOrder && cutRow.n > 10, `${theme}: the name with an override reads in the file system's order`, JSON.stringify(cutRow));
    await atWidths("batch");

    step(`${theme}: About and its sheets`);
    await d.setSize(680, 800);
    await d.js("openAbout()");
    await d.until("About", S.visible("about"));
    await atWidths("about");
    await d.click("#notices-open");
    await d.until("the licence sheet", S.visible("notices"));
    await atWidths("licences", async (width) => {
      const short = await d.js("return __look.short('#notices .sv-notice, #notices .sv-nlist li, #notices h4', 200)");
      check(!short.length, `${theme}: licence texts are readable at ${width}`, short.join("; "));
      const first = await look(`
        const pre = document.querySelector('#notices .sv-notice');
        pre.scrollIntoView();
        return __look.box(pre);`);
      check(first.h >= 100, `${theme}: a licence text shows a good part of itself at ${width}`, JSON.stringify(first));
      await shot(`licence-text-${width}`);
      // A jump to the end finds its texts drawn by the next frames.
      await d.js("const b = document.getElementById('notices-body'); b.scrollTop = b.scrollHeight;");
      await d.settle();
      const last = await look(`
        const body = document.getElementById('notices-body'), view = body.getBoundingClientRect();
        const seen = Array.from(body.querySelectorAll('.sv-notice')).filter((p) => {
          const r = p.getBoundingClientRect();
          return r.bottom > view.top && r.top < view.bottom;
        });
        return { seen: seen.length, empty: seen.filter((p) => !p.textContent.trim()).length,
                 box: seen.length ? __look.box(seen[seen.length - 1]) : null, ground: getComputedStyle(seen[seen.length - 1]).backgroundColor };`);
      const endShot = await shot(`licence-end-${width}`);
      const lastBox = last.box ? crop(endShot, { x: last.box.x + 12, y: last.box.y + 10, w: last.box.w - 24, h: Math.min(last.box.h, 200) - 20 }) : null;
      const ink = lastBox ? lastBox.width * lastBox.height - count(lastBox, rgb(last.ground), { tol: 12 }) : 0;
      check(last.seen > 0 && last.empty === 0 && ink > 200, `${theme}: after a jump to the end the licence texts in view are drawn at ${width}`,
        JSON.stringify({ ...last, ink }));
    });
    await d.js("document.getElementById('notices-body').firstElementChild.__kept = true; closeSheet();");
    await d.click("#notices-open");
    await d.until("the licence sheet again", S.visible("notices"));
    check(await d.js("return document.getElementById('notices-body').firstElementChild.__kept === true"),
      `${theme}: the licence sheet is built once`);
    await d.js("closeSheet()");
    await d.click("#credits-open");
    await d.until("the model credits", S.visible("credits"));
    await atWidths("credits", async () => {
      const short = await d.js("return __look.short('#credits .sv-notice, #credits li', 200)");
      check(!short.length, `${theme}: model credits are readable`, short.join("; "));
    });
    await d.js("closeSheet()");
    await d.click("#privacy-open");
    await d.until("privacy", S.visible("privacy"));
    await atWidths("privacy");
    await d.js("closeSheet(); closeAbout();");

    step(`${theme}: Manage models`);
    await d.js("openManage()");
    await d.until("Manage models", S.visible("manage"));
    await atWidths("manage");
    await d.js("closeManage()");
  } finally {
    if (failures.length) await shot("failure").catch(() => {});
    await d.close();
  }
}

// ---- a speaker model that cannot be reached, and setup ----

async function offline() {
  theme = "light";
  delete process.env.GTK_THEME;
  speakerHere(false);
  S.writeSettings(w, { model_file: own, prefs: { speakers: false } });
  d = await S.Driver.open(BIN);
  try {
    await start();
    await d.setSize(680, 800);
    await d.until("the ready screen", S.visible("ready"));
    step("the speaker model cannot be reached: the worker tries again by itself");
    await d.js(`
      window.__seen = { failed: 0, errToasts: [] };
      listen("download", (ev) => { if (ev.payload.step === "failed" && ev.payload.retry) window.__seen.failed++; });
      const el = document.getElementById("toast");
      new MutationObserver(() => {
        if (!el.hidden && el.classList.contains("is-err")) {
          const text = el.textContent;
          const list = window.__seen.errToasts;
          if (list[list.length - 1] !== text || el.__told !== el.firstChild) list.push(text);
          el.__told = el.firstChild;
        }
      }).observe(el, { attributes: true, childList: true, subtree: true });`);
    await d.click("#ready-spk");
    await d.until("the question", S.visible("ask"));
    await d.click("#ask-yes");
    // Failures at once, after 2 s and after 4 s more.
    await d.until("three failures in a row", "return window.__seen.failed >= 3", { seconds: 20 });
    const state = await look(`
      const b = document.getElementById('ready-spk');
      return { busy: spkBusy, pressed: b.getAttribute('aria-pressed'), spinning: b.classList.contains('is-busy'), toasts: window.__seen.errToasts };`);
    check(state.busy === "downloading", "a retried failure leaves the speaker model downloading", JSON.stringify(state));
    check(state.pressed === "true" && state.spinning, "the Speakers switch shows the download under way", JSON.stringify(state));
    check(state.toasts.length === 1, "one error toast for the run of failures", JSON.stringify(state.toasts));
    await shot("offline-switch", "#ready .sv-side-top");
    await d.js("openManage()");
    await d.until("Manage models with the download", "return !!document.querySelector('#manage [data-speakers-cancel]')");
    await shot("offline-manage");
    await d.click("#manage [data-speakers-cancel]");
    await d.until("the download cancelled", "return spkBusy === '' && !document.getElementById('ready-spk').classList.contains('is-busy')", { seconds: 10 });
    const after = await look("const b = document.getElementById('ready-spk'); return { pressed: b.getAttribute('aria-pressed'), busy: b.classList.contains('is-busy') };");
    check(after.pressed === "false" && !after.busy, "Cancel in Manage models ends the download", JSON.stringify(after));
    await d.js("closeManage()");

    step("the speaker model cannot be reached, asked for from a finished file's Speakers button");
    await d.js("addPaths(arguments[0])", [plain]);
    await finished(plain);
    await d.click("#spk");
    await d.until("the question", S.visible("ask"));
    await d.click("#ask-yes");
    await d.until("a failure the worker retries", "return spkBusy === 'downloading' && !!spkDl && spkDl.step === 'failed'", { seconds: 20 });
    const waiting = await look(`const b = document.getElementById('spk');
      return { spins: !!b.querySelector('.sv-spin'), check: !!b.querySelector('svg'), busy: b.classList.contains('is-busy'), title: b.title };`);
    const why = EN["download.cant_reach"].split("{")[0];
    check(waiting.spins && !waiting.check && waiting.busy && waiting.title.includes(why),
      "a Speakers button waiting on the download spins, without a check mark, and says why it waits", JSON.stringify(waiting));
    await shot("speakers-waiting", "#head");
    await d.click("#spk");
    const menu = await d.until("the download's menu", `const m = document.getElementById('menu');
      return !m.hidden && m.querySelector('[data-act="cancel"]') ? m.innerText : null;`, { seconds: 5 });
    check(menu.includes(EN["download.title_speakers"]) && menu.includes(why) && menu.includes(EN["download.cancel"]),
      "a click on the waiting Speakers button tells the download's failure and offers Cancel", menu);
    await shot("speakers-waiting-menu");
    await d.click('#menu [data-act="cancel"]');
    await d.until("the download cancelled", "return spkBusy === '' && !document.getElementById('spk').classList.contains('is-busy')", { seconds: 10 });

    step("a speaker model copied into the models folder while the window is open");
    speakerHere(true);
    await d.click("#spk");
    await d.until("the speakers found with the copied model", "return !!current().diarizer", { seconds: 60 });
    check(await d.js("return document.getElementById('ask').hidden && st.diarizer.have === true"),
      "the copied speaker model is used without asking to download it");
  } finally {
    await d.close();
  }

  step("setup: a first model that cannot be reached");
  S.writeSettings(w, { prefs: { speakers: false } });
  d = await S.Driver.open(BIN);
  try {
    await start();
    await d.setSize(680, 800);
    await d.until("the setup screen", S.visible("setup"));
    const lang = await d.js("return [navigator.language, ownLang(), document.getElementById('setup-body').innerText]");
    check(lang[1] === "en", `a locale without a language (${lang[0]}) reads as English`, lang[1]);
    const among = EN["models.languages_among"].replace("{languages}, ", "").replace("{lang}", "English");
    check(lang[2].includes(among), `the multilingual card says "${among}"`);
    await atWidths("setup");
    await d.click("#go");
    await d.until("the failure view", "const b = document.getElementById('dl-retry'); return !!b && !b.disabled", { seconds: 20 });
    await atWidths("setup-failed");
    // The unreachable server fails the new attempt at once too, so the view
    // can be back at "Try again" before a read after the click: note what the
    // button showed once the page's own handler (below the window) ran.
    await d.js(`window.__afterRetry = null;
      const seen = () => { const b = document.getElementById('dl-retry');
        if (!window.__afterRetry && b) window.__afterRetry = { disabled: b.disabled, text: b.textContent }; };
      window.addEventListener('click', seen, { once: true });`);
    const what = await d.js("const e = document.querySelector('#setup-body .sv-dl-what'); return [e ? e.textContent : '', downloadTitle()];");
    check(what[0] !== "" && what[0] === what[1], "the failure view still names the model being downloaded", JSON.stringify(what));
    // What the button reads at every frame for a while after the click,
    // by the page's own clock.
    await d.js(`window.__retrySeen = [];
      window.addEventListener('click', () => {
        const t0 = performance.now();
        const look = () => {
          const b = document.getElementById('dl-retry');
          window.__retrySeen.push([Math.round(performance.now() - t0), b ? b.textContent : '']);
          if (performance.now() - t0 < 1500) requestAnimationFrame(look);
        };
        look();
      }, { once: true });`);
    await d.click("#dl-retry");
    const now = await d.js("return window.__afterRetry || {};");
    check(now.disabled && now.text === EN["download.trying"], "Try again shows the new attempt at once", JSON.stringify(now));
    await shot("setup-trying");
    await d.until("the attempt's answer shown", "return (window.__retrySeen || []).some(([ms]) => ms >= 1500) && document.getElementById('dl-retry').textContent === arguments[0]",
      { args: [EN["download.try_again"]], seconds: 10 });
    const seen = await d.js("return window.__retrySeen");
    const early = seen.filter(([ms]) => ms < 700);
    check(early.length > 0 && early.every(([, text]) => text === EN["download.trying"]) && seen.some(([ms]) => ms >= 500 && ms < 700),
      "an attempt that fails at once stays in sight for most of a second", JSON.stringify(seen.filter((x, i) => i % 5 === 0)));
    await d.click("#dl-cancel");
    await d.until("the choice again", "return !!document.getElementById('go')", { seconds: 10 });
  } finally {
    await d.close();
  }
}

try {
  await walk(false);
  await walk(true);
  await offline();
} catch (e) {
  failures.push(e.stack || e.message);
  console.error(`FAILED: ${e.stack || e.message}`);
}
if (failures.length) {
  console.error(`${failures.length} failed:\n${failures.join("\n")}\nkept for a look: ${w.work}`);
  process.exit(1);
}
fs.rmSync(w.work, { recursive: true, force: true });
console.log(`pictures in ${SHOTS}`);
