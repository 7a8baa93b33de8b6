#!/usr/bin/env node
// Writes ui/notices.js, the licence list under About, from what this build
// really ships: the typefaces in ui/fonts/ with their OFL texts, the system
// libraries that the sorvat program links (its ELF NEEDED entries, traced to
// their Debian packages), and the header-only libraries compiled into it.
// The page itself ships no npm package: those in ui/tests/ only test it.
//
//   node ui/tools/notices.mjs --binary build/bin/sorvat --write
//   node ui/tools/notices.mjs --binary build/bin/sorvat --check
//
// --check fails when the program links a library that the list leaves out,
// or when the committed file differs from what this run makes in anything
// but the packages' versions and their copyright files' wording (Debian's
// point releases change those, and the list still names the right things).
import fs from "node:fs";
import path from "node:path";
import { execFileSync, spawnSync } from "node:child_process";
import { fileURLToPath } from "node:url";

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "..");
const OUT = path.join(ROOT, "ui", "notices.js");
const LINUX = 4;

// Debian source packages that the program may link, as the list names them.
// notice: the copyright line; licence: SPDX; common: the standard texts in
// /usr/share/common-licenses that the copyright file points to.
const KNOWN = {
  ffmpeg: { name: "FFmpeg", licence: "GPL-2.0-or-later", notice: "Copyright (c) 2000-2023 the FFmpeg developers", common: ["GPL-2", "LGPL-2.1"] },
  curl: { name: "libcurl", licence: "curl", notice: "Copyright (c) 1996-2023, Daniel Stenberg, <daniel@haxx.se>, and many contributors" },
  openssl: { name: "OpenSSL", licence: "Apache-2.0", notice: "Copyright (c) 1998-2023 The OpenSSL Project Authors", common: ["Apache-2.0"] },
  zlib: { name: "zlib", licence: "Zlib", notice: "Copyright (C) 1995-2022 Jean-loup Gailly and Mark Adler" },
  "xz-utils": { name: "liblzma (XZ Utils)", licence: "LicenseRef-public-domain", notice: "by Lasse Collin, Igor Pavlov and the XZ Utils authors" },
  lz4: { name: "LZ4", licence: "BSD-2-Clause", notice: "Copyright (c) 2011-2020, Yann Collet" },
  brotli: { name: "Brotli", licence: "MIT", notice: "Copyright (c) 2009, 2010, 2013-2016 by the Brotli Authors" },
  icu: { name: "ICU", licence: "Unicode-DFS-2016", notice: "Copyright (c) 1991-2022 Unicode, Inc. and others" },
  fmtlib: { name: "{fmt}", licence: "MIT", notice: "Copyright (c) 2012 - present, Victor Zverovich and {fmt} contributors" },
  systemd: { name: "libsystemd", licence: "LGPL-2.1-or-later", notice: "Copyright (c) 2010-2023 the systemd authors", common: ["LGPL-2.1"] },
  glib2: { name: "GLib", licence: "LGPL-2.1-or-later", notice: "Copyright (c) 1995-2023 the GLib authors", common: ["LGPL-2.1"] },
  "glib2.0": { name: "GLib", licence: "LGPL-2.1-or-later", notice: "Copyright (c) 1995-2023 the GLib authors", common: ["LGPL-2.1"] },
  "gtk+3.0": { name: "GTK", licence: "LGPL-2.0-or-later", notice: "Copyright (c) 1995-2023 the GTK authors", common: ["LGPL-2"] },
  "webkit2gtk": { name: "WebKitGTK", licence: "LGPL-2.0-or-later AND BSD-2-Clause", notice: "Copyright (c) the WebKit and WebKitGTK authors", common: ["LGPL-2"] },
  libsoup3: { name: "libsoup", licence: "LGPL-2.0-or-later", notice: "Copyright (c) 2000-2023 the libsoup authors", common: ["LGPL-2"] },
  pango1: { name: "Pango", licence: "LGPL-2.0-or-later", notice: "Copyright (c) 1999-2023 the Pango authors", common: ["LGPL-2"] },
  "pango1.0": { name: "Pango", licence: "LGPL-2.0-or-later", notice: "Copyright (c) 1999-2023 the Pango authors", common: ["LGPL-2"] },
  cairo: { name: "cairo", licence: "LGPL-2.1-only OR MPL-1.1", notice: "Copyright (c) 2002-2023 the cairo authors", common: ["LGPL-2.1", "MPL-1.1"] },
  "gdk-pixbuf": { name: "GdkPixbuf", licence: "LGPL-2.1-or-later", notice: "Copyright (c) 1999-2023 the GdkPixbuf authors", common: ["LGPL-2.1"] },
  harfbuzz: { name: "HarfBuzz", licence: "MIT", notice: "Copyright (c) 2010-2023 the HarfBuzz authors" },
  atk1: { name: "ATK", licence: "LGPL-2.0-or-later", notice: "Copyright (c) 2001-2023 the ATK authors", common: ["LGPL-2"] },
  "at-spi2-core": { name: "ATK", licence: "LGPL-2.1-or-later", notice: "Copyright (c) 2001-2023 the ATK and AT-SPI authors", common: ["LGPL-2.1"] },
  "nlohmann-json3": { name: "JSON for Modern C++", licence: "MIT", notice: "Copyright (c) 2013-2022 Niels Lohmann" },
  simde: { name: "SIMDe", licence: "MIT", notice: "Copyright (c) 2017-2020 Evan Nemerson and the SIMDe contributors" },
};

