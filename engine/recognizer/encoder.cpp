// Conformer encoder on the CPU: subsampling by 8, projection, relative
// positions and n_layers conformer layers, all on the recognizer's pool.
// Weight products go through the planner on int8 activations quantised in
// groups of 32; the attention's own products go through gemm_f32. Every job
// writes disjoint rows or columns and computes them the same way whichever
// participant runs it, so the output is the same bits for any thread count.
#include <math.h>
#include <string.h>

#include <algorithm>

#include "recognizer/asr.h"
#include "core/os.h"
#include "core/planner.h"

namespace {

inline uint32_t up16(uint32_t v) { return (v + 15) & ~15u; }
inline float relu(float v) { return v > 0.0f ? v : 0.0f; }  // a NaN becomes 0

// ---- Subsampling ------------------------------------------------------

struct SubRun {
  sv_asr *a;
  uint32_t F, T1, T2, T;
};

// One job computes up to 8 rows of the subsampled matrix. Each stage keeps a
// window of the three input rows its next output row reads; moving one output
// row on keeps the shared row and computes two new ones. Rows shared with a
// neighbouring job are recomputed, identically, at the job's borders.
struct SubJob {
  const SubRun *run;
  const sv_model *m;
  sv_asr_part *sc;
  uint32_t S, C1, C2, C3;
  long c0_lo = -1000;  // first conv0 row held in the window (slot 0)
  long p1_lo = -1000;  // first pw1 row held in the window

  // Quantises rows x S values (one position per row) and multiplies them by
  // the pointwise weights, plus bias, then ReLU.
  void pointwise(float *out, const float *in, uint32_t rows, const sv_q8_matrix *w, const float *bias) {
    sv_qact q = {sc->q8, sc->q8s, S, 32, rows};
    sv_k_quantize(&q, in, S);
    sv_k_gemm_q8(out, S, w->data, w->scales, bias, S, &q, 0);
    for (size_t i = 0; i < (size_t)rows * S; i++) out[i] = relu(out[i]);
  }

  // Row r of the first pointwise product into pw1 window slot `slot`.
  void pw1_row(long r, uint32_t slot) {
    const size_t r1 = (size_t)C1 * S;
    const long want = 2 * r - 1;
    long first = want;
    if (c0_lo == want - 2) {
      memcpy(sc->c0, sc->c0 + 2 * r1, r1 * sizeof(float));
      first = want + 1;
    }
    c0_lo = want;
    for (long q = first; q <= want + 2; q++) {
      if (q < 0 || q >= (long)run->T1) continue;
      long in_lo = std::max(0L, 2 * q - 1);
      sv_k_conv3x3s2(sc->c0 + (q - want) * r1, run->a->feat + (size_t)in_lo * m->n_mels, (uint32_t)in_lo, run->F,
                     m->n_mels, S, 0, m->sub_conv0_w, m->sub_conv0_b, 1, (uint32_t)q, (uint32_t)q + 1);
    }
    long lo = std::max(want, 0L);
    sv_k_conv3x3s2(sc->d1, sc->c0 + (lo - want) * r1, (uint32_t)lo, run->T1, C1, S, 1, m->sub_dw1_w,
                   m->sub_dw1_b, 0, (uint32_t)r, (uint32_t)r + 1);
    pointwise(sc->p1 + (size_t)slot * C2 * S, sc->d1, C2, &m->sub_pw1_w, m->sub_pw1_b);
  }

