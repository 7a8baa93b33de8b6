#!/usr/bin/env node
// Writes the pseudo-locale en-XA from the English catalog, for checking the
// layout with longer, accented words:
//   node ui/tools/pseudo_locale.mjs [--check]
// Each text goes in square brackets with its letters swapped for accented
// look-alikes and about a third more length in middle dots; {placeholders},
// markup and entities stay as they are, and so do plural objects' forms.
// --check compares the file with what it would write and fails on a change.
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const LOOKS = {
  a: "à", b: "ƀ", c: "ç", d: "ď", e: "é", f: "ƒ", g: "ĝ", h: "ĥ", i: "î", j: "ĵ", k: "ķ", l: "ļ", m: "ɱ",
  n: "ñ", o: "ö", p: "þ", q: "ǫ", r: "ŕ", s: "š", t: "ţ", u: "û", v: "ṽ", w: "ŵ", x: "ẋ", y: "ý", z: "ž",
  A: "Å", B: "Ɓ", C: "Ç", D: "Ď", E: "É", F: "Ƒ", G: "Ĝ", H: "Ĥ", I: "Î", J: "Ĵ", K: "Ķ", L: "Ļ", M: "Ṁ",
  N: "Ñ", O: "Ö", P: "Þ", Q: "Ǫ", R: "Ŕ", S: "Š", T: "Ţ", U: "Û", V: "Ṽ", W: "Ŵ", X: "Ẋ", Y: "Ý", Z: "Ž",
};

// Placeholders, tags and entities pass through untouched.
const KEEP = /(\{\w+\}|<[^>]*>|&[#\w]+;)/;

export function pseudo(text) {
  const body = text
    .split(KEEP)
    .map((piece, i) => (i % 2 ? piece : Array.from(piece, (c) => LOOKS[c] || c).join("")))
    .join("");
  const dots = Math.max(1, Math.ceil(Array.from(text).length * 0.3));
  const groups = [];
  for (let left = dots; left > 0; left -= 5) groups.push("·".repeat(Math.min(5, left)));
  return `[${body} ${groups.join(" ")}]`;
}

export function pseudoCatalog(catalog) {
  const out = {};
  for (const [key, value] of Object.entries(catalog)) {
    if (typeof value === "string") out[key] = pseudo(value);
    else out[key] = Object.fromEntries(Object.entries(value).map(([form, s]) => [form, pseudo(s)]));
  }
  return out;
}

// One key a line, like the English catalog.
export function catalogText(catalog) {
  const lines = Object.entries(catalog).map(([k, v]) => `  ${JSON.stringify(k)}: ${JSON.stringify(v)}`);
  return "{\n" + lines.join(",\n") + "\n}\n";
}

const here = path.dirname(fileURLToPath(import.meta.url));
if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const locales = path.join(here, "..", "locales");
  const en = JSON.parse(fs.readFileSync(path.join(locales, "en.json"), "utf8"));
  const text = catalogText(pseudoCatalog(en));
  const target = path.join(locales, "en-XA.json");
  if (process.argv.includes("--check")) {
    const now = fs.existsSync(target) ? fs.readFileSync(target, "utf8") : "";
    if (now !== text) {
      console.error("en-XA.json is out of date: run node ui/tools/pseudo_locale.mjs");
      process.exit(1);
    }
  } else {
    fs.writeFileSync(target, text);
  }
}
