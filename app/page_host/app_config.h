// The application's built-in configuration: its identity, its one window
// entry, and the shell operations the page is allowed to use.
#pragma once

#include <span>
#include <string_view>

namespace sorvat::app {

struct AppIdentity {
  std::string_view product_name;  // also the window title and the name in menus
  std::string_view version;
  std::string_view description;
  std::string_view package_name;
  std::string_view bundle_id;     // names the data and cache folders
  std::string_view scheme;        // the page's own scheme
  std::string_view origin;        // the page's origin under it
};

struct WindowEntry {
  std::string_view label;
  std::string_view page;   // path among the page files, without the leading "/"
  std::string_view title;
  double width, height;    // logical pixels
  double min_width, min_height;
  bool created_at_start;   // false: set-up creates it with its saved size
  bool visible_at_first;   // false: shown once sized
};

const AppIdentity &app_identity();
const WindowEntry &main_window_entry();

// The shell's own operations the page may call besides the application's
// commands (which need no grant). Anything else the page asks of the shell
// is refused.
struct ShellGrant {
  std::string_view name;  // "event:listen"
  std::string_view use;   // what the page needs it for
};
std::span<const ShellGrant> shell_grants();
bool shell_granted(std::string_view name);

}  // namespace sorvat::app
