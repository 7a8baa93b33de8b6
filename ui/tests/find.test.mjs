// Find on the file screen: what counts as a match, stepping with the keys
// and buttons, the playhead taken along, Only matches, Escape; and how long a
// key takes in a book-length transcript (measured and reported, not judged).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launch } from "./support/page.mjs";
import { openFinished, sentences } from "./support/finished.mjs";

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser.close();
});

const TEXTS = [
  "The cat sat on the mat.",
  "Cats chase a concatenated string.",
  "A scat singer sang.",
  "O'Neill's cat ran.",
  "Nothing here.",
  "The last cat.",
];

const count = (app) => app.page.textContent("#find-n");
const pos = (app) => app.page.evaluate(() => current().pos);

test("what a search matches: word starts, any case, never overlapping", async () => {
  const app = await openFinished(browser, { segments: sentences(TEXTS) });
  const got = await app.page.evaluate(() => {
    const cases = [
      ["aa", "aaaa"],
      ["cat", "Cat cats concatenate scat"],
      ["neill", "O'Neill"],
      ["'s", "O'Neill's"],
      ["-19", "covid-19"],
      ["é", "été Été"],
      // Lower case would lengthen the dotted capital I: searched as written.
      ["istanbul", "İstanbul istanbul"],
      ["İstanbul", "İstanbul istanbul"],
    ];
    const out = cases.map(([q, text]) => {
      query = q;
      return matchesIn({ text, words: [] });
    });
    query = "";
    return out;
  });
  assert.deepEqual(got, [
    [[0, 2]],
    [[0, 3], [4, 7]],
    [[2, 7]],
    [[7, 9]],
    [[5, 8]],
    [[0, 1], [4, 5]],
    [[9, 17]],
    [[0, 8]],
  ]);
  await app.close();
});

test("find: count, marks and ticks; Enter and Shift+Enter step and wrap, taking the playhead; Escape lets go", async () => {
  const segments = sentences(TEXTS);
  const app = await openFinished(browser, { segments, duration: 20 });
  const { page } = app;
  assert.equal(await count(app), "");
  assert.equal(await page.isVisible("#only"), false);

  await page.click("#find");
  await page.keyboard.type("cat");
  assert.equal(await count(app), "1/4");
  // At rest the playhead goes to the match, so that Play plays it.
  const catAt = segments[0].words[1].start;
  assert.equal(await pos(app), catAt);
  assert.deepEqual(await page.$$eval("mark.sv-hit", (m) => m.map((x) => x.textContent)), ["cat", "Cat", "cat", "cat"]);
  assert.deepEqual(await page.$$eval("mark.is-on", (m) => m.map((x) => x.closest(".sv-seg").dataset.i)), ["0"]);
  assert.equal(await page.locator("#ticks .sv-tick").count(), 4);
  assert.equal(await page.isVisible("#only"), true);
  await app.shoot("work-find");
  await page.click("#find");

  await page.keyboard.press("Enter");
  assert.equal(await count(app), "2/4");
  assert.equal(await pos(app), segments[1].start);
  await page.keyboard.press("Shift+Enter");
  await page.keyboard.press("Shift+Enter");
  assert.equal(await count(app), "4/4");
  assert.equal(await pos(app), segments[5].words[2].start);
  await page.keyboard.press("Enter");
  assert.equal(await count(app), "1/4");
  await page.click("#find-prev");
  assert.equal(await count(app), "4/4");
  await page.click("#find-next");
  assert.equal(await count(app), "1/4");
  await page.click("#find");

  // Typing on keeps the reader's place while the match stays.
  await page.keyboard.press("Enter");
  await page.keyboard.type("s");
  assert.equal(await count(app), "1/1");
  assert.deepEqual(await page.$$eval("mark.sv-hit", (m) => m.map((x) => x.textContent)), ["Cats"]);
  // One match: the arrows are off, Enter still goes to it.
  assert.equal(await page.isDisabled("#find-next"), true);
  assert.equal(await page.isDisabled("#find-prev"), true);
  await page.keyboard.press("Enter");
  assert.equal(await count(app), "1/1");

  // Escape lets the search go and gives the keyboard back to the page.
  await page.keyboard.press("Escape");
  assert.equal(await page.inputValue("#find"), "");
  assert.equal(await count(app), "");
  assert.equal(await page.locator("mark.sv-hit").count(), 0);
  assert.equal(await page.locator("#ticks .sv-tick").count(), 0);
  assert.notEqual(await page.evaluate(() => document.activeElement.id), "find");
  assert.match(await app.screen(), /work/);
  await app.close();
});

test("typing while playing leaves the playhead with the listener", async () => {
  const segments = sentences(TEXTS);
  const app = await openFinished(browser, { segments, duration: 20 });
  const { page } = app;
  await page.click("#play");
  await page.waitForFunction(() => playing && document.getElementById("audio").currentTime > 0.6);
  // The second match starts 2.4 s later: slowed down, a loaded machine's
  // typing can't carry the playhead past it.
  await page.evaluate(() => { document.getElementById("audio").playbackRate = 0.1; });
  await page.click("#find");
  await page.keyboard.type("cat");
  // The current match is the one the playhead has passed; at rest the
  // playhead would have gone back to it.
  assert.equal(await count(app), "1/4");
  const at = await pos(app);
  assert.ok(at > 0.6, `playhead at ${at}`);
  await page.evaluate(() => pausePlayback());
  await app.close();
});

