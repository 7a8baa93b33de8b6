// Scalar definitions shared by every kernel backend: the kernel exponential,
// tanh and erf, the sigmoid, the number-preferring ReLU and the sixteen-way
// sum. The vector backends use these for their tails, so a tail element is
// computed by exactly the operations its vector lanes use.
#pragma once
#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace sv {

inline float bits_to_float(uint32_t u) {
  float f;
  memcpy(&f, &u, sizeof f);
  return f;
}

inline uint32_t float_to_bits(float f) {
  uint32_t u;
  memcpy(&u, &f, sizeof u);
  return u;
}

// Maximum that prefers a number: a NaN in a loses to b.
inline float max_num(float a, float b) { return a != a ? b : (b != b ? a : (a > b ? a : b)); }
inline float min_num(float a, float b) { return a != a ? b : (b != b ? a : (a < b ? a : b)); }

// max(v, 0) with a NaN giving 0 and -0 giving +0, as the vector
// number-preferring maximum does.
inline float relu(float v) { return v > 0.0f ? v : 0.0f; }

// exp*: clamp (a NaN becomes -87, the bound met first), split off k = round(d
// x log2 e), reduce with a two-part ln 2, a degree-6 polynomial, scale by 2^k.
inline float exp_k(float v) {
  float d = max_num(v, -87.0f);
  d = min_num(d, 88.0f);
  float k = nearbyintf(d * bits_to_float(0x3FB8AA3Bu));
  float r = fmaf(k, 1.9046542e-9f, fmaf(k, bits_to_float(0xBF317218u), d));
  float p = fmaf(r, 0.0013836846f, 0.008374816f);
  p = fmaf(p, r, 0.041668225f);
  p = fmaf(p, r, 0.1666642f);
  p = fmaf(p, r, 0.4999999f);
  p = fmaf(p, r, 1.0f);
  p = fmaf(p, r, 1.0f);
  // k lies in [-126, 127] after the clamp, so 2^k is a normal float.
  float two_k = bits_to_float(((uint32_t)(int32_t)k << 23) + 0x3F800000u);
  return p * two_k;
}

inline float sigmoid_k(float v) { return 1.0f / (exp_k(-v) + 1.0f); }

inline float tanh_k(float v) {
  float a = fabsf(v);
  if (a < 0.625f) {
    float z = v * v;
    float p = fmaf(z, -0.0057049873f, 0.020639088f);
    p = fmaf(p, z, -0.053739715f);
    p = fmaf(p, z, 0.13331442f);
    p = fmaf(p, z, -0.3333328f);
    return fmaf(v * z, p, v);
  }
  float t = fabsf(1.0f - 2.0f / (exp_k(2.0f * a) + 1.0f));
  return copysignf(t, v);
}

inline float erf_k(float u) {
  float a = fabsf(u);
  if (a < 1.0f) {
    float z = u * u;
    float p = fmaf(z, 7.8538615e-5f, -0.00080101937f);
    p = fmaf(p, z, 0.0051883277f);
    p = fmaf(p, z, -0.026853813f);
    p = fmaf(p, z, 0.112835854f);
    p = fmaf(p, z, -0.37612626f);
    p = fmaf(p, z, 0.12837917f);
    return fmaf(u, p, u);
  }
  if (a < 4.0f) {
    float w = a - 1.0f;
    float q = fmaf(w, 1.0330425e-8f, -1.7793552e-6f);
    q = fmaf(q, w, 3.3766417e-5f);
    q = fmaf(q, w, -0.00032265566f);
    q = fmaf(q, w, 0.0020584036f);
    q = fmaf(q, w, -0.010081702f);
    q = fmaf(q, w, 0.041577622f);
    q = fmaf(q, w, 0.84310436f);
    q = fmaf(q, w, 2.6389678f);
    float x = fmaf(-w, q, -1.8496056f);
    return copysignf(1.0f - exp_k(x), u);
  }
  return copysignf(1.0f, u);  // a >= 4 or NaN
}

// Combines sixteen partial sums by halving: [i]+[i+8], [i]+[i+4], [i]+[i+2], [0]+[1].
inline float sum16_combine(float p[16]) {
  for (int i = 0; i < 8; i++) p[i] = p[i] + p[i + 8];
  for (int i = 0; i < 4; i++) p[i] = p[i] + p[i + 4];
  for (int i = 0; i < 2; i++) p[i] = p[i] + p[i + 2];
  return p[0] + p[1];
}

// Sixteen-way sum: element c goes into partial c mod 16, in order.
inline float sum16(const float *x, size_t n) {
  float p[16] = {0};
  for (size_t c = 0; c < n; c++) p[c % 16] = p[c % 16] + x[c];
  return sum16_combine(p);
}

// The taps of output (y, x) of a 3 x 3 stride-2 convolution that fall inside
// the image, in the reference's row-major order: each tap's number (0-8) and
// its input position (row counted from in_row0, times in_cols, plus column).
// Returns how many there are.
inline int conv3x3s2_taps(uint32_t y, uint32_t x, uint32_t in_row0, uint32_t in_rows, uint32_t in_cols, int tap[9],
                          size_t pos[9]) {
  int used = 0;
  for (int dr = -1; dr <= 1; dr++) {
    int64_t r = 2 * (int64_t)y + dr;
    if (r < 0 || r >= (int64_t)in_rows) continue;
    for (int dc = -1; dc <= 1; dc++) {
      int64_t col = 2 * (int64_t)x + dc;
      if (col < 0 || col >= (int64_t)in_cols) continue;
      tap[used] = (dr + 1) * 3 + (dc + 1);
      pos[used++] = (size_t)(r - in_row0) * in_cols + (size_t)col;
    }
  }
  return used;
}

}  // namespace sv
