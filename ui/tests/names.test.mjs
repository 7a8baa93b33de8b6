// File names are text wherever the page shows them: names that look like
// markup, quotes of either kind, ampersands, right-to-left marks and very
// long names come in as files and on the recent list, and none of them
// becomes markup or breaks an attribute.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launch, openPage, record, ok } from "./support/page.mjs";

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser.close();
});

const NAMES = [
  '"><img src=x onerror=alert(1)>.mp3',
  "'.wav",
  "&amp;&.flac",
  "\u202Eevil\u202C\u200F name.m4a",
  "x".repeat(196) + ".wav",
  "it's \"quoted\" <b>bold.ogg",
];
const PATHS = NAMES.map((n) => "/media/" + n);
// Neither of these is kept: one is gone, one is no media; the toast names them.
const GONE = "/media/<i>gone&lt;i>'.wav";
const TEXT = '/media/"><svg onload=alert(2)>.txt';

// What the page built from the names: no element or attribute that a name
// could have made, and every name shown whole somewhere as text or tooltip.
async function markupIsClean(app) {
  return app.page.evaluate((names) => {
    const made = document.querySelectorAll("img, i, svg[onload], b:not([data-t-html] b), [onerror]");
    const text = document.body.innerText;
    const tips = Array.from(document.querySelectorAll("[title], [aria-label]"), (el) => (el.title || "") + "\n" + (el.getAttribute("aria-label") || "")).join("\n");
    return {
      made: made.length,
      missing: names.filter((n) => !text.includes(n) && !tips.includes(n)),
    };
  }, NAMES);
}

test("dropped files with awkward names show as their names", async () => {
  const app = await openPage(browser, {
    answers: { status: ok(record("status-ready")), existing: ok(PATHS) },
  });
  await app.started();
  await app.hold("transcribe");
  await app.page.evaluate((paths) => addPaths(paths), [...PATHS, GONE, TEXT]);
  await app.page.waitForFunction(() => document.querySelectorAll("#queue li").length === 6);
  assert.deepEqual(await markupIsClean(app), { made: 0, missing: [] });
  const said = await app.seen("#toast .sv-toast-text");
  assert.ok(said.includes("<i>gone&lt;i>'.wav") && said.includes('"><svg onload=alert(2)>.txt'), said);
  assert.equal(await app.page.$$eval("#toast svg[onload], #toast i", (l) => l.length), 0);
  await app.shoot("names-batch");
  // A file of its own: the file screen's title and tooltip.
  await app.page.evaluate(() => {
    sel = files[0].id;
    render();
  });
  assert.equal(await app.page.textContent("#title"), NAMES[0]);
  await app.close();
});

test("recent transcripts with awkward names list as their names", async () => {
  const items = NAMES.map((name, i) => ({
    id: `r${i}`, path: "/media/" + name, name, duration: 61 + i, finished: Math.floor(Date.now() / 1000) - i * 86400 * 3,
  }));
  const app = await openPage(browser, { answers: { status: ok(record("status-ready")), recent_list: ok(items) } });
  await app.started();
  await app.page.waitForFunction(() => document.querySelectorAll("#recent-list li").length === 6);
  assert.deepEqual(await markupIsClean(app), { made: 0, missing: [] });
  await app.shoot("names-recent");
  await app.close();
});
