// The language guess's internals, shared with the sentence splitter (which
// lower-cases the same way) and with the tests of the function-word table.
#pragma once
#include <stddef.h>
#include <stdint.h>

// One function word: lower-case UTF-8, the languages that use it (bit i is
// language i of sv_language_codes) and its weight, 100 x log2(25 / k)
// rounded, k the number of those languages: a word only one language uses
// tells the most.
typedef struct sv_function_word {
  const char *word;
  uint32_t mask;
  int32_t weight;
} sv_function_word;

// Sorted by strcmp of word, for bisection.
extern const sv_function_word sv_function_words[];
extern const size_t sv_function_words_count;

// The 25 language codes in bit order.
extern const char *const sv_language_codes[25];

#ifdef __cplusplus
extern "C" {
#endif
// Lower case of one code point over Latin-1, Latin Extended-A, Romanian
// comma-below letters, Greek and Cyrillic; others are returned unchanged.
uint32_t sv_lower(uint32_t c);
#ifdef __cplusplus
}
#endif
