// Copying and saving: the clipboard's text, Save as in each format beside the
// original or through the dialog, Save all into a folder or beside each
// original, and the toasts with their buttons. The texts are the native
// writers' own (records/saving.jsonl).
import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import { launch, openPage, record, ok, fail } from "./support/page.mjs";
import { TEXT_OF, transcriptOf, openTranscript, reopen, toastText } from "./support/transcript.mjs";

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser.close();
});

// The records script's call for a format, and the text the native side gave.
const call = (ext, times = false) => TEXT_OF.find((c) => c.args.ext === ext && c.args.times === times);
const text = (ext, times = false) => record(call(ext, times).save);

function status(prefs = {}) {
  const s = record("status-ready");
  s.diarizer.have = true;
  Object.assign(s.prefs, prefs);
  return s;
}

const last = async (app, cmd) => (await app.calls(cmd)).at(-1).args;

describe("a finished transcript", () => {
  let app;
  before(async () => {
    app = await openTranscript(browser, { status: status(), transcript: transcriptOf(), answers: { reveal: ok(null), save_text: ok(null) } });
    await app.page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: app.url });
  });
  after(async () => {
    await app.close();
  });
  const setPrefs = (p) => app.page.evaluate((x) => Object.assign(prefs, x), p);

  test("Copy puts the plain text without times on the clipboard, or says why it couldn't", async () => {
    await setPrefs({ times: true });
    await app.answer("text_of", ok(text("txt")));
    await app.page.click("#copy");
    assert.equal(await toastText(app), "Copied");
    assert.deepEqual(await last(app, "text_of"), call("txt").args);
    assert.equal(await app.page.evaluate(() => navigator.clipboard.readText()), text("txt"));
    await app.answer("text_of", fail({ key: "problem.unexpected", args: {}, detail: "no writer" }));
    // The first toast may still show: read only the one this copy brings.
    await app.page.evaluate(() => document.getElementById("toast").setAttribute("hidden", ""));
    await app.page.click("#copy");
    assert.equal(await toastText(app), "Couldn't copy");
    assert.equal(await app.page.getAttribute("#toast .sv-toast-text", "title"), "Something went wrong (no writer)");
  });

  test("Save as: every format, beside the original or through the dialog, with its toast", async () => {
    const t = transcriptOf();
    const beside = (ext) => ({ path: `/home/u/talks/interview.${ext}`, beside: true });
    // The file's name in the toast, held apart from the words around it.
    const iso = (name) => `\u2068${name}\u2069`;
    const cases = [
      // [format, next to the original, times, the answer, the toast]
      ["txt", true, false, ok(beside("txt")), `Saved ${iso("interview.txt")}`],
      ["srt", true, false, ok(beside("srt")), `Saved ${iso("interview.srt")}`],
      ["vtt", false, false, ok({ path: "/home/u/Desktop/talk.vtt", beside: false }), `Saved ${iso("talk.vtt")}`],
      ["md", true, true, ok(beside("md")), `Saved ${iso("interview.md")}`],
      ["json", false, false, ok(null), null],
      ["txt", false, true, fail({ key: "save.failed", args: { name: "interview.txt" }, detail: "read-only" }), `Couldn't save ${iso("interview.txt")}`],
    ];
    const before = (await app.calls("save_text")).length;
    for (const [i, [ext, nextTo, times, answer, said]] of cases.entries()) {
      await setPrefs({ next_to_original: nextTo, times });
      await app.queue("text_of", ok(text(ext, times)));
      await app.queue("save_text", answer);
      await app.page.evaluate(() => document.getElementById("toast").setAttribute("hidden", ""));
      await app.page.click("#save-as");
      await app.page.click(`#menu [data-ext="${ext}"]`);
      await app.page.waitForFunction((n) => window.__fake.calls.filter((c) => c.cmd === "save_text").length === n, before + i + 1);
      assert.deepEqual(await last(app, "text_of"), call(ext, times).args);
      assert.deepEqual(await last(app, "save_text"), { original: t.path, ext, text: text(ext, times), nextTo });
      if (!said) {
        await app.page.waitForTimeout(50);
        assert.equal(await app.seen("#toast"), null);
        continue;
      }
      assert.equal(await toastText(app), said);
      const reveal = app.page.locator('#toast [data-toast="reveal"]');
      if (answer.ok) {
        assert.equal(await reveal.innerText(), "Show in folder");
        await reveal.click();
        assert.deepEqual(await last(app, "reveal"), { path: answer.value.path });
      } else {
        assert.equal(await reveal.count(), 0);
      }
    }
  });

  test("the Save as menu names each file, and its check boxes relabel it at once and are kept", async () => {
    await setPrefs({ times: true, next_to_original: true });
    const items = () => app.page.$$eval("#menu [data-ext]", (b) => b.map((x) => [
      x.querySelector(".sv-mi-main").textContent, x.querySelector(".sv-mi-sub").textContent, x.querySelector("kbd") ? x.querySelector("kbd").textContent : "",
    ]));
    await app.page.click("#save-as");
    assert.deepEqual(await items(), [
      ["Text with times", "interview.txt", "Ctrl+S"],
      ["Subtitles", "interview.srt", "Ctrl+Shift+S"],
      ["Podcast and web subtitles", "interview.vtt", ""],
      ["Markdown with times", "interview.md", ""],
      ["JSON with word timings", "interview.json", ""],
    ]);
    assert.deepEqual(await app.page.$$eval("#menu label", (l) => l.map((x) => [x.innerText.trim(), x.querySelector("input").checked])),
      [["Save next to the original", true], ["Timestamps in .txt and .md", true]]);
    await app.shoot("save-menu");
    await app.page.click('#menu [data-pref="times"]');
    assert.equal(await app.page.evaluate(() => document.getElementById("menu").hidden), false);
    assert.deepEqual((await items()).map((i) => i[0]), ["Text", "Subtitles", "Podcast and web subtitles", "Markdown", "JSON with word timings"]);
    const sent = await last(app, "set_prefs");
    assert.equal(sent.prefs.times, false);
    assert.equal(sent.prefs.next_to_original, true);
    await app.page.click("#save-as");
  });

  test("saved texts name the speakers only when they show", async () => {
    const cases = [
      // [what the transcript is, the names text_of gets]
      [(t) => { t.hidden = true; }, null],
      [(t) => { for (const s of t.segments) delete s.speaker; delete t.names; }, []],
      [(t) => { for (const s of t.segments) delete s.speaker; delete t.names; delete t.diarizer; }, null],
    ];
    await app.answer("text_of", ok("x"));
    await app.answer("save_text", ok(null));
    for (const [change, names] of cases) {
      await app.answer("open_recent", ok(transcriptOf(change)));
      await reopen(app);
      const n = (await app.calls("save_text")).length;
      await app.page.click("#save-as");
      await app.page.click('#menu [data-ext="srt"]');
      await app.page.waitForFunction((k) => window.__fake.calls.filter((c) => c.cmd === "save_text").length > k, n);
      assert.deepEqual((await last(app, "text_of")).names, names);
    }
  });
});

