// Files coming in, the queue that transcribes them one at a time, the batch
// screen and the file screen's header, checked by what a user sees. The job
// events are a real run of sorvat-harness over a generated talk.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launch, openPage, record, ok, fail, EN } from "./support/page.mjs";

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser.close();
});

const DOT = "\u00a0· ";
// A file's name inside a message, held apart from the words around it.
const iso = (name) => `\u2068${name}\u2069`;
// A name as shown: a character that would reorder it written as its code point.
const bare = (s) => s.replace(/[\u200e\u200f\u202a-\u202e]/g, (c) => `[U+${c.codePointAt(0).toString(16).toUpperCase()}]`);
const talk = () => record("existing-talk")[0];
const folder = () => talk().slice(0, talk().lastIndexOf("/") + 1);

const jobs = (name) => record(name).filter((e) => e.event === "job").map((e) => e.payload);
// The playback copy the run left: the test server serves its folder.
const copy = () => jobs("events-talk").find((e) => e.audio).audio;

// The recorded run, as the events of job `id`, its playback copy by the name
// the test server knows it by.
function run(id) {
  const name = copy().slice(copy().lastIndexOf("/") + 1);
  return jobs("events-talk").map((e) => ({ ...e, id, audio: e.audio ? name : e.audio }));
}

async function opened(answers = {}) {
  const app = await openPage(browser, {
    answers: { status: ok(record("status-queue")), stop: ok(record("stop")), ...answers },
    files: copy().slice(0, copy().lastIndexOf("/")),
  });
  await app.started();
  await app.hold("transcribe");
  return app;
}

// Files reach the page as the system hands them over (dropped and chosen
// files take the same way in).
async function give(app, paths) {
  await app.emit("open", paths);
  await settle(app);
}

// Lets the page's pending answers and timers run.
async function settle(app) {
  await app.page.evaluate(() => new Promise((r) => setTimeout(r, 20)));
}

// Waits until the queue has asked to transcribe n files in all.
async function transcribing(app, n) {
  for (let i = 0; i < 200; i++) {
    if ((await app.calls("transcribe")).length >= n) return (await app.calls("transcribe"))[n - 1].args;
    await settle(app);
  }
  throw new Error(`transcribe was not called ${n} times`);
}

// Answers the transcribe command under way and holds the next one.
async function answer(app, entry) {
  await app.page.evaluate((e) => {
    window.__fake.release("transcribe", e);
    window.__fake.hold("transcribe");
  }, entry);
  await settle(app);
}

async function finish(app, events) {
  for (const e of events) await app.emit("job", e);
  await answer(app, ok(record("transcribe-talk")));
}

