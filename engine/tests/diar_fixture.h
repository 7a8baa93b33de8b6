// Shared by the diarizer tests: generated diarizer models and a helper that
// runs a recording through a diarizer and collects every frame it puts out.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "diarizer/diar.h"
#include "speech_fixture.h"
#include "svfgen_diar.h"

namespace diar_test {

using speech_test::load;
using speech_test::ModelFile;

struct Output {
  std::vector<float> probs;  // frames x n_spk
  uint64_t frames = 0;
  int calls = 0;
  bool in_order = true;  // each call's first frame is the previous end
  std::function<void(sv_diar *)> on_step;  // runs inside every callback
  sv_diar *diar = nullptr;
  size_t n_spk = 0;
};

inline int collect(void *user, uint64_t first, uint64_t n, const float *probs) {
  Output *o = (Output *)user;
  if (first != o->frames || n == 0) o->in_order = false;
  o->probs.insert(o->probs.end(), probs, probs + n * o->n_spk);
  o->frames = first + n;
  o->calls++;
  if (o->on_step) o->on_step(o->diar);
  return 0;
}

// Feeds x in the given slice sizes (repeated cyclically), then finishes.
inline Output run(sv_diar *d, const std::vector<float> &x, const std::vector<size_t> &slices,
                  std::function<void(sv_diar *)> on_step = nullptr) {
  Output o;
  o.diar = d;
  o.n_spk = (size_t)sv_model_speakers(d->model);
  o.on_step = std::move(on_step);
  size_t at = 0, i = 0;
  while (at < x.size()) {
    size_t n = std::min(slices[i++ % slices.size()], x.size() - at);
    EXPECT_EQ(sv_diar_feed(d, x.data() + at, n, collect, &o), 0);
    at += n;
  }
  EXPECT_EQ(sv_diar_finish(d, collect, &o), 0);
  return o;
}

// Output frames a recording of n samples gives: ceil(mel frames x u / stack).
inline uint64_t frames_for(const sv_model *m, size_t n) {
  uint64_t b = n / m->hop_length;
  return (b * m->upsample + m->stack - 1) / m->stack;
}

}  // namespace diar_test
