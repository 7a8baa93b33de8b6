// Speakers on the file screen: turns, names, colours and the bar; finding
// them with and without the speaker model; moving, naming and joining them,
// with what set_speakers is sent.
import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import { launch, openPage, record, ok, fail, seen, EN } from "./support/page.mjs";
import { BASE, transcriptOf, openTranscript, reopen, toastText } from "./support/transcript.mjs";
import { rowLayers } from "./support/finished.mjs";

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser.close();
});

function status({ have = true, names = false } = {}) {
  const s = record("status-ready");
  s.diarizer.have = have;
  s.prefs.names = names;
  return s;
}

const noSpeakers = () => transcriptOf((t) => {
  for (const s of t.segments) delete s.speaker;
  delete t.names;
  delete t.stretches;
  delete t.diarizer;
});

const turnNames = (app) => app.page.$$eval("#transcript .sv-speaker", (b) => b.map((x) => [x.dataset.turn, x.innerText.trim()]));
const rowTexts = (app) => app.page.$$eval("#transcript .sv-seg .sv-tx", (r) => r.map((x) => x.textContent));
// The speaker bar's blocks as the slots of their colours, left to right.
const barSlots = (app) => app.page.$$eval("#spk-bar i", (blocks) => blocks
  .sort((a, b) => parseFloat(a.style.left) - parseFloat(b.style.left))
  .map((i) => Number(/speaker-bar-(\d)/.exec(i.getAttribute("style"))[1])));
const menuTexts = (app) => app.page.$$eval("#menu button, #menu label", (items) => items.map((b) => b.innerText.trim()));
const lastSpeakers = async (app) => {
  const calls = await app.calls("set_speakers");
  return calls.length ? calls[calls.length - 1].args : null;
};

