// The thirteen compute kernels, their input records, the backend tables and
// the dispatchers through which all engine code reaches them. The "ref" table
// defines the arithmetic; every other backend reproduces it bit for bit.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "sorvat.h"

#ifdef __cplusplus
extern "C" {
#endif

// Quantised activations: rows x stride int8 values, one scale per group.
typedef struct sv_qact {
  int8_t *data;
  float *scales;   // rows x (stride / group)
  uint32_t stride; // inner length K
  uint32_t group;  // values per scale (32 or 64)
  uint32_t rows;
} sv_qact;

// An int8 weight matrix in the file's panel layout, one scale per row.
typedef struct sv_q8_matrix {
  const int8_t *data;
  const float *scales;
  uint32_t rows;
  uint32_t cols;
} sv_q8_matrix;

typedef struct sv_stft_plan {
  uint32_t n_fft;
  const float *window;   // n_fft
  const float *cos;      // n_fft / 2
  const float *sin;      // n_fft / 2
  const uint16_t *rev;   // n_fft / 2
} sv_stft_plan;

// The thirteen slots, once: name, parameter list, argument list. The slot
// types, the table's fields, the dispatchers and the reference declarations
// are all derived from this list, so a signature is written in one place.
#define SV_KERNEL_SLOTS(X)                                                                                     \
  X(quantize, (sv_qact * a, const float *x, size_t x_stride), (a, x, x_stride))                                \
  X(gemm_q8,                                                                                                   \
    (float *out, size_t ldo, const int8_t *w, const float *w_scales, const float *bias, uint32_t n,             \
     const sv_qact *a, int accumulate),                                                                        \
    (out, ldo, w, w_scales, bias, n, a, accumulate))                                                           \
  X(gemm_f32,                                                                                                  \
    (float *out, size_t ldo, const float *w, uint32_t panel_rows, uint32_t n, uint32_t k, const float *x,       \
     size_t ldx, uint32_t rows, const float *add, size_t ld_add, int relu),                                    \
    (out, ldo, w, panel_rows, n, k, x, ldx, rows, add, ld_add, relu))                                          \
  X(layernorm,                                                                                                 \
    (float *out, size_t ldo, const float *in, size_t ldi, uint32_t rows, uint32_t cols, const float *gamma,     \
     const float *beta, float eps),                                                                            \
    (out, ldo, in, ldi, rows, cols, gamma, beta, eps))                                                         \
  X(softmax, (float *x, uint32_t n, float scale), (x, n, scale))                                               \
  X(silu, (float *x, size_t n), (x, n))                                                                        \
  X(gelu, (float *x, size_t n), (x, n))                                                                        \
  X(glu, (float *out, size_t ldo, const float *in, size_t ldi, uint32_t rows, uint32_t n),                     \
    (out, ldo, in, ldi, rows, n))                                                                              \
  X(dwconv,                                                                                                    \
    (float *out, size_t ldo, const float *in, size_t ldi, uint32_t rows, uint32_t channels, const float *w,      \
     const float *bias, uint32_t taps),                                                                        \
    (out, ldo, in, ldi, rows, channels, w, bias, taps))                                                        \
  X(conv3x3s2,                                                                                                 \
    (float *out, const float *in, uint32_t in_row0, uint32_t in_rows, uint32_t in_cols, uint32_t channels,      \
     int depthwise, const float *w, const float *bias, uint32_t relu, uint32_t out_row_begin,                  \
     uint32_t out_row_end),                                                                                    \
    (out, in, in_row0, in_rows, in_cols, channels, depthwise, w, bias, relu, out_row_begin, out_row_end))      \
  X(lstm, (float *h, float *c, const float *gates, uint32_t n), (h, c, gates, n))                              \
  X(stft,                                                                                                      \
    (float *power, size_t ldo, const float *const *frames, uint32_t n_frames, const sv_stft_plan *plan,         \
     float *scratch),                                                                                          \
    (power, ldo, frames, n_frames, plan, scratch))                                                             \
  X(resample,                                                                                                  \
    (float *out, const float *in, uint32_t rows, uint32_t in_stride, uint32_t n_out, const float *taps,         \
     const uint64_t *tap_start, const uint32_t *in_start, const uint32_t *tap_count),                          \
    (out, in, rows, in_stride, n_out, taps, tap_start, in_start, tap_count))

#define SV_KERNEL_SLOT_TYPE(name, params, args) typedef void(*sv_##name##_fn) params;
SV_KERNEL_SLOTS(SV_KERNEL_SLOT_TYPE)
#undef SV_KERNEL_SLOT_TYPE

// One backend's table. Tables are written with designated initialisers
// (.gemm_q8 = ...), so slots that share a signature cannot be swapped.
typedef struct sv_kernels {
  const char *name;
  const char *description;
  const char *const *needs;
  uint32_t compare;
#define SV_KERNEL_SLOT_FIELD(name, params, args) sv_##name##_fn name;
  SV_KERNEL_SLOTS(SV_KERNEL_SLOT_FIELD)
#undef SV_KERNEL_SLOT_FIELD
} sv_kernels;

extern const sv_kernels sv_kernels_neon_dp;
extern const sv_kernels sv_kernels_neon;
extern const sv_kernels sv_kernels_ref;
#if defined(__x86_64__)
// Native x86-64 tables: the int8 products on the processor's own dot-product
// or widening instructions, the other slots shared with the NEON tables.
extern const sv_kernels sv_kernels_avx512_vnni;
extern const sv_kernels sv_kernels_avx_vnni;
extern const sv_kernels sv_kernels_avx2;
#endif
extern const sv_kernels *const sv_kernels_built[];

// Picks the process's table once (SORVAT_KERNELS or the processor); NULL with
// a message when SORVAT_KERNELS names nothing this machine can run.
const sv_kernels *sv_kernels_pick(char *err, size_t err_size);
// The picked table's description is sorvat.h's sv_backend.

// The dispatchers sv_k_quantize ... sv_k_resample: the picked table's slot.
#define SV_KERNEL_DISPATCHER(name, params, args) void sv_k_##name params;
SV_KERNEL_SLOTS(SV_KERNEL_DISPATCHER)
#undef SV_KERNEL_DISPATCHER

#ifdef __cplusplus
}
#endif
