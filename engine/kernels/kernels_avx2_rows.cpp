// The element-wise slots of the x86-64 tables on eight lanes (AVX2 with FMA,
// which every x86-64 table needs): silu, gelu, glu, softmax, layernorm,
// dwconv, conv3x3s2 and, for the tables without an AVX-512 one, the
// quantiser. Shapes a slot does not take here go to the four-lane slot. Each mirrors
// its four-lane form in kernels_neon.cpp step for step (the same constants,
// the same operations in the same order per element), and the tails use the
// scalar definitions of kernels_math.h, so every output keeps the reference's
// bits; only the width changes.
#if defined(__FAST_MATH__) || !defined(__FMA__) || !defined(__AVX2__)
#error "this file needs -mavx2 -mfma and no fast-math"
#endif
#include <immintrin.h>
#include <math.h>
#include <string.h>

#include "kernels/kernels.h"
#include "kernels/kernels_internal.h"
#include "kernels/kernels_math.h"

namespace {

using V = __m256;

inline V splat(float v) { return _mm256_set1_ps(v); }
// c + a x b, rounded once (vfmaq_f32(c, a, b)).
inline V fma(V c, V a, V b) { return _mm256_fmadd_ps(a, b, c); }
// Number-preferring maximum and minimum where b is never NaN: the x86
// max/min return their second operand for a NaN lane of a (see neon.h for
// why -0 against +0 does not matter in these uses).
inline V maxnum_b(V a, V b) { return _mm256_max_ps(a, b); }
inline V minnum_b(V a, V b) { return _mm256_min_ps(a, b); }
inline V neg(V v) { return _mm256_xor_ps(v, splat(-0.0f)); }
inline V abs8(V v) { return _mm256_andnot_ps(splat(-0.0f), v); }
// Magnitude of t with the sign bit of s.
inline V copysign8(V t, V s) {
  const V sign = splat(-0.0f);
  return _mm256_or_ps(_mm256_andnot_ps(sign, t), _mm256_and_ps(s, sign));
}
// Lanes where mask is set take a, the others b (vbslq_f32(mask, a, b)).
inline V select(V mask, V a, V b) { return _mm256_blendv_ps(b, a, mask); }
inline V less(V a, float b) { return _mm256_cmp_ps(a, splat(b), _CMP_LT_OQ); }  // false for NaN

// exp* on eight lanes; see sv::exp_k for the steps.
inline V exp8(V v) {
  V d = maxnum_b(v, splat(-87.0f));  // a NaN lane becomes -87
  d = minnum_b(d, splat(88.0f));
  V k = _mm256_round_ps(_mm256_mul_ps(d, splat(sv::bits_to_float(0x3FB8AA3Bu))),
                        _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  V r = fma(d, k, splat(sv::bits_to_float(0xBF317218u)));
  r = fma(r, k, splat(1.9046542e-9f));
  V p = fma(splat(0.008374816f), r, splat(0.0013836846f));
  p = fma(splat(0.041668225f), p, r);
  p = fma(splat(0.1666642f), p, r);
  p = fma(splat(0.4999999f), p, r);
  p = fma(splat(1.0f), p, r);
  p = fma(splat(1.0f), p, r);
  // k is a whole number in [-126, 127]: the conversion is exact.
  __m256i e = _mm256_add_epi32(_mm256_slli_epi32(_mm256_cvtps_epi32(k), 23), _mm256_set1_epi32(0x3F800000));
  return _mm256_mul_ps(p, _mm256_castsi256_ps(e));
}

inline V sigmoid8(V v) { return _mm256_div_ps(splat(1.0f), _mm256_add_ps(exp8(neg(v)), splat(1.0f))); }

inline V silu8(V x) { return _mm256_mul_ps(x, _mm256_div_ps(splat(1.0f), _mm256_add_ps(exp8(neg(x)), splat(1.0f)))); }

// e* on eight lanes: the three branches computed, chosen per lane (a NaN lane
// fails both tests and takes the outer branch).
inline V erf8(V u) {
  V a = abs8(u);
  V z = _mm256_mul_ps(u, u);
  V p = fma(splat(-0.00080101937f), z, splat(7.8538615e-5f));
  p = fma(splat(0.0051883277f), p, z);
  p = fma(splat(-0.026853813f), p, z);
  p = fma(splat(0.112835854f), p, z);
  p = fma(splat(-0.37612626f), p, z);
  p = fma(splat(0.12837917f), p, z);
  V inner = fma(u, u, p);
  V w = _mm256_sub_ps(a, splat(1.0f));
  V q = fma(splat(-1.7793552e-6f), w, splat(1.0330425e-8f));
  q = fma(splat(3.3766417e-5f), q, w);
  q = fma(splat(-0.00032265566f), q, w);
  q = fma(splat(0.0020584036f), q, w);
  q = fma(splat(-0.010081702f), q, w);
  q = fma(splat(0.041577622f), q, w);
  q = fma(splat(0.84310436f), q, w);
  q = fma(splat(2.6389678f), q, w);
  V x = fma(splat(-1.8496056f), neg(w), q);
  V middle = copysign8(_mm256_sub_ps(splat(1.0f), exp8(x)), u);
  V outer = copysign8(splat(1.0f), u);
  V r = select(less(a, 4.0f), middle, outer);
  return select(less(a, 1.0f), inner, r);
}

inline V gelu8(V x) {
  V e = erf8(_mm256_mul_ps(x, splat(0.70710677f)));
  return _mm256_mul_ps(_mm256_mul_ps(x, splat(0.5f)), _mm256_add_ps(e, splat(1.0f)));
}

}  // namespace

extern "C" void sv_avx2_silu(float *x, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(x + i, silu8(_mm256_loadu_ps(x + i)));
  for (; i < n; i++) x[i] = x[i] * (1.0f / (sv::exp_k(-x[i]) + 1.0f));
}

extern "C" void sv_avx2_gelu(float *x, size_t n) {
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    V a = gelu8(_mm256_loadu_ps(x + i)), b = gelu8(_mm256_loadu_ps(x + i + 8));
    _mm256_storeu_ps(x + i, a);
    _mm256_storeu_ps(x + i + 8, b);
  }
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(x + i, gelu8(_mm256_loadu_ps(x + i)));
  for (; i < n; i++) x[i] = (x[i] * 0.5f) * (sv::erf_k(x[i] * 0.70710677f) + 1.0f);
}

