#!/usr/bin/env node
// Writes ui/mascot-model.js, About's budgie in voxels: the bird, the
// transcript behind it and the speech bubble whose bars talk.
//
//   node ui/tools/mascot_model.mjs [--check]
//
// The shapes are spheres, ellipsoids and boxes laid into three grids, each
// run-length coded over x, then y, then z (z fastest). --check compares the
// committed file with what it would write.
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "..");
const OUT = path.join(ROOT, "ui", "mascot-model.js");

const PALETTE = [
  [0, 0, 0], // 0: empty
  [112, 201, 74], // 1 body green
  [62, 142, 52], // 2 wing green
  [246, 216, 74], // 3 face yellow
  [31, 36, 48], // 4 bars and scallops
  [200, 90, 30], // 5 beak
  [78, 116, 206], // 6 cere and cheek
  [18, 20, 30], // 7 eye
  [241, 244, 250], // 8 paper
  [122, 141, 176], // 9 lines of text
  [252, 253, 255], // 10 bubble
  [108, 196, 245], // 11 bar, light
  [79, 119, 176], // 12 bar, deep
  [170, 132, 140], // 13 feet
  [58, 92, 176], // 14 tail
];

function grid(o, d) {
  return { o, d, cells: new Uint8Array(d[0] * d[1] * d[2]) };
}

// Sets every cell of g whose centre (in model units) passes test to v.
function paint(g, test, v) {
  const [dx, dy, dz] = g.d;
  for (let x = 0; x < dx; x++) {
    for (let y = 0; y < dy; y++) {
      for (let z = 0; z < dz; z++) {
        const p = [g.o[0] + x + 0.5, g.o[1] + y + 0.5, g.o[2] + z + 0.5];
        const i = x * dy * dz + y * dz + z;
        const got = test(p, g.cells[i]);
        if (got) g.cells[i] = typeof got === "number" ? got : v;
      }
    }
  }
}

const ellipsoid = (c, r) => (p) => ((p[0] - c[0]) / r[0]) ** 2 + ((p[1] - c[1]) / r[1]) ** 2 + ((p[2] - c[2]) / r[2]) ** 2 <= 1;
const box = (a, b) => (p) => p[0] >= a[0] && p[0] < b[0] && p[1] >= a[1] && p[1] < b[1] && p[2] >= a[2] && p[2] < b[2];
const on = (test) => (p, now) => now !== 0 && test(p);

function bird() {
  const g = grid([-62, 0, -16], [56, 86, 32]);
  // Body, leaning a little forward, and the head over it.
  paint(g, ellipsoid([-32, 38, 0], [15, 24, 13]), 1);
  paint(g, ellipsoid([-28, 64, 0], [12, 12, 11]), 3);
  // The crown and nape carry the dark bars that budgies have.
  paint(g, on((p) => p[1] > 66 && p[0] < -28 && Math.floor(p[1]) % 3 === 0), 4);
  // Wings: darker, scalloped, over the back on both sides.
  paint(g, (p) => ellipsoid([-38, 40, 0], [11, 18, 14.5])(p) && p[0] < -30, 2);
  paint(g, on((p) => ellipsoid([-38, 40, 0], [11, 18, 14.5])(p) && p[0] < -30 && (Math.floor(p[1]) + Math.floor(p[0])) % 4 === 0), 4);
  // Tail: a long blue wedge down and back.
  for (let i = 0; i <= 24; i++) {
    const t = i / 24;
    paint(g, ellipsoid([-46 - 14 * t, 22 - 18 * t, 0], [3.2, 3.2, 3.5 - 1.5 * t]), 14);
  }
  // Face: beak, cere, cheek spots and eyes.
  paint(g, box([-17, 58, -2], [-13, 63, 2]), 5);
  paint(g, box([-18, 63, -2], [-15, 65, 2]), 6);
  paint(g, on((p) => ellipsoid([-22, 58, 0], [3, 2.5, 12])(p) && Math.abs(p[2]) > 8), 6);
  paint(g, on((p) => ellipsoid([-22, 68, 0], [2, 2, 12])(p) && Math.abs(p[2]) > 7), 7);
  // Feet on the ground.
  paint(g, box([-32, 0, -6], [-28, 16, -3]), 13);
  paint(g, box([-32, 0, 3], [-28, 16, 6]), 13);
  paint(g, box([-34, 0, -7], [-24, 2, -2]), 13);
  paint(g, box([-34, 0, 2], [-24, 2, 7]), 13);
  return g;
}

