// Caption cues: a dynamic programme over the positions between words picks
// where cues end. Each candidate cue is laid out on one or two lines, timed,
// and scored in two tiers: the primary cost (reading speed, cues under a
// second, forced cues) always wins over the secondary one (layout, break
// quality, length), so readability is never traded for a nicer break.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <climits>
#include <new>
#include <vector>

#include "sorvat.h"
#include "text/captions.h"
#include "text/utf8.h"

namespace {

// English word lists; a key is looked up with one space on each side.
const char *const kAbbreviations = " mr. mrs. ms. dr. prof. sr. jr. st. vs. etc. e.g. i.e. a.m. p.m. u.s. u.k. ";
const char *const kLineStarts =
    " and but or nor yet so because although though unless while if when after before until since as where "
    "which who to in on at for from with by of into over under between through during without ";
const char *const kKeepTo = " going have has had having got used ought want wants wanted need needs needed able supposed ";
const char *const kNoLineEnd =
    " a an the this that these those my your his her its our their about above across after against along among "
    "around at before behind below beneath beside between beyond by despite down during except for from in inside "
    "into near of off on onto out outside over past since through throughout to toward towards under underneath "
    "until up upon with within without and but or nor so yet because although though unless while if when than as "
    "once whether i you he she it we they who which am is are was were be been being have has had do does did can "
    "could may might must shall should will would not never ";

bool in_list(const char *list, const char *key) {
  size_t len = strlen(key);
  if (len < 1 || len > 37) return false;
  char probe[40];
  probe[0] = ' ';
  memcpy(probe + 1, key, len);
  probe[len + 1] = ' ';
  probe[len + 2] = 0;
  return strstr(list, probe) != nullptr;
}

// Closing characters dropped before looking at a word's final punctuation.
size_t drop_closers(const char *w, size_t len) {
  for (;;) {
    if (len > 0 && strchr("\"')]}", w[len - 1]) && w[len - 1]) {
      len--;
    } else if (len >= 3 && (unsigned char)w[len - 3] == 0xE2 && (unsigned char)w[len - 2] == 0x80 &&
               ((unsigned char)w[len - 1] == 0x9D || (unsigned char)w[len - 1] == 0x99)) {
      len -= 3;  // U+201D, U+2019
    } else {
      return len;
    }
  }
}

bool ends_with(const char *w, size_t len, const char *tail) {
  size_t t = strlen(tail);
  return len >= t && memcmp(w + len - t, tail, t) == 0;
}

const char *const kEllipsis = "\xE2\x80\xA6", *const kEmDash = "\xE2\x80\x94";

bool zero_width(uint32_t c) {
  return (c >= 0x300 && c <= 0x36F) || (c >= 0x483 && c <= 0x489) || (c >= 0x1AB0 && c <= 0x1AFF) ||
         (c >= 0x1DC0 && c <= 0x1DFF) || (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE00 && c <= 0xFE0F) ||
         (c >= 0xFE20 && c <= 0xFE2F) || c == 0x200C || c == 0x200D || (c >= 0x1F3FB && c <= 0x1F3FF) ||
         (c >= 0xE0020 && c <= 0xE007F) || (c >= 0xE0100 && c <= 0xE01EF);
}

bool joined_pictograph(uint32_t c) {
  return (c >= 0x1F000 && c <= 0x1FAFF) || (c >= 0x2600 && c <= 0x27BF) || (c >= 0x2300 && c <= 0x23FF);
}

enum Punct { NONE, COMMA, CLAUSE, SENTENCE };

// The punctuation class of the word before a break.
Punct classify(const char *w, bool english) {
  size_t len = drop_closers(w, strlen(w));
  if (len == 0) return NONE;
  char last = w[len - 1];
  if (last == '!' || last == '?') return SENTENCE;
  if (ends_with(w, len, "...") || ends_with(w, len, kEllipsis) || ends_with(w, len, kEmDash)) return CLAUSE;
  if (last == '.') {
    if (!english) return SENTENCE;
    if (len == 2 && w[0] >= 'A' && w[0] <= 'Z') return NONE;  // an initial
    if (len > 15) return SENTENCE;
    char probe[20];
    probe[0] = ' ';
    for (size_t i = 0; i < len; i++) probe[i + 1] = (w[i] >= 'A' && w[i] <= 'Z') ? (char)(w[i] + 32) : w[i];
    probe[len + 1] = ' ';
    probe[len + 2] = 0;
    return strstr(kAbbreviations, probe) ? NONE : SENTENCE;
  }
  if (last == ',') return COMMA;
  if (last == ':' || last == ';') return CLAUSE;
  return NONE;
}

int64_t ceil_div(int64_t a, int64_t b) { return a <= 0 ? 0 : (a + b - 1) / b; }

const int64_t kHuge = INT64_MAX / 4;

// Word and recording times are taken as at most this (some four million
// years): every sum the timing rules form from them (a time plus a few
// seconds, twenty times a cue's length) then stays well inside 64 bits, and
// "no next word" (kHuge) stays later than any cue can end.
const int64_t kLatestMs = INT64_MAX / 64;

int64_t sat_add(int64_t a, int64_t b) { return a >= kHuge - b ? kHuge : a + b; }

// Where the best path to a position came from, and how it scored.
struct Best {
  int64_t primary, secondary, end;
  int32_t from;  // -1: unreached
  int32_t cues, line2, chars, flags;
};

}  // namespace