describe("a transcript with speakers", () => {
  let app;
  before(async () => {
    app = await openTranscript(browser, { width: 1000, status: status(), transcript: transcriptOf() });
  });
  after(async () => {
    await app.close();
  });

  test("turns carry their speaker's name, colour and bar; the menu shows the legend and hides them", async () => {
    assert.deepEqual(await turnNames(app), [["0", "Ana:"], ["1", "Speaker 2:"], ["2", "Ana:"], ["4", "Speaker 5:"]]);
    assert.equal(await app.page.locator("#transcript .sv-sdot").count(), 5);
    assert.deepEqual(await barSlots(app), [1, 2, 1, 5]);
    assert.ok(await app.page.$eval("#strip", (s) => s.classList.contains("spk")));
    // Finished with speakers present: the Speakers button opens their menu.
    assert.equal(await app.page.getAttribute("#spk", "aria-haspopup"), "menu");
    assert.equal(await app.seen("#chips"), null);
    await app.page.click("#spk");
    assert.deepEqual(await menuTexts(app), ["Hide speakers", "Ana", "Speaker 2", "Speaker 5", "Show speaker legend"]);
    await app.page.click('#menu [data-pref="names"]');
    assert.equal((await app.calls("set_prefs")).at(-1).args.prefs.names, true);
    const legend = await app.page.$$eval("#chips .sv-chip", (c) => c.map((x) => [x.innerText.trim(), x.querySelector(".sv-mark").classList.contains("is-sq")]));
    assert.deepEqual(legend, [["Ana", false], ["Speaker 2", false], ["Speaker 5", true]]);
    await app.shoot("speakers-legend");
    // A second press on its button closes the menu.
    await app.page.click("#spk");
    assert.equal(await app.page.evaluate(() => document.getElementById("menu").hidden), true);

    await app.page.click("#spk");
    await app.page.click("#menu [data-act=hide]");
    assert.equal((await lastSpeakers(app)).hidden, true);
    assert.equal(await app.page.locator("#transcript .sv-speaker, #transcript .sv-sdot").count(), 0);
    assert.ok(!(await app.page.$eval("#strip", (s) => s.classList.contains("spk"))));
    assert.equal(await app.seen("#chips"), null);
    assert.deepEqual([await app.page.getAttribute("#spk", "aria-pressed"), await app.page.getAttribute("#spk", "title")], ["false", "Show who said what"]);
    await app.page.click("#spk");
    const shownAgain = await lastSpeakers(app);
    assert.equal(shownAgain.hidden, false);
    assert.deepEqual(shownAgain.names, BASE.names);
    assert.equal((await turnNames(app)).length, 4);
  });

  test("the bar: one line held by whoever talks, every turn a pixel, ties to the lower slot", async () => {
    const got = await app.page.evaluate(() => {
      const parts = (list) => barParts(list.map(([start, end, speaker]) => ({ start, end, speaker })), Infinity).map((p) => [p.s, p.a, p.b]);
      const hour = barParts([{ start: 0, end: 1800, speaker: 1 }, { start: 1800, end: 1800.2, speaker: 2 }, { start: 1800.2, end: 3600, speaker: 1 }], Infinity);
      const count = (px, slot) => [...px].filter((x) => x === slot).length;
      return {
        overlap: parts([[0, 10, 1], [5, 15, 2], [2, 4, 3]]),
        merged: parts([[0, 2, 1], [2, 3, 1], [2.5, 6, 2]]),
        clipped: barParts([{ start: 0, end: 10, speaker: 1 }, { start: 5, end: 8, speaker: 2 }], 4).map((p) => [p.s, p.a, p.b]),
        shortTurn: [count(pixels(hour, 600, 6, true), 2), pixels(hour, 600, 6, true)[300], count(pixels(hour, 600, 6, false), 2)],
        ties: [pixels([{ s: 1, a: 0, b: 0.5 }, { s: 2, a: 0.5, b: 1 }], 1, 1, false)[0], pixels([{ s: 6, a: 0, b: 0.5 }, { s: 2, a: 0.5, b: 1 }], 1, 1, false)[0]],
        empty: [...pixels([{ s: 3, a: 0, b: 1 }], 4, 1, false)],
        slot9: slotOf(9),
      };
    });
    assert.deepEqual(got, {
      // The one who started keeps the line until they stop; one wholly inside another never shows.
      overlap: [[1, 0, 10], [2, 10, 15]],
      merged: [[1, 0, 3], [2, 3, 6]],
      clipped: [[1, 0, 4]],
      // A 0.2 s turn in an hour at 600 px wins no pixel but gets its middle one, except while finding.
      shortTurn: [1, 2, 0],
      ties: [1, 2],
      empty: [3, 0, 0, 0],
      slot9: 1,
    });
  });

  test("a sentence moved to a new speaker is saved, rejoins what its speaker had cut, and undoes", async () => {
    await reopen(app);
    const before = transcriptOf();
    const speakersOf = (args) => args.segments.map((g) => g.speaker);

    // Who's speaking for "Fine, thanks.", the second sentence of Ana's turn.
    await app.page.click('#transcript .sv-sdot[data-seg="3"]', { force: true });
    assert.equal(await app.seen("#menu .sv-menu-head"), "Who’s speaking\n00:06.00–00:09.00");
    assert.deepEqual(await menuTexts(app), ["Ana", "Speaker 2", "Speaker 5", "Rename Ana…", "New speaker"]);
    assert.equal(await app.page.evaluate(() => document.activeElement.getAttribute("aria-checked")), "true");
    await app.shoot("speakers-who");
    await app.page.click("#menu [data-act=new]");
    // Speakers 1, 2 and 5 speak: the new one is 3, whose old name goes.
    assert.equal(await toastText(app), "Moved to Speaker 3");
    const moved = await lastSpeakers(app);
    assert.deepEqual(speakersOf(moved), [1, 2, 1, 3, 5]);
    assert.deepEqual(moved.names, ["Ana", "", ""]);
    assert.deepEqual(moved.stretches, [
      { start: 0, end: 2, speaker: 1 }, { start: 2, end: 4, speaker: 2 }, { start: 4, end: 6, speaker: 1 },
      { start: 6, end: 9, speaker: 3 }, { start: 9, end: 12, speaker: 5 },
    ]);
    assert.deepEqual(Object.keys(moved).sort(), ["hidden", "id", "names", "segments", "stretches"]);
    assert.equal(moved.id, "7");
    assert.equal(moved.hidden, false);
    await app.page.click('#toast [data-toast="undo"]');
    const undone = await lastSpeakers(app);
    assert.deepEqual(undone.segments, before.segments);
    assert.deepEqual([undone.names, undone.stretches], [before.names, before.stretches]);

    // "How are you" was cut where Ana took over: giving her "doing today?"
    // back to Speaker 2 joins the two again.
    await app.page.click('#transcript .sv-sdot[data-seg="2"]', { force: true });
    await app.page.click('#menu [data-s="2"]');
    assert.equal(await toastText(app), "Moved to Speaker 2");
    const joined = await lastSpeakers(app);
    assert.deepEqual(joined.segments.map((g) => [g.text, g.speaker, g.start, g.end, g.words.length]), [
      ["Hello there.", 1, 0, 2, 2], ["How are you doing today?", 2, 2, 6, 5], ["Fine, thanks.", 1, 6, 9, 2], ["Good to hear.", 5, 9, 12, 3],
    ]);
    assert.deepEqual(await rowTexts(app), ["Hello there.", "How are you doing today?", "Fine, thanks.", "Good to hear."]);
    await app.page.click('#toast [data-toast="undo"]');
    assert.deepEqual((await lastSpeakers(app)).segments, before.segments);
    assert.equal((await rowTexts(app)).length, 5);
  });

  test("renaming: a plain name, nothing for the same name, and a join into a name that exists", async () => {
    const cases = [
      // [turn's row, typed, names sent or null for no call, the toast, the speakers sent]
      [4, "  Bo ", ["Ana", "", "Gone", "", "Bo"], null, [1, 2, 1, 1, 5]],
      [4, "Speaker 5", null, null, null],
      [4, "   ", null, null, null],
      [1, "ana", ["Ana", "", "Gone"], "Joined Ana", [1, 1, 1, 5]],
    ];
    for (const [row, typed, names, said, speakers] of cases) {
      await reopen(app);
      const before = (await app.calls("set_speakers")).length;
      await app.page.click(`#transcript .sv-speaker[data-turn="${row}"]`);
      await app.page.click("#menu [data-act=rename]");
      assert.equal(await app.page.getAttribute("#menu", "role"), "dialog");
      assert.equal(await app.page.inputValue("#menu .sv-field"), row === 4 ? "Speaker 5" : "Speaker 2");
      await app.page.fill("#menu .sv-field", typed);
      assert.equal(await app.page.textContent("#menu .sv-joins"), said ? "Joins Ana" : "");
      if (said) await app.shoot("speakers-rename");
      await app.page.press("#menu .sv-field", "Enter");
      assert.equal(await app.page.evaluate(() => document.getElementById("menu").hidden), true);
      const sent = (await app.calls("set_speakers")).slice(before).map((c) => c.args)[0] || null;
      if (!names) {
        assert.equal(sent, null);
      } else {
        assert.deepEqual(sent.names, names);
        assert.deepEqual(sent.segments.map((g) => g.speaker), speakers);
        if (said) {
          assert.equal(await toastText(app), said);
          // Speaker 2's cut "How are you" joins Ana's "doing today?"; her stretch too.
          assert.equal(sent.segments[1].text, "How are you doing today?");
          assert.ok(sent.stretches.every((x) => x.speaker !== 2));
        } else {
          assert.equal(await app.page.evaluate(() => document.getElementById("toast").hidden), true);
          // The turns are drawn again once the page has the answer; on a loaded
          // machine that can come after the call is seen.
          await app.page
            .waitForFunction(() => document.querySelectorAll("#transcript .sv-speaker")[3]?.innerText.trim() === "Bo:",
              null, { timeout: 5000 })
            .catch(() => {});
          assert.equal((await turnNames(app))[3][1], "Bo:");
        }
      }
    }
  });
});

