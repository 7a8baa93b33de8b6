// Chunk runners over one recognizer. Every runner hands span i's tokens to
// the callback on the calling thread, in span order, and never delivers a
// span after one that failed. A callback's nonzero value stops the run and is
// returned unchanged; it wins over a failure. The run's stop request is
// asked only when a result is about to be delivered: once it says yes,
// nothing more is delivered and the run fails, while a stop raised during
// (or after) the last delivery leaves a run that delivered everything.
#include "recognizer/runners.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <semaphore>

#include "core/check.h"
#include "core/executor.h"
#include "core/os.h"

namespace {

// Where spans come from: a list, or a planner that hands them out while the
// source is read.
struct Spans {
  const sv_span *list;
  size_t n;
  const sv_span_source *planner;
  // 1 with *out written, 0 when there is no span i, negative on failure.
  int get(size_t i, sv_pool *pool, sv_span *out) const {
    if (planner) return planner->fn(planner->user, i, pool, out);
    if (i >= n) return 0;
    *out = list[i];
    return 1;
  }
};

const sv_token kNoTokens[1] = {{0, 0, 0}};

// A span's length in samples (0 for an empty or reversed span), or -1 when
// it does not fit in 64 bits: a caller may hand any two positions, and end -
// start itself would overflow, so the difference is taken without sign.
int64_t span_length(const sv_span &s) {
  if (s.end <= s.start) return 0;
  const uint64_t d = (uint64_t)s.end - (uint64_t)s.start;
  return d > (uint64_t)INT64_MAX ? -1 : (int64_t)d;
}

// ---- Sequential ----------------------------------------------------------

struct Side {
  sv_asr *a;
  uint32_t T;
  const float *joint;
  int64_t count;
};

// The decode of one span as the pool's side job: without the pool limit,
// since the side job must not use the pool the encoder is running on.
void sv_chunk_side(void *arg) {
  Side *s = (Side *)arg;
  s->count = sv_decode(s->a, s->T, s->joint, 0);
}

int run_sequential(sv_asr *a, const sv_audio *src, const Spans &spans, sv_tokens_fn fn, void *user) {
  sv_span sp;
  int g = spans.get(0, a->pool, &sp);
  if (g <= 0) return g;
  int64_t T = sv_chunk_run(a, src, sp.start, sp.end, a->joint[0]);
  if (T < 0) return -1;
  for (size_t i = 0;; i++) {
    float *cur = a->joint[i % 2], *nxt = a->joint[(i + 1) % 2];
    sv_span ns;
    const int gn = spans.get(i + 1, a->pool, &ns);
    int64_t count, Tn = 0;
    if (gn == 1) {
      // Decode span i beside the encoding of span i + 1; each has its own
      // joint buffer.
      Side side = {a, (uint32_t)T, cur, -1};
      sv_pool_aside(a->pool, sv_chunk_side, &side);
      Tn = sv_chunk_run(a, src, ns.start, ns.end, nxt);
      sv_pool_join(a->pool);
      count = side.count;
    } else if (gn < 0) {
      count = -1;  // a planner failure counts as a failed decode
    } else {
      count = sv_decode(a, (uint32_t)T, cur, 1);
    }
    if (count < 0 || sv_stop_asked(a->stop)) return -1;
    int rc = fn(user, i, count ? a->tokens : kNoTokens, (size_t)count, cur);
    if (rc) return rc;
    if (gn != 1) return 0;
    if (Tn < 0) return -1;
    T = Tn;
  }
}

// ---- Parallel ------------------------------------------------------------

struct Result {
  sv_token *tokens;
  size_t count;
  int ready;
};

struct ParallelRun {
  sv_asr *a;
  const sv_audio *src;
  Spans spans;
  sv_tokens_fn fn;
  void *user;
  sv_lock *lock;
  std::atomic<size_t> next{0};
  std::atomic<int> stop{0};
  std::atomic<int> failed{0};
  Result *results = nullptr;  // under lock
  size_t cap = 0;
  size_t delivered = 0;  // participant 0 only
  int cb_result = 0;     // participant 0 only
};

void fail(ParallelRun *run) {
  run->failed.store(1);
  run->stop.store(1);
}

// Participant 0 (the calling thread) hands over every result that is ready,
// in order, and stops at the first one that is not.
void sv_chunk_deliver(ParallelRun *run) {
  while (!run->cb_result) {
    sv_lock_take(run->lock);
    size_t d = run->delivered;
    if (d >= run->cap || !run->results[d].ready) {
      sv_lock_give(run->lock);
      return;
    }
    // Asked only with a result in hand, as the other runners do: a stop
    // raised in the last delivery finds nothing left to hold back.
    if (sv_stop_asked(run->a->stop)) {
      sv_lock_give(run->lock);
      fail(run);
      return;
    }
    sv_token *tokens = run->results[d].tokens;
    size_t count = run->results[d].count;
    run->results[d].tokens = nullptr;
    sv_lock_give(run->lock);
    int rc = run->fn(run->user, d, tokens ? tokens : kNoTokens, count, run->a->joint[1]);
    run->delivered = d + 1;
    free(tokens);
    if (rc) {
      run->cb_result = rc;
      run->stop.store(1);
    }
  }
}

// One job per runner. The runner is chosen by the participant, not by the
// job index: which participant runs which job is not fixed, and a
// participant that happens to run two jobs uses its runner one after the
// other, never twice at once.
void sv_chunk_job(void *arg, int job, int participant) {
  ParallelRun *run = (ParallelRun *)arg;
  sv_asr *r = participant == 0 ? run->a : run->a->runners[participant];
  while (!run->stop.load()) {
    const size_t idx = run->next.fetch_add(1);
    sv_span sp;
    int g = run->spans.get(idx, r->pool, &sp);
    if (g == 0) break;
    if (g < 0) {
      fail(run);
      break;
    }
    int64_t T = sv_chunk_run(r, run->src, sp.start, sp.end, r->joint[0]);
    int64_t count = T < 0 ? -1 : sv_decode(r, (uint32_t)T, r->joint[0], 1);
    if (count < 0) {
      fail(run);
      break;
    }
    sv_token *copy = nullptr;
    if (count > 0) {
      copy = (sv_token *)malloc((size_t)count * sizeof(sv_token));
      if (!copy) {
        fail(run);
        break;
      }
      memcpy(copy, r->tokens, (size_t)count * sizeof(sv_token));
    }
    sv_lock_take(run->lock);
    bool stored = false;
    if (idx >= run->cap) {
      size_t cap = run->cap ? run->cap : 16;
      while (cap <= idx) cap *= 2;
      Result *grown = (Result *)realloc(run->results, cap * sizeof(Result));
      if (grown) {
        memset(grown + run->cap, 0, (cap - run->cap) * sizeof(Result));
        run->results = grown;
        run->cap = cap;
      }
    }
    if (idx < run->cap) {
      run->results[idx] = Result{copy, (size_t)count, 1};
      stored = true;
    }
    sv_lock_give(run->lock);
    if (!stored) {
      free(copy);
      fail(run);
      break;
    }
    if (participant == 0) sv_chunk_deliver(run);
  }
}

// The largest share of N threads runner k can get: its share at width k + 1.
int max_share(uint32_t N, uint32_t k) { return (int)(N / (k + 1) + (k < N % (k + 1) ? 1 : 0)); }

bool runner_ready(sv_asr *a, uint32_t k, uint32_t F, size_t L) {
  if (!a->runners[k]) a->runners[k] = sv_asr_new_unchecked(a->model, max_share(a->n_threads, k), nullptr, 0);
  sv_asr *r = a->runners[k];
  return r && sv_asr_reserve(r, F) == 0 && sv_asr_reserve_samples(r, L) == 0;
}

int run_parallel(sv_asr *a, const sv_audio *src, const Spans &spans, uint32_t F, size_t L, uint32_t width,
                 sv_tokens_fn fn, void *user) {
  SV_ASSERT(a->arena && a->arena_frames >= F && a->samples && a->samples_cap >= L);
  // A recognizer of fewer than 8 threads has no runners at all: a width
  // asked of it beyond the runners that exist runs as wide as they allow.
  width = std::min(width, std::max(a->n_runners, 1u));
  if (width > 1) {
    if (!a->outer) a->outer = sv_pool_new((int)a->n_runners);
    if (!a->outer) return -1;  // an allocation failure, unlike a runner that cannot be made ready
    for (uint32_t k = 1; k < width; k++)
      if (!runner_ready(a, k, F, L)) {
        width = k;  // run with the runners made ready so far
        break;
      }
  }
  if (width <= 1) return run_sequential(a, src, spans, fn, user);

  ParallelRun run;
  run.a = a;
  run.src = src;
  run.spans = spans;
  run.fn = fn;
  run.user = user;
  run.lock = sv_lock_new();
  if (!run.lock) return -1;

  // Share the threads; no tuning during a parallel run.
  const uint32_t saved_threads = a->cur_threads, saved_countdown = a->countdown;
  const int saved_active = sv_pool_active(a->pool);
  a->countdown = 0;
  for (uint32_t k = 0; k < width; k++) {
    sv_asr *r = k ? a->runners[k] : a;
    uint32_t share = a->n_threads / width + (k < a->n_threads % width ? 1 : 0);
    r->cur_threads = share;
    sv_pool_set_active(r->pool, (int)share);
    r->stop = a->stop;  // the runners heed the run's stop request too
  }
  sv_pool_set_active(a->outer, (int)width);
  sv_pool_run(a->outer, sv_chunk_job, &run, (int)width);
  sv_chunk_deliver(&run);
  for (size_t i = 0; i < run.cap; i++) free(run.results[i].tokens);
  free(run.results);
  sv_lock_free(run.lock);
  for (uint32_t k = 1; k < width; k++) a->runners[k]->stop = nullptr;
  a->cur_threads = saved_threads;
  a->countdown = saved_countdown;
  sv_pool_set_active(a->pool, saved_active);
  return run.cb_result ? run.cb_result : run.failed.load() ? -1 : 0;
}

// ---- Pipelined -----------------------------------------------------------

struct sv_slot {
  sv_asr *a;
  sv_ane *ane;  // the encoder the prediction runs on
  uint32_t index;
  int too_long;
  uint32_t mel_frames;
  int64_t result;
  sv_span span;
  std::counting_semaphore<1> ready{0};
};

// A slot's result when its prediction failed (as opposed to -1, a span that
// could not be read): the span is then encoded on the CPU.
constexpr int64_t kPredictionFailed = -2;

// On an executor thread: the Core ML prediction for one slot.
void sv_ane_job(void *arg) {
  sv_slot *s = (sv_slot *)arg;
  sv_asr *a = s->a;
  uint32_t T = sv_ane_encode_in(s->ane, s->index, a->slot_mel[s->index], s->mel_frames, a->slot_out[s->index]);
  s->result = T ? (int64_t)T : kPredictionFailed;
  s->ready.release();
}

struct Pipeline {
  sv_asr *a;
  const sv_audio *src;
  Spans spans;
  uint32_t slots;
  sv_slot *slot;  // slots records
  size_t submitted = 0;
  // Set once a prediction has failed: the spans submitted after it are
  // encoded on the CPU.
  bool on_cpu = false;
};

void mark_ready(sv_slot *s, int64_t result) {
  s->result = result;
  s->ready.release();
}

// Prepares span `submitted` for slot submitted mod slots: its features on the
// CPU, then its prediction queued. Every path that finds a span counts it as
// submitted and returns 1; 0 means no more spans, negative a planner failure.
int sv_ane_submit(Pipeline *p) {
  sv_asr *a = p->a;
  const size_t b = p->submitted;
  sv_slot *s = &p->slot[b % p->slots];
  sv_span sp;
  int g = p->spans.get(b, a->pool, &sp);
  if (g != 1) return g;
  p->submitted++;
  s->span = sp;
  const int64_t len = span_length(sp);
  if (len < 0) {
    s->too_long = 0;
    mark_ready(s, -1);  // refused on the CPU too: such a span starts before the source
    return 1;
  }
  s->mel_frames = (uint32_t)sv_mel_frames(a->model, (size_t)len);
  s->too_long = p->on_cpu || sv_ane_frames(a->ane) < s->mel_frames;
  if (s->too_long) {
    mark_ready(s, 0);  // runs on the CPU when consumed
    return 1;
  }
  // The checks and the read of a span run on the CPU, before the frame count
  // is looked at, so that every runner takes and refuses the same spans (a
  // span shorter than a hop outside the source fails here too).
  if (sp.start < 0 || sp.end < sp.start || (uint64_t)len > a->samples_cap ||
      sv_audio_read(p->src, sp.start, a->samples, (size_t)len) != 0) {
    mark_ready(s, -1);
    return 1;
  }
  if (s->mel_frames == 0) {
    mark_ready(s, 0);
    return 1;
  }
  sv_mel(a, a->samples, (size_t)len);
  memcpy(a->slot_mel[s->index], a->feat, (size_t)s->mel_frames * a->model->n_mels * sizeof(float));
  if (sv_exec_async(sv_ane_job, s) != 0) mark_ready(s, -1);
  return 1;
}

// Waits for span i's slot and leaves its joint frames in joint: the encoder
// frame count, or negative for a failure.
int64_t consume(Pipeline *p, size_t i, float *joint) {
  sv_asr *a = p->a;
  sv_slot *s = &p->slot[i % p->slots];
  s->ready.acquire();
  if (s->result == kPredictionFailed) p->on_cpu = true;
  if (s->too_long || s->result == kPredictionFailed) {
    // The CPU encodes this span (and, once a prediction has failed, every
    // span submitted after it). The encoder is detached for the run so that
    // it is not asked again; predictions still in flight hold their own
    // pointer to it.
    sv_ane *ane = a->ane;
    a->ane = nullptr;
    const int64_t T = sv_chunk_run(a, p->src, s->span.start, s->span.end, joint);
    a->ane = ane;
    return T;
  }
  const int64_t T = s->result;
  if (T > 0) {
    memcpy(a->x, a->slot_out[s->index], (size_t)T * a->model->d_model * sizeof(float));
    sv_joint_frames(a, (uint32_t)T, joint);
  }
  return T;
}

bool slot_buffers(sv_asr *a, uint32_t F, uint32_t slots) {
  if (a->slot_frames < F) {
    for (int i = 0; i < 4; i++) {
      free(a->slot_mel[i]);
      free(a->slot_out[i]);
      a->slot_mel[i] = a->slot_out[i] = nullptr;
    }
    a->slot_frames = F;
  }
  const size_t mel = (size_t)a->slot_frames * a->model->n_mels;
  const size_t out = (size_t)sv_enc_frames(a->slot_frames) * a->model->d_model;
  for (uint32_t i = 0; i < slots; i++) {
    if (!a->slot_mel[i]) a->slot_mel[i] = (float *)malloc((mel ? mel : 1) * sizeof(float));
    if (!a->slot_out[i]) a->slot_out[i] = (float *)malloc((out ? out : 1) * sizeof(float));
    if (!a->slot_mel[i] || !a->slot_out[i]) return false;
  }
  return true;
}

int run_pipelined(sv_asr *a, const sv_audio *src, const Spans &spans, uint32_t F, uint32_t slots, sv_tokens_fn fn,
                  void *user) {
  SV_ASSERT(a->arena && a->arena_frames >= F);
  slots = std::min(std::max(slots, 1u), 4u);
  if (!slot_buffers(a, F, slots)) return -1;
  sv_slot slot[4];
  for (uint32_t i = 0; i < 4; i++) {
    slot[i].a = a;
    slot[i].ane = a->ane;
    slot[i].index = i;
  }
  Pipeline p{a, src, spans, slots, slot};

  bool more = true, submit_failed = false;
  int result = 0;
  size_t consumed = 0;
  while (p.submitted < slots) {
    int r = sv_ane_submit(&p);
    if (r != 1) {
      more = false;
      submit_failed = r < 0;
      break;
    }
  }
  if (p.submitted == 0) return submit_failed ? -1 : 0;

  int64_t T = consume(&p, 0, a->joint[0]);
  consumed = 1;
  if (T < 0) result = -1;
  for (size_t i = 1; result == 0; i++) {
    // With one slot span i can be submitted only now, once span i - 1's slot
    // has been consumed; with more it went in an iteration or more ago.
    if (i >= p.submitted && more && !submit_failed) {
      int r = sv_ane_submit(&p);
      if (r == 0) more = false;
      if (r < 0) submit_failed = true;
    }
    const bool have = i < p.submitted;
    float *prev = a->joint[(i - 1) % 2], *cur = a->joint[i % 2];
    int64_t count, Tc = 0;
    if (have) {
      Side side = {a, (uint32_t)T, prev, -1};
      sv_pool_aside(a->pool, sv_chunk_side, &side);
      if (more && !submit_failed && p.submitted - consumed < slots) {
        int r = sv_ane_submit(&p);
        if (r == 0) more = false;
        if (r < 0) submit_failed = true;
      }
      Tc = consume(&p, i, cur);
      consumed = i + 1;
      sv_pool_join(a->pool);
      count = side.count;
    } else {
      count = sv_decode(a, (uint32_t)T, prev, 1);
    }
    if (count < 0 || submit_failed || sv_stop_asked(a->stop)) {
      result = -1;
      break;
    }
    int rc = fn(user, i - 1, count ? a->tokens : kNoTokens, (size_t)count, prev);
    if (rc) {
      result = rc;
      break;
    }
    if (!have) break;
    if (Tc < 0) {
      result = -1;
      break;
    }
    T = Tc;
  }
  // No prediction may still write into a slot buffer when the run returns.
  for (size_t i = consumed; i < p.submitted; i++) slot[i % slots].ready.acquire();
  return result;
}

int ane_inflight_env(int *value) {
  const char *v = getenv("SORVAT_ANE_INFLIGHT");
  if (!v) return 0;
  *value = atoi(v);
  return 1;
}

// Largest mel frame count and sample count of the spans; false when a
// span's length does not fit, before anything is reserved or run.
bool span_sizes(const sv_model *m, const sv_span *spans, size_t n, size_t *F, size_t *L) {
  *F = 0;
  *L = 0;
  for (size_t i = 0; i < n; i++) {
    const int64_t len = span_length(spans[i]);
    if (len < 0) return false;
    *F = std::max(*F, sv_mel_frames(m, (size_t)len));
    *L = std::max(*L, (size_t)len);
  }
  return true;
}

}  // namespace

