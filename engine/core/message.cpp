#include "core/message.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "sorvat_text.h"

extern "C" void sv_format_error_v(char *buf, size_t size, const char *fmt, va_list ap) {
  if (!buf || size == 0) return;
  std::vsnprintf(buf, size, fmt, ap);
}

extern "C" void sv_format_error(char *buf, size_t size, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  sv_format_error_v(buf, size, fmt, ap);
  va_end(ap);
}

extern "C" const char *sv_shown(char *buf, size_t size, const void *s, size_t n) {
  if (!buf || size == 0) return buf;
  size_t out = 0;
  // The text ends at the first NUL within n bytes.
  const char *bytes = static_cast<const char *>(s);
  const std::string_view text(bytes, bytes && n ? strnlen(bytes, n) : 0);
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    size_t len = sorvat::text::sequence_at(text, i, &cp);
    // C0 controls, DEL and C1 controls: a control character is one '?', a
    // byte of no character is one each.
    const bool keep = len > 0 && !(cp < 0x20 || (cp >= 0x7F && cp < 0xA0));
    if (len == 0) len = 1;
    if (out + (keep ? len : 1) >= size) break;
    if (keep) {
      for (size_t k = 0; k < len; k++) buf[out++] = text[i + k];
    } else {
      buf[out++] = '?';
    }
    i += len;
  }
  buf[out] = 0;
  return buf;
}
