// The setup screen: choosing the first model, following its download through
// pause, resume, failure, retry and checking, the speaker model right after
// it, and which downloads the screen follows at all.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launch, openPage, record, ok, fail, seen } from "./support/page.mjs";

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser.close();
});

const MB = (bytes) => Math.round(bytes / 1e6).toLocaleString("en");

// The status of a first start, changed as a test needs it.
function setupStatus(change = () => {}) {
  const s = record("status-setup");
  s.prefs.speakers = false;
  change(s);
  return s;
}
const byKey = (s, key) => s.catalog.find((m) => m.key === key);

// The same status once a model is downloaded and chosen.
function readyWith(s, key) {
  const r = JSON.parse(JSON.stringify(s));
  const m = byKey(r, key);
  m.have = true;
  m.partial = 0;
  r.model = m.name;
  r.ready = true;
  r.download = null;
  return r;
}

const progress = (name, step, got, total, more = {}) => ({
  name, step, got, total, speed: 0, host: "", problem: null, retry: false, trying: false, ...more,
});

const lastCall = async (app, cmd) => (await app.calls(cmd)).at(-1);

test("first start: a download with pause, resume, a failure, a retry, checking, and the ready screen", async () => {
  const s = setupStatus();
  const en = byKey(s, "english");
  const app = await openPage(browser, { answers: { status: ok(s), download_model: ok(null), pause_download: ok(null) } });
  await app.started();
  assert.equal(await app.screen(), "setup");
  // An English system starts on the first model that has English.
  assert.equal(await app.page.isChecked(`input[value="${en.name}"]`), true);
  assert.equal(await seen(app, "#go"), `Download English · ${MB(en.bytes)} MB`);
  await app.shoot("setup-choose");

  await app.page.click("#go");
  assert.deepEqual((await lastCall(app, "download_model")).args, { name: en.name });
  assert.equal(await seen(app, "#dl-pct"), "0%");

  const half = Math.round(en.bytes / 2);
  await app.emit("download", progress(en.name, "downloading", half, en.bytes, { speed: 12.5e6 }));
  assert.equal(await seen(app, "#dl-pct"), "50%");
  assert.match(await seen(app, "#dl-nums"), new RegExp(`^${MB(half)} of ${MB(en.bytes)} MB · 12\\.5 MB/s · about \\d+ s left$`));
  assert.equal(await seen(app, "#dl-host"), "models.sorvat.app");
  await app.shoot("setup-downloading");

  await app.page.click("#dl-pause");
  assert.equal((await app.calls("pause_download")).length, 1);
  await app.emit("download", progress(en.name, "paused", half, en.bytes));
  assert.equal(await seen(app, "#dl-nums"), `${MB(half)} of ${MB(en.bytes)} MB · paused`);
  assert.equal(await seen(app, "#dl-pause"), "Resume");
  await app.page.click("#dl-pause");
  assert.equal((await app.calls("download_model")).length, 2);

  // A failure shows its cause, what came, its details folded; the same
  // cause again keeps the view (and the details as the user left them).
  const cause = { key: "download.cant_reach", args: { host: "models.example" }, detail: "could not resolve models.example" };
  await app.emit("download", progress(en.name, "failed", half, en.bytes, { problem: cause, retry: true }));
  assert.equal(await seen(app, "#setup-body h1"), "Can't reach models.example");
  assert.equal(await seen(app, "#dl-auto"), "Trying again soon…");
  assert.match(await seen(app, "#setup-body"), new RegExp(`Stopped at ${MB(half)} of ${MB(en.bytes)} MB`));
  await app.page.click("#setup-body summary");
  await app.emit("download", progress(en.name, "failed", half, en.bytes, { problem: cause, retry: true, trying: true }));
  assert.equal(await app.page.getAttribute("#setup-body details", "open"), "");
  assert.equal(await seen(app, "#dl-retry"), "Trying…");
  assert.equal(await app.page.isDisabled("#dl-retry"), true);
  await app.emit("download", progress(en.name, "failed", half, en.bytes, { problem: cause, retry: true }));
  await app.shoot("setup-failed");
  await app.page.click("#dl-retry");
  assert.deepEqual((await lastCall(app, "download_model")).args, { name: en.name });

  await app.emit("download", progress(en.name, "checking", en.bytes, en.bytes));
  assert.equal(await seen(app, "#dl-pct"), "100%");
  assert.equal(await seen(app, "#dl-nums"), "Checking…");
  assert.equal(await app.page.isDisabled("#dl-pause"), true);

  await app.answer("status", ok(readyWith(s, "english")));
  await app.emit("download", progress(en.name, "done", en.bytes, en.bytes));
  await app.page.waitForFunction(() => !document.getElementById("ready").hidden);
  assert.equal(await seen(app, "#toast"), "English is ready");
  // Making a model ready for this computer is said in this system's words.
  await app.emit("preparing", true);
  assert.equal(await seen(app, "#toast"), "Preparing the model for this computer…");
  await app.emit("preparing", false);
  assert.equal(await seen(app, "#toast"), "The model is ready");
  await app.close();
});

