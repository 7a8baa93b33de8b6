// The vector backends' twelve shared slots and both tables. Each output is
// computed by the reference's operations in the reference's order; the
// vectors only run independent outputs side by side. Shapes the vector code
// does not take (a precondition the engine's callers meet) go to the
// reference slot, which gives the same bits.
#include <math.h>
#include <string.h>

#include "kernels/kernels.h"
#include "kernels/kernels_internal.h"
#include "kernels/kernels_math.h"
#include "kernels/neon.h"

namespace {

inline float32x4_t splat(float v) { return vdupq_n_f32(v); }

// exp* on four lanes; see sv::exp_k for the steps.
inline float32x4_t exp4(float32x4_t v) {
  float32x4_t d = sv_maxnum_b(v, splat(-87.0f));  // a NaN lane becomes -87
  d = sv_minnum_b(d, splat(88.0f));
  float32x4_t k = vrndnq_f32(vmulq_f32(d, splat(sv::bits_to_float(0x3FB8AA3Bu))));
  float32x4_t r = vfmaq_f32(d, k, splat(sv::bits_to_float(0xBF317218u)));
  r = vfmaq_f32(r, k, splat(1.9046542e-9f));
  float32x4_t p = vfmaq_f32(splat(0.008374816f), r, splat(0.0013836846f));
  p = vfmaq_f32(splat(0.041668225f), p, r);
  p = vfmaq_f32(splat(0.1666642f), p, r);
  p = vfmaq_f32(splat(0.4999999f), p, r);
  p = vfmaq_f32(splat(1.0f), p, r);
  p = vfmaq_f32(splat(1.0f), p, r);
  int32x4_t e = vaddq_s32(vshlq_n_s32(vcvtq_s32_f32(k), 23), vdupq_n_s32(0x3F800000));
  return vmulq_f32(p, vreinterpretq_f32_s32(e));
}

inline float32x4_t sigmoid4(float32x4_t v) {
  return vdivq_f32(splat(1.0f), vaddq_f32(exp4(vnegq_f32(v)), splat(1.0f)));
}

// Magnitude of t with the sign bit of s.
inline float32x4_t copysign4(float32x4_t t, float32x4_t s) {
  uint32x4_t sign = vdupq_n_u32(0x80000000u);
  return vreinterpretq_f32_u32(vorrq_u32(vbicq_u32(vreinterpretq_u32_f32(t), sign),
                                         vandq_u32(vreinterpretq_u32_f32(s), sign)));
}

// t* on four lanes: both branches computed, chosen per lane (a NaN lane fails
// the |v| < 0.625 test and takes the outer branch, as in the scalar code).
inline float32x4_t tanh4(float32x4_t v) {
  float32x4_t a = vabsq_f32(v);
  float32x4_t z = vmulq_f32(v, v);
  float32x4_t p = vfmaq_f32(splat(0.020639088f), z, splat(-0.0057049873f));
  p = vfmaq_f32(splat(-0.053739715f), p, z);
  p = vfmaq_f32(splat(0.13331442f), p, z);
  p = vfmaq_f32(splat(-0.3333328f), p, z);
  float32x4_t small = vfmaq_f32(v, vmulq_f32(v, z), p);
  float32x4_t e = exp4(vmulq_f32(splat(2.0f), a));
  float32x4_t big = vabsq_f32(vsubq_f32(splat(1.0f), vdivq_f32(splat(2.0f), vaddq_f32(e, splat(1.0f)))));
  big = copysign4(big, v);
  return vbslq_f32(vcltq_f32(a, splat(0.625f)), small, big);
}

// e* on four lanes: the three branches computed, chosen per lane (a NaN lane
// fails both tests and takes the outer branch).
inline float32x4_t erf4(float32x4_t u) {
  float32x4_t a = vabsq_f32(u);
  float32x4_t z = vmulq_f32(u, u);
  float32x4_t p = vfmaq_f32(splat(-0.00080101937f), z, splat(7.8538615e-5f));
  p = vfmaq_f32(splat(0.0051883277f), p, z);
  p = vfmaq_f32(splat(-0.026853813f), p, z);
  p = vfmaq_f32(splat(0.112835854f), p, z);
  p = vfmaq_f32(splat(-0.37612626f), p, z);
  p = vfmaq_f32(splat(0.12837917f), p, z);
  float32x4_t inner = vfmaq_f32(u, u, p);

  float32x4_t w = vsubq_f32(a, splat(1.0f));
  float32x4_t q = vfmaq_f32(splat(-1.7793552e-6f), w, splat(1.0330425e-8f));
  q = vfmaq_f32(splat(3.3766417e-5f), q, w);
  q = vfmaq_f32(splat(-0.00032265566f), q, w);
  q = vfmaq_f32(splat(0.0020584036f), q, w);
  q = vfmaq_f32(splat(-0.010081702f), q, w);
  q = vfmaq_f32(splat(0.041577622f), q, w);
  q = vfmaq_f32(splat(0.84310436f), q, w);
  q = vfmaq_f32(splat(2.6389678f), q, w);
  float32x4_t x = vfmaq_f32(splat(-1.8496056f), vnegq_f32(w), q);
  float32x4_t middle = copysign4(vsubq_f32(splat(1.0f), exp4(x)), u);
  float32x4_t outer = copysign4(splat(1.0f), u);

  float32x4_t r = vbslq_f32(vcltq_f32(a, splat(4.0f)), middle, outer);
  return vbslq_f32(vcltq_f32(a, splat(1.0f)), inner, r);
}

inline float32x4_t silu4(float32x4_t x) {
  return vmulq_f32(x, vdivq_f32(splat(1.0f), vaddq_f32(exp4(vnegq_f32(x)), splat(1.0f))));
}

inline float32x4_t gelu4(float32x4_t x) {
  float32x4_t e = erf4(vmulq_f32(x, splat(0.70710677f)));
  return vmulq_f32(vmulq_f32(x, splat(0.5f)), vaddq_f32(e, splat(1.0f)));
}

// Number-preferring maximum with +0: NaN and -0 give +0.
inline float32x4_t relu4(float32x4_t v) { return sv_maxnum_b(v, splat(0.0f)); }

// Four 4-lane accumulators hold the sixteen partials (partial c in
// accumulator c / 4, lane c mod 4); combined by the reference's halving.
inline float combine16(float32x4_t s0, float32x4_t s1, float32x4_t s2, float32x4_t s3) {
  float32x4_t t0 = vaddq_f32(s0, s2), t1 = vaddq_f32(s1, s3);
  float32x4_t u = vaddq_f32(t0, t1);
  float v0 = vgetq_lane_f32(u, 0) + vgetq_lane_f32(u, 2);
  float v1 = vgetq_lane_f32(u, 1) + vgetq_lane_f32(u, 3);
  return v0 + v1;
}

}  // namespace

