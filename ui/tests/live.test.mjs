// A long transcription as it streams in: whatever the rate of the job
// events, the page draws once per animation frame and touches only the rows
// that change, so that it answers input while a long recording is
// transcribed. Checked by the changes the document sees (a mutation
// observer) while thousands of sentences arrive, in bursts and one by one,
// with speakers and without.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launch, openPage, record, ok } from "./support/page.mjs";
import { jobEvent, outline, rowLayers, mediaFolder, startTranscribing } from "./support/finished.mjs";

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser.close();
});

const HOUR = 3600;
const BURST = 1500;
const TRICKLE = 150;

// Sentence k of the talk: two words, a second apart; speakers take turns
// every four sentences when the run finds them.
function sentence(k, speakers) {
  const start = k * 2;
  const s = {
    start,
    end: start + 1.5,
    text: `word${k} more.`,
    words: [{ text: `word${k}`, start, end: start + 0.5 }, { text: "more.", start: start + 1, end: start + 1.5 }],
  };
  if (speakers) s.speaker = 1 + (Math.floor(k / 4) % 2);
  return s;
}

// Notes every change to the rows, the transcript's own attributes and the
// speaker bar, and the page's long tasks.
function watch() {
  const w = (window.__live = { batches: 0, added: 0, removed: 0, trAttrs: 0, bar: 0, touched: [], longest: 0 });
  const tr = document.getElementById("transcript");
  // Rows stand in blocks: a row comes on its own into a block, or with its
  // block.
  const rowsIn = (list) => Array.from(list).reduce((n, x) => n + (x.nodeType !== 1 ? 0
    : x.classList.contains("sv-seg") ? 1 : x.classList.contains("sv-rows") ? x.getElementsByClassName("sv-seg").length : 0), 0);
  new MutationObserver((list) => {
    let batch = 0;
    for (const m of list) {
      if (m.target === tr && m.type === "attributes") w.trAttrs++;
      if (m.type === "childList" && (m.target === tr || m.target.classList.contains("sv-rows"))) {
        batch += rowsIn(m.addedNodes);
        w.removed += rowsIn(m.removedNodes);
        continue;
      }
      const row = m.target.nodeType === 1 ? m.target.closest(".sv-seg") : m.target.parentElement?.closest(".sv-seg");
      if (row) w.touched.push(Number(row.dataset.i));
    }
    w.added += batch;
    if (batch) w.batches++;
  }).observe(tr, { childList: true, subtree: true, attributes: true, characterData: true });
  // Changes made in one task come to one call.
  new MutationObserver(() => { w.bar++; }).observe(document.getElementById("spk-bar"), { childList: true });
  new PerformanceObserver((l) => {
    for (const e of l.getEntries()) w.longest = Math.max(w.longest, e.duration);
  }).observe({ type: "longtask", buffered: false });
}

const frame = (app) => app.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