extern "C" void sv_avx2_glu(float *out, size_t ldo, const float *in, size_t ldi, uint32_t rows, uint32_t n) {
  for (uint32_t i = 0; i < rows; i++) {
    const float *a = in + (size_t)i * ldi;
    float *o = out + (size_t)i * ldo;
    uint32_t j = 0;
    for (; j + 8 <= n; j += 8)
      _mm256_storeu_ps(o + j, _mm256_mul_ps(_mm256_loadu_ps(a + j), sigmoid8(_mm256_loadu_ps(a + n + j))));
    for (; j < n; j++) o[j] = a[j] * sv::sigmoid_k(a[n + j]);
  }
}

// Scale and maximum, then the exponentials summed into the reference's
// sixteen partials (element e into partial e mod 16: lanes 0-7 of s0 and of
// s1), then the reciprocal of the halving sum. The maximum is exact, so
// lanes and tail may be combined in any order.
extern "C" void sv_avx2_softmax(float *x, uint32_t n, float scale) {
  if (n == 0) return;
  const uint32_t n8 = n / 8 * 8;
  const V sv8 = splat(scale);
  V m8 = splat(-INFINITY);
  for (uint32_t i = 0; i < n8; i += 8) {
    V v = _mm256_mul_ps(sv8, _mm256_loadu_ps(x + i));
    _mm256_storeu_ps(x + i, v);
    m8 = maxnum_b(v, m8);  // NaN lanes are ignored (m8 is never NaN)
  }
  float lanes[8], m = -INFINITY;
  _mm256_storeu_ps(lanes, m8);
  for (int l = 0; l < 8; l++) m = sv::max_num(m, lanes[l]);
  for (uint32_t i = n8; i < n; i++) {
    x[i] = scale * x[i];
    m = sv::max_num(m, x[i]);
  }
  const V mv = splat(m);
  const uint32_t n16 = n / 16 * 16;
  V s0 = splat(0.0f), s1 = splat(0.0f);
  for (uint32_t i = 0; i < n16; i += 16) {
    V e0 = exp8(_mm256_sub_ps(_mm256_loadu_ps(x + i), mv));
    V e1 = exp8(_mm256_sub_ps(_mm256_loadu_ps(x + i + 8), mv));
    _mm256_storeu_ps(x + i, e0);
    _mm256_storeu_ps(x + i + 8, e1);
    s0 = _mm256_add_ps(s0, e0);
    s1 = _mm256_add_ps(s1, e1);
  }
  // The tail goes into the same sixteen partials, still in element order.
  float p[16];
  _mm256_storeu_ps(p, s0);
  _mm256_storeu_ps(p + 8, s1);
  uint32_t i = n16;
  if (i + 8 <= n) {
    V e = exp8(_mm256_sub_ps(_mm256_loadu_ps(x + i), mv));
    _mm256_storeu_ps(x + i, e);
    for (int l = 0; l < 8; l++) p[l] = p[l] + x[i + l];
    i += 8;
  }
  for (; i < n; i++) {
    x[i] = sv::exp_k(x[i] - m);
    p[i % 16] = p[i % 16] + x[i];
  }
  const float inv_s = 1.0f / sv::sum16_combine(p);
  const V inv = splat(inv_s);
  for (i = 0; i < n8; i += 8) _mm256_storeu_ps(x + i, _mm256_mul_ps(_mm256_loadu_ps(x + i), inv));
  for (; i < n; i++) x[i] = x[i] * inv_s;
}

