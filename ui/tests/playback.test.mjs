// The file screen's transcript, waveform and playback: rows drawn from the
// sentences, the audio played from a row against them, the speed and time
// format menus, and the waveform's own arithmetic.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launch, record } from "./support/page.mjs";
import { openFinished, sentences, rowLayers, waveLayers } from "./support/finished.mjs";

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser.close();
});

const TALK = sentences([
  "Good morning and welcome.",
  "Today we read the the notes aloud.",
  "Then we stop for questions.",
  "That is all for now.",
]);

// Sentences start at 0, 2.2, 5.6 and 8.2 s in a 12 s recording.
const LONG = 12;

const lastSet = async (app) => (await app.calls("set_prefs")).at(-1).args.prefs;

test("play from a row: the audio starts there, the row and its word light, pause keeps the place", async () => {
  const app = await openFinished(browser, { segments: TALK, duration: LONG });
  const { page } = app;
  assert.match(await app.screen(), /work/);
  assert.equal(await page.locator(".sv-seg").count(), 4);
  assert.equal(await app.seen('.sv-seg[data-i="1"] .sv-seg-t'), "00:02.20");
  assert.equal(await page.getAttribute('.sv-seg[data-i="1"] .sv-seg-t', "aria-label"), "Play from 00:02.20");
  // Nothing is lit at rest at 0; the statistics close the transcript.
  assert.equal(await page.locator(".sv-seg.is-current").count(), 0);
  assert.equal(await app.seen(".sv-stats"), "Transcribed in 2.00s, 6.0× real time");
  assert.equal(await page.getAttribute("#play", "aria-label"), "Play");
  assert.equal(await page.getAttribute("#play", "title"), "Play (Space)");

  // A click on the text selects; only the time plays.
  await page.click('.sv-seg[data-i="2"] .sv-tx');
  assert.equal(await page.evaluate(() => document.getElementById("audio").paused), true);
  await page.click('.sv-seg[data-i="1"] .sv-seg-t');
  await page.waitForFunction(() => playing && document.getElementById("audio").currentTime > 2.3);
  assert.equal(await page.getAttribute("#play", "aria-label"), "Pause");
  assert.equal(await page.getAttribute(".sv-seg.is-current", "data-i"), "1");
  assert.match(await page.textContent(".sv-seg.is-current .sv-now"), /^(Today|we|read|the)$/);
  await app.shoot("work-playing");
  // Playing, the rows are still plain flow: the playhead moving through a
  // long transcript, a scroll and a jump cost the same however long it is.
  assert.deepEqual(await rowLayers(page), [], "boxes in the rows that are layers of their own");
  assert.deepEqual(await waveLayers(page), [], "bars of the waveform under the pointer that are layers of their own");

  await page.click("#play");
  const paused = await page.evaluate(() => ({ paused: document.getElementById("audio").paused, pos: current().pos }));
  assert.equal(paused.paused, true);
  assert.ok(paused.pos > 2.2 && paused.pos < LONG, `kept ${paused.pos}`);
  assert.equal(await app.seen("#time"), await page.evaluate(() => stamp(current().pos, current().duration)));

  // A play asked for while its seek is under way, then a pause before the
  // seek ends: it stays paused.
  await page.evaluate(() => {
    seek(6, true);
    pausePlayback();
  });
  await page.waitForTimeout(300);
  assert.equal(await page.evaluate(() => document.getElementById("audio").paused), true);
  // Play within 0.05 s of the end starts again from the top.
  await page.evaluate(() => {
    seek(current().duration - 0.02, false);
    togglePlay();
  });
  await page.waitForFunction(() => playing);
  assert.ok((await page.evaluate(() => document.getElementById("audio").currentTime)) < 1);
  await page.evaluate(() => pausePlayback());
  await app.close();
});

