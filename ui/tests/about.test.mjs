// About, its sheets, the licence list and the mascot.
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

const ready = (extra = {}) => ({ ...record("status-ready"), ...extra });

// Takes WebGL 2 away from every canvas, as a web view without it has.
function noWebGL2() {
  const get = HTMLCanvasElement.prototype.getContext;
  HTMLCanvasElement.prototype.getContext = function (kind, ...rest) {
    return kind === "webgl2" ? null : get.call(this, kind, ...rest);
  };
}

async function openAboutNow(app) {
  await app.page.click(".sv-wm[data-about]");
  await app.page.waitForFunction(() => about && mascot !== undefined);
}

test("About shows the version and the engine, loads the mascot once, and gives the focus back", async () => {
  const cases = [
    [{ backend: "avx512-vnni (x86-64 AVX-512 VNNI: VPDPBUSD int8, fp32)" }, "avx512-vnni"],
    [{ backend: "avx2 (x86-64 AVX2: VPMADDUBSW int8, fp32)" }, "avx2"],
    [{ neural: true, backend: "neon (Apple M2)" }, "neon, ANE"],
  ];
  for (const [extra, backend] of cases) {
    const line = EN["about.version"].replace("{version}", "0.9.8").replace("{backend}", backend);
    const app = await openPage(browser, { answers: { status: ok(ready(extra)) } });
    await app.started();
    const scripts = [];
    app.page.on("request", (r) => {
      if (/mascot/.test(r.url())) scripts.push(new URL(r.url()).pathname);
    });
    await app.page.focus(".sv-wm[data-about]");
    for (let i = 0; i < 3; i++) {
      await openAboutNow(app);
      assert.equal(await app.seen("#about-version"), line);
      assert.equal(await app.page.getAttribute("#about-version", "title"), ready(extra).backend);
      assert.equal(await app.page.evaluate(() => document.activeElement.id), "about-back");
      await app.page.keyboard.press("Escape");
      assert.equal(await app.page.isVisible("#about"), false);
      assert.equal(await app.page.evaluate(() => document.activeElement.matches(".sv-wm[data-about]")), true);
    }
    assert.deepEqual(scripts, ["/mascot-model.js", "/mascot.js"]);
    assert.equal(await app.page.evaluate(() => document.querySelectorAll("script[src='mascot.js']").length), 1);
    await app.close();
  }
});

test("without WebGL 2 About has no stage; with it the mascot draws", async () => {
  for (const missing of [true, false]) {
    const app = await openPage(browser, { answers: { status: ok(ready()) } });
    await app.started();
    // The mascot asks for its context when About first opens.
    if (missing) await app.page.evaluate(noWebGL2);
    const has = await app.page.evaluate(() => !!document.createElement("canvas").getContext("webgl2"));
    if (!missing && !has) {
      // This browser has no WebGL 2 of its own: the first round covered it.
      await app.close();
      continue;
    }
    await openAboutNow(app);
    const got = await app.page.evaluate(() => ({
      mascot: mascot === null ? "none" : typeof mascot.show,
      noStage: $("about").classList.contains("no-stage"),
      stage: getComputedStyle($("about-stage")).display,
    }));
    if (missing) {
      assert.deepEqual(got, { mascot: "none", noStage: true, stage: "none" });
      await app.shoot("about-no-stage");
    } else {
      assert.deepEqual(got, { mascot: "function", noStage: false, stage: "block" });
      // Something is drawn: the canvas is not blank where the bird stands.
      const drawn = await app.page.evaluate(() => {
        const c = $("mascot");
        // Hiding draws one frame at home; read it before the page is composited.
        mascot.hide();
        const probe = document.createElement("canvas");
        probe.width = c.width;
        probe.height = c.height;
        const g = probe.getContext("2d");
        g.drawImage(c, 0, 0);
        const px = g.getImageData(0, 0, c.width, c.height).data;
        let n = 0;
        for (let i = 3; i < px.length; i += 4) if (px[i] > 0) n++;
        mascot.show();
        return n / (px.length / 4);
      });
      assert.ok(drawn > 0.02, `the mascot covers ${drawn} of its canvas`);
      await app.shoot("about");
    }
    await app.close();
  }
});

test("a narrow, short window leaves the stage out rather than show a thin band", async () => {
  const app = await openPage(browser, { answers: { status: ok(ready()) }, width: 480, height: 480 });
  await app.started();
  await openAboutNow(app);
  const short = await app.page.evaluate(() => $("about").classList.contains("short-stage") || $("about").classList.contains("no-stage"));
  assert.equal(short, true);
  await app.page.setViewportSize({ width: 680, height: 900 });
  await app.page.waitForFunction(() => !$("about").classList.contains("short-stage"));
  await app.close();
});

