// The streaming speaker diarizer: samples in pieces of any size, speaker
// probabilities out frame by frame. Each step runs the network on one chunk
// of stacked frames with its left and right context, beside a FIFO of the
// latest frames and a speaker cache of frames that stand for each speaker;
// frames leaving the FIFO enter the cache, which is compressed when it
// outgrows its length. The step's schedule depends only on the samples
// received, never on how they were sliced, so the output does not either.
#include <assert.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <cmath>

#include "core/os.h"
#include "core/sample.h"
#include "recognizer/asr.h"
#include "diarizer/diar.h"

namespace {

// Carves 64-byte aligned pieces from a base; with a NULL base it only counts.
struct Carver {
  uint8_t *base;
  size_t used = 0;
  template <typename T>
  T *take(size_t n) {
    used = (used + 63) & ~(size_t)63;
    T *p = base ? reinterpret_cast<T *>(base + used) : nullptr;
    used += (n ? n : 1) * sizeof(T);
    return p;
  }
  void qact(sv_qact *q, size_t rows, size_t cols) {
    q->data = take<int8_t>(rows * cols);
    q->scales = take<float>(rows * (cols / 32));
    q->stride = (uint32_t)cols;
    q->group = 32;
    q->rows = 0;
  }
};

void carve(sv_diar *d, Carver &c) {
  const sv_model *m = d->model;
  const size_t dm = m->d_model, L = d->L, ns = m->n_spk, p = m->proj_dim, u = m->upsample;
  const size_t in = (size_t)m->stack * m->n_mels, mel_frames = (size_t)m->stack * d->W;
  d->parts = c.take<sv_diar_part>(d->n_threads);
  for (uint32_t i = 0; i < d->n_threads; i++) {
    sv_diar_part pt;
    pt.score = c.take<float>(16 * (size_t)d->Lp);
    pt.row = c.take<float>(std::max<size_t>(dm, 256));
    pt.mel = c.take<float>(sv_mel_thread_scratch(m));
    pt.frames = c.take<const float *>(64);
    if (c.base) d->parts[i] = pt;
  }
  d->buf = c.take<float>(d->buf_cap);
  d->cache_emb = c.take<float>((size_t)d->cache_cap * dm);
  d->cache_prob = c.take<float>((size_t)d->cache_cap * ns);
  d->fifo_emb = c.take<float>(std::max<size_t>(m->fifo_len, 1) * dm);
  d->rope_cos = c.take<float>(L * (d->hd / 2));
  d->rope_sin = c.take<float>(L * (d->hd / 2));
  d->pre = c.take<float>((mel_frames - 1) * m->hop_length + m->n_fft + 16);
  d->feat = c.take<float>(mel_frames * m->n_mels);
  d->E = c.take<float>(L * dm);
  d->X = c.take<float>(L * dm);
  d->Q = c.take<float>(L * dm);
  d->K = c.take<float>(L * dm);
  d->kpan = c.take<float>((size_t)d->Lp * dm);
  d->vpan = c.take<float>(L * dm);
  d->att = c.take<float>(L * dm);
  d->ffb = c.take<float>(L * m->ff_dim);
  d->Z = c.take<float>(L * p);
  d->up = c.take<float>(L * u * p);
  d->hid = c.take<float>(L * u * p);
  d->logit = c.take<float>(L * u * d->S);
  d->sub = c.take<float>(L * u * ns);
  d->prob = c.take<float>(L * ns);
  c.qact(&d->qa, L, std::max(dm, in));
  c.qact(&d->qb, L, m->ff_dim);
  c.qact(&d->qz, L, p);
  c.qact(&d->qup, L, 3 * p);
  c.qact(&d->qsub, L * u, p);
  const size_t n_all = ns * ((size_t)d->cache_cap + m->sil_frames);
  d->cmp_score = c.take<float>(n_all);
  d->cmp_idx = c.take<uint32_t>(n_all);
  d->cmp_tmp = c.take<uint32_t>(n_all);
  d->cmp_emb = c.take<float>((size_t)m->cache_len * dm);
  d->cmp_prob = c.take<float>((size_t)m->cache_len * ns);
}

struct MelRun {
  sv_diar *d;
  uint32_t frames;
};

void mel_job(void *arg, int job, int participant) {
  const MelRun *run = (const MelRun *)arg;
  sv_diar *d = run->d;
  const sv_model *m = d->model;
  const uint32_t f0 = (uint32_t)job * 64, f1 = std::min(f0 + 64, run->frames);
  sv_diar_part *pt = &d->parts[participant];
  sv_mel_range(m, d->pre, f0, f1, pt->frames, d->feat, pt->mel);
}

// Sample at absolute position i as the features read it: 0 before the
// recording and at or past the samples received, bounded in between.
inline float sample_at(const sv_diar *d, int64_t i) {
  if (i < 0 || i >= d->received || i < d->first) return 0.0f;
  float v = d->buf[i - d->first];
  return sv_sample_bound(v);
}

// Log-mel features of mel frames w0 .. w0 + count - 1, zero-filled up to a
// whole number of stacks.
void features(sv_diar *d, int64_t w0, uint32_t count) {
  const sv_model *m = d->model;
  const int64_t hop = m->hop_length, s0 = w0 * hop - m->n_fft / 2;
  const size_t len = (size_t)(count - 1) * hop + m->n_fft;
  // Every sample the window reads (and the one before it) is still held.
  assert(s0 - 1 < 0 || s0 - 1 >= d->first);
  float prev = sample_at(d, s0 - 1);
  for (size_t i = 0; i < len; i++) {
    const float x = sample_at(d, s0 + (int64_t)i);
    d->pre[i] = x - m->preemph * prev;
    prev = x;
  }
  MelRun run = {d, count};
  sv_pool_run(d->pool, mel_job, &run, (int)((count + 63) / 64));
  const uint32_t whole = (count + m->stack - 1) / m->stack * m->stack;
  memset(d->feat + (size_t)count * m->n_mels, 0, (size_t)(whole - count) * m->n_mels * sizeof(float));
}

// The step's effect on the FIFO and the speaker cache; the chunk's q frames
// are sequence rows k .. k + q - 1 and the A cache frames come first.
void memories(sv_diar *d, uint32_t A, uint32_t k, uint32_t q) {
  const sv_model *m = d->model;
  const uint32_t dm = m->d_model, ns = m->n_spk, F = d->fifo_n;
  const size_t row = (size_t)dm * sizeof(float);
  if (F + q <= m->fifo_len) {
    memcpy(d->fifo_emb + (size_t)F * dm, d->E + (size_t)k * dm, (size_t)q * row);
    d->fifo_n = F + q;
    return;
  }
  const uint32_t over = F + q - m->fifo_len;
  const uint32_t P = std::min(std::max(over, m->update_period), F + q);
  if (!d->cache_probs && d->cache_n + P > m->cache_len) {
    d->cache_probs = 1;
    memcpy(d->cache_prob, d->prob, (size_t)A * ns * sizeof(float));
  }
  // The oldest P frames of FIFO-then-chunk; FIFO frame i is sequence row A + i.
  for (uint32_t i = 0; i < P; i++) {
    const uint32_t seq = i < F ? A + i : k + (i - F);
    const float *emb = i < F ? d->fifo_emb + (size_t)i * dm : d->E + (size_t)seq * dm;
    memcpy(d->cache_emb + (size_t)d->cache_n * dm, emb, row);
    if (d->cache_probs)
      memcpy(d->cache_prob + (size_t)d->cache_n * ns, d->prob + (size_t)seq * ns, ns * sizeof(float));
    d->cache_n++;
  }
  uint32_t n = 0;
  if (P < F) {
    memmove(d->fifo_emb, d->fifo_emb + (size_t)P * dm, (size_t)(F - P) * row);
    n = F - P;
  }
  const uint32_t from = P > F ? P - F : 0;
  memcpy(d->fifo_emb + (size_t)n * dm, d->E + (size_t)(k + from) * dm, (size_t)(q - from) * row);
  d->fifo_n = n + (q - from);
  if (d->cache_n > m->cache_len) sv_speaker_cache_compress(d);
}

// Forgets samples that no later window reads. The bound is negative in the
// first steps and must then drop nothing, so it is computed signed.
void drop_samples(sv_diar *d, int64_t e) {
  const sv_model *m = d->model;
  const int64_t bound =
      (e - (int64_t)m->stack * m->chunk_left) * (int64_t)m->hop_length - (int64_t)(m->n_fft / 2) - 1;
  if (bound <= d->first) return;
  const size_t n = (size_t)std::min<int64_t>(bound - d->first, (int64_t)d->held);
  memmove(d->buf, d->buf + n, (d->held - n) * sizeof(float));
  d->held -= n;
  d->first += (int64_t)n;
}

int run_steps(sv_diar *d, int finishing, sv_diar_fn cb, void *user) {
  const sv_model *m = d->model;
  const int64_t hop = m->hop_length, st = m->stack, u = m->upsample, H = d->received;
  for (;;) {
    const int64_t c = d->mel_pos;
    int64_t b, end_out = 0;
    if (!finishing) {
      b = c + st * (m->chunk_len + m->chunk_right);
      if (H < std::max(hop * b, (int64_t)(m->n_fft / 2) + hop * (b - 1))) return 0;
    } else {
      b = H / hop;
      end_out = (b * u + st - 1) / st;
    }
    if (c >= b) return 0;
    const int64_t e = std::min(c + st * m->chunk_len, b);
    const int64_t r = std::min(st * (int64_t)m->chunk_right, b - e);
    const int64_t l = std::min(st * (int64_t)m->chunk_left, c);
    const uint32_t span = (uint32_t)(l + (e - c) + r);
    features(d, c - l, span);
    const uint32_t N = (span + (uint32_t)st - 1) / (uint32_t)st, A = d->cache_n, B = d->fifo_n;
    if (d->adapt) sv_pool_set_active(d->pool, sv_os_threads_for_load(&d->load, (int)d->n_threads));
    sv_diar_step(d, A, B, N);
    const uint32_t a = (uint32_t)(l / st), k = A + B + a;
    const uint32_t q = N - a - (uint32_t)((r + st - 1) / st);
    const int64_t first_out = u * c / st;
    int64_t count = (int64_t)q * u;
    if (finishing) count = std::min(count, end_out - first_out);
    memories(d, A, k, q);
    int rc = 0;
    if (count > 0) rc = cb(user, (uint64_t)first_out, (uint64_t)count, d->sub + (size_t)k * u * m->n_spk);
    d->mel_pos = e;
    drop_samples(d, e);
    if (rc) return rc;
  }
}

int no_callback(void *, uint64_t, uint64_t, const float *) { return 0; }

}  // namespace