// The quantiser on eight lanes: per group the largest magnitude (exact, so
// the lanes may be combined in any order), an explicit NaN test, then each
// value times 127 / m rounded to nearest even by the conversion itself and
// narrowed (the values lie in -127..127, so the saturating packs are exact).
extern "C" void sv_avx2_quantize(sv_qact *a, const float *x, size_t x_stride) {
  const uint32_t K = a->stride, G = a->group;
  if (G == 0 || G % 16 != 0) {
    sv_ref_quantize(a, x, x_stride);
    return;
  }
  if (K < G) return;
  const uint32_t groups = K / G;
  // packs work within 128-bit halves; this puts the 16 bytes back in order.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  for (uint32_t i = 0; i < a->rows; i++) {
    for (uint32_t g = 0; g < groups; g++) {
      const float *v = x + (size_t)i * x_stride + (size_t)g * G;
      int8_t *q = a->data + (size_t)i * K + (size_t)g * G;
      float *scale = a->scales + (size_t)i * groups + g;
      V unordered = _mm256_setzero_ps();
      V m8 = _mm256_setzero_ps();
      for (uint32_t l = 0; l < G; l += 8) {
        V x8 = _mm256_loadu_ps(v + l);
        unordered = _mm256_or_ps(unordered, _mm256_cmp_ps(x8, x8, _CMP_UNORD_Q));
        m8 = _mm256_max_ps(abs8(x8), m8);  // a NaN lane of x8 keeps m8's value
      }
      float lanes[8], m = 0.0f;
      _mm256_storeu_ps(lanes, m8);
      for (int l = 0; l < 8; l++) m = lanes[l] > m ? lanes[l] : m;
      if (_mm256_movemask_ps(unordered) || !(m <= 3.40282347e38f) || m < 0x1p-121f) {
        *scale = 0.0f;
        memset(q, 0, G);
        continue;
      }
      *scale = m / 127.0f;
      const V inv = splat(127.0f / m);
      for (uint32_t l = 0; l < G; l += 16) {
        __m256i b0 = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(v + l), inv));
        __m256i b1 = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(v + l + 8), inv));
        __m256i h = _mm256_packs_epi32(b0, b1);              // 0-3 8-11 | 4-7 12-15 as int16
        __m256i b = _mm256_packs_epi16(h, h);                // the same as int8, twice per half
        b = _mm256_permutevar8x32_epi32(b, order);           // 0-3 4-7 8-11 12-15 in the low 16 bytes
        _mm_storeu_si128(reinterpret_cast<__m128i *>(q + l), _mm256_castsi256_si128(b));
      }
    }
  }
}