extern "C" void sv_neon_quantize(sv_qact *a, const float *x, size_t x_stride) {
  const uint32_t K = a->stride, G = a->group;
  if (G == 0 || G % 16 != 0) {
    sv_ref_quantize(a, x, x_stride);
    return;
  }
  if (K < G) return;
  const uint32_t groups = K / G;
  for (uint32_t i = 0; i < a->rows; i++) {
    for (uint32_t g = 0; g < groups; g++) {
      const float *v = x + (size_t)i * x_stride + (size_t)g * G;
      int8_t *q = a->data + (size_t)i * K + (size_t)g * G;
      float *scale = a->scales + (size_t)i * groups + g;
      uint32x4_t ordered = vdupq_n_u32(0xFFFFFFFFu);
      float32x4_t m4 = splat(0.0f);
      for (uint32_t l = 0; l < G; l += 4) {
        float32x4_t x4 = vld1q_f32(v + l);
        ordered = vandq_u32(ordered, vceqq_f32(x4, x4));  // clears a lane that meets a NaN
        m4 = vmaxq_f32(m4, vabsq_f32(x4));
      }
      // An explicit NaN test: the maximum alone would not see every NaN.
      const bool nan = vminvq_u32(ordered) == 0;
      const float m = vmaxvq_f32(m4);
      if (nan || !(m <= 3.40282347e38f) || m < 0x1p-121f) {
        *scale = 0.0f;
        memset(q, 0, G);
        continue;
      }
      *scale = m / 127.0f;
      const float32x4_t inv = splat(127.0f / m);
      for (uint32_t l = 0; l < G; l += 16) {
        int32x4_t b0 = vcvtq_s32_f32(vrndnq_f32(vmulq_f32(vld1q_f32(v + l), inv)));
        int32x4_t b1 = vcvtq_s32_f32(vrndnq_f32(vmulq_f32(vld1q_f32(v + l + 4), inv)));
        int32x4_t b2 = vcvtq_s32_f32(vrndnq_f32(vmulq_f32(vld1q_f32(v + l + 8), inv)));
        int32x4_t b3 = vcvtq_s32_f32(vrndnq_f32(vmulq_f32(vld1q_f32(v + l + 12), inv)));
        // Narrow by keeping the low half of each lane (the values fit in 8 bits).
        int16x8_t h0 = vuzp1q_s16(vreinterpretq_s16_s32(b0), vreinterpretq_s16_s32(b1));
        int16x8_t h1 = vuzp1q_s16(vreinterpretq_s16_s32(b2), vreinterpretq_s16_s32(b3));
        vst1q_s8(q + l, vuzp1q_s8(vreinterpretq_s8_s16(h0), vreinterpretq_s8_s16(h1)));
      }
    }
  }
}

