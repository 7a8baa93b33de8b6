// Parallel int8 quantisation and matrix products over a worker pool.
//
// Every linear layer runs as: quantise the float input rows to int8 (one
// scale per group of columns), multiply by an int8 weight matrix (one scale
// per weight row, 16-row panels), write floats. These functions cut that work
// into pool jobs and feed the picked kernel table's `quantize` and `gemm_q8`
// slots. They hold no state: each call plans, runs its jobs and returns when
// all are done.
//
// M = activation rows, K = inner length, N = weight rows = output columns.
// Preconditions (the caller's): N a multiple of 16, `group` a multiple of 16,
// buffers large enough for what is written; the first two are checked in the
// debug and sanitizer builds (core/check.h).
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "kernels/kernels.h"
#include "core/pool.h"

#ifdef __cplusplus
extern "C" {
#endif

// Called on the thread that has just written an output block (columns col0 ..
// col0 + ncols - 1, rows row0 .. row0 + nrows - 1); participant 0 is the
// caller of the product, so per-thread scratch can be chosen by it.
typedef void (*sv_tile_fn)(void *user, uint32_t col0, uint32_t ncols, uint32_t row0, uint32_t nrows,
                           uint32_t participant);

// Source of sv_panels_tile: element (r, j) of the row-major source goes to
// dst[(rows_padded * h + g) * head_dim + 16 * c + (r - g)], h = j / head_dim,
// c = j % head_dim, g = r rounded down to 16; rows from `rows` on are zeros.
typedef struct sv_panels {
  float *dst;
  const float *src;
  uint32_t rows;
  uint32_t rows_padded;  // a multiple of 16, at least rows
  uint32_t stride;       // floats between source rows
  uint32_t head_dim;
} sv_panels;

// The shape of one sv_gemm_on call: column tiles of `tile` weight rows
// (`tiles` of them), row parts of `part_rows` rows (`parts` of them), and
// jobs = parts x tiles, column tiles of one row part first.
typedef struct sv_gemm_plan {
  uint32_t tile;
  uint32_t tiles;
  uint32_t part_rows;
  uint32_t parts;
  uint32_t jobs;
} sv_gemm_plan;
sv_gemm_plan sv_gemm_plan_for(uint32_t n_cols, uint32_t m_rows, int active);

// The same products as pool parts, so that independent ones can share one
// run (sv_pool_run_parts): each fills its frame, which must outlive the run,
// and returns the part that runs it. sv_gemm_on and sv_gemm_panels_on are
// these and a run of their own.
typedef struct sv_gemm_frame {
  float *out;
  size_t ldo;
  const sv_q8_matrix *w;
  const float *bias;
  const sv_qact *act;
  int accumulate;
  sv_tile_fn cb;
  void *user;
  sv_gemm_plan plan;
  uint32_t m;  // activation rows
  uint32_t n;  // output columns
} sv_gemm_frame;
typedef struct sv_panels_frame {
  float *out;
  size_t panel_stride;
  const sv_q8_matrix *w;
  const sv_qact *act;
  uint32_t n;
} sv_panels_frame;
sv_pool_part sv_gemm_part(sv_gemm_frame *f, sv_pool *pool, float *out, size_t ldo, const sv_q8_matrix *w,
                          const float *bias, const sv_qact *act, int accumulate, sv_tile_fn cb, void *user);
sv_pool_part sv_gemm_panels_part(sv_panels_frame *f, float *out, size_t panel_stride, const sv_q8_matrix *w,
                                 const sv_qact *act);

// Sets act's stride = cols, group and rows, then quantises rows x cols floats
// (source row r at src + r * ld) in jobs of 16 rows.
void sv_quantize_on(sv_pool *pool, sv_qact *act, const float *src, size_t ld, uint32_t rows,
                    uint32_t cols, uint32_t group);
// Readies act for `rows` rows of `stride` values in groups of 32, the group
// of every layer's activations, for jobs that quantise their own rows
// (sv_quant_part, sv_norm_quant_rows).
static inline void sv_qact_rows(sv_qact *act, uint32_t stride, uint32_t rows) {
  act->stride = stride;
  act->group = 32;
  act->rows = rows;
}
// Whether an attention head of this width is whole groups of 32: then the
// job that computes a head quantises it itself, while it is in cache, instead
// of a run of its own after the attention.
static inline int sv_head_is_whole_groups(uint32_t head_dim) { return head_dim % 32 == 0; }
// Quantises n floats into row `row` of act from column `col` (a multiple of
// group), on the calling thread, as n / group whole groups.
void sv_quant_part(const sv_qact *act, uint32_t row, uint32_t col, uint32_t n, const float *src);
// Layer norm of rows [r0, r1) of x (row stride d, width d) into `row`, each
// quantised into the same row of act right after its normalisation, while
// it is still in the caller's row buffer.
void sv_norm_quant_rows(const sv_qact *act, const float *x, uint32_t d, uint32_t r0, uint32_t r1,
                        const float *norm_w, const float *norm_b, float eps, float *row);
// out[m * ldo + n] = act x w^T (+ bias) (+ out when accumulate); cb, when
// given, runs on each finished block on the thread that computed it.
void sv_gemm_on(sv_pool *pool, float *out, size_t ldo, const sv_q8_matrix *w, const float *bias,
                const sv_qact *act, int accumulate, sv_tile_fn cb, void *user);
// The same product without bias or accumulation, written as blocks of 16
// output columns: block b is a row-major M x 16 matrix at out + b * panel_stride.
void sv_gemm_panels_on(sv_pool *pool, float *out, size_t panel_stride, const sv_q8_matrix *w,
                       const sv_qact *act);
// The products of sv_gemm_on (every column, no tile callback) and of
// sv_gemm_panels_on for rows row0 .. row0 + nrows - 1 of act only, on the
// calling thread: for a pool job that carries a few rows through several
// steps in a row.
void sv_gemm_rows(float *out, size_t ldo, const sv_q8_matrix *w, const float *bias, const sv_qact *act,
                  uint32_t row0, uint32_t nrows, int accumulate);
void sv_gemm_panels_rows(float *out, size_t panel_stride, const sv_q8_matrix *w, const sv_qact *act, uint32_t row0,
                         uint32_t nrows);
// Copies a block of p->src into the panel layout (a valid sv_tile_fn with the
// sv_panels record as user data).
void sv_panels_tile(const sv_panels *p, uint32_t col0, uint32_t ncols, uint32_t row0, uint32_t nrows,
                    uint32_t participant);

#ifdef __cplusplus
}
#endif
