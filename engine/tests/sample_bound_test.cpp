// Samples far out of range, at every place samples enter the engine: the
// front end, the voice-activity network, the diarizer's features, the
// channel mixer and the resampler. Each takes a sample the one same way (not
// finite: 0; finite: clipped to +-1e6), so a recording with one such sample
// gives exactly what it gives with the bounded value in its place, every
// output stays finite, and the words away from the sample are unchanged.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "audio/mixer.h"
#include "audio/resample.h"
#include "bursts.h"
#include "diar_fixture.h"
#include "recognizer/asr.h"
#include "speech_fixture.h"
#include "speech_io.h"

namespace {

struct Value {
  const char *name;
  float v;
  float bounded;  // what the engine takes it as
};

const float kInf = std::numeric_limits<float>::infinity();

const Value kValues[] = {
    {"1e3", 1e3f, 1e3f},           {"1e6", 1e6f, 1e6f},
    {"1e12", 1e12f, 1e6f},         {"1e18", 1e18f, 1e6f},
    {"1e20", 1e20f, 1e6f},         {"3e38", 3e38f, 1e6f},
    {"-3e38", -3e38f, -1e6f},      {"-1e20", -1e20f, -1e6f},
    {"NaN", std::nanf(""), 0.0f},  {"inf", kInf, 0.0f},
    {"-inf", -kInf, 0.0f},
};

std::vector<float> with(std::vector<float> x, size_t at, float v) {
  x[at] = v;
  return x;
}

bool same_bits(const std::vector<float> &a, const std::vector<float> &b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

bool all_finite(const std::vector<float> &a) {
  for (float v : a)
    if (!std::isfinite(v)) return false;
  return true;
}

std::vector<float> speechy(size_t n, uint32_t seed) {
  std::vector<float> x = svt::chirp(n, 150, 3000, 0.3), hiss = svt::noise(n, seed, 0.05);
  for (size_t i = 0; i < n; i++) x[i] += hiss[i];
  return x;
}

// The front end's normalised features of x, through the recognizer.
std::vector<float> features(sv_asr *a, const std::vector<float> &x) {
  const size_t F = sv_mel_frames(a->model, x.size());
  EXPECT_EQ(sv_asr_reserve(a, (uint32_t)F), 0);
  sv_mel(a, x.data(), x.size());
  return std::vector<float>(a->feat, a->feat + F * a->model->n_mels);
}

std::vector<float> vad(sv_vad *v, const std::vector<float> &x) {
  sv_vad_reset(v);
  std::vector<float> p(x.size() / 512);
  sv_vad_probs(v, x.data(), p.size(), p.data());
  return p;
}

std::vector<float> diarize(sv_diar *d, const std::vector<float> &x) {
  sv_diar_reset(d);
  return diar_test::run(d, x, {x.size()}).probs;
}

// Stereo at 44.1 kHz mixed down to 16 kHz mono.
std::vector<float> mix(const std::vector<float> &frames) {
  svapp_mix *m = svapp_mix_new(16000);
  EXPECT_EQ(svapp_mix_format(m, 44100, 2, nullptr), 0);
  EXPECT_EQ(svapp_mix_push(m, frames.data(), frames.size() / 2), 0);
  float *out = nullptr;
  size_t n = 0;
  EXPECT_EQ(svapp_mix_take(m, &out, &n), 0);
  std::vector<float> v(out, out + n);
  std::free(out);
  svapp_mix_free(m);
  return v;
}

std::vector<float> resample(uint32_t in_rate, const std::vector<float> &x) {
  sv_resampler *r = sv_resampler_new(in_rate, 16000);
  EXPECT_NE(r, nullptr);
  std::vector<float> out(sv_resample_room(r, x.size()) + sv_resample_room(r, 0));
  size_t n = sv_resample(r, x.data(), x.size(), out.data());
  n += sv_resample_flush(r, out.data() + n);
  out.resize(n);
  sv_resampler_free(r);
  return out;
}

// Outputs more than `reach` samples from output sample `at` are the same as
// the clean signal's.
bool same_away(const std::vector<float> &a, const std::vector<float> &clean, size_t at, size_t reach) {
  if (a.size() != clean.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if ((i + reach < at || i > at + reach) && std::memcmp(&a[i], &clean[i], sizeof(float)) != 0) return false;
  return true;
}

}  // namespace

// Every entry point takes an out-of-range sample as its bounded value: the
// output is bit for bit what the bounded value gives, and finite.
TEST(SampleBound, EveryEntryTakesASampleAsItsBoundedValue) {
  auto rec = speech_test::load(svfgen::tiny_recognizer(5), "bound-recognizer");
  auto dia = speech_test::load(svfgen::tiny_diarizer(5), "bound-diarizer");
  ASSERT_NE(rec->model, nullptr);
  ASSERT_NE(dia->model, nullptr);
  sv_asr *asr = sv_asr_new(rec->model, 2);
  sv_vad *v = sv_vad_new(rec->model);
  sv_diar *d = sv_diar_new(dia->model, 2);
  ASSERT_NE(asr, nullptr);
  ASSERT_NE(v, nullptr);
  ASSERT_NE(d, nullptr);

  const std::vector<float> x = speechy(16000 * 3, 7);
  const size_t at = 16000 + 333;
  std::vector<float> stereo(2 * 44100);
  {
    const std::vector<float> l = speechy(44100, 8), r = speechy(44100, 9);
    for (size_t i = 0; i < l.size(); i++) stereo[2 * i] = l[i], stereo[2 * i + 1] = r[i];
  }
  const size_t frame_at = 20000;
  const std::vector<float> clean_mix = mix(stereo), clean_rs = resample(48000, x);

  for (const Value &c : kValues) {
    SCOPED_TRACE(c.name);
    const std::vector<float> bad = with(x, at, c.v), tame = with(x, at, c.bounded);

    const std::vector<float> f = features(asr, bad);
    EXPECT_TRUE(all_finite(f)) << "front end";
    EXPECT_TRUE(same_bits(f, features(asr, tame))) << "front end";

    const std::vector<float> p = vad(v, bad);
    EXPECT_TRUE(all_finite(p)) << "voice activity";
    EXPECT_TRUE(same_bits(p, vad(v, tame))) << "voice activity";

    const std::vector<float> s = diarize(d, bad);
    EXPECT_FALSE(s.empty());
    EXPECT_TRUE(all_finite(s)) << "diarizer";
    EXPECT_TRUE(same_bits(s, diarize(d, tame))) << "diarizer";

    // The right channel of one frame: its weight is shared with the left.
    const std::vector<float> m = mix(with(stereo, 2 * frame_at + 1, c.v));
    EXPECT_TRUE(all_finite(m)) << "mixer";
    EXPECT_TRUE(same_bits(m, mix(with(stereo, 2 * frame_at + 1, c.bounded)))) << "mixer";
    // The resampler's taps reach a few hundred output samples at most.
    EXPECT_TRUE(same_away(m, clean_mix, frame_at * 16000 / 44100, 400)) << "mixer, away from the sample";

    const std::vector<float> r = resample(48000, bad);
    EXPECT_TRUE(all_finite(r)) << "resampler";
    EXPECT_TRUE(same_bits(r, resample(48000, tame))) << "resampler";
    EXPECT_TRUE(same_away(r, clean_rs, at / 3, 400)) << "resampler, away from the sample";
    // At an unchanged rate the resampler passes samples through, bounded.
    EXPECT_TRUE(same_bits(resample(16000, bad), tame)) << "resampler at 16 kHz";
  }
  sv_diar_free(d);
  sv_vad_free(v);
  sv_asr_free(asr);
}

// One out-of-range sample in a recording of 20 words costs none of the
// words away from it: long-form transcription on the designed recognizer,
// whose words are known.
TEST(SampleBound, OneWildSampleCostsNoWordAwayFromIt) {
  auto mf = speech_test::load(svfgen::burst_recognizer(), "bound-bursts");
  ASSERT_NE(mf->model, nullptr);
  std::vector<bursts::Step> script = bursts::speech(20, 0.3, 0.9, 31);
  script.insert(script.begin(), bursts::Step{-1, 1.0});
  script.push_back({-1, 1.0});
  const bursts::Take take = bursts::render(script);
  const int64_t at = 18 * 16000 + 77;
  ASSERT_LT(at, (int64_t)take.samples.size());
  sv_asr *asr = sv_asr_new(mf->model, 2);
  ASSERT_NE(asr, nullptr);

  // Words as (sample, word), from the deliveries.
  struct Heard {
    std::vector<std::pair<int64_t, int>> words;
    static int fn(void *u, const sv_chunk_result *r) {
      for (int64_t i = 0; i < r->n_tokens; i++)
        ((Heard *)u)->words.push_back({r->start + 1280 * (int64_t)r->tokens[i].frame, (int)r->tokens[i].id - 1});
      return 0;
    }
  };
  auto away = [&](const Heard &h) {
    std::string s;
    for (const auto &[pos, w] : h.words)
      if (std::llabs(pos - at) > 16000) s += std::string(s.empty() ? "" : " ") + bursts::word(w);
    return s;
  };
  sv_audio src = sv_audio_floats(take.samples.data(), take.samples.size());
  Heard clean;
  ASSERT_EQ(sv_asr_transcribe(asr, &src, nullptr, Heard::fn, &clean), 0) << sv_asr_error(asr);
  ASSERT_EQ(clean.words.size(), 20u);
  const std::string want = away(clean);

  for (const Value &c : kValues) {
    const std::vector<float> bad = with(take.samples, (size_t)at, c.v);
    src = sv_audio_floats(bad.data(), bad.size());
    Heard h;
    ASSERT_EQ(sv_asr_transcribe(asr, &src, nullptr, Heard::fn, &h), 0) << c.name << ": " << sv_asr_error(asr);
    EXPECT_EQ(away(h), want) << c.name;
  }
  sv_asr_free(asr);
}