namespace {

// R rows x 16 columns of one panel: acc over the inner index in order.
template <int R>
inline void f32_block(float *out, size_t ldo, const float *panel, uint32_t k, const float *x, size_t ldx,
                      const float *add, size_t ld_add, int relu) {
  float32x4_t acc[R][4];
  for (int r = 0; r < R; r++)
    for (int c = 0; c < 4; c++) acc[r][c] = splat(0.0f);
  for (uint32_t kk = 0; kk < k; kk++) {
    const float *wk = panel + (size_t)kk * 16;
    float32x4_t w0 = vld1q_f32(wk), w1 = vld1q_f32(wk + 4), w2 = vld1q_f32(wk + 8), w3 = vld1q_f32(wk + 12);
#pragma GCC unroll 4
    for (int r = 0; r < R; r++) {
      float32x4_t xv = vdupq_n_f32(x[(size_t)r * ldx + kk]);
      acc[r][0] = vfmaq_f32(acc[r][0], w0, xv);
      acc[r][1] = vfmaq_f32(acc[r][1], w1, xv);
      acc[r][2] = vfmaq_f32(acc[r][2], w2, xv);
      acc[r][3] = vfmaq_f32(acc[r][3], w3, xv);
    }
  }
  for (int r = 0; r < R; r++)
    for (int c = 0; c < 4; c++) {
      float32x4_t v = vaddq_f32(acc[r][c], add ? vld1q_f32(add + (size_t)r * ld_add + c * 4) : splat(0.0f));
      if (relu) v = relu4(v);
      vst1q_f32(out + (size_t)r * ldo + c * 4, v);
    }
}

// One row against four panels (64 columns) at once.
inline void f32_row64(float *out, const float *w, size_t panel_stride, uint32_t k, const float *x, const float *add,
                      int relu) {
  float32x4_t acc[16];
  for (int c = 0; c < 16; c++) acc[c] = splat(0.0f);
  for (uint32_t kk = 0; kk < k; kk++) {
    float32x4_t xv = vdupq_n_f32(x[kk]);
#pragma GCC unroll 4
    for (int p = 0; p < 4; p++) {
      const float *wk = w + p * panel_stride + (size_t)kk * 16;
#pragma GCC unroll 4
      for (int c = 0; c < 4; c++) acc[p * 4 + c] = vfmaq_f32(acc[p * 4 + c], vld1q_f32(wk + c * 4), xv);
    }
  }
  for (int c = 0; c < 16; c++) {
    float32x4_t v = vaddq_f32(acc[c], add ? vld1q_f32(add + c * 4) : splat(0.0f));
    if (relu) v = relu4(v);
    vst1q_f32(out + c * 4, v);
  }
}

}  // namespace

extern "C" void sv_neon_gemm_f32(float *out, size_t ldo, const float *w, uint32_t panel_rows, uint32_t n, uint32_t k,
                                 const float *x, size_t ldx, uint32_t rows, const float *add, size_t ld_add,
                                 int relu) {
  const uint32_t panels = n / 16;
  const size_t panel_stride = (size_t)panel_rows * 16;
  if (rows == 1 && n % 64 == 0) {
    for (uint32_t p = 0; p < panels; p += 4)
      f32_row64(out + p * 16, w + p * panel_stride, panel_stride, k, x, add ? add + p * 16 : nullptr, relu);
    return;
  }
  for (uint32_t p = 0; p < panels; p++) {
    const float *panel = w + p * panel_stride;
    const float *add_p = add ? add + p * 16 : nullptr;
    uint32_t i = 0;
    for (; i + 4 <= rows; i += 4)
      f32_block<4>(out + i * ldo + p * 16, ldo, panel, k, x + i * ldx, ldx, add_p ? add_p + i * ld_add : nullptr,
                   ld_add, relu);
    float *o = out + i * ldo + p * 16;
    const float *xi = x + i * ldx;
    const float *ai = add_p ? add_p + i * ld_add : nullptr;
    switch (rows - i) {
      case 3: f32_block<3>(o, ldo, panel, k, xi, ldx, ai, ld_add, relu); break;
      case 2: f32_block<2>(o, ldo, panel, k, xi, ldx, ai, ld_add, relu); break;
      case 1: f32_block<1>(o, ldo, panel, k, xi, ldx, ai, ld_add, relu); break;
      default: break;
    }
  }
}

