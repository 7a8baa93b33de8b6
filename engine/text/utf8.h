// UTF-8 for the text helpers (captions, language, sentences), which walk
// NUL-terminated texts: the shared strict rules, so that a stray byte is seen
// as one bad byte rather than swallowing the characters after it.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "sorvat_text.h"

// Decodes the character at p (NUL-terminated input) into *c; returns its
// length in bytes, or 0 when p does not start a valid sequence. The NUL
// itself decodes as U+0000 of one byte.
static inline int sv_utf8_decode(const unsigned char *p, uint32_t *c) {
  size_t n = 0;
  while (n < 4 && p[n]) n++;
  return (int)sorvat::text::sequence_at(std::string_view((const char *)p, n ? n : 1), 0, c);
}

// Writes c as UTF-8 into out (room for 4); returns the length.
static inline int sv_utf8_encode(uint32_t c, char *out) { return (int)sorvat::text::encode_utf8(c, out); }
