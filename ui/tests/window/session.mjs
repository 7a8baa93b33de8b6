// What the tests of the real window share: the real `sorvat` on a virtual
// display with a session bus and folders of its own, driven through WebKit's
// WebDriver, with generated models and recordings.
//
//   if (!inside()) relaunch(import.meta.url, args, seconds);   // exits: 77 when a tool is missing
//   const world = makeWorld(shots, { dialogs });               // HOME, XDG folders, the data folder
//   const d = await Driver.open(bin);                          // the driver, started
//   await d.startApp(); await d.js("return 1"); await d.shoot(name) ... await d.close();
import { spawn, spawnSync, execFileSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { readPng, crop, writePng } from "./png.mjs";

export const SKIP = 77;
const INSIDE = "--inside";

function onPath(program) {
  return spawnSync("sh", ["-c", `command -v "${program}"`], { stdio: "ignore" }).status === 0;
}

// The arguments a test script was given, whether it runs outside or inside
// the virtual display.
export function args() {
  return process.argv.slice(process.argv[2] === INSIDE ? 3 : 2);
}

export function inside() {
  return process.argv[2] === INSIDE;
}

// Runs the calling script again inside a virtual display of `screen` with a
// private session bus, and exits with its status; 77 (skipped) when
// xvfb-run, xauth, dbus-run-session or WebKitWebDriver is missing. Nothing
// of the user's desktop leaks in: its display, bus and folders.
export function relaunch(scriptUrl, scriptArgs, seconds, screen = "1440x900x24") {
  const missing = ["xvfb-run", "xauth", "dbus-run-session", "WebKitWebDriver"].filter((p) => !onPath(p));
  if (missing.length) {
    console.log(`skipped: ${missing.join(", ")} not found`);
    process.exit(SKIP);
  }
  const env = { ...process.env, NO_AT_BRIDGE: "1", GTK_USE_PORTAL: "0", SORVAT_ALLOW_AUTOMATION: "1" };
  for (const k of ["DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"]) delete env[k];
  const run = spawnSync(
    "timeout",
    ["-k", "5", String(seconds), "xvfb-run", "-a", "-s", `-screen 0 ${screen}`, "dbus-run-session", "--",
      process.execPath, fileURLToPath(scriptUrl), INSIDE, ...scriptArgs],
    { env, stdio: "inherit" });
  process.exit(run.status ?? 1);
}

// A home, data and cache folder of the test's own (the window inherits them
// through the driver), an empty shots folder, and a folder for the file
// panels' answers when a GTK module answers them.
export function makeWorld(shots, { dialogsModule = null, name = "sorvat-window-" } = {}) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), name));
  const w = {
    work,
    home: path.join(work, "home"),
    data: path.join(work, "data"),
    cache: path.join(work, "cache"),
    media: path.join(work, "media"),
    dialogs: path.join(work, "dialogs"),
    shots,
  };
  w.appData = path.join(w.data, "app.sorvat");
  w.models = path.join(w.appData, "models");
  for (const d of [w.home, w.appData, w.models, w.cache, w.media, w.dialogs, shots]) fs.mkdirSync(d, { recursive: true });
  for (const old of fs.readdirSync(shots)) if (old.endsWith(".png")) fs.rmSync(path.join(shots, old));
  Object.assign(process.env, {
    HOME: w.home, XDG_DATA_HOME: w.data, XDG_CACHE_HOME: w.cache, XDG_CONFIG_HOME: path.join(work, "config"),
    SORVAT_TEST_DIALOGS: w.dialogs,
  });
  if (dialogsModule) process.env.GTK_MODULES = dialogsModule;
  return w;
}

export function writeSettings(world, settings) {
  fs.writeFileSync(path.join(world.appData, "settings.json"), JSON.stringify({
    model: null, model_file: null, model_file_is: null, prefs: {}, window: null, ...settings,
  }, null, 2));
}

// The world of a benchmark: the window set to transcribe with svfgen's
// "bursts" model, finding speakers or not. The model's path is w.own.
export function benchWorld(bin, speakers) {
  const w = makeWorld(fs.mkdtempSync("/tmp/sorvat-bench-shots-"), { name: "sorvat-bench-" });
  w.own = path.join(w.work, "words.svf");
  svfgen(bin, "bursts", w.own);
  writeSettings(w, { model_file: w.own, prefs: { next_to_original: true, speakers } });
  return w;
}

