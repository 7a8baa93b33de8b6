// The speaker-finding pass over a diarizer double: slices and "finding"
// events, numbering by the words, sentences cut where the speaker changes,
// and a failure in the middle of the audio.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine_double.h"
#include "library/finding.h"
#include "recording_services.h"

namespace sorvat {
namespace {

using testing::DoubleDiarizer;
using testing::DoubleModel;
using testing::EngineDouble;
using testing::RecordingServices;

Segment sentence(std::vector<std::tuple<std::string, double, double>> words) {
  Segment s;
  for (auto &[text, start, end] : words) {
    if (!s.text.empty()) s.text += "  ";  // kept only when the sentence stays whole
    s.text += text;
    s.words.push_back({text, start, end});
  }
  s.start = s.words.front().start;
  s.end = s.words.back().end;
  return s;
}

struct Finding : ::testing::Test {
  EngineDouble engine;
  DoubleModel model;
  DoubleDiarizer diarizer;
  RecordingServices services;
  FindingProgress progress;

  void SetUp() override {
    model.speakers = 4;
    diarizer.n_spk = 4;
    progress.services = &services;
    progress.recent = "1765670000123";
  }
  // Diarizer speaker `who` from second a to second b.
  void talk(int who, double a, double b) {
    size_t last = static_cast<size_t>(b / 0.08);
    if (diarizer.speaker_at_frame.size() < last) diarizer.speaker_at_frame.resize(last, -1);
    for (size_t f = static_cast<size_t>(a / 0.08); f < last; f++) diarizer.speaker_at_frame[f] = who;
  }
  std::variant<FoundSpeakers, std::string> pass(size_t seconds, std::vector<Segment> segments) {
    std::vector<float> samples(seconds * 16000, 0.0f);
    return find_speakers_pass(engine.ref(model), engine.diar(diarizer), 4, samples, std::move(segments),
                              progress);
  }
};

TEST_F(Finding, NumbersByTheWordsCutsSentencesAndReportsEachPercentStep) {
  talk(2, 0.0, 2.0);   // first words: becomes speaker 1
  talk(0, 4.0, 6.0);   // becomes speaker 2
  talk(1, 8.0, 9.6);   // speaks no word: never shown
  auto result = pass(10, {sentence({{"Hello", 0.2, 0.6}, {"there", 0.8, 1.2}, {"Bob.", 4.4, 4.8}}),
                          sentence({{"Hi.", 5.0, 5.4}})});
  ASSERT_TRUE(std::holds_alternative<FoundSpeakers>(result)) << std::get<std::string>(result);
  const FoundSpeakers &found = std::get<FoundSpeakers>(result);
  ASSERT_EQ(found.segments.size(), 3u);
  EXPECT_EQ(found.segments[0].text, "Hello there");
  EXPECT_EQ(found.segments[0].speaker, std::optional<uint32_t>(1));
  EXPECT_EQ(found.segments[1].text, "Bob.");
  EXPECT_EQ(found.segments[1].speaker, std::optional<uint32_t>(2));
  EXPECT_EQ(found.segments[2].text, "Hi.");  // whole sentences keep their text
  EXPECT_DOUBLE_EQ(found.segments[1].start, 4.4);
  ASSERT_EQ(found.stretches.size(), 2u);
  EXPECT_EQ(found.stretches[0].speaker, 1u);
  EXPECT_DOUBLE_EQ(found.stretches[0].end, 2.0);
  EXPECT_EQ(found.stretches[1].speaker, 2u);
  EXPECT_DOUBLE_EQ(found.stretches[1].start, 4.0);

  // Ten one-second slices: one event per slice, percent rising.
  ASSERT_EQ(services.events.size(), 10u);
  size_t closed_total = 0;
  for (size_t i = 0; i < services.events.size(); i++) {
    EXPECT_EQ(services.events[i].name, "finding");
    auto e = nlohmann::json::parse(services.events[i].payload);
    EXPECT_EQ(e["recent"], "1765670000123");
    EXPECT_DOUBLE_EQ(e["done"].get<double>(), (i + 1) / 10.0);
    closed_total += e["closed"].size();
    for (const auto &s : e["closed"]) EXPECT_NE(s["speaker"], 0);
    for (const auto &s : e["open"]) EXPECT_TRUE(s["speaker"] == 1 || s["speaker"] == 2);
  }
  // Each closed stretch is sent once; speaker 1's closes after 2 s.
  EXPECT_EQ(closed_total, 2u);
  auto third = nlohmann::json::parse(services.events[2].payload);
  ASSERT_EQ(third["closed"].size(), 1u);
  EXPECT_EQ(third["closed"][0]["speaker"], 1);
  EXPECT_DOUBLE_EQ(third["closed"][0]["end"].get<double>(), 2.0);
  auto fifth = nlohmann::json::parse(services.events[4].payload);
  ASSERT_EQ(fifth["open"].size(), 1u);
  EXPECT_DOUBLE_EQ(fifth["open"][0]["start"].get<double>(), 4.0);
  EXPECT_DOUBLE_EQ(fifth["open"][0]["end"].get<double>(), 62 * 0.08);  // the last whole frame out
  EXPECT_EQ(diarizer.resets, 1);
  EXPECT_EQ(diarizer.finishes, 1);
}

TEST_F(Finding, ShortAudioIsOneSliceAndOneEvent) {
  talk(0, 0.0, 1.0);
  auto result = pass(1, {sentence({{"Yes.", 0.1, 0.5}})});
  ASSERT_TRUE(std::holds_alternative<FoundSpeakers>(result));
  ASSERT_EQ(diarizer.feeds.size(), 1u);
  ASSERT_EQ(services.events.size(), 1u);
  // The text itself: whole numbers keep their ".0" as in every page record.
  EXPECT_EQ(services.events[0].payload,
            R"({"recent":"1765670000123","done":1.0,"closed":[],"open":[{"start":0.0,"end":0.96,"speaker":1}]})");
  EXPECT_EQ(std::get<FoundSpeakers>(result).segments[0].speaker, std::optional<uint32_t>(1));
}

TEST_F(Finding, SlicesOfTheSameWholePercentSendOneEvent) {
  // 100 s and a little: slices of one second are a hair under 1 % each, so
  // the first rounds down to 0 % and sends nothing.
  std::vector<float> samples(1600099, 0.0f);
  auto result = find_speakers_pass(engine.ref(model), engine.diar(diarizer), 4, samples, {}, progress);
  ASSERT_TRUE(std::holds_alternative<FoundSpeakers>(result));
  EXPECT_EQ(diarizer.feeds.size(), 101u);
  EXPECT_EQ(services.events.size(), 100u);
  EXPECT_EQ(progress.last_percent, 100u);
}

TEST_F(Finding, ADiarizerFailureInTheMiddleReturnsOnlyTheError) {
  diarizer.fail_feed_at = 3;
  auto result = pass(10, {sentence({{"Hello.", 0.2, 0.6}})});
  ASSERT_TRUE(std::holds_alternative<std::string>(result));
  EXPECT_EQ(std::get<std::string>(result), "out of memory while telling the speakers apart");
  EXPECT_EQ(services.events.size(), 3u);
}

TEST_F(Finding, EventsThatCannotBeSentAreSkipped) {
  services.refuse_events = true;
  talk(0, 0.0, 3.0);
  auto result = pass(3, {sentence({{"Yes.", 0.1, 0.5}})});
  ASSERT_TRUE(std::holds_alternative<FoundSpeakers>(result));
  EXPECT_EQ(progress.last_percent, 100u);
}

}  // namespace
}  // namespace sorvat