test("without the speaker model the Speakers button asks, downloads, then finds them with a meter", async () => {
  const s = status({ have: false });
  const app = await openTranscript(browser, { status: s, transcript: noSpeakers(), answers: { download_diarizer: ok(null) } });
  assert.equal(await app.page.getAttribute("#spk", "aria-pressed"), "false");
  assert.equal(await app.page.getAttribute("#spk", "title"), "Find the speakers");
  const about = EN["speakers.ask_about"].replace("{mb}", String(Math.round(s.diarizer.bytes / 1e6))).replace("{n}", "8");
  // Cancel first, then yes.
  for (const answer of ["#ask-no", "#ask-yes"]) {
    await app.page.click("#spk");
    await app.page.waitForSelector("#ask:not([hidden])");
    assert.deepEqual([await app.seen("#ask-title"), await app.seen("#ask-text"), await app.seen("#ask-yes")],
      ["Download the speaker model", about, "Download"]);
    // Starting a download destroys nothing: yes is the default.
    assert.equal(await app.page.evaluate(() => document.activeElement.id), "ask-yes");
    if (answer === "#ask-yes") await app.shoot("speakers-ask");
    await app.page.click(answer);
  }
  assert.equal((await app.calls("download_diarizer")).length, 1);
  const progress = { name: s.diarizer.name, step: "downloading", got: 40e6, total: s.diarizer.bytes, speed: 1e6, host: "models.example", problem: null, retry: false, trying: false };
  await app.emit("download", progress);
  assert.equal(await toastText(app), "Downloading the speaker model, 39%");
  assert.equal(await app.page.locator("#toast .sv-ico").count(), 0);
  assert.equal(await app.page.getAttribute("#spk", "aria-busy"), "true");

  // The model is in: the status says so, and this file's speakers are found now.
  s.diarizer.have = true;
  await app.answer("status", ok(s));
  await app.hold("find_speakers");
  await app.emit("download", { ...progress, step: "done", got: s.diarizer.bytes });
  await app.page.waitForFunction(() => window.__fake.heldCalls("find_speakers").length === 1);
  assert.deepEqual(await app.heldCalls("find_speakers"), [{ id: "7" }]);
  assert.equal(await toastText(app), "Speaker model ready");
  const meter = async () => app.page.evaluate(() => ({
    play: document.getElementById("play").hidden,
    prog: document.getElementById("prog").hidden,
    pct: document.getElementById("pct").textContent,
    line: document.getElementById("pace").textContent,
    wave: [document.getElementById("wave").getAttribute("role"), document.getElementById("wave").getAttribute("aria-valuenow")],
    jump: document.getElementById("wavebtn").disabled,
  }));
  assert.deepEqual(await meter(), { play: true, prog: false, pct: "0%", line: "Finding the speakers…", wave: ["progressbar", "0"], jump: true });
  await app.emit("finding", { recent: "7", done: 0.1, closed: [], open: [{ start: 0, end: 1.2, speaker: 1 }] });
  await app.emit("finding", { recent: "8", done: 0.9, closed: [], open: [] });
  await app.emit("finding", { recent: "7", done: 0.5, closed: [{ start: 0, end: 2, speaker: 1 }], open: [{ start: 2, end: 6, speaker: 2 }] });
  assert.deepEqual(await meter(), { play: true, prog: false, pct: "50%", line: "Finding the speakers…", wave: ["progressbar", "50"], jump: true });
  assert.deepEqual(await barSlots(app), [1, 2]);
  assert.match(await app.page.getAttribute("#prog", "title"), /left/);
  await app.shoot("speakers-finding");

  await app.release("find_speakers", ok({ segments: BASE.segments, stretches: transcriptOf().stretches, diarizer: BASE.diarizer }));
  await app.page.waitForSelector("#transcript .sv-speaker");
  // Names are the transcript's own: found anew, they start as the defaults.
  assert.deepEqual((await turnNames(app)).map((n) => n[1]), ["Speaker 1:", "Speaker 2:", "Speaker 1:", "Speaker 5:"]);
  assert.deepEqual(await meter(), { play: false, prog: true, pct: "50%", line: "", wave: [null, null], jump: false });
  assert.equal(await app.page.getAttribute("#spk", "aria-haspopup"), "menu");
  await app.close();
});

