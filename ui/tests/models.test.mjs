// The model menu of the ready screen and the Manage models sheet, before and
// during a transcription.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launch, openPage, record, ok, fail, seen, lacks } from "./support/page.mjs";

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser.close();
});

const byKey = (s, key) => s.catalog.find((m) => m.key === key);

// A status with models downloaded, the English one in use.
function modelsStatus(change = () => {}) {
  const s = record("status-setup");
  for (const m of s.catalog) m.have = true;
  s.model = byKey(s, "english").name;
  s.model_file = null;
  s.ready = true;
  if (s.diarizer) s.diarizer.have = true;
  change(s);
  return s;
}

const menuItems = (app) => app.page.$$eval("#menu button", (items) => items.map((b) => [
  b.querySelector(".sv-mi-main") ? b.querySelector(".sv-mi-main").textContent : b.textContent,
  b.getAttribute("aria-checked"),
]));

test("the model menu checks the model in use and names the user's own language among many", async () => {
  const s = modelsStatus((x) => { byKey(x, "multilingual").have = false; });
  const own = record("status-ready");
  const cases = [
    [s, [["English", "true"], ["25 languages", "false"], ["Open a model file…", null], ["Manage models…", null], ["Show in folder", null]]],
    [own, [["English", "false"], ["25 languages", "false"], ["own.svf", "true"], ["Open a model file…", null], ["Manage models…", null], ["Show in folder", null]]],
  ];
  for (const [status, want] of cases) {
    const app = await openPage(browser, { width: 1400, answers: { status: ok(status) } });
    await app.started();
    await app.page.click("#ready-model");
    assert.deepEqual(await menuItems(app), want);
    const multi = byKey(status, "multilingual");
    const second = await seen(app, `#menu [data-model="${multi.name}"] .sv-mi-sub`);
    assert.match(second, /^Speech in 25 languages, English among them, with punctuation · \d[\d,]* MB download$/);
    assert.match(await seen(app, `#menu [data-model="${byKey(status, "english").name}"] .sv-mi-sub`), /^English speech, with punctuation · /);
    if (status === s) await app.shoot("model-menu");
    await app.close();
  }
});

test("choosing from the model menu: nothing, another model, or its download", async () => {
  const s = modelsStatus((x) => {
    const multi = byKey(x, "multilingual");
    multi.have = false;
    multi.partial = 100e6;
  });
  const multi = byKey(s, "multilingual");
  const app = await openPage(browser, { answers: { status: ok(s), choose_model: ok(null), download_model: ok(null) } });
  await app.started();
  await app.page.click("#ready-model");
  await app.page.click(`#menu [data-model="${byKey(s, "english").name}"]`);
  assert.equal((await app.calls("choose_model")).length + (await app.calls("download_model")).length, 0);
  // Not downloaded: its download starts with what a paused one kept.
  await app.page.click("#ready-model");
  await app.page.click(`#menu [data-model="${multi.name}"]`);
  assert.equal(await app.screen(), "setup");
  assert.equal(await seen(app, "#dl-nums"), `100 of ${Math.round(multi.bytes / 1e6).toLocaleString("en")} MB`);
  assert.deepEqual((await app.calls("download_model")).map((c) => c.args), [{ name: multi.name }]);
  await app.close();

  // Another downloaded model is put in use; a refusal leaves things as they were.
  const both = modelsStatus();
  const other = byKey(both, "multilingual").name;
  for (const [answer, toastText, command] of [
    [ok(null), "Using 25 languages", 1],
    [fail({ key: "choose.not_downloaded", args: {}, detail: "" }), "This model isn't downloaded", 1],
  ]) {
    const a = await openPage(browser, { answers: { status: ok(both), choose_model: answer } });
    await a.started();
    await a.page.click("#ready-model");
    await a.page.click(`#menu [data-model="${other}"]`);
    await a.page.waitForFunction(() => !document.getElementById("toast").hidden);
    assert.equal(await seen(a, "#toast"), toastText);
    assert.equal((await a.calls("choose_model")).length, command);
    await a.close();
  }
});