  void run_rows(uint32_t y0, uint32_t y1) {
    const size_t r2 = (size_t)C2 * S, r3 = (size_t)C3 * S;
    for (uint32_t y = y0; y < y1; y++) {
      const long want = 2 * (long)y - 1;
      long first = want;
      if (p1_lo == want - 2) {
        memcpy(sc->p1, sc->p1 + 2 * r2, r2 * sizeof(float));
        first = want + 1;
      }
      p1_lo = want;
      for (long r = first; r <= want + 2; r++)
        if (r >= 0 && r < (long)run->T2) pw1_row(r, (uint32_t)(r - want));
      long lo = std::max(want, 0L);
      sv_k_conv3x3s2(sc->d2 + (y - y0) * r3, sc->p1 + (lo - want) * r2, (uint32_t)lo, run->T2, C2, S, 1,
                     m->sub_dw2_w, m->sub_dw2_b, 0, y, y + 1);
    }
    pointwise(run->a->sub + (size_t)y0 * r3, sc->d2, (y1 - y0) * C3, &m->sub_pw2_w, m->sub_pw2_b);
  }
};

void sv_subsample_job(void *arg, int job, int participant) {
  const SubRun *run = (const SubRun *)arg;
  const sv_model *m = run->a->model;
  SubJob j;
  j.run = run;
  j.m = m;
  j.sc = &run->a->parts[participant];
  j.S = m->sub_channels;
  j.C1 = (m->n_mels + 1) / 2;
  j.C2 = (j.C1 + 1) / 2;
  j.C3 = (j.C2 + 1) / 2;
  uint32_t y0 = (uint32_t)job * 8;
  j.run_rows(y0, std::min(y0 + 8, run->T));
}

// ---- Relative positions -----------------------------------------------

struct PosRun {
  sv_asr *a;
  uint32_t T;
};

// Rows 16j .. 16j + 15 of the table; row i is relative position T - 1 - i.
void sv_relpos_job(void *arg, int job, int participant) {
  const PosRun *run = (const PosRun *)arg;
  const sv_model *m = run->a->model;
  const uint32_t d = m->d_model, rows = 2 * run->T - 1;
  for (uint32_t i = (uint32_t)job * 16; i < rows && i < (uint32_t)job * 16 + 16; i++) {
    float p = (float)((int64_t)run->T - 1 - (int64_t)i);
    float *o = run->a->relpos + (size_t)i * d;
    for (uint32_t k = 0; k < d / 2; k++) {
      float ang = p * m->pos_freq[k];  // single precision product, then double sine and cosine
      o[2 * k] = (float)sin((double)ang);
      o[2 * k + 1] = (float)cos((double)ang);
    }
  }
}

// ---- Layer jobs -------------------------------------------------------

struct LayerRun {
  sv_asr *a;
  const sv_conformer_layer *L;
  uint32_t T;
  const float *norm_w, *norm_b;  // for sv_norm_quant_job
};

// Layer norm of rows of x into the participant's row buffer, quantised at
// once into activation record A.
void sv_norm_quant_job(void *arg, int job, int participant) {
  const LayerRun *run = (const LayerRun *)arg;
  sv_asr *a = run->a;
  const uint32_t d = a->model->d_model;
  float *row = a->parts[participant].row;
  const uint32_t r0 = (uint32_t)job * 16;
  sv_norm_quant_rows(&a->qa, a->x, d, r0, std::min(r0 + 16, run->T), run->norm_w, run->norm_b, a->model->ln_eps, row);
}

// Tile callback of the up-projections: SiLU on the finished tile, then its
// quantisation into record B while the tile is still in cache.
void sv_silu_job(void *user, uint32_t col0, uint32_t ncols, uint32_t row0, uint32_t nrows, uint32_t participant) {
  sv_asr *a = (sv_asr *)user;
  const uint32_t ff = a->model->ff_dim;
  for (uint32_t r = row0; r < row0 + nrows; r++) {
    float *p = a->expand + (size_t)r * ff + col0;
    sv_k_silu(p, ncols);
    sv_quant_part(&a->qb, r, col0, ncols, p);
  }
}

void panels_tile(void *user, uint32_t col0, uint32_t ncols, uint32_t row0, uint32_t nrows, uint32_t participant) {
  sv_panels_tile((const sv_panels *)user, col0, ncols, row0, nrows, participant);
}

// Head o, query rows 16b .. 16b + 15: content scores against every key,
// position scores against only the table rows these rows need, the softmax
// and the weighted values.
void sv_attention_job(void *arg, int job, int participant) {
  const LayerRun *run = (const LayerRun *)arg;
  sv_asr *a = run->a;
  const sv_model *m = a->model;
  const uint32_t T = run->T, d = m->d_model, h = d / m->n_heads;
  const uint32_t Tp = up16(T), PR = up16(2 * T - 1) + 16, PW = Tp + 32;
  const uint32_t nblocks = (T + 15) / 16;
  const uint32_t o = (uint32_t)job / nblocks, t0 = ((uint32_t)job % nblocks) * 16;
  const uint32_t t1 = std::min(t0 + 16, T), nr = t1 - t0;
  sv_asr_part *sc = &a->parts[participant];
  const float *bu = run->L->att_bias_u + (size_t)o * h, *bv = run->L->att_bias_v + (size_t)o * h;
  for (uint32_t r = t0; r < t1; r++) {
    const float *qr = a->q + (size_t)r * d + (size_t)o * h;
    float *u = sc->qu + (size_t)(r - t0) * h, *v = sc->qv + (size_t)(r - t0) * h;
    for (uint32_t c = 0; c < h; c++) {
      u[c] = qr[c] + bu[c];
      v[c] = qr[c] + bv[c];
    }
  }
  sv_k_gemm_f32(sc->score, Tp, a->kpan + (size_t)o * Tp * h, h, Tp, h, sc->qu, h, nr, nullptr, 0, 0);
  // Row r reads table rows T - 1 - r + j for j < T: from T - t1 up to
  // 2T - 2 - t0, computed in whole panels of 16 from i0.
  const uint32_t i0 = ((T - t1) / 16) * 16;
  const uint32_t np = up16(2 * T - 1 - t0 - i0);
  sv_k_gemm_f32(sc->pscore, PW, a->ppan + (size_t)o * PR * h + (size_t)i0 * h, h, np, h, sc->qv, h, nr, nullptr,
                0, 0);
  const float scale = 1.0f / sqrtf((float)h);
  for (uint32_t r = t0; r < t1; r++) {
    float *s = sc->score + (size_t)(r - t0) * Tp;
    const float *b = sc->pscore + (size_t)(r - t0) * PW + (T - 1 - r - i0);
    for (uint32_t j = 0; j < T; j++) s[j] = s[j] + b[j];
    sv_k_softmax(s, T, scale);
  }
  sv_k_gemm_f32(a->k + (size_t)t0 * d + (size_t)o * h, d, a->vpan + (size_t)(o * h / 16) * T * 16, T, h, T,
                sc->score, Tp, nr, nullptr, 0, 0);
  if (sv_head_is_whole_groups(h))
    for (uint32_t r = t0; r < t1; r++) sv_quant_part(&a->qa, r, o * h, h, a->k + (size_t)r * d + (size_t)o * h);
}

// Channels 64j .. 64j + 63 over all rows: the GLU of the expansion's value
// and gate columns of those channels, the convolution along time, then the
// quantisation of that column strip of every row. The convolution's output
// reuses the expansion's buffer at row stride d; the places it writes hold
// only this strip's own value and gate columns, which its GLU has already
// read, so the strips never touch each other's input.
void sv_dwconv_job(void *arg, int job, int participant) {
  const LayerRun *run = (const LayerRun *)arg;
  sv_asr *a = run->a;
  const sv_model *m = a->model;
  const uint32_t d = m->d_model, c0 = (uint32_t)job * 64, nc = std::min(c0 + 64, d) - c0;
  const uint32_t K = m->conv_kernel;
  // The GLU takes its gate n columns after its values: both halves of a piece
  // of the strip are copied side by side into the row buffer (d floats).
  float *pair = a->parts[participant].row;
  const uint32_t piece = std::max(1u, std::min(nc, d / 2));
  for (uint32_t r = 0; r < run->T; r++) {
    const float *src = a->expand + (size_t)r * 2 * d;
    for (uint32_t c = c0; c < c0 + nc; c += piece) {
      const uint32_t w = std::min(piece, c0 + nc - c);
      memcpy(pair, src + c, w * sizeof(float));
      memcpy(pair + w, src + d + c, w * sizeof(float));
      sv_k_glu(a->conv + (size_t)r * d + c, d, pair, 2 * w, 1, w);
    }
  }
  sv_k_dwconv(a->expand + c0, d, a->conv + c0, d, run->T, nc, run->L->conv_dw + (size_t)c0 * K,
              run->L->conv_dw_b + c0, K);
  for (uint32_t r = 0; r < run->T; r++) sv_quant_part(&a->qa, r, c0, nc, a->expand + (size_t)r * d + c0);
}

void sv_layernorm_job(void *arg, int job, int participant) {
  const LayerRun *run = (const LayerRun *)arg;
  sv_asr *a = run->a;
  const uint32_t d = a->model->d_model, r0 = (uint32_t)job * 16;
  const uint32_t nr = std::min(r0 + 16, run->T) - r0;
  float *x = a->x + (size_t)r0 * d;
  sv_k_layernorm(x, d, x, d, nr, d, run->L->out_norm_w, run->L->out_norm_b, a->model->ln_eps);
}

inline int jobs16(uint32_t n) { return (int)((n + 15) / 16); }

// x += FF(x): norm, up-projection with SiLU, down-projection accumulated
// straight into x (no half factor).
void feed_forward(LayerRun *run, const float *nw, const float *nb, const sv_q8_matrix *up, const sv_q8_matrix *down) {
  sv_asr *a = run->a;
  const uint32_t d = a->model->d_model, ff = a->model->ff_dim, T = run->T;
  run->norm_w = nw;
  run->norm_b = nb;
  sv_qact_rows(&a->qa, d, T);
  sv_pool_run(a->pool, sv_norm_quant_job, run, jobs16(T));
  sv_qact_rows(&a->qb, ff, T);
  sv_gemm_on(a->pool, a->expand, ff, up, nullptr, &a->qa, 0, sv_silu_job, a);
  sv_gemm(a, a->x, d, down, nullptr, &a->qb, 1);
}

}  // namespace