// The player lets go of a closed file's playback copy, which may cut its
// loading short: that request's end is no fault.
async function closed(app) {
  await app.takeErrors(/request failed: .*\/files\//);
  await app.close();
}

const rows = (app) =>
  app.page.$$eval("#queue li", (lis) =>
    lis.map((li) => ({
      name: li.querySelector(".sv-name").textContent,
      status: li.querySelector(".sv-status").innerText.trim(),
      x: !!li.querySelector("[data-x]"),
      tip: li.querySelector("[data-id]").title,
    })),
  );

const visible = (app, ids) =>
  app.page.evaluate((list) => Object.fromEntries(list.map((id) => {
    const el = document.getElementById(id);
    return [id, !!el && el.getClientRects().length > 0];
  })), ids);

test("one file: the header and the strip follow its job, its sentences arrive as they come, then the stats", async () => {
  const app = await opened({ existing: ok([talk()]) });
  await give(app, [talk()]);
  assert.deepEqual(await transcribing(app, 1), { id: 1, path: talk() });
  assert.equal(await app.screen(), "work");
  assert.equal(await app.seen("#title"), "talk.wav");
  assert.equal(await app.page.getAttribute("#title", "title"), talk());
  assert.deepEqual(await visible(app, ["spin", "stop", "prog", "save-as", "copy", "again", "transport", "find-box"]), {
    spin: true, stop: true, prog: true, "save-as": false, copy: false, again: false, transport: false, "find-box": false,
  });

  const events = run(1);
  const done = events[events.length - 1];
  assert.equal(done.step, "done");
  assert.ok(events.filter((e) => e.segments.length).length >= 2, "the recorded run brings its sentences in several events");
  let sentences = 0;
  let shot = false;
  for (const e of events.slice(0, -1)) {
    await app.emit("job", e);
    sentences += e.segments.length;
    assert.equal(await app.page.locator("#transcript .sv-seg").count(), sentences);
    const pace = await app.seen("#pace");
    if (e.step === "reading") assert.equal(pace, EN["status.reading"]);
    if (e.step === "loading") {
      assert.equal(pace, EN["status.loading"]);
      // A model being made ready says so in this platform's words.
      await app.emit("preparing", true);
      assert.equal(await app.seen("#pace"), EN["model.preparing_pc"]);
      await app.emit("preparing", false);
    }
    if (e.step === "transcribing" && e.done > 0) {
      assert.equal(await app.seen("#pct"), `${Math.floor(e.done * 100)}%`);
      assert.equal(await app.page.isVisible("#spin"), false, "the spinner stops once progress shows");
      assert.match(pace, /^[\d,.]+× real time$/);
      if (!shot) {
        await app.shoot("work-running");
        shot = true;
      }
    }
  }
  await app.emit("job", done);
  await answer(app, ok(record("transcribe-talk")));
  assert.equal(await app.page.locator("#transcript .sv-seg").count(), sentences + done.segments.length);
  assert.match(await app.seen(".sv-stats"), /^Transcribed in .+, [\d,.]+× real time$/);
  assert.deepEqual(await visible(app, ["spin", "stop", "prog", "save-as", "copy", "transport", "find-box"]), {
    spin: false, stop: false, prog: false, "save-as": true, copy: true, transport: true, "find-box": true,
  });
  assert.equal(await app.seen("#save-as"), "Save as");
  assert.match(await app.page.getAttribute("#title", "title"), /\nMade with .+ in \d+:\d\d$/);
  assert.equal((await app.calls("recent_list")).length, 2, "the recent list is asked again once the file is done");
  await app.shoot("work-done");

  // Find and the name keep their place while the header has room; Find moves
  // under the strip first, then the name to a line of its own.
  const where = () =>
    app.page.evaluate(() => ({
      find: document.getElementById("find-row").parentElement.id,
      name: document.getElementById("title").parentElement.id,
      line: !document.getElementById("head-name").hidden,
    }));
  const widths = [
    [1400, { find: "head", name: "head", line: false }],
    [680, { find: "spk-line", name: "head", line: false }],
    [480, { find: "spk-line", name: "head-name", line: true }],
    [1400, { find: "head", name: "head", line: false }],
  ];
  for (const [width, want] of widths) {
    await app.page.setViewportSize({ width, height: 800 });
    await app.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    assert.deepEqual(await where(), want, `at ${width} px`);
  }

  // A file given after this one finished takes its place; going back leaves
  // a file under way open, heading the start screen's list.
  await app.answer("existing", ok([folder() + "second.wav"]));
  await give(app, [folder() + "second.wav"]);
  assert.deepEqual(await transcribing(app, 2), { id: 2, path: folder() + "second.wav" });
  assert.deepEqual(await app.page.evaluate(() => files.map((f) => f.id)), [2]);
  assert.equal(await app.seen("#title"), "second.wav");
  await app.page.click("#back");
  assert.equal(await app.screen(), "ready");
  assert.deepEqual(await app.page.evaluate(() => files.map((f) => f.id)), [2]);
  assert.equal(await app.page.locator('#recent-list [data-live="2"]').count(), 1);
  await closed(app);
});

test("three files make a batch: rows redrawn in place, the tally and pace over the batch, removing and stopping", async () => {
  const paths = [talk(), folder() + "second.wav", folder() + "third.mp4"];
  const app = await opened({ existing: ok(paths) });
  await give(app, paths);
  await transcribing(app, 1);
  assert.equal(await app.screen(), "batch");
  assert.equal(await app.seen("#batch-title"), "3 files");
  assert.deepEqual(await rows(app), [
    { name: "talk.wav", status: EN["status.reading"], x: false, tip: paths[0] },
    { name: "second.wav", status: "Waiting", x: true, tip: paths[1] },
    { name: "third.mp4", status: "Waiting", x: true, tip: paths[2] },
  ]);
  assert.equal(await app.seen(".sv-tally-text"), "0 of 3 done");
  assert.deepEqual(await visible(app, ["batch-spin", "batch-stop"]), { "batch-spin": true, "batch-stop": true });

  const first = run(1);
  await finish(app, first);
  assert.deepEqual((await transcribing(app, 2)), { id: 2, path: paths[1] });
  const done = first[first.length - 1];
  const said = first.find((e) => e.step === "transcribing" && e.segments.length);
  const second = { ...said, id: 2, done: 0.4, transcribed: 3, eta: 12 };
  await app.emit("job", { ...first[0], id: 2 });
  await app.emit("job", second);
  const list = await rows(app);
  assert.deepEqual(list.map((r) => [r.status, r.x]), [
    ["Done", true],
    ["Transcribing 40%" + DOT + "about 10\u00a0s left", false],
    ["Waiting", true],
  ]);
  assert.equal(await app.seen(".sv-tally-text"), "1 of 3 done");
  // The pace sums the audio done over the work spent, file by file.
  const pace = await app.page.evaluate(([a, w]) => realTime(a, w), [done.duration + 0.4 * second.duration, done.transcribed + 3]);
  assert.equal(await app.seen("#batch-pace"), pace);
  assert.equal(await app.page.isVisible("#batch-spin"), false);
  await app.shoot("batch");

  // The row under way cannot go.
  await app.page.focus('#queue [data-id="2"]');
  await app.page.keyboard.press("Delete");
  assert.equal(await app.seen("#toast .sv-toast-text"), "Stop this file first");
  assert.equal((await rows(app)).length, 3);

  // A click that presses on a row, sees the row redrawn and lets go still
  // opens its file, with the sentences that came while the batch showed.
  await app.page.hover('#queue [data-id="2"]');
  await app.page.mouse.down();
  await app.emit("job", { ...second, done: 0.5 });
  await app.page.mouse.up();
  assert.equal(await app.screen(), "work");
  assert.equal(await app.seen("#title"), "second.wav");
  assert.equal(await app.seen("#pct"), "50%");
  assert.equal(await app.page.locator("#transcript .sv-seg").count(), 2 * said.segments.length);
  await app.page.click("#back");
  assert.equal(await app.screen(), "batch");
  assert.equal(await app.page.evaluate(() => document.activeElement.dataset.id), "2");
  await app.emit("job", { ...second, done: 0.5 });
  await app.page.click('#queue [data-id="2"]');
  assert.equal(await app.page.locator("#transcript .sv-seg").count(), 3 * said.segments.length);
  await app.page.click("#back");

  // Stop all: the waiting file goes, the one under way stops where it is.
  await app.page.click("#batch-stop");
  await settle(app);
  assert.deepEqual((await app.calls("stop")).map((c) => c.args), [{ id: 2 }]);
  await app.emit("job", { ...first[0], step: "stopped", id: 2, done: 0, eta: 0 });
  await answer(app, ok(record("transcribe-talk")));
  assert.deepEqual((await rows(app)).map((r) => [r.name, r.status]), [["talk.wav", "Done"], ["second.wav", "Stopped at 50%"]]);
  assert.equal(await app.seen(".sv-tally-text"), "1 of 2 done");
  assert.deepEqual(await visible(app, ["batch-stop", "batch-spin"]), { "batch-stop": false, "batch-spin": false });
  assert.equal((await app.calls("transcribe")).length, 2);

  // Removing from the keyboard moves the focus to the row that takes the
  // place; removing the last file closes the batch.
  await app.page.focus('#queue [data-id="2"]');
  await app.page.keyboard.press("Backspace");
  assert.equal(await app.page.evaluate(() => document.activeElement.dataset.id), "1");
  await app.page.keyboard.press("Delete");
  assert.equal(await app.screen(), "ready");
  assert.equal(await app.page.evaluate(() => files.length + (batch ? 1 : 0)), 0);
  await closed(app);
});

test("a text file and a missing file: one error toast naming both, nothing queued", async () => {
  const app = await opened({ existing: ok([]) });
  await give(app, [folder() + "gone.wav", "/notes/notes.txt"]);
  assert.equal(await app.seen("#toast .sv-toast-text"), `Not found: ${iso("gone.wav")}${DOT}Not audio or video: ${iso("notes.txt")}`);
  assert.equal(await app.page.isVisible("#toast .sv-ico"), true);
  assert.deepEqual((await app.calls("existing")).map((c) => c.args), [{ paths: [folder() + "gone.wav"] }]);
  assert.equal((await app.calls("transcribe")).length, 0);
  assert.equal(await app.screen(), "ready");
  await app.close();
});

test("hostile file names show as text in the batch, the header and the toast", async () => {
  const names = ['"><img src=x onerror=alert(1)>.wav', "'.mp3", "&.wav", "\u202Eevil\u202C\u200F.wav", "a".repeat(196) + ".wav"];
  const paths = names.map((n) => "/media/x/" + n);
  const app = await opened({ existing: ok(paths.slice(1)) });
  await give(app, paths);
  await transcribing(app, 1);
  const list = await rows(app);
  assert.deepEqual(list.map((r) => r.name), names.slice(1).map(bare));
  assert.deepEqual(list.map((r) => r.tip), paths.slice(1).map(bare));
  assert.equal(await app.seen("#toast .sv-toast-text"), "Not found: " + iso(names[0]));
  const labels = await app.page.$$eval("#queue [data-x]", (b) => b.map((x) => x.getAttribute("aria-label")));
  assert.deepEqual(labels, names.slice(2).map((n) => "Remove " + iso(bare(n))));
  for (const id of [1, 3, 4]) {
    await app.page.click(`#queue [data-id="${id}"]`);
    assert.equal(await app.page.textContent("#title"), bare(names[id]));
    assert.equal(await app.page.getAttribute("#title", "title"), bare(paths[id]));
    await app.page.click("#back");
  }
  assert.equal(await app.page.evaluate(() => document.querySelectorAll("img, [onerror]").length), 0);
  await app.close();
});

test("a failed or stopped file says why, and offers to start again where that can help", async () => {
  const stoppedAt40 = async (app) => {
    const events = run(1);
    await app.emit("job", events[0]);
    await app.emit("job", { ...events.find((e) => e.segments.length), done: 0.4 });
    await app.emit("job", { ...events[0], step: "stopped", done: 0, eta: 0 });
    await answer(app, ok(record("transcribe-talk")));
  };
  const missing = jobs("events-transcribe-missing");
  const cases = [
    {
      what: "the command refused with plain text",
      act: (app) => answer(app, fail("the window went away")),
      msg: "Something went wrong",
      detail: "the window went away",
      again: true,
    },
    {
      what: "the file vanished before it was read",
      act: async (app) => {
        for (const e of missing) await app.emit("job", e);
        await answer(app, ok(record("transcribe-missing")));
      },
      msg: "File not found",
      detail: "",
      again: false,
    },
    { what: "stopped at 40%", act: stoppedAt40, msg: "Stopped at 40%", detail: "", again: true, tip: "Stopped at 40%" },
  ];
  for (const c of cases) {
    const app = await opened({ existing: ok([talk()]) });
    await give(app, [talk()]);
    await transcribing(app, 1);
    await c.act(app);
    await settle(app);
    assert.equal(await app.seen("#msg"), c.msg, c.what);
    assert.equal(await app.page.isVisible("#msg-details"), !!c.detail, c.what);
    if (c.detail) assert.equal(await app.page.textContent("#msg-detail"), c.detail, c.what);
    assert.equal(await app.page.isVisible("#again"), c.again, c.what);
    assert.equal(await app.page.isVisible("#stop"), false, c.what);
    if (c.tip) assert.equal(await app.page.getAttribute("#again", "title"), c.tip);
    if (c.again) {
      await app.page.click("#again");
      assert.deepEqual(await transcribing(app, 2), { id: 1, path: talk() }, c.what);
      assert.equal(await app.page.locator("#transcript .sv-seg").count(), 0, c.what);
    }
    await app.close();
  }
});

// The marks of warnings on the batch's rows: each row's name and its mark's words.
const marks = (app, list) =>
  app.page.$$eval(list, (lis) => lis.map((li) => {
    const mark = li.querySelector(".sv-notice-mark");
    return [li.querySelector(".sv-name").textContent, mark && mark.getClientRects().length ? mark.getAttribute("title") : null];
  }));

test("a file cut short: a warning names it, its row keeps a mark, and the transcript still comes", async () => {
  const cut = talk().replace(/talk\.wav$/, "cut talk.wav");
  const app = await opened({ existing: ok([cut, talk()]) });
  await give(app, [cut, talk()]);
  await transcribing(app, 1);
  const events = run(1);
  const first = events.findIndex((e) => e.step !== "reading");
  events[first] = { ...events[first], notice: "decode.cut_short" };
  for (const e of events.slice(0, first + 1)) await app.emit("job", e);
  // A warning's look, not a success's, and the file it is about.
  assert.equal(await app.seen("#toast .sv-toast-text"), `${iso("cut talk.wav")}: ${EN["decode.cut_short"]}`);
  assert.deepEqual(await app.page.$eval("#toast", (el) => ({ warn: el.classList.contains("is-warn"), err: el.classList.contains("is-err") })),
    { warn: true, err: false });
  await app.shoot("queue-cut-short-toast");
  await finish(app, events.slice(first + 1));
  await transcribing(app, 2);
  await finish(app, run(2));
  assert.ok(await app.page.evaluate(() => files[0].step === "done" && files[0].segments.length > 0));
  // Once the toast has gone, the cut file's row still says so; the whole one's says nothing.
  await app.page.evaluate(() => hideToast());
  await app.page.evaluate(() => { sel = null; batch = true; mainKey = ""; render(); });
  assert.deepEqual(await marks(app, "#queue li"), [["cut talk.wav", EN["decode.cut_short"]], ["talk.wav", null]]);
  await app.shoot("queue-cut-short-rows");
  await closed(app);
});

test("a recent transcript of a file cut short keeps its mark; one without the key has none", async () => {
  const base = { path: talk(), duration: 61, finished: Math.floor(Date.now() / 1000), took: 1, model: "m" };
  const items = [
    { ...base, id: "1", name: "cut.wav", notice: "decode.cut_short" },
    { ...base, id: "2", name: "whole.wav" },
    { ...base, id: "3", name: "empty.wav", notice: "" },
  ];
  const app = await opened({ recent_list: ok(items) });
  await app.page.evaluate(() => { home = true; render(); });
  await app.page.waitForFunction(() => document.querySelectorAll("#recent-list li").length === 3);
  assert.deepEqual(await marks(app, "#recent-list li"), [["cut.wav", EN["decode.cut_short"]], ["whole.wav", null], ["empty.wav", null]]);
  await app.shoot("recent-cut-short");
  await app.close();
});