// The compiler's own run time and the C library belong to the system.
const SYSTEM = new Set(["glibc", "gcc-12", "gcc-13", "gcc-14"]);

// Header-only libraries: compiled in when the program's sources include them.
const HEADERS = [
  { include: /#include\s*<nlohmann\//, pkg: "nlohmann-json3-dev" },
  { include: /#include\s*<simde\//, pkg: "libsimde-dev" },
];
const SOURCE_DIRS = ["engine", "library", "store", "app"];

const COMMON_TITLES = {
  "GPL-2": "GNU General Public License, version 2",
  "LGPL-2": "GNU Library General Public License, version 2",
  "LGPL-2.1": "GNU Lesser General Public License, version 2.1",
  "Apache-2.0": "Apache License, Version 2.0",
  "MPL-1.1": "Mozilla Public License, version 1.1",
};
const COMMON_SPDX = { "GPL-2": "GPL-2.0-only", "LGPL-2": "LGPL-2.0-only", "LGPL-2.1": "LGPL-2.1-only", "Apache-2.0": "Apache-2.0", "MPL-1.1": "MPL-1.1" };

const FONTS = [
  { name: "Archivo", file: "Archivo-OFL.txt" },
  { name: "Commit Mono", file: "CommitMono-OFL.txt" },
];

function run(cmd, args) {
  return execFileSync(cmd, args, { encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] });
}

// The libraries the program names itself, by the paths the loader finds them at.
export function linked(binary) {
  const needed = [...run("readelf", ["-d", binary]).matchAll(/\(NEEDED\)\s+Shared library: \[([^\]]+)\]/g)].map((m) => m[1]);
  const found = {};
  for (const line of run("ldd", [binary]).split("\n")) {
    const m = /^\s*(\S+)\s+=>\s+(\S+)/.exec(line);
    if (m) found[m[1]] = m[2];
  }
  return needed.map((so) => ({ so, file: found[so] || null }));
}

// The packages owning these files, asked of dpkg at once (it reads its whole
// database on each call). dpkg knows the paths the packages installed, which
// may sit behind the /usr merge, so each file is asked in each spelling.
function owners(files) {
  const spellings = new Map();
  for (const f of files) {
    const real = fs.realpathSync(f);
    const all = new Set();
    for (const p of [f, real]) for (const q of [p, p.replace(/^\/usr\/lib\//, "/lib/"), p.replace(/^\/lib\//, "/usr/lib/")]) all.add(q);
    spellings.set(f, [...all]);
  }
  const asked = [...new Set([...spellings.values()].flat())];
  const out = asked.length ? spawnSync("dpkg", ["-S", ...asked], { encoding: "utf8" }).stdout || "" : "";
  const byPath = new Map();
  for (const line of out.split("\n")) {
    const m = /^([^:,\s]+)(?::[^:\s]+)?: (.+)$/.exec(line);
    if (m) byPath.set(m[2], m[1]);
  }
  const got = new Map();
  for (const [f, list] of spellings) got.set(f, list.map((q) => byPath.get(q)).find(Boolean) || null);
  return got;
}

function query(pkg, field) {
  return run("dpkg-query", ["-W", "-f", "${" + field + "}", pkg]).trim();
}

function sourceOf(pkg) {
  return query(pkg, "source:Package") || pkg;
}

function fontRows() {
  const rows = [];
  let ofl = null;
  for (const f of FONTS) {
    const text = fs.readFileSync(path.join(ROOT, "ui", "fonts", f.file), "utf8").replace(/\r\n/g, "\n");
    const notice = text.split("\n")[0].replace(/\s*\(https?:[^)]*\)\s*$/, "").trim();
    rows.push(["type", f.name, notice, "OFL-1.1", 0, ["OFL-1.1"]]);
    // The standard text follows the authors' notice in each file.
    const at = text.indexOf("SIL OPEN FONT LICENSE");
    if (at >= 0 && !ofl) ofl = text.slice(at).trim();
  }
  return { rows, ofl };
}

function headerPackages() {
  const seen = new Set();
  const walk = (dir) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name);
      if (e.isDirectory()) {
        if (!["tests", "fuzz", "bench", "tools"].includes(e.name)) walk(p);
      } else if (/\.(cpp|h|hpp|inc)$/.test(e.name)) {
        const s = fs.readFileSync(p, "utf8");
        for (const h of HEADERS) if (h.include.test(s)) seen.add(h.pkg);
      }
    }
  };
  for (const d of SOURCE_DIRS) if (fs.existsSync(path.join(ROOT, d))) walk(path.join(ROOT, d));
  return HEADERS.map((h) => h.pkg).filter((p) => seen.has(p));
}