test("a refused download or a failed search leaves the transcript as it was", async () => {
  const problem = { key: "speakers.no_model", args: {}, detail: "" };
  const cases = [
    [false, { download_diarizer: fail({ key: "problem.unexpected", args: {}, detail: "busy" }) }, "Something went wrong", "download_diarizer"],
    [true, { find_speakers: fail(problem) }, "The speaker model isn't downloaded", "find_speakers"],
  ];
  for (const [have, answers, said, command] of cases) {
    const app = await openTranscript(browser, { status: status({ have }), transcript: noSpeakers(), answers });
    await app.page.click("#spk");
    if (!have) await app.page.click("#ask-yes");
    assert.equal(await toastText(app), said);
    assert.equal((await app.calls(command)).length, 1);
    assert.equal(await app.page.locator("#transcript .sv-speaker").count(), 0);
    assert.equal(await app.page.getAttribute("#spk", "aria-busy"), "false");
    assert.equal(await app.page.evaluate(() => document.getElementById("prog").hidden), true);
    await app.close();
  }
});

test("speaker finding turned off while a file is transcribed leaves no speakers, now or later", async () => {
  const path = "/rec/talk.wav";
  const app = await openPage(browser, {
    answers: { status: ok(status()), pick_files: ok([path]), existing: ok([path]), quiet: ok(null), recent_list: ok([]) },
  });
  await app.started();
  await app.hold("transcribe");
  await app.page.click("#choose");
  await app.page.waitForSelector("#work:not([hidden])");
  const event = (step, more = {}) => ({
    id: 1, step, done: 0, eta: -1, duration: 12, segments: [], peaks: [], audio: null, fps: 0, speakers: false,
    took: 0, transcribed: 0, model: "", recent: null, stretches: [], diarizer: "", problem: null, ...more,
  });
  const said = (i, speaker) => ({ ...BASE.segments[i], speaker });
  await app.emit("job", event("reading", { duration: 0 }));
  await app.emit("job", event("transcribing", { peaks: Array(2400).fill(150), speakers: true }));
  await app.emit("job", event("transcribing", { done: 0.3, eta: 5, transcribed: 1, segments: [said(0, 1), said(1, 2)] }));
  await app.page.waitForSelector("#transcript .sv-speaker");
  assert.deepEqual([await app.page.getAttribute("#spk", "aria-pressed"), await app.page.getAttribute("#spk", "title")], ["true", "Stop finding the speakers"]);
  assert.deepEqual(await barSlots(app), [1, 2]);
  await app.shoot("speakers-running");
  await app.page.click("#spk");
  assert.deepEqual((await app.calls("quiet")).map((c) => c.args), [{ id: 1 }]);
  assert.equal(await app.page.locator("#transcript .sv-speaker").count(), 0);
  assert.equal(await app.page.getAttribute("#spk", "aria-pressed"), "false");
  // What the job still sends with speakers arrives without them.
  await app.emit("job", event("transcribing", { done: 0.6, eta: 3, transcribed: 2, segments: [said(2, 1)] }));
  await app.emit("job", event("done", { done: 1, eta: 0, took: 3, transcribed: 2.5, model: "m", recent: "9", segments: [] }));
  await app.release("transcribe", ok(null));
  await app.page.waitForFunction(() => files[0].step === "done");
  assert.equal(await app.page.locator("#transcript .sv-speaker, #transcript .sv-sdot").count(), 0);
  assert.deepEqual(await app.page.evaluate(() => files[0].segments.map((s) => s.speaker)), [null, null, null]);
  assert.equal(await app.page.getAttribute("#spk", "title"), "Find the speakers");
  await app.close();
});

