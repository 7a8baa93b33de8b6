// The chunk runners: every span of a list (or of a planner) is read, encoded
// and decoded, and its tokens handed to the caller's callback on the calling
// thread, strictly in span order.
//
// - Sequential: the decode of span i runs as the pool's side job while span
//   i + 1 is read and encoded; the two joint buffers alternate by parity.
// - Parallel: several runners (the recognizer and sub-recognizers) split the
//   threads and take spans from a shared counter; participant 0, the calling
//   thread, delivers the results in order as they become ready.
// - Pipelined (Core ML): up to four predictions in flight on the executor,
//   while the calling thread computes features, joint frames and decodes.
#include "runners.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <semaphore>

#include "executor.h"
#include "message.h"
#include "os.h"
#include "pool.h"

namespace {

int get_span(const sv_spans *s, size_t i, sv_pool *pool, sv_span *out) {
  if (s->planner) return s->planner->fn(s->planner->user, i, pool, out);
  if (i >= s->n) return 0;
  *out = s->list[i];
  return 1;
}

size_t span_len(const sv_span &s) { return s.end > s.start ? (size_t)(s.end - s.start) : 0; }

sv_runs *runs_of(sv_asr *a) {
  if (!a->runs) a->runs = (sv_runs *)calloc(1, sizeof(sv_runs));
  return a->runs;
}

// Makes the arena and sample buffer fit; the common first steps of both
// entry points. 0 or -1.
int prepare(sv_asr *a, size_t F, size_t L) {
  if (F >= ((size_t)1 << 30)) return -1;
  if (sv_asr_reserve(a, (uint32_t)F) != 0) return -1;
  return sv_asr_reserve_samples(a, L);
}

// ---- Sequential ---------------------------------------------------------

struct Side {
  sv_asr *a;
  uint32_t T;
  const float *joint;
  int64_t result;
};

// The decode beside an encoding: on the pool's side participant, so it must
// not use the pool (no limit).
void sv_chunk_side(void *arg) {
  Side *s = (Side *)arg;
  s->result = sv_decode(s->a, s->T, s->joint, 0);
}

int run_sequential(sv_asr *a, const sv_audio *src, const sv_spans *spans, sv_tokens_fn fn, void *user) {
  sv_span cur;
  int g = get_span(spans, 0, a->pool, &cur);
  if (g <= 0) return g;
  int64_t T = sv_chunk_run(a, src, cur.start, cur.end, a->joint[0]);
  if (T < 0) return -1;
  int result = 0;
  for (size_t i = 0;; i++) {
    float *ji = a->joint[i & 1], *jn = a->joint[(i + 1) & 1];
    sv_span next;
    const int gn = get_span(spans, i + 1, a->pool, &next);
    bool decoded;
    int64_t Tn = 0;
    if (gn == 1) {
      Side side = {a, (uint32_t)T, ji, 0};
      sv_pool_aside(a->pool, sv_chunk_side, &side);
      Tn = sv_chunk_run(a, src, next.start, next.end, jn);
      sv_pool_join(a->pool);
      decoded = side.result >= 0;
    } else {
      // No next span; a planner failure counts as a failed decode.
      decoded = gn == 0 && sv_decode(a, (uint32_t)T, ji, 1) >= 0;
    }
    if (!decoded) {
      result = -1;
      break;
    }
    int v = fn(user, i, a->tokens, a->n_tokens, ji);
    if (v != 0) {
      result = v;
      break;
    }
    if (gn != 1) break;
    if (Tn < 0) {
      result = -1;
      break;
    }
    T = Tn;
  }
  return result;
}

// ---- Parallel -----------------------------------------------------------

struct Result {
  sv_token *tokens;
  size_t n;
  int ready;
};

struct ParRun {
  sv_asr *a;
  const sv_audio *src;
  const sv_spans *spans;
  sv_tokens_fn fn;
  void *user;
  sv_asr *runner[SV_MAX_RUNNERS];
  std::atomic<size_t> next{0};
  std::atomic<int> stop{0};    // every runner stops after its current span
  std::atomic<int> failed{0};
  sv_lock *lock = nullptr;
  Result *results = nullptr;  // under lock
  size_t cap = 0;
  size_t delivered = 0;  // participant 0 only
  int stopped = 0;       // the callback's nonzero value; participant 0 only
};

void fail(ParRun *r) {
  r->failed.store(1, std::memory_order_relaxed);
  r->stop.store(1, std::memory_order_release);
}

// Under the lock. 0 or -1.
int store(ParRun *r, size_t i, sv_token *tokens, size_t n) {
  if (i >= r->cap) {
    size_t cap = r->cap ? r->cap : 16;
    while (cap <= i) cap *= 2;
    Result *g = (Result *)realloc(r->results, cap * sizeof(Result));
    if (!g) return -1;
    memset(g + r->cap, 0, (cap - r->cap) * sizeof(Result));
    r->results = g;
    r->cap = cap;
  }
  r->results[i] = Result{tokens, n, 1};
  return 0;
}

// On participant 0 only: hands over the ready results in order, up to the
// first one still missing.
void sv_chunk_deliver(ParRun *r) {
  while (!r->stopped) {
    sv_lock_take(r->lock);
    const size_t i = r->delivered;
    if (i >= r->cap || !r->results[i].ready) {
      sv_lock_give(r->lock);
      return;
    }
    sv_token *tokens = r->results[i].tokens;
    const size_t n = r->results[i].n;
    r->results[i].tokens = nullptr;
    sv_lock_give(r->lock);
    int v = r->fn(r->user, i, tokens, n, r->a->joint[1]);
    free(tokens);
    r->delivered = i + 1;
    if (v != 0) {
      r->stopped = v;
      r->stop.store(1, std::memory_order_release);
    }
  }
}

// One job per runner. The runner is picked by the participant, not by the
// job's index: the pool decides which participant runs which index, and a
// participant may run two indices one after the other, but participant k is
// only ever one thread, so runner k is never used twice at once. The outer
// pool's active count is the width, so no participant beyond the runners
// made ready takes part.
void sv_chunk_job(void *arg, int, int participant) {
  ParRun *r = (ParRun *)arg;
  sv_asr *x = r->runner[participant];
  while (!r->stop.load(std::memory_order_acquire)) {
    const size_t i = r->next.fetch_add(1, std::memory_order_relaxed);
    sv_span s;
    const int g = get_span(r->spans, i, x->pool, &s);
    if (g == 0) break;
    if (g < 0) {
      fail(r);
      break;
    }
    const int64_t T = sv_chunk_run(x, r->src, s.start, s.end, x->joint[0]);
    const int64_t n = T < 0 ? -1 : sv_decode(x, (uint32_t)T, x->joint[0], 1);
    sv_token *tokens = nullptr;
    if (n > 0) tokens = (sv_token *)malloc((size_t)n * sizeof(sv_token));
    if (n < 0 || (n > 0 && !tokens)) {
      fail(r);
      break;
    }
    if (n > 0) memcpy(tokens, x->tokens, (size_t)n * sizeof(sv_token));
    sv_lock_take(r->lock);
    const int stored = store(r, i, tokens, (size_t)n);
    sv_lock_give(r->lock);
    if (stored != 0) {
      free(tokens);
      fail(r);
      break;
    }
    if (participant == 0) sv_chunk_deliver(r);
  }
}

// Makes runners 1 .. width - 1 ready; the number of runners ready.
int ready_runners(sv_asr *a, uint32_t F, size_t L, int width) {
  sv_runs *rs = runs_of(a);
  if (!rs) return 1;
  if (!rs->outer && !(rs->outer = sv_pool_new((int)a->n_runners))) return 1;
  const uint32_t N = a->n_threads;
  int ready = 1;
  for (int k = 1; k < width; k++) {
    if (!rs->sub[k]) rs->sub[k] = sv_asr_create(a->model, (int)sv_run_share(N, (uint32_t)k + 1, (uint32_t)k));
    sv_asr *s = rs->sub[k];
    if (!s || sv_asr_reserve(s, F) != 0 || sv_asr_reserve_samples(s, L) != 0) break;
    ready++;
  }
  return ready;
}

int run_parallel(sv_asr *a, const sv_audio *src, const sv_spans *spans, int width, sv_tokens_fn fn, void *user) {
  ParRun r;
  r.a = a;
  r.src = src;
  r.spans = spans;
  r.fn = fn;
  r.user = user;
  r.lock = sv_lock_new();
  if (!r.lock) return -1;
  sv_runs *rs = a->runs;
  r.runner[0] = a;
  for (int k = 1; k < width; k++) r.runner[k] = rs->sub[k];

  // No tuning during the run: the recognizer's thread count is its share.
  const uint32_t saved_threads = a->cur_threads, saved_countdown = a->countdown;
  const int saved_active = sv_pool_active(a->pool);
  a->countdown = 0;
  for (int k = 0; k < width; k++) {
    sv_asr *x = r.runner[k];
    const uint32_t share = std::min(sv_run_share(a->n_threads, (uint32_t)width, (uint32_t)k), x->n_threads);
    x->cur_threads = share;
    sv_pool_set_active(x->pool, (int)share);
  }
  sv_pool_set_active(rs->outer, width);

  sv_pool_run(rs->outer, sv_chunk_job, &r, width);
  sv_chunk_deliver(&r);

  for (size_t i = r.delivered; i < r.cap; i++) free(r.results[i].tokens);
  free(r.results);
  sv_lock_free(r.lock);
  a->cur_threads = saved_threads;
  a->countdown = saved_countdown;
  sv_pool_set_active(a->pool, saved_active);
  if (r.stopped) return r.stopped;
  return r.failed.load(std::memory_order_relaxed) ? -1 : 0;
}

// ---- Pipelined ------------------------------------------------------------

struct Slot {
  sv_asr *a;
  uint32_t index;
  int too_long;
  uint32_t frames;  // mel frames
  int64_t result;   // encoder frames, 0 for none, -1 for a failure
  sv_span span;
  std::counting_semaphore<> ready{0};
};

// On an executor thread: one prediction through this slot's input arrays.
void sv_ane_job(void *arg) {
  Slot *s = (Slot *)arg;
  sv_runs *rs = s->a->runs;
  const uint32_t T = sv_ane_encode_in(s->a->ane, s->index, rs->slot_mel[s->index], s->frames, rs->slot_enc[s->index]);
  s->result = T ? (int64_t)T : -1;
  s->ready.release();
}

struct Pipe {
  sv_asr *a;
  const sv_audio *src;
  const sv_spans *spans;
  Slot *slot;
  int slots;
  size_t submitted = 0, consumed = 0;
};

// Submits span `submitted` to its slot: 1, or the planner's 0 (no more) or
// negative (failure) unchanged. A span the encoder cannot take, or with no
// frames, is ready at once; so is one that cannot be read (as a failure).
int sv_ane_submit(Pipe *p) {
  sv_asr *a = p->a;
  const size_t b = p->submitted;
  Slot &s = p->slot[b % (size_t)p->slots];
  sv_span sp;
  const int g = get_span(p->spans, b, a->pool, &sp);
  if (g != 1) return g;
  const size_t n = span_len(sp);
  const size_t F = sv_mel_frames(a->model, n);
  s.span = sp;
  s.frames = (uint32_t)std::min(F, (size_t)UINT32_MAX);
  s.too_long = sv_ane_frames(a->ane) < F;
  p->submitted++;
  if (s.too_long) {
    s.result = 0;  // runs on the CPU when consumed
    s.ready.release();
    return 1;
  }
  // The same checks and read as a span run on the CPU, so that every runner
  // takes and refuses the same spans.
  if (sp.start < 0 || sp.end < sp.start || n > a->samples_cap || sv_audio_read(p->src, sp.start, a->samples, n) != 0) {
    s.result = -1;
    s.ready.release();
    return 1;
  }
  if (F == 0) {
    s.result = 0;
    s.ready.release();
    return 1;
  }
  sv_mel(a, a->samples, n);
  memcpy(a->runs->slot_mel[s.index], a->feat, F * a->model->n_mels * sizeof(float));
  sv_exec_async(sv_ane_job, &s);
  return 1;
}

// Waits for span i and brings its joint frames into joint: encoder frames,
// 0 for none, negative on failure.
int64_t consume(Pipe *p, size_t i, float *joint) {
  sv_asr *a = p->a;
  Slot &s = p->slot[i % (size_t)p->slots];
  s.ready.acquire();
  p->consumed = i + 1;
  // Too long for the Core ML encoder: the CPU weights through sv_encode (a
  // file without them fails here).
  if (s.too_long) return sv_chunk_run(a, p->src, s.span.start, s.span.end, joint);
  if (s.result > 0) {
    memcpy(a->x, a->runs->slot_enc[s.index], (size_t)s.result * a->model->d_model * sizeof(float));
    sv_joint_frames(a, (uint32_t)s.result, joint);
  }
  return s.result;
}

int ensure_slots(sv_asr *a, uint32_t F, int slots) {
  sv_runs *rs = runs_of(a);
  if (!rs) return -1;
  if (rs->slot_frames < F) {
    for (int k = 0; k < SV_ANE_SLOTS; k++) {
      free(rs->slot_mel[k]);
      free(rs->slot_enc[k]);
      rs->slot_mel[k] = rs->slot_enc[k] = nullptr;
    }
    rs->slot_frames = F;
  }
  const size_t F1 = rs->slot_frames ? rs->slot_frames : 1;
  for (int k = 0; k < slots; k++) {
    if (!rs->slot_mel[k]) rs->slot_mel[k] = (float *)malloc(F1 * a->model->n_mels * sizeof(float));
    if (!rs->slot_enc[k]) rs->slot_enc[k] = (float *)malloc((size_t)sv_enc_frames((uint32_t)F1) * a->model->d_model * sizeof(float));
    if (!rs->slot_mel[k] || !rs->slot_enc[k]) return -1;
  }
  return 0;
}

int run_pipelined(Pipe *p, sv_tokens_fn fn, void *user) {
  sv_asr *a = p->a;
  bool more = true, submit_failed = false;
  while (p->submitted < (size_t)p->slots) {
    const int g = sv_ane_submit(p);
    if (g == 1) continue;
    more = false;
    submit_failed = g < 0;
    break;
  }
  if (p->submitted == 0) return submit_failed ? -1 : 0;
  int64_t T = consume(p, 0, a->joint[0]);
  if (T < 0) return -1;
  for (size_t i = 1;; i++) {
    float *jp = a->joint[(i - 1) & 1];
    bool decoded;
    int64_t Tn = 0;
    // With one slot, span i can be submitted only now that span i - 1's slot
    // is free; with more, it was submitted an iteration or more ago.
    if (i >= p->submitted && more && !submit_failed) {
      const int g = sv_ane_submit(p);
      if (g != 1) {
        more = false;
        submit_failed = g < 0;
      }
    }
    const bool last = i >= p->submitted;
    if (!last) {
      Side side = {a, (uint32_t)T, jp, 0};
      sv_pool_aside(a->pool, sv_chunk_side, &side);
      if (more && !submit_failed && p->submitted - p->consumed < (size_t)p->slots) {
        const int g = sv_ane_submit(p);
        if (g != 1) {
          more = false;
          submit_failed = g < 0;
        }
      }
      Tn = consume(p, i, a->joint[i & 1]);
      sv_pool_join(a->pool);
      decoded = side.result >= 0;
    } else {
      decoded = sv_decode(a, (uint32_t)T, jp, 1) >= 0;
    }
    if (!decoded || submit_failed) return -1;
    const int v = fn(user, i - 1, a->tokens, a->n_tokens, jp);
    if (v != 0) return v;
    if (last) return 0;
    if (Tn < 0) return -1;
    T = Tn;
  }
}

// ---- Width estimate -------------------------------------------------------

// Throughput gain of w runners over one, linear between the measured points.
double gain(int w) {
  static const int at[] = {1, 2, 3, 4, 8, 16};
  static const double g[] = {1.0, 1.11, 1.22, 1.32, 1.35, 1.46};
  if (w <= 1) return 1.0;
  for (int k = 1; k < 6; k++)
    if (w <= at[k]) return g[k - 1] + (g[k] - g[k - 1]) * (w - at[k - 1]) / (at[k] - at[k - 1]);
  return g[5];
}

const char *inflight_env() { return getenv("SORVAT_ANE_INFLIGHT"); }

}  // namespace

