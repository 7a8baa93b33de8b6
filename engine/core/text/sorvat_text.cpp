/*
 * Decodes and checks UTF-8, repairs it, parses decimal integers, folds ASCII case, formats JSON
 * numbers and strings, escapes text for a terminal, and maps path bytes to and from valid UTF-8.
 * lead_of and well_formed_prefix feed sequence_at, which the other routines call to step through
 * their input. bad_run_at sets how many bad bytes one REPLACEMENT covers. path_text and path_bytes
 * undo each other: each stray byte, and each byte of a character already in the escape range,
 * becomes code point PATH_ESCAPE_BASE + byte.
 */
#include "sorvat_text.h"

#include <charconv>
#include <cmath>

namespace sorvat::text {

namespace {

// The sequence a lead byte starts: its length and the range its second byte
// must fall in (the narrower ranges refuse overlong forms, surrogates and
// code points past U+10FFFF); length 0 for a byte that starts none.
struct Lead {
  size_t length;
  uint8_t lo, hi;
};

// Narrowed second-byte ranges: E0 needs A0..BF, so overlong E0 80 80 fails; ED stops at 9F,
// keeping surrogates out; F4 stops at 8F, capping at U+10FFFF. C0, C1 and F5..FF fall through to
// length 0.
Lead lead_of(uint8_t b) {
  if (b < 0x80) return {1, 0, 0};
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  return {0, 0, 0};
}

// How many bytes from s[at] belong to the sequence its lead starts, up to
// the lead's length.
size_t well_formed_prefix(std::string_view s, size_t at, const Lead &lead) {
  // k starts at 1 because the lead byte counts; reaching the end of s stops the loop early, so a
  // truncated sequence returns less than lead.length.
  size_t k = 1;
  for (; k < lead.length && at + k < s.size(); k++) {
    uint8_t c = static_cast<uint8_t>(s[at + k]);
    bool ok = k == 1 ? (c >= lead.lo && c <= lead.hi) : (c & 0xC0) == 0x80;
    if (!ok) break;
  }
  return k;
}

}  // namespace

size_t sequence_at(std::string_view s, size_t at, uint32_t *cp) {
  if (at >= s.size()) return 0;
  const uint8_t b = static_cast<uint8_t>(s[at]);
  const Lead lead = lead_of(b);
  if (lead.length == 0) return 0;
  if (lead.length == 1) {
    if (cp) *cp = b;
    return 1;
  }
  if (well_formed_prefix(s, at, lead) != lead.length) return 0;
  if (cp) {
    // 0x7F >> length keeps the lead's payload bits (0x1F, 0x0F, 0x07 for 2, 3, 4 bytes); e.g. C3
    // A9 gives (0x03 << 6) | 0x29 = 0xE9.
    uint32_t v = b & (0x7F >> lead.length);
    for (size_t k = 1; k < lead.length; k++) v = (v << 6) | (static_cast<uint8_t>(s[at + k]) & 0x3F);
    *cp = v;
  }
  return lead.length;
}

// at must lie inside s. A byte that starts nothing counts 1; E2 82 followed by 'A' counts 2, so
// the whole broken prefix takes one REPLACEMENT and 'A' is kept.
size_t bad_run_at(std::string_view s, size_t at) {
  const Lead lead = lead_of(static_cast<uint8_t>(s[at]));
  return lead.length == 0 ? 1 : well_formed_prefix(s, at, lead);
}

bool valid_utf8(std::string_view s) {
  for (size_t at = 0; at < s.size();) {
    size_t n = sequence_at(s, at);
    if (n == 0) return false;
    at += n;
  }
  return true;
}

// Steps back over continuation bytes only; at 0, or at or past the end, it returns at unchanged.
size_t character_start(std::string_view s, size_t at) {
  while (at > 0 && at < s.size() && (static_cast<uint8_t>(s[at]) & 0xC0) == 0x80) at--;
  return at;
}

std::string repaired(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t at = 0; at < s.size();) {
    if (size_t n = sequence_at(s, at)) {
      out.append(s.substr(at, n));
      at += n;
    } else {
      out.append(REPLACEMENT);
      at += bad_run_at(s, at);
    }
  }
  return out;
}

std::optional<uint64_t> parse_u64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // Digits only, so signs, spaces and an empty string fail here; from_chars then fails on values
  // above 2^64 - 1, which also returns nullopt.
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<int32_t> parse_int32(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  std::optional<uint64_t> magnitude = parse_u64(s);
  // A negative number may reach INT32_MAX + 1: "-2147483648" passes and "2147483648" fails. "-"
  // alone leaves an empty string, and "+-5" keeps a '-', so both fail in parse_u64.
  if (!magnitude || *magnitude > uint64_t(INT32_MAX) + (negative ? 1 : 0)) return std::nullopt;
  // Negating in 64 bits keeps -2147483648 in range before the cast.
  return static_cast<int32_t>(negative ? -static_cast<int64_t>(*magnitude) : static_cast<int64_t>(*magnitude));
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char &c : out) c = ascii_lower(c);
  return out;
}