test("a speaker-model download the worker retries stays one download: the switch, Manage models with its Cancel, one error toast that never hides a confirmation", async () => {
  const s = status({ have: false });
  const app = await openPage(browser, {
    answers: { status: ok(s), download_diarizer: ok(null), cancel_download: ok(null), set_prefs: ok(null) },
  });
  await app.started();
  const ev = (step, got, more = {}) => ({ name: s.diarizer.name, step, got, total: s.diarizer.bytes, speed: 0, host: "models.example", problem: null, retry: false, trying: false, ...more });
  const cause = { key: "download.cant_reach", args: { host: "models.example" }, detail: "" };
  const look = () => app.page.evaluate(() => {
    const b = document.getElementById("ready-spk"), t = document.getElementById("toast");
    return { busy: spkBusy, pressed: b.getAttribute("aria-pressed"), spinning: b.classList.contains("is-busy"),
      toast: t.hidden ? "" : t.querySelector(".sv-toast-text").textContent, err: !t.hidden && t.classList.contains("is-err") };
  });
  await app.page.click("#ready-spk");
  await app.page.click("#ask-yes");
  assert.equal((await app.calls("download_diarizer")).length, 1);
  // The first failure of a run is told; the worker's next attempts are not.
  await app.emit("download", ev("failed", 0, { problem: cause, retry: true }));
  assert.deepEqual(await look(), { busy: "downloading", pressed: "true", spinning: true, toast: "Can't reach models.example", err: true });
  await app.page.evaluate(() => toast("Saved interview.txt", { reveal: "/home/u/interview.txt" }));
  await app.emit("download", ev("failed", 0, { problem: cause, retry: true, trying: true }));
  await app.emit("download", ev("failed", 0, { problem: cause, retry: true }));
  assert.deepEqual(await look(), { busy: "downloading", pressed: "true", spinning: true, toast: "Saved interview.txt", err: false });
  // Bytes again: the progress waits for the confirmation to go.
  await app.emit("download", ev("downloading", 20e6, { problem: cause }));
  assert.equal((await look()).toast, "Saved interview.txt");
  await app.page.evaluate(() => hideToast());
  assert.equal((await look()).toast, "Downloading the speaker model, 19%");
  // A new run of failures is told again; Manage models shows the download with its Cancel.
  await app.emit("download", ev("failed", 20e6, { problem: cause, retry: true }));
  assert.deepEqual(await look(), { busy: "downloading", pressed: "true", spinning: true, toast: "Can't reach models.example", err: true });
  await app.page.evaluate(() => openManage());
  assert.equal(await seen(app, "#manage-body .sv-kept .sv-small"), "Can't reach models.example · Trying again soon…");
  await app.shoot("speakers-download-retrying");
  await app.page.click("#manage [data-speakers-cancel]");
  assert.equal((await app.calls("cancel_download")).length, 1);
  await app.page.evaluate(() => hideToast());
  await app.emit("download", ev("cancelled", 20e6, { problem: cause }));
  await app.page.waitForFunction(() => !document.getElementById("ready-spk").classList.contains("is-busy"));
  assert.deepEqual(await look(), { busy: "", pressed: "false", spinning: false, toast: "", err: false });
  assert.equal(await app.page.locator("#manage [data-speakers-cancel]").count(), 0);
  await app.close();
});