extern "C" void sv_runs_free(sv_asr *a) {
  sv_runs *rs = a->runs;
  if (!rs) return;
  sv_pool_free(rs->outer);
  for (int k = 1; k < SV_MAX_RUNNERS; k++) sv_asr_free(rs->sub[k]);
  for (int k = 0; k < SV_ANE_SLOTS; k++) {
    free(rs->slot_mel[k]);
    free(rs->slot_enc[k]);
  }
  free(rs);
  a->runs = nullptr;
}

extern "C" uint32_t sv_run_share(uint32_t N, uint32_t w, uint32_t k) {
  if (w == 0) return N;
  return N / w + (k < N % w ? 1 : 0);
}

extern "C" int sv_ane_inflight(void) {
  const char *e = inflight_env();
  if (!e) return 2;
  const int v = atoi(e);
  return v < 2 ? 1 : std::min(v, SV_ANE_SLOTS);
}

extern "C" int sv_run_width(const sv_asr *a, const sv_span *spans, size_t n) {
  const int runners = (int)a->n_runners;
  if (runners < 2 || n < 2) return 1;
  const int top = (int)std::min((size_t)runners, n);
  double load[SV_MAX_RUNNERS];
  int best = 1;
  double best_span = 0;
  for (int w = 1; w <= top; w++) {
    const double cost = w / gain(w);
    std::fill(load, load + w, 0.0);
    for (size_t i = 0; i < n; i++) {
      int k = 0;
      for (int j = 1; j < w; j++)
        if (load[j] < load[k]) k = j;
      load[k] += cost * (double)span_len(spans[i]);
    }
    const double makespan = *std::max_element(load, load + w);
    if (w == 1 || makespan < best_span) {
      best = w;
      best_span = makespan;
    }
  }
  return best;
}