extern "C" int sv_caption_chars(const char *text) {
  if (!text) return 0;
  const unsigned char *p = (const unsigned char *)text;
  int count = 0, ri_run = 0;
  bool first = true, after_zwj = false;
  while (*p) {
    uint32_t c;
    int len = sv_utf8_decode(p, &c);
    if (len <= 0) {  // an invalid byte is one character on its own
      count++;
      p++;
      first = false;
      after_zwj = false;
      ri_run = 0;
      continue;
    }
    p += len;
    bool ri = c >= 0x1F1E6 && c <= 0x1F1FF;
    ri_run = ri ? ri_run + 1 : 0;
    bool counts = first || !((after_zwj && joined_pictograph(c)) || zero_width(c) || (ri && ri_run % 2 == 0));
    count += counts;
    first = false;
    after_zwj = c == 0x200D;
  }
  return count;
}

extern "C" void sv_caption_key(const char *word, char key[40]) {
  static const char *const strip[] = {".", ",", ";", ":", "!", "?", "(", ")", "[", "]", "{", "}", "\"", "'",
                                      kEllipsis, "\xE2\x80\x9C", "\xE2\x80\x9D", "\xE2\x80\x98", "\xE2\x80\x99"};
  const char *b = word ? word : "";
  const char *e = b + strlen(b);
  for (bool again = true; again;) {
    again = false;
    for (const char *s : strip) {
      size_t len = strlen(s);
      if ((size_t)(e - b) >= len && memcmp(b, s, len) == 0) b += len, again = true;
      if ((size_t)(e - b) >= len && memcmp(e - len, s, len) == 0) e -= len, again = true;
    }
  }
  size_t len = (size_t)(e - b);
  if (len >= 40) len = 0;
  for (size_t i = 0; i < len; i++) key[i] = (b[i] >= 'A' && b[i] <= 'Z') ? (char)(b[i] + 32) : b[i];
  key[len] = 0;
}

extern "C" int sv_caption_ends_punct(const char *word) {
  if (!word) return 0;
  size_t len = drop_closers(word, strlen(word));
  if (len == 0) return 0;
  if (strchr("!,.:;?", word[len - 1])) return 1;
  return ends_with(word, len, kEmDash) || ends_with(word, len, kEllipsis);
}

