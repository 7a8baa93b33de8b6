// The x86-64 tables. Each differs from the NEON tables in its int8 matrix
// multiply and its float product (the AVX-512 one in its quantiser too), built in a file
// of its own with its instruction set's flags; the element-wise slots are
// eight lanes wide (AVX2, which every one of these tables needs), and the
// other slots are the shared vector code, which every x86-64 with FMA runs.
#include "kernels/kernels.h"
#include "kernels/kernels_internal.h"

#if defined(__x86_64__)

namespace {

// Feature names as the processor's flags list spells them.
const char *const kAvx512VnniNeeds[] = {"avx2", "fma", "avx512f", "avx512bw", "avx512_vnni", nullptr};
const char *const kAvxVnniNeeds[] = {"avx2", "fma", "avx_vnni", nullptr};
const char *const kAvx2Needs[] = {"avx2", "fma", nullptr};

#define SV_X86_TABLE(var, table_name, text, needs_list, quant, gemm, gemm_f) \
  const sv_kernels var = {                                    \
      .name = table_name,                                     \
      .description = text,                                    \
      .needs = needs_list,                                    \
      .compare = 0,                                           \
      .quantize = quant,                                      \
      .gemm_q8 = gemm,                                        \
      .gemm_f32 = gemm_f,                                     \
      .layernorm = sv_avx2_layernorm,                         \
      .softmax = sv_avx2_softmax,                             \
      .silu = sv_avx2_silu,                                   \
      .gelu = sv_avx2_gelu,                                   \
      .glu = sv_avx2_glu,                                     \
      .dwconv = sv_avx2_dwconv,                               \
      .conv3x3s2 = sv_avx2_conv3x3s2,                         \
      .lstm = sv_neon_lstm,                                   \
      .stft = sv_neon_stft,                                   \
      .resample = sv_neon_resample,                           \
  };

}  // namespace

SV_X86_TABLE(sv_kernels_avx512_vnni, "avx512-vnni", "avx512-vnni (x86-64 AVX-512 VNNI: VPDPBUSD int8, fp32)",
             kAvx512VnniNeeds, sv_avx512_quantize, sv_avx512_gemm_q8, sv_avx512_gemm_f32)
SV_X86_TABLE(sv_kernels_avx_vnni, "avx-vnni", "avx-vnni (x86-64 AVX-VNNI: 256-bit VPDPBUSD int8, fp32)",
             kAvxVnniNeeds, sv_avx2_quantize, sv_avxvnni_gemm_q8, sv_avxvnni_gemm_f32)
SV_X86_TABLE(sv_kernels_avx2, "avx2", "avx2 (x86-64 AVX2: VPMADDUBSW int8, fp32)", kAvx2Needs, sv_avx2_quantize, sv_avx2_gemm_q8, sv_avx2_gemm_f32)

#endif
