// A static server of ui/ for the page tests, sending the page's content
// security policy with every answer as the window does.
import http from "node:http";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const UI = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "..");

// The window's own policy, read from the code that sends it, so the page is
// tested under exactly what the window allows.
function windowPolicy() {
  const code = fs.readFileSync(path.join(UI, "..", "app", "page_host", "page_files.cpp"), "utf8");
  const body = /content_security_policy\(\)\s*\{[^]*?return((?:\s*"(?:[^"\\]|\\.)*")+)\s*;/.exec(code);
  if (!body) throw new Error("no content_security_policy() in app/page_host/page_files.cpp");
  return Array.from(body[1].matchAll(/"((?:[^"\\]|\\.)*)"/g), (m) => m[1]).join("");
}
export const CSP = windowPolicy();

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".mjs": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".json": "application/json",
  ".woff2": "font/woff2",
  ".txt": "text/plain; charset=utf-8",
  ".wav": "audio/wav",
  ".png": "image/png",
};

// extra: path -> {type, body} served besides ui/ (pages a test makes up,
// media files); files: folder whose files are served under /files/.
export function startServer({ extra = {}, files = null } = {}) {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    const name = decodeURIComponent(url.pathname);
    const send = (status, type, body) => {
      res.writeHead(status, { "Content-Type": type, "Content-Security-Policy": CSP, "Cache-Control": "no-store" });
      res.end(body);
    };
    // No window asks for an icon; the browser does.
    if (name === "/favicon.ico") return send(204, "image/x-icon", "");
    if (extra[name]) return send(200, extra[name].type || "text/html; charset=utf-8", extra[name].body);
    let file;
    if (files && name.startsWith("/files/")) file = path.join(files, name.slice(7));
    else file = path.join(UI, name === "/" ? "index.html" : name);
    const root = files && name.startsWith("/files/") ? files : UI;
    if (!path.resolve(file).startsWith(path.resolve(root) + path.sep)) return send(403, "text/plain", "outside");
    fs.readFile(file, (err, body) => {
      if (err) return send(404, "text/plain", "not found");
      send(200, TYPES[path.extname(file)] || "application/octet-stream", body);
    });
  });
  // A test that fails half-way must not keep node waiting for its server.
  server.unref();
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      const close = () => new Promise((r) => {
        server.close(r);
        server.closeAllConnections();
      });
      resolve({ url: `http://127.0.0.1:${port}`, close });
    });
  });
}
