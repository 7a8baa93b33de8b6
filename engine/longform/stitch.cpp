// Chunk stitching and re-runs. Where speech runs across a chunk boundary the
// earlier chunk was transcribed past its end; here the later chunk's first
// words are matched, by their letters, against the words the earlier chunk
// heard in that extension, so each boundary word is delivered once. Stretches
// of a chunk that hold speech but got no words become re-run candidates.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "core/model.h"
#include "core/pool.h"
#include "core/sample.h"
#include "longform/longform.h"

extern "C" int sv_grow(void **p, size_t *cap, size_t want, size_t sz, size_t first) {
  if (want <= *cap) return 0;
  size_t c = *cap ? *cap : first;
  while (c < want) c *= 2;
  void *n = realloc(*p, c * sz);
  if (!n) return -1;
  *p = n;
  *cap = c;
  return 0;
}

namespace {

constexpr size_t MAX_LETTERS = 48;

// Lower case of the scripts a boundary word is likely to be in; everything
// else compares as it is.
uint32_t fold(uint32_t c) {
  if (c >= 65 && c <= 90) return c + 32;
  if (c >= 192 && c <= 222 && c != 215) return c + 32;
  if (c >= 1040 && c <= 1071) return c + 32;
  if (c >= 913 && c <= 939 && c != 930) return c + 32;
  if (c >= 1024 && c <= 1039) return c + 80;
  // Y with diaeresis folds to its small form in Latin-1, not to 377 (which
  // is Z with acute): the even-capitals run ends at 374.
  if (c == 376) return 255;
  if (c >= 256 && c <= 383 && c != 304 && c != 305 && c != 312 && c != 329 && c != 383) {
    if ((c <= 312 || (c >= 330 && c <= 374)) && c % 2 == 0) return c + 1;
    if (((c >= 313 && c <= 328) || (c >= 377 && c <= 382)) && c % 2 == 1) return c + 1;
  }
  return c;
}

bool is_mark(uint32_t c) {
  return c == 0x21 || c == 0x22 || c == 0x2C || c == 0x2E || c == 0x3A || c == 0x3B || c == 0x3F;
}

// The piece's text without a leading U+2581.
const char *piece_body(const sv_model *m, uint32_t id, size_t *len) {
  const char *p = sv_piece(m, id, len);
  if (*len >= 3 && (unsigned char)p[0] == 0xE2 && (unsigned char)p[1] == 0x96 && (unsigned char)p[2] == 0x81) {
    p += 3;
    *len -= 3;
  }
  return p;
}

// Decodes one UTF-8 character; malformed bytes read as themselves.
uint32_t next_cp(const unsigned char *s, size_t len, size_t *i) {
  const unsigned char b = s[*i];
  const size_t extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
  if (extra == 0 || *i + extra >= len) {
    (*i)++;
    return b;
  }
  uint32_t c = b & (0x3Fu >> extra);
  for (size_t k = 1; k <= extra; k++) c = (c << 6) | (s[*i + k] & 0x3Fu);
  *i += extra + 1;
  return c;
}

size_t letters(const sv_model *m, const sv_token *t, size_t n, uint32_t *out) {
  size_t k = 0;
  for (size_t j = 0; j < n && k < MAX_LETTERS; j++) {
    size_t len;
    const unsigned char *p = (const unsigned char *)piece_body(m, t[j].id, &len);
    for (size_t i = 0; i < len && k < MAX_LETTERS;) {
      uint32_t c = next_cp(p, len, &i);
      if (!is_mark(c)) out[k++] = c;
    }
  }
  return k;
}

// A piece that holds only punctuation marks (and is not empty).
bool punct_only(const sv_model *m, uint32_t id) {
  size_t len;
  const char *p = piece_body(m, id, &len);
  if (len == 0) return false;
  for (size_t i = 0; i < len; i++)
    if (!is_mark((unsigned char)p[i])) return false;
  return true;
}

size_t letter_part(const sv_model *m, const sv_token *t, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (punct_only(m, t[i].id)) return i;
  return n;
}

inline uint32_t frame_from(int64_t pos, int64_t cs, int64_t q) {
  int64_t f = (pos - cs) / q;
  return f > 0 ? (uint32_t)f : 0;
}

// Speech samples of [a, b) (inside list-1 spans, or at or after limit) and
// their sum of squares, from the chunk's samples x (which start at s).
void speech_in(const sv_steps *p, const float *x, int64_t s, int64_t a, int64_t b, int64_t limit, int64_t *count,
               double *sum) {
  *count = 0;
  *sum = 0;
  auto add = [&](int64_t lo, int64_t hi) {
    for (int64_t i = lo; i < hi; i++) {
      if (!isfinite(x[i - s])) continue;
      const double v = sv_sample_bound(x[i - s]);
      (*count)++;
      *sum += v * v;
    }
  };
  const sv_span_list *l = &p->list[0];
  const int64_t cut = std::min(b, limit);
  for (size_t i = 0; i < l->n; i++) {
    int64_t lo = std::max(a, l->v[i].start), hi = std::min(cut, l->v[i].end);
    if (lo < hi) add(lo, hi);
  }
  if (limit < b) add(std::max(a, limit), b);
}

}  // namespace

