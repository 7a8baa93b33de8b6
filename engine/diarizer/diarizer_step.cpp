// One network step of the speaker diarizer: stacked log-mel frames projected
// to embeddings, a transformer encoder with rotary positions over
// [speaker cache | FIFO | new frames], and a small head that gives every
// frame its speaker probabilities. Every stage is a set of pool jobs over
// disjoint rows or product tiles, computed the same way by whichever
// participant runs them, so results are the same bits for any thread count.
#include <math.h>
#include <string.h>

#include <algorithm>

#include "core/planner.h"
#include "diarizer/diar.h"

namespace {

inline uint32_t up16(uint32_t v) { return (v + 15) & ~15u; }
inline float relu(float v) { return v > 0.0f ? v : 0.0f; }  // a NaN becomes 0
inline int jobs_of(uint32_t n, uint32_t per) { return (int)((n + per - 1) / per); }

struct StepRun {
  sv_diar *d;
  uint32_t T;
  const sv_diar_layer *L;
  const float *norm_w, *norm_b;  // for norm_quant_job
  float *relu_buf;               // for relu_job
  size_t relu_n;
  bool quantise_heads;           // attention_job quantises its output into qa
};

void set_rows(sv_qact *q, uint32_t stride, uint32_t rows) {
  q->stride = stride;
  q->group = 32;
  q->rows = rows;
}

void embed_norm_job(void *arg, int job, int) {
  const StepRun *run = (const StepRun *)arg;
  sv_diar *d = run->d;
  const sv_model *m = d->model;
  const uint32_t dm = m->d_model, r0 = (uint32_t)job * 16, nr = std::min(r0 + 16, run->T) - r0;
  sv_k_layernorm(d->X + (size_t)r0 * dm, dm, d->E + (size_t)r0 * dm, dm, nr, dm, m->embed_norm_w, m->embed_norm_b,
                 m->ln_eps);
}

// Layer norm of 16 rows of X, each row quantised into qa right after its
// normalisation while it is still in the participant's row buffer.
void norm_quant_job(void *arg, int job, int participant) {
  const StepRun *run = (const StepRun *)arg;
  sv_diar *d = run->d;
  const uint32_t dm = d->model->d_model;
  float *row = d->parts[participant].row;
  const uint32_t r0 = (uint32_t)job * 16;
  sv_norm_quant_rows(&d->qa, d->X, dm, r0, std::min(r0 + 16, run->T), run->norm_w, run->norm_b, d->model->ln_eps,
                     row);
}

// Rotates the two halves of every head of Q and K by the row's position: the
// products and sums are rounded one by one, in this order. Then the rotated
// keys of these rows go into the panel layout the scores read.
void rope_job(void *arg, int job, int participant) {
  const StepRun *run = (const StepRun *)arg;
  sv_diar *d = run->d;
  const sv_model *m = d->model;
  const uint32_t dm = m->d_model, hd = d->hd, half = hd / 2;
  const uint32_t r0 = (uint32_t)job * 64, nr = std::min(r0 + 64, run->T) - r0;
  for (uint32_t r = r0; r < r0 + nr; r++) {
    const float *cs = d->rope_cos + (size_t)r * half, *sn = d->rope_sin + (size_t)r * half;
    float *rows[2] = {d->Q + (size_t)r * dm, d->K + (size_t)r * dm};
    for (float *x : rows)
      for (uint32_t h = 0; h < m->n_heads; h++) {
        float *a = x + (size_t)h * hd, *b = a + half;
        for (uint32_t j = 0; j < half; j++) {
          const float av = a[j], bv = b[j];
          const float ac = av * cs[j], bs = bv * sn[j], bc = bv * cs[j], as = av * sn[j];
          a[j] = ac - bs;
          b[j] = bc + as;
        }
      }
  }
  // Rows r0 .. r0 + nr - 1 of the panels read only these rows of K.
  sv_panels kp = {d->kpan, d->K, run->T, up16(run->T), dm, hd};
  sv_panels_tile(&kp, 0, dm, r0, nr, (uint32_t)participant);
}

// Head o and query rows 16b .. 16b + 15 against every key of the sequence
// (no mask: cache, FIFO and window frames all see one another).
void attention_job(void *arg, int job, int participant) {
  const StepRun *run = (const StepRun *)arg;
  sv_diar *d = run->d;
  const uint32_t T = run->T, dm = d->model->d_model, hd = d->hd, Tp = up16(T);
  const uint32_t nblocks = (T + 15) / 16;
  const uint32_t o = (uint32_t)job / nblocks, t0 = ((uint32_t)job % nblocks) * 16;
  const uint32_t nr = std::min(t0 + 16, T) - t0;
  float *score = d->parts[participant].score;
  sv_k_gemm_f32(score, Tp, d->kpan + (size_t)o * Tp * hd, hd, Tp, hd, d->Q + (size_t)t0 * dm + (size_t)o * hd, dm,
                nr, nullptr, 0, 0);
  const float scale = 1.0f / sqrtf((float)hd);
  for (uint32_t r = 0; r < nr; r++) sv_k_softmax(score + (size_t)r * Tp, T, scale);
  sv_k_gemm_f32(d->att + (size_t)t0 * dm + (size_t)o * hd, dm, d->vpan + (size_t)(o * hd / 16) * T * 16, T, hd, T,
                score, Tp, nr, nullptr, 0, 0);
  // The head's columns are whole quantisation groups: they go into qa here,
  // while they are in cache, instead of in a run of their own.
  if (run->quantise_heads)
    for (uint32_t r = t0; r < t0 + nr; r++)
      sv_quant_part(&d->qa, r, o * hd, hd, d->att + (size_t)r * dm + (size_t)o * hd);
}

// Tile callback of the feed-forward up-projection: GELU on the finished tile,
// then its quantisation into qb while the tile is still in cache.
void gelu_tile(void *user, uint32_t col0, uint32_t ncols, uint32_t row0, uint32_t nrows, uint32_t) {
  sv_diar *d = (sv_diar *)user;
  const uint32_t ff = d->model->ff_dim;
  for (uint32_t r = row0; r < row0 + nrows; r++) {
    float *p = d->ffb + (size_t)r * ff + col0;
    sv_k_gelu(p, ncols);
    sv_quant_part(&d->qb, r, col0, ncols, p);
  }
}

// Input row r of the up-projection: the quantised rows of Z at r - 1, r and
// r + 1, with a zero row (values and scales) past either end.
void up_input_job(void *arg, int job, int) {
  const StepRun *run = (const StepRun *)arg;
  sv_diar *d = run->d;
  const uint32_t p = d->model->proj_dim, gz = p / 32, T = run->T;
  for (uint32_t r = (uint32_t)job * 16; r < T && r < (uint32_t)job * 16 + 16; r++) {
    int8_t *dst = d->qup.data + (size_t)r * 3 * p;
    float *ds = d->qup.scales + (size_t)r * 3 * gz;
    for (int k = 0; k < 3; k++) {
      const int64_t src = (int64_t)r - 1 + k;
      if (src < 0 || src >= (int64_t)T) {
        memset(dst + (size_t)k * p, 0, p);
        for (uint32_t g = 0; g < gz; g++) ds[(size_t)k * gz + g] = 0.0f;
      } else {
        memcpy(dst + (size_t)k * p, d->qz.data + (size_t)src * p, p);
        memcpy(ds + (size_t)k * gz, d->qz.scales + (size_t)src * gz, gz * sizeof(float));
      }
    }
  }
}

void relu_job(void *arg, int job, int) {
  const StepRun *run = (const StepRun *)arg;
  const size_t i0 = (size_t)job * 4096, i1 = std::min(i0 + 4096, run->relu_n);
  for (size_t i = i0; i < i1; i++) run->relu_buf[i] = relu(run->relu_buf[i]);
}

// Sub-frame probabilities of 16 frames and their means per frame.
void prob_job(void *arg, int job, int) {
  const StepRun *run = (const StepRun *)arg;
  sv_diar *d = run->d;
  const sv_model *m = d->model;
  const uint32_t u = m->upsample, ns = m->n_spk, S = d->S;
  for (uint32_t r = (uint32_t)job * 16; r < run->T && r < (uint32_t)job * 16 + 16; r++) {
    for (uint32_t i = r * u; i < (r + 1) * u; i++)
      for (uint32_t k = 0; k < ns; k++) {
        float z = -d->logit[(size_t)i * S + k];
        z = z < -87.0f ? -87.0f : (z > 88.0f ? 88.0f : z);
        if (z != z) z = 88.0f;  // a NaN logit reads as certainly silent
        d->sub[(size_t)i * ns + k] = 1.0f / (1.0f + (float)exp((double)z));
      }
    for (uint32_t k = 0; k < ns; k++) {
      float s = 0.0f;
      for (uint32_t i = r * u; i < (r + 1) * u; i++) s += d->sub[(size_t)i * ns + k];
      d->prob[(size_t)r * ns + k] = s / (float)u;
    }
  }
}

void layer(StepRun *run) {
  sv_diar *d = run->d;
  const sv_diar_layer *L = run->L;
  const uint32_t T = run->T, dm = d->model->d_model, ff = d->model->ff_dim;

  run->norm_w = L->att_norm_w;
  run->norm_b = L->att_norm_b;
  set_rows(&d->qa, dm, T);
  sv_pool_run(d->pool, norm_quant_job, run, jobs_of(T, 16));
  // The three projections read qa and write apart: one run for all of them.
  sv_gemm_frame fq, fk;
  sv_panels_frame fv;
  const sv_pool_part projections[3] = {
      sv_gemm_part(&fq, d->pool, d->Q, dm, &L->att_q, nullptr, &d->qa, 0, nullptr, nullptr),
      sv_gemm_part(&fk, d->pool, d->K, dm, &L->att_k, nullptr, &d->qa, 0, nullptr, nullptr),
      sv_gemm_panels_part(&fv, d->vpan, (size_t)T * 16, &L->att_v, &d->qa)};
  sv_pool_run_parts(d->pool, projections, 3);
  sv_pool_run(d->pool, rope_job, run, jobs_of(T, 64));
  run->quantise_heads = d->hd % 32 == 0;
  set_rows(&d->qa, dm, T);
  sv_pool_run(d->pool, attention_job, run, (int)(d->model->n_heads * ((T + 15) / 16)));
  if (!run->quantise_heads) sv_quantize_on(d->pool, &d->qa, d->att, dm, T, dm, 32);
  run->quantise_heads = false;
  sv_gemm_on(d->pool, d->X, dm, &L->att_o, L->att_o_b, &d->qa, 1, nullptr, nullptr);

  run->norm_w = L->ff_norm_w;
  run->norm_b = L->ff_norm_b;
  set_rows(&d->qa, dm, T);
  sv_pool_run(d->pool, norm_quant_job, run, jobs_of(T, 16));
  set_rows(&d->qb, ff, T);
  sv_gemm_on(d->pool, d->ffb, ff, &L->ff_up, L->ff_up_b, &d->qa, 0, gelu_tile, d);
  sv_gemm_on(d->pool, d->X, dm, &L->ff_down, L->ff_down_b, &d->qb, 1, nullptr, nullptr);
}

void relu_all(StepRun *run, float *buf, size_t n) {
  run->relu_buf = buf;
  run->relu_n = n;
  sv_pool_run(run->d->pool, relu_job, run, (int)((n + 4095) / 4096));
}

}  // namespace

