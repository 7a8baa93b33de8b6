// Samples as every signal path takes them in (the front end, the
// voice-activity network, the diarizer's features, the channel mixer and the
// resampler): a sample that is not finite counts as 0, and a finite one is
// clipped to +-SV_SAMPLE_LIMIT. Squared and summed over any window these
// paths use (4096 points and their spectra), a clipped sample stays far
// inside single precision, so one damaged sample cannot turn a whole chunk's
// statistics into infinities; audio of ordinary level (|x| <= 1) passes
// unchanged, bit for bit.
#pragma once
#include <math.h>

#define SV_SAMPLE_LIMIT 1e6f

static inline float sv_sample_bound(float v) {
  if (!isfinite(v)) return 0.0f;
  return v < -SV_SAMPLE_LIMIT ? -SV_SAMPLE_LIMIT : v > SV_SAMPLE_LIMIT ? SV_SAMPLE_LIMIT : v;
}
