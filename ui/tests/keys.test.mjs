// The menu bar's items, the page's keys, the mouse's back button, the
// context menu, and files dragged onto the window.
import { test, before, after, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { launch, openPage, record, ok, fail } from "./support/page.mjs";

let browser;
let app;
before(async () => {
  browser = await launch();
  app = await openPage(browser, { answers: { status: ok(record("status-ready")), install_cli: ok("Installed sorvat-cli in /usr/local/bin") } });
  await app.started();
});
after(async () => {
  await app.close();
  await browser.close();
});

// The other sections' entry points, replaced by spies that note their calls;
// the dialogs they would open are shown as those sections show them.
const SPIED = ["chooseFiles", "save", "openFind", "closeAsk", "closeManage", "addPaths", "back", "clearFind", "stepSpeed", "togglePlay", "drawDecor", "pausePlayback"];

function spy(names) {
  window.__spied = [];
  for (const name of names) {
    window[name] = (...args) => {
      window.__spied.push([name, ...args.map((a) => (a && a.nodeType ? "#" + a.id : a))]);
      if (name === "closeAsk") $("ask").hidden = true;
      if (name === "closeManage") $("manage").hidden = true;
      if (name === "clearFind") $("find").value = "";
    };
  }
}

const spied = () => app.page.evaluate(() => window.__spied.splice(0));

// The screens, set up from the state the page keeps (no screen of another
// section is drawn).
const SCREENS = {
  ready: () => {
    files = [];
    batch = false;
    sel = null;
  },
  work: () => {
    files = [{ id: 1, path: "/m/a.wav", step: "done", audio: "/c/1.wav", audioWhy: "" }];
    batch = false;
    sel = 1;
  },
  batch: () => {
    files = [{ id: 1, path: "/m/a.wav", step: "done", audio: "/c/1.wav", audioWhy: "" }, { id: 2, path: "/m/b.wav", step: "waiting" }];
    batch = true;
    sel = null;
  },
};

async function on(screen, { aboutUp = false } = {}) {
  await app.page.evaluate(([s, up, names]) => {
    closeAbout();
    closeMenu();
    spy(names);
    $("find").value = "";
    $("ask").hidden = true;
    $("manage").hidden = true;
    (0, eval)(`(${s})`)();
    if (up) about = true;
  }, [SCREENS[screen].toString(), aboutUp, SPIED]);
  await spied();
}

beforeEach(async () => {
  await app.page.evaluate(`window.spy = ${spy.toString()}`);
});

test("each menu bar item does its own thing on each screen and under About", async () => {
  const saves = ["save-txt", "save-srt", "save-vtt", "save-md", "save-json"];
  const cases = [];
  for (const screen of ["ready", "work", "batch", "about"]) {
    cases.push([screen, "add", [["chooseFiles"]]]);
    cases.push([screen, "find", screen === "about" ? [] : [["openFind"]]]);
    for (const id of saves) {
      const saving = screen === "work" || screen === "batch";
      cases.push([screen, id, saving ? [["save", id.slice(5)]] : []]);
    }
  }
  for (const [screen, id, want] of cases) {
    await on(screen === "about" ? "work" : screen, { aboutUp: screen === "about" });
    // A question in the way is answered no, and Manage models closes.
    await app.page.evaluate(() => {
      $("ask").hidden = false;
      $("manage").hidden = false;
    });
    await app.emit("menu", id);
    const calls = await spied();
    assert.deepEqual(calls, [["closeAsk", false], ["closeManage"], ...want], `${id} on ${screen}`);
  }
  // About opens from the menu bar on any screen, once.
  for (const screen of ["ready", "work", "batch"]) {
    await on(screen);
    await app.emit("menu", "about");
    await app.page.waitForFunction(() => about && !$("about").hidden);
    await app.emit("menu", "about");
    assert.equal(await app.page.evaluate(() => document.querySelectorAll("#about").length && about), true);
  }
  await on("ready");
});

test("installing the command-line tool toasts what the application says, or nothing when cancelled", async () => {
  const cases = [
    [ok("Installed sorvat-cli in /usr/local/bin"), "Installed sorvat-cli in /usr/local/bin"],
    [ok(""), null],
    [fail({ key: "cli.failed", args: {}, detail: "ln: permission denied" }), "Couldn't install sorvat-cli"],
  ];
  for (const [answer, want] of cases) {
    await app.page.evaluate(() => hideToast());
    await app.answer("install_cli", answer);
    const before = (await app.calls("install_cli")).length;
    await app.emit("menu", "install-cli");
    await app.page.waitForFunction((n) => window.__fake.calls.filter((c) => c.cmd === "install_cli").length > n, before);
    await app.page.waitForTimeout(30);
    assert.equal(await app.seen("#toast"), want);
  }
  assert.equal(await app.page.getAttribute("#toast", "class").then((c) => c.includes("is-err")), true);
  await app.page.evaluate(() => hideToast());
});

// Whether the page kept the browser from acting on a key.
async function pressed(key, target = "body") {
  return app.page.evaluate(([k, sel]) => {
    let prevented = null;
    const seen = (e) => {
      prevented = e.defaultPrevented;
    };
    window.addEventListener("keydown", seen);
    const [key, ...mods] = k.split("+").reverse();
    const has = (m) => mods.includes(m);
    const e = new KeyboardEvent("keydown", {
      key, code: key === " " ? "Space" : "", bubbles: true, cancelable: true,
      ctrlKey: has("Control"), altKey: has("Alt"), shiftKey: has("Shift"), metaKey: has("Meta"), repeat: has("Repeat"),
    });
    (sel === "body" ? document.body : document.querySelector(sel)).dispatchEvent(e);
    window.removeEventListener("keydown", seen);
    return prevented;
  }, [key, target]);
}

test("the web view's own keys are consumed; others pass", async () => {
  await on("ready");
  const cases = [
    ["F5", true], ["F3", true], ["F12", true], ["BrowserBack", true], ["BrowserForward", true],
    ["Control+r", true], ["Control+p", true], ["Control+u", true], ["Control+g", true], ["Meta+r", true],
    ["Control+Shift+R", true], ["Control+Shift+I", true], ["Control+Shift+J", true], ["Control+Shift+C", true],
    ["Control+Alt+r", false], ["Control+Shift+P", false], ["Control+a", false], ["r", false], ["F1", false],
  ];
  for (const [key, want] of cases) assert.equal(await pressed(key), want, key);
  assert.deepEqual(await spied(), []);
});

test("< and > step the speed of a playable file in view, AltGr included; Space plays once", async () => {
  const cases = [
    ["work", "<", {}, [["stepSpeed", -1]]],
    ["work", ">", {}, [["stepSpeed", 1]]],
    ["work", "Control+Alt+<", {}, [["stepSpeed", -1]]],
    ["work", "Control+Alt+>", {}, [["stepSpeed", 1]]],
    ["work", "Control+<", {}, []],
    ["work", "Meta+>", {}, []],
    ["work", "<", { target: "#find" }, []],
    ["work", "<", { aboutUp: true }, []],
    ["work", "<", { unplayable: true }, []],
    ["batch", ">", {}, []],
    ["ready", ">", {}, []],
    ["work", " ", {}, [["togglePlay"]]],
    ["work", "Repeat+ ", {}, []],
    ["work", " ", { target: "#find" }, []],
    ["work", " ", { menu: true }, []],
    ["work", " ", { aboutUp: true }, []],
    ["work", " ", { unplayable: true }, []],
  ];
  for (const [screen, key, opt, want] of cases) {
    await on(screen, { aboutUp: !!opt.aboutUp });
    await app.page.evaluate((o) => {
      if (o.unplayable) files[0].audioWhy = "Reading the audio…";
      if (o.menu) openMenu($("speed"), false, "<button type='button'>x</button>");
    }, opt);
    const consumed = await pressed(key, opt.target || "body");
    assert.deepEqual(await spied(), want, `${key} on ${screen} ${JSON.stringify(opt)}`);
    assert.equal(consumed, want.length > 0 || key === "Repeat+ ", `${key} consumed`);
  }
  await on("ready");
});

test("Escape and the mouse's back button close the topmost thing, then let the search go, then go back", async () => {
  const escape = () => pressed("Escape");
  const mouseBack = () => app.page.evaluate(() => window.dispatchEvent(new MouseEvent("mouseup", { button: 3, cancelable: true })));
  for (const step of [escape, mouseBack]) {
    await on("work");
    await app.page.evaluate(() => {
      $("find").value = "hello";
      openMenu($("speed"), false, "<button type='button'>x</button>");
    });
    await step();
    assert.equal(await app.page.evaluate(() => $("menu").hidden), true);
    assert.deepEqual(await spied(), []);
    if (step === escape) {
      await step();
      assert.deepEqual(await spied(), [["clearFind"]]);
    }
    await step();
    assert.deepEqual(await spied(), [["back"]]);
  }
  // The question, then Manage models, then a sheet, then About.
  await on("work");
  await app.page.focus(".sv-wm[data-about]");
  await app.page.evaluate(() => openAbout());
  await app.page.waitForFunction(() => about);
  await app.page.click("#privacy-open");
  await app.page.evaluate(() => {
    $("manage").hidden = false;
    $("ask").hidden = false;
  });
  await spied();
  const order = [];
  for (let i = 0; i < 5; i++) {
    await escape();
    order.push(await app.page.evaluate(() => {
      const f = document.activeElement;
      return [window.__spied.splice(0).map((c) => c[0]).join(), $("privacy").hidden, about, f.matches("[data-about]") ? "wordmark" : f.id].join("|");
    }));
  }
  assert.deepEqual(order, [
    "closeAsk|false|true|privacy-body",
    "closeManage|false|true|privacy-body",
    "|true|true|privacy-open",
    "|true|false|wordmark",
    "back|true|false|wordmark",
  ]);
  await on("ready");
});

test("the context menu stays only in fields and on selected text", async () => {
  await on("work");
  const menuAt = (sel) => app.page.evaluate((s) => {
    const e = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
    document.querySelector(s).dispatchEvent(e);
    return !e.defaultPrevented;
  }, sel);
  assert.equal(await menuAt("#transcript"), false);
  assert.equal(await menuAt("#find"), true);
  await app.page.evaluate(() => {
    const words = document.createElement("p");
    words.id = "words";
    words.className = "sv-selectable";
    words.textContent = "some words";
    document.body.appendChild(words);
    window.getSelection().selectAllChildren(words);
  });
  assert.equal(await menuAt("#words"), true);
  await app.page.evaluate(() => {
    window.getSelection().removeAllRanges();
    $("words").remove();
  });
  assert.equal(await menuAt("#transcript"), false);
  await on("ready");
});

test("dragging files and folders shows what would be transcribed; dropping adds them", async () => {
  await on("ready");
  const eight = Array.from({ length: 8 }, (_, i) => `/home/u/talk ${i + 1}.mp3`);
  const odd = ['"><img src=x onerror=alert(1)>.wav', "it's.wav", "a & b.wav", "\u202etxt.wav", "x".repeat(200) + ".wav"];
  const cases = [
    [eight, "Drop to transcribe 8 files", ["talk 1.mp3", "talk 2.mp3", "talk 3.mp3", "talk 4.mp3", "talk 5.mp3", "talk 6.mp3", "and 2 more"]],
    [["/home/u/notes.txt"], "Not audio or video", ["notes.txt"]],
    [["/home/u/Recordings", "/home/u/one.flac"], "Drop to transcribe 1 file", ["one.flac"]],
    [["/home/u/Recordings"], "Not audio or video", ["Recordings"]],
    [odd.map((n) => "/tmp/" + n), "Drop to transcribe 5 files", odd],
  ];
  for (const [paths, line, names] of cases) {
    await app.drag("enter", paths);
    assert.equal(await app.seen("#drop-line"), line);
    assert.deepEqual(await app.page.$$eval("#drop-names li", (l) => l.map((x) => x.textContent)), names);
    assert.equal(await app.page.$$eval("#drop img", (i) => i.length), 0);
    await app.drag("over", paths);
    assert.equal(await app.page.isVisible("#drop"), true);
    if (paths === eight) await app.shoot("drop-overlay");
    await app.drag("drop", paths);
    assert.equal(await app.page.isVisible("#drop"), false);
    const calls = await spied();
    assert.deepEqual(calls.filter((c) => c[0] === "addPaths"), [["addPaths", paths]]);
    assert.deepEqual(calls.filter((c) => c[0] === "drawDecor"), [["drawDecor", "#drop-wave"]]);
  }
  await app.drag("enter", eight);
  await app.drag("leave", []);
  assert.equal(await app.page.isVisible("#drop"), false);
  // The window's own bridge hands the event without a wrapper.
  await app.page.evaluate(() => onDrag({ type: "enter", paths: ["/a/b.wav"] }));
  assert.equal(await app.seen("#drop-line"), "Drop to transcribe 1 file");
  await app.page.evaluate(() => onDrag({ type: "leave", paths: [] }));
  // Before the first status nothing happens.
  const held = await app.page.evaluate(() => {
    const was = st;
    st = null;
    onDrag({ type: "enter", paths: ["/a/b.wav"] });
    const shown = !$("drop").hidden;
    st = was;
    return shown;
  });
  assert.equal(held, false);
  await spied();
});
