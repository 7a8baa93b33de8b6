// The toast and the one pop-up menu.
import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import { launch, openPage, record, ok, fail } from "./support/page.mjs";

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser.close();
});

const toastSeen = (app) =>
  app.page.evaluate(() => {
    const el = document.getElementById("toast");
    if (el.hidden) return null;
    const text = el.querySelector(".sv-toast-text");
    return {
      text: text.textContent,
      tip: text.title,
      mark: el.querySelector(":scope > svg") ? (el.classList.contains("is-err") ? "alert" : "check") : "none",
      buttons: Array.from(el.querySelectorAll("button"), (b) => b.textContent),
    };
  });

describe("toast", () => {
  let app;
  before(async () => {
    app = await openPage(browser, { answers: { status: ok(record("status-ready")) }, clock: true });
    await app.started();
    // Time moves only as the tests move it.
    await app.page.clock.pauseAt(Date.now() + 60000);
  });
  after(async () => {
    await app.close();
  });

  test("each kind shows its mark, words and buttons, and stays as long as it should", async () => {
    const cases = [
      // [script, seen, stays ms]
      ['toast(t("copy.done"))', { text: "Copied", tip: "Copied", mark: "check", buttons: [] }, 3500],
      ['toast("Saved a.txt", { reveal: "/x/a.txt" })', { text: "Saved a.txt", tip: "Saved a.txt", mark: "check", buttons: ["Show in folder"] }, 6000],
      ['toast("Moved", { undo: () => {} })', { text: "Moved", tip: "Moved", mark: "check", buttons: ["Undo"] }, 6000],
      ['toast(t("model.preparing_pc"), { going: true })', { text: "Preparing the model for this computer…", tip: "Preparing the model for this computer…", mark: "none", buttons: [] }, 3500],
      ['toastErr({ key: "download.cant_reach", args: { host: "h.example" }, detail: "connect refused" })', { text: "Can't reach h.example", tip: "connect refused", mark: "alert", buttons: [] }, 6000],
      ['toastErr({ key: "decode.not_found", args: {}, detail: "" })', { text: "File not found", tip: "File not found", mark: "alert", buttons: [] }, 6000],
      ['toastErr("missing field `path`")', { text: "Something went wrong", tip: "missing field `path`", mark: "alert", buttons: [] }, 6000],
      ['toastErr(new Error("boom"))', { text: "Something went wrong", tip: "boom", mark: "alert", buttons: [] }, 6000],
    ];
    for (const [script, seen, stays] of cases) {
      await app.page.evaluate(script);
      assert.deepEqual(await toastSeen(app), seen, script);
      await app.page.clock.runFor(stays - 1);
      assert.notEqual(await toastSeen(app), null, `${script} still shows before ${stays} ms`);
      await app.page.clock.runFor(1);
      assert.equal(await toastSeen(app), null, `${script} gone at ${stays} ms`);
    }
  });

  test("a second toast replaces the first and restarts the timer", async () => {
    await app.page.evaluate(() => toast("one", { err: true }));
    await app.page.clock.runFor(5000);
    await app.page.evaluate(() => toast("two"));
    assert.equal((await toastSeen(app)).text, "two");
    await app.page.clock.runFor(3499);
    assert.equal((await toastSeen(app)).text, "two");
    await app.page.clock.runFor(1);
    assert.equal(await toastSeen(app), null);
  });

  test("Undo hides the toast and undoes; the reveal button shows the file, a failure in a toast", async () => {
    await app.page.evaluate(() => {
      window.undone = 0;
      toast("Joined Anna", { undo: () => window.undone++ });
    });
    await app.page.click("#toast button");
    assert.equal(await app.page.evaluate(() => window.undone), 1);
    assert.equal(await toastSeen(app), null);

    await app.answer("reveal", fail({ key: "reveal.failed", args: {}, detail: "no file manager" }));
    await app.page.evaluate(() => toast("Saved b.srt", { reveal: "/x/b'<&>.srt" }));
    await app.page.click("#toast button");
    assert.deepEqual((await app.calls("reveal")).map((c) => c.args), [{ path: "/x/b'<&>.srt" }]);
    await app.page.waitForFunction(() => document.querySelector("#toast .sv-toast-text").textContent === "Couldn't show the file");
    assert.equal((await toastSeen(app)).tip, "no file manager");
  });

  test("markup in a toast's words stays text", async () => {
    await app.page.evaluate(() => toast(`"><img src=x onerror="window.hit=1">'`));
    assert.equal(await app.page.$$eval("#toast img", (l) => l.length), 0);
    assert.equal((await toastSeen(app)).text, `"><img src=x onerror="window.hit=1">'`);
  });
});