test("a licence list that cannot load says so and opens nothing", async () => {
  const app = await openPage(browser, { answers: { status: ok(ready()) } });
  await app.started();
  await app.page.route("**/notices.js", (r) => r.abort());
  await openAboutNow(app);
  await app.page.click("#notices-open");
  await app.page.waitForSelector("#toast:not([hidden])");
  assert.equal(await app.seen("#toast"), "Couldn't load the licenses");
  assert.equal(await app.page.isVisible("#notices"), false);
  await app.takeErrors(/notices\.js/);
  await app.close();
});

// One window for the sheets: each test leaves About closed.
describe("About's sheets", () => {
  let app;
  before(async () => {
    app = await openPage(browser, { answers: { status: ok(ready()), open_link: ok(null) } });
    await app.started();
  });
  after(async () => {
    await app.close();
  });
  const closeAll = () => app.page.evaluate(() => closeAbout());

  test("failed credits and failed links toast their problem", async () => {
    await app.answer("credits", fail(record("open-model-missing")));
    await app.answer("open_link", fail("not a secure web address"));
    await openAboutNow(app);
    await app.page.click("#credits-open");
    await app.page.waitForSelector("#toast:not([hidden])");
    assert.equal(await app.seen("#toast"), "Can't open the model file");
    assert.equal(await app.page.isVisible("#credits"), false);
    await app.page.click("#about .sv-about-links a >> nth=0");
    await app.page.waitForFunction(() => $("toast").textContent.includes("Something went wrong"));
    await app.answer("credits", ok(record("credits")));
    await app.answer("open_link", ok(null));
    await closeAll();
  });

  test("model credits come from the credits command, by task, and Escape steps back out", async () => {
    await app.page.focus(".sv-wm[data-about]");
    await openAboutNow(app);
    await app.page.click("#credits-open");
    await app.page.waitForSelector("#credits:not([hidden])");
    const heads = await app.page.$$eval("#credits-body h3", (h) => h.map((x) => x.textContent));
    const models = JSON.parse(record("credits"));
    const want = ["transcribe", "diarize", "vad"].filter((k) => models.some((m) => m.task === k));
    assert.deepEqual(heads, want.map((k) => ({ transcribe: "Speech to text", diarize: "Speakers", vad: "Voice detection" })[k]));
    assert.ok((await app.seen("#credits-body")).includes("Modified by sorvat: partly quantized to int8."));
    // Links go to the browser through the application.
    await app.page.click("#credits-body a >> nth=0");
    assert.equal((await app.calls("open_link")).pop().args.url, models[0].source);
    await app.page.keyboard.press("Escape");
    assert.equal(await app.page.evaluate(() => [$("credits").hidden, document.activeElement.id].join()), "true,credits-open");
    await app.page.keyboard.press("Escape");
    assert.equal(await app.page.evaluate(() => [about, document.activeElement.matches("[data-about]")].join()), "false,true");
    // Filled once: the command is not asked again.
    const asked = (await app.calls("credits")).length;
    await openAboutNow(app);
    await app.page.click("#credits-open");
    assert.equal((await app.calls("credits")).length, asked);
    await closeAll();
  });

  test("the licence list shows the typefaces and the libraries that apply on Linux, each text once", async () => {
    await openAboutNow(app);
    await app.page.click("#notices-open");
    await app.page.waitForSelector("#notices:not([hidden])");
    assert.equal(await app.page.evaluate(() => document.activeElement.id), "notices-body");
    const heads = await app.page.$$eval("#notices-body h3", (h) => h.map((x) => x.textContent));
    assert.deepEqual(heads, ["Typefaces and icons", "Libraries (Linux)", "License texts"]);
    const lists = await app.page.$$eval("#notices-body .sv-nlist", (ls) => ls.map((l) => [...l.querySelectorAll(".sv-nn")].map((n) => n.textContent)));
    assert.deepEqual(lists[0], ["Archivo", "Commit Mono"]);
    for (const lib of ["FFmpeg", "libcurl", "OpenSSL", "zlib", "JSON for Modern C++"]) {
      assert.ok(lists[1].some((n) => n.startsWith(lib + " ")), `${lib} among ${lists[1].join(", ")}`);
    }
    const titles = await app.page.$$eval("#notices-body h4", (h) => h.map((x) => x.textContent));
    assert.equal(titles[0], "SIL Open Font License, Version 1.1");
    assert.equal(new Set(titles).size, titles.length);
    // Tab stays between the close button and the body.
    await app.page.keyboard.press("Tab");
    assert.equal(await app.page.evaluate(() => document.activeElement.id), "notices-close");
    await app.page.keyboard.press("Tab");
    assert.equal(await app.page.evaluate(() => document.activeElement.id), "notices-body");
    await app.shoot("about-licenses");
    await app.page.keyboard.press("Escape");
    assert.equal(await app.page.evaluate(() => [$("notices").hidden, document.activeElement.id, about].join()), "true,notices-open,true");
    await closeAll();
  });

  test("rows apply by their systems' bits, and a shared text shows once where first needed", async () => {
    const data = {
      systems: { macos: 1, windows: 2, linux: 4 },
      extras: [["type", "Face", "Copyright Face", "OFL-1.1", 0, ["OFL-1.1"]], ["code", "Win only", "by W", "MIT", 2, ["MIT"]]],
      packages: [["every", "1.0", "MIT", "by E", 0, ["MIT"]], ["mac & linux", "2.0", "MIT OR Apache-2.0", "<b>", 5, ["MIT", "Apache-2.0"]]],
      texts: { "OFL-1.1": { title: "OFL", text: "o" }, MIT: { title: "MIT", text: "m" }, "Apache-2.0": { title: "Apache", text: "a" } },
    };
    const cases = [
      ["linux", "Libraries (Linux)", ["Face", "every 1.0", "mac & linux 2.0"], ["OFL", "MIT", "Apache"]],
      ["macos", "Libraries (macOS)", ["Face", "every 1.0", "mac & linux 2.0"], ["OFL", "MIT", "Apache"]],
      ["windows", "Libraries (Windows)", ["Face", "Win only", "every 1.0"], ["OFL", "MIT"]],
      ["plan9", "Libraries (plan9)", ["Face", "Win only", "every 1.0", "mac & linux 2.0"], ["OFL", "MIT", "Apache"]],
    ];
    for (const [platform, head, names, titles] of cases) {
      const got = await app.page.evaluate(([d, p]) => {
        st.platform = p;
        const box = document.createElement("div");
        box.innerHTML = noticesHtml(d);
        return {
          head: box.querySelectorAll("h3")[1].textContent,
          names: [...box.querySelectorAll(".sv-nn")].map((n) => n.textContent),
          code: [...box.querySelectorAll(".sv-nn.sv-code")].length,
          titles: [...box.querySelectorAll("h4")].map((n) => n.textContent),
          notice: box.querySelector(".sv-nc:last-child") && [...box.querySelectorAll(".sv-nc")].pop().innerHTML,
        };
      }, [data, platform]);
      assert.equal(got.head, head, platform);
      assert.deepEqual(got.names, names, platform);
      assert.deepEqual(got.titles, titles, platform);
      assert.equal(got.code, names.filter((n) => / \d/.test(n)).length, platform);
    }
    await closeAll();
  });

  test("the mascot's mesh has only the faces between filled and empty cells, shaded at the corners", async () => {
    await openAboutNow(app);
    const got = await app.page.evaluate(() => {
      const pal = [[0, 0, 0], [10, 20, 30]];
      const quads = (d, cells) => mascotMesh([0, 0, 0], d, Uint8Array.from(cells), pal).index.length / 6;
      // A floor of 2 × 2 with one cell on it: the top face of the floor cell
      // beside the raised one is darker at the corners it shares.
      const floor = mascotMesh([0, 0, 0], [2, 2, 2], Uint8Array.from([1, 0, 1, 0, 1, 1, 1, 0]), pal);
      const bytes = new Uint8Array(floor.bytes);
      const open = [];
      for (let v = 0; v < bytes.length / 20; v++) open.push(bytes[v * 20 + 13]);
      const chunks = Object.values(MASCOT.chunks).map((c) => mascotCells(c).length === c.d[0] * c.d[1] * c.d[2]);
      return {
        one: quads([1, 1, 1], [1]), two: quads([2, 1, 1], [1, 1]), gap: quads([3, 1, 1], [1, 0, 1]), none: quads([2, 2, 2], [0, 0, 0, 0, 0, 0, 0, 0]),
        shaded: open.some((o) => o < 3), open: open.every((o) => o >= 0 && o <= 3),
        chunks, talk: mascotTalk([1, 20], 0).every((h) => h >= 2),
      };
    });
    assert.deepEqual(got, { one: 6, two: 10, gap: 12, none: 0, shaded: true, open: true, chunks: [true, true, true], talk: true });
    await closeAll();
  });
});
