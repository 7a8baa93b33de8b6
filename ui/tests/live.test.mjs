// A long transcription as it streams in: whatever the rate of the job
// events, the page draws once per animation frame and touches only the rows
// that change, so that it answers input while a long recording is
// transcribed. Checked by the changes the document sees (a mutation
// observer) while thousands of sentences arrive, in bursts and one by one,
// with speakers and without.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launch, openPage, record, ok } from "./support/page.mjs";
import { jobEvent, outline, rowLayers } from "./support/finished.mjs";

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
  const isRow = (n) => n.nodeType === 1 && n.classList.contains("sv-seg");
  new MutationObserver((list) => {
    for (const m of list) {
      if (m.target === tr && m.type === "attributes") w.trAttrs++;
      if (m.target === tr && m.type === "childList") {
        const added = Array.from(m.addedNodes).filter(isRow).length;
        w.added += added;
        w.removed += Array.from(m.removedNodes).filter(isRow).length;
        if (added) w.batches++;
        continue;
      }
      const row = m.target.nodeType === 1 ? m.target.closest(".sv-seg") : m.target.parentElement?.closest(".sv-seg");
      if (row) w.touched.push(Number(row.dataset.i));
    }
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
    await app.hold("transcribe");
    await app.emit("open", ["/talks/long.wav"]);
    await app.page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === "transcribe"));
    const [{ id }] = await app.heldCalls("transcribe");
    await app.emit("job", jobEvent({ id, step: "reading", eta: -1 }));
    await app.emit("job", jobEvent({ id, step: "transcribing", eta: -1, duration: HOUR, peaks: outline(), speakers }));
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
