#include "app/page_host/app_config.h"

#include <algorithm>

#include "store/host.h"
#include "store/paths.h"

namespace sorvat::app {

const AppIdentity &app_identity() {
  static constexpr AppIdentity identity{
      .product_name = "sorvat",
      .version = store::APP_VERSION,
      .description = "sorvat: drop an audio or video file, read its transcript. On this computer.",
      .package_name = "sorvat-app",
      .bundle_id = store::BUNDLE_ID,
      .scheme = "sorvat",
      .origin = "sorvat://app",
  };
  return identity;
}

const WindowEntry &main_window_entry() {
  static constexpr WindowEntry entry{
      .label = "main",
      .page = "index.html",
      .title = "sorvat",
      .width = 680,
      .height = 800,
      .min_width = 480,
      .min_height = 480,
      .created_at_start = false,
      .visible_at_first = false,
  };
  return entry;
}

namespace {
// Exactly what the page script uses of the shell: the application's commands
// travel through the message handler and need no grant; window controls and
// dialogs are the shell's own and the page never asks for them.
constexpr ShellGrant grants[] = {
    {"event:listen", "the application's events, in emission order"},
    {"window:is-fullscreen", "whether the window is in full screen, on each resize"},
    {"webview:drag-drop", "files dragged onto the page: enter, over, drop and leave with paths"},
    {"path:convert-file-src", "the playback URL of a playback copy"},
};
}  // namespace

std::span<const ShellGrant> shell_grants() { return grants; }

bool shell_granted(std::string_view name) {
  return std::ranges::any_of(grants, [&](const ShellGrant &g) { return g.name == name; });
}

}  // namespace sorvat::app