test("a chosen model already here is put in use; a paused one offers the rest", async () => {
  const s = setupStatus((x) => {
    byKey(x, "english").have = true;
    byKey(x, "multilingual").partial = 200e6;
  });
  const multi = byKey(s, "multilingual");
  const app = await openPage(browser, { answers: { status: ok(s), choose_model: ok(null) } });
  await app.started();
  assert.equal(await seen(app, "#go"), "Use English");
  await app.page.click(`[data-card="${multi.name}"] .sv-card-label`);
  assert.equal(await seen(app, "#go"), `Download the rest of 25 languages · ${MB(multi.bytes - 200e6)} MB`);
  // The language list opens without choosing its card, and closes again.
  await app.page.click(`[data-card="${byKey(s, "english").name}"] .sv-card-label`);
  await app.page.click("[data-langs]");
  assert.equal(await app.page.getAttribute("[data-langs]", "aria-expanded"), "true");
  assert.match(await seen(app, ".sv-langs"), /Bulgarian[\s\S]*English[\s\S]*Ukrainian/);
  assert.equal(await seen(app, "#go"), "Use English");
  await app.page.click("[data-langs]");
  assert.equal(await seen(app, ".sv-langs"), null);
  await app.answer("status", ok(readyWith(s, "english")));
  await app.page.click("#go");
  await app.page.waitForFunction(() => !document.getElementById("ready").hidden);
  assert.deepEqual((await lastCall(app, "choose_model")).args, { name: byKey(s, "english").name });
  await app.close();
});

test("with speakers wanted the speaker model follows the first model on this screen", async () => {
  const s = setupStatus((x) => { x.prefs.speakers = true; });
  assert.ok(s.diarizer, "the status offers a speaker model");
  const en = byKey(s, "english");
  const app = await openPage(browser, {
    answers: { status: ok(s), download_model: ok(null), download_diarizer: ok(null) },
  });
  await app.started();
  assert.equal(await seen(app, "#go-note"), `Then the speaker model, ${MB(s.diarizer.bytes)} MB`);
  await app.page.click("#go");
  await app.answer("status", ok(readyWith(s, "english")));
  await app.emit("download", progress(en.name, "done", en.bytes, en.bytes, { host: "models.example" }));
  await app.page.waitForFunction(() => (document.querySelector("#setup-body h1") || {}).textContent === "Downloading the speaker model");
  assert.equal((await app.calls("download_diarizer")).length, 1);
  assert.equal(await seen(app, "#dl-nums"), `0 of ${MB(s.diarizer.bytes)} MB`);
  assert.equal(await seen(app, "#dl-host"), "models.example");
  // A refresh meanwhile keeps the screen on the speaker model's download.
  const during = readyWith(s, "english");
  during.download = progress(s.diarizer.name, "downloading", 1e6, s.diarizer.bytes);
  await app.answer("status", ok(during));
  await app.page.evaluate(() => refresh());
  assert.equal(await app.screen(), "setup");
  await app.emit("download", progress(s.diarizer.name, "downloading", 2e6, s.diarizer.bytes));
  assert.equal(await seen(app, "#dl-nums"), `2 of ${MB(s.diarizer.bytes)} MB`);
  // Cancelling it leaves the speech model ready.
  await app.answer("status", ok(readyWith(s, "english")));
  await app.emit("download", progress(s.diarizer.name, "cancelled", 2e6, s.diarizer.bytes));
  await app.page.waitForFunction(() => !document.getElementById("ready").hidden);
  await app.close();
});

test("the setup screen follows only a first download of a catalog speech model", async () => {
  const ready = readyWith(setupStatus(), "english");
  const en = byKey(ready, "english");
  const multi = byKey(ready, "multilingual");
  const cases = [
    ["the speaker model in the background", progress(ready.diarizer.name, "downloading", 1e6, 3e7), "ready"],
    ["a newer build of the model in use", progress(en.name, "downloading", 1e6, en.bytes), "ready"],
    ["a model not downloaded yet", progress(multi.name, "downloading", 1e6, multi.bytes), "setup"],
  ];
  // The status names the download while it runs; its events come on top.
  for (const [what, event, screen] of cases) {
    const s = JSON.parse(JSON.stringify(ready));
    s.download = event;
    const app = await openPage(browser, { answers: { status: ok(s) } });
    await app.started();
    assert.equal(await app.screen(), screen, `${what}, at start`);
    await app.emit("download", { ...event, got: event.got * 2 });
    assert.equal(await app.screen(), screen, `${what}, on its event`);
    await app.page.evaluate(() => refresh());
    assert.equal(await app.screen(), screen, `${what}, after a refresh`);
    await app.close();
  }
});

