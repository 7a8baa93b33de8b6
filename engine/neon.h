// Advanced SIMD for the vector kernel backends: the processor's own
// intrinsics on arm64, and on x86-64 the same intrinsics through SIMDe, which
// maps them onto SSE/AVX. Everything here must round exactly as the Arm
// instruction does, since the backends are held to the reference's bits.
#pragma once

#if defined(__aarch64__)
#include <arm_neon.h>
#else
#if !defined(__FMA__)
// Without FMA SIMDe splits vfmaq_f32 into a multiply and an add, which
// rounds twice and breaks bit identity with the reference kernels.
#error "the vector kernel backends need -mfma on x86-64"
#endif
#if defined(SIMDE_FAST_MATH) || defined(SIMDE_FAST_NANS) || defined(__FAST_MATH__)
#error "fast-math changes the kernels' results"
#endif
#define SIMDE_ENABLE_NATIVE_ALIASES
#include <immintrin.h>
#include <simde/arm/neon.h>

// Intrinsics this SIMDe lacks: true division and square root (never the
// reciprocal estimates).
static inline simde_float32x4_t sv_simde_vdivq_f32(simde_float32x4_t a, simde_float32x4_t b) {
  simde_float32x4_private a_ = simde_float32x4_to_private(a), b_ = simde_float32x4_to_private(b), r_;
  r_.m128 = _mm_div_ps(a_.m128, b_.m128);
  return simde_float32x4_from_private(r_);
}
static inline simde_float32x4_t sv_simde_vsqrtq_f32(simde_float32x4_t a) {
  simde_float32x4_private a_ = simde_float32x4_to_private(a), r_;
  r_.m128 = _mm_sqrt_ps(a_.m128);
  return simde_float32x4_from_private(r_);
}
#define vdivq_f32(a, b) sv_simde_vdivq_f32((a), (b))
#define vsqrtq_f32(a) sv_simde_vsqrtq_f32((a))
#endif

// SDOT by element: acc[l] += sum over b of w[4l + b] x a[4 lane + b].
// SIMDe's generic dot product is a scalar loop; on x86-64 this one is
// maddubs on |w| and a with w's sign (at most 2 x 128 x 127, no saturation)
// and a pairwise widening add, exact like the instruction.
#if defined(__aarch64__)
#if defined(__ARM_FEATURE_DOTPROD)
#define sv_sdot_lane(acc, w, a, lane) vdotq_laneq_s32((acc), (w), (a), (lane))
#endif
#else
static inline int32x4_t sv_sdot_bcast(int32x4_t acc, int8x16_t w, __m128i a_bcast) {
  simde_int8x16_private w_ = simde_int8x16_to_private(w);
  simde_int32x4_private acc_ = simde_int32x4_to_private(acc), r_;
  __m128i prod16 = _mm_maddubs_epi16(_mm_abs_epi8(w_.m128i), _mm_sign_epi8(a_bcast, w_.m128i));
  __m128i sum32 = _mm_madd_epi16(prod16, _mm_set1_epi16(1));
  r_.m128i = _mm_add_epi32(acc_.m128i, sum32);
  return simde_int32x4_from_private(r_);
}
#define sv_sdot_lane(acc, w, a, lane) \
  sv_sdot_bcast((acc), (w), _mm_shuffle_epi32(simde_int8x16_to_private(a).m128i, (lane) * 0x55))
#endif