function props() {
  // The transcript: a page standing behind, its lines of text raised on it.
  const g = grid([12, 0, -30], [78, 58, 4]);
  paint(g, box([14, 0, -30], [88, 56, -28]), 8);
  const lines = [[20, 80], [20, 72], [20, 84], [20, 66], [20, 78], [20, 60], [20, 82], [20, 70]];
  lines.forEach(([a, b], i) => {
    const y = 48 - i * 6;
    paint(g, box([a, y, -28], [b, y + 2, -27]), 9);
  });
  return g;
}

const BARS = 12;
const BAR_X0 = 16;
const BAR_STEP = 5;
const BAR_W = 3;
const BUBBLE = { o: [2, 60, -8], d: [80, 54, 18] };

function bubble() {
  const g = grid(BUBBLE.o, BUBBLE.d);
  // A rounded box: a slab with its corners cut round.
  const inBox = (p) => {
    const [x, y, z] = p;
    if (z < -6 || z >= 6) return false;
    const cx = Math.min(Math.max(x, 18), 68);
    const cy = Math.min(Math.max(y, 82), 98);
    return (x - cx) ** 2 + (y - cy) ** 2 <= 14 * 14 && x >= 4 && x < 82;
  };
  paint(g, inBox, 10);
  // Its tail points down to the bird.
  for (let i = 0; i < 10; i++) paint(g, box([8 + i * 0.6, 60 + i, -4], [14 - i * 0.2, 61 + i, 4]), 10);
  return g;
}

function runs(g) {
  const out = [];
  let v = g.cells[0];
  let n = 0;
  for (const c of g.cells) {
    if (c === v) n++;
    else {
      out.push(n, v);
      v = c;
      n = 1;
    }
  }
  out.push(n, v);
  return out;
}

export function model() {
  const chunks = { bird: bird(), props: props(), bubble: bubble() };
  const pivot = [8, 56, 0];
  let rxz = 0;
  for (const g of Object.values(chunks)) {
    const [dx, dy, dz] = g.d;
    for (let x = 0; x < dx; x++) for (let y = 0; y < dy; y++) for (let z = 0; z < dz; z++) {
      if (!g.cells[x * dy * dz + y * dz + z]) continue;
      for (const [ax, az] of [[0, 0], [1, 0], [0, 1], [1, 1]]) {
        rxz = Math.max(rxz, Math.hypot(g.o[0] + x + ax - pivot[0], g.o[2] + z + az - pivot[2]));
      }
    }
  }
  const x0 = [];
  const colors = [];
  const base = [];
  for (let i = 0; i < BARS; i++) {
    x0.push(BAR_X0 + i * BAR_STEP);
    colors.push(i % 3 === 1 ? 12 : 11);
    base.push([6, 10, 14, 8, 16, 12, 18, 10, 14, 8, 12, 6][i]);
  }
  return {
    palette: PALETTE,
    chunks: Object.fromEntries(Object.entries(chunks).map(([k, g]) => [k, { o: g.o, d: g.d, runs: runs(g) }])),
    bars: { x0, w: BAR_W, yc: 90, z0: 6, z1: 8, colors, base, max: 24 },
    pivot,
    rxz: Math.round(rxz * 10) / 10,
    ground: [-8, -4, 86, 38],
  };
}

export function script(m) {
  const chunk = (g) => `{"o":${JSON.stringify(g.o)},"d":${JSON.stringify(g.d)},\n "runs":${JSON.stringify(g.runs)}}`;
  return "// About's budgie in voxels. Made by ui/tools/mascot_model.mjs; run it again\n" +
    "// rather than editing this file.\n" +
    '"use strict";\n' +
    "var MASCOT = {\n" +
    `"palette":${JSON.stringify(m.palette)},\n` +
    `"chunks":{\n"bird":${chunk(m.chunks.bird)},\n"props":${chunk(m.chunks.props)},\n"bubble":${chunk(m.chunks.bubble)}},\n` +
    `"bars":${JSON.stringify(m.bars)},\n` +
    `"pivot":${JSON.stringify(m.pivot)},"rxz":${m.rxz},"ground":${JSON.stringify(m.ground)}\n};\n`;
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const text = script(model());
  if (process.argv.includes("--check")) {
    if (fs.readFileSync(OUT, "utf8") !== text) {
      console.error("mascot model: ui/mascot-model.js differs from what ui/tools/mascot_model.mjs makes; run it again");
      process.exitCode = 1;
    }
  } else {
    fs.writeFileSync(OUT, text);
  }
}