test("a model file chosen during a download is in use even when cancelling the download fails", async () => {
  const s = setupStatus();
  const en = byKey(s, "english");
  s.download = progress(en.name, "failed", 0, en.bytes, { problem: { key: "download.connection_lost", args: {}, detail: "" } });
  const own = record("status-ready");
  const app = await openPage(browser, {
    answers: {
      status: ok(s),
      use_model_file: ok(true),
      cancel_download: fail({ key: "problem.unexpected", args: {}, detail: "no download" }),
    },
  });
  await app.started();
  assert.equal(await seen(app, "#setup-body h1"), "Connection lost");
  assert.equal(await seen(app, "#setup-body .sv-dl-stopped"), "Nothing downloaded yet");
  await app.answer("status", ok(own));
  await app.page.click("#dl-file");
  await app.page.waitForFunction(() => !document.getElementById("ready").hidden);
  assert.equal((await app.calls("cancel_download")).length, 1);
  // The file's name, held apart from the words around it.
  assert.equal(await seen(app, "#toast"), "Using \u2068own.svf\u2069");
  assert.equal(await seen(app, "#ready-model"), "own.svf");
  await app.close();
});

test("Try again says at once that a new attempt is under way, for a first model and for the speaker model after it", async () => {
  const s = setupStatus((x) => { x.prefs.speakers = true; });
  const en = byKey(s, "english");
  const cause = { key: "download.cant_reach", args: { host: "models.example" }, detail: "" };
  const app = await openPage(browser, { answers: { status: ok(s), download_model: ok(null), download_diarizer: ok(null) } });
  await app.started();
  await app.page.click("#go");
  // The button, before the command has answered and before any event.
  const tryAgain = async (cmd) => {
    await app.page.waitForSelector("#dl-retry:not([disabled])");
    await app.hold(cmd);
    await app.page.click("#dl-retry");
    const now = await app.page.evaluate(() => {
      const b = document.getElementById("dl-retry");
      return [b.disabled, b.textContent, document.getElementById("dl-auto").textContent];
    });
    await app.release(cmd, ok(null));
    return now;
  };
  await app.emit("download", progress(en.name, "failed", 0, en.bytes, { problem: cause, retry: true }));
  assert.deepEqual(await tryAgain("download_model"), [true, "Trying…", ""]);
  assert.deepEqual((await lastCall(app, "download_model")).args, { name: en.name });

  // The speaker model after it: a failure the worker retries keeps this
  // screen's failure view, and Try again asks for the speaker model.
  await app.answer("status", ok(readyWith(s, "english")));
  await app.emit("download", progress(en.name, "done", en.bytes, en.bytes));
  await app.page.waitForFunction(() => (document.querySelector("#setup-body h1") || {}).textContent === "Downloading the speaker model");
  await app.emit("download", progress(s.diarizer.name, "failed", 0, s.diarizer.bytes, { problem: cause, retry: true }));
  assert.equal(await app.screen(), "setup");
  assert.equal(await seen(app, "#setup-body h1"), "Can't reach models.example");
  assert.deepEqual(await tryAgain("download_diarizer"), [true, "Trying…", ""]);
  assert.equal((await app.calls("download_diarizer")).length, 2);
  // Bytes come again (the old problem stays on the events): the download view.
  await app.emit("download", progress(s.diarizer.name, "downloading", 1e6, s.diarizer.bytes, { problem: cause }));
  assert.equal(await seen(app, "#setup-body h1"), "Downloading the speaker model");
  // A failure the worker gives up on ends it, with its toast.
  await app.emit("download", progress(s.diarizer.name, "failed", 1e6, s.diarizer.bytes, { problem: { key: "download.not_found", args: {}, detail: "" } }));
  await app.page.waitForFunction(() => !document.getElementById("ready").hidden);
  assert.equal(await seen(app, "#toast .sv-toast-text"), "Model not found");
  await app.close();
});

test("a locale that names no language is English", async () => {
  const app = await openPage(browser, { answers: { status: ok(setupStatus()) } });
  await app.started();
  const tags = ["C", "POSIX", "C.UTF-8", "pt-BR", "de_DE.UTF-8", "fil", "en-GB"];
  const langs = await app.page.evaluate((list) => list.map((tag) => {
    Object.defineProperty(navigator, "languages", { value: [tag], configurable: true });
    return ownLang();
  }), tags);
  assert.deepEqual(langs, ["en", "en", "en", "pt", "de", "fil", "en"]);
  // Under "C" the multilingual card names English among its languages.
  const card = await app.page.evaluate(() => {
    Object.defineProperty(navigator, "languages", { value: ["C"], configurable: true });
    setupKey = "";
    renderSetup();
    return document.getElementById("setup-body").innerText;
  });
  assert.match(card, /English among them/);
  await app.close();
});