extern "C" int sv_same_words(const sv_model *m, const sv_token *a, size_t na, const sv_token *b, size_t nb,
                             int exact) {
  uint32_t la[MAX_LETTERS], lb[MAX_LETTERS];
  size_t ka = letters(m, a, na, la);
  if (ka == 0) return 0;
  size_t kb = letters(m, b, nb, lb);
  if (ka != kb) return 0;
  for (size_t i = 0; i < ka; i++)
    if ((exact ? la[i] : fold(la[i])) != (exact ? lb[i] : fold(lb[i]))) return 0;
  return 1;
}

extern "C" int64_t sv_quiet_split(const float *x, size_t n, uint32_t rate) {
  const size_t w = (size_t)floor(0.3 * rate);
  size_t step = (size_t)floor(0.05 * rate);
  if (step < 1) step = 1;
  const size_t lo = n / 3, hi = 2 * n / 3;
  if (n < lo + w || hi <= lo) return (int64_t)(n / 2);
  size_t best = lo;
  double best_e = INFINITY;
  for (size_t s = lo; s < hi && s + w <= n; s += step) {
    double e = 0;
    for (size_t i = s; i < s + w; i++) {
      const double v = sv_sample_bound(x[i]);
      e += v * v;
    }
    if (e < best_e) {
      best_e = e;
      best = s;
    }
  }
  return (int64_t)(best + w / 2);
}

extern "C" int sv_find_retries(sv_steps *p, sv_span core, const sv_token *tokens, size_t n, uint32_t f0,
                               int provisional, int64_t limit) {
  const int64_t s = core.start, e = core.end, q = p->q;
  double threshold = provisional ? 0.0 : p->level;
  if (e <= s) return 0;
  if (sv_grow((void **)&p->buf, &p->buf_cap, (size_t)(e - s), sizeof(float), 16384) != 0) return -1;
  if (sv_audio_read(&p->source, s, p->buf, (size_t)(e - s)) != 0) return -1;
  const uint32_t F = (uint32_t)((e - s + q - 1) / q);
  if (sv_grow((void **)&p->cand, &p->cand_cap, n + 2, sizeof(sv_retry_cand), 64) != 0) return -1;
  size_t nc = 0;
  int64_t count;
  double sum;
  if (n > 0) {
    if (sv_grow((void **)&p->words, &p->words_cap, n, sizeof(sv_word), 64) != 0) return -1;
    size_t nw = sv_words(p->model, tokens, n, p->words);
    speech_in(p, p->buf, s, s, e, limit, &count, &sum);
    if (count > 0) threshold = std::min(threshold, sum / (double)count * 0.5011872336272722);
    uint32_t a = f0;
    bool after_end = true;
    for (size_t j = 0; j <= nw; j++) {
      const uint32_t G = j < nw ? p->words[j].start_frame : F;
      if (a < G) {
        const int64_t need = (j == 0 || after_end || G == F) ? p->rate : 2 * (int64_t)p->rate;
        const int64_t lo = s + (int64_t)a * q, hi = std::min(s + (int64_t)G * q, e);
        speech_in(p, p->buf, s, lo, hi, limit, &count, &sum);
        if (count >= need && sum >= threshold * (double)count) p->cand[nc++] = sv_retry_cand{a, G};
      }
      if (j == nw) break;
      const sv_word *w = &p->words[j];
      size_t len = sv_text(p->model, tokens + w->first, w->count, nullptr, 0);
      if (sv_grow((void **)&p->text, &p->text_cap, len + 1, 1, 256) != 0) return -1;
      sv_text(p->model, tokens + w->first, w->count, p->text, p->text_cap);
      char last = len ? p->text[len - 1] : 0;
      after_end = last == '.' || last == '!' || last == '?';
      a = std::max(a, w->end_frame);
    }
  } else {
    speech_in(p, p->buf, s, s, e, limit, &count, &sum);
    if (count < (int64_t)p->rate || sum < threshold * (double)count) return 0;
    const uint32_t t = (uint32_t)(sv_quiet_split(p->buf, (size_t)(e - s), p->rate) / q);
    // Neither candidate may reach back before f0: the previous chunk has
    // delivered that audio already.
    p->cand[nc++] = sv_retry_cand{std::min(f0, t), t};
    p->cand[nc++] = sv_retry_cand{std::max(f0, t), F};
  }
  return (int)nc;
}