test("Only matches: only the sentences found, No matches, and everything back when the search goes", async () => {
  const segments = sentences(TEXTS, { speakers: [1, 1, 2, 2, 2, 1] });
  const app = await openFinished(browser, { segments, duration: 20 });
  const { page } = app;
  const shown = () => page.$$eval(".sv-seg:not([hidden])", (r) => r.map((x) => x.dataset.i));
  await page.click("#find");
  await page.keyboard.type("cat");
  assert.equal(await page.getAttribute("#only", "aria-pressed"), "false");
  assert.equal(await page.getAttribute("#only", "title"), "Show only the sentences found");
  await page.click("#only");
  assert.equal(await page.getAttribute("#only", "aria-pressed"), "true");
  assert.equal(await page.getAttribute("#only", "title"), "Show the whole transcript");
  assert.deepEqual(await shown(), ["0", "1", "3", "5"]);
  // A run that starts inside a turn borrows the turn's name.
  assert.deepEqual(await page.$$eval(".sv-lent", (n) => n.map((x) => x.closest(".sv-seg").dataset.i)), ["3"]);
  await app.shoot("work-only-matches");

  await page.fill("#find", "zebra");
  assert.equal(await count(app), "0/0");
  assert.deepEqual(await shown(), []);
  assert.equal(await app.seen(".sv-only-none"), "No matches");

  await page.click("#find-clear");
  assert.equal((await shown()).length, TEXTS.length);
  assert.equal(await page.isVisible("#only"), false);
  assert.equal(await page.locator(".sv-only-none, .sv-lent").count(), 0);
  await app.close();
});

// Find stands in the header when the window is wide and under the strip
// when it is narrow; the move must not take the field from someone typing.
test("typing in Find goes on into the field while the window is resized across widths", async () => {
  const app = await openFinished(browser, { segments: sentences(TEXTS), duration: 20 });
  const { page } = app;
  const frames = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const where = () => page.evaluate(() => ({ parent: document.getElementById("find-row").parentNode.id,
    focused: document.activeElement && document.activeElement.id, value: document.getElementById("find").value }));
  await page.click("#find");
  await page.keyboard.type("ca");
  const wide = await where();
  const typed = ["t", "s"];
  const seen = [];
  for (const width of [1400, 680]) {
    await page.setViewportSize({ width, height: 800 });
    await frames();
    await page.keyboard.type(typed[seen.length]);
    seen.push(await where());
  }
  assert.notEqual(seen[0].parent, wide.parent, "the wide window moved Find");
  assert.notEqual(seen[1].parent, seen[0].parent, "the narrow window moved Find back");
  assert.deepEqual(seen.map((w) => [w.focused, w.value]), [["find", "cat"], ["find", "cats"]]);
  await app.close();
});

test("a 1,700-row transcript: each key of a search, measured in the page", async (t) => {
  const words = "the quick brown fox jumps over a lazy dog while reading chapter notes about rivers and mountains".split(" ");
  const texts = [];
  for (let i = 0; i < 1700; i++) {
    const n = 8 + (i % 9);
    const line = [];
    for (let k = 0; k < n; k++) line.push(words[(i * 7 + k * 3) % words.length]);
    texts.push(line.join(" ") + ".");
  }
  const segments = sentences(texts, { step: 0.35, gap: 0.5 });
  const duration = segments.at(-1).end + 1;
  const app = await openFinished(browser, { segments, duration });
  const { page } = app;
  await page.evaluate(() => {
    // From the key going down to the page laid out again after the search.
    window.findKeys = [];
    let t0 = 0;
    const field = document.getElementById("find");
    window.addEventListener("keydown", () => {
      t0 = performance.now();
    }, true);
    field.addEventListener("input", () => {
      if (!t0) return;
      document.getElementById("transcript").getBoundingClientRect();
      document.body.offsetHeight;
      window.findKeys.push(performance.now() - t0);
      t0 = 0;
    });
  });
  await page.click("#find");
  for (const word of ["rivers", "the lazy dog", "a"]) {
    await page.fill("#find", "");
    await page.keyboard.type(word);
  }
  const ms = await page.evaluate(() => window.findKeys.splice(0));
  assert.ok(ms.length >= 19, `${ms.length} keys timed`);
  assert.equal(await count(app), `1/${await page.evaluate(() => hits.length)}`);
  const sorted = [...ms].sort((a, b) => a - b);
  const report = `find in 1,700 rows: ${ms.length} keys, median ${sorted[sorted.length >> 1].toFixed(1)} ms, ` +
    `slowest ${sorted.at(-1).toFixed(1)} ms (${ms.map((x) => x.toFixed(0)).join(" ")})`;
  t.diagnostic(report);
  console.log(report);
  await app.close();
});