extern "C" void sv_neon_layernorm(float *out, size_t ldo, const float *in, size_t ldi, uint32_t rows, uint32_t cols,
                                  const float *gamma, const float *beta, float eps) {
  if (cols % 16 != 0) {
    sv_ref_layernorm(out, ldo, in, ldi, rows, cols, gamma, beta, eps);
    return;
  }
  if (cols == 0) return;
  for (uint32_t i = 0; i < rows; i++) {
    const float *x = in + (size_t)i * ldi;
    float *y = out + (size_t)i * ldo;
    float32x4_t s0 = splat(0.0f), s1 = s0, s2 = s0, s3 = s0;
    for (uint32_t c = 0; c < cols; c += 16) {
      s0 = vaddq_f32(s0, vld1q_f32(x + c));
      s1 = vaddq_f32(s1, vld1q_f32(x + c + 4));
      s2 = vaddq_f32(s2, vld1q_f32(x + c + 8));
      s3 = vaddq_f32(s3, vld1q_f32(x + c + 12));
    }
    const float mean = combine16(s0, s1, s2, s3) / (float)cols;
    const float32x4_t mv = splat(mean);
    s0 = s1 = s2 = s3 = splat(0.0f);
    for (uint32_t c = 0; c < cols; c += 16) {
      float32x4_t d0 = vsubq_f32(vld1q_f32(x + c), mv), d1 = vsubq_f32(vld1q_f32(x + c + 4), mv);
      float32x4_t d2 = vsubq_f32(vld1q_f32(x + c + 8), mv), d3 = vsubq_f32(vld1q_f32(x + c + 12), mv);
      s0 = vaddq_f32(s0, vmulq_f32(d0, d0));
      s1 = vaddq_f32(s1, vmulq_f32(d1, d1));
      s2 = vaddq_f32(s2, vmulq_f32(d2, d2));
      s3 = vaddq_f32(s3, vmulq_f32(d3, d3));
    }
    const float var = combine16(s0, s1, s2, s3) / (float)cols;
    const float32x4_t r = splat(1.0f / sqrtf(eps + var));
    for (uint32_t c = 0; c < cols; c += 4) {
      float32x4_t v = vmulq_f32(r, vsubq_f32(vld1q_f32(x + c), mv));
      vst1q_f32(y + c, vaddq_f32(vld1q_f32(beta + c), vmulq_f32(vld1q_f32(gamma + c), v)));
    }
  }
}

extern "C" void sv_neon_softmax(float *x, uint32_t n, float scale) {
  if (n == 0) return;
  const uint32_t n4 = n / 4 * 4;
  const float32x4_t sv = splat(scale);
  float32x4_t m4 = splat(-INFINITY);
  for (uint32_t i = 0; i < n4; i += 4) {
    float32x4_t v = vmulq_f32(sv, vld1q_f32(x + i));
    vst1q_f32(x + i, v);
    m4 = sv_maxnum_b(v, m4);  // NaN lanes are ignored (m4 is never NaN)
  }
  // The maximum is exact, so lanes and tail may be combined in any order.
  float lanes[4], m = -INFINITY;
  vst1q_f32(lanes, m4);
  for (int l = 0; l < 4; l++) m = sv::max_num(m, lanes[l]);
  for (uint32_t i = n4; i < n; i++) {
    x[i] = scale * x[i];
    m = sv::max_num(m, x[i]);
  }
  const float32x4_t mv = splat(m);
  const uint32_t n16 = n / 16 * 16;
  float32x4_t s[4] = {splat(0.0f), splat(0.0f), splat(0.0f), splat(0.0f)};
  for (uint32_t i = 0; i < n16; i += 16)
    for (int q = 0; q < 4; q++) {
      float32x4_t e = exp4(vsubq_f32(vld1q_f32(x + i + q * 4), mv));
      vst1q_f32(x + i + q * 4, e);
      s[q] = vaddq_f32(s[q], e);
    }
  // The tail goes into the same sixteen partials, still in element order.
  float p[16];
  for (int q = 0; q < 4; q++) vst1q_f32(p + q * 4, s[q]);
  uint32_t i = n16;
  for (; i + 4 <= n; i += 4) {
    float32x4_t e = exp4(vsubq_f32(vld1q_f32(x + i), mv));
    vst1q_f32(x + i, e);
    for (int l = 0; l < 4; l++) p[(i + l) % 16] = p[(i + l) % 16] + x[i + l];
  }
  for (; i < n; i++) {
    x[i] = sv::exp_k(x[i] - m);
    p[i % 16] = p[i % 16] + x[i];
  }
  const float inv_s = 1.0f / sv::sum16_combine(p);
  const float32x4_t inv = splat(inv_s);
  for (i = 0; i < n4; i += 4) vst1q_f32(x + i, vmulq_f32(vld1q_f32(x + i), inv));
  for (; i < n; i++) x[i] = x[i] * inv_s;
}

