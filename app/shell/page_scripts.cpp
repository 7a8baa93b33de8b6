/*
 * Builds the text of the scripts the window injects into the page and the rules the native side
 * applies to what crosses the bridge. `bridge_script` fills the placeholders of one script
 * template. That script defines `window.__sv_deliver`, which the output of `delivery_script` calls
 * with queued events. Its `envelope` function unwraps the text `reply_envelope` makes, which
 * arrives as the error of a rejected `postMessage`. The remaining helpers check event names, build
 * case-blind file patterns and map served addresses to page paths.
 */
#include "app/shell/page_scripts.h"

#include <cctype>

#include "sorvat_text.h"

namespace sorvat::app::shell {

namespace {

// A template whose %NAME% placeholders `bridge_script` fills. The `__SV_BRIDGE` check makes a
// second injection into the same page do nothing. `post` treats a fulfilled `postMessage` as an
// error because every real answer arrives as rejection text. `deliver` skips payloads that fail to
// parse. It copies each handler set before looping, so handlers removed during delivery do not
// disturb the loop, and `run` logs a handler's exception so the rest still run. The mousedown
// listener uses the capture phase and ignores anything but a single primary-button press.
constexpr std::string_view kBridge = R"JS((() => {
  "use strict";
  if (window.__SV_BRIDGE) return;
  const channels = window.webkit.messageHandlers;
  // The window answers every message with its envelope as the text of the
  // reply's error ({"ok":..,"value":..}); a rejection that carries none is
  // the engine's own and passes on as it is.
  const envelope = (e) => {
    const text = typeof e === "string" ? e : e && typeof e.message === "string" ? e.message : null;
    if (text === null || !text.startsWith('{"ok":')) throw e;
    const answer = JSON.parse(text);
    if (answer.ok) return answer.value;
    throw answer.value;
  };
  const post = (channel, body) => channels[channel].postMessage(body).then(
    () => { throw new Error("the window gave no answer"); }, envelope);
  const listeners = new Map();
  const dragHandlers = new Set();
  const run = (handler, value) => {
    try { handler(value); } catch (e) { console.error(e); }
  };
  const deliver = (batch) => {
    for (const [event, text] of batch) {
      let payload;
      try { payload = JSON.parse(text); } catch (e) { continue; }
      if (event === "") {
        for (const h of [...dragHandlers]) run(h, payload);
      } else {
        for (const h of [...(listeners.get(event) || [])]) run(h, { event, payload });
      }
    }
  };
  Object.defineProperty(window, "__sv_deliver", { value: deliver });
  const AUDIO_FOLDER = %AUDIO_FOLDER%;
  const AUDIO_PREFIX = %AUDIO_PREFIX%;
  const bridge = {
    invoke(cmd, args) {
      let body;
      try {
        body = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
      } catch (e) {
        return Promise.reject(String(e));
      }
      return post("%INVOKE%", body);
    },
    listen(event, handler) {
      const name = String(event);
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(handler);
      return Promise.resolve(() => { listeners.get(name).delete(handler); });
    },
    isFullscreen() {
      return post("%WINDOW%", "fullscreen");
    },
    // The page's open files as text of its own, kept by the window for as
    // long as the program runs, and given back to the page loaded again
    // after its web process ended (null before anything was kept).
    keepOpenFiles(text) {
      return post("%WINDOW%", "files:" + String(text));
    },
    openFilesKept() {
      return post("%WINDOW%", "files");
    },
    // The page changed screens: a tooltip the last one showed goes with it.
    tooltipGone() {
      return post("%WINDOW%", "tooltip");
    },
    onDragDrop(handler) {
      dragHandlers.add(handler);
      return Promise.resolve(() => { dragHandlers.delete(handler); });
    },
    convertFileSrc(path) {
      const p = String(path);
      if (!AUDIO_PREFIX || !p.startsWith(AUDIO_FOLDER + "/")) return "";
      const name = p.slice(AUDIO_FOLDER.length + 1);
      if (!name || name.includes("/")) return "";
      return AUDIO_PREFIX + encodeURIComponent(name);
    },
  };
  Object.defineProperty(window, "__SV_BRIDGE", { value: Object.freeze(bridge), enumerable: true });

  // The window shows once the page has put up its first screen (one of the
  // body's sections no longer hidden) with the typefaces it asked for, not
  // while it is still empty or its text still waits for them.
  const firstScreen = () => document.querySelector("body > section:not([hidden])");
  const drawn = () => {
    const fonts = document.fonts ? document.fonts.ready : Promise.resolve();
    fonts.catch(() => {}).then(() => post("%WINDOW%", "drawn")).catch(() => {});
  };
  document.addEventListener("DOMContentLoaded", () => {
    if (firstScreen()) return drawn();
    const watch = new MutationObserver(() => {
      if (!firstScreen()) return;
      watch.disconnect();
      drawn();
    });
    watch.observe(document.body, { subtree: true, attributes: true, attributeFilter: ["hidden"] });
  });