extern "C" uint32_t sv_ane_inflight(void) {
  int v;
  if (!ane_inflight_env(&v)) return 2;
  return v < 2 ? 1 : (uint32_t)std::min(v, 4);
}

extern "C" uint32_t sv_run_width(const sv_asr *a, const sv_span *spans, size_t n) {
  if (a->n_runners == 0) return 1;
  static const double at[] = {1, 2, 3, 4, 8, 16}, gain[] = {1.0, 1.11, 1.22, 1.32, 1.35, 1.46};
  const uint32_t top = (uint32_t)std::min<size_t>(std::min<size_t>(n, a->n_runners), 64);
  uint32_t best = 1;
  double best_span = 0;
  // A recognizer has at most 16 runners (64 threads / 4): no allocation, so
  // nothing can throw out of this C entry.
  double load[64];
  for (uint32_t w = 1; w <= top; w++) {
    double g = gain[5];
    for (int i = 0; i < 5; i++)
      if (w <= at[i + 1]) {
        g = gain[i] + (gain[i + 1] - gain[i]) * ((double)w - at[i]) / (at[i + 1] - at[i]);
        break;
      }
    const double cost = (double)w / g;
    std::fill(load, load + w, 0.0);
    for (size_t s = 0; s < n; s++) {
      size_t k = 0;
      for (size_t j = 1; j < w; j++)
        if (load[j] < load[k]) k = j;
      double len = (double)std::max<int64_t>(span_length(spans[s]), 0);
      load[k] += (w == 1 ? 1.0 : cost) * len;
    }
    double makespan = *std::max_element(load, load + w);
    if (w == 1 || makespan < best_span) {
      best = w;
      best_span = makespan;
    }
  }
  return best;
}

