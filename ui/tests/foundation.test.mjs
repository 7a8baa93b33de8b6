// The page's start, its words, its formatting helpers and its policy.
import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import { launch, openPage, record, ok, fail, EN } from "./support/page.mjs";

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser.close();
});

const setupStatus = () => record("status-setup");
const readyStatus = () => record("status-ready");

test("first start shows the setup screen from the status, after asking what it needs in order", async () => {
  const app = await openPage(browser, { answers: { status: ok(setupStatus()) } });
  await app.started();
  assert.equal(await app.screen(), "setup");
  assert.deepEqual((await app.calls()).map((c) => c.cmd), ["status", "recent_list", "initial_files"]);
  // Words come from the catalog, shortcuts in this platform's form.
  assert.equal(await app.page.getAttribute("#add", "title"), "Add files (Ctrl+O)");
  assert.equal(await app.page.getAttribute("#find-prev", "title"), "Previous (Shift+Enter)");
  assert.equal(await app.page.getAttribute("#recent-list", "id"), "recent-list");
  assert.equal(await app.page.textContent("#ask-no"), "Cancel");
  assert.deepEqual(await app.page.$$eval("#ask-btns button", (b) => b.map((x) => x.id)), ["ask-no", "ask-yes"]);
  await app.shoot("first-start");
  await app.close();
});

test("a ready model without files shows the ready screen", async () => {
  const app = await openPage(browser, { answers: { status: ok(readyStatus()) } });
  await app.started();
  assert.equal(await app.screen(), "ready");
  await app.close();
});

