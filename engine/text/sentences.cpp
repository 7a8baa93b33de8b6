// Sentences from decoded tokens: a break after sentence-ending punctuation
// when the next word does not start in lower case, with care for initials,
// abbreviations and (in German) ordinals; a break at every speaker change;
// and a forced cut, at the best clause or pause, when a sentence runs past
// 30 seconds so that no segment grows without bound.
#include <string.h>

#include <new>
#include <vector>

#include "sorvat.h"
#include "text/language.h"
#include "text/utf8.h"

namespace {

const int64_t kMaxFrames = 375;             // 30 s of 80 ms frames
const int64_t kWindowLo = 125, kWindowHi = 250;  // where a cut is preferred: 10..20 s in

bool word_start(const sv_model *model, uint32_t id) {
  size_t len;
  const char *p = sv_piece(model, id, &len);
  return len > 2 && (unsigned char)p[0] == 0xE2 && (unsigned char)p[1] == 0x96 && (unsigned char)p[2] == 0x81;
}

bool punctuation(uint32_t c) {
  if (c < 0x80) return c >= 33 && !((c >= '0' && c <= '9') || ((c | 32) >= 'a' && (c | 32) <= 'z'));
  switch (c) {
    case 0xA1: case 0xAB: case 0xB7: case 0xBB: case 0xBF: case 0x37E: case 0x2013: case 0x2014:
    case 0x2018: case 0x2019: case 0x201C: case 0x201D: case 0x201E: case 0x2026: case 0x2039: case 0x203A:
      return true;
  }
  return false;
}

// A token that carries speech rather than only punctuation; the word-start
// mark alone counts as speech, beside other characters it does not.
bool speech_token(const sv_model *model, uint32_t id) {
  size_t len;
  const unsigned char *p = (const unsigned char *)sv_piece(model, id, &len);
  if (len == 0 || (len == 3 && word_start(model, id))) return true;
  for (size_t i = 0; i < len;) {
    uint32_t c;
    // Pieces are not terminated: decode from a bounded copy.
    unsigned char ch[5] = {0};
    for (size_t j = 0; j < 4 && i + j < len; j++) ch[j] = p[i + j];
    int n = sv_utf8_decode(ch, &c);
    if (n <= 0) return true;
    i += (size_t)n;
    if (c != 0x2581 && !punctuation(c)) return true;
  }
  return false;
}

bool has_period(const sv_model *model, uint32_t id) {
  size_t len;
  const char *p = sv_piece(model, id, &len);
  return memchr(p, '.', len) != nullptr;
}

bool opening_mark(uint32_t c) {
  return c == '"' || c == '\'' || c == '(' || c == '[' || c == '{' || c == 0x2018 || c == 0x201C || c == 0x201E ||
         c == 0x2039 || c == 0xA1 || c == 0xAB || c == 0xBF;
}

bool closing_mark(uint32_t c) {
  return c == '"' || c == '\'' || c == ')' || c == ']' || c == '}' || c == 0x2019 || c == 0x201C || c == 0x201D ||
         c == 0x203A || c == 0xBB;
}

// 1 upper case, -1 lower case, 0 no case.
int letter_case(uint32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? 1 : (c >= 'a' && c <= 'z') ? -1 : 0;
  if (c >= 0xC0 && c <= 0xFF) return (c == 0xD7 || c == 0xF7) ? 0 : c < 0xDF ? 1 : -1;
  if (c >= 0x100 && c <= 0x17F) {
    if (c == 0x130 || c == 0x178) return 1;
    if (c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return -1;
    if (c <= 0x12F || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return c % 2 == 0 ? 1 : -1;
    return c % 2 == 1 ? 1 : -1;  // U+0139..U+0148 and U+0179..U+017E: odd is upper
  }
  if (c >= 0x218 && c <= 0x21B) return c % 2 == 0 ? 1 : -1;
  if (c == 0x386 || (c >= 0x388 && c <= 0x38A) || c == 0x38C || c == 0x38E || c == 0x38F ||
      (c >= 0x391 && c <= 0x3AB && c != 0x3A2))
    return 1;
  if (c == 0x390 || (c >= 0x3AC && c <= 0x3CE)) return -1;
  if (c >= 0x400 && c <= 0x42F) return 1;
  if (c >= 0x430 && c <= 0x45F) return -1;
  if (c >= 0x490 && c <= 0x4BF) return c % 2 == 0 ? 1 : -1;
  return 0;
}

bool digit(uint32_t c) { return c >= '0' && c <= '9'; }

bool vowel(uint32_t c) {
  static const char kVowels[] =
      "aeiouyàáâãäåæèéêëìíîïòóôõöøùúûüýÿāăąēĕėęěĩīĭįıōŏőœũūŭůűųŷΐάέήίΰαεηιουωϊϋόύώаеиоуъыэюяёєії";
  c = sv_lower(c);
  for (const unsigned char *p = (const unsigned char *)kVowels; *p;) {
    uint32_t v = 0;
    p += sv_utf8_decode(p, &v);
    if (v == c) return true;
  }
  return false;
}

enum End { NO_END, PERIOD, STRONG };

struct Word {
  uint32_t first, end;  // tokens first .. end - 1
  int64_t start, stop, speech_end, period_duration;
  int letter;  // case of the first letter or digit
  bool title, clause;
  End end_class;
  int kind;  // period kind: 4 number, 2 inner periods, 1 initial, 3 no vowels, 0 ordinary
};

struct Scanner {
  const sv_model *model;
  const sv_token *tokens;
  size_t n;
  bool english;
  std::vector<char> text = std::vector<char>(64);
  std::vector<uint32_t> cps = std::vector<uint32_t>(64);

  Word scan(uint32_t a) {
    Word w{};
    w.first = a;
    uint32_t b = a + 1;
    while (b < n && !word_start(model, tokens[b].id)) b++;
    w.end = b;
    w.start = tokens[a].frame;
    w.stop = (int64_t)tokens[b - 1].frame + tokens[b - 1].duration;
    w.speech_end = -1;
    for (uint32_t t = a; t < b; t++) {
      if (speech_token(model, tokens[t].id)) w.speech_end = (int64_t)tokens[t].frame + tokens[t].duration;
      if (has_period(model, tokens[t].id)) w.period_duration = tokens[t].duration;
    }
    if (w.speech_end < 0) w.speech_end = w.stop;

    size_t len = sv_text(model, tokens + a, b - a, nullptr, 0);
    if (len + 1 > text.size()) {
      size_t size = text.size();
      while (size < len + 1) size *= 2;
      text.resize(size);
    }
    sv_text(model, tokens + a, b - a, text.data(), text.size());
    size_t count = 0;
    for (const unsigned char *p = (const unsigned char *)text.data(); *p;) {
      uint32_t c;
      int step = sv_utf8_decode(p, &c);
      if (step <= 0) c = 0xFFFD, step = 1;
      p += step;
      if (count == cps.size()) cps.resize(cps.size() * 2);
      cps[count++] = c;
    }
    size_t lo = 0, hi = count;
    while (lo < hi && opening_mark(cps[lo])) lo++;
    while (hi > lo && closing_mark(cps[hi - 1])) hi--;
    if (lo == hi) return w;
    const uint32_t *core = cps.data() + lo;
    const size_t size = hi - lo;

    for (size_t i = 0; i < size; i++) {
      if (digit(core[i])) break;
      if (int lc = letter_case(core[i])) {
        w.letter = lc;
        break;
      }
    }
    if (english && size == 6) {
      char low[7];
      for (size_t i = 0; i < 6; i++) low[i] = core[i] < 0x80 ? (char)sv_lower(core[i]) : '#';
      low[6] = 0;
      w.title = strcmp(low, "mister") == 0 || strcmp(low, "misses") == 0;
    }
    const uint32_t last = core[size - 1];
    w.clause = last == ',' || last == ':' || last == ';' || last == 0x2013 || last == 0x2014;
    if (last == '.') {
      w.end_class = size >= 2 && core[size - 2] == '.' ? STRONG : PERIOD;
    } else if (last == '!' || last == '?' || last == 0x2026) {
      w.end_class = STRONG;
    }
    if (w.end_class == PERIOD) {
      const size_t body = size - 1;  // the characters before the final period
      bool all_digits = body > 0, inner_period = false, letters = false, vowels = false;
      for (size_t i = 0; i < body; i++) {
        all_digits = all_digits && digit(core[i]);
        inner_period = inner_period || core[i] == '.';
        if (letter_case(core[i])) letters = true, vowels = vowels || vowel(core[i]);
      }
      if (body == 0) w.kind = 0;
      else if (all_digits) w.kind = 4;
      else if (inner_period) w.kind = 2;
      else if (body == 1 && letter_case(core[0]) == 1) w.kind = 1;
      else if (letters && !vowels) w.kind = 3;
    }
    return w;
  }
};

}  // namespace

extern "C" int64_t sv_sentences(const sv_model *model, const sv_token *tokens, size_t n, const int32_t *speakers,
                                const char *language, int keep_tail, sv_sentence *out) {
  if (n == 0) return 0;
  const bool english = language && strcmp(language, "en") == 0;
  const bool german = language && strcmp(language, "de") == 0;
  try {
    Scanner scanner{model, tokens, n, english};
    std::vector<Word> words;
    for (uint32_t a = 0; a < n;) {
      words.push_back(scanner.scan(a));
      a = words.back().end;
    }
    int64_t count = 0;
    uint32_t c = 0;
    size_t first = 0;  // the sentence's first word
    int64_t d = words[0].start;
    for (size_t i = 0;; i++) {
      const Word &w = words[i];
      if (w.stop - d > kMaxFrames && i != first) {
        // Cut before word q: the last clause mark in the window, else the
        // longest pause in the window, else the longest pause anywhere.
        size_t clause = 0, pause = 0, longest = 0;
        bool any_window = false;
        for (size_t q = first + 1; q <= i; q++) {
          const Word &p = words[q - 1];
          const int64_t gap = words[q].start - p.stop, at = p.stop - d;
          const bool window = at >= kWindowLo && at <= kWindowHi;
          auto gap_of = [&](size_t k) { return words[k].start - words[k - 1].stop; };
          if (window && p.clause) clause = q;
          if (q == first + 1) pause = q;
          else if (window && gap >= gap_of(pause)) pause = q;
          any_window = any_window || window;
          if (longest == 0 || gap >= gap_of(longest)) longest = q;
        }
        const size_t q = clause ? clause : any_window ? pause : longest;
        out[count++] = {c, words[q].first - c, 1};
        c = words[q].first;
        d = words[q].start;
        first = q;
      }
      if (i + 1 == words.size()) {
        if (keep_tail) out[count++] = {c, (uint32_t)n - c, 0};
        return count;
      }
      const Word &next = words[i + 1];
      bool stop = false;
      if (w.end_class != NO_END && (next.letter != -1 || (english && next.title))) {
        stop = w.end_class == STRONG || w.kind == 0 || (w.kind == 4 && !german) || w.period_duration > 2 ||
               next.start - w.speech_end > 6;
      }
      if (speakers && speakers[next.first] != speakers[w.first]) stop = true;
      if (stop) {
        out[count++] = {c, next.first - c, 0};
        c = next.first;
        d = next.start;
        first = i + 1;
      }
    }
  } catch (const std::bad_alloc &) {
    return -1;
  }
}
