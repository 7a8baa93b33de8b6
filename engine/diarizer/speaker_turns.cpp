// From the diarizer's frame probabilities to speaker turns, and to one
// speaker per span of samples (a sentence, a word).
#include <algorithm>

#include "core/model.h"
#include "sorvat.h"

namespace {

int64_t frame_samples(const sv_model *m) { return (int64_t)m->hop_length * m->stack / m->upsample; }

int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }

}  // namespace

extern "C" size_t sv_speaker_segments(const sv_model *model, const float probs[], size_t frames,
                                      sv_speaker_segment out[]) {
  if (!model || !model->diarizer || !probs || !out || frames == 0) return 0;
  const uint32_t ns = model->n_spk;
  const int64_t f = frame_samples(model);
  size_t n = 0;
  for (uint32_t k = 0; k < ns; k++) {
    size_t i = 0;
    while (i < frames) {
      if (!(probs[i * ns + k] > 0.5f)) {
        i++;
        continue;
      }
      size_t j = i;
      while (j + 1 < frames && probs[(j + 1) * ns + k] > 0.5f) j++;
      out[n++] = {(int64_t)i * f, (int64_t)(j + 1) * f, (int32_t)k};
      i = j + 1;
    }
  }
  std::sort(out, out + n, [](const sv_speaker_segment &a, const sv_speaker_segment &b) {
    return a.start != b.start ? a.start < b.start : a.speaker < b.speaker;
  });
  return n;
}

extern "C" void sv_speakers(const sv_model *model, const float probs[], size_t frames, uint32_t block,
                            const sv_span spans[], size_t n, int32_t speakers_out[]) {
  if (!speakers_out) return;
  const uint32_t ns = model && model->diarizer ? model->n_spk : 0;
  if (ns <= 1 || frames == 0 || !probs || !spans || block == 0) {
    for (size_t i = 0; i < n; i++) speakers_out[i] = 0;
    return;
  }
  const int64_t f = frame_samples(model), bl = block, F = (int64_t)frames;
  const int64_t B = f * (F - 1) / bl + 1;
  for (size_t s = 0; s < n; s++) {
    const int64_t start = std::max<int64_t>(spans[s].start, 0), end = std::max<int64_t>(spans[s].end, 0);
    const int64_t first = start / bl;
    int64_t lo = std::max<int64_t>(first - 1, 0);
    int64_t hi = std::min(std::max(first + 1, ceil_div(end, bl)), B) - 1;
    if (first >= B) lo = hi = B - 1;
    double score[16] = {0};
    int64_t blocks = 0;
    for (int64_t j = lo; j <= hi; j++) {
      const int64_t f0 = ceil_div(j * bl, f), f1 = std::min(ceil_div((j + 1) * bl, f), F);
      // A block shorter than a frame can hold none; it then has no mean to add.
      if (f1 <= f0) continue;
      for (uint32_t k = 0; k < ns; k++) {
        double sum = 0;
        for (int64_t t = f0; t < f1; t++) sum += probs[(size_t)t * ns + k];
        score[k] += sum / (double)(f1 - f0);
      }
      blocks++;
    }
    int32_t best = 0;
    if (blocks > 0)
      for (uint32_t k = 1; k < ns; k++)
        if (score[k] / blocks > score[best] / blocks) best = (int32_t)k;
    speakers_out[s] = best;
  }
}
