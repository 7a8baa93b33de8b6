// The bounded text appender behind sv_text: it counts every byte of the
// text but stores only what fits, and remembers whether the last character
// was whitespace so that a following no-space character can take its place.
#pragma once
#include <stddef.h>

#include "sorvat.h"

typedef struct sv_text_out {
  char *buf;
  size_t pos;  // full length so far, counting bytes that did not fit
  size_t cap;  // bytes that may be stored (0: measure only)
  int space;   // last character written was a single whitespace byte
} sv_text_out;

#ifdef __cplusplus
extern "C" {
#endif

// One UTF-8 character of len bytes.
void sv_text_append(sv_text_out *out, const sv_model *model, const char *ch, size_t len);
// One piece's bytes, character by character, U+2581 becoming a space.
void sv_text_append_piece(sv_text_out *out, const sv_model *model, const char *bytes, size_t len);

#ifdef __cplusplus
}
#endif
