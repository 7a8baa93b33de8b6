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
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import * as S from "./window/session.mjs";

const SELF = fileURLToPath(import.meta.url);
const [BIN, SHOTS, DIALOGS_MODULE] = S.args().map((p) => path.resolve(p));
if (!S.inside()) S.relaunch(import.meta.url, [BIN, SHOTS, DIALOGS_MODULE], 150);

// ---- inside the virtual display ----

const w = S.makeWorld(SHOTS, { dialogsModule: DIALOGS_MODULE, name: "sorvat-e2e-" });
const { work, dialogs, media } = w;
const recording = path.join(media, "talk.wav");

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

// The user's own recognizer (it hears one word per tone burst) and the
// speaker model where the application keeps it (it hears a low and a high
// voice as two speakers).
const ownModel = path.join(work, "models", "words.svf");
fs.mkdirSync(path.dirname(ownModel), { recursive: true });
S.svfgen(BIN, "bursts", ownModel);
S.svfgen(BIN, "two-speaker", path.join(w.models, "nemotron-3-diarization.svf"));
// Speakers are found on request, not during the transcription, so that the
// Speakers button does the finding.
S.writeSettings(w, { model_file: ownModel, prefs: { next_to_original: true, speakers: false } });

// The words: svfgen's tone-burst talk, with the speaker model's low voice
// under the first half and its high voice under the second.
const words = S.talk(BIN, work, recording, 6);

// ---- WebDriver over plain HTTP ----

const d = await S.Driver.open(BIN);
const js = (script, ...a) => d.js(script, ...a);
const until = (what, script, opts) => d.until(what, script, opts);
const click = (css) => d.click(css);
const shoot = (name) => d.shoot(SHOTS, name);
const startApp = () => d.startApp();
const stopApp = () => d.stopApp();
const visible = S.visible;

// Asks until the page loaded again answers: while it loads, a script may fail.
async function untilLoaded(what, script, seconds = 30) {
  const end = Date.now() + seconds * 1000;
  for (;;) {
    try {
      return await until(what, script, { seconds: 2 });
    } catch (e) {
      if (Date.now() >= end) throw e;
    }
  }
}

let failed = false;
try {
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

  step("once played to its end, one press of Play plays from the start");
  const endClock = await until("playback to reach the end", `
    const a = document.getElementById('audio');
    return a.ended && a.paused && document.getElementById('time').textContent;`, { seconds: 30 });
  await click("#play");
  // The clock follows: it no longer reads the end.
  await until("playback from the start after one press", `
    const a = document.getElementById('audio');
    return !a.paused && !a.ended && a.currentTime < arguments[0] && document.getElementById('time').textContent !== arguments[1];`,
  { args: [rows[row], endClock], seconds: 10 });
  await until("playback to reach the end again", "const a = document.getElementById('audio'); return a.ended && a.paused;", { seconds: 30 });
  await click(`#transcript .sv-seg[data-i="${row}"] .sv-seg-t`);
  await until("playback from the row, after the end", `
    const a = document.getElementById('audio');
    return !a.paused && !a.ended && a.currentTime >= arguments[0] - 0.05;`, { args: [rows[row]], seconds: 10 });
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
  const back = await untilLoaded("the page loaded again with the file", `
    if (typeof files === "undefined" || files.length !== 1 || document.getElementById('work').hidden) return null;
    const n = Array.from(document.querySelectorAll('#transcript .sv-speaker'), (b) => b.textContent.trim());
    const rows = document.querySelectorAll('#transcript .sv-seg').length;
    return rows && n.length >= 2 ? { rows, names: n, title: files[0].name } : null;`);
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
  if (d.session) {
    await shoot("e2e-failure").catch(() => {});
    const page = await js("return document.body.innerText").catch(() => "");
    console.error(`the page reads:\n${String(page).slice(0, 2000)}`);
  }
} finally {
  await d.close();
}
if (!failed) fs.rmSync(work, { recursive: true, force: true });
else console.error(`kept for a look: ${work}`);
process.exit(failed ? 1 : 0);