extern "C" uint32_t sv_enc_frames(uint32_t F) {
  uint32_t t1 = (F + 1) / 2, t2 = (t1 + 1) / 2;
  return (t2 + 1) / 2;
}

extern "C" void sv_quantize(sv_asr *a, sv_qact *act, const float *values, uint32_t cols, uint32_t rows, size_t stride,
                            uint32_t group) {
  sv_quantize_on(a->pool, act, values, stride, rows, cols, group);
}

extern "C" void sv_gemm(sv_asr *a, float *out, size_t ldo, const sv_q8_matrix *w, const float *bias, const sv_qact *act,
                        int accumulate) {
  sv_gemm_on(a->pool, out, ldo, w, bias, act, accumulate, nullptr, nullptr);
}

extern "C" void sv_conformer_layer_run(sv_asr *a, uint32_t layer, uint32_t T) {
  const sv_model *m = a->model;
  const sv_conformer_layer *L = &m->layers[layer];
  const uint32_t d = m->d_model, h = d / m->n_heads;
  LayerRun run = {a, L, T, nullptr, nullptr};

  feed_forward(&run, L->ff1_norm_w, L->ff1_norm_b, &L->ff1_up, &L->ff1_down);

  // Self-attention with relative positions.
  run.norm_w = L->att_norm_w;
  run.norm_b = L->att_norm_b;
  sv_qact_rows(&a->qa, d, T);
  sv_pool_run(a->pool, sv_norm_quant_job, &run, jobs16(T));
  // The four projections read A (or the position record) and write apart:
  // one run for all of them.
  sv_panels kp = {a->kpan, a->k, T, up16(T), d, h};
  sv_panels pp = {a->ppan, a->projpos, 2 * T - 1, up16(2 * T - 1) + 16, d, h};
  sv_gemm_frame fq, fk, fp;
  sv_panels_frame fv;
  const sv_pool_part projections[4] = {
      sv_gemm_part(&fq, a->pool, a->q, d, &L->att_q, nullptr, &a->qa, 0, nullptr, nullptr),
      sv_gemm_part(&fk, a->pool, a->k, d, &L->att_k, nullptr, &a->qa, 0, panels_tile, &kp),
      sv_gemm_panels_part(&fv, a->vpan, (size_t)T * 16, &L->att_v, &a->qa),
      sv_gemm_part(&fp, a->pool, a->projpos, d, &L->att_pos, nullptr, &a->qpos, 0, panels_tile, &pp)};
  sv_pool_run_parts(a->pool, projections, 4);
  sv_pool_run(a->pool, sv_attention_job, &run, (int)(m->n_heads * ((T + 15) / 16)));
  if (!sv_head_is_whole_groups(h)) sv_quantize(a, &a->qa, a->k, d, T, d, 32);
  sv_gemm(a, a->x, d, &L->att_o, nullptr, &a->qa, 1);

  // Convolution module.
  run.norm_w = L->conv_norm_w;
  run.norm_b = L->conv_norm_b;
  sv_qact_rows(&a->qa, d, T);
  sv_pool_run(a->pool, sv_norm_quant_job, &run, jobs16(T));
  sv_gemm(a, a->expand, 2 * d, &L->conv_pw1, nullptr, &a->qa, 0);
  sv_pool_run(a->pool, sv_dwconv_job, &run, (int)((d + 63) / 64));
  sv_gemm(a, a->x, d, &L->conv_pw2, nullptr, &a->qa, 1);

  feed_forward(&run, L->ff2_norm_w, L->ff2_norm_b, &L->ff2_up, &L->ff2_down);

  sv_pool_run(a->pool, sv_layernorm_job, &run, jobs16(T));
}

