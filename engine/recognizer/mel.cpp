// Log-mel front end: pre-emphasis, power spectra through the STFT kernel, the
// filter bank over each band's non-zero run, a natural logarithm by a fixed
// series (so every machine gets the same bits), and per-span normalisation of
// every feature over the span's frames.
#include <math.h>
#include <string.h>

#include "core/sample.h"
#include "recognizer/asr.h"

namespace {

// ln v in double precision by frexp and the atanh series, twelve terms by
// Horner's rule: the same bits on every platform, unlike the C library's log.
double series_log(double v) {
  int p;
  double g = frexp(v, &p);
  if (g < 0.7071067811865476) {
    g = 2 * g;
    p = p - 1;
  }
  double z = (g - 1) / (g + 1);
  double w = z * z;
  double s = 1.0 / 23;
  for (int k = 10; k >= 0; k--) s = s * w + 1.0 / (2 * k + 1);
  return p * 0.6931471805599453 + (2 * z) * s;
}

struct MelRun {
  sv_asr *asr;
  uint32_t frames;
};

void sv_mel_job(void *arg, int job, int participant) {
  const MelRun *run = (const MelRun *)arg;
  sv_asr *a = run->asr;
  const sv_model *m = a->model;
  uint32_t f0 = (uint32_t)job * 64;
  uint32_t f1 = f0 + 64 < run->frames ? f0 + 64 : run->frames;
  sv_mel_range(m, a->padded, f0, f1, a->frame_tab + f0, a->feat, a->parts[participant].mel);
}

// Normalises features 8j .. 8j + 7 over all frames of the call. The frames
// are walked in order for every feature, so the sums do not depend on the
// split into jobs.
void sv_mel_norm_job(void *arg, int job, int participant) {
  const MelRun *run = (const MelRun *)arg;
  sv_asr *a = run->asr;
  const sv_model *m = a->model;
  const uint32_t nm = m->n_mels, F = run->frames;
  uint32_t c0 = (uint32_t)job * 8;
  uint32_t nc = c0 + 8 < nm ? 8 : nm - c0;
  double sum[8] = {0}, ss[8] = {0};
  float meanf[8], div[8];
  double mean[8];
  float *col = a->feat + c0;
  for (uint32_t f = 0; f < F; f++)
    for (uint32_t c = 0; c < nc; c++) sum[c] += (double)col[(size_t)f * nm + c];
  for (uint32_t c = 0; c < nc; c++) mean[c] = sum[c] / F;
  for (uint32_t f = 0; f < F; f++)
    for (uint32_t c = 0; c < nc; c++) {
      double d = (double)col[(size_t)f * nm + c] - mean[c];
      ss[c] += d * d;
    }
  for (uint32_t c = 0; c < nc; c++) {
    float sd = F < 2 ? 0.0f : (float)sqrt(ss[c] / (F - 1));
    meanf[c] = (float)mean[c];
    div[c] = sd + m->norm_eps;
  }
  for (uint32_t f = 0; f < F; f++)
    for (uint32_t c = 0; c < nc; c++) {
      float *v = &col[(size_t)f * nm + c];
      *v = (*v - meanf[c]) / div[c];
    }
}

}  // namespace

extern "C" size_t sv_mel_frames(const sv_model *m, size_t samples) {
  return m->hop_length ? samples / m->hop_length : 0;
}

extern "C" size_t sv_mel_scratch(const sv_model *m, size_t frames) {
  return frames * m->hop_length + m->n_fft + 16;
}

extern "C" size_t sv_mel_thread_scratch(const sv_model *m) {
  return (size_t)(m->n_fft / 2) * 64 + 8 * (size_t)m->n_fft + 64;
}

extern "C" void sv_mel_block(const sv_model *m, const float *const *frames, uint32_t n, float *out, float *scratch) {
  const uint32_t bins = m->n_fft / 2 + 1;
  float *power = scratch;
  sv_k_stft(power, bins, frames, n, &m->mel_plan, scratch + (size_t)64 * bins);
  for (uint32_t f = 0; f < n; f++) {
    const float *pw = power + (size_t)f * bins;
    float *o = out + (size_t)f * m->n_mels;
    for (uint32_t r = 0; r < m->n_mels; r++) {
      const float *fb = m->mel_fb + (size_t)r * bins;
      uint32_t k0 = m->mel_first[r], k1 = k0 + m->mel_len[r];
      float e = 0.0f;
      for (uint32_t k = k0; k < k1; k++) e = fmaf(fb[k], pw[k], e);
      float v = e + m->log_guard;
      o[r] = (float)series_log((double)v);
    }
  }
}

extern "C" void sv_mel_range(const sv_model *m, const float *signal, uint32_t f0, uint32_t f1, const float **tab,
                             float *out, float *scratch) {
  for (uint32_t f = f0; f < f1; f++) tab[f - f0] = signal + (size_t)f * m->hop_length;
  sv_mel_block(m, tab, f1 - f0, out + (size_t)f0 * m->n_mels, scratch);
}

extern "C" void sv_mel(sv_asr *a, const float *x, size_t n) {
  const sv_model *m = a->model;
  const size_t hop = m->hop_length, half = m->n_fft / 2;
  if (n < hop) return;
  const size_t F = n / hop, L = F * hop + m->n_fft;
  float *y = a->padded;
  memset(y, 0, L * sizeof(float));
  const size_t cnt = n < L - half ? n : L - half;
  // Every sample is bounded, both as itself and as the previous sample of
  // the next one.
  float prev = 0.0f;
  for (size_t i = 0; i < cnt; i++) {
    float xi = sv_sample_bound(x[i]);
    y[half + i] = i == 0 ? xi : xi - m->preemph * prev;
    prev = xi;
  }
  MelRun run = {a, (uint32_t)F};
  sv_pool_run(a->pool, sv_mel_job, &run, (int)((F + 63) / 64));
  sv_pool_run(a->pool, sv_mel_norm_job, &run, (int)((m->n_mels + 7) / 8));
}
