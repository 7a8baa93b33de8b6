// A file transcribed on the page, for the tests of the file screen: the
// application is opened with one media file, its transcription is answered
// with job events shaped as the native harness writes them, and its playback
// copy is a tone the test writes as a 16 kHz WAV.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { openPage, record, ok } from "./page.mjs";

// A 16-bit mono PCM WAV of a tone, loud in every other second, so that the
// outline has pauses.
export function toneWav(seconds, rate = 16000) {
  const n = Math.round(seconds * rate);
  const b = Buffer.alloc(44 + n * 2);
  b.write("RIFF", 0);
  b.writeUInt32LE(36 + n * 2, 4);
  b.write("WAVEfmt ", 8);
  b.writeUInt32LE(16, 16);
  b.writeUInt16LE(1, 20);
  b.writeUInt16LE(1, 22);
  b.writeUInt32LE(rate, 24);
  b.writeUInt32LE(rate * 2, 28);
  b.writeUInt16LE(2, 32);
  b.writeUInt16LE(16, 34);
  b.write("data", 36);
  b.writeUInt32LE(n * 2, 40);
  for (let i = 0; i < n; i++) {
    const loud = Math.floor(i / rate) % 2 === 0 ? 9000 : 1500;
    b.writeInt16LE(Math.round(loud * Math.sin((2 * Math.PI * 440 * i) / rate)), 44 + i * 2);
  }
  return b;
}

// A folder the page's server shows under /files/, holding talk.wav.
export function mediaFolder(seconds = 8) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "sorvat-page-"));
  fs.writeFileSync(path.join(dir, "talk.wav"), toneWav(seconds));
  return dir;
}

// A job event with every field the application writes, at the values it
// writes when a step sets nothing else (taken from a recorded event).
export function jobEvent(fields) {
  const recorded = record("events-transcribe-missing").find((e) => e.event === "job").payload;
  const blank = {
    ...recorded,
    done: 0, eta: 0, duration: 0, segments: [], peaks: [], audio: null, fps: 0, speakers: false,
    took: 0, transcribed: 0, model: "", recent: null, stretches: [], diarizer: "", problem: null,
  };
  return { ...blank, ...fields };
}

// Sentences of evenly timed words: each text's words a fixed step apart.
export function sentences(texts, { start = 0, step = 0.4, gap = 0.6, speakers = null } = {}) {
  let t = start;
  return texts.map((text, i) => {
    const words = text.split(" ").map((w) => {
      const word = { start: +t.toFixed(3), end: +(t + step * 0.8).toFixed(3), text: w };
      t += step;
      return word;
    });
    const seg = { start: words[0].start, end: words[words.length - 1].end, text, words };
    if (speakers) seg.speaker = speakers[i];
    t += gap;
    return seg;
  });
}

// An outline of 2400 levels that rises and falls.
export function outline() {
  return Array.from({ length: 2400 }, (_, i) => Math.round(150 + 100 * Math.sin(i / 40)));
}

// Hands `file` to the started page as opened from the system, holds its
// transcription, and sends its first events: read, then transcribed with
// `first` (more of that event: its length, outline, ...). The job's id.
export async function startTranscribing(app, file, first) {
  // Opened once the page is up, so that the test holds the transcription
  // before it is asked for.
  await app.hold("transcribe");
  await app.emit("open", [file]);
  await app.page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === "transcribe"));
  const [{ id }] = await app.heldCalls("transcribe");
  await app.emit("job", jobEvent({ id, step: "reading", eta: -1 }));
  await app.emit("job", jobEvent({ id, step: "transcribing", eta: -1, ...first }));
  return id;
}

// Opens the page with a finished transcription of /talks/talk.wav on the
// file screen (beside the side's column at the default width). opts: segments, duration, fps, status (a Status record),
// width, height, answers (more answers), media (a folder for /files/).
export async function openFinished(browser, opts = {}) {
  const {
    segments,
    duration = 12,
    fps = 0,
    status = record("status-ready"),
    answers = {},
    media = mediaFolder(Math.min(duration, 12)),
    width = 1000,
    height = 800,
  } = opts;
  const file = "/talks/talk.wav";
  const app = await openPage(browser, {
    width,
    height,
    files: media,
    answers: {
      status: ok(status),
      existing: ok([file]),
      set_prefs: ok(null),
      recent_list: ok([]),
      ...answers,
    },
  });
  await app.started();
  const id = await startTranscribing(app, file, { duration, peaks: outline(), audio: "talk.wav", fps });
  await app.emit("job", jobEvent({ id, step: "transcribing", done: 1, duration, segments, transcribed: 2 }));
  await app.emit("job", jobEvent({
    id, step: "done", done: 1, duration, took: 2.5, transcribed: 2, model: "parakeet-tdt-0.6b-v2", recent: "r1",
  }));
  await app.release("transcribe", ok(null));
  await app.page.waitForFunction(() => {
    const f = current();
    return !!f && f.step === "done" && !document.getElementById("work").hidden && document.querySelectorAll(".sv-seg").length > 0;
  });
  return app;
}

// The boxes in the transcript's blocks, first and last rows that are layers
// of their own in the window's engine: positioned, see-through, masked,
// transformed, filtered, contained, clipped or skipped when out of sight.
// The engine goes over every layer after each layout and each scroll, so
// that such a box in every row makes each row added, each move of the
// playhead and each scroll cost more the longer the transcript. The mouse is
// moved away first: a box lit under it is not at rest.
export async function rowLayers(page) {
  await page.mouse.move(0, 0);
  return page.evaluate(layersAmong, { css: "#transcript .sv-rows", inner: "#transcript .sv-seg" });
}

// The waveform's bars that are layers of their own with the pointer over
// the waveform, as it is for every click on it: each would be painted apart
// on every frame that moves the playhead.
export async function waveLayers(page) {
  await page.hover("#wavebtn");
  const found = await page.evaluate(layersAmong, { css: "#wave > span:not(.head)", inner: "" });
  await page.mouse.move(0, 0);
  return found;
}

// In the page: the boxes matched by `css` (each alone) and by `inner` (the
// first and last twenty, with all in them) that are layers.
function layersAmong({ css, inner }) {
  const rows = inner ? Array.from(document.querySelectorAll(inner)) : [];
  const found = [];
  const boxes = Array.from(document.querySelectorAll(css)).map((el) => [el]);
  for (const row of rows.slice(0, 20).concat(rows.slice(-20))) boxes.push([row, ...row.querySelectorAll("*")]);
  for (const els of boxes) {
    for (const el of els) {
      for (const pseudo of [null, "::before", "::after"]) {
        const cs = getComputedStyle(el, pseudo);
        if (pseudo && (cs.content === "none" || cs.display === "none")) continue;
        const odd = [["position", "static"], ["opacity", "1"], ["transform", "none"], ["filter", "none"], ["mask-image", "none"],
          ["contain", "none"], ["will-change", "auto"], ["isolation", "auto"], ["mix-blend-mode", "normal"]].filter(([k, v]) => cs.getPropertyValue(k) !== v);
        if (cs.contentVisibility !== "visible") odd.push(["content-visibility"]);
        if (cs.overflowX !== "visible" || cs.overflowY !== "visible") odd.push(["overflow"]);
        if (odd.length) found.push(`${el.getAttribute("class")}${pseudo || ""} ${odd.map(([k]) => `${k}: ${cs.getPropertyValue(k)}`).join(", ")}`);
      }
    }
  }
  return Array.from(new Set(found));
}