  // Drag regions: the bare form moves the window from the marked element
  // itself, the deep form from anywhere inside it but its controls.
  const CONTROLS = "button,a,input,select,textarea,label,summary,[contenteditable]," +
    "[tabindex]:not([tabindex^='-']),[role=button],[role=link],[role=menuitem],[role=switch]," +
    "[role=slider],[role=tab],[role=checkbox],[role=radio],[role=option],[role=textbox],[role=separator]";
  document.addEventListener("mousedown", (e) => {
    if (e.button !== 0 || e.detail > 1 || !(e.target instanceof Element)) return;
    const region = e.target.closest("[data-drag-region]");
    if (!region) return;
    if (region.getAttribute("data-drag-region") === "deep") {
      const control = e.target.closest(CONTROLS);
      if (control && region.contains(control)) return;
    } else if (e.target !== region) {
      return;
    }
    e.preventDefault();
    post("%WINDOW%", "drag").catch(() => {});
  }, true);
})();
)JS";

// The next search starts after the inserted text, so a replacement that contains `what` is never
// rescanned and cannot loop forever. For example, replacing "%A%" with "x%A%x" in "%A%" gives
// "x%A%x" and stops.
void replace_all(std::string &text, std::string_view what, std::string_view with) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

}  // namespace

// The catalog goes in verbatim, so it must already be a valid JavaScript expression; the test
// checks it byte for byte.
std::string strings_script(std::string_view catalog) {
  std::string script = "window.SV_STRINGS = ";
  script += catalog;
  script += ";";
  return script;
}

std::string bridge_script(std::string_view audio_folder, std::string_view audio_prefix) {
  std::string script(kBridge);
  // The folder is blanked when there is no prefix, so the bridge's `convertFileSrc` cannot match a
  // path and returns "" for all of them. Both values become quoted JavaScript string literals.
  replace_all(script, "%AUDIO_FOLDER%", text::json_quoted(audio_prefix.empty() ? "" : audio_folder));
  replace_all(script, "%AUDIO_PREFIX%", text::json_quoted(audio_prefix));
  // Channel names go in unquoted because the template already wraps each placeholder in quotes.
  replace_all(script, "%INVOKE%", kInvokeChannel);
  replace_all(script, "%WINDOW%", kWindowChannel);
  return script;
}

// Both name and payload are quoted as JSON strings, so the payload (itself JSON text) arrives as a
// string that `deliver` runs through `JSON.parse`. An empty batch gives
// "window.__sv_deliver([]);".
std::string delivery_script(const std::vector<std::pair<std::string, std::string>> &events) {
  std::string script = "window.__sv_deliver([";
  bool first = true;
  for (const auto &[name, payload] : events) {
    if (!first) script += ',';
    first = false;
    script += '[';
    script += text::json_quoted(name);
    script += ',';
    script += text::json_quoted(payload);
    script += ']';
  }
  script += "]);";
  return script;
}

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    // The cast to unsigned char keeps bytes above 127 from reaching `isalnum` as negative values,
    // which is undefined behaviour.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '/' && c != ':' && c != '_') return false;
  }
  return true;
}

// Each letter becomes a bracket pair of both cases. Glob metacharacters are bracketed so they
// match literally, and everything else is copied as is: "a*" becomes "*.[aA][*]".
std::string extension_pattern(std::string_view extension) {
  std::string pattern = "*.";
  for (char c : extension) {
    unsigned char u = static_cast<unsigned char>(c);
    if (std::isalpha(u)) {
      pattern += '[';
      pattern += static_cast<char>(std::tolower(u));
      pattern += static_cast<char>(std::toupper(u));
      pattern += ']';
    } else if (c == '[' || c == ']' || c == '*' || c == '?' || c == '\\') {
      pattern += '[';
      pattern += c;
      pattern += ']';
    } else {
      pattern += c;
    }
  }
  return pattern;
}

std::string page_path_of(std::string_view uri) {
  std::string origin(kOrigin);
  // A plain prefix test; the check on the next character decides whether the match ends at the
  // host.
  if (uri.substr(0, origin.size()) != origin) return "";
  uri.remove_prefix(origin.size());
  if (uri.empty()) return "/";
  if (uri[0] != '/') return "";  // "sorvat://apples/..." is another host
  // The query and fragment are cut off. With neither present, `end` is npos and the whole rest is
  // kept.
  size_t end = uri.find_first_of("?#");
  return std::string(uri.substr(0, end));
}

std::string reply_envelope(bool ok, std::string_view json) {
  // `json` is inserted unchecked and must be valid JSON. The fixed `{"ok":` start is the marker
  // the bridge's `envelope` looks for.
  std::string text = ok ? "{\"ok\":true,\"value\":" : "{\"ok\":false,\"value\":";
  text += json;
  text += '}';
  return text;
}

}  // namespace sorvat::app::shell
