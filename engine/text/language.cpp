// Language guess: counts the function words of each of 25 languages in a
// transcript. Function words are frequent in any text and differ between
// languages, so a few dozen words are enough; words that several languages
// share weigh less than words one language owns.
#include <string.h>

#include "sorvat.h"
#include "text/language.h"
#include "text/utf8.h"

const char *const sv_language_codes[25] = {"bg", "cs", "da", "de", "el", "en", "es", "et", "fi",
                                           "fr", "hr", "hu", "it", "lt", "lv", "mt", "nl", "pl",
                                           "pt", "ro", "ru", "sk", "sl", "sv", "uk"};

extern "C" uint32_t sv_lower(uint32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  if (c >= 0xC0 && c <= 0xDE) return c == 0xD7 ? c : c + 32;
  if (c >= 0x100 && c <= 0x17F) {
    if ((c <= 0x12F || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) && c % 2 == 0) return c + 1;
    if (((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) && c % 2 == 1) return c + 1;
    if (c == 0x178) return 0xFF;
    return c;
  }
  if (c >= 0x218 && c <= 0x21B) return c % 2 == 0 ? c + 1 : c;
  if (c >= 0x386 && c <= 0x3A9) {
    if (c == 0x386) return 0x3AC;
    if (c >= 0x388 && c <= 0x38A) return c + 37;
    if (c == 0x38C) return 0x3CC;
    if (c == 0x38E || c == 0x38F) return c + 63;
    if (c >= 0x391 && c != 0x3A2) return c + 32;
    return c;
  }
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  if (c == 0x490) return 0x491;
  return c;
}

namespace {

// Punctuation stripped from both ends of a word before the lookup.
bool strippable(uint32_t c) {
  if (c < 0x80) return c > 0x20 && c < 0x7F && !((c >= '0' && c <= '9') || ((c | 32) >= 'a' && (c | 32) <= 'z'));
  return c == 0xA1 || c == 0xAB || c == 0xB7 || c == 0xBB || c == 0xBF || (c >= 0x2010 && c <= 0x2015) ||
         (c >= 0x2018 && c <= 0x201F) || c == 0x2026 || c == 0x2039 || c == 0x203A;
}

// Decodes one character; a bad byte reads as U+FFFD of one byte.
int next_char(const unsigned char *p, uint32_t *c) {
  int len = sv_utf8_decode(p, c);
  if (len > 0) return len;
  *c = 0xFFFD;
  return 1;
}

// The word's lookup key in key (64 bytes); false when the word is ignored.
bool make_key(const char *text, char key[64]) {
  const unsigned char *p = (const unsigned char *)text;
  uint32_t c;
  while (*p) {  // leading punctuation
    int len = next_char(p, &c);
    if (!strippable(c)) break;
    p += len;
  }
  const unsigned char *end = p, *q = p;
  while (*q) {  // end of the last character that is not punctuation
    int len = next_char(q, &c);
    q += len;
    if (!strippable(c)) end = q;
  }
  size_t out = 0;
  while (p < end) {
    if (out >= 60) return false;
    int len = next_char(p, &c);
    p += len;
    out += (size_t)sv_utf8_encode(sv_lower(c), key + out);
  }
  key[out] = 0;
  return out > 0;
}

const sv_function_word *lookup(const char *key) {
  size_t lo = 0, hi = sv_function_words_count;
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    int cmp = strcmp(sv_function_words[mid].word, key);
    if (cmp == 0) return &sv_function_words[mid];
    if (cmp < 0) lo = mid + 1;
    else hi = mid;
  }
  return nullptr;
}

}  // namespace

extern "C" const char *sv_language(const sv_caption_word *words, size_t n) {
  int64_t score[25] = {0};
  size_t seen = 0;
  char key[64];
  for (size_t i = 0; i < n; i++) {
    if (!words[i].text || !make_key(words[i].text, key)) continue;
    seen++;
    if (const sv_function_word *w = lookup(key))
      for (int l = 0; l < 25; l++)
        if (w->mask >> l & 1) score[l] += w->weight;
  }
  int top = 0;
  for (int l = 1; l < 25; l++)
    if (score[l] > score[top]) top = l;
  int64_t second = 0;
  for (int l = 0; l < 25; l++)
    if (l != top && score[l] > second) second = score[l];
  if (seen < 10 || score[top] < 1 || 100 * score[top] < 150 * second) return nullptr;
  return sv_language_codes[top];
}
