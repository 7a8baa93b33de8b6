#include "app/records/page_path.h"

#include <cstdint>

namespace sorvat::app {

namespace {

constexpr uint32_t ESCAPE_BASE = 0x10FE00;

// Length of the valid UTF-8 sequence at `at` and its code point, or 0.
size_t utf8_sequence(std::string_view s, size_t at, uint32_t &cp) {
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  uint8_t c = b(at);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t n;
  uint32_t min;
  if ((c & 0xE0) == 0xC0) n = 2, cp = c & 0x1F, min = 0x80;
  else if ((c & 0xF0) == 0xE0) n = 3, cp = c & 0x0F, min = 0x800;
  else if ((c & 0xF8) == 0xF0) n = 4, cp = c & 0x07, min = 0x10000;
  else return 0;
  if (at + n > s.size()) return 0;
  for (size_t i = 1; i < n; i++) {
    if ((b(at + i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(at + i) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

void append_utf8(std::string &out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_escape(uint32_t cp) { return cp >= ESCAPE_BASE + 0x80 && cp <= ESCAPE_BASE + 0xFF; }

}  // namespace

bool valid_utf8(std::string_view bytes) {
  for (size_t at = 0; at < bytes.size();) {
    uint32_t cp;
    size_t n = utf8_sequence(bytes, at, cp);
    if (!n) return false;
    at += n;
  }
  return true;
}

std::string page_path_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t at = 0; at < bytes.size();) {
    uint32_t cp;
    size_t n = utf8_sequence(bytes, at, cp);
    if (n && !is_escape(cp)) {
      out.append(bytes.substr(at, n));
      at += n;
      continue;
    }
    // A stray byte, or every byte of a character that would read as an
    // escape: each becomes its escape (all such bytes are 0x80 or above).
    size_t count = n ? n : 1;
    for (size_t i = 0; i < count; i++) append_utf8(out, ESCAPE_BASE + static_cast<uint8_t>(bytes[at + i]));
    at += count;
  }
  return out;
}

std::string path_bytes_from_page(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    uint32_t cp;
    size_t n = utf8_sequence(text, at, cp);
    if (n && is_escape(cp)) {
      out += static_cast<char>(cp - ESCAPE_BASE);
    } else {
      out.append(text.substr(at, n ? n : 1));
    }
    at += n ? n : 1;
  }
  return out;
}

}  // namespace sorvat::app