// A benchmark's window, up on its ready screen, with BENCH_CSS from the
// environment added as a style sheet, to try a change out.
export async function benchWindow(bin) {
  const d = await Driver.open(bin);
  await d.startApp();
  await d.until("the ready screen", "return typeof st !== 'undefined' && !!st && viewName() === 'ready'", { seconds: 60 });
  if (process.env.BENCH_CSS) await d.js("const s = document.createElement('style'); s.textContent = arguments[0]; document.head.append(s); return 1", process.env.BENCH_CSS);
  return d;
}

// A page script's lines that add a file of the given path (a script
// expression) as being read and show it; the file is `f`.
export const benchFile = (pathExpr) => `const f = newFile(${pathExpr});
files.push(f);
f.step = "reading";
sel = f.id;
home = false;
mainKey = "";
render();`;

export function svfgen(bin, ...a) {
  return execFileSync(path.join(bin, "svfgen"), a, { encoding: "utf8" }).trim();
}

export function readFloatWav(file) {
  const b = fs.readFileSync(file);
  let at = 12, fmt = null;
  while (at + 8 <= b.length) {
    const id = b.toString("latin1", at, at + 4), size = b.readUInt32LE(at + 4);
    if (id === "fmt ") fmt = { format: b.readUInt16LE(at + 8), bits: b.readUInt16LE(at + 22) };
    if (id === "data") {
      if (!fmt || fmt.format !== 3 || fmt.bits !== 32) throw new Error(`${file}: not 32-bit float`);
      return new Float32Array(b.buffer.slice(b.byteOffset + at + 8, b.byteOffset + at + 8 + size));
    }
    at += 8 + size + (size & 1);
  }
  throw new Error(`${file}: no data`);
}

export function writeFloatWav(file, x) {
  const h = Buffer.alloc(44);
  h.write("RIFF", 0, "latin1"); h.writeUInt32LE(36 + x.length * 4, 4); h.write("WAVEfmt ", 8, "latin1");
  h.writeUInt32LE(16, 16); h.writeUInt16LE(3, 20); h.writeUInt16LE(1, 22); h.writeUInt32LE(16000, 24);
  h.writeUInt32LE(64000, 28); h.writeUInt16LE(4, 32); h.writeUInt16LE(32, 34); h.write("data", 36, "latin1");
  h.writeUInt32LE(x.length * 4, 40);
  fs.writeFileSync(file, Buffer.concat([h, Buffer.from(x.buffer, x.byteOffset, x.length * 4)]));
}