namespace {

// Eight partial sums per vector: element c of a row of a multiple of 16 goes
// to partial c mod 16 (lanes of s0 for 0-7, of s1 for 8-15), combined by the
// reference's halving: [i]+[i+8], then [i]+[i+4], [i]+[i+2], [0]+[1].
inline float combine16(V s0, V s1) {
  V t = _mm256_add_ps(s0, s1);
  __m128 u = _mm_add_ps(_mm256_castps256_ps128(t), _mm256_extractf128_ps(t, 1));
  float l[4];
  _mm_storeu_ps(l, u);
  const float v0 = l[0] + l[2], v1 = l[1] + l[3];
  return v0 + v1;
}

}  // namespace

extern "C" void sv_avx2_layernorm(float *out, size_t ldo, const float *in, size_t ldi, uint32_t rows, uint32_t cols,
                                  const float *gamma, const float *beta, float eps) {
  if (cols % 16 != 0) {
    sv_ref_layernorm(out, ldo, in, ldi, rows, cols, gamma, beta, eps);
    return;
  }
  if (cols == 0) return;
  for (uint32_t i = 0; i < rows; i++) {
    const float *x = in + (size_t)i * ldi;
    float *y = out + (size_t)i * ldo;
    V s0 = splat(0.0f), s1 = s0;
    for (uint32_t c = 0; c < cols; c += 16) {
      s0 = _mm256_add_ps(s0, _mm256_loadu_ps(x + c));
      s1 = _mm256_add_ps(s1, _mm256_loadu_ps(x + c + 8));
    }
    const float mean = combine16(s0, s1) / (float)cols;
    const V mv = splat(mean);
    s0 = s1 = splat(0.0f);
    for (uint32_t c = 0; c < cols; c += 16) {
      V d0 = _mm256_sub_ps(_mm256_loadu_ps(x + c), mv), d1 = _mm256_sub_ps(_mm256_loadu_ps(x + c + 8), mv);
      s0 = _mm256_add_ps(s0, _mm256_mul_ps(d0, d0));
      s1 = _mm256_add_ps(s1, _mm256_mul_ps(d1, d1));
    }
    const float var = combine16(s0, s1) / (float)cols;
    const V r = splat(1.0f / sqrtf(eps + var));
    for (uint32_t c = 0; c < cols; c += 8) {
      V v = _mm256_mul_ps(r, _mm256_sub_ps(_mm256_loadu_ps(x + c), mv));
      _mm256_storeu_ps(y + c, _mm256_add_ps(_mm256_loadu_ps(beta + c), _mm256_mul_ps(_mm256_loadu_ps(gamma + c), v)));
    }
  }
}

