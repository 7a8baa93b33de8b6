// Voice-activity network: per window of 512 samples, an STFT of the window
// with the 64 samples before it, four small convolutions and an LSTM whose
// state carries from window to window, then a one-output head. The front end
// and convolutions of a window depend only on its samples and the 64 before
// it, so they run in parallel; the LSTM runs strictly in window order on the
// calling thread. Every window's numbers are computed the same way whatever
// the grouping, so the probabilities do not depend on the thread count.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "core/os.h"
#include "core/pool.h"
#include "core/sample.h"
#include "kernels/kernels.h"
#include "core/model.h"
#include "sorvat.h"

namespace {

constexpr uint32_t WIN = 512, CTX = 64, SPAN = 640, BINS = 129, GROUP = 32, ROUND = 256;

// Working area of one VAD record: room for a group of up to 32 windows.
struct Work {
  float *span;   // 32 x 640: context, window, reflection
  float *mag;    // 32 x 6 x 129: a zero frame, four frames, a zero frame
  float *c1;     // 32 x 6 x 128 (zero frames around the four outputs)
  float *c2;     // 32 x 4 x 64
  float *c3;     // 32 x 3 x 64
  float *c4;     // 32 x 128
  float *gates;  // 32 x 512
  float *stft;   // the STFT kernel's scratch
};

size_t work_floats() {
  return (size_t)GROUP * (SPAN + 6 * BINS + 6 * 128 + 4 * 64 + 3 * 64 + 128 + 512) + 2048 + 16 * 8;
}

}  // namespace

struct sv_vad {
  const sv_model *model;
  float h[128], c[128];
  float context[CTX];
  float *area;
  Work w;
  // Parallel path: one clone per pool participant (for its working area)
  // and the gate rows of a round.
  sv_vad **clones;
  int n_clones;
  float *round_gates;
  size_t round_cap;
};