for (const speakers of [true, false]) {
  test(`a long transcription streams in without whole-list work per event (speakers ${speakers ? "on" : "off"})`, async () => {
    const app = await openPage(browser, {
      width: 1200,
      height: 800,
      answers: { status: ok(record("status-ready")), existing: ok(["/talks/long.wav"]), stop: ok(null) },
    });
    await app.started();
    const id = await startTranscribing(app, "/talks/long.wav", { duration: HOUR, peaks: outline(), speakers });
    await app.page.evaluate(watch);

    // A burst: many events in one task, drawn together in the next frame.
    const events = [];
    for (let k = 0; k < BURST + TRICKLE; k++) {
      const done = (2 * (k + 1)) / HOUR;
      events.push(jobEvent({ id, step: "transcribing", done, eta: 100, duration: HOUR, segments: [sentence(k, speakers)], transcribed: k }));
    }
    await app.page.evaluate((list) => { for (const e of list) window.__fake.emit("job", e); }, events.slice(0, BURST));
    await frame(app);
    let w = await app.page.evaluate(() => window.__live);
    assert.equal(await app.page.locator("#transcript .sv-seg").count(), BURST);
    assert.ok(w.batches <= 2, `the burst's rows came in ${w.batches} insertions`);
    assert.equal(w.removed, 0, "no row was drawn twice");
    assert.ok(w.bar <= 2, `the speaker bar was drawn ${w.bar} times`);
    assert.equal(await app.seen("#pct"), `${Math.round((100 * 2 * BURST) / HOUR)}%`);
    // The newest row is lit, and only it.
    assert.deepEqual(await app.page.evaluate(() => Array.from(document.querySelectorAll("#transcript .is-current"), (r) => Number(r.dataset.i))), [BURST - 1]);

    // A trickle: one event a task, as the window sends them; older rows
    // stay as they were drawn.
    const first = await app.page.evaluate(() => { window.__row0 = document.querySelector("#transcript .sv-seg"); window.__live.touched = []; window.__live.trAttrs = 0; window.__live.longest = 0; return 1; });
    assert.equal(first, 1);
    await app.page.evaluate((list) => new Promise((resolve) => {
      let k = 0;
      const next = () => {
        if (k === list.length) return resolve();
        window.__fake.emit("job", list[k++]);
        setTimeout(next, 0);
      };
      next();
    }), events.slice(BURST));
    // A frame draws only what fits its budget: on a loaded machine the last
    // rows may take a few frames more.
    await app.page.waitForFunction((n) => document.querySelectorAll("#transcript .sv-seg").length >= n, BURST + TRICKLE);
    await frame(app);
    w = await app.page.evaluate(() => window.__live);
    assert.equal(await app.page.locator("#transcript .sv-seg").count(), BURST + TRICKLE);
    assert.equal(w.removed, 0, "no row was drawn twice");
    assert.ok(await app.page.evaluate(() => document.querySelector("#transcript .sv-seg") === window.__row0), "the first row is the one first drawn");
    const old = w.touched.filter((i) => i < BURST - 1);
    assert.deepEqual(old, [], "rows drawn before were changed again");
    assert.equal(w.trAttrs, 0, "the transcript's own attributes changed, which restyles every row");
    // Generous: a task that grows with the rows shown would pass it.
    console.log(`the longest task while sentences trickled in: ${Math.round(w.longest)} ms`);
    assert.ok(w.longest < 3000, `the longest task took ${Math.round(w.longest)} ms`);
    // A row, and all in it, at rest is plain flow, so that a row added costs
    // the same however many came before.
    const layers = await rowLayers(app.page);
    assert.deepEqual(layers, [], "boxes in the rows that are layers of their own");

    // Stop answers at once while rows still come.
    await app.page.click("#stop");
    assert.deepEqual((await app.calls("stop")).map((c) => c.args), [{ id }]);
    await app.emit("job", jobEvent({ id, step: "stopped", duration: HOUR }));
    await app.release("transcribe", ok(null));
    await app.close();
  });
}

// The markup of every row as a drawing from nothing would make it for a
// finished transcript, against the rows shown (the playhead's light aside),
// and the statistics line as the transcript's last child.
function sameAsDrawn() {
  const f = current();
  const box = document.createElement("div");
  box.innerHTML = rowsHtml(f, f.segments, 0, false);
  const want = Array.from(box.children, (r) => r.outerHTML);
  const rows = Array.from(document.querySelectorAll("#transcript .sv-seg"), (r) => {
    const c = r.cloneNode(true);
    c.classList.remove("is-current");
    for (const w of c.querySelectorAll(".sv-now")) w.classList.remove("sv-now");
    if (!c.classList.length) c.removeAttribute("class");
    return c.outerHTML.replace(' class=""', "");
  });
  const bad = rows.findIndex((r, i) => r !== want[i]);
  const tr = document.getElementById("transcript");
  return { rows: rows.length, want: want.length, bad, shown: rows[bad], drawn: want[bad],
    stats: tr.lastElementChild.classList.contains("sv-stats"), live: tr.classList.contains("is-live") || !!tr.querySelector(".sv-live"),
    // The most rows in one block: a row laid out again walks its block.
    block: Math.max(0, ...Array.from(tr.querySelectorAll(":scope > .sv-rows"), (b) => b.childElementCount)) };
}

