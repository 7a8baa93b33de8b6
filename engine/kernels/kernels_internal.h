// Inside the kernel table: the reference slots (which other backends may use
// for shapes they do not specialise) and the pieces of the backend choice that
// tests drive with tables of their own.
#pragma once
#include "kernels/kernels.h"

#ifdef __cplusplus
extern "C" {
#endif

// The reference slots sv_ref_quantize ... sv_ref_resample.
#define SV_KERNEL_REF_SLOT(name, params, args) void sv_ref_##name params;
SV_KERNEL_SLOTS(SV_KERNEL_REF_SLOT)
#undef SV_KERNEL_REF_SLOT

// Candidates for the automatic choice from a NULL-terminated preference list:
// every table whose needs the processor meets, up to and including the first
// with compare 0, at most 8. Returns the count.
uint32_t sv_kernels_candidates(const sv_kernels *const *list, const sv_kernels **out);

// The automatic choice over a list (one candidate, or the timing choice among
// several); publishes nothing.
const sv_kernels *sv_kernels_choose(const sv_kernels *const *list);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
extern "C" {
#endif

// The vector backends' slots sv_neon_quantize ... sv_neon_resample
// (kernels_neon.cpp, gemm_q8_neon.cpp), the SDOT matrix multiply
// (kernels_neon_dp.cpp) and the x86-64 matrix multiplies, each in a file
// built with its instruction set's flags.
#define SV_KERNEL_NEON_SLOT(name, params, args) void sv_neon_##name params;
SV_KERNEL_SLOTS(SV_KERNEL_NEON_SLOT)
#undef SV_KERNEL_NEON_SLOT
void sv_neon_dp_gemm_q8(float *out, size_t ldo, const int8_t *w, const float *w_scales, const float *bias,
                        uint32_t n, const sv_qact *a, int accumulate);
#if defined(__x86_64__)
void sv_avx512_gemm_q8(float *out, size_t ldo, const int8_t *w, const float *w_scales, const float *bias, uint32_t n,
                       const sv_qact *a, int accumulate);
void sv_avx512_quantize(sv_qact *a, const float *x, size_t x_stride);
void sv_avx512_gemm_f32(float *out, size_t ldo, const float *w, uint32_t panel_rows, uint32_t n, uint32_t k,
                        const float *x, size_t ldx, uint32_t rows, const float *add, size_t ld_add, int relu);
void sv_avxvnni_gemm_q8(float *out, size_t ldo, const int8_t *w, const float *w_scales, const float *bias,
                        uint32_t n, const sv_qact *a, int accumulate);
void sv_avxvnni_gemm_f32(float *out, size_t ldo, const float *w, uint32_t panel_rows, uint32_t n, uint32_t k,
                         const float *x, size_t ldx, uint32_t rows, const float *add, size_t ld_add, int relu);
void sv_avx2_gemm_f32(float *out, size_t ldo, const float *w, uint32_t panel_rows, uint32_t n, uint32_t k,
                      const float *x, size_t ldx, uint32_t rows, const float *add, size_t ld_add, int relu);
void sv_avx2_quantize(sv_qact *a, const float *x, size_t x_stride);
void sv_avx2_silu(float *x, size_t n);
void sv_avx2_layernorm(float *out, size_t ldo, const float *in, size_t ldi, uint32_t rows, uint32_t cols,
                       const float *gamma, const float *beta, float eps);
void sv_avx2_dwconv(float *out, size_t ldo, const float *in, size_t ldi, uint32_t rows, uint32_t channels,
                    const float *w, const float *bias, uint32_t taps);
void sv_avx2_conv3x3s2(float *out, const float *in, uint32_t in_row0, uint32_t in_rows, uint32_t in_cols,
                       uint32_t channels, int depthwise, const float *w, const float *bias, uint32_t relu,
                       uint32_t out_row_begin, uint32_t out_row_end);
void sv_avx2_gelu(float *x, size_t n);
void sv_avx2_glu(float *out, size_t ldo, const float *in, size_t ldi, uint32_t rows, uint32_t n);
void sv_avx2_softmax(float *x, uint32_t n, float scale);
void sv_avx2_gemm_q8(float *out, size_t ldo, const int8_t *w, const float *w_scales, const float *bias, uint32_t n,
                     const sv_qact *a, int accumulate);
#endif
// Rows row_first..row_end-1 over groups group_first..group_end-1. With a
// scratch the float partials carry over between calls (48 rows x 64 columns
// at most, scratch_rows the row stride); only the call that reaches the last
// group writes out.
void sv_neon_gemm_q8_tile(float *out, size_t ldo, const int8_t *w, const float *w_scales, const float *bias,
                          uint32_t n, const sv_qact *a, int accumulate, uint32_t row_first, uint32_t row_end,
                          uint32_t group_first, uint32_t group_end, float *scratch, uint32_t scratch_rows);

#ifdef __cplusplus
}
#endif
