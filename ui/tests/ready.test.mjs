// The ready screen: the recent list (open, forget with its Undo, clear), the
// question before anything is destroyed, and the side in a wide window.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { launch, openPage, record, ok, seen, lacks } from "./support/page.mjs";

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser.close();
});

// Recent items as the recent store lists them (its eleven fields), with
// names that would break markup or attributes if they were not escaped.
const NAMES = ['"><img src=x onerror=alert(1)>.mp3', "it's.wav", "Q&A.m4a", "\u202Eevil\u202C.mp3", "long " + "x".repeat(200) + ".flac"];
const items = (names = NAMES) => names.map((name, i) => ({
  id: `2026121${i}T101500-${i}`,
  path: `/home/user/Media/${name}`,
  name,
  duration: 600 + i * 61,
  finished: Math.floor(Date.now() / 1000) - i * 86400,
  took: 12,
  transcribed: 10,
  model: "parakeet-tdt-0.6b-v2",
  fps: 0,
  size: 1000,
  modified: 1,
}));

function transcriptOf(item) {
  return {
    ...item,
    peaks: new Array(2400).fill(40),
    segments: [{ start: 0, end: 2, text: "Hello there.", words: [{ start: 0, end: 0.5, text: "Hello" }, { start: 0.6, end: 2, text: "there." }] }],
    audio: null,
  };
}

// A playback copy as the cache keeps them: a tenth of a second of 16 kHz
// mono silence, in a folder the test server serves.
function playbackCopy() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "sorvat-ready-"));
  const samples = 1600;
  const wav = Buffer.alloc(44 + samples * 2);
  wav.write("RIFF", 0);
  wav.writeUInt32LE(36 + samples * 2, 4);
  wav.write("WAVEfmt ", 8);
  wav.writeUInt32LE(16, 16);
  wav.writeUInt16LE(1, 20);
  wav.writeUInt16LE(1, 22);
  wav.writeUInt32LE(16000, 24);
  wav.writeUInt32LE(32000, 28);
  wav.writeUInt16LE(2, 32);
  wav.writeUInt16LE(16, 34);
  wav.write("data", 36);
  wav.writeUInt32LE(samples * 2, 40);
  fs.writeFileSync(path.join(dir, "copy.wav"), wav);
  return dir;
}

const rowIds = (app) => app.page.$$eval("#recent-list [data-recent]", (rows) => rows.map((r) => r.getAttribute("data-recent")));

async function readyApp(opts = {}) {
  const app = await openPage(browser, {
    width: 680,
    ...opts,
    answers: { status: ok(record("status-ready")), recent_list: ok(items()), forget_recent: ok(null), clear_recent: ok(null), ...(opts.answers || {}) },
  });
  await app.page.clock.install();
  await app.started();
  return app;
}

test("the recent list shows every name as text, and a transcript opens once", async (t) => {
  const list = items();
  const copies = playbackCopy();
  t.after(() => fs.rmSync(copies, { recursive: true, force: true }));
  const app = await readyApp({ files: copies, answers: { open_recent: ok(transcriptOf(list[1])), reload_audio: ok("copy.wav") } });
  if (await lacks(t, app, "newFile")) return;
  assert.deepEqual(await rowIds(app), list.map((i) => i.id));
  const shown = await app.page.$$eval("#recent-list [data-recent]", (rows) => rows.map((r) => [r.querySelector(".sv-name").textContent, r.title]));
  // A character that would reorder the name shows as its code point.
  const bare = (s) => s.replace(/[\u202a-\u202e]/g, (c) => `[U+${c.codePointAt(0).toString(16).toUpperCase()}]`);
  assert.deepEqual(shown, list.map((i) => [bare(i.name), bare(i.path)]));
  assert.equal(await app.page.locator("#recent-list img").count(), 0);
  assert.equal(await seen(app, `[data-recent="${list[0].id}"] .sv-when`), "Today");
  assert.equal(await seen(app, `[data-recent="${list[1].id}"] .sv-when`), "Yesterday");
  assert.equal(await seen(app, `[data-recent="${list[0].id}"] .sv-len`), "10:00");
  await app.shoot("ready-recent");

  await app.page.click(`[data-recent="${list[1].id}"]`);
  await app.page.waitForFunction(() => !document.getElementById("work").hidden);
  assert.deepEqual((await app.calls("open_recent")).map((c) => c.args), [{ id: list[1].id }]);
  // Its playback copy was let go: it is made again from the original.
  assert.deepEqual((await app.calls("reload_audio")).map((c) => c.args), [{ id: list[1].id }]);
  // Back at the start, opening it again selects the open one.
  await app.page.evaluate(() => { home = true; render(); });
  await app.page.click(`[data-recent="${list[1].id}"]`);
  await app.page.waitForFunction(() => !document.getElementById("work").hidden);
  assert.equal((await app.calls("open_recent")).length, 1);
  await app.close();
});