test("the switch turned off while the speaker model's download retries: off is off, and the retrying stops", async () => {
  const s = status({ have: false });
  const app = await openPage(browser, {
    answers: { status: ok(s), download_diarizer: ok(null), cancel_download: ok(null), set_prefs: ok(null) },
  });
  await app.started();
  const ev = (step, more = {}) => ({ name: s.diarizer.name, step, got: 0, total: s.diarizer.bytes, speed: 0, host: "models.example", problem: null, retry: false, trying: false, ...more });
  const cause = { key: "download.cant_reach", args: { host: "models.example" }, detail: "" };
  const look = () => app.page.evaluate(() => {
    const b = document.getElementById("ready-spk");
    return { pressed: b.getAttribute("aria-pressed"), spinning: b.classList.contains("is-busy"), busy: b.getAttribute("aria-busy") };
  });
  await app.page.click("#ready-spk");
  await app.page.click("#ask-yes");
  await app.emit("download", ev("failed", { problem: cause, retry: true }));
  assert.deepEqual(await look(), { pressed: "true", spinning: true, busy: "true" });
  await app.page.click("#ready-spk");
  assert.deepEqual(await look(), { pressed: "false", spinning: false, busy: "false" });
  assert.equal((await app.calls("cancel_download")).length, 1);
  assert.deepEqual((await app.calls("set_prefs")).at(-1).args.prefs.speakers, false);
  await app.shoot("speakers-switch-off-while-retrying");
  // The worker's attempt that was already under way changes nothing on the switch.
  await app.emit("download", ev("failed", { problem: cause, retry: true, trying: true }));
  assert.deepEqual(await look(), { pressed: "false", spinning: false, busy: "false" });
  await app.emit("download", ev("cancelled"));
  assert.deepEqual(await look(), { pressed: "false", spinning: false, busy: "false" });
  await app.close();
});

