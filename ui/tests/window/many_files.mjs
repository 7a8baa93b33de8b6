// Many files at once into the real window, round after round: chosen
// together in the Open panel (once with the panel left open longer than the
// web engine keeps its idle script context, as a user browsing folders
// does, and once while the page is loaded again), handed over by a second
// `sorvat FILE ...`, with the page loaded again and the program quit and
// started again in between. Names are long
// Cyrillic and CJK text; the files are a two-voice wav, an mp3 and plain
// wavs. Every round the page must hold exactly the files given, and the
// program must neither end nor print a sanitizer's or allocator's report.
//
//   node many_files.mjs BIN_DIR SHOTS_DIR DIALOG_MODULE [ROUNDS]
// Exits 77 (skipped) when xvfb-run, xauth, dbus-run-session or
// WebKitWebDriver is missing.
import { spawnSync, execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import * as S from "./session.mjs";

const [BIN, SHOTS, DIALOGS_MODULE, ROUNDS_TEXT] = S.args();
const ROUNDS = Number(ROUNDS_TEXT || 6);
const resolved = [BIN, SHOTS, DIALOGS_MODULE].map((p) => path.resolve(p));
if (!S.inside()) S.relaunch(import.meta.url, [...resolved, String(ROUNDS)], 120 + ROUNDS * 40);
const [bin, shots, dialogsModule] = resolved;

const w = S.makeWorld(shots, { dialogsModule, name: "sorvat-many-" });
const began = Date.now();
const step = (text) => console.log(`-- ${((Date.now() - began) / 1000).toFixed(1)} s: ${text}`);

// ---- the files: one folder, as the Open panel chooses from one ----

const LONG = "Запись совещания отдела продаж о планах на квартал 会议记录第二部分講演と質疑応答";
const names = [];
const add = (name) => { names.push(path.join(w.media, name)); return names.at(-1); };
S.svfgen(bin, "two-voices", add(`${LONG} два голоса.wav`));
const chirp = path.join(w.work, "chirp.wav");
S.svfgen(bin, "chirp", chirp, "1");
execFileSync("ffmpeg", ["-v", "error", "-y", "-i", chirp, "-c:a", "libmp3lame", "-b:a", "64k", add(`${LONG} 音声.mp3`)]);
for (let i = 0; names.length < 20; i++) {
  fs.copyFileSync(chirp, add(i % 2 ? `${LONG} ${i}.wav` : `запись-${i} 録音 ${"ё".repeat(i)}.wav`));
}

// The user's own recognizer, so that the ready screen shows and the chosen
// files are transcribed while the rounds go on.
const model = path.join(w.work, "words.svf");
S.svfgen(bin, "bursts", model);
S.writeSettings(w, { model_file: model, prefs: { speakers: false } });

// ---- the rounds ----

// A report that the program's memory went wrong, in what it printed.
const REPORTS = /AddressSanitizer|LeakSanitizer|runtime error:|pas panic|heap corruption|double free|invariant failed/;

const d = await S.Driver.open(bin, { keepLog: true });
const panelsAnswered = () => {
  const seen = path.join(w.dialogs, "seen");
  return fs.existsSync(seen) ? fs.readFileSync(seen, "utf8").trim().split("\n").length : 0;
};

// Holds the panel open this long in the round that does (ms): past the ten
// seconds after which the web engine lets its idle script context go.
const LONG_PANEL_MS = 11000;

let failed = false;
try {
  step("start");
  await d.startApp();
  await d.until("the ready screen", S.visible("ready"));
  for (let round = 0; round < ROUNDS; round++) {
    const count = 1 + ((round * 7 + 4) % 20);
    // The panel chooses all of a folder that holds just these.
    const folder = path.join(w.media, `round ${round + 1} 回`);
    fs.mkdirSync(folder);
    const chosen = Array.from({ length: count }, (_, i) => {
      const file = path.join(folder, path.basename(names[(round + i) % names.length]));
      fs.linkSync(names[(round + i) % names.length], file);
      return file;
    });
    await d.js("closeFiles(); render(); return true;");
    const handOver = round % 3 === 2;
    step(`round ${round + 1}: ${count} files ${handOver ? "handed over" : "through the Open panel"}`);
    if (handOver) {
      const second = spawnSync(path.join(bin, "sorvat"), chosen, { encoding: "utf8", timeout: 30000 });
      if (second.status !== 0) throw new Error(`the second sorvat ended with ${second.status}: ${second.stderr}`);
    } else {
      const before = panelsAnswered();
      const shown = path.join(w.dialogs, "shown");
      fs.rmSync(shown, { force: true });
      await d.click("#choose");
      if (round === 1) await S.sleep(LONG_PANEL_MS);
      if (round === 4) {
        // The page is loaded again while the panel is open: the files chosen
        // go to the new page.
        for (let i = 0; i < 400 && !fs.existsSync(shown); i++) await S.sleep(50);
        if (!fs.existsSync(shown)) throw new Error("the Open panel did not open");
        step("the page loaded again while the Open panel is open");
        await d.until("the window to keep no open files", "return keptOpen.includes('\"files\":[]')");
        await d.js("location.reload(); return true;");
        const end = Date.now() + 30000;
        while (!(await d.js("return typeof files !== 'undefined' && typeof st !== 'undefined' && !!st").catch(() => false))) {
          if (Date.now() > end) throw new Error("the page did not load again");
          await S.sleep(200);
        }
      }
      fs.writeFileSync(path.join(w.dialogs, "answer"), chosen.join("\n"));
      for (let i = 0; i < 200 && panelsAnswered() === before; i++) await S.sleep(50);
    }
    const got = await d.until("the chosen files", `
      if (typeof files === 'undefined') return null;
      const want = arguments[0];
      const have = files.map((f) => f.path);
      return want.every((p) => have.includes(p)) ? have : null;`, { args: [chosen], seconds: 30 });
    const extra = got.filter((p) => !chosen.includes(p));
    if (extra.length) throw new Error(`the page holds files not given: ${extra.join(", ")}`);
    if (round === 1) await d.shoot(shots, "many-files");
    if (round % 4 === 3) {
      step("the page loaded again");
      // The page hands its open files to the window twice a second.
      await d.until("the window to keep the open files", `
        return typeof keptOpen === 'string' && arguments[0].every((p) => keptOpen.includes(JSON.stringify(p).slice(1, -1)));`,
      { args: [chosen], seconds: 20 });
      await d.js("location.reload(); return true;");
      await S.sleep(300);
      // It takes its files back from the window; while it loads, a script may fail.
      const end = Date.now() + 30000;
      for (let back = null; !back;) {
        back = await d.js(`if (typeof files === 'undefined') return null;
          const have = files.map((f) => f.path);
          return arguments[0].every((p) => have.includes(p)) ? have : null;`, chosen).catch(() => null);
        if (!back && Date.now() > end) throw new Error("after the reload the page did not take its files back");
        if (!back) await S.sleep(200);
      }
    }
    if (round % 5 === 4) {
      step("quit and start again");
      await d.stopApp();
      await d.startApp();
      await d.until("the ready screen", S.visible("ready"));
    }
    if (REPORTS.test(d.log())) throw new Error("the program reported a memory fault");
  }
} catch (e) {
  failed = true;
  console.error(`FAILED: ${e.message}`);
  if (d.session) {
    await d.shoot(shots, "many-files-failure").catch(() => {});
    const page = await d.js("return document.body.innerText").catch(() => "");
    console.error(`the page reads:\n${String(page).slice(0, 1500)}`);
  }
} finally {
  await d.close();
}
const report = d.log().split("\n").filter((l) => REPORTS.test(l));
if (report.length) {
  failed = true;
  console.error(`the program reported:\n${report.slice(0, 20).join("\n")}`);
}
// WebKit's own processes may still be writing their caches as they end:
// what they leave is left.
if (!failed) {
  try {
    fs.rmSync(w.work, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  } catch (e) {
    console.log(`left behind: ${w.work} (${e.code})`);
  }
}
else console.error(`kept for a look: ${w.work}`);
process.exit(failed ? 1 : 0);
