// Which model the tool loads, and every way that choice fails, as the user
// reads it. The set-up fails before any file is read, so the file named
// need not exist.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "run_program.h"

namespace {

using clitest::Home;
namespace fs = std::filesystem;

void svfgen(const Home &home, const std::string &kind, const fs::path &out) {
  fs::create_directories(out.parent_path());
  auto r = home.run(SVFGEN, {kind, out.string()});
  ASSERT_EQ(r.status, 0) << r.err;
}

// A file of the catalog size without a model's bytes: enough for the
// catalog's "downloaded" test, and its loading fails with the engine's text.
void catalog_size_file(const fs::path &path, uint64_t size) {
  fs::create_directories(path.parent_path());
  { std::ofstream touch(path); }
  fs::resize_file(path, size);
}

constexpr uint64_t kV2Size = 624480196;
constexpr uint64_t kV3Size = 647552644;

const std::string kV2 = "parakeet-tdt-0.6b-v2";
const std::string kHint = "sorvat-cli download parakeet-tdt-0.6b-v2 --cpu downloads the one for the CPU";

struct Case {
  std::vector<std::string> args;
  std::string err;
};

TEST(ModelChoice, NamesAndMissingModels) {
  Home home;
  const std::vector<Case> cases = {
      {{"a.wav"}, "sorvat-cli: no model yet: choose one in the app, or sorvat-cli download parakeet-tdt-0.6b-v2\n"},
      {{"-m", "V3", "a.wav"}, "sorvat-cli: no model V3 (sorvat-cli models shows the list)\n"},
      {{"-m", "parakeet", "a.wav"}, "sorvat-cli: no model parakeet (sorvat-cli models shows the list)\n"},
      {{"-m", "PARAKEET-TDT-0.6B-V2", "a.wav"},
       "sorvat-cli: no model PARAKEET-TDT-0.6B-V2 (sorvat-cli models shows the list)\n"},
      {{"-m", "ENGLISH", "a.wav"}, "sorvat-cli: " + kV2 + " isn't downloaded: sorvat-cli download " + kV2 + "\n"},
      {{"-m", "v2", "a.wav"}, "sorvat-cli: " + kV2 + " isn't downloaded: sorvat-cli download " + kV2 + "\n"},
      {{"-m", "mULTILINGUAL", "a.wav"},
       "sorvat-cli: parakeet-tdt-0.6b-v3 isn't downloaded: sorvat-cli download parakeet-tdt-0.6b-v3\n"},
      {{"-m", "parakeet-tdt-0.6b-v3", "a.wav"},
       "sorvat-cli: parakeet-tdt-0.6b-v3 isn't downloaded: sorvat-cli download parakeet-tdt-0.6b-v3\n"},
  };
  for (const Case &c : cases) {
    std::string shown;
    for (const auto &a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    auto r = home.cli(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// A name that is there but cannot be a model file is said to be what it is,
// in the same words for the speech model and the speaker model; only a name
// that is nothing at all is looked up in the catalog's list.
TEST(ModelChoice, EntriesThatAreNoFilesAreNamedAlikeForBothModels) {
  Home home;
  fs::path own = home.path() / "own.svf";
  svfgen(home, "tiny", own);
  ASSERT_EQ(::mkfifo((home.path() / "fifo").c_str(), 0600), 0);
  fs::create_directories(home.path() / "folder");
  fs::create_symlink("loop", home.path() / "loop");
  fs::create_symlink("nowhere", home.path() / "dangling");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"fifo", "fifo: a FIFO, not a file"},
      {"folder", "folder: a folder, not a file"},
      {"loop", "loop: Too many levels of symbolic links"},
      {"loop/inside.svf", "loop/inside.svf: Too many levels of symbolic links"},
      {"dangling", "dangling: No such file or directory"},
  };
  for (const auto &[name, says] : cases) {
    SCOPED_TRACE(name);
    auto speech = home.cli({"-m", name, "a.wav"});
    EXPECT_EQ(speech.status, 1);
    EXPECT_EQ(speech.err, "sorvat-cli: " + says + "\n");
    auto speaker = home.cli({"-m", own.string(), "--diarizer", name, "a.wav"});
    EXPECT_EQ(speaker.status, 1);
    EXPECT_EQ(speaker.err, speech.err);
  }
  // A catalog name is the catalog's model even where a folder has that name.
  fs::create_directories(home.path() / "v2");
  auto r = home.cli({"-m", "v2", "a.wav"});
  EXPECT_EQ(r.err, "sorvat-cli: " + kV2 + " isn't downloaded: sorvat-cli download " + kV2 + "\n");
}

TEST(ModelChoice, CatalogFilesInTheModelsFolder) {
  Home home;
  // Only the Neural Engine's edition: never usable on this system.
  svfgen(home, "tiny-coreml", home.models() / (kV2 + "-slim.svf"));
  home.write(home.models() / (kV2 + "-encoder.mlmodelc") / "model.mil", "program");
  auto r = home.cli({"-m", "v2", "a.wav"});
  EXPECT_EQ(r.err, "sorvat-cli: " + kV2 + " isn't downloaded: sorvat-cli download " + kV2 + "\n");

  // A CPU edition of the catalog size is chosen by any of its names; these
  // bytes are no model, which the loader says.
  catalog_size_file(home.models() / (kV2 + ".svf"), kV2Size);
  catalog_size_file(home.models() / "parakeet-tdt-0.6b-v3.svf", kV3Size - 1);
  for (std::string name : {"v2", "English", kV2.c_str()}) {
    r = home.cli({"-m", name, "a.wav"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "sorvat-cli: " + (home.models() / (kV2 + ".svf")).string() +
                         ": not a sorvat model file (magic 00000000)\n");
  }
  // One byte short is not downloaded.
  r = home.cli({"-m", "v3", "a.wav"});
  EXPECT_EQ(r.err,
            "sorvat-cli: parakeet-tdt-0.6b-v3 isn't downloaded: sorvat-cli download parakeet-tdt-0.6b-v3\n");

  // The app's choice: the settings name the catalog model.
  home.write(home.data() / "settings.json", "{\"model\": \"parakeet-tdt-0.6b-v2\"}");
  r = home.cli({"a.wav"});
  EXPECT_EQ(r.err, "sorvat-cli: " + (home.models() / (kV2 + ".svf")).string() +
                       ": not a sorvat model file (magic 00000000)\n");
}

TEST(ModelChoice, ModelFilesByPath) {
  Home home;
  fs::path own = home.path() / "mine" / "own.svf";
  fs::path slim = home.path() / "mine" / "own-slim.svf";
  fs::path named_slim = home.path() / "copy" / (kV2 + "-slim.svf");
  svfgen(home, "tiny", own);
  svfgen(home, "tiny-coreml", slim);
  svfgen(home, "tiny-coreml", named_slim);
  svfgen(home, "diarizer", home.path() / "mine" / "diar.svf");
  const std::vector<Case> cases = {
      {{"-m", slim.string(), "a.wav"},
       "sorvat-cli: " + slim.string() + " has no encoder of its own and isn't a catalog model's\n"},
      {{"-m", named_slim.string(), "a.wav"},
       "sorvat-cli: the Neural Engine's edition needs macOS 15 or later: " + kHint + "\n"},
      {{"-m", named_slim.string(), "--cpu", "a.wav"},
       "sorvat-cli: " + kV2 + " here is the Neural Engine's edition, with no encoder for the CPU: " + kHint + "\n"},
      {{"-m", (home.path() / "mine" / "nothing.svf").string(), "a.wav"},
       "sorvat-cli: no model " + (home.path() / "mine" / "nothing.svf").string() +
           " (sorvat-cli models shows the list)\n"},
      // A diarizer is no speech model: said so, not taken for a lack of memory.
      {{"-m", (home.path() / "mine" / "diar.svf").string(), "a.wav"},
       "sorvat-cli: " + (home.path() / "mine" / "diar.svf").string() + ": a speaker model, not a speech model\n"},
      {{"-m", own.string(), "--speakers", "a.wav"},
       "sorvat-cli: the speaker model isn't downloaded: sorvat-cli download nemotron-3-diarization "
       "downloads it, or name one with --diarizer\n"},
      {{"-m", own.string(), "--diarizer", own.string(), "a.wav"},
       "sorvat-cli: svfgen-tiny says what is said, not who speaks when\n"},
      {{"-m", own.string(), "--diarizer", (home.path() / "none.svf").string(), "a.wav"},
       "sorvat-cli: " + (home.path() / "none.svf").string() + ": No such file or directory\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.err);
    auto r = home.cli(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // A file named like a catalog model is that file, not the catalog's.
  fs::path v2_file = home.path() / "v2";
  svfgen(home, "tiny-coreml", v2_file);
  auto r = home.cli({"-m", "v2", "a.wav"});
  EXPECT_EQ(r.err, "sorvat-cli: v2 has no encoder of its own and isn't a catalog model's\n");
  // The app's own file from the settings.
  home.write(home.data() / "settings.json", "{\"model_file\": \"" + slim.string() + "\"}");
  r = home.cli({"a.wav"});
  EXPECT_EQ(r.err, "sorvat-cli: " + slim.string() + " has no encoder of its own and isn't a catalog model's\n");
}

}  // namespace