describe("menu", () => {
  let app;
  before(async () => {
    app = await openPage(browser, { answers: { status: ok(record("status-ready")) }, width: 680, height: 600 });
    await app.started();
    // Menu buttons at the corners of the window, above everything.
    await app.page.evaluate(() => {
      const spots = { tl: "left:10px;top:0px", br: "right:2px;bottom:4px", mid: "left:300px;top:200px" };
      for (const [id, where] of Object.entries(spots)) {
        const b = document.createElement("button");
        b.id = id;
        b.textContent = id;
        b.setAttribute("aria-haspopup", "menu");
        b.setAttribute("aria-expanded", "false");
        b.style.cssText = `position:fixed;z-index:100;width:60px;height:30px;${where}`;
        b.onclick = (e) => openMenu(b, e.detail === 0, "<button>One</button><button>Two</button><input type=text><button disabled>Off</button>",
          window.place || "");
        document.body.append(b);
      }
    });
  });
  after(async () => {
    await app.close();
  });

  const box = (sel) => app.page.$eval(sel, (el) => {
    const r = el.getBoundingClientRect();
    return { left: Math.round(r.left), top: Math.round(r.top), right: Math.round(r.right), bottom: Math.round(r.bottom) };
  });
  const menuOpen = () => app.page.evaluate(() => !document.getElementById("menu").hidden);

  test("the menu stands under its button, or over it near the bottom, and inside the window", async () => {
    const cases = [
      // [button, place, where the menu should stand against the button]
      ["mid", "", (m, b) => m.left === b.left && m.top === b.bottom + 6],
      ["mid", "up", (m, b) => m.left === b.left && m.bottom === b.top - 6],
      ["mid", "right", (m, b) => m.right === b.right && m.top === b.bottom + 6],
      ["br", "", (m, b) => m.bottom === b.top - 6 && m.right === 680 - 12],
      ["tl", "up", (m) => m.top === 12 && m.left === 12],
    ];
    for (const [id, place, fits] of cases) {
      await app.page.evaluate((p) => (window.place = p), place);
      await app.page.click(`#${id}`);
      const m = await box("#menu");
      assert.ok(fits(m, await box(`#${id}`)), `${id} ${place}: ${JSON.stringify(m)}`);
      assert.equal(await app.page.getAttribute(`#${id}`, "aria-expanded"), "true");
      await app.page.click(`#${id}`);
      assert.equal(await menuOpen(), false, "a second press closes it");
      assert.equal(await app.page.getAttribute(`#${id}`, "aria-expanded"), "false");
    }
    await app.page.evaluate(() => (window.place = ""));
  });

  test("another menu button opens its own menu; a press elsewhere or leaving the window closes it", async () => {
    await app.page.click("#mid");
    await app.page.click("#tl");
    assert.equal(await menuOpen(), true);
    assert.equal(await app.page.getAttribute("#mid", "aria-expanded"), "false");
    assert.equal(await app.page.getAttribute("#tl", "aria-expanded"), "true");
    await app.page.mouse.click(400, 500);
    assert.equal(await menuOpen(), false);
    await app.page.click("#mid");
    await app.page.evaluate(() => window.dispatchEvent(new Event("blur")));
    assert.equal(await menuOpen(), false);
  });

  test("from the keyboard the first item takes the focus, the arrows go round, and closing gives it back", async () => {
    await app.page.focus("#mid");
    await app.page.keyboard.press("Enter");
    const focused = () => app.page.evaluate(() => document.activeElement.textContent || document.activeElement.tagName);
    assert.equal(await focused(), "One");
    const steps = [["ArrowDown", "Two"], ["ArrowDown", "INPUT"], ["ArrowDown", "One"], ["ArrowUp", "INPUT"], ["ArrowUp", "Two"]];
    for (const [key, want] of steps) {
      await app.page.keyboard.press(key);
      assert.equal(await focused(), want, key);
    }
    assert.equal(await app.page.evaluate(() => closeMenu()), true);
    assert.equal(await focused(), "mid");
    assert.equal(await app.page.evaluate(() => closeMenu()), false);
  });

  test("the menu keeps clear of the window's own controls, less so in full screen", async () => {
    const cases = [[false, 52], [true, 12]];
    for (const [full, top] of cases) {
      const other = await openPage(browser, { answers: { status: ok(record("status-ready")) }, chrome: "mac", fullscreen: full, height: 600 });
      await other.started();
      await other.page.waitForFunction((f) => document.documentElement.hasAttribute("data-fullscreen") === f, full);
      const m = await other.page.evaluate(() => {
        const b = document.createElement("button");
        b.style.cssText = "position:fixed;left:200px;top:20px;width:40px;height:20px";
        document.body.append(b);
        openMenu(b, false, "<button>One</button>", "up");
        return Math.round(document.getElementById("menu").getBoundingClientRect().top);
      });
      assert.equal(m, top, `full screen ${full}`);
      await other.close();
    }
  });
});
