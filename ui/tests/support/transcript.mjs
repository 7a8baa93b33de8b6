// A finished transcript with speakers, opened from the recent list: the
// fixture of the speakers' and the saving tests. Its sentences are those the
// records script records/saving.jsonl hands to text_of, so the texts the
// page gets back are the native writers' own.
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { openPage, ok } from "./page.mjs";

const HERE = path.dirname(fileURLToPath(import.meta.url));

// The text_of calls of the records script: [{args, save}].
export const TEXT_OF = fs.readFileSync(path.join(HERE, "..", "records", "saving.jsonl"), "utf8")
  .split("\n").filter(Boolean).map((line) => JSON.parse(line));

export const BASE = TEXT_OF[0].args;

const copy = (v) => JSON.parse(JSON.stringify(v));

// The recent list's item and open_recent's answer for the fixture; change
// edits the transcript before it is handed out.
export function transcriptOf(change = () => {}) {
  const t = {
    id: "7",
    path: "/home/u/talks/" + BASE.name,
    name: BASE.name,
    duration: BASE.duration,
    finished: Math.floor(Date.now() / 1000),
    took: 3,
    transcribed: 2.5,
    model: BASE.model,
    fps: 0,
    size: 384044,
    modified: 1765000000,
    peaks: Array.from({ length: 2400 }, (_, i) => 120 + Math.round(100 * Math.abs(Math.sin(i / 37)))),
    segments: copy(BASE.segments),
    names: copy(BASE.names),
    stretches: [
      { start: 0, end: 2, speaker: 1 },
      { start: 2, end: 4, speaker: 2 },
      { start: 4, end: 9, speaker: 1 },
      { start: 9, end: 12, speaker: 5 },
    ],
    diarizer: BASE.diarizer,
    audio: "/cache/audio/7.wav",
  };
  change(t);
  return t;
}

export function itemOf(t) {
  const keys = ["id", "path", "name", "duration", "finished", "took", "transcribed", "model", "fps", "size", "modified"];
  return Object.fromEntries(keys.map((k) => [k, t[k]]));
}

// A quiet 16 kHz mono WAV of the given length, as the playback cache keeps.
export function wav(seconds) {
  const n = Math.round(seconds * 16000);
  const b = Buffer.alloc(44 + n * 2);
  b.write("RIFF", 0);
  b.writeUInt32LE(36 + n * 2, 4);
  b.write("WAVEfmt ", 8);
  b.writeUInt32LE(16, 16);
  b.writeUInt16LE(1, 20);
  b.writeUInt16LE(1, 22);
  b.writeUInt32LE(16000, 24);
  b.writeUInt32LE(32000, 28);
  b.writeUInt16LE(2, 32);
  b.writeUInt16LE(16, 34);
  b.write("data", 36);
  b.writeUInt32LE(n * 2, 40);
  for (let i = 0; i < n; i++) b.writeInt16LE(Math.round(300 * Math.sin(i / 9)), 44 + i * 2);
  return b;
}

// Opens the page on the ready screen with the transcript on the recent list,
// then opens it as a user does.
export async function openTranscript(browser, { status, transcript, answers = {}, ...rest }) {
  const extra = transcript.audio ? { ["/files/" + transcript.audio]: { type: "audio/wav", body: wav(transcript.duration) } } : {};
  const app = await openPage(browser, {
    ...rest,
    extra,
    answers: {
      status: ok(status),
      recent_list: ok([itemOf(transcript)]),
      open_recent: ok(transcript),
      set_speakers: ok(null),
      set_prefs: ok(null),
      ...answers,
    },
  });
  await app.started();
  await app.page.click(`[data-recent="${transcript.id}"]`);
  await app.page.waitForSelector("#work:not([hidden]) .sv-seg");
  return app;
}

// The toast as a user reads it, once it shows.
export async function toastText(app) {
  await app.page.waitForFunction(() => !document.getElementById("toast").hidden);
  return (await app.page.innerText("#toast .sv-toast-text")).trim();
}

// Back to the start screen, and the transcript opened again from the recent
// list as it is stored: a fresh start for the next case on the same page.
// Closing the file lets its playback copy go, which the browser reports as
// an aborted request: that one is the test's doing.
export async function reopen(app, id = "7") {
  await app.page.click("#back");
  await app.page.click(`[data-recent="${id}"]`);
  await app.page.waitForSelector("#work:not([hidden]) .sv-seg");
  await app.takeErrors(/^request failed: .*\/files\/.*\.wav$/);
}