// The speaker model taken from its folder while the window is open: what
// finds speakers next learns it, the status is asked for again, and the
// page says so once, as when the model was never there.
test("the speaker model gone while the window is open: the Speakers button offers it again instead of failing", async () => {
  const app = await openTranscript(browser, {
    status: status({ have: true }), transcript: noSpeakers(),
    answers: { find_speakers: fail({ key: "speakers.no_model", args: {}, detail: "" }), download_diarizer: ok(null) },
  });
  await app.answer("status", ok(status({ have: false })));
  for (let press = 0; press < 2; press++) {
    await app.page.click("#spk");
    await app.page.waitForSelector("#ask:not([hidden])");
    assert.equal(await app.seen("#ask-title"), "Download the speaker model", `press ${press}`);
    assert.equal(await app.page.evaluate(() => document.getElementById("toast").hidden), true, `press ${press}`);
    await app.page.click("#ask-no");
  }
  // Only the first press found out: the second knew.
  assert.equal((await app.calls("find_speakers")).length, 1);
  await app.close();
});

test("the speaker model gone while the window is open: the next transcript without speakers says why, once", async () => {
  const paths = ["/rec/one.wav", "/rec/two.wav"];
  const app = await openPage(browser, {
    answers: { status: ok(status({ have: true })), existing: ok(paths), recent_list: ok([]), set_prefs: ok(null) },
  });
  await app.started();
  await app.hold("transcribe");
  const switchOn = () => app.page.getAttribute("#ready-spk", "aria-pressed");
  assert.equal(await switchOn(), "true");
  await app.answer("status", ok(status({ have: false })));
  await app.emit("open", [paths[0]]);
  const event = (id, step, more = {}) => ({
    id, step, done: 0, eta: -1, duration: 12, segments: [], peaks: [], audio: null, fps: 0, speakers: false,
    took: 0, transcribed: 0, model: "", recent: null, stretches: [], diarizer: "", problem: null, ...more,
  });
  await app.page.waitForFunction(() => window.__fake.heldCalls("transcribe").length === 1);
  await app.emit("job", event(1, "reading", { duration: 0 }));
  await app.emit("job", event(1, "transcribing", { peaks: Array(2400).fill(150) }));
  assert.equal(await toastText(app), EN["speakers.no_model"]);
  assert.equal(await app.page.evaluate(() => document.getElementById("toast").classList.contains("is-warn")), true);
  assert.equal(await app.page.evaluate(() => st.diarizer.have), false);
  await app.shoot("speakers-model-gone");
  await app.page.evaluate(() => hideToast());
  // The next job finds no speakers either: nothing more is said.
  await app.emit("job", event(1, "done", { done: 1, eta: 0, took: 1, transcribed: 1, model: "m", recent: "9" }));
  await app.release("transcribe", ok(null));
  await app.hold("transcribe");
  await app.emit("open", [paths[1]]);
  await app.page.waitForFunction(() => window.__fake.heldCalls("transcribe").length === 1);
  await app.emit("job", event(2, "reading", { duration: 0 }));
  await app.emit("job", event(2, "transcribing", { peaks: Array(2400).fill(150) }));
  assert.equal(await app.page.evaluate(() => document.getElementById("toast").hidden), true);
  await app.page.evaluate(() => { home = true; render(); });
  assert.equal(await switchOn(), "false");
  await app.close();
});

test("a segment's speaker goes into its row's attribute escaped", async () => {
  const app = await openTranscript(browser, { status: status(), transcript: transcriptOf() });
  const row = await app.page.evaluate(() => {
    const f = current();
    const box = document.createElement("div");
    const hostile = '2" data-x="1"><img src="x">';
    box.innerHTML = segHtml({ ...f.segments[0], speaker: hostile }, 0, false, -1, false, { first: true, last: true }, f);
    const el = box.firstElementChild;
    return { spk: el.dataset.spk, injected: el.hasAttribute("data-x") || !!box.querySelector("img"), same: el.dataset.spk === hostile };
  });
  assert.deepEqual(row, { spk: '2" data-x="1"><img src="x">', injected: false, same: true });
  await app.close();
});

