#include "core/planner.h"

#include "core/check.h"

#include <algorithm>

namespace {

constexpr uint32_t kQuantRows = 16;    // rows per quantisation job
constexpr uint32_t kPanelJobRows = 64; // weight rows per panel-output job
constexpr uint32_t kMaxSplit = 8;      // row parts at most
constexpr uint32_t kMinPartRows = 48;  // rows per part at least
constexpr uint32_t kPartQuantum = 12;  // whole register blocks of both int8 kernels (4 x 3)

// Scales per activation row; a record that was never quantised (group 0)
// has none, and an empty product over it must not divide by zero.
size_t groups_per_row(const sv_qact *act) { return act->group ? act->stride / act->group : 0; }

// act restricted to rows row0 .. row0 + rows - 1.
sv_qact rows_view(const sv_qact *act, uint32_t row0, uint32_t rows) {
  sv_qact v = *act;
  v.data += static_cast<size_t>(row0) * act->stride;
  v.scales += static_cast<size_t>(row0) * groups_per_row(act);
  v.rows = rows;
  return v;
}

struct QuantFrame {
  sv_qact *act;
  const float *src;
  size_t ld;
  uint32_t rows;
};

uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

void sv_quantize_job(void *arg, int index, int) {
  const QuantFrame *f = static_cast<const QuantFrame *>(arg);
  uint32_t r0 = static_cast<uint32_t>(index) * kQuantRows;
  uint32_t rows = std::min(kQuantRows, f->rows - r0);
  sv_qact v = rows_view(f->act, r0, rows);
  sv_k_quantize(&v, f->src + r0 * f->ld, f->ld);
}

// Output columns col0 .. col0 + ncols - 1 of rows row0 .. row0 + nrows - 1,
// on the calling thread.
void product_block(float *out, size_t ldo, const sv_q8_matrix *w, const float *bias, const sv_qact *act, uint32_t col0,
                   uint32_t ncols, uint32_t row0, uint32_t nrows, int accumulate) {
  sv_qact v = rows_view(act, row0, nrows);
  sv_k_gemm_q8(out + row0 * ldo + col0, ldo, w->data + static_cast<size_t>(col0) * w->cols, w->scales + col0,
               bias ? bias + col0 : nullptr, ncols, &v, accumulate);
}

// Panels p0 .. p1 - 1 (16 output columns each) of rows row0 .. row0 + nrows - 1.
void panels_block(float *out, size_t panel_stride, const sv_q8_matrix *w, const sv_qact *act, uint32_t p0,
                  uint32_t p1, uint32_t row0, uint32_t nrows) {
  sv_qact v = rows_view(act, row0, nrows);
  for (uint32_t p = p0; p < p1; p++)
    sv_k_gemm_q8(out + p * panel_stride + static_cast<size_t>(row0) * 16, 16,
                 w->data + static_cast<size_t>(p) * 16 * w->cols, w->scales + p * 16, nullptr, 16, &v, 0);
}

void sv_gemm_job(void *arg, int index, int participant) {
  const sv_gemm_frame *f = static_cast<const sv_gemm_frame *>(arg);
  const uint32_t j = static_cast<uint32_t>(index);
  // Consecutive jobs walk the column tiles of one row part: neighbours share
  // the same activation rows.
  uint32_t col0 = (j % f->plan.tiles) * f->plan.tile;
  uint32_t row0 = (j / f->plan.tiles) * f->plan.part_rows;
  uint32_t ncols = std::min(f->plan.tile, f->n - col0);
  uint32_t nrows = std::min(f->plan.part_rows, f->m - row0);
  product_block(f->out, f->ldo, f->w, f->bias, f->act, col0, ncols, row0, nrows, f->accumulate);
  if (f->cb) f->cb(f->user, col0, ncols, row0, nrows, static_cast<uint32_t>(participant));
}

void sv_gemm_panels_job(void *arg, int index, int) {
  const sv_panels_frame *f = static_cast<const sv_panels_frame *>(arg);
  const uint32_t p0 = static_cast<uint32_t>(index) * (kPanelJobRows / 16);
  panels_block(f->out, f->panel_stride, f->w, f->act, p0, std::min(p0 + kPanelJobRows / 16, f->n / 16), 0,
               f->act->rows);
}

}  // namespace

