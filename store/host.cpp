#include "store/host.h"

#include "file_io.h"

#include <mutex>
#include "sorvat_text.h"

namespace sorvat::store {

namespace {

uint32_t parse_piece(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  std::optional<uint64_t> v = text::parse_u64(piece);
  return v && *v <= 0xFFFFFFFFull ? uint32_t(*v) : 0;
}

std::optional<std::string> read_text(const char *path) { return io::read_file(path); }

// Text between the first `open` and the next `open` (or the end).
std::optional<std::string_view> after_marker(std::string_view text, std::string_view open) {
  size_t at = text.find(open);
  if (at == std::string_view::npos) return std::nullopt;
  text.remove_prefix(at + open.size());
  size_t next = text.find(open);
  return next == std::string_view::npos ? text : text.substr(0, next);
}


HostPlatform compute_host() {
#ifdef __APPLE__
  Version v;
  if (auto text = read_text("/System/Library/CoreServices/SystemVersion.plist"); text && text::valid_utf8(*text))
    if (auto pv = plist_product_version(*text)) v = parse_version_text(*pv);
  return make_host("macos", v);
#else
  Version v;
  if (auto text = read_text("/etc/os-release"))
    if (auto id = os_release_version(*text)) v = parse_version_text(*id);
  return make_host("linux", v);
#endif
}

}  // namespace

HostPlatform make_host(std::string os, Version version, std::optional<std::string> chip) {
  HostPlatform h;
  h.here = os + " " + std::to_string(version.major) + "." + std::to_string(version.minor) + " " +
           std::string(APP_VERSION);
  h.os = std::move(os);
  h.chip = std::move(chip);
  h.version = version;
  return h;
}

Version parse_version_text(std::string_view text) {
  Version v;
  size_t dot = text.find('.');
  v.major = parse_piece(text.substr(0, dot));
  if (dot != std::string_view::npos) {
    std::string_view rest = text.substr(dot + 1);
    v.minor = parse_piece(rest.substr(0, rest.find('.')));
  }
  return v;
}

std::optional<std::string> plist_product_version(std::string_view plist) {
  auto value = after_marker(plist, "<key>ProductVersion</key>");
  if (!value) return std::nullopt;
  auto str = after_marker(*value, "<string>");
  if (!str) return std::nullopt;
  return std::string(str->substr(0, str->find("</string>")));
}

std::optional<std::string> os_release_version(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VERSION_ID=", 0) != 0) continue;
    std::string v = line.substr(11);
    while (!v.empty() && (v.back() == '\r' || v.back() == ' ')) v.pop_back();
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
      v = v.substr(1, v.size() - 2);
    return v;
  }
  return std::nullopt;
}

const HostPlatform &host_platform() {
  static std::once_flag once;
  static HostPlatform host;
  std::call_once(once, [] { host = compute_host(); });
  return host;
}

}  // namespace sorvat::store