extern "C" int sv_run_parallel(sv_asr *a, const sv_audio *src, const sv_spans *spans, uint32_t F, size_t L,
                               int width, sv_tokens_fn fn, void *user) {
  width = std::min(width, (int)a->n_runners);
  if (width > 1) width = ready_runners(a, F, L, width);
  const sv_throttle th = sv_os_unthrottle();
  const int r = width > 1 ? run_parallel(a, src, spans, width, fn, user) : run_sequential(a, src, spans, fn, user);
  sv_os_rethrottle(th);
  return r;
}

extern "C" int sv_run_pipelined(sv_asr *a, const sv_audio *src, const sv_spans *spans, uint32_t F, int slots,
                                sv_tokens_fn fn, void *user) {
  slots = std::clamp(slots, 1, SV_ANE_SLOTS);
  if (!a->ane || ensure_slots(a, F, slots) != 0) return -1;
  Slot *slot = new (std::nothrow) Slot[SV_ANE_SLOTS];
  if (!slot) return -1;
  for (int k = 0; k < slots; k++) {
    slot[k].a = a;
    slot[k].index = (uint32_t)k;
  }
  Pipe p;
  p.a = a;
  p.src = src;
  p.spans = spans;
  p.slot = slot;
  p.slots = slots;
  const sv_throttle th = sv_os_unthrottle();
  const int r = run_pipelined(&p, fn, user);
  // No prediction may still write into a slot buffer once the run returns.
  for (size_t b = p.consumed; b < p.submitted; b++) slot[b % (size_t)slots].ready.acquire();
  sv_os_rethrottle(th);
  delete[] slot;
  return r;
}

