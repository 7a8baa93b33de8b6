// Speaker cache compression: when frames leaving the FIFO have grown the
// cache past its length, keep for each speaker the frames in which that
// speaker most clearly talks alone (newest and strongest frames favoured),
// reserve its silence slots, and lay the survivors out speaker by speaker in
// time order. What stays is what later steps recognise the speakers by.
//
// The arithmetic is fixed so that every machine keeps the same frames: each
// logarithm is taken in double and stored as float, everything else is float,
// and every sort is a stable merge sort that starts from entry-number order.
#include <math.h>
#include <string.h>

#include "diarizer/diar.h"

namespace {

// Sorts idx[0 .. n-1] by key[idx] highest first, equal keys keeping their
// order; tmp holds n entries.
void sort_desc(uint32_t *idx, uint32_t *tmp, uint32_t n, const float *key) {
  uint32_t *src = idx, *dst = tmp;
  for (uint32_t w = 1; w < n; w *= 2) {
    for (uint32_t lo = 0; lo < n; lo += 2 * w) {
      uint32_t mid = lo + w < n ? lo + w : n, hi = lo + 2 * w < n ? lo + 2 * w : n;
      uint32_t i = lo, j = mid, o = lo;
      while (i < mid && j < hi) dst[o++] = key[src[j]] > key[src[i]] ? src[j++] : src[i++];
      while (i < mid) dst[o++] = src[i++];
      while (j < hi) dst[o++] = src[j++];
    }
    uint32_t *t = src;
    src = dst;
    dst = t;
  }
  if (src != idx) memcpy(idx, src, (size_t)n * sizeof(uint32_t));
}

inline float ln_f(float v) { return (float)log((double)v); }

}  // namespace

extern "C" void sv_speaker_cache_compress(sv_diar *d) {
  const sv_model *m = d->model;
  const uint32_t J = d->cache_n, ns = m->n_spk, C = m->cache_len, dm = m->d_model;
  if (J <= C) return;
  const uint32_t K = J + m->sil_frames, n_all = ns * K;
  const float theta = m->score_threshold, ln2 = ln_f(2.0f);
  const int64_t Q = (int64_t)(C / ns) - (int64_t)m->sil_frames;
  const uint32_t strong = (uint32_t)floor((double)Q * (double)m->strong_boost);
  const uint32_t weak = (uint32_t)floor((double)Q * (double)m->weak_boost);
  const uint32_t min_pos = (uint32_t)floor((double)Q * (double)m->min_pos_scores);
  float *score = d->cmp_score;  // entry speaker x K + frame
  const float *prob = d->cache_prob;

  // 1. Scores: how much more likely "speaker k alone" is than "nobody".
  for (uint32_t j = 0; j < J; j++) {
    const float *p = prob + (size_t)j * ns;
    float l1[16], s1 = 0.0f;
    for (uint32_t k = 0; k < ns; k++) {
      float q = 1.0f - p[k];
      l1[k] = ln_f(q > theta ? q : theta);
      s1 += l1[k];
    }
    for (uint32_t k = 0; k < ns; k++) {
      float v = -INFINITY;
      if (p[k] > 0.5f) v = ln_f(p[k] > theta ? p[k] : theta) - l1[k] + s1 + ln2;
      score[(size_t)k * K + j] = v;
    }
  }
  for (uint32_t k = 0; k < ns; k++) {
    float *sc = score + (size_t)k * K;
    // 2. A speaker with enough clear frames loses its unclear ones.
    uint32_t positive = 0;
    for (uint32_t j = 0; j < J; j++) positive += sc[j] > 0.0f;
    if (positive >= min_pos)
      for (uint32_t j = 0; j < J; j++)
        if (prob[(size_t)j * ns + k] > 0.5f && !(sc[j] > 0.0f)) sc[j] = -INFINITY;
    // 3. The frames that have just entered.
    if (m->boost_latest > 0.0f)
      for (uint32_t j = C; j < J; j++) sc[j] += m->boost_latest;
    // 4. The speaker's strongest frames, twice.
    const uint32_t counts[2] = {strong < J ? strong : J, weak < J ? weak : J};
    const float boosts[2] = {2.0f * ln2, ln2};
    for (int pass = 0; pass < 2; pass++) {
      for (uint32_t j = 0; j < J; j++) d->cmp_idx[j] = j;
      sort_desc(d->cmp_idx, d->cmp_tmp, J, sc);
      for (uint32_t i = 0; i < counts[pass]; i++) sc[d->cmp_idx[i]] += boosts[pass];
    }
    // 5. Silence slots always win.
    for (uint32_t j = J; j < K; j++) sc[j] = INFINITY;
  }

  // 6. The best cache_len entries with a finite score, in entry-number order.
  for (uint32_t i = 0; i < n_all; i++) d->cmp_idx[i] = i;
  sort_desc(d->cmp_idx, d->cmp_tmp, n_all, score);
  uint32_t *keep = d->cmp_tmp;
  memset(keep, 0, (size_t)n_all * sizeof(uint32_t));
  for (uint32_t i = 0; i < C && i < n_all; i++)
    if (score[d->cmp_idx[i]] != -INFINITY) keep[d->cmp_idx[i]] = 1;

  // 7. The new cache, padded with silence.
  uint32_t n = 0;
  for (uint32_t e = 0; e < n_all; e++) {
    if (!keep[e]) continue;
    const uint32_t j = e % K;
    float *emb = d->cmp_emb + (size_t)n * dm, *pr = d->cmp_prob + (size_t)n * ns;
    if (j < J) {
      memcpy(emb, d->cache_emb + (size_t)j * dm, (size_t)dm * sizeof(float));
      memcpy(pr, prob + (size_t)j * ns, (size_t)ns * sizeof(float));
    } else {
      memcpy(emb, m->sil, (size_t)dm * sizeof(float));
      memset(pr, 0, (size_t)ns * sizeof(float));
    }
    n++;
  }
  for (; n < C; n++) {
    memcpy(d->cmp_emb + (size_t)n * dm, m->sil, (size_t)dm * sizeof(float));
    memset(d->cmp_prob + (size_t)n * ns, 0, (size_t)ns * sizeof(float));
  }
  memcpy(d->cache_emb, d->cmp_emb, (size_t)C * dm * sizeof(float));
  memcpy(d->cache_prob, d->cmp_prob, (size_t)C * ns * sizeof(float));
  d->cache_n = C;
}