extern "C" int sv_model_speakers(const sv_model *model) {
  return model && model->diarizer ? (int)model->n_spk : 0;
}

extern "C" sv_diar *sv_diar_new(const sv_model *model, int threads) {
  if (!model || !model->diarizer) return nullptr;
  sv_diar *d = (sv_diar *)calloc(1, sizeof(sv_diar));
  if (!d) return nullptr;
  const sv_model *m = model;
  d->model = m;
  d->pool = sv_pool_new(threads <= 0 ? sv_os_cores() : threads);
  if (!d->pool) {
    free(d);
    return nullptr;
  }
  d->n_threads = (uint32_t)sv_pool_threads(d->pool);
  d->adapt = threads <= 0;
  if (d->adapt) sv_os_others_busy(&d->load);
  d->S = m->n_spk_padded;
  d->hd = m->d_model / m->n_heads;
  d->W = m->chunk_left + m->chunk_len + m->chunk_right;
  d->L = m->cache_len + m->fifo_len + d->W;
  d->Lp = (d->L + 15) & ~15u;
  d->cache_cap = m->cache_len + m->fifo_len + m->chunk_len;
  d->buf_cap = (size_t)m->hop_length * ((size_t)m->stack * d->W + 2) + m->n_fft + 65537;
  Carver count{nullptr};
  carve(d, count);
  d->arena_bytes = (count.used + 63) & ~(size_t)63;
  d->arena = aligned_alloc(64, d->arena_bytes);
  if (!d->arena) {
    sv_pool_free(d->pool);
    free(d);
    return nullptr;
  }
  Carver real{(uint8_t *)d->arena};
  carve(d, real);
  sv_diar_rope_tables(d);
  sv_diar_reset(d);
  return d;
}