bool equal_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

bool starts_with_ascii_nocase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equal_ascii_nocase(s.substr(0, prefix.size()), prefix);
}

// out needs room for four bytes. E.g. 0x10FE80 gives F4 8F BA 80.
size_t encode_utf8(uint32_t cp, char *out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

void append_utf8(std::string &out, uint32_t cp) {
  char buf[4];
  out.append(buf, encode_utf8(cp, buf));
}

namespace {
constexpr char HEX[] = "0123456789abcdef";

void append_hex_escape(std::string &out, std::string_view prefix, uint8_t b) {
  out += prefix;
  out += HEX[b >> 4];
  out += HEX[b & 15];
}
}  // namespace

// to_chars writes the shortest text that reads back the same value; a result with neither '.' nor
// 'e' gets ".0", so 3 becomes "3.0".
std::string json_number(double value) {
  if (!std::isfinite(value)) return "null";
  char buf[40];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  std::string text(buf, end);
  size_t e = text.find('e');
  if (e == std::string::npos) {
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
  }
  // "1e+21" -> "1e21", "1e-07" -> "1e-7": the exponent without a plus sign
  // or leading zeros.
  size_t digits = e + 1;
  // The zero-stripping loop keeps the last digit, so "1e+00" becomes "1e0".
  if (digits < text.size() && text[digits] == '+') text.erase(digits, 1);
  else if (digits < text.size() && text[digits] == '-') digits++;
  while (digits + 1 < text.size() && text[digits] == '0') text.erase(digits, 1);
  return text;
}

std::string json_quoted(std::string_view raw) {
  // Repairing first makes the output valid UTF-8; bytes at or above 0x80 pass through, and only
  // controls below 0x20 are escaped (0x7F is not).
  const std::string text = repaired(raw);
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char ch : text) {
    const uint8_t c = static_cast<uint8_t>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) append_hex_escape(out, "\\u00", c);
        else out += ch;
    }
  }
  out += '"';
  return out;
}

std::string terminal_safe(std::string_view s, bool keep_lines) {
  std::string out;
  out.reserve(s.size());
  for (size_t at = 0; at < s.size();) {
    uint32_t cp = 0;
    const size_t n = sequence_at(s, at, &cp);
    if (n == 0) {
      append_hex_escape(out, "\\x", static_cast<uint8_t>(s[at]));
      at++;
      continue;
    }
    if (keep_lines && (cp == '\n' || cp == '\t')) out += static_cast<char>(cp);
    else if (cp < 0x20 || cp == 0x7F) append_hex_escape(out, "\\x", static_cast<uint8_t>(cp));
    else if (cp >= 0x80 && cp < 0xA0) append_hex_escape(out, "\\u00", static_cast<uint8_t>(cp));
    else out.append(s.substr(at, n));
    at += n;
  }
  return out;
}


namespace {

// The escape range is U+10FE80..U+10FEFF; only bytes 0x80..0xFF need it, because a byte below 0x80
// is always a valid sequence by itself.
constexpr uint32_t PATH_ESCAPE_BASE = 0x10FE00;

bool is_path_escape(uint32_t cp) { return cp >= PATH_ESCAPE_BASE + 0x80 && cp <= PATH_ESCAPE_BASE + 0xFF; }

}  // namespace

std::string path_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t at = 0; at < bytes.size();) {
    uint32_t cp;
    size_t n = sequence_at(bytes, at, &cp);
    // A valid character already in the escape range is escaped byte by byte as well, so path_bytes
    // cannot mistake it for an escape; byte 0xFF becomes U+10FEFF, encoded F4 8F BB BF.
    if (n && !is_path_escape(cp)) {
      out.append(bytes.substr(at, n));
      at += n;
      continue;
    }
    // A stray byte, or every byte of a character that would read as an
    // escape: each becomes its escape (all such bytes are 0x80 or above).
    size_t count = n ? n : 1;
    for (size_t i = 0; i < count; i++) append_utf8(out, PATH_ESCAPE_BASE + static_cast<uint8_t>(bytes[at + i]));
    at += count;
  }
  return out;
}

std::string path_bytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    uint32_t cp;
    size_t n = sequence_at(text, at, &cp);
    // Subtracting the base gives back the original byte; bytes of text that are not valid UTF-8
    // are copied one at a time, unchanged.
    if (n && is_path_escape(cp)) {
      out += static_cast<char>(cp - PATH_ESCAPE_BASE);
    } else {
      out.append(text.substr(at, n ? n : 1));
    }
    at += n ? n : 1;
  }
  return out;
}

}  // namespace sorvat::text
