// The page under test: Debian's chromium driven by playwright-core, the page
// served with its content security policy, and the fake bridge answering
// from the native harness's records.
//
//   const browser = await launch();          // one per test file
//   const app = await openPage(browser, { answers: { status: ok(record("status-setup")) } });
//   await app.started();
//   ... app.calls("status"), app.emit("download", {...}), app.shoot("setup") ...
//   await app.close();                        // fails on page errors, console errors, policy refusals
// With { clock: true } the page's timers wait for app.page.clock (runFor, fastForward).
import fs from "node:fs";
import path from "node:path";
import { chromium } from "playwright-core";
import { fakeBridge } from "./bridge.js";
import { UI, startServer } from "./server.mjs";

export const EN = JSON.parse(fs.readFileSync(path.join(UI, "locales", "en.json"), "utf8"));

// The records that sorvat-harness wrote for these tests (the CTest fixture
// page_records makes them).
export const RECORDS = process.env.SORVAT_PAGE_RECORDS || path.join(UI, "..", "build", "ui", "records");
export function record(name) {
  const file = path.join(RECORDS, name.endsWith(".json") ? name : name + ".json");
  if (!fs.existsSync(file)) throw new Error(`no record ${file}: run the page_records test (ctest -R page) first`);
  return JSON.parse(fs.readFileSync(file, "utf8"));
}

// The application's side of the contract, so that the fake bridge refuses
// what the window would: the command names the dispatcher knows, and for a
// command that takes arguments the first one it requires (the harness's
// refusal of the command called with none, from the records "contract-*").
export function contract() {
  const table = fs.readFileSync(path.join(UI, "..", "app", "commands", "dispatch.cpp"), "utf8");
  const names = Array.from(table.matchAll(/\{"(\w+)", [MAB], \w+[,}]/g), (m) => m[1]);
  const required = {};
  for (const file of fs.existsSync(RECORDS) ? fs.readdirSync(RECORDS) : []) {
    const m = /^contract-(\w+)\.json$/.exec(file);
    if (!m) continue;
    const refusal = JSON.parse(fs.readFileSync(path.join(RECORDS, file), "utf8"));
    const key = typeof refusal === "string" && /missing required key (\w+)/.exec(refusal);
    if (key) required[m[1]] = { key: key[1], refusal };
  }
  return { names, required };
}

export const SHOTS = process.env.SORVAT_PAGE_SHOTS || path.join(UI, "..", "build", "ui", "screenshots");

// Answers for the fake bridge.
export const ok = (value) => ({ ok: true, value });
export const fail = (error) => ({ ok: false, error });

// What a user reads, with the catalog's no-break spaces read as spaces.
export async function seen(app, selector) {
  const text = await app.seen(selector);
  return text == null ? text : text.replace(/\u00a0/g, " ");
}

// Some journeys cross into sections other files of the page build; until the
// page has them, such a test says so and stands aside.
export async function lacks(t, app, ...names) {
  const missing = await app.page.evaluate((list) => list.filter((n) => typeof window[n] !== "function"), names);
  if (!missing.length) return false;
  t.skip(`the page has no ${missing.join(", ")} yet`);
  await app.close();
  return true;
}

const BROWSER = process.env.SORVAT_CHROMIUM || "/usr/bin/chromium";

export async function launch() {
  return chromium.launch({
    executablePath: BROWSER,
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--font-render-hinting=none"],
  });
}