extern "C" int sv_steps_merge(sv_steps *p, const sv_token *tokens, size_t n) {
  const sv_model *m = p->model;
  const int64_t q = p->q;
  const sv_span core = p->cur_core, pad = p->cur_pad;
  const int64_t cs = core.start, ce = core.end;
  if (sv_grow((void **)&p->merged, &p->merged_cap, n + 65, sizeof(sv_token), 64) != 0 ||
      sv_grow((void **)&p->words, &p->words_cap, n + 1, sizeof(sv_word), 64) != 0 ||
      sv_grow((void **)&p->cand, &p->cand_cap, n + 2, sizeof(sv_retry_cand), 64) != 0)
    return -1;

  // Split at the core end: words that start in the extension go to the new
  // tail, to be matched against the next chunk's first words.
  sv_token new_tail[SV_TAIL_TOKENS];
  int64_t new_pos[SV_TAIL_TOKENS];
  uint32_t new_off[SV_TAIL_WORDS + 1] = {0};
  uint32_t new_words = 0, new_tokens = 0;
  sv_token new_straddle[SV_TAIL_TOKENS];
  uint32_t n_new_straddle = 0;
  int64_t new_straddle_end = 0;
  size_t kept = 0;
  if (pad.end != ce) {
    size_t nw = sv_words(m, tokens, n, p->words);
    int last_kept = -1;
    for (size_t j = 0; j < nw; j++) {
      const sv_word *w = &p->words[j];
      if (cs + q * (int64_t)w->start_frame < ce) {
        memcpy(p->merged + kept, tokens + w->first, w->count * sizeof(sv_token));
        kept += w->count;
        last_kept = (int)j;
      } else if (new_words < SV_TAIL_WORDS && new_tokens + w->count <= SV_TAIL_TOKENS) {
        for (uint32_t k = 0; k < w->count; k++) {
          new_tail[new_tokens + k] = tokens[w->first + k];
          new_pos[new_tokens + k] = cs + q * (int64_t)tokens[w->first + k].frame;
        }
        new_tokens += w->count;
        new_off[++new_words] = new_tokens;
      }
    }
    if (last_kept >= 0) {
      const sv_word *w = &p->words[last_kept];
      if (cs + q * (int64_t)w->end_frame > ce && w->count <= SV_TAIL_TOKENS) {
        memcpy(new_straddle, tokens + w->first, w->count * sizeof(sv_token));
        n_new_straddle = w->count;
        new_straddle_end = cs + q * (int64_t)w->end_frame;
      }
    }
  } else {
    if (n) memcpy(p->merged, tokens, n * sizeof(sv_token));
    kept = n;
  }

  // The previous chunk's last word ran past its core end: when this chunk
  // opens with the same word, it was delivered already.
  uint32_t f0 = 0;
  if (p->n_straddle) {
    if (kept > 0) {
      sv_words(m, p->merged, kept, p->words);
      const sv_word *w = &p->words[0];
      if (cs + q * (int64_t)w->start_frame < p->straddle_end &&
          sv_same_words(m, p->merged + w->first, w->count, p->straddle, p->n_straddle, 0)) {
        memmove(p->merged, p->merged + w->count, (kept - w->count) * sizeof(sv_token));
        kept -= w->count;
      }
    }
    int64_t d = p->straddle_end - cs;
    f0 = d > 0 ? (uint32_t)((d + q - 1) / q) : 0;
  }

  // The previous chunk's tail: its version of the boundary words wins up to
  // the first word both heard.
  if (p->n_tail_words && kept > 0) {
    size_t nw = sv_words(m, p->merged, kept, p->words);
    bool matched = false;
    for (size_t k = 0; k < nw && k < 4 && !matched; k++) {
      const sv_word wk = p->words[k];
      const int64_t at = cs + q * (int64_t)wk.start_frame;
      for (uint32_t i = 0; i < p->n_tail_words && !matched; i++) {
        const uint32_t t0 = p->tail_off[i], tn = p->tail_off[i + 1] - t0;
        const int64_t dpos = p->tail_pos[t0] - at;
        if (dpos > 4 * q || dpos < -4 * q) continue;
        if (!sv_same_words(m, p->merged + wk.first, wk.count, p->tail + t0, tn, 0)) continue;
        matched = true;
        // Rebuild: tail words 0 .. i - 1, word k (its letters in the earlier
        // chunk's form when they differ), then the rest of this chunk.
        sv_token *out = (sv_token *)malloc((kept + SV_TAIL_TOKENS * 2 + 1) * sizeof(sv_token));
        if (!out) return -1;
        size_t o = 0;
        for (uint32_t t = 0; t < t0; t++) out[o++] = sv_token{p->tail[t].id, frame_from(p->tail_pos[t], cs, q), p->tail[t].duration};
        const size_t P = letter_part(m, p->merged + wk.first, wk.count);
        const size_t K = letter_part(m, p->tail + t0, tn);
        size_t from = wk.first;
        if (P > 0 && K > 0 && !sv_same_words(m, p->merged + wk.first, P, p->tail + t0, K, 1)) {
          for (size_t t = 0; t < K; t++)
            out[o++] = sv_token{p->tail[t0 + t].id, frame_from(p->tail_pos[t0 + t], cs, q), p->tail[t0 + t].duration};
          from = wk.first + P;
        }
        for (size_t t = from; t < kept; t++) out[o++] = p->merged[t];
        if (sv_grow((void **)&p->merged, &p->merged_cap, o + 1, sizeof(sv_token), 64) != 0) {
          free(out);
          return -1;
        }
        memcpy(p->merged, out, o * sizeof(sv_token));
        free(out);
        kept = o;
        f0 = std::max(f0, wk.start_frame);
      }
    }
  }

  memcpy(p->tail, new_tail, new_tokens * sizeof(sv_token));
  memcpy(p->tail_pos, new_pos, new_tokens * sizeof(int64_t));
  memcpy(p->tail_off, new_off, sizeof new_off);
  p->n_tail_words = new_words;
  memcpy(p->straddle, new_straddle, n_new_straddle * sizeof(sv_token));
  p->n_straddle = n_new_straddle;
  p->straddle_end = new_straddle_end;
  p->provisional = 0;
  p->n_merged = kept;
  p->f0 = f0;
  p->n_cand = 0;
  p->next_cand = 0;
  p->retried = 0;

  if (!p->retry) return 0;
  if (p->growing) {
    // The planner may be extending the speech lists on another thread.
    sv_lock_take(p->lock);
    int64_t limit;
    if (p->end_reached)
      limit = INT64_MAX;
    else if (p->pads[0].pending)
      limit = p->pads[0].span.start;
    else
      limit = sv_segs_floor(&p->seg[0]) - (int64_t)p->pads[0].pad;
    int r = sv_find_retries(p, core, p->merged, kept, f0, 1, limit);
    if (r == 0) {
      r = sv_find_retries(p, core, p->merged, kept, f0, 0, INT64_MAX);
      sv_lock_give(p->lock);
      if (r < 0) return -1;
      p->n_cand = (size_t)r;
      return 0;
    }
    sv_lock_give(p->lock);
    if (r < 0) return -1;
    {
      sv_chunk_slot *sl = &p->slots[p->cur];
      free(sl->kept);
      sl->kept = (sv_token *)malloc((kept ? kept : 1) * sizeof(sv_token));
      if (!sl->kept) return -1;
      memcpy(sl->kept, p->merged, kept * sizeof(sv_token));
      sl->n_kept = kept;
      sl->kept_f0 = f0;
      sl->provisional = 1;
      p->provisional = 1;
      return 0;
    }
  }
  int r = sv_find_retries(p, core, p->merged, kept, f0, 0, INT64_MAX);
  if (r < 0) return -1;
  p->n_cand = (size_t)r;
  return 0;
}

extern "C" int sv_steps_next_retry(sv_steps *p, sv_span *out) {
  const sv_span core = p->cur_core;
  while (p->next_cand < p->n_cand) {
    const sv_retry_cand c = p->cand[p->next_cand];
    const int64_t a = core.start + p->q * (int64_t)c.first;
    const int64_t b = std::min(core.start + p->q * (int64_t)c.end, core.end);
    if (b > a && b - a <= p->budget) {
      *out = sv_span{a, b};
      return 1;
    }
    p->next_cand++;
  }
  return 0;
}

extern "C" int sv_steps_add_retry(sv_steps *p, int64_t start, int64_t end, const sv_token *tokens, size_t n) {
  if (sv_grow((void **)&p->merged, &p->merged_cap, p->n_merged + n, sizeof(sv_token), 64) != 0) return -1;
  const uint32_t first = p->cand[p->next_cand].first;
  for (size_t i = 0; i < n; i++) {
    sv_token t = tokens[i];
    t.frame += first;
    p->merged[p->n_merged++] = t;
  }
  if (n == 0) p->budget -= end - start;
  p->retried++;
  p->next_cand++;
  return 0;
}
