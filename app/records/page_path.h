// Paths between the native side and the page. Inside, a path is its bytes;
// the page needs text: the one lossless text form of paths (`text::path_text`),
// which the page hands back unchanged, so the file is found again.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace sorvat::app {

std::string page_path_text(std::string_view bytes);
inline std::string page_path_text(const std::string &bytes) { return page_path_text(std::string_view(bytes)); }
inline std::string page_path_text(const char *bytes) { return page_path_text(std::string_view(bytes)); }
inline std::string page_path_text(const std::filesystem::path &path) { return page_path_text(std::string_view(path.native())); }
// The bytes back from the page's text.
std::string path_bytes_from_page(std::string_view text);
inline std::filesystem::path path_from_page(std::string_view text) {
  return std::filesystem::path(path_bytes_from_page(text));
}
// Whether a path's bytes name it from the root: the only paths the page may
// hand in (the argument readers refuse every other).
bool is_page_path_absolute(std::string_view bytes);

}  // namespace sorvat::app
