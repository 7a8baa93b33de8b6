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
};

// Rotates the two halves of every head of Q and K by the row's position: the
// products and sums are rounded one by one, in this order.
void rope_rows(sv_diar *d, uint32_t r0, uint32_t r1) {
  const sv_model *m = d->model;
  const uint32_t dm = m->d_model, hd = d->hd, half = hd / 2;
  for (uint32_t r = r0; r < r1; r++) {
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
  if (sv_head_is_whole_groups(hd))
    for (uint32_t r = t0; r < t0 + nr; r++)
      sv_quant_part(&d->qa, r, o * hd, hd, d->att + (size_t)r * dm + (size_t)o * hd);
}

// Input rows r0 .. r1 - 1 of the up-projection: the quantised rows of Z at
// r - 1, r and r + 1, with a zero row (values and scales) past either end.
void up_input_rows(sv_diar *d, uint32_t T, uint32_t r0, uint32_t r1) {
  const uint32_t p = d->model->proj_dim, gz = p / 32;
  for (uint32_t r = r0; r < r1; r++) {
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

// ReLU in place, then each p-wide row quantised into qsub.
void relu_quant_rows(sv_diar *d, float *buf, uint32_t i0, uint32_t i1) {
  const uint32_t p = d->model->proj_dim;
  for (uint32_t i = i0; i < i1; i++) {
    float *x = buf + (size_t)i * p;
    for (uint32_t j = 0; j < p; j++) x[j] = relu(x[j]);
    sv_quant_part(&d->qsub, i, 0, p, x);
  }
}

// Sub-frame probabilities of frames r0 .. r1 - 1 and their means per frame.
void prob_rows(sv_diar *d, uint32_t r0, uint32_t r1) {
  const sv_model *m = d->model;
  const uint32_t u = m->upsample, ns = m->n_spk, S = d->S;
  for (uint32_t r = r0; r < r1; r++) {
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

// Everything between two attentions is row by row: a job carries a few rows
// from the output projection of the layer whose attention has just run,
// through its feed-forward block, to the norm, projections, rotation and
// key and value panels of the next layer. Only the attention needs every
// row, so a layer is two pool runs: on a computer whose cores are all busy
// with other programs, each run's end waits for whichever participant the
// system has just preempted, and there are few ends to wait for.
struct RowRun {
  sv_diar *d;
  uint32_t T, rows_per_job;
  bool embed;                 // the rows start from the embeddings' norm
  const sv_diar_layer *done;  // whose attention output qa holds (or NULL)
  const sv_diar_layer *next;  // whose attention comes next; NULL: the final norm and projection
};

void after_attention(sv_diar *d, const sv_diar_layer *L, uint32_t r0, uint32_t nr, float *row) {
  const sv_model *m = d->model;
  const uint32_t dm = m->d_model, ff = m->ff_dim;
  sv_gemm_rows(d->X, dm, &L->att_o, L->att_o_b, &d->qa, r0, nr, 1);
  sv_norm_quant_rows(&d->qa, d->X, dm, r0, r0 + nr, L->ff_norm_w, L->ff_norm_b, m->ln_eps, row);
  sv_gemm_rows(d->ffb, ff, &L->ff_up, L->ff_up_b, &d->qa, r0, nr, 0);
  for (uint32_t r = r0; r < r0 + nr; r++) {
    float *p = d->ffb + (size_t)r * ff;
    sv_k_gelu(p, ff);
    sv_quant_part(&d->qb, r, 0, ff, p);
  }
  sv_gemm_rows(d->X, dm, &L->ff_down, L->ff_down_b, &d->qb, r0, nr, 1);
}

void before_attention(sv_diar *d, const sv_diar_layer *L, uint32_t T, uint32_t r0, uint32_t nr, float *row,
                      int participant) {
  const sv_model *m = d->model;
  const uint32_t dm = m->d_model;
  sv_norm_quant_rows(&d->qa, d->X, dm, r0, r0 + nr, L->att_norm_w, L->att_norm_b, m->ln_eps, row);
  sv_gemm_rows(d->Q, dm, &L->att_q, nullptr, &d->qa, r0, nr, 0);
  sv_gemm_rows(d->K, dm, &L->att_k, nullptr, &d->qa, r0, nr, 0);
  sv_gemm_panels_rows(d->vpan, (size_t)T * 16, &L->att_v, &d->qa, r0, nr);
  rope_rows(d, r0, r0 + nr);
  // These rows of the key panels read only these rows of K.
  sv_panels kp = {d->kpan, d->K, T, up16(T), dm, d->hd};
  sv_panels_tile(&kp, 0, dm, r0, nr, (uint32_t)participant);
}

void rows_job(void *arg, int job, int participant) {
  const RowRun *run = (const RowRun *)arg;
  sv_diar *d = run->d;
  const sv_model *m = d->model;
  const uint32_t dm = m->d_model, r0 = (uint32_t)job * run->rows_per_job;
  const uint32_t nr = std::min(r0 + run->rows_per_job, run->T) - r0;
  float *row = d->parts[participant].row;
  if (run->embed)
    sv_k_layernorm(d->X + (size_t)r0 * dm, dm, d->E + (size_t)r0 * dm, dm, nr, dm, m->embed_norm_w,
                   m->embed_norm_b, m->ln_eps);
  if (run->done) after_attention(d, run->done, r0, nr, row);
  if (run->next) {
    before_attention(d, run->next, run->T, r0, nr, row, participant);
  } else {
    sv_norm_quant_rows(&d->qa, d->X, dm, r0, r0 + nr, m->final_norm_w, m->final_norm_b, m->ln_eps, row);
    const uint32_t p = m->proj_dim;
    sv_gemm_rows(d->Z, p, &m->proj, m->proj_b, &d->qa, r0, nr, 0);
    for (uint32_t r = r0; r < r0 + nr; r++) sv_quant_part(&d->qz, r, 0, p, d->Z + (size_t)r * p);
  }
}

// The head over frames r0 .. r1 - 1, each frame's u sub-frames with it; only
// its input reads neighbouring frames, of Z, which the run before finished.
void head_job(void *arg, int job, int) {
  const RowRun *run = (const RowRun *)arg;
  sv_diar *d = run->d;
  const sv_model *m = d->model;
  const uint32_t u = m->upsample, p = m->proj_dim, r0 = (uint32_t)job * run->rows_per_job;
  const uint32_t r1 = std::min(r0 + run->rows_per_job, run->T), nr = r1 - r0;
  up_input_rows(d, run->T, r0, r1);
  sv_gemm_rows(d->up, (size_t)u * p, &m->up, m->up_b, &d->qup, r0, nr, 0);
  relu_quant_rows(d, d->up, r0 * u, r1 * u);
  sv_gemm_rows(d->hid, p, &m->head_hidden, m->head_hidden_b, &d->qsub, r0 * u, nr * u, 0);
  relu_quant_rows(d, d->hid, r0 * u, r1 * u);
  sv_gemm_rows(d->logit, d->S, &m->head_out, m->head_out_b, &d->qsub, r0 * u, nr * u, 0);
  prob_rows(d, r0, r1);
}

void run_rows(RowRun *run) {
  sv_diar *d = run->d;
  sv_qact_rows(&d->qa, d->model->d_model, run->T);
  sv_qact_rows(&d->qb, d->model->ff_dim, run->T);
  sv_qact_rows(&d->qz, d->model->proj_dim, run->T);
  sv_pool_run(d->pool, rows_job, run, jobs_of(run->T, run->rows_per_job));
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
  StepRun run = {d, T, nullptr};

  // Embeddings: stored rows of the cache and FIFO, projected rows of the window.
  if (A) memcpy(d->E, d->cache_emb, (size_t)A * dm * sizeof(float));
  if (B) memcpy(d->E + (size_t)A * dm, d->fifo_emb, (size_t)B * dm * sizeof(float));
  sv_quantize_on(d->pool, &d->qa, d->feat, in, N, in, 32);
  sv_gemm_on(d->pool, d->E + (size_t)(A + B) * dm, dm, &m->stack_w, nullptr, &d->qa, 0, nullptr, nullptr);

  // About four jobs per participant, each a whole number of 4-row blocks.
  const uint32_t jobs = 4 * (uint32_t)sv_pool_active(d->pool);
  const uint32_t rows_per_job = std::max(1u, (T + 4 * jobs - 1) / (4 * jobs)) * 4;
  RowRun rows = {d, T, rows_per_job, true, nullptr, m->n_layers ? &m->diar_layers[0] : nullptr};
  run_rows(&rows);
  rows.embed = false;
  for (uint32_t l = 0; l < m->n_layers; l++) {
    run.L = &m->diar_layers[l];
    sv_pool_run(d->pool, attention_job, &run, (int)(m->n_heads * ((T + 15) / 16)));
    if (!sv_head_is_whole_groups(d->hd)) sv_quantize_on(d->pool, &d->qa, d->att, dm, T, dm, 32);
    rows.done = run.L;
    rows.next = l + 1 < m->n_layers ? &m->diar_layers[l + 1] : nullptr;
    run_rows(&rows);
  }

  sv_qact_rows(&d->qup, 3 * p, T);
  sv_qact_rows(&d->qsub, p, T * u);
  sv_pool_run(d->pool, head_job, &rows, jobs_of(T, rows_per_job));
}
