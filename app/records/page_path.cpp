#include "app/records/page_path.h"

#include <cstdint>

#include "sorvat_text.h"

namespace sorvat::app {

namespace {

constexpr uint32_t ESCAPE_BASE = 0x10FE00;

bool is_escape(uint32_t cp) { return cp >= ESCAPE_BASE + 0x80 && cp <= ESCAPE_BASE + 0xFF; }

}  // namespace

std::string page_path_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t at = 0; at < bytes.size();) {
    uint32_t cp;
    size_t n = text::sequence_at(bytes, at, &cp);
    if (n && !is_escape(cp)) {
      out.append(bytes.substr(at, n));
      at += n;
      continue;
    }
    // A stray byte, or every byte of a character that would read as an
    // escape: each becomes its escape (all such bytes are 0x80 or above).
    size_t count = n ? n : 1;
    for (size_t i = 0; i < count; i++) text::append_utf8(out, ESCAPE_BASE + static_cast<uint8_t>(bytes[at + i]));
    at += count;
  }
  return out;
}

std::string path_bytes_from_page(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    uint32_t cp;
    size_t n = text::sequence_at(text, at, &cp);
    if (n && is_escape(cp)) {
      out += static_cast<char>(cp - ESCAPE_BASE);
    } else {
      out.append(text.substr(at, n ? n : 1));
    }
    at += n ? n : 1;
  }
  return out;
}

bool is_page_path_absolute(std::string_view bytes) { return !bytes.empty() && bytes.front() == '/'; }

}  // namespace sorvat::app