namespace {

float *carve(float **p, size_t n) {
  float *r = *p;
  *p += (n + 15) & ~(size_t)15;
  return r;
}

bool make_area(sv_vad *v) {
  v->area = (float *)aligned_alloc(64, ((work_floats() * sizeof(float)) + 63) & ~(size_t)63);
  if (!v->area) return false;
  memset(v->area, 0, work_floats() * sizeof(float));
  float *p = v->area;
  v->w.span = carve(&p, (size_t)GROUP * SPAN);
  v->w.mag = carve(&p, (size_t)GROUP * 6 * BINS);
  v->w.c1 = carve(&p, (size_t)GROUP * 6 * 128);
  v->w.c2 = carve(&p, (size_t)GROUP * 4 * 64);
  v->w.c3 = carve(&p, (size_t)GROUP * 3 * 64);
  v->w.c4 = carve(&p, (size_t)GROUP * 128);
  v->w.gates = carve(&p, (size_t)GROUP * 512);
  v->w.stft = carve(&p, 2048);
  return true;
}

// Front end and convolution stage of m windows; window i's 640 samples come
// from before[i] (64 samples) and x + 512 i. Gates go to gates + 512 i.
void front_and_stage(const sv_model *m, Work *w, const float *const *before, const float *x, uint32_t n,
                     float *gates) {
  const float *frames[4 * GROUP];
  for (uint32_t i = 0; i < n; i++) {
    float *s = w->span + (size_t)i * SPAN;
    for (uint32_t k = 0; k < CTX; k++) s[k] = sv_sample_bound(before[i][k]);
    for (uint32_t k = 0; k < WIN; k++) s[CTX + k] = sv_sample_bound(x[(size_t)i * WIN + k]);
    for (uint32_t k = 0; k < 64; k++) s[576 + k] = s[574 - k];
    for (uint32_t f = 0; f < 4; f++) frames[4 * i + f] = s + 128 * f;
  }
  // Power into the four middle frames of each window's six-frame block; the
  // first and last frames stay zero (the convolution's padding).
  for (uint32_t i = 0; i < n; i++) {
    float *mag = w->mag + (size_t)i * 6 * BINS;
    sv_k_stft(mag + BINS, BINS, frames + 4 * i, 4, &m->vad_plan, w->stft);
    for (uint32_t k = BINS; k < 5 * BINS; k++) mag[k] = sqrtf(mag[k]);
  }
  for (uint32_t i = 0; i < n; i++) {
    const float *mag = w->mag + (size_t)i * 6 * BINS;
    float *c1 = w->c1 + (size_t)i * 6 * 128, *c2 = w->c2 + (size_t)i * 4 * 64;
    float *c3 = w->c3 + (size_t)i * 3 * 64, *c4 = w->c4 + (size_t)i * 128;
    // conv1: output frame o reads padded frames o, o + 1, o + 2.
    sv_k_gemm_f32(c1 + 128, 128, m->vad_conv1_w, 387, 128, 387, mag, BINS, 4, m->vad_conv1_b, 0, 1);
    // conv2, stride 2: output o reads padded frames 2o .. 2o + 2.
    sv_k_gemm_f32(c2 + 64, 64, m->vad_conv2_w, 384, 64, 384, c1, 256, 2, m->vad_conv2_b, 0, 1);
    // conv3, stride 2: one output from the zero frame and both inputs.
    sv_k_gemm_f32(c3 + 64, 64, m->vad_conv3_w, 192, 64, 192, c2, 64, 1, m->vad_conv3_b, 0, 1);
    // conv4: one frame; only the middle tap meets data.
    sv_k_gemm_f32(c4, 128, m->vad_conv4_w + 64 * 16, 192, 128, 64, c3 + 64, 64, 1, m->vad_conv4_b, 0, 1);
    sv_k_gemm_f32(gates + (size_t)i * 512, 512, m->vad_lstm_wx, 128, 512, 128, c4, 128, 1, m->vad_lstm_b, 0, 0);
  }
}

// Recurrent stage over n windows' gates, in order.
void recur(sv_vad *v, float *gates, uint32_t n, float *out) {
  const sv_model *m = v->model;
  for (uint32_t i = 0; i < n; i++) {
    float *g = gates + (size_t)i * 512;
    sv_k_gemm_f32(g, 512, m->vad_lstm_wh, 128, 512, 128, v->h, 128, 1, g, 512, 0);
    sv_k_lstm(v->h, v->c, g, 128);
    float z = m->vad_head_b[0];
    for (uint32_t j = 0; j < 128; j++) z = fmaf(m->vad_head_w[j], v->h[j] > 0.0f ? v->h[j] : 0.0f, z);
    float e = -z;
    e = e < -87.0f ? -87.0f : e > 88.0f ? 88.0f : e;
    out[i] = 1.0f / (1.0f + expf(e));
  }
}

void set_context(sv_vad *v, const float *window_end) {
  for (uint32_t k = 0; k < CTX; k++) v->context[k] = sv_sample_bound(window_end[k]);
}

void free_clones(sv_vad *v) {
  for (int i = 0; i < v->n_clones; i++) sv_vad_free(v->clones[i]);
  free(v->clones);
  v->clones = nullptr;
  v->n_clones = 0;
}

struct RoundRun {
  sv_vad *vad;
  const float *x;       // the round's first window
  uint32_t m;           // windows in the round
  const float *first;   // 64 samples before the round's first window
};

void window_job(void *arg, int job, int participant) {
  const RoundRun *r = (const RoundRun *)arg;
  sv_vad *clone = r->vad->clones[participant];
  const uint32_t i0 = (uint32_t)job * GROUP;
  const uint32_t n = r->m - i0 < GROUP ? r->m - i0 : GROUP;
  const float *before[GROUP];
  for (uint32_t i = 0; i < n; i++)
    before[i] = i0 + i == 0 ? r->first : r->x + (size_t)(i0 + i) * WIN - CTX;
  front_and_stage(clone->model, &clone->w, before, r->x + (size_t)i0 * WIN, n,
                  r->vad->round_gates + (size_t)i0 * 512);
}

}  // namespace