extern "C" int sv_run_chunks_with(sv_asr *a, const sv_audio *src, const sv_span *spans, size_t n, sv_tokens_fn fn,
                                  void *user) {
  size_t L = 0;
  for (size_t i = 0; i < n; i++) L = std::max(L, span_len(spans[i]));
  const size_t F = sv_mel_frames(a->model, L);
  if (prepare(a, F, L) != 0) return -1;
  if (n == 0) return 0;
  const sv_spans s = {spans, n, nullptr};
  if (a->ane && n > 1) {
    const char *e = inflight_env();
    if (!e || atoi(e) > 1) return sv_run_pipelined(a, src, &s, (uint32_t)F, sv_ane_inflight(), fn, user);
    return sv_run_parallel(a, src, &s, (uint32_t)F, L, 1, fn, user);
  }
  const int width = a->ane ? 1 : sv_run_width(a, spans, n);
  return sv_run_parallel(a, src, &s, (uint32_t)F, L, width, fn, user);
}

extern "C" int sv_run_source_with(sv_asr *a, const sv_audio *src, const sv_span_source *planner, int64_t longest,
                                  sv_tokens_fn fn, void *user) {
  const size_t L = longest > 0 ? (size_t)longest : 0;
  const size_t F = sv_mel_frames(a->model, L);
  if (prepare(a, F, L) != 0) return -1;
  const sv_spans s = {nullptr, 0, planner};
  if (a->ane) {
    const char *e = inflight_env();
    if (!e) return sv_run_pipelined(a, src, &s, (uint32_t)F, 2, fn, user);
    const int v = atoi(e);
    if (v > 1) return sv_run_pipelined(a, src, &s, (uint32_t)F, std::min(v, SV_ANE_SLOTS), fn, user);
    return sv_run_parallel(a, src, &s, (uint32_t)F, L, 1, fn, user);
  }
  return sv_run_parallel(a, src, &s, (uint32_t)F, L, (int)a->n_runners, fn, user);
}

extern "C" int64_t sv_retry_run(sv_asr *a, const float *samples, size_t n, float *joint) {
  const size_t F = sv_mel_frames(a->model, n);
  if (F == 0) {
    a->n_tokens = 0;
    return 0;
  }
  if (!a->arena || F > a->arena_frames) return -1;
  sv_mel(a, samples, n);
  const uint32_t T = sv_encode(a, (uint32_t)F);
  if (T == 0) return -1;
  sv_joint_frames(a, T, joint);
  return sv_decode(a, T, joint, 1);
}

extern "C" int sv_asr_use_ane(sv_asr *a, const char *path, char *err, size_t errsize) {
  if (!path) {
    sv_ane_free(a->ane);
    a->ane = nullptr;
    return 0;
  }
  sv_ane *e = sv_ane_open(path, a->model, err, errsize);
  if (!e) return -1;
  sv_ane_free(a->ane);
  a->ane = e;
  return 0;
}

extern "C" int sv_asr_ane_warm(sv_asr *a, char *err, size_t errsize) {
  if (!a->ane) {
    sv_format_error(err, errsize, "no Core ML model given");
    return -1;
  }
  return sv_ane_warm(a->ane, err, errsize);
}