extern "C" void sv_neon_silu(float *x, size_t n) {
  size_t i = 0;
  for (; i + 4 <= n; i += 4) vst1q_f32(x + i, silu4(vld1q_f32(x + i)));
  for (; i < n; i++) x[i] = x[i] * (1.0f / (sv::exp_k(-x[i]) + 1.0f));
}

extern "C" void sv_neon_gelu(float *x, size_t n) {
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    float32x4_t a = gelu4(vld1q_f32(x + i)), b = gelu4(vld1q_f32(x + i + 4));
    float32x4_t c = gelu4(vld1q_f32(x + i + 8)), d = gelu4(vld1q_f32(x + i + 12));
    vst1q_f32(x + i, a);
    vst1q_f32(x + i + 4, b);
    vst1q_f32(x + i + 8, c);
    vst1q_f32(x + i + 12, d);
  }
  for (; i + 4 <= n; i += 4) vst1q_f32(x + i, gelu4(vld1q_f32(x + i)));
  for (; i < n; i++) x[i] = (x[i] * 0.5f) * (sv::erf_k(x[i] * 0.70710677f) + 1.0f);
}

extern "C" void sv_neon_glu(float *out, size_t ldo, const float *in, size_t ldi, uint32_t rows, uint32_t n) {
  if (n % 4 != 0) {
    sv_ref_glu(out, ldo, in, ldi, rows, n);
    return;
  }
  for (uint32_t i = 0; i < rows; i++) {
    const float *a = in + (size_t)i * ldi;
    float *o = out + (size_t)i * ldo;
    for (uint32_t j = 0; j < n; j += 4) vst1q_f32(o + j, vmulq_f32(vld1q_f32(a + j), sigmoid4(vld1q_f32(a + n + j))));
  }
}

extern "C" void sv_neon_dwconv(float *out, size_t ldo, const float *in, size_t ldi, uint32_t rows, uint32_t channels,
                               const float *w, const float *bias, uint32_t taps) {
  if (channels % 4 != 0 || taps > 63 || taps == 0) {
    sv_ref_dwconv(out, ldo, in, ldi, rows, channels, w, bias, taps);
    return;
  }
  const int64_t half = taps / 2;
  // One block's weights by channel quartet, then tap, then lane: 16 x 63 x 4 floats.
  float wbuf[16 * 63 * 4];
  for (uint32_t c0 = 0; c0 < channels; c0 += 64) {
    const uint32_t quartets = (channels - c0 < 64 ? channels - c0 : 64) / 4;
    for (uint32_t q = 0; q < quartets; q++)
      for (uint32_t t = 0; t < taps; t++)
        for (uint32_t l = 0; l < 4; l++) wbuf[(q * taps + t) * 4 + l] = w[(size_t)(c0 + q * 4 + l) * taps + t];
    for (uint32_t i = 0; i < rows; i++) {
      // Taps whose source row falls outside the sequence are skipped, not
      // multiplied by zero (a NaN or infinite weight must not reach the sum).
      int64_t t_lo = half - (int64_t)i, t_hi = (int64_t)rows - (int64_t)i + half;
      uint32_t t0 = t_lo > 0 ? (uint32_t)t_lo : 0;
      uint32_t t1 = t_hi < (int64_t)taps ? (uint32_t)t_hi : taps;
      // Row of the first tap used: i - half + t0, never below 0.
      const float *src = in + (size_t)((int64_t)i - half + t0) * ldi + c0;
      for (uint32_t q = 0; q < quartets; q++) {
        float32x4_t acc = splat(0.0f);
        const float *wq = wbuf + (size_t)q * taps * 4;
        for (uint32_t t = t0; t < t1; t++)
          acc = vfmaq_f32(acc, vld1q_f32(wq + t * 4), vld1q_f32(src + (size_t)(t - t0) * ldi + q * 4));
        float32x4_t v = vaddq_f32(acc, vld1q_f32(bias + c0 + q * 4));
        vst1q_f32(out + (size_t)i * ldo + c0 + q * 4, silu4(v));
      }
    }
  }
}