// svfgen's tone-burst talk of `n` words at `file`, with the two-speaker
// model's low voice under the first half and its high voice under the second
// when `voices` (else a plain talk, in which no speakers are heard). Returns
// the words said.
export const LOW = 300, HIGH = 1500;
export function talk(bin, work, file, n, { voices = true } = {}) {
  const words = path.join(work, `words-${path.basename(file)}`);
  const said = svfgen(bin, "talk", words, String(n)).split(" ");
  const x = readFloatWav(words);
  if (voices) {
    const half = Math.floor(x.length / 2);
    for (let i = 0; i < x.length; i++) x[i] += 0.2 * Math.sin(2 * Math.PI * (i < half ? LOW : HIGH) * i / 16000);
  }
  writeFloatWav(file, x);
  return said;
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export const freePort = () => new Promise((resolve, reject) => {
  const s = net.createServer();
  s.on("error", reject);
  s.listen(0, "127.0.0.1", () => { const p = s.address().port; s.close(() => resolve(p)); });
});

// WebDriver over plain HTTP, with the window as its one browsing context.
export class Driver {
  // With `keepLog`, what the driver and the window print is also kept, for
  // log() to read.
  static async open(bin, { keepLog = false } = {}) {
    const d = new Driver(bin, await freePort());
    d.proc = spawn("WebKitWebDriver", [`--port=${d.port}`], { stdio: ["ignore", keepLog ? "pipe" : "inherit", keepLog ? "pipe" : "inherit"] });
    if (keepLog) {
      for (const [from, to] of [[d.proc.stdout, process.stdout], [d.proc.stderr, process.stderr]]) {
        from.setEncoding("utf8");
        from.on("data", (text) => { d.kept.push(text); to.write(text); });
      }
    }
    for (let i = 0; ; i++) {
      try { await d.wd("GET", "/status"); break; } catch (e) { if (i > 100) throw e; await sleep(50); }
    }
    return d;
  }

  constructor(bin, port) {
    this.bin = bin;
    this.port = port;
    this.session = null;
    this.kept = [];
  }

  log() {
    return this.kept.join("");
  }

  async wd(method, route, body) {
    const res = await fetch(`http://127.0.0.1:${this.port}${route}`, {
      method, headers: { "content-type": "application/json" }, body: body ? JSON.stringify(body) : undefined,
    });
    const answer = await res.json();
    if (!res.ok) throw new Error(`${method} ${route}: ${JSON.stringify(answer.value)}`);
    return answer.value;
  }

  s(route) {
    return `/session/${this.session}${route}`;
  }

  js(script, ...a) {
    return this.wd("POST", this.s("/execute/sync"), { script, args: a });
  }

  // Runs `script` with a callback as its last argument (arguments[n]).
  jsAsync(script, ...a) {
    return this.wd("POST", this.s("/execute/async"), { script, args: a });
  }

  async until(what, script, { seconds = 20, args: a = [] } = {}) {
    const end = Date.now() + seconds * 1000;
    let last;
    while (Date.now() < end) {
      last = await this.js(script, ...a);
      if (last) return last;
      await sleep(100);
    }
    throw new Error(`waited ${seconds} s for ${what}`);
  }

  async element(css) {
    const found = await this.wd("POST", this.s("/element"), { using: "css selector", value: css });
    return Object.values(found)[0];
  }

  // The driver's element reference is the one value of its answer.
  async click(css) {
    await this.wd("POST", this.s(`/element/${await this.element(css)}/click`), {});
  }

  // Two frames, so that the page has drawn its last change.
  async settle() {
    await this.until("the fonts", "return document.fonts.status === 'loaded'");
    await this.jsAsync("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
  }

  // A picture of the window, or of the box of one element cut from it (the
  // driver's own element pictures come out black on a virtual display),
  // into the shots folder; the picture's pixels.
  async shoot(shots, name, css = null) {
    await this.settle();
    let img = readPng(Buffer.from(await this.wd("GET", this.s("/screenshot")), "base64"));
    if (css) {
      const box = await this.js(`const r = document.querySelector(arguments[0]).getBoundingClientRect();
        return { x: r.x, y: r.y, w: r.width, h: r.height };`, css);
      img = crop(img, box);
    }
    fs.writeFileSync(path.join(shots, `${name}.png`), writePng(img));
    return img;
  }

  // The driver answers before the page has had its resize event; a handler
  // that lays the page out again (crossing the side's width) could otherwise
  // replace an element between the press and the release of the next click,
  // and a click whose press and release fall on different elements reaches
  // neither. The resize event comes in a frame's rendering steps, so two
  // frames on, its handler has run.
  async setSize(width, height) {
    await this.wd("POST", this.s("/window/rect"), { width, height });
    await this.settle();
  }

  async startApp(extraArgs = []) {
    const value = await this.wd("POST", "/session", {
      capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary: path.join(this.bin, "sorvat"), args: ["--automation", ...extraArgs] } } },
    });
    this.session = value.sessionId;
    await this.until("the page to start", "return !!document.querySelector('section:not([hidden])')");
  }

  // Ends the window and waits until its program has gone: one instance runs
  // per session bus, and a new one started while the old one still quits
  // would hand its files over to it and end.
  async stopApp() {
    if (!this.session) return;
    const was = this.session;
    this.session = null;
    await this.wd("DELETE", `/session/${was}`).catch(() => {});
    const program = path.join(this.bin, "sorvat");
    const running = () => fs.readdirSync("/proc").filter((p) => /^\d+$/.test(p)).some((p) => {
      try { return fs.readlinkSync(`/proc/${p}/exe`) === program; } catch { return false; }
    });
    for (let i = 0; i < 100 && running(); i++) await sleep(100);
  }

  async close() {
    await this.stopApp();
    this.proc.kill();
  }
}

export const visible = (id) => `const e = document.getElementById(${JSON.stringify(id)}); return !!e && !e.hidden && e.getClientRects().length > 0;`;