extern "C" void sv_diar_free(sv_diar *d) {
  if (!d) return;
  sv_pool_free(d->pool);
  free(d->arena);
  free(d);
}

extern "C" void sv_diar_reset(sv_diar *d) {
  if (!d) return;
  d->held = 0;
  d->first = 0;
  d->received = 0;
  d->mel_pos = 0;
  d->cache_n = 0;
  d->cache_probs = 0;
  d->fifo_n = 0;
}

extern "C" int sv_diar_feed(sv_diar *d, const float *samples, size_t n, sv_diar_fn cb, void *user) {
  if (!d || sv_model_changed(d->model)) return -1;
  if (!cb) cb = no_callback;
  sv_throttle t = sv_os_unthrottle();
  int rc = 0;
  while (n > 0) {
    if (d->held == d->buf_cap) {
      rc = -1;
      break;
    }
    const size_t take = std::min(n, d->buf_cap - d->held);
    memcpy(d->buf + d->held, samples, take * sizeof(float));
    d->held += take;
    d->received += (int64_t)take;
    samples += take;
    n -= take;
    rc = run_steps(d, 0, cb, user);
    if (rc == 0 && sv_model_changed(d->model)) rc = -1;
    if (rc) break;
  }
  sv_os_rethrottle(t);
  return rc;
}

extern "C" int sv_diar_finish(sv_diar *d, sv_diar_fn cb, void *user) {
  if (!d) return -1;
  if (!cb) cb = no_callback;
  sv_throttle t = sv_os_unthrottle();
  int rc = sv_model_changed(d->model) ? -1 : run_steps(d, 1, cb, user);
  // Probabilities worked out over weights that changed are not kept.
  if (rc == 0 && sv_model_changed(d->model)) rc = -1;
  sv_diar_reset(d);
  sv_os_rethrottle(t);
  return rc;
}