extern "C" void sv_neon_conv3x3s2(float *out, const float *in, uint32_t in_row0, uint32_t in_rows, uint32_t in_cols,
                                  uint32_t channels, int depthwise, const float *w, const float *bias, uint32_t relu,
                                  uint32_t out_row_begin, uint32_t out_row_end) {
  if (channels % 4 != 0) {
    sv_ref_conv3x3s2(out, in, in_row0, in_rows, in_cols, channels, depthwise, w, bias, relu, out_row_begin,
                     out_row_end);
    return;
  }
  const uint32_t out_cols = (in_cols + 1) / 2;
  // Blocks of up to 64 channels: their weights by quartet, tap and lane, so
  // each output position reads its input once for the whole block.
  float32x4_t wv[16][9], bv[16];
  for (uint32_t c0 = 0; c0 < channels; c0 += 64) {
    const uint32_t quartets = (channels - c0 < 64 ? channels - c0 : 64) / 4;
    for (uint32_t q = 0; q < quartets; q++) {
      const uint32_t ch = c0 + q * 4;
      for (int t = 0; t < 9; t++) {
        float lanes[4] = {w[(size_t)ch * 9 + t], w[(size_t)(ch + 1) * 9 + t], w[(size_t)(ch + 2) * 9 + t],
                          w[(size_t)(ch + 3) * 9 + t]};
        wv[q][t] = vld1q_f32(lanes);
      }
      bv[q] = vld1q_f32(bias + ch);
    }
    for (uint32_t y = out_row_begin; y < out_row_end; y++) {
      float *orow = out + (size_t)(y - out_row_begin) * out_cols * channels + c0;
      for (uint32_t x = 0; x < out_cols; x++) {
        // The taps inside the image, in the reference's row-major order.
        int tap[9];
        size_t pos[9];
        const int used = sv::conv3x3s2_taps(y, x, in_row0, in_rows, in_cols, tap, pos);
        for (uint32_t q = 0; q < quartets; q++) {
          float32x4_t acc = splat(0.0f);
          for (int u = 0; u < used; u++) {
            float32x4_t v = depthwise ? vld1q_f32(in + pos[u] * channels + c0 + q * 4) : vdupq_n_f32(in[pos[u]]);
            acc = vfmaq_f32(acc, wv[q][tap[u]], v);
          }
          float32x4_t v = vaddq_f32(acc, bv[q]);
          if (relu) v = relu4(v);
          vst1q_f32(orow + (size_t)x * channels + q * 4, v);
        }
      }
    }
  }
}

extern "C" void sv_neon_lstm(float *h, float *c, const float *gates, uint32_t n) {
  if (n % 4 != 0) {
    sv_ref_lstm(h, c, gates, n);
    return;
  }
  for (uint32_t j = 0; j < n; j += 4) {
    float32x4_t i = sigmoid4(vld1q_f32(gates + j));
    float32x4_t f = sigmoid4(vld1q_f32(gates + n + j));
    float32x4_t g = tanh4(vld1q_f32(gates + 2 * (size_t)n + j));
    float32x4_t o = sigmoid4(vld1q_f32(gates + 3 * (size_t)n + j));
    float32x4_t cn = vaddq_f32(vmulq_f32(i, g), vmulq_f32(f, vld1q_f32(c + j)));
    vst1q_f32(c + j, cn);
    vst1q_f32(h + j, vmulq_f32(o, tanh4(cn)));
  }
}

