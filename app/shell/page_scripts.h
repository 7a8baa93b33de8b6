// The scripts the window puts on every page before the page's own, and the
// small rules of the bridge between them and the native side.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sorvat::app::shell {

// The app scheme the page is served from, and the page's address.
inline constexpr std::string_view kScheme = "sorvat";
inline constexpr std::string_view kOrigin = "sorvat://app";
inline constexpr std::string_view kPageUri = "sorvat://app/index.html";

// The script message channels the bridge posts to.
inline constexpr const char *kInvokeChannel = "sv_invoke";
inline constexpr const char *kWindowChannel = "sv_window";

// "window.SV_STRINGS = <catalog>;"
std::string strings_script(std::string_view catalog);

// The bridge, `window.__SV_BRIDGE`. `audio_folder` is the playback cache
// folder as the page names paths, `audio_prefix` the playback server's
// address for a name in it (both empty when there is none).
std::string bridge_script(std::string_view audio_folder, std::string_view audio_prefix);

// The script that hands a batch of events to the page, in order. An event
// whose name is empty goes to the drag-and-drop handlers.
std::string delivery_script(const std::vector<std::pair<std::string, std::string>> &events);

// Event names are letters, digits, '-', '/', ':' and '_', never empty.
bool valid_event_name(std::string_view name);

// A case-blind file pattern for an extension: "mp3" -> "*.[mM][pP]3".
std::string extension_pattern(std::string_view extension);

// The page's path of a served address: "sorvat://app/x/y.js?q" -> "/x/y.js";
// empty when the address is not the page's origin.
std::string page_path_of(std::string_view uri);

// The one answer envelope the bridge unwraps: {"ok":..,"value":..}.
std::string reply_envelope(bool ok, std::string_view json);

}  // namespace sorvat::app::shell