// Three files chosen at once. Each transcribe answers at once and its job's
// events follow on the test's word, as a job's outcome reaches the page.
const PATHS = ["/rec/a.wav", "/rec/b.wav", "/rec/c.wav"];

function jobEvent(id, step, more = {}) {
  return {
    id, step, done: 0, eta: 0, duration: 0, segments: [], peaks: [], audio: null, fps: 0, speakers: false,
    took: 0, transcribed: 0, model: "", recent: null, stretches: [], diarizer: "", problem: null, ...more,
  };
}

async function finish(app, id) {
  const seg = { start: 0, end: 1, text: `File ${id}.`, words: [{ start: 0, end: 1, text: `File ${id}.` }] };
  await app.emit("job", jobEvent(id, "reading"));
  await app.emit("job", jobEvent(id, "transcribing", { done: 1, duration: 1, segments: [seg], transcribed: 0.5 }));
  await app.emit("job", jobEvent(id, "done", { done: 1, duration: 1, took: 1, transcribed: 0.5, model: "m", recent: String(100 + id) }));
}

async function batchOf(answers) {
  const app = await openPage(browser, {
    answers: { status: ok(status()), pick_files: ok(PATHS), existing: ok(PATHS), transcribe: ok(null), text_of: ok("words"), ...answers },
  });
  await app.started();
  await app.page.click("#choose");
  await app.page.waitForSelector("#batch:not([hidden])");
  return app;
}