extern "C" void sv_neon_stft(float *power, size_t ldo, const float *const *frames, uint32_t n_frames,
                             const sv_stft_plan *plan, float *scratch) {
  const uint32_t N = plan->n_fft, M = N / 2;
  // Four frames at once, one per lane: re and im hold M lane-quartets each.
  float *re = scratch, *im = scratch + 4 * (size_t)M;
  for (uint32_t f0 = 0; f0 < n_frames; f0 += 4) {
    // Spare lanes repeat the last frame and are not stored.
    const uint32_t live = n_frames - f0 < 4 ? n_frames - f0 : 4;
    const float *x[4];
    for (uint32_t l = 0; l < 4; l++) x[l] = frames[f0 + (l < live ? l : live - 1)];
    for (uint32_t k = 0; k < M; k++) {
      float ev[4] = {x[0][2 * k], x[1][2 * k], x[2][2 * k], x[3][2 * k]};
      float od[4] = {x[0][2 * k + 1], x[1][2 * k + 1], x[2][2 * k + 1], x[3][2 * k + 1]};
      const size_t at = (size_t)plan->rev[k] * 4;
      vst1q_f32(re + at, vmulq_f32(splat(plan->window[2 * k]), vld1q_f32(ev)));
      vst1q_f32(im + at, vmulq_f32(splat(plan->window[2 * k + 1]), vld1q_f32(od)));
    }
    for (uint32_t h = 2; h <= M; h *= 2) {
      const uint32_t step = N / h;
      for (uint32_t s = 0; s < M; s += h) {
        for (uint32_t j = 0; j < h / 2; j++) {
          const float32x4_t tc = splat(plan->cos[j * step]), ts = splat(plan->sin[j * step]);
          float *rt = re + (size_t)(s + j) * 4, *it = im + (size_t)(s + j) * 4;
          float *rb = rt + (size_t)(h / 2) * 4, *ib = it + (size_t)(h / 2) * 4;
          float32x4_t vrb = vld1q_f32(rb), vib = vld1q_f32(ib), vrt = vld1q_f32(rt), vit = vld1q_f32(it);
          float32x4_t tr = vaddq_f32(vmulq_f32(tc, vrb), vmulq_f32(ts, vib));
          float32x4_t ti = vsubq_f32(vmulq_f32(tc, vib), vmulq_f32(ts, vrb));
          vst1q_f32(rb, vsubq_f32(vrt, tr));
          vst1q_f32(ib, vsubq_f32(vit, ti));
          vst1q_f32(rt, vaddq_f32(vrt, tr));
          vst1q_f32(it, vaddq_f32(vit, ti));
        }
      }
    }
    float res[4];
    float32x4_t r0 = vld1q_f32(re), i0 = vld1q_f32(im);
    float32x4_t lo = vaddq_f32(r0, i0), hi = vsubq_f32(r0, i0);
    vst1q_f32(res, vmulq_f32(lo, lo));
    for (uint32_t l = 0; l < live; l++) power[(size_t)(f0 + l) * ldo] = res[l];
    vst1q_f32(res, vmulq_f32(hi, hi));
    for (uint32_t l = 0; l < live; l++) power[(size_t)(f0 + l) * ldo + M] = res[l];
    const float32x4_t half = splat(0.5f), neg_half = splat(-0.5f);
    for (uint32_t k = 1; k < M; k++) {
      const float32x4_t tc = splat(plan->cos[k]), ts = splat(plan->sin[k]);
      float32x4_t rk = vld1q_f32(re + (size_t)k * 4), rm = vld1q_f32(re + (size_t)(M - k) * 4);
      float32x4_t ik = vld1q_f32(im + (size_t)k * 4), imk = vld1q_f32(im + (size_t)(M - k) * 4);
      float32x4_t A = vmulq_f32(vaddq_f32(ik, imk), half);
      float32x4_t B = vmulq_f32(vsubq_f32(rk, rm), neg_half);
      float32x4_t X = vaddq_f32(vmulq_f32(vaddq_f32(rk, rm), half), vaddq_f32(vmulq_f32(tc, A), vmulq_f32(B, ts)));
      float32x4_t Y = vaddq_f32(vmulq_f32(vsubq_f32(ik, imk), half), vsubq_f32(vmulq_f32(tc, B), vmulq_f32(ts, A)));
      vst1q_f32(res, vaddq_f32(vmulq_f32(X, X), vmulq_f32(Y, Y)));
      for (uint32_t l = 0; l < live; l++) power[(size_t)(f0 + l) * ldo + k] = res[l];
    }
  }
}