test("speed menu: chips set and save the speed, slower and faster step, odd kept speeds play at 1", async () => {
  const app = await openFinished(browser, { segments: TALK, duration: LONG });
  const { page } = app;
  const rate = () => page.evaluate(() => document.getElementById("audio").playbackRate);
  assert.equal(await app.seen("#speed"), "1×");
  // At exactly 1 the media engine would drop its time-stretcher: a gap.
  assert.equal(await rate(), 1.0001);

  await page.click("#speed");
  assert.deepEqual(await page.$$eval("#menu [data-speed]", (c) => c.map((x) => x.textContent)),
    ["0.75×", "1×", "1.25×", "1.5×", "1.75×", "2×"]);
  const src = await page.getAttribute("#audio", "src");
  await page.click('#menu [data-speed="1.25"]');
  assert.equal(await page.isHidden("#menu"), true);
  assert.equal(await app.seen("#speed"), "1.25×");
  assert.equal(await rate(), 1.25);
  assert.equal((await lastSet(app)).speed, 1.25);
  assert.equal(await page.getAttribute("#speed", "aria-label"), "Playback speed, 1.25 times");

  // Faster steps and leaves the menu open, with the chip following.
  await page.click("#speed");
  await page.click('#menu [data-step="1"]');
  assert.equal(await page.isVisible("#menu"), true);
  assert.equal(await page.getAttribute('#menu [data-speed="1.5"]', "aria-pressed"), "true");
  for (let i = 0; i < 4; i++) await page.click('#menu [data-step="1"]');
  assert.equal(await app.seen("#speed"), "2×");
  await page.click('#menu [data-step="-1"]');
  assert.equal(await app.seen("#speed"), "1.75×");
  await page.click('#menu [data-speed="1"]');
  assert.equal(await rate(), 1.0001);
  // Changing the speed never changes what plays.
  assert.equal(await page.getAttribute("#audio", "src"), src);

  // Kept preferences out of range play at 1 and at full volume.
  const kept = await page.evaluate(() => {
    prefs.speed = 3;
    prefs.volume = 1.5;
    showSpeed();
    showVolume();
    const a = document.getElementById("audio");
    return [document.getElementById("speed").textContent, a.playbackRate, a.volume];
  });
  assert.deepEqual(kept, ["1×", 1.0001, 1]);

  // Volume: the mute button at 0 brings it back to full and saves 1.
  await page.evaluate(() => {
    prefs.volume = 0;
    showVolume();
  });
  assert.equal(await page.getAttribute("#mute", "aria-label"), "Unmute");
  await page.click("#mute");
  assert.equal((await lastSet(app)).volume, 1);
  assert.equal(await page.evaluate(() => document.getElementById("audio").volume), 1);
  await page.click("#mute");
  assert.equal(await page.evaluate(() => document.getElementById("audio").muted), true);
  assert.equal(await page.getAttribute("#mute", "aria-label"), "Unmute");
  await app.close();
});

test("time menu: a rate chip turns frames on, 29.97 counts drop-frame, Seconds goes back", async () => {
  const segs = [
    { start: 0, end: 1, text: "Start.", words: [{ start: 0, end: 1, text: "Start." }] },
    { start: 60, end: 60.05, text: "Before the minute.", words: [] },
    { start: 60.06, end: 61, text: "First frame of minute one.", words: [] },
    { start: 600, end: 601, text: "Ten minutes.", words: [] },
    { start: 3600, end: 3601, text: "One hour.", words: [] },
  ];
  const app = await openFinished(browser, { segments: segs, duration: 3700 });
  const { page } = app;
  const times = () => page.$$eval(".sv-seg-t", (b) => b.map((x) => x.textContent));
  assert.deepEqual(await times(), ["0:00:00.00", "0:01:00.00", "0:01:00.06", "0:10:00.00", "1:00:00.00"]);

  await page.click("#time");
  assert.equal(await page.getAttribute('#menu [data-frames="false"]', "aria-checked"), "true");
  assert.match(await page.textContent('#menu [data-frames="true"]'), /00:00:00:00 at 24 fps/);
  await page.click('#menu [data-rate="29.97"]');
  assert.equal(await page.isHidden("#menu"), true);
  const saved = await lastSet(app);
  assert.equal(saved.frames, true);
  assert.equal(saved.fps, 29.97);
  assert.deepEqual(await times(), ["00:00:00;00", "00:00:59;28", "00:01:00;02", "00:10:00;00", "01:00:00;00"]);
  assert.equal(await app.seen("#time"), "00:00:00;00");
  assert.equal(await app.seen("#dur"), "01:01:39;29");
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById("transcript")).getPropertyValue("--time-chars").trim()), "11");
  await app.shoot("work-frames");

  await page.click("#time");
  assert.equal(await page.getAttribute('#menu [data-rate="29.97"]', "aria-pressed"), "true");
  await page.click('#menu [data-frames="false"]');
  assert.equal((await lastSet(app)).frames, false);
  assert.deepEqual(await times(), ["0:00:00.00", "0:01:00.00", "0:01:00.06", "0:10:00.00", "1:00:00.00"]);
  await app.close();
});

