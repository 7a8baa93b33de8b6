// Greedy token-and-duration decoding: the joint network scores every piece,
// the blank and the durations at the current encoder frame; a piece is
// emitted and fed to the prediction network, the blank is skipped, and the
// best duration says how far to advance.
#include <stdlib.h>
#include <string.h>

#include "recognizer/asr.h"
#include "core/planner.h"

namespace {

// Products with more than 2047 weight rows may use the pool (when the decode
// was allowed to); every other product stays on the calling thread, where a
// chain of small matrix-vector products is fastest.
void dec_gemm(sv_asr *a, float *out, const sv_q8_matrix *w, const float *bias, int accumulate) {
  if (a->dec_limit && w->rows > 2047)
    sv_gemm(a, out, w->rows, w, bias, &a->qvec, accumulate);
  else
    sv_k_gemm_q8(out, w->rows, w->data, w->scales, bias, w->rows, &a->qvec, accumulate);
}

// One scale for the whole vector. The kernel is called directly: a decode may
// run as the pool's side job, which must not use the pool.
void quant_vec(sv_asr *a, const float *v, uint32_t n) {
  a->qvec.stride = n;
  a->qvec.group = n;
  a->qvec.rows = 1;
  sv_k_quantize(&a->qvec, v, n);
}

int push_token(sv_asr *a, uint32_t id, uint32_t frame, uint32_t dur) {
  if (a->n_tokens == a->tokens_cap) {
    size_t cap = a->tokens_cap ? a->tokens_cap * 2 : 256;
    sv_token *t = (sv_token *)realloc(a->tokens, cap * sizeof(sv_token));
    if (!t) return -1;
    a->tokens = t;
    a->tokens_cap = cap;
  }
  a->tokens[a->n_tokens++] = sv_token{id, frame, dur};
  return 0;
}

}  // namespace

extern "C" void sv_joint_frames(sv_asr *a, uint32_t T, float *out) {
  if (T == 0) return;
  const sv_model *m = a->model;
  sv_quantize(a, &a->qa, a->x, m->d_model, T, m->d_model, m->d_model);  // one scale per row
  sv_gemm(a, out, m->joint_hidden, &m->joint_enc_w, m->joint_enc_b, &a->qa, 0);
}

extern "C" void sv_pred_step(sv_asr *a, uint32_t id) {
  const sv_model *m = a->model;
  const uint32_t ph = m->pred_hidden;
  const float *in = m->dec_embed + (size_t)id * ph;
  for (uint32_t l = 0; l < m->pred_layers; l++) {
    const sv_pred_layer *L = &m->pred[l];
    float *h = a->h + (size_t)l * ph, *c = a->c + (size_t)l * ph;
    quant_vec(a, in, ph);
    dec_gemm(a, a->gates, &L->wx, L->b, 0);
    quant_vec(a, h, ph);
    dec_gemm(a, a->gates, &L->wh, nullptr, 1);
    sv_k_lstm(h, c, a->gates, ph);
    in = h;
  }
  quant_vec(a, in, ph);
  dec_gemm(a, a->proj, &m->joint_pred_w, m->joint_pred_b, 0);
}

extern "C" int64_t sv_decode(sv_asr *a, uint32_t T, const float *enc, int limit) {
  const sv_model *m = a->model;
  const uint32_t jh = m->joint_hidden, V = m->vocab;
  a->n_tokens = 0;
  if (T == 0) return 0;
  memset(a->h, 0, (size_t)m->pred_layers * m->pred_hidden * sizeof(float));
  memset(a->c, 0, (size_t)m->pred_layers * m->pred_hidden * sizeof(float));
  a->dec_limit = limit;
  if (limit) sv_pool_set_active(a->pool, (int)(a->cur_threads < 4 ? a->cur_threads : 4));
  sv_pred_step(a, m->blank);
  uint32_t f = 0, emitted = 0, steps = 0;
  int64_t last = -1;
  int64_t result;
  for (;;) {
    // A stopped run ends its decodes too, every few frames.
    if (++steps % 16 == 0 && sv_stop_asked(a->stop)) {
      result = -1;
      goto done;
    }
    const float *e = enc + (size_t)f * jh;
    for (uint32_t j = 0; j < jh; j++) {
      float v = e[j] + a->proj[j];
      a->jhid[j] = v > 0.0f ? v : 0.0f;
    }
    quant_vec(a, a->jhid, jh);
    dec_gemm(a, a->scores, &m->joint_out_w, m->joint_out_b, 0);
    uint32_t k = 0;
    for (uint32_t i = 1; i <= V; i++)
      if (a->scores[i] > a->scores[k]) k = i;
    uint32_t di = 0;
    if (m->n_durations >= 2)
      for (uint32_t i = 1; i < m->n_durations; i++)
        if (a->scores[V + 1 + i] > a->scores[V + 1 + di]) di = i;
    const uint32_t dur = m->dur[di];
    uint64_t next = (uint64_t)f + (k == V && dur == 0 ? 1 : dur);
    if (k == V) {
      if (next < T) {
        f = (uint32_t)next;
        continue;
      }
      break;
    }
    if (push_token(a, k, f, dur) != 0) {
      result = -1;
      goto done;
    }
    sv_pred_step(a, k);
    emitted = last == (int64_t)f ? emitted + 1 : 1;
    // Past max_symbols zero-duration tokens at one frame, the frame is forced on.
    if (dur == 0 && emitted >= m->max_symbols) next = next + 1;
    if (next >= T) break;
    last = f;
    f = (uint32_t)next;
  }
  result = (int64_t)a->n_tokens;
done:
  if (limit) sv_pool_set_active(a->pool, (int)a->cur_threads);
  a->dec_limit = 0;
  return result;
}