// Depthwise convolution over time then SiLU, 64 channels at a time, eight
// per vector; per output the taps in order, then the bias, as the reference.
extern "C" void sv_avx2_dwconv(float *out, size_t ldo, const float *in, size_t ldi, uint32_t rows, uint32_t channels,
                               const float *w, const float *bias, uint32_t taps) {
  if (channels % 8 != 0 || taps > 63 || taps == 0) {
    sv_neon_dwconv(out, ldo, in, ldi, rows, channels, w, bias, taps);
    return;
  }
  const int64_t half = taps / 2;
  // One block's weights by channel octet, then tap, then lane: 8 x 63 x 8 floats.
  alignas(32) float wbuf[8 * 63 * 8];
  for (uint32_t c0 = 0; c0 < channels; c0 += 64) {
    const uint32_t octets = (channels - c0 < 64 ? channels - c0 : 64) / 8;
    for (uint32_t q = 0; q < octets; q++)
      for (uint32_t t = 0; t < taps; t++)
        for (uint32_t l = 0; l < 8; l++) wbuf[(q * taps + t) * 8 + l] = w[(size_t)(c0 + q * 8 + l) * taps + t];
    for (uint32_t i = 0; i < rows; i++) {
      // Taps whose source row falls outside the sequence are skipped, not
      // multiplied by zero (a NaN or infinite weight must not reach the sum).
      int64_t t_lo = half - (int64_t)i, t_hi = (int64_t)rows - (int64_t)i + half;
      uint32_t t0 = t_lo > 0 ? (uint32_t)t_lo : 0;
      uint32_t t1 = t_hi < (int64_t)taps ? (uint32_t)t_hi : taps;
      const float *src = in + (size_t)((int64_t)i - half + t0) * ldi + c0;
      for (uint32_t q = 0; q < octets; q++) {
        V acc = splat(0.0f);
        const float *wq = wbuf + (size_t)q * taps * 8;
        for (uint32_t t = t0; t < t1; t++)
          acc = fma(acc, _mm256_load_ps(wq + t * 8), _mm256_loadu_ps(src + (size_t)(t - t0) * ldi + q * 8));
        V v = _mm256_add_ps(acc, _mm256_loadu_ps(bias + c0 + q * 8));
        _mm256_storeu_ps(out + (size_t)i * ldo + c0 + q * 8, silu8(v));
      }
    }
  }
}

// The 3 x 3 stride-2 convolution, 64 channels at a time, eight per vector;
// per output the taps inside the image in row-major order, then the bias and
// the ReLU, as the reference.
extern "C" void sv_avx2_conv3x3s2(float *out, const float *in, uint32_t in_row0, uint32_t in_rows, uint32_t in_cols,
                                  uint32_t channels, int depthwise, const float *w, const float *bias, uint32_t relu,
                                  uint32_t out_row_begin, uint32_t out_row_end) {
  if (channels % 8 != 0) {
    sv_neon_conv3x3s2(out, in, in_row0, in_rows, in_cols, channels, depthwise, w, bias, relu, out_row_begin,
                      out_row_end);
    return;
  }
  const uint32_t out_cols = (in_cols + 1) / 2;
  V wv[8][9], bv[8];
  for (uint32_t c0 = 0; c0 < channels; c0 += 64) {
    const uint32_t octets = (channels - c0 < 64 ? channels - c0 : 64) / 8;
    for (uint32_t q = 0; q < octets; q++) {
      const uint32_t ch = c0 + q * 8;
      for (int t = 0; t < 9; t++) {
        float lanes[8];
        for (int l = 0; l < 8; l++) lanes[l] = w[(size_t)(ch + l) * 9 + t];
        wv[q][t] = _mm256_loadu_ps(lanes);
      }
      bv[q] = _mm256_loadu_ps(bias + ch);
    }
    for (uint32_t y = out_row_begin; y < out_row_end; y++) {
      float *orow = out + (size_t)(y - out_row_begin) * out_cols * channels + c0;
      for (uint32_t x = 0; x < out_cols; x++) {
        int tap[9];
        size_t pos[9];
        const int used = sv::conv3x3s2_taps(y, x, in_row0, in_rows, in_cols, tap, pos);
        for (uint32_t q = 0; q < octets; q++) {
          V acc = splat(0.0f);
          for (int u = 0; u < used; u++) {
            V v = depthwise ? _mm256_loadu_ps(in + pos[u] * channels + c0 + q * 8) : splat(in[pos[u]]);
            acc = fma(acc, wv[q][tap[u]], v);
          }
          V v = _mm256_add_ps(acc, bv[q]);
          if (relu) v = _mm256_max_ps(v, splat(0.0f));  // a NaN gives +0, -0 gives +0
          _mm256_storeu_ps(orow + (size_t)x * channels + q * 8, v);
        }
      }
    }
  }
}