namespace {

double median(double *v, int n) {
  std::sort(v, v + n);
  return (v[(n - 1) / 2] + v[n / 2]) / 2;
}

// Times the first layers in pairs at N and at P participants and keeps the
// faster count for this and every later use of the recognizer; the timed
// layers are the encoding's own, so tuning adds no work. Returns the first
// layer still to run.
uint32_t tune_threads(sv_asr *a, uint32_t T) {
  const sv_model *m = a->model;
  sv_pool_join(a->pool);
  const uint32_t K = 4 * (std::min(m->n_layers, 64u) / 4);
  double tn[32], tp[32];
  int nn = 0, np = 0;
  for (uint32_t l = 0; l < K; l++) {
    if (l % 4 == 0) sv_pool_set_active(a->pool, (int)a->n_threads);
    if (l % 4 == 2) sv_pool_set_active(a->pool, (int)a->fast);
    double t0 = sv_os_now();
    sv_conformer_layer_run(a, l, T);
    double dt = sv_os_now() - t0;
    if (l % 4 < 2) {
      if (nn < 32) tn[nn++] = dt;
    } else if (np < 32) {
      tp[np++] = dt;
    }
  }
  uint32_t win = median(tp, np) < median(tn, nn) ? a->fast : a->n_threads;
  sv_pool_set_active(a->pool, (int)win);
  a->cur_threads = win;
  return K;
}

}  // namespace

