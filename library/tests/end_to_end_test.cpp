// The library over the real engine: generated recordings through the
// designed recognizer and the designed two-speaker diarizer, samples in and
// timed sentences with speakers out.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "library/driver.h"
#include "library/finding.h"
#include "engine_double.h"
#include "recording_services.h"

#include "bursts.h"
#include "svfgen_diar.h"

namespace sorvat {
namespace {

LoadedModel written(const svfgen::Blueprint &blueprint, const std::string &name) {
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / (name + "-" + std::to_string(getpid()) + ".svf");
  std::string why = svfgen::write_file(blueprint, path.string());
  EXPECT_EQ(why, "");
  auto loaded = model_load(path);
  std::filesystem::remove(path);  // the mapping stays valid
  if (auto *error = std::get_if<std::string>(&loaded)) {
    ADD_FAILURE() << *error;
    // An empty model makes the caller's ASSERT on model.get() stop the test.
    return LoadedModel();
  }
  return std::move(std::get<LoadedModel>(loaded));
}

// Owns an ASR handle made for the loaded model and frees it when it goes out of scope.
struct Asr {
  sv_asr *handle;
  explicit Asr(const LoadedModel &m) : handle(sv_asr_new(m.get(), thread_count())) {}
  ~Asr() { sv_asr_free(handle); }
};

// Joins every segment's words in order so they can be matched one to one with the words spoken.
std::vector<Word> all_words(const std::vector<Segment> &segments) {
  std::vector<Word> out;
  for (const Segment &s : segments) out.insert(out.end(), s.words.begin(), s.words.end());
  return out;
}

TEST(EndToEnd, GeneratedSpeechBecomesTimedSentencesWithoutLosingAWord) {
  LoadedModel model = written(svfgen::burst_recognizer(), "library-bursts");
  ASSERT_TRUE(model.get());
  Asr asr(model);
  ASSERT_TRUE(asr.handle);
  // About 70 s: several chunks, words close to every boundary.
  bursts::Take take = bursts::render(bursts::speech(100, 0.35, 0.35, 5));

  // The real engine is used with quiet set, so nothing is printed.
  auto result = transcribe_samples(model.ref(), {&real_engine(), asr.handle}, take.samples, true);
  ASSERT_TRUE(std::holds_alternative<std::vector<Segment>>(result)) << std::get<std::string>(result);
  const std::vector<Segment> &segments = std::get<std::vector<Segment>>(result);
  std::vector<Word> words = all_words(segments);
  // No word may be lost or duplicated across chunk boundaries.
  ASSERT_EQ(words.size(), take.words.size());
  double last_start = 0, last_end = 0;
  for (size_t i = 0; i < words.size(); i++) {
    // The recognizer's words carry no punctuation: compare the letters.
    EXPECT_NE(words[i].text.find(bursts::word(take.words[i])), std::string::npos) << i << ": " << words[i].text;
    EXPECT_GE(words[i].start, last_start) << i;
    EXPECT_GE(words[i].end, last_end) << i;
    EXPECT_GE(words[i].end, words[i].start) << i;
    // Spoken bounds are sample indices, turned into seconds at 16000 a second.
    double spoken_start = take.spoken[i].first / 16000.0, spoken_end = take.spoken[i].second / 16000.0;
    // A word is heard when its tone ends, on the frame grid of its chunk, so
    // its time may lie up to one encoder frame past the tone.
    const double frame = 0.08;
    EXPECT_NEAR(words[i].start, spoken_start, 0.35 + frame) << i;
    EXPECT_LE(words[i].start, spoken_end + frame) << i;
    last_start = words[i].start;
    last_end = words[i].end;
  }
  for (const Segment &s : segments) {
    ASSERT_FALSE(s.words.empty());
    // A segment's bounds are exactly those of its first and last words.
    EXPECT_DOUBLE_EQ(s.start, s.words.front().start);
    EXPECT_DOUBLE_EQ(s.end, s.words.back().end);
    EXPECT_FALSE(s.speaker);
  }

  // The job run: the same words, progress after every chunk, rising to 1.
  testing::RecordingServices services;
  // With no speaker context, the job carries no speakers.
  auto job = transcribe_job(services, {1, {}}, model.ref(), {&real_engine(), asr.handle}, take.samples, nullptr);
  ASSERT_TRUE(std::holds_alternative<JobTranscript>(job));
  const JobTranscript &t = std::get<JobTranscript>(job);
  EXPECT_TRUE(t.finished);
  EXPECT_EQ(all_words(t.segments).size(), take.words.size());
  EXPECT_GE(t.chunks.size(), 3u);
  uint64_t counted = 0;
  for (const ChunkInfo &c : t.chunks) counted += c.words;
  EXPECT_EQ(counted, take.words.size());
  // There may be more reports than chunks, but fractions must never fall and must end at 1.
  ASSERT_GE(services.reports.size(), t.chunks.size());
  double fraction = 0;
  for (const auto &r : services.reports) {
    EXPECT_GE(r.fraction, fraction);
    fraction = r.fraction;
  }
  EXPECT_DOUBLE_EQ(fraction, 1.0);
}

TEST(EndToEnd, TwoGeneratedVoicesAreTwoSpeakersInTheirOrder) {
  LoadedModel model = written(svfgen::two_speaker_diarizer(), "library-two-speakers");
  ASSERT_TRUE(model.get());
  sv_diar *diar = sv_diar_new(model.get(), thread_count());
  ASSERT_TRUE(diar);
  // Low voice 0.5-3 s, high 3-6 s, low again 7-9 s.
  std::vector<float> samples = svfgen::two_voices(svfgen::two_voice_turns(), svfgen::two_voice_seconds);
  // Joins the words with single spaces and takes the segment's bounds from its first and last
  // word.
  auto sentence = [](std::vector<Word> words) {
    Segment s;
    for (const Word &w : words) s.text += (s.text.empty() ? "" : " ") + w.text;
    s.words = std::move(words);
    s.start = s.words.front().start;
    s.end = s.words.back().end;
    return s;
  };
  std::vector<Segment> segments = {
      sentence({{"one", 1.0, 1.5}, {"two", 1.7, 2.5}, {"three", 3.5, 4.0}, {"four", 4.5, 5.5}}),
      sentence({{"five", 7.5, 8.5}}),
  };
  testing::RecordingServices services;
  // The last percent must reach 100 by the end of the pass.
  FindingProgress progress{&services, "42", 0, 0};
  auto result = find_speakers_pass(model.ref(), diar, sv_model_speakers(model.get()), samples, segments, progress);
  sv_diar_free(diar);
  ASSERT_TRUE(std::holds_alternative<FoundSpeakers>(result)) << std::get<std::string>(result);
  const FoundSpeakers &found = std::get<FoundSpeakers>(result);
  ASSERT_EQ(found.segments.size(), 3u);
  EXPECT_EQ(found.segments[0].text, "one two");
  EXPECT_EQ(found.segments[0].speaker, std::optional<uint32_t>(1));
  EXPECT_EQ(found.segments[1].text, "three four");
  EXPECT_EQ(found.segments[1].speaker, std::optional<uint32_t>(2));
  // The low voice returns as speaker 1, not as a new number.
  EXPECT_EQ(found.segments[2].speaker, std::optional<uint32_t>(1));
  ASSERT_EQ(found.stretches.size(), 3u);
  const double want[3][2] = {{0.5, 3.0}, {3.0, 6.0}, {7.0, 9.0}};
  const uint32_t speaker[3] = {1, 2, 1};
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(found.stretches[i].speaker, speaker[i]) << i;
    EXPECT_NEAR(found.stretches[i].start, want[i][0], 0.25) << i;
    EXPECT_NEAR(found.stretches[i].end, want[i][1], 0.25) << i;
  }
  EXPECT_FALSE(services.events.empty());
  EXPECT_EQ(progress.last_percent, 100u);
}

// Scripted chunks of words at known times, with the real diarizer beside
// them: speakers found while transcribing, on the real speaker model.
class ScriptedWordsRealDiarizer final : public testing::EngineDouble {
 public:
  const sv_model *speaker_model = nullptr;
  // Only the speaker model's pointer picks the real library; any other model is answered by the
  // double.
  bool real(const sv_model *m) const { return m == speaker_model; }
  const char *model_name(const sv_model *m) const override {
    return real(m) ? sv_model_name(m) : EngineDouble::model_name(m);
  }
  uint32_t model_rate(const sv_model *m) const override {
    return real(m) ? sv_model_rate(m) : EngineDouble::model_rate(m);
  }
  double model_frame_seconds(const sv_model *m) const override {
    return real(m) ? sv_model_frame_seconds(m) : EngineDouble::model_frame_seconds(m);
  }
  int model_speakers(const sv_model *m) const override {
    return real(m) ? sv_model_speakers(m) : EngineDouble::model_speakers(m);
  }
  void diar_reset(sv_diar *d) override { sv_diar_reset(d); }
  int diar_feed(sv_diar *d, const float *s, size_t n, sv_diar_fn fn, void *user) override {
    return sv_diar_feed(d, s, n, fn, user);
  }
  int diar_finish(sv_diar *d, sv_diar_fn fn, void *user) override { return sv_diar_finish(d, fn, user); }
  size_t speaker_segments(const sv_model *m, const float *p, size_t frames, sv_speaker_segment *out) const override {
    return sv_speaker_segments(m, p, frames, out);
  }
  void speakers(const sv_model *m, const float *p, size_t frames, uint32_t block, const sv_span *spans, size_t n,
                int32_t *out) const override {
    sv_speakers(m, p, frames, block, spans, n, out);
  }
};

TEST(EndToEnd, SpeakersFoundWhileTranscribingFollowTheTwoVoices) {
  LoadedModel speaker_model = written(svfgen::two_speaker_diarizer(), "library-two-speakers-live");
  ASSERT_TRUE(speaker_model.get());
  sv_diar *diar = sv_diar_new(speaker_model.get(), thread_count());
  ASSERT_TRUE(diar);
  std::vector<float> samples = svfgen::two_voices(svfgen::two_voice_turns(), svfgen::two_voice_seconds);

  ScriptedWordsRealDiarizer engine;
  engine.speaker_model = speaker_model.get();
  testing::DoubleModel words;
  auto chunk = [&](int64_t index, int64_t start, int64_t end, std::vector<std::pair<std::string, double>> said) {
    testing::Delivery d;
    d.index = index;
    d.count = 3;
    d.start = start;
    d.end = end;
    std::vector<std::pair<std::string, uint32_t>> frames;
    // Each word time becomes a frame offset from the chunk start, rounded to the nearest frame:
    // "three" at 3.5 s in a chunk starting at 3.0 s gives 0.5 / 0.08 = 6.25, which rounds to 6.
    for (auto &[w, at] : said) frames.push_back({w, static_cast<uint32_t>((at - start / 16000.0) / 0.08 + 0.5)});
    d.tokens = testing::EngineDouble::tokens(words, frames, 5);
    d.done = end;
    // 160000 samples at 16000 a second are the 10 s of the two voices.
    d.total = 160000;
    return d;
  };
  // "two" has no final punctuation, so only the change of voice can end the first sentence.
  engine.deliveries = {chunk(0, 0, 48000, {{"one", 1.0}, {"two", 2.0}}),
                       chunk(1, 48000, 96000, {{"three", 3.5}, {"four.", 4.5}}),
                       chunk(2, 96000, 160000, {{"five.", 7.5}})};
  SpeakerContext context;
  context.model = {&engine, speaker_model.get()};
  context.diarizer = diar;
  context.n_spk = sv_model_speakers(speaker_model.get());
  testing::RecordingServices services;
  // The quiet check watches job 3, the same id the job is run with.
  context = with_quit_check(std::move(context), quiet_check(services, 3));
  auto result = transcribe_job(services, {3, {}}, engine.ref(words), {&engine, engine.asr()}, samples, &context);
  sv_diar_free(diar);
  ASSERT_TRUE(std::holds_alternative<JobTranscript>(result)) << std::get<std::string>(result);
  const JobTranscript &t = std::get<JobTranscript>(result);
  ASSERT_EQ(t.segments.size(), 3u);
  EXPECT_EQ(t.segments[0].text, "one two");  // the voice changes: the sentence ends
  EXPECT_EQ(t.segments[0].speaker, std::optional<uint32_t>(1));
  EXPECT_EQ(t.segments[1].speaker, std::optional<uint32_t>(2));
  EXPECT_EQ(t.segments[2].speaker, std::optional<uint32_t>(1));
  ASSERT_EQ(t.stretches.size(), 3u);
  EXPECT_EQ(t.stretches[0].speaker, 1u);
  EXPECT_EQ(t.stretches[1].speaker, 2u);
  EXPECT_EQ(t.stretches[2].speaker, 1u);
  // The high voice starts at 3 s.
  EXPECT_NEAR(t.stretches[1].start, 3.0, 0.25);
}


}  // namespace
}  // namespace sorvat