extern "C" int sv_run_chunks_with(sv_asr *a, const sv_audio *src, const sv_span *spans, size_t n, sv_tokens_fn fn,
                                  void *user) {
  size_t F, L;
  if (!span_sizes(a->model, spans, n, &F, &L) || F >= ((size_t)1 << 30)) return -1;
  if (sv_asr_reserve(a, (uint32_t)F) != 0 || sv_asr_reserve_samples(a, L) != 0) return -1;
  if (n == 0) return 0;
  Spans list = {spans, n, nullptr};
  sv_throttle t = sv_os_unthrottle();
  int r, v;
  if (a->ane && n > 1) {
    if (!ane_inflight_env(&v) || v > 1)
      r = run_pipelined(a, src, list, (uint32_t)F, sv_ane_inflight(), fn, user);
    else
      r = run_sequential(a, src, list, fn, user);
  } else {
    uint32_t width = a->ane ? 1 : sv_run_width(a, spans, n);
    r = run_parallel(a, src, list, (uint32_t)F, L, width, fn, user);
  }
  sv_os_rethrottle(t);
  return r;
}

extern "C" int sv_run_source_with(sv_asr *a, const sv_audio *src, const sv_span_source *planner, int64_t longest,
                                  sv_tokens_fn fn, void *user) {
  const size_t L = longest > 0 ? (size_t)longest : 0, F = sv_mel_frames(a->model, L);
  if (F >= ((size_t)1 << 30)) return -1;
  if (sv_asr_reserve(a, (uint32_t)F) != 0 || sv_asr_reserve_samples(a, L) != 0) return -1;
  Spans plan = {nullptr, 0, planner};
  sv_throttle t = sv_os_unthrottle();
  int r, v;
  if (a->ane) {
    if (!ane_inflight_env(&v))
      r = run_pipelined(a, src, plan, (uint32_t)F, 2, fn, user);
    else if (v > 1)
      r = run_pipelined(a, src, plan, (uint32_t)F, (uint32_t)std::min(v, 4), fn, user);
    else
      r = run_sequential(a, src, plan, fn, user);
  } else {
    r = run_parallel(a, src, plan, (uint32_t)F, L, a->n_runners, fn, user);
  }
  sv_os_rethrottle(t);
  return r;
}