// A job's end while rows are shown live: the rows drawn stay the same
// elements, and the rows still waiting to be drawn (the last events' rows
// come in the same task as the end) follow as the finished view's, so that
// a long transcript's end is never drawn again from nothing.
const ENDS = [
  { end: "done", speakers: true, waiting: 0 },
  { end: "done", speakers: false, waiting: 400 },
  { end: "done", speakers: true, waiting: 400 },
  { end: "stopped", speakers: true, waiting: 400 },
];
for (const c of ENDS) {
  test(`a long transcript ends in place: ${c.end}, speakers ${c.speakers ? "on" : "off"}, ${c.waiting} rows not yet drawn`, async () => {
    const ROWS = 600;
    const app = await openPage(browser, {
      width: 1200,
      height: 800,
      answers: { status: ok(record("status-ready")), existing: ok(["/talks/long.wav"]), recent_list: ok([]) },
    });
    await app.started();
    const id = await startTranscribing(app, "/talks/long.wav", { duration: HOUR, peaks: outline(), speakers: c.speakers });
    const event = (k) => jobEvent({ id, step: "transcribing", done: (2 * (k + 1)) / HOUR, eta: 100, duration: HOUR,
      segments: [sentence(k, c.speakers)], transcribed: k });
    const shown = ROWS - c.waiting;
    await app.page.evaluate((list) => { for (const e of list) window.__fake.emit("job", e); }, Array.from({ length: shown }, (_, k) => event(k)));
    await app.page.waitForFunction((n) => document.querySelectorAll("#transcript .sv-seg").length === n, shown);
    await app.page.evaluate(() => {
      window.__kept = Array.from(document.querySelectorAll("#transcript .sv-seg"));
      window.__gone = 0;
      new MutationObserver((list) => {
        for (const m of list) {
          for (const n of m.removedNodes) {
            if (n.nodeType === 1) window.__gone += n.classList.contains("sv-seg") ? 1 : n.getElementsByClassName("sv-seg").length;
          }
        }
      }).observe(document.getElementById("transcript"), { childList: true, subtree: true });
    });
    const last = jobEvent(c.end === "done"
      ? { id, step: "done", done: 1, duration: HOUR, took: 30, transcribed: 25, model: "parakeet-tdt-0.6b-v2", recent: "r9", diarizer: c.speakers ? "two" : "" }
      : { id, step: "stopped", duration: HOUR });
    // The rows not drawn yet come in the same task as the end.
    await app.page.evaluate(([list, end]) => { for (const e of list) window.__fake.emit("job", e); window.__fake.emit("job", end); },
      [Array.from({ length: c.waiting }, (_, k) => event(shown + k)), last]);
    await app.page.waitForFunction((n) => document.querySelectorAll("#transcript .sv-seg").length === n, ROWS);
    // The rows drawn live take the finished look a few blocks a frame.
    await app.page.waitForFunction(() => !document.querySelector("#transcript .sv-live"));
    await frame(app);
    const kept = await app.page.evaluate(() => {
      const rows = Array.from(document.querySelectorAll("#transcript .sv-seg"));
      // Rows folded away to leave a few a frame count as gone too.
      return { same: window.__kept.every((r, i) => rows[i] === r), gone: window.__gone + document.querySelectorAll("#transcript .sv-gone .sv-seg").length };
    });
    assert.ok(kept.same, "the rows drawn live are the finished view's rows");
    assert.equal(kept.gone, 0, "rows were removed and drawn again");
    const s = await app.page.evaluate(sameAsDrawn);
    assert.equal(s.rows, ROWS);
    assert.equal(s.bad, -1, `row ${s.bad} is\n${s.shown}\nwhere a drawing from nothing makes\n${s.drawn}`);
    assert.equal(s.live, false);
    assert.equal(s.block, 50, "rows stand in blocks of fifty");
    assert.equal(s.stats, c.end === "done", "the statistics line ends a finished transcript, and only it");
    await app.release("transcribe", ok(null));
    await app.close();
  });
}

