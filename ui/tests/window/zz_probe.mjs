import path from "node:path";
import * as S from "./session.mjs";
const [BIN_ARG] = S.args();
const BIN = path.resolve(BIN_ARG);
if (!S.inside()) S.relaunch(import.meta.url, [BIN], 10 * 60);
const world = S.benchWorld(BIN, false);
const d = await S.benchWindow(BIN);
try {
  await d.js(`window.__c = []; document.addEventListener("click", () => { const t0 = performance.now();
    requestAnimationFrame(() => setTimeout(() => window.__c.push(performance.now() - t0), 0)); }, true);
    window.__r = []; document.addEventListener("pointerdown", () => { const t0 = performance.now();
    requestAnimationFrame(() => setTimeout(() => window.__r.push(performance.now() - t0), 0)); }, true); return 1;`);
  const wh = await d.js("return [innerWidth, innerHeight];"); console.log(wh);
  for (let n = 0; n < 10; n++) {
    await d.wd("POST", d.s("/actions"), { actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" },
      actions: [{ type: "pointerMove", x: Math.floor(wh[0]/2) + n, y: Math.floor(wh[1]/2), origin: "viewport" }, { type: "pointerDown", button: 0 }, { type: "pointerUp", button: 0 }] }] });
    await S.sleep(300);
  }
  console.log(JSON.stringify(await d.js("return [window.__c, window.__r];")));
} finally { await d.close(); }