extern "C" int64_t sv_retry_run(sv_asr *a, const float *samples, size_t n, float *joint) {
  const size_t F = sv_mel_frames(a->model, n);
  if (F == 0) return sv_decode(a, 0, joint, 1);
  if (!a->arena || F > a->arena_frames) return -1;
  sv_mel(a, samples, n);
  const uint32_t T = sv_encode(a, (uint32_t)F);
  if (T == 0) return -1;
  sv_joint_frames(a, T, joint);
  return sv_decode(a, T, joint, 1);
}

namespace {
int sv_turns_read(void *user, int64_t pos, float *dst, size_t n) {
  sv_turns *t = (sv_turns *)user;
  sv_lock_take(t->lock);
  int r = t->source.read(t->source.user, pos, dst, n);
  sv_lock_give(t->lock);
  return r;
}
}  // namespace

extern "C" int sv_audio_turns(sv_turns *turns, const sv_audio *source, sv_audio *out) {
  turns->source = *source;
  turns->lock = sv_lock_new();
  if (!turns->lock) return -1;
  *out = sv_audio{source->length, sv_turns_read, turns, nullptr};
  return 0;
}

extern "C" void sv_audio_turns_free(sv_turns *turns) {
  sv_lock_free(turns->lock);
  turns->lock = nullptr;
}

// The runner bodies with a chosen width or slot count, bracketed like the
// entries above (tests and benchmarks force the runner this way).
extern "C" int sv_run_parallel(sv_asr *a, const sv_audio *src, const sv_span *spans, size_t n,
                               const sv_span_source *planner, uint32_t F, size_t L, uint32_t width, sv_tokens_fn fn,
                               void *user) {
  Spans s = {spans, n, planner};
  sv_throttle t = sv_os_unthrottle();
  int r = run_parallel(a, src, s, F, L, width, fn, user);
  sv_os_rethrottle(t);
  return r;
}

extern "C" int sv_run_pipelined(sv_asr *a, const sv_audio *src, const sv_span *spans, size_t n,
                                const sv_span_source *planner, uint32_t F, uint32_t slots, sv_tokens_fn fn,
                                void *user) {
  if (!a->ane) return -1;
  Spans s = {spans, n, planner};
  sv_throttle t = sv_os_unthrottle();
  int r = run_pipelined(a, src, s, F, slots, fn, user);
  sv_os_rethrottle(t);
  return r;
}