test("Save all into a folder writes every format of every finished transcript", async () => {
  const written = PATHS.flatMap((p) => ["txt", "srt", "vtt", "md", "json"].map((ext) => `/out/${p.slice(5, 6)}.${ext}`));
  const app = await batchOf({ pick_folder: ok("/out"), save_many: ok(written), reveal: ok(null) });
  for (const id of [1, 2, 3]) await finish(app, id);
  await app.page.waitForFunction(() => files.every((f) => f.step === "done"));
  await app.page.click("#save-all");
  assert.deepEqual(await app.page.$$eval("#menu [data-kind]", (b) => b.map((x) => x.innerText.replace(/\s+/g, " ").trim())), [
    "Text, next to each original 3 x .txt", "Subtitles, next to each original 3 x .srt", "All of them into one folder… .txt .srt .vtt .md .json",
  ]);
  await app.shoot("save-all-menu");
  await app.page.click('#menu [data-kind="folder"]');
  assert.equal(await toastText(app), "Saved 15 files");
  const sent = await last(app, "save_many");
  assert.equal(sent.dir, "/out");
  assert.deepEqual(sent.files.map((e) => [e.original, e.ext, e.text]),
    PATHS.flatMap((p) => ["txt", "srt", "vtt", "md", "json"].map((ext) => [p, ext, "words"])));
  await app.page.click('#toast [data-toast="reveal"]');
  assert.deepEqual(await last(app, "reveal"), { path: written[0] });
  await app.close();
});

test("Save all while files are still to come saves each as it finishes; no folder, nothing saved", async () => {
  const app = await batchOf({ save_many: ok(["/rec/a.txt"]), pick_folder: ok(null) });
  await finish(app, 1);
  await app.page.waitForFunction(() => files[0].step === "done");
  // No folder chosen: nothing is planned or saved.
  await app.page.click("#save-all");
  await app.page.click('#menu [data-kind="folder"]');
  await app.page.waitForTimeout(50);
  assert.equal(await app.page.evaluate(() => batchSave), null);
  await app.page.click("#save-all");
  assert.equal((await app.page.innerText('#menu [data-kind="txt"]')).replace(/\s+/g, " ").trim(),
    "Text, next to each original 1 x .txt, 2 more as they finish");
  await app.page.click('#menu [data-kind="txt"]');
  assert.equal(await toastText(app), "Saved \u2068a.txt\u2069");
  assert.deepEqual(await app.page.evaluate(() => batchSave), { kind: "txt", dir: null });
  for (const id of [2, 3]) {
    await app.answer("save_many", ok([PATHS[id - 1].replace(".wav", ".txt")]));
    await finish(app, id);
    await app.page.waitForFunction((n) => window.__fake.calls.filter((c) => c.cmd === "save_many").length === n, id);
    assert.deepEqual((await last(app, "save_many")), { dir: null, files: [{ original: PATHS[id - 1], ext: "txt", text: "words" }] });
  }
  // Nothing left to come: the choice is forgotten.
  await app.page.waitForFunction(() => batchSave === null);
  await app.close();
});