extern "C" sv_gemm_plan sv_gemm_plan_for(uint32_t n_cols, uint32_t m_rows, int active) {
  const uint64_t a = active < 1 ? 1 : static_cast<uint64_t>(active);
  sv_gemm_plan plan{};
  // Narrow tiles when there are too few wide ones to keep every participant
  // busy twice over.
  plan.tile = (n_cols >> 8) < 2 * a ? 64 : 256;
  const uint64_t e = ceil_div(n_cols, plan.tile);
  plan.tiles = static_cast<uint32_t>(e);

  // Split rows so that the last wave of jobs leaves the fewest participant
  // slots idle; the idle fractions are compared exactly by cross-multiplying.
  uint32_t split = 1;
  if (m_rows > 95) {
    uint64_t best_slots = ceil_div(e, a) * a;
    uint64_t best_idle = best_slots - e;
    for (uint32_t k = 2; k <= kMaxSplit; k++) {
      if (m_rows < kMinPartRows * k) break;
      uint64_t slots = ceil_div(k * e, a) * a;
      uint64_t idle = slots - k * e;
      if (idle * best_slots < best_idle * slots) {  // strictly smaller: ties keep fewer parts
        split = k;
        best_slots = slots;
        best_idle = idle;
      }
    }
  }
  if (split == 1) {
    plan.part_rows = m_rows;
    plan.parts = 1;  // also when there are no rows: every tile still runs once
  } else {
    uint32_t p = static_cast<uint32_t>(ceil_div(m_rows, split));
    plan.part_rows = static_cast<uint32_t>(ceil_div(p, kPartQuantum) * kPartQuantum);
    plan.parts = static_cast<uint32_t>(ceil_div(m_rows, plan.part_rows));
  }
  plan.jobs = plan.parts * plan.tiles;
  return plan;
}

extern "C" void sv_quantize_on(sv_pool *pool, sv_qact *act, const float *src, size_t ld, uint32_t rows,
                               uint32_t cols, uint32_t group) {
  SV_ASSERT(group > 0 && group % 16 == 0);
  act->stride = cols;
  act->group = group;
  act->rows = rows;
  QuantFrame f{act, src, ld, rows};
  sv_pool_run(pool, sv_quantize_job, &f, static_cast<int>(ceil_div(rows, kQuantRows)));
}

extern "C" void sv_quant_part(const sv_qact *act, uint32_t row, uint32_t col, uint32_t n, const float *src) {
  SV_ASSERT(act->group > 0 && col % act->group == 0 && n % act->group == 0);
  sv_qact v;
  v.data = act->data + static_cast<size_t>(row) * act->stride + col;
  // The scale of (row, col) in the rows x (stride / group) layout that
  // quantize writes and gemm_q8 reads.
  v.scales = act->scales + static_cast<size_t>(row) * groups_per_row(act) + (act->group ? col / act->group : 0);
  v.stride = n;
  v.group = act->group;
  v.rows = 1;
  sv_k_quantize(&v, src, n);
}

extern "C" void sv_norm_quant_rows(const sv_qact *act, const float *x, uint32_t d, uint32_t r0, uint32_t r1,
                                   const float *norm_w, const float *norm_b, float eps, float *row) {
  for (uint32_t r = r0; r < r1; r++) {
    sv_k_layernorm(row, d, x + static_cast<size_t>(r) * d, d, 1, d, norm_w, norm_b, eps);
    sv_quant_part(act, r, 0, d, row);
  }
}

extern "C" sv_pool_part sv_gemm_part(sv_gemm_frame *f, sv_pool *pool, float *out, size_t ldo, const sv_q8_matrix *w,
                                     const float *bias, const sv_qact *act, int accumulate, sv_tile_fn cb, void *user) {
  SV_ASSERT(w->rows % 16 == 0 && act->group % 16 == 0);
  *f = sv_gemm_frame{out, ldo, w, bias, act, accumulate, cb, user,
                     sv_gemm_plan_for(w->rows, act->rows, sv_pool_active(pool)), act->rows, w->rows};
  return sv_pool_part{sv_gemm_job, f, static_cast<int>(f->plan.jobs)};
}

