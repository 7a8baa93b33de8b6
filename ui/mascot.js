// About's mascot: the budgie of MASCOT (mascot-model.js) drawn in voxels with
// WebGL 2, loaded the first time About opens. It draws only while something
// moves, and nothing while hidden.
"use strict";

// Face normals and edges: u × v = n, so every quad faces out.
const MASCOT_FACES = [
  { n: [1, 0, 0], u: [0, 1, 0], v: [0, 0, 1] },
  { n: [-1, 0, 0], u: [0, 0, 1], v: [0, 1, 0] },
  { n: [0, 1, 0], u: [0, 0, 1], v: [1, 0, 0] },
  { n: [0, -1, 0], u: [1, 0, 0], v: [0, 0, 1] },
  { n: [0, 0, 1], u: [1, 0, 0], v: [0, 1, 0] },
  { n: [0, 0, -1], u: [0, 1, 0], v: [1, 0, 0] },
];

const MASCOT_VOXEL_VS = `#version 300 es
layout(location = 0) in vec3 aPos;
layout(location = 1) in vec4 aInfo;
layout(location = 2) in vec4 aColor;
uniform mat4 uProj;
uniform mat4 uView;
uniform vec3 uOffset;
uniform float uJitter;
out vec3 vN;
out vec3 vColor;
out float vOpen;
const vec3 N[6] = vec3[6](vec3(1.0, 0.0, 0.0), vec3(-1.0, 0.0, 0.0), vec3(0.0, 1.0, 0.0),
                          vec3(0.0, -1.0, 0.0), vec3(0.0, 0.0, 1.0), vec3(0.0, 0.0, -1.0));
void main() {
  int f = int(aInfo.x + 0.5);
  vN = mat3(uView) * N[f];
  vColor = aColor.rgb * (1.0 + (aInfo.z / 255.0 - 0.5) * uJitter);
  vOpen = aInfo.y;
  gl_Position = uProj * uView * vec4(aPos + uOffset, 1.0);
}`;

const MASCOT_VOXEL_FS = `#version 300 es
precision highp float;
in vec3 vN;
in vec3 vColor;
in float vOpen;
out vec4 outColor;
void main() {
  vec3 n = normalize(vN);
  float d1 = max(dot(n, normalize(vec3(-0.5, 0.72, 0.62))), 0.0);
  float d2 = max(dot(n, normalize(vec3(0.78, 0.12, 0.3))), 0.0);
  float hemi = 0.5 * n.y + 0.5;
  float occ = mix(0.60, 1.0, smoothstep(0.0, 1.0, vOpen / 3.0));
  vec3 ambient = mix(vec3(0.62, 0.68, 0.82), vec3(0.88, 0.90, 0.96), hemi);
  vec3 light = 0.80 * ambient + 0.52 * d1 * vec3(1.0, 0.97, 0.90) + 0.14 * d2 * vec3(0.72, 0.82, 1.0);
  outColor = vec4(min(vColor * light * occ * 1.10, vec3(1.0)), 1.0);
}`;

const MASCOT_SHADOW_VS = `#version 300 es
layout(location = 0) in vec2 aXZ;
uniform mat4 uProj;
uniform mat4 uView;
out vec2 vXZ;
void main() {
  vXZ = aXZ;
  gl_Position = uProj * uView * vec4(aXZ.x, 0.04, aXZ.y, 1.0);
}`;

const MASCOT_SHADOW_FS = `#version 300 es
precision highp float;
in vec2 vXZ;
uniform vec4 uGround;
uniform vec4 uColor;
uniform float uStrength;
out vec4 outColor;
void main() {
  float r = length((vXZ - uGround.xy) / uGround.zw);
  // Full inside 0.15 of the radii, gone at the edge.
  float a = (1.0 - smoothstep(0.15, 1.0, r)) * uStrength * uColor.a;
  outColor = vec4(uColor.rgb * a, a);
}`;

// Cells of a chunk from its runs: one byte per cell, x slowest, z fastest.
function mascotCells(chunk) {
  const [dx, dy, dz] = chunk.d;
  const cells = new Uint8Array(dx * dy * dz);
  let at = 0;
  for (let i = 0; i + 1 < chunk.runs.length; i += 2) {
    const n = chunk.runs[i];
    const v = chunk.runs[i + 1];
    if (v) cells.fill(v, at, Math.min(cells.length, at + n));
    at += n;
  }
  return cells;
}

