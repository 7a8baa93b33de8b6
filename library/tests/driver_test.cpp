// The driver over an engine double: chunks in order, a chunk delivered
// twice, a chunk missing, a closure that throws, stop and quiet requests,
// engine failures, and speakers found while transcribing.
#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>

#include "engine_double.h"
#include "library/driver.h"
#include "recording_services.h"

namespace sorvat {
namespace {

using testing::Delivery;
using testing::DoubleDiarizer;
using testing::DoubleModel;
using testing::EngineDouble;
using testing::RecordingServices;

// At 16000 samples a second these 76800 samples are 4.8 s, so three chunks make the 230400-sample,
// 14.4 s buffer below and the 180 diarizer frames of DriverSpeakers.
constexpr int64_t kChunk = 76800;  // 4.8 s, 60 frames
// Stop and quiet requests act only when they name this id; a request for kJob + 1 is ignored.
constexpr uint32_t kJob = 7;

// Reduces segments to their sentences so a whole transcript can be compared with one vector.
std::vector<std::string> texts(const std::vector<Segment> &segments) {
  std::vector<std::string> out;
  for (const Segment &s : segments) out.push_back(s.text);
  return out;
}

// The samples are silent zeros because the engine double scripts every token and ignores the
// audio; only their count, three chunks, matters.
struct Driver : ::testing::Test {
  EngineDouble engine;
  DoubleModel model;
  RecordingServices services;
  std::vector<float> samples = std::vector<float>(3 * kChunk, 0.0f);