test("forgetting a transcript offers Undo before anything is deleted", async () => {
  const list = items();
  const app = await readyApp();
  // Delete on a row: the row goes, the focus takes the row in its place.
  await app.page.focus(`[data-recent="${list[1].id}"]`);
  await app.page.keyboard.press("Delete");
  assert.deepEqual(await rowIds(app), [list[0].id, ...list.slice(2).map((i) => i.id)]);
  assert.equal(await app.page.evaluate(() => document.activeElement.getAttribute("data-recent")), list[2].id);
  assert.equal(await seen(app, "#toast .sv-toast-text"), "This transcript was deleted");
  await app.page.click('#toast [data-toast="undo"]');
  assert.deepEqual(await rowIds(app), list.map((i) => i.id));
  await app.page.clock.runFor(7000);
  assert.equal((await app.calls("forget_recent")).length, 0);

  // Backspace, and the row's ×: deleted once the Undo has had its time.
  await app.page.focus(`[data-recent="${list[0].id}"]`);
  await app.page.keyboard.press("Backspace");
  await app.page.hover(`[data-recent="${list[3].id}"]`);
  await app.page.click(`[data-forget="${list[3].id}"]`);
  assert.equal((await app.calls("forget_recent")).length, 0);
  await app.page.clock.runFor(6100);
  assert.deepEqual((await app.calls("forget_recent")).map((c) => c.args.id).sort(), [list[0].id, list[3].id].sort());
  assert.deepEqual(await rowIds(app), [list[1].id, list[2].id, list[4].id]);
  await app.close();
});

test("clearing asks first, and the last row gone takes the side with it", async () => {
  const app = await readyApp({ width: 1400 });
  assert.equal(await app.page.getAttribute("html", "data-side"), "home");
  await app.page.click("#clear-recent");
  assert.equal(await seen(app, "#ask-title"), "Clear the recent list?");
  assert.equal(await app.page.evaluate(() => document.activeElement.id), "ask-no");
  await app.shoot("ready-ask-clear");
  // Enter on the focused Cancel cancels; Tab stays between the two buttons.
  await app.page.keyboard.press("Tab");
  assert.equal(await app.page.evaluate(() => document.activeElement.id), "ask-yes");
  await app.page.keyboard.press("Tab");
  await app.page.keyboard.press("Enter");
  assert.equal(await seen(app, "#ask"), null);
  assert.equal(await app.page.evaluate(() => document.activeElement.id), "clear-recent");
  assert.equal((await app.calls("clear_recent")).length, 0);
  await app.page.click("#clear-recent");
  await app.page.click("#ask-yes");
  await app.page.waitForFunction(() => document.getElementById("recent").hidden);
  assert.equal((await app.calls("clear_recent")).length, 1);
  assert.equal(await app.page.getAttribute("html", "data-side"), null);
  await app.close();

  const one = await readyApp({ width: 1400, answers: { recent_list: ok(items(["a.mp3"])) } });
  await one.page.click('[data-forget]', { force: true });
  assert.equal(await seen(one, "#recent"), null);
  assert.equal(await one.page.getAttribute("html", "data-side"), null);
  await one.close();
});

