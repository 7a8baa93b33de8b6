// Links the page hands over, opened in the user's browser, and the window's
// own menu.
#include "app/commands/commands.h"
#include "app/commands/launch.h"
#include "sorvat_text.h"

namespace sorvat::app {

namespace {

// Unicode White_Space and the C0/C1 controls, by code point.
bool refused_code_point(uint32_t cp) {
  if (cp <= 0x20 || (cp >= 0x7F && cp <= 0xA0)) return true;  // controls, space, U+0085, U+00A0
  switch (cp) {
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000: return true;
    default: return cp >= 0x2000 && cp <= 0x200A;
  }
}

// A byte of no valid sequence counts as itself (the page's texts are valid
// UTF-8; this only has to see every space and control).
bool holds_space_or_control(std::string_view url) {
  for (size_t at = 0; at < url.size();) {
    uint32_t cp = static_cast<unsigned char>(url[at]);
    size_t n = text::sequence_at(url, at, &cp);
    if (refused_code_point(cp)) return true;
    at += n ? n : 1;
  }
  return false;
}

}  // namespace

bool acceptable_web_address(std::string_view url) {
  return url.size() >= 8 && url.starts_with("https://") && !holds_space_or_control(url);
}

Outcome open_link_command(CommandCall &call) {
  std::string url = call.args.text("url");
  if (!acceptable_web_address(url)) return unexpected_problem("Not a web address: " + url);
  // The address begins with "https://", so the opener never takes it for an
  // option.
  if (auto error = start_detached("xdg-open", {url})) return with_detail(Problem{.key = "link.failed", .args = {}, .detail = {}}, *error);
  return json_null();
}

Outcome window_menu_command(CommandCall &call) {
  if (!call.from_window) {
    throw ArgRefusal("window_menu can only be called from a page shown in a window of its own");
  }
  (void)call.args.boolean("atCursor");
  return json_null();
}

}  // namespace sorvat::app