  // Each word's number is a frame offset inside the chunk, 0.08 s a frame: "are" at frame 3 of
  // chunk 1 lands at 4.8 + 0.24 s. Setting done to the chunk's end makes progress done over total,
  // so chunk 1 reports 153600 / 230400 = 2/3.
  Delivery chunk(int64_t index, std::vector<std::pair<std::string, uint32_t>> words) {
    Delivery d;
    d.index = index;
    d.count = 3;
    d.start = index * kChunk;
    d.end = (index + 1) * kChunk;
    d.tokens = EngineDouble::tokens(model, words);
    d.done = d.end;
    d.total = 3 * kChunk;
    return d;
  }
  // "Hello there. How | are you? Fine | thanks."
  std::vector<Delivery> three() {
    // "How" at frame 50 of chunk 0 is 4.0 s, and its sentence ends only in chunk 1, so each chunk
    // boundary splits a sentence.
    return {chunk(0, {{"Hello", 2}, {"there.", 8}, {"How", 50}}),
            chunk(1, {{"are", 3}, {"you?", 9}, {"Fine", 40}}), chunk(2, {{"thanks.", 5}})};
  }
  // With no speaker context, transcription runs without speaker finding; the job id is always
  // kJob.
  std::variant<JobTranscript, std::string> job(SpeakerContext *speakers = nullptr) {
    return transcribe_job(services, {kJob, {}}, engine.ref(model), {&engine, engine.asr()}, samples,
                          speakers);
  }
};

TEST_F(Driver, ChunksInOrderGiveSentencesAndProgressAfterEachChunk) {
  engine.deliveries = three();
  auto result = job();
  ASSERT_TRUE(std::holds_alternative<JobTranscript>(result)) << std::get<std::string>(result);
  const JobTranscript &t = std::get<JobTranscript>(result);
  EXPECT_TRUE(t.finished);
  // Sentences are cut at final punctuation, not at chunk edges.
  EXPECT_EQ(texts(t.segments), (std::vector<std::string>{"Hello there.", "How are you?", "Fine thanks."}));
  ASSERT_EQ(services.reports.size(), 3u);
  const double want_fraction[] = {1.0 / 3, 2.0 / 3, 1.0};
  for (size_t i = 0; i < 3; i++) {
    EXPECT_DOUBLE_EQ(services.reports[i].fraction, want_fraction[i]) << i;
    // Each report carries only the one sentence its chunk closed.
    EXPECT_EQ(services.reports[i].segments.size(), 1u) << i;
  }
  // Every word counted once, by the chunk that brought it.
  ASSERT_EQ(t.chunks.size(), 3u);
  EXPECT_EQ(t.chunks[0].words, 3u);
  EXPECT_EQ(t.chunks[1].words, 3u);
  EXPECT_EQ(t.chunks[2].words, 1u);
  // 76800 / 16000 = 4.8.
  EXPECT_DOUBLE_EQ(t.chunks[1].start, 4.8);
  // "How" is timed from chunk 0, "are" from chunk 1; times never go back.
  EXPECT_DOUBLE_EQ(t.segments[1].words[0].start, 4.0);
  EXPECT_DOUBLE_EQ(t.segments[1].words[1].start, 4.8 + 0.24);
  // Word starts must never decrease across all segments, and each word must end no earlier than it
  // starts.
  double last = 0;
  for (const Segment &s : t.segments)
    for (const Word &w : s.words) {
      EXPECT_GE(w.start, last);
      EXPECT_GE(w.end, w.start);
      last = w.start;
    }
}

TEST_F(Driver, ConsoleRunPrintsEachSentenceWhenFinal) {
  engine.deliveries = three();
  std::FILE *out = std::tmpfile();
  // quiet is false, so each sentence is written to the file as it becomes final.
  auto result = transcribe_samples(engine.ref(model), {&engine, engine.asr()}, samples, false, out);
  ASSERT_TRUE(std::holds_alternative<std::vector<Segment>>(result));
  std::rewind(out);
  // The buffer is zeroed and at most 255 bytes are read, so the text stays terminated.
  char buf[256] = {0};
  size_t n = std::fread(buf, 1, sizeof buf - 1, out);
  std::fclose(out);
  // Each line is the sentence start, right-aligned to ten characters with two decimals, then two
  // spaces; "Hello" at frame 2 gives 0.16.
  EXPECT_EQ(std::string(buf, n),
            "      0.16  Hello there.\n      4.00  How are you?\n      8.00  Fine thanks.\n");

  EngineDouble quiet_engine;
  quiet_engine.deliveries = three();
  std::FILE *silent = std::tmpfile();
  transcribe_samples(engine.ref(model), {&quiet_engine, quiet_engine.asr()}, samples, true, silent);
  // A quiet run must write nothing, so the file position stays at 0.
  EXPECT_EQ(std::ftell(silent), 0);
  std::fclose(silent);
}

// The tool's run: progress after each chunk's first delivery only, the
// chunks' summary, nothing printed when quiet.
TEST_F(Driver, ConsoleRunReportsProgressOncePerChunkAndKeepsTheChunks) {
  auto d = three();
  // A second delivery of chunk 1 adds "now?" at frame 15; the console run keeps the later words
  // but must not count progress again.
  Delivery again = chunk(1, {{"are", 3}, {"you", 9}, {"now?", 15}, {"Fine", 40}});
  struct Case {
    const char *what;
    std::vector<Delivery> deliveries;
    std::vector<std::string> texts;
  } cases[] = {
      {"in order", d, {"Hello there.", "How are you?", "Fine thanks."}},
      {"repeated", {d[0], d[1], again, d[2]}, {"Hello there.", "How are you now?", "Fine thanks."}},
  };
  for (const Case &c : cases) {
    EngineDouble run_engine;
    run_engine.deliveries = c.deliveries;
    std::vector<double> fractions;
    ConsoleRun how;
    how.quiet = true;
    // The closure collects each fraction, so a repeated chunk would show up as a fourth entry.
    how.progress = [&](double fraction) { fractions.push_back(fraction); };
    auto result = transcribe_console(run_engine.ref(model), {&run_engine, run_engine.asr()}, samples, how);
    ASSERT_TRUE(std::holds_alternative<ConsoleTranscript>(result)) << c.what;
    const ConsoleTranscript &t = std::get<ConsoleTranscript>(result);
    EXPECT_EQ(texts(t.segments), c.texts) << c.what;
    EXPECT_EQ(t.chunks.size(), 3u) << c.what;
    EXPECT_EQ(fractions, (std::vector<double>{1.0 / 3, 2.0 / 3, 1.0})) << c.what;
  }
}

TEST_F(Driver, ARepeatedChunkYieldsSentencesOnceAndTheRunIsRebuiltFromTheLastDelivery) {
  auto d = three();
  Delivery again = chunk(1, {{"are", 3}, {"you", 9}, {"now?", 15}, {"Fine", 40}});
  // Chunk 1 arrives twice, the second time with an extra word.
  engine.deliveries = {d[0], d[1], again, d[2]};
  auto result = job();
  ASSERT_TRUE(std::holds_alternative<JobTranscript>(result));
  const JobTranscript &t = std::get<JobTranscript>(result);
  // During the run: the first delivery's sentences, once.
  ASSERT_EQ(services.reports.size(), 3u);
  // The report made during the run holds the first delivery's sentence and is not reported again.
  EXPECT_EQ(services.reports[1].segments[0].text, "How are you?");
  // At the end: rebuilt from the last deliveries.
  EXPECT_EQ(texts(t.segments), (std::vector<std::string>{"Hello there.", "How are you now?", "Fine thanks."}));
  ASSERT_EQ(t.chunks.size(), 3u);
  // Word counts come from the last delivery of chunk 1: four words, not three.
  EXPECT_EQ(t.chunks[1].words, 4u);
}

TEST_F(Driver, OnlyAFinishedRunThatSawARepeatSaysItWasRebuilt) {
  auto d = three();
  Delivery again = chunk(1, {{"are", 3}, {"you", 9}, {"now?", 15}, {"Fine", 40}});
  // stop_after_first sets a stop once the first report is made.
  struct Case {
    const char *what;
    std::vector<Delivery> deliveries;
    bool stop_after_first, rebuilt;
  } cases[] = {
      {"in order", d, false, false},
      {"repeated", {d[0], d[1], again, d[2]}, false, true},
      {"repeated, then stopped", {d[0], d[0], d[1], d[2]}, true, false},
  };
  for (const Case &c : cases) {
    EngineDouble run_engine;
    run_engine.deliveries = c.deliveries;
    RecordingServices run_services;
    // The closure runs after each report, with the report's index.
    run_services.after_report = [&](size_t) {
      if (c.stop_after_first) run_services.stop = kJob;
    };
    auto result = transcribe_job(run_services, {kJob, {}}, run_engine.ref(model), {&run_engine, run_engine.asr()},
                                 samples, nullptr);
    ASSERT_TRUE(std::holds_alternative<JobTranscript>(result)) << c.what;
    EXPECT_EQ(std::get<JobTranscript>(result).rebuilt, c.rebuilt) << c.what;
  }
}

TEST_F(Driver, AStopAskedBeforeTheStartRunsNothing) {
  engine.deliveries = three();
  services.stop = kJob;
  auto result = job();
  ASSERT_TRUE(std::holds_alternative<JobTranscript>(result));
  const JobTranscript &t = std::get<JobTranscript>(result);
  EXPECT_FALSE(t.finished);
  EXPECT_TRUE(t.segments.empty());
  // Nothing is asked of the engine when the stop is already set at the start.
  EXPECT_EQ(engine.delivered, 0);
  EXPECT_TRUE(services.reports.empty());
}

TEST_F(Driver, AChunkThatNeverCameFailsARebuiltRun) {
  auto d = three();
  // Chunk 0 comes twice and chunk 1 never does; rebuilding from the last deliveries then finds a
  // gap and the job fails.
  engine.deliveries = {d[0], d[0], d[2]};
  auto result = job();
  ASSERT_TRUE(std::holds_alternative<std::string>(result));
  EXPECT_EQ(std::get<std::string>(result), "a chunk did not come");
}

TEST_F(Driver, AClosureThatThrowsStopsTheEngineAndReachesTheCaller) {
  engine.deliveries = three();
  // Throwing at the second report leaves the engine after two deliveries, and the exception is not
  // turned into an error string.
  services.after_report = [](size_t report) {
    if (report == 1) throw std::runtime_error("page gone");
  };
  EXPECT_THROW(job(), std::runtime_error);
  EXPECT_EQ(engine.delivered, 2);
}

// A stop the closure sees at a delivery closes that chunk's unfinished
// sentence; one the engine hears while it works out the next chunk ends the
// run before that chunk comes, and the sentence left open is closed. Either
// way the closed sentence is reported before the run ends.
TEST_F(Driver, AStopClosesTheOpenSentenceAndEndsTheRun) {
  struct Case {
    bool engine_asks;
    int delivered;
    std::vector<std::string> last_report, segments;
  } cases[] = {
      {false, 2, {"How are you?", "Fine"}, {"Hello there.", "How are you?", "Fine"}},
      {true, 1, {"How"}, {"Hello there.", "How"}},
  };
  for (const Case &c : cases) {
    EngineDouble run_engine;
    run_engine.deliveries = three();
    run_engine.asks_stop = c.engine_asks;
    RecordingServices run_services;
    run_services.after_report = [&](size_t report) {
      // Setting the stop after the first report reaches the engine while it works out chunk 1.
      if (report == 0) run_services.stop = kJob;
    };
    auto result = transcribe_job(run_services, {kJob, {}}, run_engine.ref(model), {&run_engine, run_engine.asr()},
                                 samples, nullptr);
    ASSERT_TRUE(std::holds_alternative<JobTranscript>(result)) << c.engine_asks;
    const JobTranscript &t = std::get<JobTranscript>(result);
    EXPECT_FALSE(t.finished);
    EXPECT_EQ(run_engine.delivered, c.delivered);
    ASSERT_EQ(run_services.reports.size(), 2u);
    EXPECT_EQ(texts(run_services.reports[1].segments), c.last_report);
    EXPECT_EQ(texts(t.segments), c.segments);
  }
}

// Once the chunk to come is the last, a stop is ignored both by the
// engine's question while that chunk is worked out and at its delivery.
TEST_F(Driver, AStopForAnotherJobOrDuringTheLastChunkIsIgnored) {
  engine.deliveries = three();
  // A stop for another job stays in place from the start and must be ignored throughout.
  services.stop = kJob + 1;
  services.after_report = [this](size_t report) {
    // By the second report only chunk 2 remains, so this stop is ignored and all three chunks are
    // delivered.
    if (report == 1) services.stop = kJob;
  };
  auto result = job();
  ASSERT_TRUE(std::holds_alternative<JobTranscript>(result));
  EXPECT_TRUE(std::get<JobTranscript>(result).finished);
  EXPECT_EQ(engine.delivered, 3);
}

TEST_F(Driver, EngineFailuresKeepTheEnginesOwnWords) {
  struct Case {
    const char *message, *want;
  } cases[] = {
      {"", "out of memory while transcribing"},
      {"out of memory planning chunks", "out of memory while transcribing"},
      {"chunk_seconds must be at least one second", "chunk_seconds must be at least one second"},
  };
  for (const Case &c : cases) {
    EngineDouble failing;
    failing.deliveries = {chunk(0, {{"Hello", 2}})};
    // A return code of -1 makes the double fail with its message.
    failing.fail_rc = -1;
    failing.fail_message = c.message;
    auto result = transcribe_samples(engine.ref(model), {&failing, failing.asr()}, samples, true);
    ASSERT_TRUE(std::holds_alternative<std::string>(result)) << c.message;
    EXPECT_EQ(std::get<std::string>(result), c.want);
  }
}

// Speakers: chunk 0 talks as diarizer speaker 3, chunks 1 and 2 as speaker
// 0, and speaker 1 talks at the end with no word.
struct DriverSpeakers : Driver {
  DoubleModel speaker_model;
  DoubleDiarizer diarizer;
  SpeakerContext context;

