#include "audio/resample.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/sample.h"
#include "kernels/kernels.h"

struct sv_resampler {
  uint32_t p, q;  // p inputs make q outputs per step; p == q is identity
  uint32_t h, l;  // history before a step's start, and the window a step reads
  uint32_t *first;     // per phase: first tap's position in the step's window
  uint32_t *count;     // per phase: tap count, may be 0
  uint64_t *offset;    // per phase: first coefficient in coef
  float *coef;
  float *buf;          // input window, starting h samples before the next step
  size_t capacity, fill;
  float *scratch;      // q outputs of a last partial step
  uint64_t in_total, out_total;
};

namespace {

constexpr uint32_t kMaxRate = 1000000;

uint32_t gcd(uint32_t a, uint32_t b) {
  while (b) {
    uint32_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

// The window falls to 0 at the sinc's sixth zero crossing on each side.
double coefficient(double cut, uint32_t p, uint32_t q, uint32_t h, int64_t j, uint32_t i) {
  double x = cut * ((double)(j - (int64_t)h) / p - (double)i / q);
  if (x < -6.0) x = -6.0;
  if (x > 6.0) x = 6.0;
  double y = M_PI * x;
  double sinc = y == 0.0 ? 1.0 : std::sin(y) / y;
  double c = std::cos(y / 12.0);
  return (cut / p) * c * c * sinc;
}

// Copies n input samples, each bounded, to dst.
void take_in(float *dst, const float *in, size_t n) {
  for (size_t i = 0; i < n; i++) dst[i] = sv_sample_bound(in[i]);
}

// Runs `steps` whole steps over the buffer's front into out.
void run_steps(const sv_resampler *r, size_t steps, float *out) {
  sv_k_resample(out, r->buf, (uint32_t)steps, r->p, r->q, r->coef, r->offset, r->first, r->count);
}

// Drops the consumed inputs of `steps` steps off the buffer's front.
void consume(sv_resampler *r, size_t steps) {
  size_t used = steps * r->p;
  std::memmove(r->buf, r->buf + used, (r->fill - used) * sizeof(float));
  r->fill -= used;
}

}  // namespace

extern "C" sv_resampler *sv_resampler_new(uint32_t in_rate, uint32_t out_rate) {
  if (in_rate < 1 || in_rate > kMaxRate || out_rate < 1 || out_rate > kMaxRate) return nullptr;
  sv_resampler *r = (sv_resampler *)std::calloc(1, sizeof(sv_resampler));
  if (!r) return nullptr;
  uint32_t g = gcd(in_rate, out_rate);
  r->p = in_rate / g;
  r->q = out_rate / g;
  if (r->p == r->q) return r;

  const uint32_t p = r->p, q = r->q;
  const double cut = 0.99 * (p < q ? p : q);
  r->h = (uint32_t)std::ceil(6.0 * p / cut);
  r->l = p + 2 * r->h;
  const uint32_t l = r->l, h = r->h;
  size_t extra = 32 * (size_t)p;
  if (extra < 4096) extra = 4096;
  if (extra > 65536) extra = 65536;
  r->capacity = 2 * (size_t)l + extra;

  r->first = (uint32_t *)std::malloc(q * sizeof(uint32_t));
  r->count = (uint32_t *)std::malloc(q * sizeof(uint32_t));
  r->offset = (uint64_t *)std::malloc(q * sizeof(uint64_t));
  r->buf = (float *)std::calloc(r->capacity, sizeof(float));
  r->scratch = (float *)std::malloc(q * sizeof(float));
  if (!r->first || !r->count || !r->offset || !r->buf || !r->scratch) {
    sv_resampler_free(r);
    return nullptr;
  }

  // Candidate positions of each phase: the window's support with one spare
  // position either side, clamped to the step's window.
  uint64_t total = 0;
  for (uint32_t i = 0; i < q; i++) {
    int64_t lo = (int64_t)std::floor(p * ((double)i / q - 6.0 / cut) + h) - 1;
    int64_t hi = (int64_t)std::ceil(p * ((double)i / q + 6.0 / cut) + h) + 1;
    if (lo < 0) lo = 0;
    if (hi > (int64_t)l - 1) hi = (int64_t)l - 1;
    r->first[i] = (uint32_t)lo;
    r->count[i] = hi >= lo ? (uint32_t)(hi - lo + 1) : 0;
    total += r->count[i];
  }
  // q x (ceil(12p / cut) + 4) bounds the candidates of every phase; the sum
  // itself guards against a rounding that widens one range by a position.
  uint64_t per_phase = (uint64_t)std::ceil(12.0 * p / cut) + 4;
  uint64_t slots = (uint64_t)q * per_phase;
  if (slots < total) slots = total;
  r->coef = (float *)std::malloc(slots * sizeof(float));
  if (!r->coef) {
    sv_resampler_free(r);
    return nullptr;
  }

  uint64_t next = 0;
  for (uint32_t i = 0; i < q; i++) {
    int64_t lo = r->first[i], hi = lo + (int64_t)r->count[i] - 1;
    while (lo <= hi && (float)coefficient(cut, p, q, h, lo, i) == 0.0f) lo++;
    while (hi >= lo && (float)coefficient(cut, p, q, h, hi, i) == 0.0f) hi--;
    r->first[i] = (uint32_t)(lo <= hi ? lo : 0);
    r->count[i] = lo <= hi ? (uint32_t)(hi - lo + 1) : 0;
    r->offset[i] = next;
    for (int64_t j = lo; j <= hi; j++) r->coef[next++] = (float)coefficient(cut, p, q, h, j, i);
  }
  // The h zeros of calloc are the history before the first sample.
  r->fill = h;
  return r;
}

extern "C" size_t sv_resample_room(const sv_resampler *r, size_t n) {
  if (r->p == r->q) return n;
  if (n > SIZE_MAX - r->l) return SIZE_MAX;
  size_t steps = (n + r->l) / r->p;
  // With p = 1 the quotient can be SIZE_MAX itself: the + 2 may wrap too.
  if (steps > SIZE_MAX - 2) return SIZE_MAX;
  steps += 2;
  if (steps > SIZE_MAX / r->q) return SIZE_MAX;
  return steps * r->q;
}

extern "C" size_t sv_resample(sv_resampler *r, const float *in, size_t n, float *out) {
  if (r->p == r->q) {
    take_in(out, in, n);
    r->in_total += n;
    r->out_total += n;
    return n;
  }
  size_t written = 0;
  while (n > 0) {
    // After the steps below the fill is always under l, so there is room.
    size_t piece = r->capacity - r->fill;
    if (piece > n) piece = n;
    take_in(r->buf + r->fill, in, piece);
    r->fill += piece;
    in += piece;
    n -= piece;
    r->in_total += piece;
    if (r->fill >= r->l) {
      size_t steps = (r->fill - r->l) / r->p + 1;
      run_steps(r, steps, out + written);
      written += steps * r->q;
      r->out_total += steps * r->q;
      consume(r, steps);
    }
  }
  return written;
}

extern "C" size_t sv_resample_flush(sv_resampler *r, float *out) {
  if (r->p == r->q) return 0;
  const uint64_t target = (uint64_t)std::ceil((double)r->q * (double)r->in_total / (double)r->p);
  size_t written = 0;
  while (r->out_total < target) {
    // Zeros stand for the input after the end.
    std::memset(r->buf + r->fill, 0, (r->capacity - r->fill) * sizeof(float));
    r->fill = r->capacity;
    size_t steps = (r->fill - r->l) / r->p + 1;
    uint64_t need = target - r->out_total;
    if ((uint64_t)steps * r->q <= need) {
      run_steps(r, steps, out + written);
      written += steps * r->q;
      r->out_total += steps * r->q;
      consume(r, steps);
      continue;
    }
    size_t whole = (size_t)(need / r->q);
    if (whole > 0) {
      run_steps(r, whole, out + written);
      written += whole * r->q;
      r->out_total += whole * r->q;
      consume(r, whole);
    }
    size_t rest = (size_t)(need - (uint64_t)whole * r->q);
    if (rest > 0) {
      run_steps(r, 1, r->scratch);
      std::memcpy(out + written, r->scratch, rest * sizeof(float));
      written += rest;
      r->out_total += rest;
    }
  }
  return written;
}

extern "C" void sv_resampler_free(sv_resampler *r) {
  if (!r) return;
  std::free(r->first);
  std::free(r->count);
  std::free(r->offset);
  std::free(r->coef);
  std::free(r->buf);
  std::free(r->scratch);
  std::free(r);
}

extern "C" void sv_resampler_get_shape(const sv_resampler *r, sv_resampler_shape *shape) {
  shape->p = r->p;
  shape->q = r->q;
  shape->h = r->h;
  shape->l = r->l;
  shape->capacity = r->capacity;
}

extern "C" uint32_t sv_resampler_phase(const sv_resampler *r, uint32_t i, uint32_t *first, const float **taps) {
  if (r->p == r->q || i >= r->q) return 0;
  *first = r->first[i];
  *taps = r->coef + r->offset[i];
  return r->count[i];
}
