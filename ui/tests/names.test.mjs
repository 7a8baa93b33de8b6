// File names are text wherever the page shows them: names that look like
// markup, quotes of either kind, ampersands, right-to-left marks and very
// long names come in as files and on the recent list, and none of them
// becomes markup or breaks an attribute. A name holding bidirectional
// controls reads in the file system's order and reorders nothing around it.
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
  "18 \u202Ertl override.wav",
];
const PATHS = NAMES.map((n) => "/media/" + n);
// Neither of these is kept: one is gone, one is no media; the toast names them.
const GONE = "/media/<i>gone&lt;i>'.wav";
const TEXT = '/media/"><svg onload=alert(2)>.txt';

// A name as shown: every character that reorders text written as its code point.
const shown = (name) => name.replace(/[\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/g,
  (c) => `[U+${c.codePointAt(0).toString(16).toUpperCase()}]`);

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
  }, NAMES.map(shown));
}

test("dropped files with awkward names show as their names", async () => {
  const app = await openPage(browser, {
    answers: { status: ok(record("status-ready")), existing: ok(PATHS) },
  });
  await app.started();
  await app.hold("transcribe");
  await app.page.evaluate((paths) => addPaths(paths), [...PATHS, GONE, TEXT]);
  await app.page.waitForFunction((n) => document.querySelectorAll("#queue li").length === n, NAMES.length);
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
  await app.page.waitForFunction((n) => document.querySelectorAll("#recent-list li").length === n, NAMES.length);
  assert.deepEqual(await markupIsClean(app), { made: 0, missing: [] });
  await app.shoot("names-recent");
  await app.close();
});

// The characters of an element's text (or of the words around a name in it)
// in their order on screen: their left edges, from the text's first to last.
// A name whose override took effect runs backwards.
function lefts(selector) {
  const el = document.querySelector(selector);
  const xs = [];
  const walk = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
  for (let n = walk.nextNode(); n; n = walk.nextNode()) {
    for (let i = 0; i < n.data.length; i++) {
      if (/\s|[\u2066-\u2069]/.test(n.data[i])) continue;
      const r = document.createRange();
      r.setStart(n, i);
      r.setEnd(n, i + 1);
      const box = r.getBoundingClientRect();
      if (box.width > 0) xs.push({ c: n.data[i], x: Math.round(box.left) });
    }
  }
  return xs;
}

test("a name holding bidirectional controls reads as the file system has it, everywhere it shows", async () => {
  const NAME = "18 \u202Ertl override.wav";
  const OTHER = "plain.wav";
  const item = { id: "r1", path: "/media/" + NAME, name: NAME, duration: 61, finished: Math.floor(Date.now() / 1000) };
  const app = await openPage(browser, {
    answers: { status: ok(record("status-ready")), recent_list: ok([item]), existing: ok(["/media/" + NAME, "/media/" + OTHER]) },
  });
  await app.started();
  await app.hold("transcribe");
  await app.page.waitForFunction(() => document.querySelectorAll("#recent-list li").length === 1);
  const read = async (where) => {
    const got = await app.page.evaluate(`(${lefts})(${JSON.stringify(where)})`);
    return { text: got.map((g) => g.c).join(""), inOrder: got.every((g, i) => i === 0 || g.x > got[i - 1].x) };
  };
  const want = shown(NAME).replace(/\s/g, "");
  assert.deepEqual(await read("#recent-list .sv-name"), { text: want, inOrder: true }, "the recent list");
  await app.page.evaluate((paths) => addPaths(paths), ["/media/" + NAME, "/media/" + OTHER]);
  await app.page.waitForFunction(() => document.querySelectorAll("#queue li").length === 2);
  assert.deepEqual(await read("#queue li:first-child .sv-name"), { text: want, inOrder: true }, "the batch's row");
  // A toast says the name inside its words: the words after it stay after it.
  await app.page.evaluate((name) => toast(t("save.saved", { name: nameInText(name) })), NAME);
  const said = await read("#toast .sv-toast-text");
  assert.deepEqual(said, { text: ("Saved" + want), inOrder: true }, "the toast");
  // The tooltips hold the name as shown, never its raw controls.
  const tips = await app.page.$$eval("[title], [aria-label]", (els) =>
    els.map((e) => (e.title || "") + (e.getAttribute("aria-label") || "")).filter((x) => x.includes("override")));
  assert.ok(tips.length > 0);
  for (const tip of tips) assert.ok(tip.includes(shown(NAME)) && !/[\u202a-\u202e]/.test(tip), tip);
  // The file screen's title.
  await app.page.evaluate(() => {
    sel = files[0].id;
    batch = false;
    render();
  });
  assert.deepEqual(await read("#title"), { text: want, inOrder: true }, "the title");
  await app.shoot("names-bidi");
  await app.close();
});