extern "C" uint32_t sv_encode(sv_asr *a, uint32_t F) {
  const sv_model *m = a->model;
  if (F == 0) return 0;
  if (a->ane && sv_ane_frames(a->ane) >= F) {
    uint32_t t = sv_ane_encode(a->ane, a->feat, F, a->x);
    if (t) return t;
  }
  if (m->encoder_coreml == 1) return 0;
  const uint32_t T1 = (F + 1) / 2, T2 = (T1 + 1) / 2, T = (T2 + 1) / 2;
  const uint32_t d = m->d_model, S = m->sub_channels, C3 = m->n_mels / 8;
  if (a->adapt) sv_pool_set_active(a->pool, sv_os_threads_for_load(&a->load, (int)a->cur_threads));
  // A stop is heeded before each stage that takes long on a large model (a
  // layer of a long span may take a tenth of a second); a stopped encoding
  // gives no frames.
  if (sv_stop_asked(a->stop)) return 0;

  SubRun sub = {a, F, T1, T2, T};
  sv_pool_run(a->pool, sv_subsample_job, &sub, (int)((T + 7) / 8));
  sv_quantize(a, &a->qa, a->sub, S * C3, T, (size_t)S * C3, 32);
  sv_gemm(a, a->x, d, &m->sub_out_w, m->sub_out_b, &a->qa, 0);

  PosRun pos = {a, T};
  sv_pool_run(a->pool, sv_relpos_job, &pos, (int)((T2 + 15) / 16));
  sv_quantize(a, &a->qpos, a->relpos, d, 2 * T - 1, d, 32);

  uint32_t first = 0;
  if (a->countdown > 0 && m->n_layers >= 8 && F >= 793 && --a->countdown == 0) first = tune_threads(a, T);
  for (uint32_t l = first; l < m->n_layers; l++) {
    if (sv_stop_asked(a->stop)) return 0;
    sv_conformer_layer_run(a, l, T);
  }
  a->enc_threads = (uint32_t)sv_pool_active(a->pool);
  return T;
}