test("the side comes at 920 px and keeps its width within what the window leaves", async () => {
  const cases = [
    // window width, kept width, side mode, width shown
    [919, 0, null, null],
    [920, 0, "home", "240px"],
    [1400, 0, "home", "300px"],
    [1400, 600, "home", "480px"],
    [960, 600, "home", "280px"],
  ];
  for (const [width, kept, mode, shown] of cases) {
    const s = record("status-ready");
    s.prefs.side = kept;
    const app = await readyApp({ width, answers: { status: ok(s) } });
    const got = await app.page.evaluate(() => [
      document.documentElement.getAttribute("data-side"),
      document.documentElement.style.getPropertyValue("--side") || null,
    ]);
    assert.deepEqual(got, [mode, shown], `${width} px wide, ${kept} kept`);
    await app.close();
  }
});

test("the side's edge follows the keyboard and the pointer and keeps its width", async (t) => {
  const app = await readyApp({ width: 1400, answers: { set_prefs: ok(null) } });
  if (await lacks(t, app, "setPref")) return;
  const side = () => app.page.evaluate(() => document.documentElement.style.getPropertyValue("--side"));
  await app.page.focus("#side-edge");
  await app.page.keyboard.press("ArrowRight");
  assert.equal(await side(), "316px");
  await app.page.keyboard.press("End");
  assert.equal(await side(), "480px");
  await app.page.keyboard.press("Home");
  assert.equal(await side(), "240px");
  const box = await app.page.locator("#side-edge").boundingBox();
  await app.page.mouse.move(box.x + 3, box.y + 200);
  await app.page.mouse.down();
  await app.page.mouse.move(box.x + 63, box.y + 200, { steps: 4 });
  await app.page.mouse.up();
  assert.equal(await side(), "300px");
  const kept = (await app.calls("set_prefs")).map((c) => c.args.prefs.side);
  assert.deepEqual(kept, [316, 480, 240, 300]);
  await app.close();
});

test("the Speakers switch looks on and off in both themes; in the side a row's × stays off its name and nothing scrolls sideways", async () => {
  for (const dark of [false, true]) {
    const s = record("status-ready");
    s.diarizer.have = true;
    s.prefs.speakers = false;
    const app = await readyApp({ dark, width: 1400, answers: { status: ok(s), set_prefs: ok(null), open_recent: ok(transcriptOf(items()[1])) } });
    await app.page.setViewportSize({ width: 680, height: 800 });
    const sw = () => app.page.evaluate(() => {
      const track = document.querySelector("#ready-spk .sv-switch-track");
      const knob = getComputedStyle(track, "::after");
      return { width: track.getBoundingClientRect().width, track: getComputedStyle(track).backgroundColor, knob: [knob.left, knob.backgroundColor] };
    });
    const off = await sw();
    await app.page.click("#ready-spk");
    const on = await sw();
    assert.ok(off.width >= 24, `a track ${off.width} px wide`);
    assert.notEqual(on.track, off.track);
    assert.notDeepEqual(on.knob, off.knob);

    // The side beside the drop zone: the × comes over the date under the
    // name, never over the name.
    await app.page.setViewportSize({ width: 1400, height: 800 });
    await app.page.hover('#recent-list [data-recent="20261211T101500-1"]');
    const hover = await app.page.evaluate(() => {
      const li = document.querySelector('#recent-list [data-recent="20261211T101500-1"]').closest("li");
      const x = li.querySelector(".sv-x").getBoundingClientRect(), n = li.querySelector(".sv-name").getBoundingClientRect();
      return { shows: getComputedStyle(li.querySelector(".sv-x")).opacity, overlap: !(x.bottom <= n.top || x.top >= n.bottom || x.right <= n.left || x.left >= n.right) };
    });
    assert.deepEqual(hover, { shows: "1", overlap: false });
    // Beside an open file the side never scrolls sideways, its list neither.
    await app.page.click('#recent-list [data-recent="20261211T101500-1"]');
    await app.page.waitForSelector("#work:not([hidden])");
    const wide = await app.page.evaluate(() => ["ready", "recent-list"].map((id) => {
      const el = document.getElementById(id);
      return [id, getComputedStyle(el).overflowX !== "visible" && getComputedStyle(el).overflowX !== "hidden" && el.scrollWidth > el.clientWidth];
    }));
    assert.deepEqual(wide, [["ready", false], ["recent-list", false]]);
    await app.close();
  }
});