// Quads for the faces of filled cells that look onto empty ones: 20 bytes a
// vertex (position; face, openness, jitter; colour) and six indices a quad.
function mascotMesh(o, d, cells, palette) {
  const [dx, dy, dz] = d;
  // A copy with a border of empty cells: every neighbour is one lookup.
  const py = dz + 2;
  const px = (dy + 2) * py;
  const pad = new Uint8Array((dx + 2) * px);
  for (let x = 0; x < dx; x++) for (let y = 0; y < dy; y++) {
    const from = x * dy * dz + y * dz;
    pad.set(cells.subarray(from, from + dz), (x + 1) * px + (y + 1) * py + 1);
  }
  const step = (a) => a[0] * px + a[1] * py + a[2];
  const faces = MASCOT_FACES.map((f) => ({ ...f, sn: step(f.n), su: step(f.u), sv: step(f.v) }));
  let quads = 0;
  for (let x = 0; x < dx; x++) for (let y = 0; y < dy; y++) for (let z = 0; z < dz; z++) {
    const at = (x + 1) * px + (y + 1) * py + z + 1;
    if (!pad[at]) continue;
    for (const f of faces) if (!pad[at + f.sn]) quads++;
  }
  const bytes = new ArrayBuffer(quads * 4 * 20);
  const fv = new Float32Array(bytes);
  const bv = new Uint8Array(bytes);
  const index = new Uint32Array(quads * 6);
  let q = 0;
  const open = [0, 0, 0, 0];
  for (let x = 0; x < dx; x++) for (let y = 0; y < dy; y++) for (let z = 0; z < dz; z++) {
    const at = (x + 1) * px + (y + 1) * py + z + 1;
    const value = pad[at];
    if (!value) continue;
    const color = palette[value] || [255, 0, 255];
    const jitter = (Math.imul(x, 73856093) ^ Math.imul(y, 19349663) ^ Math.imul(z, 83492791)) & 255;
    for (let face = 0; face < 6; face++) {
      const { n, u, v, sn, su, sv } = faces[face];
      const front = at + sn;
      if (pad[front]) continue;
      const bx = x + (n[0] > 0 ? 1 : 0);
      const by = y + (n[1] > 0 ? 1 : 0);
      const bz = z + (n[2] > 0 ? 1 : 0);
      for (let k = 0; k < 4; k++) {
        const du = k === 1 || k === 2 ? 1 : 0;
        const dv = k === 2 || k === 3 ? 1 : 0;
        const ou = du ? su : -su;
        const ov = dv ? sv : -sv;
        const s1 = pad[front + ou] ? 1 : 0;
        const s2 = pad[front + ov] ? 1 : 0;
        const c = pad[front + ou + ov] ? 1 : 0;
        open[k] = s1 && s2 ? 0 : 3 - (s1 + s2 + c);
        const vert = q * 4 + k;
        fv[vert * 5] = o[0] + bx + du * u[0] + dv * v[0];
        fv[vert * 5 + 1] = o[1] + by + du * u[1] + dv * v[1];
        fv[vert * 5 + 2] = o[2] + bz + du * u[2] + dv * v[2];
        const b = vert * 20;
        bv[b + 12] = face;
        bv[b + 13] = open[k];
        bv[b + 14] = jitter;
        bv[b + 16] = color[0];
        bv[b + 17] = color[1];
        bv[b + 18] = color[2];
      }
      // Split along the diagonal between the darker corners.
      const order = open[0] + open[2] > open[1] + open[3] ? [1, 2, 3, 1, 3, 0] : [0, 1, 2, 0, 2, 3];
      for (let i = 0; i < 6; i++) index[q * 6 + i] = q * 4 + order[i];
      q++;
    }
  }
  return { bytes, index };
}

// Column-major 4 × 4 matrices.
function mascotMul(a, b) {
  const r = new Float32Array(16);
  for (let c = 0; c < 4; c++) for (let rw = 0; rw < 4; rw++) {
    let s = 0;
    for (let k = 0; k < 4; k++) s += a[k * 4 + rw] * b[c * 4 + k];
    r[c * 4 + rw] = s;
  }
  return r;
}

function mascotTranslate(x, y, z) {
  return new Float32Array([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, x, y, z, 1]);
}

function mascotRotY(a) {
  const c = Math.cos(a);
  const s = Math.sin(a);
  return new Float32Array([c, 0, -s, 0, 0, 1, 0, 0, s, 0, c, 0, 0, 0, 0, 1]);
}