test("a failed start leaves one line saying why", async () => {
  const cases = [
    [fail(record("open-model-missing")), /^sorvat could not start: Can't open the model file$/],
    [fail("Command status not found"), /^sorvat could not start: Command status not found$/],
  ];
  for (const [answer, want] of cases) {
    const app = await openPage(browser, { answers: { status: answer } });
    await app.started();
    assert.match((await app.page.textContent("body")).trim(), want);
    await app.close();
  }
});

describe("helpers", () => {
  let app;
  before(async () => {
    app = await openPage(browser, {
      answers: { status: ok(setupStatus()) },
      strings: { ...EN, one: { one: "{n} file", other: "{n} files" }, lonely: { other: "only {n}" }, hole: "a {x} and {y}", bad: 7 },
    });
    await app.started();
  });
  after(async () => {
    await app.close();
  });

  test("wording helpers follow the catalog and its plural rules", async () => {
    const got = await app.page.evaluate(() => [
      t("one", { n: 1 }), t("one", { n: 0 }), t("one", { n: 2 }), t("one"), t("one", { n: "x" }),
      t("lonely", { n: 1 }), t("missing.key"), t("hole", { x: 3 }), t("bad"),
      num(1234567.891, 2), num(0.5), num(-3),
      words({ key: "hole", args: { x: 1, y: 2 } }), words({ key: "", detail: "d" }), words(null),
      kbd("O"), kbd("S", true), tip("Find", "F"), revealLabel(),
    ]);
    assert.deepEqual(got, [
      "1 file", "0 files", "2 files", "{n} files", "x files",
      "only 1", "missing.key", "a 3 and {y}", "bad",
      "1,234,567.89", "1", "-3",
      "a 1 and 2", "Something went wrong", "Something went wrong",
      "Ctrl+O", "Ctrl+Shift+S", "Find (Ctrl+F)", "Show in folder",
    ]);
  });

  test("times, frames, names and sizes are formatted as the table says", async () => {
    const cases = [
      ["hms(5)", "00:00:05"], ["hms(3599, 100)", "59:59"], ["hms(3600, 100)", "1:00:00"], ["hms(59, 36000)", "00:00:59"],
      ["hms(-4, 0)", "00:00"], ["lengthHms(640)", "10:40"], ["lengthHms(3900)", "1:05:00"], ["lengthHms(36000)", "10:00:00"],
      ["stamp(3723.456, 4000)", "1:02:03.46"], ["stamp(59.996, 0)", "01:00.00"], ["stamp(65.25, 100)", "01:05.25"],
      ["clock(59.5)", "1:00"], ["clock(3600)", "1:00:00"], ["clock(-1)", "0:00"],
      ["timeLeft(51) === t('time.left_minutes', { m: 1 })", true], ["timeLeft(2) === t('time.left_seconds', { s: 5 })", true],
      ["timeLeft(47) === t('time.left_seconds', { s: 45 })", true], ["timeLeft(49.9) === t('time.left_seconds', { s: 50 })", true],
      ["timeLeft(Infinity)", ""], ["timeLeft(-1)", ""], ["timeLeft(NaN)", ""],
      ["timecode(60, 29.97)", "00:00:59;28"], ["timecode(60.06, 29.97)", "00:01:00;02"],
      ["timecode(600, 29.97)", "00:10:00;00"], ["timecode(3600, 29.97)", "01:00:00;00"],
      ["timecode(60.06, 59.94)", "00:01:00;04"], ["timecode(60, 23.976)", "00:00:59:22"],
      ["timecode(3600, 23.976)", "00:59:56:09"], ["timecode(60, 25)", "00:01:00:00"], ["timecode(90000, 24)", "25:00:00:00"],
      ["exactRate(25.004)", 25], ["exactRate(29.97) === 30000 / 1001", true], ["exactRate(12.5)", 12.5],
      ["rateLabel(29.97002997)", "29.97"], ["rateLabel(23.976)", "23.976"], ["rateLabel(24)", "24"],
      ["percent(1.2)", 100], ["percent(-1)", 0], ["percent(0.999)", 99], ["mb(1499999)", 1], ["mb(1500000)", 2],
      ["realTime(600, 40)", "15.0× real time"], ["fileCount(1)", "1 file"], ["fileCount(3)", "3 files"],
      ["baseName('/a/b/c.wav')", "c.wav"], ["baseName('C:\\\\x\\\\y.MP3')", "y.MP3"], ["stemOf('/a/b.c.wav')", "b.c"],
      ["extOf('/a/B.WAV')", "wav"], ["extOf('/a.b/noext')", ""], ["kindOf('x.MOV')", "video"], ["kindOf('x.flac')", "audio"],
      ["isMedia('x.opus')", true], ["isMedia('x.txt')", false], ["isMedia('x.svf')", false],
      ["cutName('a.flac')", "<span>a.flac</span>"], ["cutName('interview-one.flac')", "<span>interview</span><span>-one.flac</span>"],
      ["cutName('a<b>long-name.txt')", "<span>a&lt;b&gt;long-</span><span>name.txt</span>"],
      // The end starts where its word starts, never inside a word or a letter.
      ["cutName('Интервью с руководителем по поводу файла.wav')", "<span>Интервью с руководителем по поводу </span><span>файла.wav</span>"],
      ["cutName('long name recording.wav')", "<span>long name </span><span>recording.wav</span>"],
      ["cutName('Besprechung Betriebsversammlungsprotokoll.wav')", "<span>Besprechung Betriebsversammlungsproto</span><span>koll.wav</span>"],
      ["cutName('trip \u{1F1EB}\u{1F1F7}\u{1F1EB}\u{1F1F7}\u{1F1EB}\u{1F1F7}\u{1F1EB}\u{1F1F7}\u{1F1EB}\u{1F1F7}\u{1F1EB}\u{1F1F7}.wav')",
        "<span>trip \u{1F1EB}\u{1F1F7}\u{1F1EB}\u{1F1F7}</span><span>\u{1F1EB}\u{1F1F7}\u{1F1EB}\u{1F1F7}\u{1F1EB}\u{1F1F7}\u{1F1EB}\u{1F1F7}.wav</span>"],
      ["esc(`<a href=\"x\" title='y'>&</a>`)", "&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;&amp;&lt;/a&gt;"],
      ["esc(null)", ""], ["DOT", "\u00a0· "], ["two(7)", "07"], ["two(123)", "123"],
      ["when(Date.now() / 1000)", "Today"], ["when(Date.now() / 1000 - 86400)", "Yesterday"],
    ];
    const got = await app.page.evaluate((list) => list.map(([expr]) => (0, eval)(expr)), cases);
    cases.forEach(([expr, want], i) => assert.deepEqual(got[i], want, expr));
  });

  test("frames follow the preferences and the file's own rate", async () => {
    const got = await app.page.evaluate(() => {
      const video = { fps: 29.97, duration: 4000 };
      const audio = { fps: 0, duration: 30 };
      const out = [];
      prefs.frames = false;
      out.push(tc(61.5, video), tc(61.5, audio), timeChars(audio), timeChars(video), lengthOf(video));
      prefs.frames = true;
      prefs.fps = 25;
      out.push(tc(60.06, video), tc(60, audio), timeChars(audio), lengthOf(audio), rateOf(video));
      prefs.video_rate = false;
      out.push(rateOf(video), tc(60, video));
      prefs.fps = 0;
      out.push(rateOf(audio));
      return out;
    });
    assert.deepEqual(got, [
      "0:01:01.50", "01:01.50", 8, 10, "1:06:40",
      "00:01:00;02", "00:01:00:00", 11, "00:00:30:00", 29.97,
      25, "00:01:00:00",
      24,
    ]);
  });

  test("the screen follows the status, the download, the open files and the selection", async () => {
    const got = await app.page.evaluate(() => {
      const saved = { st, dl, files, batch, sel, home, about };
      const f = (id, step) => ({ id, step });
      const cases = [
        // [what, state, view]
        ["no status yet", { st: null }, ""],
        ["no model", { st: { ready: false } }, "setup"],
        ["a download shown", { st: { ready: true }, dl: { name: "m" } }, "setup"],
        ["ready, nothing open", { st: { ready: true } }, "ready"],
        ["a file open", { st: { ready: true }, files: [f(1, "done")], sel: 1 }, "work"],
        ["home over an open file", { st: { ready: true }, files: [f(1, "done")], sel: 1, home: true }, "ready"],
        ["a batch, none selected", { st: { ready: true }, files: [f(1, "done"), f(2, "waiting")], batch: true }, "batch"],
        ["a file of a batch", { st: { ready: true }, files: [f(1, "done"), f(2, "waiting")], batch: true, sel: 2 }, "work"],
        ["About over a file", { st: { ready: true }, files: [f(1, "done")], sel: 1, about: true }, "work/about"],
      ];
      const out = cases.map(([what, s]) => {
        st = s.st;
        dl = s.dl || null;
        files = s.files || [];
        batch = !!s.batch;
        sel = s.sel ?? null;
        home = !!s.home;
        about = !!s.about;
        return [what, about ? viewName() + "/" + shown() : viewName()];
      });
      files = [f(1, "waiting"), f(2, "reading"), f(3, "loading"), f(4, "transcribing"), f(5, "done"), f(6, "error"), f(7, "waiting")];
      sel = 4;
      out.push(["waiting", waiting()], ["current", current().id], ["busy", files.map(busy).join()], ["live", files.map(live).join()]);
      ({ st, dl, files, batch, sel, home, about } = saved);
      return [cases.map((c) => [c[0], c[2]]), out];
    });
    const [want, seen] = got;
    assert.deepEqual(seen.slice(0, want.length), want);
    assert.deepEqual(seen.slice(want.length), [
      ["waiting", 2], ["current", 4],
      ["busy", "false,true,true,true,false,false,false"], ["live", "true,true,true,true,false,false,true"],
    ]);
  });

  test("the pace now is reckoned over about the last ten seconds of work", async () => {
    const got = await app.page.evaluate(() => {
      const f = { duration: 100 };
      const steps = [[2, 0.2], [4, 0.4], [14, 1.0], [1, 0.05]];
      return steps.map(([spent, done]) => {
        f.transcribed = spent;
        f.done = done;
        return Math.round(paceNow(f) * 1000) / 1000;
      });
    });
    // The last step starts the file again: its pace is reckoned afresh.
    assert.deepEqual(got, [10, 10, 6, 5]);
  });

});

test("the fake bridge refuses what the window refuses", async () => {
  const app = await openPage(browser, { answers: { status: ok(setupStatus()), stop: ok(null), transcribe: ok(null) } });
  await app.started();
  const outcome = (cmd, args) =>
    app.page.evaluate(([c, a]) => invoke(c, a).then((v) => ["ok", v], (e) => ["refused", e]), [cmd, args]);
  const cases = [
    ["stop", { id: 3 }, ["ok", null]],
    ["stopp", { id: 3 }, ["refused", "Command stopp not found"]],
    ["transcribe", { path: "/a.wav" }, ["refused", record("contract-transcribe")]],
    ["transcribe", { id: 1, path: "/a.wav" }, ["ok", null]],
  ];
  for (const [cmd, args, want] of cases) assert.deepEqual(await outcome(cmd, args), want, cmd);
  assert.match(cases[2][2][1], /missing required key id/);
  await app.close();
});

test("the policy refuses inline script", async () => {
  const app = await openPage(browser, {
    answers: { status: ok(setupStatus()) },
    extra: { "/inline.html": { body: "<!doctype html><p id=p>x</p><script>document.getElementById('p').textContent = 'ran'</script>" } },
    path: "/inline.html",
  });
  await app.page.waitForTimeout(50);
  assert.equal(await app.page.textContent("#p"), "x");
  assert.ok((await app.takeErrors(/inline|script-src/)).length > 0);
  await app.close();
});

const progress = (name, step = "downloading") => ({
  name, step, got: 10e6, total: 600e6, speed: 2.5e6, host: "models.example", problem: null, retry: false, trying: false,
});
const withDownload = (status, d) => ({ ...status, download: d });

test("the setup screen follows only a first download of a catalog speech model", async () => {
  const ready = readyStatus();
  const setup = setupStatus();
  const english = setup.catalog[0].name;
  const installed = { ...ready, catalog: ready.catalog.map((c, i) => (i ? c : { ...c, have: true, update: 5e6 })) };
  const cases = [
    ["nothing downloading", ready, "ready"],
    ["the speaker model in the background", withDownload(ready, progress(ready.diarizer.name)), "ready"],
    ["an update of an installed model", withDownload(installed, progress(english)), "ready"],
    ["a first model, paused", withDownload(ready, progress(english, "paused")), "setup"],
    ["the first model with none ready", withDownload(setup, progress(english)), "setup"],
  ];
  // Start decides as a refresh does.
  const app = await openPage(browser, { answers: { status: ok(cases[1][1]) } });
  await app.started();
  assert.equal(await app.screen(), "ready", "started during the speaker model's download");
  for (const [what, status, screen] of cases) {
    await app.answer("status", ok(status));
    await app.page.evaluate(() => refresh());
    assert.equal(await app.screen(), screen, what);
  }
  await app.close();
});

test("opened with model files and media, only the last model file is put in use", async () => {
  const app = await openPage(browser, {
    answers: {
      status: ok(readyStatus()),
      initial_files: ok(["/m/a.svf", "/m/one.wav", "/m/B.SVF", "/m/two.mp3", "/m/three.flac"]),
      open_model: ok("B.SVF"),
    },
  });
  await app.started();
  await app.page.waitForFunction(() => !document.getElementById("toast").hidden);
  assert.deepEqual((await app.calls("open_model")).map((c) => c.args), [{ path: "/m/B.SVF" }]);
  assert.equal(await app.seen("#toast .sv-toast-text"), "Using B.SVF");
  await app.close();
});

test("a model file put in use while a download shows is reported even when the download cannot be cancelled", async () => {
  const english = setupStatus().catalog[0].name;
  const app = await openPage(browser, {
    answers: {
      status: ok(withDownload(setupStatus(), progress(english))),
      cancel_download: fail({ key: "problem.unexpected", args: {}, detail: "no such model" }),
      open_model: ok("own.svf"),
    },
  });
  await app.started();
  assert.equal(await app.screen(), "setup");
  await app.answer("status", ok(readyStatus()));
  await app.emit("open", ["/m/own.svf"]);
  await app.page.waitForFunction(() => !document.getElementById("toast").hidden);
  assert.equal(await app.seen("#toast .sv-toast-text"), "Using own.svf");
  assert.deepEqual((await app.calls()).map((c) => c.cmd).slice(3), ["open_model", "cancel_download", "status"]);
  assert.equal(await app.screen(), "ready");
  await app.close();
});

test("a model file that cannot be used leaves everything as it was and says why", async () => {
  const app = await openPage(browser, { answers: { status: ok(readyStatus()), open_model: fail(record("open-model-missing")) } });
  await app.started();
  await app.emit("open", ["/m/missing.svf"]);
  await app.page.waitForFunction(() => !document.getElementById("toast").hidden);
  assert.equal(await app.seen("#toast .sv-toast-text"), "Can't open the model file");
  assert.deepEqual((await app.calls("status")).length, 1);
  await app.close();
});

test("without the window's title bar the page follows full screen on resize", async () => {
  const app = await openPage(browser, { answers: { status: ok(readyStatus()) }, chrome: "mac" });
  await app.started();
  const state = () => app.page.evaluate(() => [document.documentElement.dataset.chrome, document.documentElement.hasAttribute("data-fullscreen")]);
  assert.deepEqual(await state(), ["mac", false]);
  await app.page.evaluate(() => window.__fake.setFullscreen(true));
  await app.page.setViewportSize({ width: 700, height: 800 });
  await app.page.waitForFunction(() => document.documentElement.hasAttribute("data-fullscreen"));
  await app.page.evaluate(() => window.__fake.setFullscreen(false));
  await app.page.setViewportSize({ width: 680, height: 800 });
  await app.page.waitForFunction(() => !document.documentElement.hasAttribute("data-fullscreen"));
  await app.close();
});