  void SetUp() override {
    speaker_model.name = "double-speakers";
    speaker_model.speakers = 4;
    diarizer.n_spk = 4;
    // Frames 0-59 are chunk 0 (speaker 3), 60-139 speaker 0, 140-149 nobody (-1), and 150-179
    // speaker 1, who has no words.
    diarizer.speaker_at_frame.assign(180, -1);
    for (int f = 0; f < 60; f++) diarizer.speaker_at_frame[f] = 3;
    for (int f = 60; f < 140; f++) diarizer.speaker_at_frame[f] = 0;
    for (int f = 150; f < 180; f++) diarizer.speaker_at_frame[f] = 1;
    // Both the speaker model and the diarizer are handled through the same engine double.
    context.model = engine.ref(speaker_model);
    context.diarizer = engine.diar(diarizer);
    context.n_spk = 4;
    // The quiet check ties the context to the services' quiet request for kJob.
    context = with_quit_check(std::move(context), quiet_check(services, kJob));
    engine.deliveries = {chunk(0, {{"Hello", 2}, {"there.", 8}}), chunk(1, {{"Good", 3}, {"day.", 9}}),
                         chunk(2, {{"Bye", 1}, {"now.", 6}})};
  }
};

// Speakers are numbered by first word: diarizer speaker 3 speaks first and becomes 1, and speaker
// 0 becomes 2.
TEST_F(DriverSpeakers, NumbersFollowTheWordsAndStretchesLeaveOutSpeakersWithoutWords) {
  auto result = job(&context);
  ASSERT_TRUE(std::holds_alternative<JobTranscript>(result)) << std::get<std::string>(result);
  const JobTranscript &t = std::get<JobTranscript>(result);
  ASSERT_EQ(t.segments.size(), 3u);
  EXPECT_EQ(t.segments[0].speaker, std::optional<uint32_t>(1));
  EXPECT_EQ(t.segments[1].speaker, std::optional<uint32_t>(2));
  EXPECT_EQ(t.segments[2].speaker, std::optional<uint32_t>(2));
  ASSERT_EQ(t.stretches.size(), 2u);
  EXPECT_EQ(t.stretches[0].speaker, 1u);
  // Speaker 3 stops at frame 60, 60 × 0.08 = 4.8 s.
  EXPECT_DOUBLE_EQ(t.stretches[0].end, 4.8);
  EXPECT_EQ(t.stretches[1].speaker, 2u);
  // Speaker 0 stops at frame 140, 11.2 s; speaker 1 has no words and gets no stretch.
  EXPECT_DOUBLE_EQ(t.stretches[1].end, 140 * 0.08);
  EXPECT_TRUE(context.done);
  // 14.4 s of audio is inside the first look-ahead: one feed, one finish.
  EXPECT_EQ(diarizer.feeds.size(), 1u);
  EXPECT_EQ(diarizer.finishes, 1);
}

// Finding a chunk's speakers may take many diarizer steps: a stop that comes
// meanwhile is heeded at the next one. The chunk's words come without
// speakers, its open sentence closes, and the run ends stopped, without
// stretches.
TEST_F(DriverSpeakers, AStopWhileSpeakersAreFoundIsHeededAtTheNextDiarizerStep) {
  // The extra "How" leaves a sentence open at the end of chunk 0.
  engine.deliveries[0] = chunk(0, {{"Hello", 2}, {"there.", 8}, {"How", 50}});
  // The stop is set during the feed itself, so the driver only sees it at its next diarizer step.
  diarizer.on_feed = [this] { services.stop = kJob; };
  auto result = job(&context);
  ASSERT_TRUE(std::holds_alternative<JobTranscript>(result)) << std::get<std::string>(result);
  const JobTranscript &t = std::get<JobTranscript>(result);
  EXPECT_FALSE(t.finished);
  EXPECT_EQ(engine.delivered, 1);
  ASSERT_EQ(services.reports.size(), 1u);
  EXPECT_EQ(texts(services.reports[0].segments), (std::vector<std::string>{"Hello there.", "How"}));
  EXPECT_EQ(texts(t.segments), (std::vector<std::string>{"Hello there.", "How"}));
  for (const Segment &s : t.segments) EXPECT_FALSE(s.speaker) << s.text;
  EXPECT_TRUE(t.stretches.empty());
  // The diarizer is never finished, so the context is not done.
  EXPECT_FALSE(context.done);
}

TEST_F(DriverSpeakers, TheConsoleRunNumbersSpeakersAsTheJobDoes) {
  ConsoleRun how;
  how.quiet = true;
  // The same speaker context as the job run, so the numbering can be compared.
  how.speakers = &context;
  auto result = transcribe_console(engine.ref(model), {&engine, engine.asr()}, samples, how);
  ASSERT_TRUE(std::holds_alternative<ConsoleTranscript>(result)) << std::get<std::string>(result);
  const ConsoleTranscript &t = std::get<ConsoleTranscript>(result);
  ASSERT_EQ(t.segments.size(), 3u);
  EXPECT_EQ(t.segments[0].speaker, std::optional<uint32_t>(1));
  EXPECT_EQ(t.segments[1].speaker, std::optional<uint32_t>(2));
  EXPECT_EQ(t.segments[2].speaker, std::optional<uint32_t>(2));
  EXPECT_TRUE(context.done);
  EXPECT_EQ(context.stretches.size(), 2u);
}

TEST_F(DriverSpeakers, AQuietRequestDropsEverySpeakerOfTheTranscript) {
  services.after_report = [this](size_t report) {
    // Going quiet after report 0 keeps speakers already reported but drops them from the final
    // transcript.
    if (report == 0) services.quiet = kJob;
  };
  auto result = job(&context);
  ASSERT_TRUE(std::holds_alternative<JobTranscript>(result));
  const JobTranscript &t = std::get<JobTranscript>(result);
  ASSERT_EQ(services.reports[0].segments[0].speaker, std::optional<uint32_t>(1));
  for (const Segment &s : t.segments) EXPECT_FALSE(s.speaker) << s.text;
  EXPECT_TRUE(t.stretches.empty());
  EXPECT_FALSE(context.done);
  // Once quiet, the diarizer is never finished.
  EXPECT_EQ(diarizer.finishes, 0);
}

TEST_F(DriverSpeakers, ASpeakerFailureOnALaterChunkKeepsWhatWasReported) {
  // 40 s of audio: chunk 1 lies past the first feed's look-ahead.
  samples.assign(640000, 0.0f);
  // 40 s at 0.08 s a frame is 500 frames.
  diarizer.speaker_at_frame.assign(500, 0);
  Delivery late = chunk(1, {{"Later.", 2}});
  // Samples 560000-600000 are 35-37.5 s, well past the first feed.
  late.start = 560000;
  late.end = 600000;
  engine.deliveries = {chunk(0, {{"Hello", 2}, {"there.", 8}}), late};
  // Two chunks in all, so the run expects no third delivery.
  engine.deliveries[0].count = engine.deliveries[1].count = 2;
  // The second feed fails, after chunk 0's speakers were found and reported.
  diarizer.fail_feed_at = 1;
  auto result = job(&context);
  ASSERT_TRUE(std::holds_alternative<std::string>(result));
  EXPECT_EQ(std::get<std::string>(result), "out of memory while telling the speakers apart");
  ASSERT_EQ(services.reports.size(), 1u);
  EXPECT_EQ(services.reports[0].segments[0].text, "Hello there.");
  EXPECT_EQ(engine.delivered, 2);
}

}  // namespace
}  // namespace sorvat