function mascotRotX(a) {
  const c = Math.cos(a);
  const s = Math.sin(a);
  return new Float32Array([1, 0, 0, 0, 0, c, s, 0, 0, -s, c, 0, 0, 0, 0, 1]);
}

function mascotPerspective(fovy, aspect, near, far) {
  const f = 1 / Math.tan(fovy / 2);
  return new Float32Array([f / aspect, 0, 0, 0, 0, f, 0, 0, 0, 0, (far + near) / (near - far), -1, 0, 0, (2 * far * near) / (near - far), 0]);
}

// The heights of the talking bars at `now`, stepped every 85 ms.
function mascotTalk(base, now) {
  const t = (Math.floor(now / 85) * 85) / 1000;
  return base.map((b, i) => {
    const k = 0.5 + 0.5 * Math.sin(9 * t + 1.7 * i) * Math.cos(5.3 * t + 0.9 * i);
    return Math.max(2, Math.round(b * (0.35 + 0.95 * k)));
  });
}

function drawMascot(stage, canvas, options = {}) {
  const M = window.MASCOT;
  if (!M || !canvas || typeof canvas.getContext !== "function") return null;
  const gl = canvas.getContext("webgl2", { antialias: true, alpha: true, premultipliedAlpha: true, powerPreference: "low-power" });
  if (!gl) return null;

  const DEG = Math.PI / 180;
  const TURN = 2 * Math.PI;
  const PITCH_MIN = -6 * DEG;
  const PITCH_MAX = 48 * DEG;
  const BASE_PITCH = 7 * DEG;
  const restYaw = (Number(options.yaw) || 0) * DEG;
  const reduced = window.matchMedia("(prefers-reduced-motion: reduce)");
  const darkScheme = window.matchMedia("(prefers-color-scheme: dark)");

  function program(vs, fs) {
    const p = gl.createProgram();
    for (const [type, src] of [[gl.VERTEX_SHADER, vs], [gl.FRAGMENT_SHADER, fs]]) {
      const s = gl.createShader(type);
      gl.shaderSource(s, src);
      gl.compileShader(s);
      if (!gl.getShaderParameter(s, gl.COMPILE_STATUS)) throw new Error("mascot shader: " + gl.getShaderInfoLog(s));
      gl.attachShader(p, s);
    }
    gl.linkProgram(p);
    if (!gl.getProgramParameter(p, gl.LINK_STATUS)) throw new Error("mascot program: " + gl.getProgramInfoLog(p));
    const u = {};
    const n = gl.getProgramParameter(p, gl.ACTIVE_UNIFORMS);
    for (let i = 0; i < n; i++) {
      const name = gl.getActiveUniform(p, i).name;
      u[name] = gl.getUniformLocation(p, name);
    }
    return { p, u };
  }

  function meshBuffers(mesh, usage, old) {
    const vao = old ? old.vao : gl.createVertexArray();
    const vb = old ? old.vb : gl.createBuffer();
    const ib = old ? old.ib : gl.createBuffer();
    gl.bindVertexArray(vao);
    gl.bindBuffer(gl.ARRAY_BUFFER, vb);
    gl.bufferData(gl.ARRAY_BUFFER, mesh.bytes, usage);
    gl.bindBuffer(gl.ELEMENT_ARRAY_BUFFER, ib);
    gl.bufferData(gl.ELEMENT_ARRAY_BUFFER, mesh.index, usage);
    if (!old) {
      gl.enableVertexAttribArray(0);
      gl.vertexAttribPointer(0, 3, gl.FLOAT, false, 20, 0);
      gl.enableVertexAttribArray(1);
      gl.vertexAttribPointer(1, 4, gl.UNSIGNED_BYTE, false, 20, 12);
      gl.enableVertexAttribArray(2);
      gl.vertexAttribPointer(2, 4, gl.UNSIGNED_BYTE, true, 20, 16);
    }
    gl.bindVertexArray(null);
    return { vao, vb, ib, count: mesh.index.length };
  }

  const chunk = {};
  for (const k of ["bird", "props", "bubble"]) chunk[k] = { ...M.chunks[k], cells: mascotCells(M.chunks[k]) };
  const bird = meshBuffers(mascotMesh(chunk.bird.o, chunk.bird.d, chunk.bird.cells, M.palette), gl.STATIC_DRAW);
  const props = meshBuffers(mascotMesh(chunk.props.o, chunk.props.d, chunk.props.cells, M.palette), gl.STATIC_DRAW);
  let bubble = null;
  let barsNow = null;

  // The bubble with its bars stamped in at these heights, meshed again only
  // when they change.
  function setBars(heights) {
    if (barsNow && heights.length === barsNow.length && heights.every((h, i) => h === barsNow[i])) return;
    const b = M.bars;
    const c = chunk.bubble;
    const [dx, dy, dz] = c.d;
    const cells = c.cells.slice();
    heights.forEach((h, i) => {
      const y0 = Math.round(b.yc - h / 2) - c.o[1];
      for (let x = b.x0[i] - c.o[0]; x < b.x0[i] - c.o[0] + b.w; x++) {
        for (let y = y0; y < y0 + h; y++) {
          for (let z = b.z0 - c.o[2]; z < b.z1 - c.o[2]; z++) {
            if (x >= 0 && y >= 0 && z >= 0 && x < dx && y < dy && z < dz) cells[x * dy * dz + y * dz + z] = b.colors[i];
          }
        }
      }
    });
    bubble = meshBuffers(mascotMesh(c.o, c.d, cells, M.palette), gl.DYNAMIC_DRAW, bubble);
    barsNow = heights.slice();
  }
  setBars(M.bars.base);

  const ground = { vao: gl.createVertexArray(), vb: gl.createBuffer() };
  gl.bindVertexArray(ground.vao);
  gl.bindBuffer(gl.ARRAY_BUFFER, ground.vb);
  gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-90, -70, 110, -70, 110, 70, -90, -70, 110, 70, -90, 70]), gl.STATIC_DRAW);
  gl.enableVertexAttribArray(0);
  gl.vertexAttribPointer(0, 2, gl.FLOAT, false, 8, 0);
  gl.bindVertexArray(null);

  const voxels = program(MASCOT_VOXEL_VS, MASCOT_VOXEL_FS);
  const shadow = program(MASCOT_SHADOW_VS, MASCOT_SHADOW_FS);

  // The animation state.
  const s = {
    introAngle: 0, introStart: null, introDone: reduced.matches,
    dragYaw: 0, dragPitch: 0, fling: 0,
    glanceYaw: 0, glancePitch: 0, targetYaw: 0, targetPitch: 0,
    dragging: false, lastTouch: 0, hopStart: null, hop: 0, talkUntil: 0,
  };
  let shown = false;
  let running = false;
  let last = 0;
  let drag = null;
  let homeTimer = 0;
  let introTimer = 0;
  let observer = null;

  function draw() {
    const w = canvas.width;
    const h = canvas.height;
    gl.viewport(0, 0, w, h);
    gl.clearColor(0, 0, 0, 0);
    gl.clear(gl.COLOR_BUFFER_BIT | gl.DEPTH_BUFFER_BIT);
    const aspect = w / Math.max(1, h);
    const dist = Math.max(70 * 1.08, (M.rxz * 1.07) / aspect) / Math.tan(12 * DEG);
    const proj = mascotPerspective(24 * DEG, aspect, 0.35 * dist, 2.4 * dist);
    const yaw = s.introAngle + s.dragYaw + s.glanceYaw + restYaw;
    const pitch = Math.min(PITCH_MAX, Math.max(PITCH_MIN, BASE_PITCH + s.dragPitch + s.glancePitch));
    let view = mascotTranslate(-M.pivot[0], -M.pivot[1], -M.pivot[2]);
    view = mascotMul(mascotRotY(yaw), view);
    view = mascotMul(mascotRotX(pitch), view);
    view = mascotMul(mascotTranslate(0, -2, -dist), view);

    gl.disable(gl.DEPTH_TEST);
    gl.disable(gl.CULL_FACE);
    gl.enable(gl.BLEND);
    gl.blendFunc(gl.ONE, gl.ONE_MINUS_SRC_ALPHA);
    gl.useProgram(shadow.p);
    gl.uniformMatrix4fv(shadow.u.uProj, false, proj);
    gl.uniformMatrix4fv(shadow.u.uView, false, view);
    gl.uniform4fv(shadow.u.uGround, M.ground);
    gl.uniform4fv(shadow.u.uColor, darkScheme.matches ? [0.01, 0.03, 0.09, 0.55] : [0.22, 0.36, 0.64, 0.36]);
    gl.uniform1f(shadow.u.uStrength, 1 - s.hop / 16);
    gl.bindVertexArray(ground.vao);
    gl.drawArrays(gl.TRIANGLES, 0, 6);

    gl.disable(gl.BLEND);
    gl.enable(gl.DEPTH_TEST);
    gl.enable(gl.CULL_FACE);
    gl.cullFace(gl.BACK);
    gl.useProgram(voxels.p);
    gl.uniformMatrix4fv(voxels.u.uProj, false, proj);
    gl.uniformMatrix4fv(voxels.u.uView, false, view);
    for (const [mesh, jitter, lift] of [[props, 0.05, 0], [bubble, 0.025, 0], [bird, 0.11, s.hop]]) {
      gl.uniform3f(voxels.u.uOffset, 0, lift, 0);
      gl.uniform1f(voxels.u.uJitter, jitter);
      gl.bindVertexArray(mesh.vao);
      gl.drawElements(gl.TRIANGLES, mesh.count, gl.UNSIGNED_INT, 0);
    }
    gl.bindVertexArray(null);
  }

  const homeYaw = () => Math.round(s.dragYaw / TURN) * TURN;
  const offHome = () => Math.abs(s.dragYaw - homeYaw()) > 0.0005 || Math.abs(s.dragPitch) > 0.0005;
  const ease = (p) => (p < 0.5 ? 4 * p * p * p : 1 - Math.pow(2 - 2 * p, 3) / 2);

  function tick(now) {
    if (!shown) {
      running = false;
      return;
    }
    const dt = Math.min(0.05, Math.max(0, (now - last) / 1000));
    last = now;
    let moving = false;
    let introTurning = false;
    if (!s.introDone && s.introStart != null) {
      const p = (now - s.introStart) / 3800;
      if (p >= 1) {
        s.introAngle = 0;
        s.introDone = true;
        s.talkUntil = Math.max(s.talkUntil, now + 250);
      } else {
        s.introAngle = TURN * ease(Math.max(0, p));
        introTurning = true;
        moving = true;
      }
    }
    const g = 1 - Math.exp(-5 * dt);
    s.glanceYaw += (s.targetYaw - s.glanceYaw) * g;
    s.glancePitch += (s.targetPitch - s.glancePitch) * g;
    if (Math.abs(s.targetYaw - s.glanceYaw) > 0.0001 || Math.abs(s.targetPitch - s.glancePitch) > 0.0001) moving = true;
    if (!s.dragging) {
      if (Math.abs(s.fling) > 0.02) {
        s.dragYaw += s.fling * dt;
        s.fling *= Math.exp(-3.2 * dt);
        moving = true;
      } else {
        s.fling = 0;
      }
      if (offHome()) {
        const wait = s.lastTouch + 4500 - performance.now();
        if (wait < 0) {
          const k = 1 - Math.exp(-2.2 * dt);
          const home = homeYaw();
          s.dragYaw += (home - s.dragYaw) * k;
          s.dragPitch += (0 - s.dragPitch) * k;
          if (Math.abs(home - s.dragYaw) < 0.0005 && Math.abs(s.dragPitch) < 0.0005) {
            s.dragYaw = home;
            s.dragPitch = 0;
          } else {
            moving = true;
          }
        } else {
          // The wait draws nothing: a timer wakes the loop when it ends.
          clearTimeout(homeTimer);
          homeTimer = setTimeout(wake, wait + 1);
        }
      }
    }
    const talking = introTurning || now < s.talkUntil;
    setBars(talking ? mascotTalk(M.bars.base, now) : M.bars.base);
    if (talking) moving = true;
    if (s.hopStart != null) {
      const t = (now - s.hopStart) / 520;
      if (t >= 1) {
        s.hopStart = null;
        s.hop = 0;
      } else {
        s.hop = 7 * Math.sin(Math.PI * Math.max(0, t)) * (1 - 0.25 * t);
      }
      moving = true;
    }
    draw();
    if (moving) requestAnimationFrame(tick);
    else running = false;
  }

  function wake() {
    if (!shown || running) return;
    running = true;
    last = performance.now();
    requestAnimationFrame(tick);
  }

  function touch() {
    s.lastTouch = performance.now();
    wake();
  }

  function endIntro() {
    clearTimeout(introTimer);
    s.introDone = true;
    s.introAngle = 0;
  }

  function chirp() {
    if (reduced.matches) return;
    const now = performance.now();
    s.hopStart = now;
    s.talkUntil = now + 1400;
    wake();
  }

  const clampPitch = (p) => Math.min(PITCH_MAX - BASE_PITCH - s.glancePitch, Math.max(PITCH_MIN - BASE_PITCH - s.glancePitch, p));

  function size() {
    const r = stage.getBoundingClientRect();
    const dpr = Math.min(2, window.devicePixelRatio || 1);
    const w = Math.max(1, Math.round(r.width * dpr));
    const h = Math.max(1, Math.round(r.height * dpr));
    if (canvas.width !== w) canvas.width = w;
    if (canvas.height !== h) canvas.height = h;
    wake();
  }

  canvas.addEventListener("pointerdown", (e) => {
    if (e.button !== 0) return;
    s.dragging = true;
    s.fling = 0;
    endIntro();
    drag = { x: e.clientX, y: e.clientY, moved: 0, at: performance.now(), first: true };
    try {
      canvas.setPointerCapture(e.pointerId);
    } catch (err) {
      // A pointer that is gone already ends the drag by itself.
    }
    touch();
  });
  canvas.addEventListener("pointermove", (e) => {
    if (!s.dragging || !drag) return;
    const dx = e.clientX - drag.x;
    const dy = e.clientY - drag.y;
    const now = performance.now();
    const secs = drag.first ? 0.016 : Math.max(0.008, (now - drag.at) / 1000);
    s.dragYaw += 0.0105 * dx;
    s.dragPitch = clampPitch(s.dragPitch + 0.006 * dy);
    s.fling = 0.6 * s.fling + 0.4 * ((0.0105 * dx) / secs);
    drag = { x: e.clientX, y: e.clientY, moved: drag.moved + Math.abs(dx) + Math.abs(dy), at: now, first: false };
    touch();
  });
  canvas.addEventListener("pointerup", () => {
    if (!s.dragging) return;
    s.dragging = false;
    if (!drag || drag.moved < 6) {
      s.fling = 0;
      chirp();
    } else {
      s.fling = Math.max(-6, Math.min(6, s.fling));
    }
    drag = null;
    touch();
  });
  canvas.addEventListener("pointercancel", () => {
    s.dragging = false;
    drag = null;
    touch();
  });
  canvas.addEventListener("keydown", (e) => {
    const k = e.key;
    if (k === "ArrowLeft" || k === "ArrowRight") s.dragYaw += (k === "ArrowLeft" ? -15 : 15) * DEG;
    else if (k === "ArrowUp" || k === "ArrowDown") s.dragPitch = clampPitch(s.dragPitch + (k === "ArrowUp" ? -6 : 6) * DEG);
    else if (k === "Home") {
      s.dragYaw = homeYaw();
      s.dragPitch = 0;
    } else if (k === "Enter" || k === " ") chirp();
    else return;
    e.preventDefault();
    e.stopPropagation();
    endIntro();
    touch();
  });

  function glance(e) {
    if (!shown || s.dragging || reduced.matches) return;
    const r = stage.getBoundingClientRect();
    const clamp = (x) => Math.max(-1, Math.min(1, x));
    s.targetYaw = clamp((e.clientX - (r.left + r.width / 2)) / (window.innerWidth / 2)) * 20 * DEG;
    s.targetPitch = clamp((e.clientY - (r.top + r.height / 2)) / (window.innerHeight / 2)) * 7 * DEG;
    wake();
  }
  function away() {
    s.targetYaw = 0;
    s.targetPitch = 0;
    wake();
  }
  darkScheme.addEventListener("change", wake);

  function show() {
    if (shown) return;
    shown = true;
    if (typeof ResizeObserver === "function") {
      observer = new ResizeObserver(size);
      observer.observe(stage);
    }
    window.addEventListener("mousemove", glance);
    document.documentElement.addEventListener("mouseleave", away);
    size();
    draw();
    if (!s.introDone && s.introStart == null) {
      clearTimeout(introTimer);
      introTimer = setTimeout(() => {
        if (shown && !s.introDone && s.introStart == null) {
          s.introStart = performance.now();
          wake();
        }
      }, 350);
    }
    wake();
  }

  function hide() {
    if (observer) observer.disconnect();
    observer = null;
    window.removeEventListener("mousemove", glance);
    document.documentElement.removeEventListener("mouseleave", away);
    clearTimeout(introTimer);
    clearTimeout(homeTimer);
    if (s.introStart != null) s.introDone = true;
    Object.assign(s, {
      introAngle: 0, dragYaw: 0, dragPitch: 0, fling: 0, glanceYaw: 0, glancePitch: 0,
      targetYaw: 0, targetPitch: 0, dragging: false, hopStart: null, hop: 0, talkUntil: 0,
    });
    drag = null;
    setBars(M.bars.base);
    draw();
    shown = false;
  }

  return { show, hide };
}