const rows = (app) => app.page.$$eval("#manage-body li", (list) => list.map((li) => [
  li.querySelector(".sv-ui").textContent,
  li.querySelector(".sv-small").textContent.replace(/\u00a0/g, " "),
  li.querySelector("button").textContent,
  li.querySelector("button").disabled,
]));

test("Manage models lists what the folder holds and sums it", async () => {
  const s = modelsStatus((x) => {
    byKey(x, "multilingual").partial = 0;
    byKey(x, "multilingual").have = false;
    byKey(x, "multilingual").partial = 250e6;
    byKey(x, "english").update = 700e6;
  });
  const en = byKey(s, "english");
  const multi = byKey(s, "multilingual");
  const app = await openPage(browser, { width: 1400, answers: { status: ok(s) } });
  await app.started();
  await app.page.click("#ready-model");
  await app.page.click("#menu [data-manage]");
  await app.page.waitForFunction(() => !document.getElementById("manage").hidden);
  const MB = (b) => Math.round(b / 1e6).toLocaleString("en");
  assert.deepEqual(await rows(app), [
    ["English", `${en.name} · ${MB(en.bytes)} MB · In use`, "Delete", false],
    ["Update", `A newer English is ready to download (${MB(700e6)} MB).`, "Update", false],
    ["25 languages", `Paused at ${MB(250e6)} of ${MB(multi.bytes)} MB`, "Delete", false],
    ["Speaker model", `${s.diarizer.name} · ${MB(s.diarizer.bytes)} MB`, "Delete", false],
  ]);
  await app.shoot("manage-models");
  await app.close();

  // The total in megabytes under a gigabyte, in gigabytes from one.
  for (const [bytes, want] of [[999999999, "1,000 MB used"], [1e9, "1.00 GB used"]]) {
    const one = modelsStatus((x) => {
      for (const m of x.catalog) m.have = false;
      byKey(x, "english").have = true;
      byKey(x, "english").bytes = bytes;
      x.diarizer = null;
    });
    const a = await openPage(browser, { answers: { status: ok(one) } });
    await a.started();
    await a.page.evaluate(() => openManage(document.getElementById("ready-model")));
    assert.equal(await seen(a, ".sv-kept-total"), want);
    await a.close();
  }
});

test("Manage models during a transcription holds the Deletes of the models in use", async (t) => {
  const s = modelsStatus((x) => { byKey(x, "multilingual").partial = 0; });
  s.prefs.speakers = true;
  const en = byKey(s, "english");
  const multi = byKey(s, "multilingual");
  const app = await openPage(browser, {
    width: 1400,
    answers: { status: ok(s), existing: ok(["/media/talk.wav"]), delete_model: ok(en.name) },
  });
  await app.started();
  if (await lacks(t, app, "addPaths", "pump")) return;
  await app.hold("transcribe");
  await app.page.evaluate(() => addPaths(["/media/talk.wav"]));
  await app.page.waitForFunction(() => running);
  await app.page.evaluate(() => { home = true; render(); });
  await app.page.click("#ready-model");
  await app.page.click("#menu [data-manage]");
  await app.page.waitForFunction(() => !document.getElementById("manage").hidden);
  const disabled = () => app.page.$$eval("#manage-body [data-delete]", (b) => b.map((x) => [x.getAttribute("data-delete"), x.disabled]));
  assert.deepEqual(await disabled(), [[en.name, true], [multi.name, false], [s.diarizer.name, true]]);
  // The focus never rests on a Delete that waits.
  assert.equal(await app.page.evaluate(() => document.activeElement.getAttribute("data-delete")), multi.name);
  await app.shoot("manage-during-job");

  // Deleting the other model asks, then names the model in use.
  await app.page.click(`#manage-body [data-delete="${multi.name}"]`);
  assert.equal(await seen(app, "#ask-title"), "Delete 25 languages?");
  assert.match(await seen(app, "#ask-text"), /^This frees [\d,]+ MB\. You can download it again later\.$/);
  await app.answer("status", ok(modelsStatus((x) => { byKey(x, "multilingual").have = false; })));
  await app.page.click("#ask-yes");
  await app.page.waitForFunction(() => document.querySelectorAll("#manage-body [data-delete]").length === 2);
  assert.deepEqual((await app.calls("delete_model")).map((c) => c.args), [{ name: multi.name, part: false }]);

  // The job's end enables the rest without reopening the sheet.
  await app.release("transcribe", fail({ key: "problem.unexpected", args: {}, detail: "stopped by the test" }));
  await app.page.waitForFunction(() => !running);
  assert.deepEqual(await disabled(), [[en.name, false], [s.diarizer.name, false]]);
  await app.close();
});

