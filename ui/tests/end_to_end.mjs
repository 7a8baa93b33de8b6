// The whole application as a user meets it: the real `sorvat` window on a
// virtual display with a session bus and a home folder of its own, driven
// through WebKit's WebDriver. The user's own recognizer and the speaker
// model are small generated ones; a generated recording of two voices
// speaking tone words is chosen in the Open panel of the ready screen's
// Choose button. Then: the transcript's rows appear with the words said, a
// row's time plays the playback copy from that row, finding speakers names
// two, Save as writes the text beside the recording (at once, and through
// the Save panel once "Save next to the original" is off), and after a
// restart the recent list shows it and it opens with its speakers. The
// panels are answered by a GTK module of the test's own
// (window/dialog_answers.cpp). Screenshots of each step go to the shots
// folder.
//
//   node end_to_end.mjs BIN_DIR SHOTS_DIR DIALOG_MODULE
// Exits 77 (skipped) when xvfb-run, xauth, dbus-run-session or WebKitWebDriver
// is missing.
import { spawn, spawnSync, execFileSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const SKIP = 77;
const SELF = fileURLToPath(import.meta.url);
const [BIN, SHOTS, DIALOGS_MODULE] = process.argv.slice(process.argv[2] === "--inside" ? 3 : 2).map((p) => path.resolve(p));

function onPath(program) {
  return spawnSync("sh", ["-c", `command -v "${program}"`], { stdio: "ignore" }).status === 0;
}

if (process.argv[2] !== "--inside") {
  const missing = ["xvfb-run", "xauth", "dbus-run-session", "WebKitWebDriver"].filter((p) => !onPath(p));
  if (missing.length) {
    console.log(`skipped: ${missing.join(", ")} not found`);
    process.exit(SKIP);
  }
  // Nothing of the user's desktop leaks in: its display, bus and folders.
  const env = { ...process.env, NO_AT_BRIDGE: "1", GTK_USE_PORTAL: "0", SORVAT_ALLOW_AUTOMATION: "1" };
  for (const k of ["DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"]) delete env[k];
  const run = spawnSync(
    "timeout",
    ["-k", "5", "150", "xvfb-run", "-a", "-s", "-screen 0 1440x900x24", "dbus-run-session", "--",
      process.execPath, SELF, "--inside", BIN, SHOTS, DIALOGS_MODULE],
    { env, stdio: "inherit" });
  process.exit(run.status ?? 1);
}

// ---- inside the virtual display ----

const work = fs.mkdtempSync(path.join(os.tmpdir(), "sorvat-e2e-"));
const home = path.join(work, "home"), data = path.join(work, "data"), cache = path.join(work, "cache");
const appData = path.join(data, "app.sorvat");
const media = path.join(work, "media"), recording = path.join(media, "talk.wav");
const dialogs = path.join(work, "dialogs");
for (const d of [home, appData, cache, media, dialogs, SHOTS]) fs.mkdirSync(d, { recursive: true });
for (const old of fs.readdirSync(SHOTS)) if (old.endsWith(".png")) fs.rmSync(path.join(SHOTS, old));
// The window inherits these through the driver.
Object.assign(process.env, {
  HOME: home, XDG_DATA_HOME: data, XDG_CACHE_HOME: cache, XDG_CONFIG_HOME: path.join(work, "config"),
  GTK_MODULES: DIALOGS_MODULE, SORVAT_TEST_DIALOGS: dialogs,
});

// The next file panel takes this answer; what the panels offered, in order.
const answerPanel = (reply) => fs.writeFileSync(path.join(dialogs, "answer"), reply);
const panelsSeen = () => {
  const file = path.join(dialogs, "seen");
  return fs.existsSync(file) ? fs.readFileSync(file, "utf8").trim().split("\n").map((l) => JSON.parse(l)) : [];
};

// The panels' filters are named in the page's words.
const EN = JSON.parse(fs.readFileSync(path.join(path.dirname(SELF), "..", "locales", "en.json"), "utf8"));

const began = Date.now();
const step = (text) => console.log(`-- ${((Date.now() - began) / 1000).toFixed(1)} s: ${text}`);

// ---- models and the recording ----

function svfgen(...args) {
  return execFileSync(path.join(BIN, "svfgen"), args, { encoding: "utf8" }).trim();
}

// The user's own recognizer (it hears one word per tone burst) and the
// speaker model where the application keeps it (it hears a low and a high
// voice as two speakers).
const ownModel = path.join(work, "models", "words.svf");
fs.mkdirSync(path.dirname(ownModel), { recursive: true });
svfgen("bursts", ownModel);
fs.mkdirSync(path.join(appData, "models"), { recursive: true });
svfgen("two-speaker", path.join(appData, "models", "nemotron-3-diarization.svf"));
// Speakers are found on request, not during the transcription, so that the
// Speakers button does the finding.
fs.writeFileSync(path.join(appData, "settings.json"), JSON.stringify({
  model: null, model_file: ownModel, model_file_is: null,
  prefs: { next_to_original: true, speakers: false }, window: null,
}, null, 2));

// The words: svfgen's tone-burst talk, with the speaker model's low voice
// under the first half and its high voice under the second.
const talkWav = path.join(work, "talk-words.wav");
const words = svfgen("talk", talkWav, "6").split(" ");
const LOW = 300, HIGH = 1500;
function readFloatWav(file) {
  const b = fs.readFileSync(file);
  let at = 12, fmt = null;
  while (at + 8 <= b.length) {
    const id = b.toString("latin1", at, at + 4), size = b.readUInt32LE(at + 4);
    if (id === "fmt ") fmt = { format: b.readUInt16LE(at + 8), bits: b.readUInt16LE(at + 22) };
    if (id === "data") {
      if (!fmt || fmt.format !== 3 || fmt.bits !== 32) throw new Error(`${file}: not 32-bit float`);
      return new Float32Array(b.buffer.slice(b.byteOffset + at + 8, b.byteOffset + at + 8 + size));
    }
    at += 8 + size + (size & 1);
  }
  throw new Error(`${file}: no data`);
}
function writeFloatWav(file, x) {
  const h = Buffer.alloc(44);
  h.write("RIFF", 0, "latin1"); h.writeUInt32LE(36 + x.length * 4, 4); h.write("WAVEfmt ", 8, "latin1");
  h.writeUInt32LE(16, 16); h.writeUInt16LE(3, 20); h.writeUInt16LE(1, 22); h.writeUInt32LE(16000, 24);
  h.writeUInt32LE(64000, 28); h.writeUInt16LE(4, 32); h.writeUInt16LE(32, 34); h.write("data", 36, "latin1");
  h.writeUInt32LE(x.length * 4, 40);
  fs.writeFileSync(file, Buffer.concat([h, Buffer.from(x.buffer, x.byteOffset, x.length * 4)]));
}
const x = readFloatWav(talkWav);
const half = Math.floor(x.length / 2);
for (let i = 0; i < x.length; i++) x[i] += 0.2 * Math.sin(2 * Math.PI * (i < half ? LOW : HIGH) * i / 16000);
writeFloatWav(recording, x);

// ---- WebDriver over plain HTTP ----

const freePort = () => new Promise((resolve, reject) => {
  const s = net.createServer();
  s.on("error", reject);
  s.listen(0, "127.0.0.1", () => { const p = s.address().port; s.close(() => resolve(p)); });
});
const port = await freePort();
const driver = spawn("WebKitWebDriver", [`--port=${port}`], { stdio: ["ignore", "inherit", "inherit"] });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function wd(method, route, body) {
  const res = await fetch(`http://127.0.0.1:${port}${route}`, {
    method, headers: { "content-type": "application/json" }, body: body ? JSON.stringify(body) : undefined,
  });
  const answer = await res.json();
  if (!res.ok) throw new Error(`${method} ${route}: ${JSON.stringify(answer.value)}`);
  return answer.value;
}

let session = null;
const s = (route) => `/session/${session}${route}`;
const js = (script, ...args) => wd("POST", s("/execute/sync"), { script, args });

// With retry, a failing script counts as not yet (a page loading again).
async function until(what, script, { seconds = 20, args = [], retry = false } = {}) {
  const end = Date.now() + seconds * 1000;
  let last;
  while (Date.now() < end) {
    try {
      last = await js(script, ...args);
    } catch (e) {
      if (!retry) throw e;
      last = null;
    }
    if (last) return last;
    await sleep(100);
  }
  throw new Error(`waited ${seconds} s for ${what}`);
}

// The driver's element reference is the one value of its answer.
async function click(css) {
  const found = await wd("POST", s("/element"), { using: "css selector", value: css });
  await wd("POST", s(`/element/${Object.values(found)[0]}/click`), {});
}

// A picture once the fonts are in and the page has drawn its last change.
async function shoot(name) {
  await until("the fonts", "return document.fonts.status === 'loaded'");
  await wd("POST", s("/execute/async"), {
    script: "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));", args: [],
  });
  fs.writeFileSync(path.join(SHOTS, `${name}.png`), Buffer.from(await wd("GET", s("/screenshot")), "base64"));
}

async function startApp() {
  const value = await wd("POST", "/session", {
    capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary: path.join(BIN, "sorvat"), args: ["--automation"] } } },
  });
  session = value.sessionId;
  await until("the page to start", "return !!document.querySelector('section:not([hidden])')");
}