extern "C" void sv_vad_free(sv_vad *v) {
  if (!v) return;
  free_clones(v);
  free(v->round_gates);
  free(v->area);
  free(v);
}

extern "C" sv_vad *sv_vad_new(const sv_model *m) {
  if (!m || m->diarizer || !m->vad_conv1_w || !m->vad_lstm_wx || !m->vad_head_w) return nullptr;
  sv_vad *v = (sv_vad *)calloc(1, sizeof(sv_vad));
  if (!v) return nullptr;
  v->model = m;
  if (!make_area(v)) {
    sv_vad_free(v);
    return nullptr;
  }
  return v;
}

extern "C" void sv_vad_reset(sv_vad *v) {
  memset(v->h, 0, sizeof v->h);
  memset(v->c, 0, sizeof v->c);
  memset(v->context, 0, sizeof v->context);
}

extern "C" float sv_vad_prob(sv_vad *v, const float *window) {
  const float *before[1] = {v->context};
  front_and_stage(v->model, &v->w, before, window, 1, v->w.gates);
  set_context(v, window + WIN - CTX);
  float p;
  recur(v, v->w.gates, 1, &p);
  return p;
}

extern "C" void sv_vad_probs(sv_vad *v, const float *x, size_t n, float *out) {
  sv_throttle t = sv_os_unthrottle();
  for (size_t g = 0; g < n; g += GROUP) {
    const uint32_t m = (uint32_t)(n - g < GROUP ? n - g : GROUP);
    const float *win = x + g * WIN;
    const float *before[GROUP];
    float ctx[CTX];
    memcpy(ctx, v->context, sizeof ctx);
    for (uint32_t i = 0; i < m; i++) before[i] = i == 0 ? ctx : win + (size_t)i * WIN - CTX;
    front_and_stage(v->model, &v->w, before, win, m, v->w.gates);
    set_context(v, win + (size_t)m * WIN - CTX);
    recur(v, v->w.gates, m, out + g);
  }
  sv_os_rethrottle(t);
}

extern "C" size_t sv_vad_run_frames(const sv_pool *pool) {
  int a = pool ? sv_pool_active(pool) : 1;
  return (size_t)ROUND * (size_t)(a > 1 ? a : 1);
}

extern "C" void sv_vad_probs_on(sv_vad *v, sv_pool *pool, const float *x, size_t n, float *out) {
  const int active = pool ? sv_pool_active(pool) : 1;
  if (!pool || active <= 1 || n <= GROUP) {
    sv_vad_probs(v, x, n, out);
    return;
  }
  const int parts = sv_pool_threads(pool);
  if (v->n_clones < parts) {
    free_clones(v);
    v->clones = (sv_vad **)calloc((size_t)parts, sizeof(sv_vad *));
    if (v->clones) {
      v->n_clones = parts;
      for (int i = 0; i < parts; i++)
        if (!(v->clones[i] = sv_vad_new(v->model))) {
          free_clones(v);
          break;
        }
    }
  }
  const size_t R = (size_t)ROUND * (size_t)active;
  if (v->n_clones && v->round_cap < R) {
    free(v->round_gates);
    v->round_gates = (float *)malloc(R * 512 * sizeof(float));
    v->round_cap = v->round_gates ? R : 0;
  }
  if (!v->n_clones || v->round_cap < R) {
    sv_vad_probs(v, x, n, out);
    return;
  }
  sv_throttle t = sv_os_unthrottle();
  float ctx[CTX];
  for (size_t r0 = 0; r0 < n; r0 += R) {
    const uint32_t m = (uint32_t)(n - r0 < R ? n - r0 : R);
    memcpy(ctx, v->context, sizeof ctx);
    RoundRun run = {v, x + r0 * WIN, m, ctx};
    sv_pool_run(pool, window_job, &run, (int)((m + GROUP - 1) / GROUP));
    set_context(v, x + (r0 + m) * WIN - CTX);
    recur(v, v->round_gates, m, out + r0);
  }
  sv_os_rethrottle(t);
}
