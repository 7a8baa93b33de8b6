// Caption internals exposed for the tests.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
// User-visible characters of a word: combining marks, joiners, emoji
// modifiers and the second half of a flag count nothing.
int sv_caption_chars(const char *text);
// The cost of a cue or line break between two words gap ms apart (0 when
// they overlap), and in *bonus what a cue that spans the break pays instead.
int64_t sv_caption_break_cost(const char *before, const char *after, int64_t gap, int english, int64_t *bonus);
#ifdef __cplusplus
}
#endif