test("a video counts at its own rate until a rate is picked over it", async () => {
  const status = record("status-ready");
  status.prefs = { ...status.prefs, frames: true, fps: 0, video_rate: true };
  const segs = sentences(["One.", "Two."], { start: 10.6 });
  const app = await openFinished(browser, { segments: segs, duration: 30, fps: 25, status });
  const { page } = app;
  assert.equal(await app.seen('.sv-seg[data-i="0"] .sv-seg-t'), "00:00:10:15");
  await page.click("#time");
  assert.match(await page.textContent('#menu [data-video="1"]'), /^Video\u00a0· 25$/);
  assert.equal(await page.getAttribute('#menu [data-video="1"]', "aria-pressed"), "true");
  assert.match(await page.textContent('#menu [data-frames="true"]'), /at 25 fps, the video's/);
  await page.click('#menu [data-rate="24"]');
  const saved = await lastSet(app);
  assert.deepEqual([saved.fps, saved.video_rate, saved.frames], [24, false, true]);
  // The rows are laid out again on the next frames: read them once they are.
  await page.waitForFunction(() => [...document.querySelectorAll(".sv-seg .sv-seg-t")].every((el) => el.innerText.trim() !== ""));
  assert.equal(await app.seen('.sv-seg[data-i="0"] .sv-seg-t'), "00:00:10:14");
  assert.equal(await app.seen('.sv-seg[data-i="1"] .sv-seg-t'), "00:00:11:14");
  await app.close();
});

test("the waveform: bars across its width, display ranges, the playhead, keys and clicks", async () => {
  const app = await openFinished(browser, { segments: TALK, duration: LONG });
  const { page } = app;
  const got = await page.evaluate(() => {
    const el = document.createElement("div");
    document.body.append(el);
    const bars = [800, 1, 2, 3].map((w) => {
      el.style.width = w + "px";
      return barsIn(el);
    });
    el.remove();
    const flat = (v) => Array(2400).fill(v);
    // A 3-hour book whose tenth chapter is read 69 units softer.
    const book = Array.from({ length: 2400 }, (_, i) => (i >= 1200 && i < 1440 ? 130 : 200));
    const silent = Array.from({ length: 2400 }, (_, i) => (i >= 1200 && i < 1440 ? 40 : 200));
    return {
      bars,
      ranges: [rangeOf(flat(200), 240), rangeOf(flat(200), 1200), rangeOf(flat(200), 300), rangeOf(book, 10800), rangeOf(silent, 10800)],
    };
  });
  assert.deepEqual(got.bars, [267, 1, 1, 1]);
  // The soft chapter lowers the floor to 16 under its median; silence never
  // does (only the loud stretches' own windows lower it there).
  assert.deepEqual(got.ranges, [[200, 216], [184, 200], [200, 216], [114, 200], [184, 200]]);

  // The share of every bar of a constant outline: none for 4 minutes, all
  // for 20 (its floor was lowered under it).
  const shares = await page.evaluate(() => {
    const el = document.createElement("div");
    el.style.width = "300px";
    document.body.append(el);
    const out = [240, 1200].map((s) => {
      drawWave(el, Array(2400).fill(200), 0, s);
      return Array.from(el.querySelectorAll("span:not(.head)"), (b) => b.style.getPropertyValue("--v"));
    });
    setHead(el, 1);
    const lit = [el.querySelectorAll(".on").length, el.children.length - 1];
    el.remove();
    return { out, lit };
  });
  assert.ok(shares.out[0].every((v) => v === "0.0000"));
  assert.ok(shares.out[1].every((v) => v === "1.0000"));
  assert.deepEqual(shares.lit, [99, 100]);

  // Keys on the focused waveform: Enter is no place; the arrows step 5 s
  // and stop at the ends.
  await page.focus("#wavebtn");
  await page.keyboard.press("Enter");
  assert.equal(await page.evaluate(() => current().pos), 0);
  await page.keyboard.press("ArrowRight");
  assert.equal(await page.evaluate(() => current().pos), 5);
  await page.keyboard.press("End");
  assert.equal(await page.evaluate(() => current().pos), LONG);
  await page.keyboard.press("ArrowLeft");
  assert.equal(await page.evaluate(() => current().pos), LONG - 5);
  await page.keyboard.press("ArrowRight");
  await page.keyboard.press("ArrowRight");
  assert.equal(await page.evaluate(() => current().pos), LONG);
  await page.keyboard.press("Home");
  assert.equal(await page.evaluate(() => current().pos), 0);
  // A click seeks to its place without playing.
  const box = await page.locator("#wave").boundingBox();
  await page.mouse.click(box.x + box.width / 4, box.y + box.height / 2);
  const at = await page.evaluate(() => [current().pos, document.getElementById("audio").paused]);
  assert.ok(Math.abs(at[0] - LONG / 4) < 0.1, `clicked at ${at[0]}`);
  assert.equal(at[1], true);
  await app.close();
});

test("rows: words get spans in order, marks cut across them, failures and empty transcripts say so", async () => {
  const app = await openFinished(browser, { segments: TALK, duration: LONG });
  const { page } = app;
  const html = await page.evaluate(() => {
    const w = (text, at) => ({ start: at, end: at + 0.2, text });
    const rows = [
      { start: 0, end: 1, text: "the the end", words: [w("the", 0), w("the", 0.3), w("end", 0.6)] },
      { start: 0, end: 1, text: "alpha beta", words: [w("alpha", 0), w("gamma", 0.3), w("beta", 0.6)] },
    ];
    const plain = rows.map((s, i) => bodyHtml(s, i));
    document.getElementById("find").value = "the end";
    query = "the end";
    const marked = bodyHtml(rows[0], 0);
    query = "";
    document.getElementById("find").value = "";
    return { plain, marked };
  });
  assert.equal(html.plain[0], '<span data-w="0">the</span> <span data-w="1">the</span> <span data-w="2">end</span>');
  // A word not found where the text goes on gets no span; the next still does.
  assert.equal(html.plain[1], '<span data-w="0">alpha</span> <span data-w="2">beta</span>');
  // A match over two words: one mark in each word and one between.
  assert.equal(html.marked,
    '<span data-w="0">the</span> <span data-w="1"><mark class="sv-hit" data-hit="0.0" data-at="4">the</mark></span>' +
    '<mark class="sv-hit" data-hit="0.0"> </mark><span data-w="2"><mark class="sv-hit" data-hit="0.0" data-end="11">end</mark></span>');

  // What shows above the rows for each end of a file.
  const said = await page.evaluate(() => {
    const f = current();
    const keep = { step: f.step, segments: f.segments, problem: f.problem, done: f.done };
    const out = [];
    const show = (mode) => {
      renderTranscript(f, mode);
      const msg = document.getElementById("msg");
      out.push([msg.hidden ? null : msg.textContent, document.getElementById("msg-details").hidden ? null : document.getElementById("msg-detail").textContent, !!document.querySelector(".sv-stats")]);
    };
    Object.assign(f, { step: "done", segments: [] });
    show("review");
    Object.assign(f, { step: "stopped", segments: [] });
    show("review");
    Object.assign(f, { step: "stopped", segments: keep.segments, done: 0.4 });
    show("review");
    Object.assign(f, { step: "error", problem: { key: "decode.not_media", args: {}, detail: "no audio stream" } });
    show("error");
    Object.assign(f, keep);
    renderTranscript(f, "review");
    return out;
  });
  assert.deepEqual(said, [
    ["No speech in this file", null, false],
    ["Stopped before any speech", null, false],
    ["Stopped at 40%", null, true],
    ["Not audio or video", "no audio stream", false],
  ]);
  await app.close();
});

test("rows arrive while a file is transcribed: appended, the newest lit, the reader left where they read", async () => {
  const app = await openFinished(browser, { segments: TALK, duration: LONG });
  const { page } = app;
  const got = await page.evaluate(() => {
    const f = current();
    f.step = "transcribing";
    f.segments = [];
    f.duration = 4000;
    renderTranscript(f, "running");
    const tr = document.getElementById("transcript");
    const more = (n) => {
      const base = f.segments.length;
      const segs = [];
      for (let k = 0; k < n; k++) {
        const i = base + k;
        segs.push({ start: i * 3, end: i * 3 + 2, text: `Row ${i} goes on.`, words: [{ start: i * 3, end: i * 3 + 0.5, text: "Row" }, { start: i * 3 + 1, end: i * 3 + 1.5, text: `${i}` }] });
      }
      f.segments.push(...segs);
      appendSegs(f, segs);
    };
    for (let b = 0; b < 20; b++) more(5);
    const following = [tr.scrollHeight - tr.scrollTop - tr.clientHeight < 48, tr.querySelector(".is-current").dataset.i, tr.querySelector(".sv-now").textContent];
    tr.scrollTop = 200;
    more(3);
    const left = tr.scrollTop;
    return { rows: tr.querySelectorAll(".sv-seg").length, following, left, first: tr.querySelector(".sv-seg-t").textContent, title: tr.querySelector(".sv-seg-t").title };
  });
  assert.equal(got.rows, 103);
  assert.deepEqual(got.following, [true, "99", "99"]);
  assert.equal(got.left, 200);
  // A recording over an hour shows the hours on every row; no tooltip while it grows.
  assert.equal(got.first, "0:00:00.00");
  assert.equal(got.title, "");
  await app.close();
});