// The windows our driver started (not any other sorvat on this machine).
function windowPids() {
  const pids = [];
  for (const pid of fs.readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
      const close = stat.lastIndexOf(")");
      const ppid = Number(stat.slice(close + 2).split(" ")[1]);
      if (ppid === driver.pid && stat.slice(stat.indexOf("(") + 1, close) === "sorvat") pids.push(Number(pid));
    } catch (e) {
      // gone meanwhile
    }
  }
  return pids;
}

// Ends the session and waits for its window to be gone: a start while the
// last window still holds the application's name on the bus would hand over
// to it instead of opening.
async function stopApp() {
  if (!session) return;
  const was = session;
  session = null;
  const windows = windowPids();
  await wd("DELETE", `/session/${was}`).catch(() => {});
  const end = Date.now() + 30000;
  while (Date.now() < end && windowPids().some((pid) => windows.includes(pid))) await sleep(100);
}

const visible = (id) => `const e = document.getElementById(${JSON.stringify(id)}); return !!e && !e.hidden && e.getClientRects().length > 0;`;

let failed = false;
try {
  for (let i = 0; ; i++) {
    try { await wd("GET", "/status"); break; } catch (e) { if (i > 100) throw e; await sleep(50); }
  }

  step("start: the ready screen with the user's own model");
  await startApp();
  await until("the ready screen", visible("ready"));
  await shoot("e2e-1-ready");

  step("choose the recording in the Open panel");
  answerPanel(recording);
  await click("#choose");

  step("the transcript's rows appear with the words said");
  await until("the file screen", visible("work"));
  const chooser = panelsSeen()[0];
  if (chooser?.action !== "open" || chooser?.filter !== EN["dialog.media_files"]) {
    throw new Error(`the Open panel was ${JSON.stringify(chooser)}`);
  }
  const said = await until("the finished transcript", `
    const rows = document.querySelectorAll('#transcript .sv-seg');
    if (!rows.length || !document.getElementById('stop').hidden) return null;
    return Array.from(rows, (r) => r.querySelector('.sv-tx').textContent.trim()).join(' ');`, { seconds: 40 });
  const heard = said.toLowerCase().match(/[a-z]+/g) || [];
  if (heard.join(" ") !== words.join(" ")) throw new Error(`the rows say "${said}", the recording "${words.join(" ")}"`);
  await shoot("e2e-2-transcript");

  step("a row's time plays the playback copy from there");
  const rows = await js("return Array.from(document.querySelectorAll('#transcript .sv-seg'), (r) => Number(r.dataset.t))");
  const row = rows.length - 1;
  await click(`#transcript .sv-seg[data-i="${row}"] .sv-seg-t`);
  const playing = await until("playback from the row", `
    const a = document.getElementById('audio');
    return !a.paused && a.currentTime >= arguments[0] - 0.05 ? { src: a.currentSrc, at: a.currentTime } : null;`,
  { args: [rows[row]], seconds: 10 });
  if (!playing.src.startsWith("http://127.0.0.1:")) throw new Error(`played from ${playing.src}, not the playback copy`);
  await shoot("e2e-3-playing");
  await click("#play");
  await until("playback to pause", "return document.getElementById('audio').paused");

  step("finding speakers names them");
  await click("#spk");
  const names = await until("the speakers' names", `
    const n = Array.from(document.querySelectorAll('#transcript .sv-speaker'), (b) => b.textContent.trim());
    return n.length >= 2 ? n : null;`, { seconds: 30 });
  if (names[0] !== "Speaker 1:" || names[1] !== "Speaker 2:") throw new Error(`the turns are named ${names.join(", ")}`);
  await shoot("e2e-4-speakers");

  // When its web process ends the window loads the page again; WebDriver
  // ends its session with the process, so the page is loaded again here as
  // the window does it, and must come back with what it had open.
  step("the page loaded again comes back with the file, its transcript and speakers");
  const before = await js("return document.querySelectorAll('#transcript .sv-seg').length");
  await until("the window to keep the open file", `return keptOpen.includes('"recent":"') && keptOpen.includes('talk.wav')`);
  await js("location.reload(); return true;");
  const back = await until("the page loaded again with the file", `
    if (typeof files === "undefined" || files.length !== 1 || document.getElementById('work').hidden) return null;
    const n = Array.from(document.querySelectorAll('#transcript .sv-speaker'), (b) => b.textContent.trim());
    const rows = document.querySelectorAll('#transcript .sv-seg').length;
    return rows && n.length >= 2 ? { rows, names: n, title: files[0].name } : null;`, { seconds: 30, retry: true });
  if (back.rows !== before || back.title !== "talk.wav" || back.names.slice(0, 2).join(" ") !== "Speaker 1: Speaker 2:") {
    throw new Error(`after the reload the page shows ${JSON.stringify(back)} (had ${before} rows)`);
  }
  await shoot("e2e-4b-reloaded");

  step("Save as writes the text beside the recording");
  await click("#save-as");
  await until("the Save as menu", visible("menu"));
  await shoot("e2e-5-save-menu");
  await click('#menu [data-ext="txt"]');
  // The toast comes once the file is written.
  await until("the toast naming the file", "const t = document.getElementById('toast'); return !t.hidden && t.textContent.includes('talk.txt');");
  const saved = path.join(media, "talk.txt");
  const text = fs.existsSync(saved) ? fs.readFileSync(saved, "utf8") : "(no file)";
  if (text !== `Speaker 1: ${words.slice(0, 3).join(" ")}\n\nSpeaker 2: ${words.slice(3).join(" ")}\n`) {
    throw new Error(`talk.txt beside the recording holds: ${text}`);
  }
  await shoot("e2e-6-saved");

  step("without \"Save next to the original\", Save as asks with the Save panel");
  await click("#save-as");
  await until("the Save as menu", visible("menu"));
  await click('#menu [data-pref="next_to_original"]');
  await until("the preference off", "return !document.querySelector('#menu [data-pref=\"next_to_original\"]').checked");
  answerPanel("accept");
  await click('#menu [data-ext="srt"]');
  await until("the toast naming the file", "const t = document.getElementById('toast'); return !t.hidden && t.textContent.includes('talk.srt');");
  const subtitles = path.join(media, "talk.srt");
  const offered = panelsSeen().at(-1);
  const expected = { action: "save", folder: media, name: "talk.srt", filter: EN["dialog.subtitles"] };
  if (JSON.stringify(offered) !== JSON.stringify(expected)) {
    throw new Error(`the Save panel offered ${JSON.stringify(offered)}`);
  }
  if (!fs.existsSync(subtitles) || !/^1\n00:00:0/.test(fs.readFileSync(subtitles, "utf8"))) {
    throw new Error("no subtitles in talk.srt beside the recording");
  }
  await shoot("e2e-7-saved-from-panel");

  step("after a restart the recent list shows the recording");
  await stopApp();
  await startApp();
  await until("the ready screen", visible("ready"));
  const recent = await until("the recent list", `
    const items = Array.from(document.querySelectorAll('#recent-list li'), (li) => li.textContent);
    return items.length ? items : null;`);
  if (!recent.some((r) => r.includes("talk.wav"))) throw new Error(`the recent list holds ${JSON.stringify(recent)}`);
  await shoot("e2e-8-recent");

  step("the recent transcript opens with its speakers");
  await click("#recent-list [data-recent]");
  await until("the file screen", visible("work"));
  const kept = await until("the speakers' names", `
    const n = Array.from(document.querySelectorAll('#transcript .sv-speaker'), (b) => b.textContent.trim());
    return n.length >= 2 ? n : null;`);
  if (kept.join(" ") !== "Speaker 1: Speaker 2:") throw new Error(`the reopened turns are named ${kept.join(", ")}`);
  await shoot("e2e-9-reopened");
} catch (e) {
  failed = true;
  console.error(`FAILED: ${e.message}`);
  if (session) {
    await shoot("e2e-failure").catch(() => {});
    const page = await js("return document.body.innerText").catch(() => "");
    console.error(`the page reads:\n${String(page).slice(0, 2000)}`);
  }
} finally {
  await stopApp();
  driver.kill();
}
if (!failed) fs.rmSync(work, { recursive: true, force: true });
else console.error(`kept for a look: ${work}`);
process.exit(failed ? 1 : 0);
