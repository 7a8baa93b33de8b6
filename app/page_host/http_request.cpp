/*
 * Parses the little of HTTP the playback server needs. parse_request_head splits the request line
 * and picks out Range, Connection, Content-Length and Transfer-Encoding. target_segments splits
 * and percent-decodes a path, refusing anything that could name a different place, and
 * percent_encode builds such segments back. answer_range turns one Range value into inclusive byte
 * bounds. Malformed input yields nullopt, while an unusable Range falls back to the whole file.
 */
#include "app/page_host/http_request.h"

#include <algorithm>
#include <charconv>
#include "sorvat_text.h"

namespace sorvat::app {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits on commas and trims each item, so "Keep-Alive, Upgrade" contains "keep-alive".
bool has_token_ci(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    auto comma = list.find(',');
    if (text::equal_ascii_nocase(trim(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// Any non-hex byte gives -1, which target_segments treats as a malformed escape.
int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<RequestHead> parse_request_head(std::string_view head) {
  RequestHead r;
  auto eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  // The method runs to the first space and the version starts after the last one. A line with only
  // one space makes both the same and is refused.
  auto sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  r.method = line.substr(0, sp1);
  r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  r.version = line.substr(sp2 + 1);
  if (r.method.empty() || r.target.empty() || (r.version != "HTTP/1.1" && r.version != "HTTP/1.0")) return std::nullopt;
  // HTTP/1.0 closes by default and HTTP/1.1 keeps the connection; a Connection header below can
  // override either.
  r.close = r.version == "HTTP/1.0";
  std::string_view rest = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 2);
  while (!rest.empty()) {
    auto end = rest.find("\r\n");
    std::string_view field = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
    auto colon = field.find(':');
    // A field with no colon or an empty name, including a blank line inside the head, rejects the
    // whole request.
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string_view name = field.substr(0, colon), value = trim(field.substr(colon + 1));
    if (text::equal_ascii_nocase(name, "range")) {
      if (r.range) return std::nullopt;  // two ranges: ambiguous
      r.range = std::string(value);
    } else if (text::equal_ascii_nocase(name, "connection")) {
      // When one header lists both "close" and "keep-alive", close wins because it is tested
      // first. A later Connection header overrides an earlier one.
      if (has_token_ci(value, "close")) r.close = true;
      else if (has_token_ci(value, "keep-alive")) r.close = false;
    } else if (text::equal_ascii_nocase(name, "content-length")) {
      // A non-numeric length rejects the head, while a length of 0 means no body.
      std::optional<uint64_t> n = text::parse_u64(value);
      if (!n) return std::nullopt;
      if (*n > 0) r.has_body = true;
    } else if (text::equal_ascii_nocase(name, "transfer-encoding")) {
      r.has_body = true;
    }
  }
  return r;
}

std::optional<std::vector<std::string>> target_segments(std::string_view target) {
  if (target.empty() || target.front() != '/') return std::nullopt;
  if (target.find_first_of("?#") != std::string_view::npos) return std::nullopt;
  std::vector<std::string> out;
  target.remove_prefix(1);
  while (true) {
    auto slash = target.find('/');
    std::string_view raw = target.substr(0, slash);
    std::string seg;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '%') {
        seg += raw[i];
        continue;
      }
      // An escape needs two more bytes, so a trailing "%4" is refused.
      if (i + 2 >= raw.size()) return std::nullopt;
      int h = hex(raw[i + 1]), l = hex(raw[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      seg += static_cast<char>(h * 16 + l);
      i += 2;
    }
    // These checks run after decoding, so "%2e%2e" is caught as ".." and "%2F" as a slash. A bare
    // "/" or a doubled "//" leaves an empty segment and is refused.
    if (seg.empty() || seg == "." || seg == ".." || seg.find('/') != std::string::npos ||
        seg.find('\0') != std::string::npos || seg.find('\\') != std::string::npos)
      return std::nullopt;
    out.push_back(std::move(seg));
    if (slash == std::string_view::npos) break;
    target.remove_prefix(slash + 1);
  }
  return out;
}

std::string percent_encode(std::string_view segment) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : segment) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '_' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High nibble first: a space (0x20) becomes "%20".
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

RangeAnswer answer_range(std::string_view value, uint64_t size, ByteRange &out) {
  value = trim(value);
  if (!text::starts_with_ascii_nocase(value, "bytes=")) return RangeAnswer::whole;
  value = trim(value.substr(6));
  if (value.find(',') != std::string_view::npos) return RangeAnswer::whole;  // several ranges: send it all
  auto dash = value.find('-');
  if (dash == std::string_view::npos) return RangeAnswer::whole;
  std::string_view a = trim(value.substr(0, dash)), b = trim(value.substr(dash + 1));
  if (a.empty()) {  // the last b bytes
    std::optional<uint64_t> tail = text::parse_u64(b);
    if (!tail) return RangeAnswer::whole;
    // A suffix range clamps to the file, so with size 1000, "-200" gives 800–999 and "-5000" gives
    // 0–999. Asking for 0 bytes, or any suffix of an empty file, cannot be met.
    if (*tail == 0 || size == 0) return RangeAnswer::unsatisfiable;
    out = {size - std::min(*tail, size), size - 1};
    return RangeAnswer::partial;
  }
  std::optional<uint64_t> first = text::parse_u64(a);
  if (!first) return RangeAnswer::whole;
  // An open end, as in "500-", stands for UINT64_MAX and is cut to size-1 below, giving 500–999
  // for 1000 bytes. A reversed range is ignored, and a start at or past the end cannot be met.
  std::optional<uint64_t> last = b.empty() ? std::optional<uint64_t>(UINT64_MAX) : text::parse_u64(b);
  if (!last || *last < *first) return RangeAnswer::whole;
  if (*first >= size) return RangeAnswer::unsatisfiable;
  out = {*first, std::min(*last, size - 1)};
  return RangeAnswer::partial;
}

}  // namespace sorvat::app
