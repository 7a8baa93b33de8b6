// Paths between the native side and the page. Inside, a path is its bytes;
// the page needs text. A path whose bytes are UTF-8 goes as it is. A byte
// that is not part of valid UTF-8 goes as the private-use character
// U+10FE00 + byte (U+10FE80..U+10FEFF), and the page hands the text back
// unchanged, so the file is found again. The characters of that range
// themselves are written as their own escaped bytes, so that the mapping
// is one to one in both directions.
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