// A long transcript opened from the recent list is drawn a slice at a time:
// the first rows at once, the rest in the tasks after, and a row asked for
// before its slice came (the playing row's place) is there when asked.
test("a long transcript opens in slices that yield, and its rows are there when asked for", async () => {
  const ROWS = 1500;
  const segments = Array.from({ length: ROWS }, (_, k) => sentence(k, true));
  const kept = { id: "r1", path: "/talks/long.wav", name: "long.wav", duration: HOUR, finished: 1765000000, took: 30, transcribed: 25,
    model: "parakeet-tdt-0.6b-v2", fps: 0, size: 1000, modified: 1 };
  const app = await openPage(browser, {
    width: 1200,
    height: 800,
    files: mediaFolder(4),
    answers: {
      status: ok(record("status-ready")),
      recent_list: ok([kept]),
      open_recent: ok({ ...kept, peaks: outline(), segments, names: [], stretches: [], hidden: false, diarizer: "two", audio: "talk.wav" }),
    },
  });
  await app.started();
  await app.page.evaluate(() => {
    const tr = document.getElementById("transcript");
    window.__inserts = [];
    // Rows come in their blocks, or into the last block.
    const rowsIn = (x) => x.nodeType !== 1 ? 0 : x.classList.contains("sv-seg") ? 1 : x.getElementsByClassName("sv-seg").length;
    new MutationObserver((list) => {
      let n = 0;
      for (const m of list) for (const x of m.addedNodes) n += rowsIn(x);
      if (n) window.__inserts.push(n);
    }).observe(tr, { childList: true, subtree: true });
  });
  await app.page.click('[data-recent="r1"]');
  await app.page.waitForFunction((n) => !document.getElementById("work").hidden && document.querySelectorAll("#transcript .sv-seg").length === n, ROWS);
  await frame(app);
  const inserts = await app.page.evaluate(() => window.__inserts);
  assert.ok(inserts.length > 1, `the rows came in ${inserts.length} insertion`);
  assert.ok(inserts[0] < ROWS, `the first insertion drew ${inserts[0]} rows`);
  const s = await app.page.evaluate(sameAsDrawn);
  assert.equal(s.rows, ROWS);
  assert.equal(s.bad, -1, `row ${s.bad} is\n${s.shown}\nwhere a drawing from nothing makes\n${s.drawn}`);
  assert.ok(s.stats, "the statistics line ends the transcript");
  assert.equal(s.block, 50, "rows stand in blocks of fifty");

  // Drawn again (as a change of speakers draws it), a row far down asked
  // for in the same task is drawn at once with every row before it.
  const asked = await app.page.evaluate((n) => {
    const f = current();
    renderTranscript(f, "review");
    // The rows shown: those drawn before leave folded, a few a frame.
    const drawn = rowEls().length;
    const row = rowEl(n - 10);
    const rows = Array.from(rowEls());
    const gone = Array.from(document.querySelectorAll("#transcript .sv-gone"));
    return { drawn, found: !!row && row.dataset.i === String(n - 10), inOrder: rows.every((r, i) => r.dataset.i === String(i)), now: rows.length,
      gone: gone.length, folded: gone.every((b) => b.getBoundingClientRect().height === 0) };
  }, ROWS);
  assert.ok(asked.gone > 0 && asked.folded, "the rows drawn before wait to leave folded, taking no room");
  assert.ok(asked.drawn < ROWS, "drawn again in slices");
  assert.ok(asked.found, "the row asked for is drawn");
  assert.ok(asked.inOrder, "the rows drawn are the transcript's first, in order");
  assert.ok(asked.now >= ROWS - 9);
  await app.page.waitForFunction((n) => document.querySelectorAll("#transcript .sv-seg").length === n, ROWS);
  const again = await app.page.evaluate(sameAsDrawn);
  assert.equal(again.rows, ROWS);
  assert.equal(again.bad, -1, `row ${again.bad} is\n${again.shown}\nwhere a drawing from nothing makes\n${again.drawn}`);
  await app.close();
});