extern "C" sv_pool_part sv_gemm_panels_part(sv_panels_frame *f, float *out, size_t panel_stride,
                                            const sv_q8_matrix *w, const sv_qact *act) {
  SV_ASSERT(w->rows % 16 == 0 && act->group % 16 == 0);
  *f = sv_panels_frame{out, panel_stride, w, act, w->rows};
  return sv_pool_part{sv_gemm_panels_job, f, static_cast<int>(ceil_div(w->rows, kPanelJobRows))};
}

extern "C" void sv_gemm_on(sv_pool *pool, float *out, size_t ldo, const sv_q8_matrix *w, const float *bias,
                           const sv_qact *act, int accumulate, sv_tile_fn cb, void *user) {
  sv_gemm_frame f;
  sv_pool_part part = sv_gemm_part(&f, pool, out, ldo, w, bias, act, accumulate, cb, user);
  sv_pool_run(pool, part.job, part.arg, part.n);
}

extern "C" void sv_gemm_panels_on(sv_pool *pool, float *out, size_t panel_stride, const sv_q8_matrix *w,
                                  const sv_qact *act) {
  sv_panels_frame f;
  sv_pool_part part = sv_gemm_panels_part(&f, out, panel_stride, w, act);
  sv_pool_run(pool, part.job, part.arg, part.n);
}

extern "C" void sv_gemm_rows(float *out, size_t ldo, const sv_q8_matrix *w, const float *bias, const sv_qact *act,
                             uint32_t row0, uint32_t nrows, int accumulate) {
  SV_ASSERT(w->rows % 16 == 0 && act->group % 16 == 0 && row0 + nrows <= act->rows);
  product_block(out, ldo, w, bias, act, 0, w->rows, row0, nrows, accumulate);
}

extern "C" void sv_gemm_panels_rows(float *out, size_t panel_stride, const sv_q8_matrix *w, const sv_qact *act,
                                    uint32_t row0, uint32_t nrows) {
  SV_ASSERT(w->rows % 16 == 0 && act->group % 16 == 0 && row0 + nrows <= act->rows);
  panels_block(out, panel_stride, w, act, 0, w->rows / 16, row0, nrows);
}

extern "C" void sv_panels_tile(const sv_panels *p, uint32_t col0, uint32_t ncols, uint32_t row0,
                               uint32_t nrows, uint32_t) {
  SV_ASSERT(p->rows_padded % 16 == 0 && p->rows_padded >= p->rows && p->head_dim > 0);
  if (ncols == 0) return;
  // The tile that ends at the last real row also writes the zero rows below.
  uint32_t row_end = row0 + nrows;
  if (row_end == p->rows) row_end = p->rows_padded;
  const size_t f = p->head_dim;
  const size_t big_r = p->rows_padded;
  for (uint32_t g = row0 & ~15u; g < row_end; g += 16) {
    uint32_t k0 = row0 > g ? row0 - g : 0;
    uint32_t k1 = std::min<uint32_t>(row_end - g, 16);
    bool whole = k0 == 0 && k1 == 16 && g + 16 <= p->rows;
    uint32_t h = col0 / p->head_dim, c = col0 % p->head_dim;
    for (uint32_t j = col0; j < col0 + ncols; j++) {
      float *d = p->dst + (big_r * h + g) * f + 16 * static_cast<size_t>(c);
      const float *s = p->src + static_cast<size_t>(g) * p->stride + j;
      if (whole) {
        for (uint32_t k = 0; k < 16; k++) d[k] = s[k * static_cast<size_t>(p->stride)];
      } else {
        for (uint32_t k = k0; k < k1; k++)
          d[k] = g + k < p->rows ? s[k * static_cast<size_t>(p->stride)] : 0.0f;
      }
      if (++c == p->head_dim) {
        c = 0;
        h++;
      }
    }
  }
}
