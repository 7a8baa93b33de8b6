// Stand-ins until the OS layer and kernel table land on this branch; removed
// at that merge.
#include <cmath>
#include <cstdio>

#include "kernels.h"
#include "os.h"

extern "C" FILE *sv_os_fopen(const char *path, const char *mode) { return std::fopen(path, mode); }

extern "C" void sv_k_resample(float *out, const float *in, uint32_t rows, uint32_t in_stride, uint32_t n_out,
                              const float *taps, const uint64_t *tap_start, const uint32_t *in_start,
                              const uint32_t *tap_count) {
  for (uint32_t i = 0; i < rows; i++)
    for (uint32_t j = 0; j < n_out; j++) {
      float acc = 0.0f;
      const float *x = in + (size_t)i * in_stride + in_start[j];
      for (uint32_t t = 0; t < tap_count[j]; t++) acc = std::fma(taps[tap_start[j] + t], x[t], acc);
      out[(size_t)i * n_out + j] = acc;
    }
}
