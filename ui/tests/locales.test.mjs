// The pseudo-locale is the English catalog in other letters: the same keys,
// the same placeholders and plural forms, and up to date with its generator.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { execFileSync } from "node:child_process";
import { UI } from "./support/server.mjs";
import { pseudo } from "../tools/pseudo_locale.mjs";

const read = (name) => JSON.parse(fs.readFileSync(path.join(UI, "locales", name), "utf8"));
const en = read("en.json");
const xa = read("en-XA.json");
const holes = (s) => (s.match(/\{\w+\}|<[^>]*>|&[#\w]+;/g) || []).sort();

test("en-XA has every key of en, in order, with the same placeholders and forms", () => {
  assert.deepEqual(Object.keys(xa), Object.keys(en));
  for (const [key, text] of Object.entries(en)) {
    const other = xa[key];
    if (typeof text === "string") {
      assert.equal(typeof other, "string", key);
      assert.deepEqual(holes(other), holes(text), key);
      assert.match(other, /^\[[^]* ·{1,5}( ·{1,5})*\]$/, key);
    } else {
      assert.deepEqual(Object.keys(other), Object.keys(text), key);
      for (const form of Object.keys(text)) assert.deepEqual(holes(other[form]), holes(text[form]), `${key}.${form}`);
    }
  }
});

test("pseudo texts keep markup, entities and placeholders and change the letters", () => {
  const cases = [
    ["Save", "[Šàṽé ··]"],
    ["{n} files", "[{n} ƒîļéš ···]"],
    ['<b>{file}</b> from {host} &amp; more', null],
  ];
  for (const [text, want] of cases) {
    const got = pseudo(text);
    if (want) assert.equal(got, want);
    assert.deepEqual(holes(got), holes(text));
    assert.ok(!/[a-z]{2}/.test(got.replace(/\{\w+\}|<[^>]*>|&[#\w]+;/g, "")), got);
  }
});

test("the generated file is up to date", () => {
  execFileSync(process.execPath, [path.join(UI, "tools", "pseudo_locale.mjs"), "--check"], { stdio: "pipe" });
});