extern "C" void sv_diar_rope_tables(sv_diar *d) {
  const sv_model *m = d->model;
  const uint32_t half = d->hd / 2;
  for (uint32_t pos = 0; pos < d->L; pos++)
    for (uint32_t j = 0; j < half; j++) {
      const float angle = (float)pos * m->rope_freq[j];  // single-precision product
      d->rope_cos[(size_t)pos * half + j] = (float)cos((double)angle);
      d->rope_sin[(size_t)pos * half + j] = (float)sin((double)angle);
    }
}

extern "C" void sv_diar_step(sv_diar *d, uint32_t A, uint32_t B, uint32_t N) {
  const sv_model *m = d->model;
  const uint32_t dm = m->d_model, T = A + B + N, p = m->proj_dim, u = m->upsample;
  const uint32_t in = m->stack * m->n_mels;
  StepRun run = {d, T, nullptr, nullptr, nullptr, nullptr, 0, false};

  // Embeddings: stored rows of the cache and FIFO, projected rows of the window.
  if (A) memcpy(d->E, d->cache_emb, (size_t)A * dm * sizeof(float));
  if (B) memcpy(d->E + (size_t)A * dm, d->fifo_emb, (size_t)B * dm * sizeof(float));
  sv_quantize_on(d->pool, &d->qa, d->feat, in, N, in, 32);
  sv_gemm_on(d->pool, d->E + (size_t)(A + B) * dm, dm, &m->stack_w, nullptr, &d->qa, 0, nullptr, nullptr);
  sv_pool_run(d->pool, embed_norm_job, &run, jobs_of(T, 16));

  for (uint32_t l = 0; l < m->n_layers; l++) {
    run.L = &m->diar_layers[l];
    layer(&run);
  }

  run.norm_w = m->final_norm_w;
  run.norm_b = m->final_norm_b;
  set_rows(&d->qa, dm, T);
  sv_pool_run(d->pool, norm_quant_job, &run, jobs_of(T, 16));
  sv_gemm_on(d->pool, d->Z, p, &m->proj, m->proj_b, &d->qa, 0, nullptr, nullptr);
  sv_quantize_on(d->pool, &d->qz, d->Z, p, T, p, 32);

  set_rows(&d->qup, 3 * p, T);
  sv_pool_run(d->pool, up_input_job, &run, jobs_of(T, 16));
  sv_gemm_on(d->pool, d->up, (size_t)u * p, &m->up, m->up_b, &d->qup, 0, nullptr, nullptr);
  relu_all(&run, d->up, (size_t)T * u * p);

  sv_quantize_on(d->pool, &d->qsub, d->up, p, T * u, p, 32);
  sv_gemm_on(d->pool, d->hid, p, &m->head_hidden, m->head_hidden_b, &d->qsub, 0, nullptr, nullptr);
  relu_all(&run, d->hid, (size_t)T * u * p);
  sv_quantize_on(d->pool, &d->qsub, d->hid, p, T * u, p, 32);
  sv_gemm_on(d->pool, d->logit, d->S, &m->head_out, m->head_out_b, &d->qsub, 0, nullptr, nullptr);
  sv_pool_run(d->pool, prob_job, &run, jobs_of(T, 16));
}