test("deleting the only model closes the sheet on the setup screen", async () => {
  const s = modelsStatus((x) => {
    byKey(x, "multilingual").have = false;
    x.diarizer = null;
  });
  const en = byKey(s, "english");
  const gone = JSON.parse(JSON.stringify(s));
  byKey(gone, "english").have = false;
  gone.model = null;
  gone.ready = false;
  const app = await openPage(browser, { answers: { status: ok(s), delete_model: ok(null) } });
  await app.started();
  await app.page.evaluate(() => openManage(document.getElementById("ready-model")));
  await app.page.click(`#manage-body [data-delete="${en.name}"]`);
  assert.match(await seen(app, "#ask-text"), /You'll need a model again to transcribe\.$/);
  await app.answer("status", ok(gone));
  await app.page.click("#ask-yes");
  await app.page.waitForFunction(() => document.getElementById("manage").hidden);
  assert.equal(await app.screen(), "setup");
  await app.close();
});

test("an offer's download shows in its row, and a failed one can be tried again", async () => {
  const s = modelsStatus((x) => { byKey(x, "english").faster = 700e6; });
  const en = byKey(s, "english");
  const app = await openPage(browser, { answers: { status: ok(s), download_model: ok(null), cancel_download: ok(null) } });
  await app.started();
  await app.page.evaluate(() => openManage(document.getElementById("ready-model")));
  // This system's words: no Mac, an NPU.
  assert.equal(await seen(app, "#offer-english"), "Faster on this computer");
  assert.equal(await seen(app, ".sv-offer .sv-small"), "A 700 MB edition of English runs on this computer's NPU.");
  await app.page.click(`[data-encoder="${en.name}"]`);
  assert.deepEqual((await app.calls("download_model")).map((c) => c.args), [{ name: en.name }]);
  const ev = (step, got, more = {}) => ({ name: en.name, step, got, total: 700e6, speed: 0, host: "", problem: null, retry: false, trying: false, ...more });
  await app.emit("download", ev("downloading", 350e6));
  assert.equal(await app.screen(), "ready");
  assert.equal(await seen(app, ".sv-offer .sv-small"), "350 of 700 MB");
  assert.equal(await seen(app, ".sv-offer button"), "Cancel");
  await app.emit("download", ev("failed", 400e6, { problem: { key: "download.connection_lost", args: {}, detail: "" } }));
  assert.equal(await seen(app, ".sv-offer .sv-small"), "Stopped at 400 of 700 MB");
  await app.page.click(`[data-encoder="${en.name}"]`);
  assert.equal((await app.calls("download_model")).length, 2);
  const updated = JSON.parse(JSON.stringify(s));
  byKey(updated, "english").faster = null;
  await app.answer("status", ok(updated));
  await app.emit("download", ev("done", 700e6));
  await app.page.waitForFunction(() => !document.querySelector(".sv-offer"));
  assert.equal(await seen(app, "#toast"), "English is ready");
  await app.close();
});