// Everything the list needs, or the libraries it cannot place.
export function make(binary) {
  const unknown = [];
  const bySource = new Map();
  const add = (pkg, why) => {
    const src = sourceOf(pkg);
    if (SYSTEM.has(src)) return;
    if (!KNOWN[src]) {
      unknown.push(`${why} (${pkg}, source ${src})`);
      return;
    }
    if (!bySource.has(src)) bySource.set(src, []);
    bySource.get(src).push(pkg);
  };
  const libs = linked(binary);
  const found = owners(libs.map((l) => l.file).filter(Boolean));
  for (const { so, file } of libs) {
    const pkg = file ? found.get(file) : null;
    if (!pkg) unknown.push(`${so} (no package owns it)`);
    else add(pkg, so);
  }
  for (const pkg of headerPackages()) add(pkg, pkg);

  const fonts = fontRows();
  const texts = { "OFL-1.1": { title: "SIL Open Font License, Version 1.1", text: fonts.ofl || "" } };
  const packages = [];
  const order = [...bySource.keys()].sort((a, b) => KNOWN[a].name.localeCompare(KNOWN[b].name));
  for (const src of order) {
    const k = KNOWN[src];
    const pkgs = [...new Set(bySource.get(src))].sort();
    const keys = [];
    for (const pkg of pkgs) {
      const file = `/usr/share/doc/${pkg}/copyright`;
      if (!fs.existsSync(file)) continue;
      // One library's packages often carry one and the same file.
      const text = fs.readFileSync(file, "utf8").trim();
      if (keys.some((x) => texts[x] && texts[x].text === text)) continue;
      texts[file] = { title: `${k.name}: ${pkg} (Debian copyright file)`, text };
      keys.push(file);
    }
    for (const c of k.common || []) {
      const id = COMMON_SPDX[c];
      if (!texts[id]) texts[id] = { title: COMMON_TITLES[c], text: fs.readFileSync(`/usr/share/common-licenses/${c}`, "utf8").trim() };
      keys.push(id);
    }
    packages.push([k.name, query(pkgs[0], "Version"), k.licence, k.notice, LINUX, keys]);
  }
  const data = { systems: { macos: 1, windows: 2, linux: 4 }, extras: fonts.rows, packages, texts };
  return { data, unknown };
}

export function script(data) {
  return "// The licence list under About. Made by ui/tools/notices.mjs from what this\n" +
    "// build links and ships; run it again rather than editing this file.\n" +
    '"use strict";\n' +
    "var NOTICES = " + JSON.stringify(data, null, 1) + ";\n";
}

// The committed list, read back from its script.
export function parse(text) {
  const at = text.indexOf("var NOTICES = ");
  if (at < 0) throw new Error("no NOTICES in the file");
  return JSON.parse(text.slice(at + "var NOTICES = ".length).trim().replace(/;$/, ""));
}

// What must agree between two lists: every row but its version, and which
// texts there are with their titles.
export function shape(data) {
  return {
    systems: data.systems,
    extras: data.extras,
    packages: data.packages.map((r) => [r[0], r[2], r[3], r[4], r[5]]),
    texts: Object.fromEntries(Object.entries(data.texts).map(([k, v]) => [k, v.title])),
    ofl: data.texts["OFL-1.1"] && data.texts["OFL-1.1"].text,
  };
}

function main(argv) {
  const opt = { binary: path.join(ROOT, "build", "bin", "sorvat"), out: OUT, mode: "write" };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === "--binary") opt.binary = argv[++i];
    else if (argv[i] === "--out") opt.out = argv[++i];
    else if (argv[i] === "--check") opt.mode = "check";
    else if (argv[i] === "--write") opt.mode = "write";
    else throw new Error(`unknown argument ${argv[i]}`);
  }
  const { data, unknown } = make(opt.binary);
  if (unknown.length) {
    console.error("notices: the program links what the list cannot name; add it to KNOWN in ui/tools/notices.mjs:\n  " + unknown.join("\n  "));
    return 1;
  }
  if (opt.mode === "write") {
    fs.writeFileSync(opt.out, script(data));
    return 0;
  }
  const have = parse(fs.readFileSync(opt.out, "utf8"));
  const a = JSON.stringify(shape(have), null, 1);
  const b = JSON.stringify(shape(data), null, 1);
  if (a !== b) {
    console.error(`notices: ${path.relative(ROOT, opt.out)} is not what this build links and ships; run\n  node ui/tools/notices.mjs --binary ${opt.binary} --write`);
    const al = a.split("\n");
    const bl = b.split("\n");
    for (let i = 0; i < Math.max(al.length, bl.length); i++) {
      if (al[i] !== bl[i]) {
        console.error(`  first difference: committed ${JSON.stringify(al[i])}, made ${JSON.stringify(bl[i])}`);
        break;
      }
    }
    return 1;
  }
  return 0;
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  try {
    process.exitCode = main(process.argv.slice(2));
  } catch (e) {
    console.error("notices: " + (e && e.message ? e.message : e));
    process.exitCode = 1;
  }
}
