// The vector backends' tables. Until their vector slots land they run the
// reference slots, which already give the bits every backend must give.
#include "kernels.h"
#include "kernels_internal.h"

static const char *const sv_neon_dp_needs[] = {"asimddp", nullptr};
static const char *const sv_neon_needs[] = {nullptr};

const sv_kernels sv_kernels_neon_dp = {
    "neon-dp",       "neon-dp (ARMv8.2 NEON: SDOT int8, fp32)",
    sv_neon_dp_needs, 0,
    sv_ref_quantize, sv_ref_gemm_q8,   sv_ref_gemm_f32, sv_ref_layernorm, sv_ref_softmax,
    sv_ref_silu,     sv_ref_gelu,      sv_ref_glu,      sv_ref_dwconv,    sv_ref_conv3x3s2,
    sv_ref_lstm,     sv_ref_stft,      sv_ref_resample,
};

const sv_kernels sv_kernels_neon = {
    "neon",          "neon (ARMv8.0 NEON: SMULL/SADALP int8, fp32)",
    sv_neon_needs,   0,
    sv_ref_quantize, sv_ref_gemm_q8,   sv_ref_gemm_f32, sv_ref_layernorm, sv_ref_softmax,
    sv_ref_silu,     sv_ref_gelu,      sv_ref_glu,      sv_ref_dwconv,    sv_ref_conv3x3s2,
    sv_ref_lstm,     sv_ref_stft,      sv_ref_resample,
};