test("the speaker bar belongs to the file shown: another file's turns never show on it", async () => {
  const app = await openTranscript(browser, { status: status(), transcript: transcriptOf() });
  const bar = () => app.page.evaluate(() => ({
    blocks: document.querySelectorAll("#spk-bar i").length,
    on: document.getElementById("strip").classList.contains("spk"),
    opacity: getComputedStyle(document.getElementById("spk-bar")).opacity,
  }));
  assert.deepEqual(await bar(), { blocks: 4, on: true, opacity: "1" });
  // Hidden on its own file, the bar fades out with what it drew.
  await app.page.evaluate(() => { const f = current(); f.hidden = true; drawBar(f); });
  assert.deepEqual(await bar(), { blocks: 4, on: false, opacity: "0" });
  // Another file without speakers, or one still being read, has none of it.
  for (const step of ["done", "reading"]) {
    const other = await app.page.evaluate((s) => {
      const f = current();
      f.hidden = false;
      drawBar(f);
      const g = { ...f, id: 999, step: s, segments: f.segments.map((x) => ({ ...x, speaker: null })) };
      drawBar(g);
      return { blocks: document.querySelectorAll("#spk-bar i").length, on: document.getElementById("strip").classList.contains("spk") };
    }, step);
    assert.deepEqual(other, { blocks: 0, on: false }, step);
  }
  await app.close();
});

test("a turn's line runs through its sentences' buttons; names show whole in the legend and the find box; the checked speaker stands out", async () => {
  for (const width of [680, 1400]) {
    const app = await openTranscript(browser, { width, status: status({ names: true }), transcript: transcriptOf() });
    const line = await app.page.evaluate(() => Array.from(document.querySelectorAll("#transcript .sv-seg[data-spk]"), (row) => {
      // The line is the row's background: a gradient of the one colour.
      const cs = getComputedStyle(row), r = row.getBoundingClientRect(), d = row.querySelector(".sv-sdot").getBoundingClientRect();
      const x = r.left + parseFloat(cs.backgroundPosition) + parseFloat(cs.backgroundSize) / 2;
      const colour = cs.backgroundImage.match(/rgba?\([^)]*\)/g) || [];
      return { through: x > d.left && x < d.right, colour: colour[0] === getComputedStyle(row.querySelector(".sv-speaker, .sv-sdot")).color,
        reaches: row.hasAttribute("data-last") || parseFloat(cs.getPropertyValue("--line-end")) === 0 };
    }));
    assert.ok(line.length > 0);
    assert.deepEqual(line.filter((l) => !l.through || !l.colour || !l.reaches), [], `at ${width}`);
    // The turns' lines, names and dots are plain flow too (see rowLayers).
    assert.deepEqual(await rowLayers(app.page), [], `boxes in the rows that are layers of their own at ${width}`);
    await app.page.evaluate(() => { const f = current(); f.names = ["Ana Lima", "Bo Strand", "", "", "Cy"]; spkRefresh(f); });
    await app.page.click('#chips .sv-chip[data-s="1"]');
    await app.page.waitForSelector("#find-who:not([hidden])");
    await app.page.waitForTimeout(300); // the find box widens
    const cut = await app.page.evaluate(() => Array.from(document.querySelectorAll("#find-who .sv-who-name, #chips .sv-chip span"))
      .filter((e) => e.scrollWidth > e.clientWidth + 1).map((e) => e.textContent));
    assert.deepEqual(cut, [], `at ${width}`);
    await app.page.click("#find-who");
    await app.page.click("#transcript .sv-speaker");
    await app.page.waitForSelector("#menu:not([hidden]) .sv-radio");
    const radios = await app.page.$$eval("#menu .sv-radio", (bs) => bs.map((b) => {
      const cs = getComputedStyle(b);
      return [b.getAttribute("aria-checked"), cs.backgroundColor, cs.fontWeight, getComputedStyle(b.querySelector(".sv-radio-dot")).backgroundColor];
    }));
    const on = radios.filter((r) => r[0] === "true"), off = radios.filter((r) => r[0] !== "true");
    assert.equal(on.length, 1);
    for (const o of off) for (const k of [1, 2, 3]) assert.notEqual(o[k], on[0][k], `at ${width}: ${JSON.stringify(radios)}`);
    await app.close();
  }
});