export async function openPage(browser, opts = {}) {
  const {
    answers = {},
    width = 680,
    height = 800,
    dark = false,
    chrome = null,
    fullscreen = false,
    strings = EN,
    extra = {},
    files = null,
    path: pagePath = "/index.html",
    clock = false,
  } = opts;
  const server = await startServer({ extra, files });
  const context = await browser.newContext({ viewport: { width, height }, colorScheme: dark ? "dark" : "light", reducedMotion: "reduce" });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(`page error: ${e.message}`));
  page.on("console", (m) => {
    if (m.type() !== "error") return;
    const where = m.location() && m.location().url ? m.location().url : "";
    errors.push(`console error: ${m.text()} ${where}`);
  });
  page.on("requestfailed", (r) => errors.push(`request failed: ${r.url()}`));
  // The page asks its questions in its own dialog, never the browser's.
  page.on("dialog", (d) => {
    errors.push(`a browser dialog opened: ${d.message()}`);
    d.dismiss().catch(() => {});
  });
  const standing = {
    status: undefined,
    recent_list: ok([]),
    initial_files: ok([]),
    ...answers,
  };
  for (const k of Object.keys(standing)) if (standing[k] === undefined) delete standing[k];
  await page.addInitScript(fakeBridge, {
    answers: standing,
    strings,
    chrome,
    fullscreen,
    fileBase: `${server.url}/files/`,
    contract: contract(),
  });
  // With clock, the page's timers run only as the test moves page.clock on.
  if (clock) await page.clock.install();
  await page.goto(server.url + pagePath);

  const app = {
    page,
    errors,
    url: server.url,
    // The calls so far, all or of one command: [{cmd, args}].
    async calls(cmd) {
      const all = await page.evaluate(() => window.__fake.calls);
      return cmd ? all.filter((c) => c.cmd === cmd) : all;
    },
    answer: (cmd, entry) => page.evaluate(([c, e]) => window.__fake.answer(c, e), [cmd, entry]),
    queue: (cmd, ...entries) => page.evaluate(([c, e]) => window.__fake.queue(c, e), [cmd, entries]),
    hold: (cmd) => page.evaluate((c) => window.__fake.hold(c), cmd),
    release: (cmd, entry) => page.evaluate(([c, e]) => window.__fake.release(c, e), [cmd, entry]),
    heldCalls: (cmd) => page.evaluate((c) => window.__fake.heldCalls(c), cmd),
    // The page draws what a transcription's (or a speaker search's) events
    // change in an animation frame to come: the test goes on once it has drawn, as a user would
    // see it.
    emit: async (event, payload) => {
      await page.evaluate(([e, p]) => window.__fake.emit(e, p), [event, payload]);
      if (!clock) await page.waitForFunction(() => (typeof liveFrame === "undefined" || !liveFrame) && (typeof findingFrame === "undefined" || !findingFrame), null, { polling: "raf" });
    },
    drag: (type, paths) => page.evaluate(([t, p]) => window.__fake.drag(t, p), [type, paths]),
    // Waits until start has shown its first screen (or given up).
    async started() {
      await page.waitForFunction(() => {
        const shown = ["setup", "ready", "batch", "work"].some((id) => {
          const el = document.getElementById(id);
          return el && !el.hidden;
        });
        return shown || !document.getElementById("toast");
      });
    },
    // What a user sees of an element: its text, or null when it is not shown.
    async seen(selector) {
      const el = page.locator(selector).first();
      return (await el.isVisible()) ? (await el.innerText()).trim() : null;
    },
    // Which of the screens shows.
    async screen() {
      return page.evaluate(() => ["setup", "ready", "batch", "work"].filter((id) => !document.getElementById(id).hidden).join("+"));
    },
    // Saves the page as it looks now, light and dark, 680 and 1400 wide.
    async shoot(name) {
      fs.mkdirSync(SHOTS, { recursive: true });
      const size = page.viewportSize();
      for (const scheme of ["light", "dark"]) {
        await page.emulateMedia({ colorScheme: scheme });
        for (const w of [680, 1400]) {
          await page.setViewportSize({ width: w, height: size.height });
          // Text waits for its fonts (they block rather than swap).
          await page.evaluate(() => document.fonts.ready.then(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))));
          await page.screenshot({ path: path.join(SHOTS, `${name}-${scheme}-${w}.png`) });
        }
      }
      await page.emulateMedia({ colorScheme: dark ? "dark" : "light" });
      await page.setViewportSize(size);
    },
    // Takes the errors that match (a test that means to cause them).
    async takeErrors(match) {
      const inPage = await page.evaluate(() => window.__fake.problems.splice(0));
      const all = errors.splice(0).concat(inPage);
      const taken = all.filter((e) => match.test(e));
      errors.push(...all.filter((e) => !match.test(e)));
      return taken;
    },
    async close() {
      let inPage = [];
      try {
        inPage = await page.evaluate(() => window.__fake.problems);
      } catch (e) {
        // A page that went away has nothing more to say.
      }
      await context.close();
      await server.close();
      const all = errors.concat(inPage);
      if (all.length) throw new Error("the page reported:\n" + all.join("\n"));
    },
  };
  return app;
}