extern "C" void sv_neon_resample(float *out, const float *in, uint32_t rows, uint32_t in_stride, uint32_t n_out,
                                 const float *taps, const uint64_t *tap_start, const uint32_t *in_start,
                                 const uint32_t *tap_count) {
  uint32_t i = 0;
  for (; i + 4 <= rows; i += 4) {
    const float *r0 = in + (size_t)i * in_stride, *r1 = r0 + in_stride, *r2 = r1 + in_stride, *r3 = r2 + in_stride;
    uint32_t j = 0;
    for (; j + 2 <= n_out; j += 2) {
      float32x4_t acc0 = splat(0.0f), acc1 = splat(0.0f);
      const float *t0 = taps + tap_start[j], *t1 = taps + tap_start[j + 1];
      const uint32_t s0 = in_start[j], s1 = in_start[j + 1];
      for (uint32_t q = 0; q < tap_count[j]; q++) {
        float lanes[4] = {r0[s0 + q], r1[s0 + q], r2[s0 + q], r3[s0 + q]};
        acc0 = vfmaq_f32(acc0, splat(t0[q]), vld1q_f32(lanes));
      }
      for (uint32_t q = 0; q < tap_count[j + 1]; q++) {
        float lanes[4] = {r0[s1 + q], r1[s1 + q], r2[s1 + q], r3[s1 + q]};
        acc1 = vfmaq_f32(acc1, splat(t1[q]), vld1q_f32(lanes));
      }
      float a[4], b[4];
      vst1q_f32(a, acc0);
      vst1q_f32(b, acc1);
      for (uint32_t l = 0; l < 4; l++) {
        out[(size_t)(i + l) * n_out + j] = a[l];
        out[(size_t)(i + l) * n_out + j + 1] = b[l];
      }
    }
    for (; j < n_out; j++) {
      float32x4_t acc = splat(0.0f);
      const float *t = taps + tap_start[j];
      const uint32_t s = in_start[j];
      for (uint32_t q = 0; q < tap_count[j]; q++) {
        float lanes[4] = {r0[s + q], r1[s + q], r2[s + q], r3[s + q]};
        acc = vfmaq_f32(acc, splat(t[q]), vld1q_f32(lanes));
      }
      float a[4];
      vst1q_f32(a, acc);
      for (uint32_t l = 0; l < 4; l++) out[(size_t)(i + l) * n_out + j] = a[l];
    }
  }
  // The rows left over, one at a time, as the reference does them.
  if (i < rows)
    sv_ref_resample(out + (size_t)i * n_out, in + (size_t)i * in_stride, rows - i, in_stride, n_out, taps, tap_start,
                    in_start, tap_count);
}

static const char *const sv_neon_dp_needs[] = {"asimddp", nullptr};
static const char *const sv_neon_needs[] = {nullptr};

const sv_kernels sv_kernels_neon_dp = {
    .name = "neon-dp",
    .description = "neon-dp (ARMv8.2 NEON: SDOT int8, fp32)",
    .needs = sv_neon_dp_needs,
    .compare = 0,
    .quantize = sv_neon_quantize,
    .gemm_q8 = sv_neon_dp_gemm_q8,
    .gemm_f32 = sv_neon_gemm_f32,
    .layernorm = sv_neon_layernorm,
    .softmax = sv_neon_softmax,
    .silu = sv_neon_silu,
    .gelu = sv_neon_gelu,
    .glu = sv_neon_glu,
    .dwconv = sv_neon_dwconv,
    .conv3x3s2 = sv_neon_conv3x3s2,
    .lstm = sv_neon_lstm,
    .stft = sv_neon_stft,
    .resample = sv_neon_resample,
};

const sv_kernels sv_kernels_neon = {
    .name = "neon",
    .description = "neon (ARMv8.0 NEON: SMULL/SADALP int8, fp32)",
    .needs = sv_neon_needs,
    .compare = 0,
    .quantize = sv_neon_quantize,
    .gemm_q8 = sv_neon_gemm_q8,
    .gemm_f32 = sv_neon_gemm_f32,
    .layernorm = sv_neon_layernorm,
    .softmax = sv_neon_softmax,
    .silu = sv_neon_silu,
    .gelu = sv_neon_gelu,
    .glu = sv_neon_glu,
    .dwconv = sv_neon_dwconv,
    .conv3x3s2 = sv_neon_conv3x3s2,
    .lstm = sv_neon_lstm,
    .stft = sv_neon_stft,
    .resample = sv_neon_resample,
};
