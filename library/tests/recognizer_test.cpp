// Starting the engine objects the way every program does: each model file
// with its right kind of engine object, and the wrong kind named as such.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <vector>

#include "library/driver.h"
#include "library/recognizer.h"
#include "library/speakers.h"
#include "svfgen.h"

namespace sorvat {
namespace {

namespace fs = std::filesystem;

struct Models : ::testing::Test {
  fs::path dir = fs::temp_directory_path() / ("sorvat-recognizer-" + std::to_string(getpid()));
  fs::path speech = dir / "speech.svf", speaker = dir / "speaker.svf", missing = dir / "missing.svf";
  void SetUp() override {
    fs::create_directories(dir);
    ASSERT_EQ(svfgen::write_file(svfgen::tiny_recognizer(), speech.string()), "");
    ASSERT_EQ(svfgen::write_file(svfgen::tiny_diarizer(), speaker.string()), "");
  }
  void TearDown() override { fs::remove_all(dir); }
};

TEST_F(Models, EachFileStartsOnlyItsOwnKind) {
  auto recognizer = Recognizer::start(speech, 2);
  ASSERT_TRUE(std::holds_alternative<Recognizer>(recognizer)) << std::get<std::string>(recognizer);
  const Recognizer &r = std::get<Recognizer>(recognizer);
  EXPECT_TRUE(r);
  EXPECT_EQ(r.threads(), 2);
  EXPECT_EQ(r.ref().handle, r.handle());
  EXPECT_EQ(r.model_ref().handle, r.model());

  auto diarizer = Diarizer::start(speaker);
  ASSERT_TRUE(std::holds_alternative<Diarizer>(diarizer)) << std::get<std::string>(diarizer);
  EXPECT_GT(std::get<Diarizer>(diarizer).speakers(), 0);

  auto loaded = model_load(speech);
  std::string speech_name = model_name(std::get<LoadedModel>(loaded).ref());
  // The wrong kind of model for each, named as such.
  EXPECT_EQ(std::get<std::string>(Recognizer::start(speaker)),
            speaker.string() + ": a speaker model, not a speech model");
  EXPECT_EQ(std::get<std::string>(Diarizer::start(speech)), speech_name + " says what is said, not who speaks when");

  // A file that is not there: the loader's own text, for both.
  auto gone = Recognizer::start(missing);
  ASSERT_TRUE(std::holds_alternative<std::string>(gone));
  EXPECT_NE(std::get<std::string>(gone).find("missing.svf"), std::string::npos) << std::get<std::string>(gone);
  EXPECT_EQ(std::get<std::string>(Diarizer::start(missing)), std::get<std::string>(gone));
}

TEST_F(Models, MovedOwnersFreeOnce) {
  auto started = Recognizer::start(speech, 1);
  ASSERT_TRUE(std::holds_alternative<Recognizer>(started));
  Recognizer a = std::move(std::get<Recognizer>(started));
  Recognizer b;
  b = std::move(a);
  EXPECT_TRUE(b);
  EXPECT_FALSE(a);  // NOLINT: moved from on purpose
  auto d = Diarizer::start(speaker, 1);
  Diarizer kept = std::move(std::get<Diarizer>(d));
  EXPECT_TRUE(kept);
  EXPECT_FALSE(std::get<Diarizer>(d));
}

// A model file cut short while loaded (a copy written over it in place):
// the next run over it fails and says why, instead of the process dying of
// SIGBUS on the pages that are gone.
TEST_F(Models, RunsOverAModelFileCutShortFailAndSayWhy) {
  auto recognizer = Recognizer::start(speech, 1);
  ASSERT_TRUE(std::holds_alternative<Recognizer>(recognizer)) << std::get<std::string>(recognizer);
  auto diarizer = Diarizer::start(speaker, 1);
  ASSERT_TRUE(std::holds_alternative<Diarizer>(diarizer)) << std::get<std::string>(diarizer);
  const Recognizer &r = std::get<Recognizer>(recognizer);
  std::vector<float> samples(SV_SAMPLE_RATE * 3);
  for (size_t i = 0; i < samples.size(); i++) samples[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));

  ConsoleRun quiet;
  quiet.quiet = true;
  ASSERT_TRUE(std::holds_alternative<ConsoleTranscript>(transcribe_console(r.model_ref(), r.ref(), samples, quiet)));

  fs::resize_file(speech, 0);
  fs::resize_file(speaker, 0);
  EXPECT_TRUE(r.model_ref().engine->model_changed(r.model()));
  auto after = transcribe_console(r.model_ref(), r.ref(), samples, quiet);
  ASSERT_TRUE(std::holds_alternative<std::string>(after));
  EXPECT_EQ(std::get<std::string>(after), SV_MODEL_CHANGED);

  SpeakerContext context = speaker_context(std::get<Diarizer>(diarizer));
  EXPECT_EQ(finish_diarization(start_diarizer(context), samples), std::optional<std::string>(SV_MODEL_CHANGED));
}

}  // namespace
}  // namespace sorvat