extern "C" int64_t sv_caption_break_cost(const char *before, const char *after, int64_t gap, int english,
                                         int64_t *bonus) {
  before = before ? before : "";
  Punct cls = classify(before, english);
  int64_t o = cls == SENTENCE ? 0 : cls == CLAUSE ? 10 : cls == COMMA ? 20 : 60;
  int64_t t = 0;
  if (english) {
    char prev_key[40], next_key[40];
    sv_caption_key(before, prev_key);
    sv_caption_key(after, next_key);
    if (cls == NONE && in_list(kLineStarts, next_key))
      o = strcmp(next_key, "to") == 0 && in_list(kKeepTo, prev_key) ? 60 : 25;
    if (!sv_caption_ends_punct(before) && in_list(kNoLineEnd, prev_key)) t = 300;
  }
  const int64_t discount = gap < 250 ? 0 : gap < 500 ? 20 : 50;
  *bonus = (gap < 250 ? 0 : gap < 500 ? 30 : 80) + (cls == SENTENCE ? 60 : cls == CLAUSE ? 15 : 0);
  return t + std::max(o - discount, (int64_t)0);
}

extern "C" int64_t sv_captions(const sv_caption_word *words, size_t n, const int32_t *speakers,
                               const char *language, int64_t end_ms, sv_caption *out) {
  if (n == 0) return 0;
  if (n > 0x3FFFFFFF) return -1;
  const bool english = language && strcmp(language, "en") == 0;
  try {
    std::vector<int64_t> start(n), end(n), prefix(n + 1), gap(n + 1), cost(n + 1), bonus_sum(n + 1);
    std::vector<uint8_t> open(n + 1), pause(n + 1), turn(n + 1), final_punct(n);
    std::vector<Best> best(n + 1);

    int64_t last = std::min(end_ms, kLatestMs);
    prefix[0] = 0;
    for (size_t i = 0; i < n; i++) {
      start[i] = std::max(std::min(words[i].start_ms, kLatestMs), i ? start[i - 1] : (int64_t)0);
      end[i] = std::max(std::min(words[i].end_ms, kLatestMs), start[i] + 1);
      last = std::max(last, end[i]);
      prefix[i + 1] = prefix[i] + sv_caption_chars(words[i].text);
      final_punct[i] = (uint8_t)sv_caption_ends_punct(words[i].text);
    }

    // Break points: the position before word k.
    int64_t reach = end[0];  // largest end of the words before k
    bonus_sum[0] = bonus_sum[1] = 0;
    for (size_t k = 1; k < n; k++) {
      open[k] = start[k] >= reach;
      gap[k] = open[k] ? start[k] - reach : 0;
      pause[k] = open[k] && gap[k] > 999;
      turn[k] = open[k] && speakers && speakers[k] != speakers[k - 1];
      int64_t bonus;
      cost[k] = sv_caption_break_cost(words[k - 1].text, words[k].text, gap[k], english, &bonus);
      bonus_sum[k + 1] = bonus_sum[k] + bonus;  // bonus_sum[j]: bonuses of the break points below j
      reach = std::max(reach, end[k]);
    }
    open[n] = 1;

    for (auto &b : best) b = {0, 0, 0, -1, 0, 0, 0, 0};
    best[0].from = 0;

    // Chars of words a..b-1 with the spaces between them.
    auto text_chars = [&](size_t a, size_t b) { return prefix[b] - prefix[a] + (int64_t)(b - a - 1); };

    // Ties between equally good paths go to the one whose first differing
    // break comes earlier: below the two paths' last common position, the
    // positions right after it decide (the position itself, l, when one path
    // ends there). Walking both paths back one cue at a time costs as many
    // steps as the paths have cues, which on a long run of alike words made
    // the whole programme quadratic; each position therefore also keeps a
    // jump pointer (a skew-binary ladder up its path, fixed once the
    // position is final), so finding the meeting point takes logarithmic
    // steps.
    std::vector<int32_t> jump(n + 1, 0);
    auto depth = [&](int32_t v) { return best[(size_t)v].cues; };
    auto settle = [&](size_t k) {  // best[k] is final: k's ladder can be set
      if (k == 0) return;
      const int32_t p = best[k].from, j = jump[(size_t)p];
      jump[k] = depth(p) - depth(j) == depth(j) - depth(jump[(size_t)j]) ? jump[(size_t)j] : p;
    };
    auto lift = [&](int32_t v, int32_t to_depth) {  // v's ancestor at that depth
      while (depth(v) > to_depth) v = depth(jump[(size_t)v]) >= to_depth ? jump[(size_t)v] : best[(size_t)v].from;
      return v;
    };
    auto earlier_breaks = [&](int32_t cand, int32_t held) {
      int32_t a = cand, b = held;
      const int32_t da = depth(a), db = depth(b);
      // One path passes through the other's end: that one breaks at l
      // where the longer one breaks earlier.
      if (da > db) {
        int32_t below = lift(a, db + 1);
        if (best[(size_t)below].from == b) return true;
        a = best[(size_t)below].from;
      } else if (db > da) {
        int32_t below = lift(b, da + 1);
        if (best[(size_t)below].from == a) return false;
        b = best[(size_t)below].from;
      }
      if (a == b) return false;  // the same path: the one found first stays
      // Same depth: climb to the two children of the meeting point. Ladders
      // depend on depth alone, so both jumps land on one depth.
      while (best[(size_t)a].from != best[(size_t)b].from) {
        if (jump[(size_t)a] != jump[(size_t)b]) a = jump[(size_t)a], b = jump[(size_t)b];
        else a = best[(size_t)a].from, b = best[(size_t)b].from;
      }
      return a < b;
    };

    for (size_t k = 0; k < n; k++) {
      if (best[k].from < 0) continue;
      settle(k);
      const int64_t s0 = start[k];
      int64_t o = 0;
      bool limited = false;
      for (size_t l = k + 1; l <= n; l++) {
        o = std::max(o, end[l - 1]);
        if (l - 1 > k && open[l - 1]) limited = true;
        if (limited && (text_chars(k, l) > 85 || o - s0 > 7000)) break;
        if (l == n || open[l]) {
          const int64_t count = (int64_t)(l - k);
          const bool flag8 = l < n && pause[l] && !final_punct[l - 1];
          const int64_t u = text_chars(k, l) + flag8;
          bool forced = false, skip = false;
          int64_t layout = 0;
          int32_t line2 = 0;
          if (u <= 42) {
            int64_t over = std::max(u - 38, (int64_t)0);
            layout = 2 * over * over;
          } else if (count >= 2 && u > 85) {
            // No split can fit two lines of 42: an unlimited run takes the
            // most even split, found by bisection since runs of overlapping
            // words can be long.
            if (limited) {
              skip = true;
            } else {
              forced = true;
              size_t lo = 0, hi = (size_t)count - 2;  // first m whose first line is not the shorter
              while (lo < hi) {
                size_t mid = (lo + hi) / 2;
                int64_t K = text_chars(k, k + mid + 1);
                if (K >= u - K - 1) hi = mid;
                else lo = mid + 1;
              }
              size_t m = lo;
              if (m > 0) {
                int64_t K0 = text_chars(k, k + m), K1 = text_chars(k, k + m + 1);
                if (std::max(K0, u - K0 - 1) <= std::max(K1, u - K1 - 1)) m--;
              }
              line2 = (int32_t)(k + m + 1);
            }
          } else if (count >= 2) {
            int64_t best_score = 0, best_diff = 0;
            bool found = false, best_second_longer = false;
            int64_t fallback_long = 0;
            size_t fallback_m = 0;
            for (size_t m = 0; m + 2 <= (size_t)count; m++) {
              const int64_t K = text_chars(k, k + m + 1), L = u - K - 1;
              const int64_t longer = std::max(K, L);
              if (m == 0 || longer < fallback_long) fallback_long = longer, fallback_m = m;
              if (K > 42 || L > 42) continue;
              const int64_t ko = std::max(K - 38, (int64_t)0), lo = std::max(L - 38, (int64_t)0);
              int64_t score = (L < K ? 2 : 0) + ceil_div(K > L ? K - L : L - K, 4) + 2 * (ko * ko + lo * lo);
              if (m == 0 && K < 12) score += 8;
              if (m + 2 == (size_t)count && L < 12) score += 8;
              score += cost[k + m + 1];
              const int64_t diff = K > L ? K - L : L - K;
              const bool second_longer = L >= K;
              if (!found || score < best_score ||
                  (score == best_score &&
                   (diff < best_diff || (diff == best_diff && second_longer && !best_second_longer)))) {
                found = true;
                best_score = score, best_diff = diff, best_second_longer = second_longer;
                line2 = (int32_t)(k + m + 1);
              }
            }
            if (found) {
              layout = best_score;
            } else if (limited) {
              skip = true;
            } else {
              forced = true;
              line2 = (int32_t)(k + fallback_m + 1);
            }
          } else if (limited) {
            skip = true;
          } else {
            forced = true;  // one word wider than a line
          }

          if (!skip) {
            const int64_t next = l < n ? start[l] : kHuge;
            int64_t linger = o + std::min(std::max(s0 - o + 1000, (int64_t)500), (int64_t)1000);
            linger = std::min(linger, next);
            int64_t latest = std::min(linger, std::min(last, s0 + 7000));
            if (latest < o) {
              if (limited) skip = true;
              else forced = true, latest = std::min(linger, last);
            }
            if (!skip) {
              const int64_t rate_end = s0 + ceil_div(u * 1000, 17);
              int64_t cue_end = std::min(std::max(std::max(s0 + 1000, o + 200), rate_end), latest);
              if (l < n && next - cue_end >= 1 && next - cue_end <= 249 && next <= latest) cue_end = next;
              const int64_t d = cue_end - s0;

              // Reading faster than 20 characters a second, in 128-bit so that
              // an unlimited run of many words cannot overflow.
              __int128 fast = (__int128)1000 * u - (__int128)20 * d;
              int64_t primary = 0;
              if (fast > 0) {
                __int128 q = (fast * fast + (__int128)400 * d - 1) / ((__int128)400 * d);
                primary = q > kHuge ? kHuge : (int64_t)q;
              }
              const int64_t short_by = std::max((int64_t)1000 - d, (int64_t)0);
              primary = sat_add(primary, 4 * ceil_div(short_by * short_by, 1000));
              if (forced) primary = sat_add(primary, (int64_t)1 << 44);
              primary = sat_add(primary, best[k].primary);

              int64_t secondary = layout + 2 * ceil_div(d - 6000, 100) + 4 * ceil_div(ceil_div(u * 1000, 17) - d, 100) +
                                  4 * ceil_div(1200 - d, 100) + 40 + ((l < n && !pause[l]) ? cost[l] : 0) +
                                  (bonus_sum[l] - bonus_sum[k + 1]);
              secondary = sat_add(secondary, best[k].secondary);
              const int32_t cues = best[k].cues + 1;

              Best &held = best[l];
              bool take = held.from < 0 || primary < held.primary ||
                          (primary == held.primary &&
                           (secondary < held.secondary ||
                            (secondary == held.secondary &&
                             (cues < held.cues || (cues == held.cues && earlier_breaks((int32_t)k, held.from))))));
              if (take) {
                int32_t flags = (1000 * u > 20 * d ? SV_CAPTION_FAST : 0) | (d < 1000 ? SV_CAPTION_SHORT : 0) |
                                (forced ? SV_CAPTION_FORCED : 0) | (flag8 ? SV_CAPTION_TRAILS_OFF : 0);
                held = {primary, secondary, cue_end, (int32_t)k, cues, line2, (int32_t)u, flags};
              }
            }
          }
        }
        if (l == n || pause[l] || turn[l]) break;
      }
    }

    const int32_t cues = best[n].cues;
    int32_t i = cues;
    for (size_t l = n; l > 0;) {
      const Best &b = best[l];
      sv_caption &c = out[--i];
      c = {b.from, (int32_t)(l - (size_t)b.from), b.line2, b.chars, b.flags, start[(size_t)b.from], b.end};
      l = (size_t)b.from;
    }
    return cues;
  } catch (const std::bad_alloc &) {
    return -1;
  }
}
