// Transcribing files as a user does: what reaches standard output, which
// files are written where, the failure lines, the progress line on a
// terminal and the JSON document with its chunks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "engine_features.h"
#include "run_program.h"
#include "speech_io.h"
#if __has_include("bursts.h")
#include "bursts.h"
#define HAVE_BURSTS 1
#else
#define HAVE_BURSTS 0
#endif

namespace {

using clitest::Home;
using clitest::Ran;
namespace fs = std::filesystem;

// A home with a speech model and recordings in its folder "in".
struct Bench : Home {
  fs::path model, in;
  Bench() : in(path() / "in") {
    fs::create_directories(in);
    model = path() / "model.svf";
    auto r = run(SVFGEN, {HAVE_BURSTS ? "bursts" : "tiny", model.string()});
    EXPECT_EQ(r.status, 0) << r.err;
  }
  // A recording of known words (the designed recognizer's), or a chirp
  // where the engine has no designed recognizer.
  fs::path recording(const std::string &name, uint32_t seed = 1, int words = 5) const {
    fs::path p = in / name;
#if HAVE_BURSTS
    bursts::Take take = bursts::render(bursts::speech(words, 0.4, 0.6, seed), seed);
    EXPECT_TRUE(svt::write_wav_f32(p.string(), take.samples));
#else
    auto r = run(SVFGEN, {"chirp", p.string(), "3"});
    EXPECT_EQ(r.status, 0) << r.err;
#endif
    return p;
  }
  Ran cli_in(const std::vector<std::string> &args) const {
    std::vector<std::string> all = {"-m", model.string()};
    all.insert(all.end(), args.begin(), args.end());
    return run(SORVAT_CLI, all, in);
  }
};

bool can_transcribe() { return SORVAT_HAVE_LONGFORM && SORVAT_HAVE_SENTENCES; }

TEST(Transcribe, FailuresAreOneLinePerFileWithNamesMadeSafe) {
  Bench b;
  b.write(b.in / "notes.txt", "not a recording\n");
  std::string crafted = "a\x1b]0;owned\x07.wav";
  auto r = b.cli_in({"missing.wav", "notes.txt", crafted});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = r.err.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(r.err.substr(at, end - at));
  ASSERT_EQ(lines.size(), 3u) << r.err;
  EXPECT_EQ(lines[0], "sorvat-cli: missing.wav: File not found");
  EXPECT_EQ(lines[1].rfind("sorvat-cli: notes.txt: Not audio or video", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2], "sorvat-cli: a\\x1b]0;owned\\x07.wav: File not found");
  // Nothing was written for them.
  EXPECT_FALSE(fs::exists(b.in / "missing.txt"));
  EXPECT_FALSE(fs::exists(b.in / "notes 2.txt"));
}

TEST(Transcribe, ASpeakerModelGivenAsTheSpeechModelIsNamedAsSuch) {
  Bench b;
  b.recording("a.wav");
  fs::path speaker = b.path() / "speaker.svf";
  auto g = b.run(SVFGEN, {"diarizer", speaker.string()});
  ASSERT_EQ(g.status, 0) << g.err;
  // Transcribing and timing start their recognizer the same way.
  for (std::vector<std::string> args : {std::vector<std::string>{"-m", speaker.string(), "a.wav"},
                                        std::vector<std::string>{"bench", "-m", speaker.string(), "a.wav"}}) {
    auto r = b.run(SORVAT_CLI, args, b.in);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.err, "sorvat-cli: " + speaker.string() + ": a speaker model, not a speech model\n") << args[0];
  }
}

TEST(Transcribe, AnOutputThatNamesAnInputIsRefused) {
  Bench b;
  fs::path a = b.recording("a.wav");
  std::string before = b.read(a);
  auto r = b.cli_in({"a.wav", "-o", "./a.wav"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "sorvat-cli: ./a.wav is one of the files to transcribe: -o names where the transcript goes\n");
  EXPECT_EQ(b.read(a), before);
}

TEST(Transcribe, OneFileGoesToStandardOutput) {
  if (!can_transcribe()) GTEST_SKIP() << "this engine has no long-form transcription";
  Bench b;
  b.recording("a.wav");
  auto r = b.cli_in({"a.wav"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");  // no terminal: no progress, and no line naming a file
  EXPECT_FALSE(r.out.empty());
#if HAVE_BURSTS
  bursts::Take take = bursts::render(bursts::speech(5, 0.4, 0.6, 1), 1);
  for (int w : take.words) EXPECT_NE(r.out.find(bursts::word(w)), std::string::npos) << r.out;
#endif
}

TEST(Transcribe, SeveralFilesBesideTheirInputsAndIntoAnOutputFolder) {
  if (!can_transcribe()) GTEST_SKIP() << "this engine has no long-form transcription";
  Bench b;
  b.recording("a.wav", 1);
  b.recording("b.wav", 2);
  b.write(b.in / "notes.txt", "not a recording\n");
  b.write(b.in / "a.txt", "taken");
  auto r = b.cli_in({"a.wav", "missing.wav", "b.wav", "notes.txt"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(b.read(b.in / "a.txt"), "taken");
  ASSERT_TRUE(fs::exists(b.in / "a 2.txt"));
  ASSERT_TRUE(fs::exists(b.in / "b.txt"));
  EXPECT_FALSE(fs::exists(b.in / "notes 2.txt"));
  EXPECT_NE(r.err.find("a.wav: a 2.txt\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("b.wav: b.txt\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("sorvat-cli: missing.wav: File not found"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("sorvat-cli: notes.txt: "), std::string::npos) << r.err;

  // The same transcript whichever way it is placed; -q names no file.
  auto to_stdout = b.cli_in({"a.wav"});
  EXPECT_EQ(b.read(b.in / "a 2.txt"), to_stdout.out);

  r = b.cli_in({"-q", "a.wav", "b.wav", "-o", "out"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(b.read(b.in / "out" / "a.txt"), to_stdout.out);
  EXPECT_TRUE(fs::exists(b.in / "out" / "b.txt"));

  r = b.cli_in({"-q", "a.wav", "-o", "one/"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(fs::exists(b.in / "one" / "a.txt"));

  // -o FILE: the chosen format whatever its extension, replacing the file.
  b.write(b.in / "out.srt", std::string(100000, 'x'));
  r = b.cli_in({"a.wav", "-o", "out.srt"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "a.wav: out.srt\n");
  EXPECT_EQ(b.read(b.in / "out.srt"), to_stdout.out);
  for (const auto &entry : fs::directory_iterator(b.in))
    EXPECT_EQ(entry.path().filename().string().find(".out.srt."), std::string::npos) << "temporary file left";
}

TEST(Transcribe, AFailedWriteLeavesTheOldTranscript) {
  if (!can_transcribe()) GTEST_SKIP() << "this engine has no long-form transcription";
  Bench b;
  b.recording("a.wav", 3, 36);
  b.write(b.in / "t.txt", "the old transcript");
  // Files end at 512 bytes: room for the failure line, not for the JSON
  // transcript, whose write fails with EFBIG.
  std::string command = "trap '' XFSZ; ulimit -f 1; exec " + clitest::quoted(SORVAT_CLI) + " -m " +
                        clitest::quoted(b.model.string()) + " --json a.wav -o t.txt";
  auto r = b.run("/bin/sh", {"-c", command}, b.in);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "sorvat-cli: a.wav: couldn't write t.txt: File too large\n");
  EXPECT_EQ(b.read(b.in / "t.txt"), "the old transcript");
  for (const auto &entry : fs::directory_iterator(b.in))
    EXPECT_EQ(entry.path().filename().string().find(".t.txt."), std::string::npos) << "temporary file left";
}

TEST(Transcribe, ProgressOnlyOnATerminal) {
  if (!can_transcribe()) GTEST_SKIP() << "this engine has no long-form transcription";
  Bench b;
  b.recording("a.wav");
  auto padded = [](const std::string &text) { return "\r" + text + std::string(79 - text.size(), ' '); };
  const std::string clear = "\r" + std::string(79, ' ') + "\r";
  auto r = b.run(SORVAT_CLI, {"-m", b.model.string(), "a.wav", "-o", "t.txt"}, b.in, {}, true);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find(padded("a.wav: reading the audio")), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(padded("a.wav: transcribing 100%")), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(clear + "a.wav: t.txt"), std::string::npos) << r.out;

  r = b.run(SORVAT_CLI, {"-m", b.model.string(), "-q", "a.wav", "-o", "t.txt"}, b.in, {}, true);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  r = b.cli_in({"a.wav", "-o", "t.txt"});
  EXPECT_EQ(r.err.find('\r'), std::string::npos);
}

TEST(Transcribe, JsonWithChunks) {
  if (!can_transcribe()) GTEST_SKIP() << "this engine has no long-form transcription";
  Bench b;
  // Long enough for two chunks.
  b.recording("talk.wav", 3, 36);
  auto r = b.cli_in({"-q", "-f", "JSON", "talk.wav"});
  ASSERT_EQ(r.status, 0) << r.err;
  nlohmann::json doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["format"], "sorvat/1");
  EXPECT_EQ(doc["file"], "talk.wav");
  EXPECT_FALSE(doc.contains("speakers"));
  EXPECT_FALSE(doc.contains("diarizer"));
  ASSERT_TRUE(doc.contains("chunks"));
  ASSERT_FALSE(doc["chunks"].empty());
  EXPECT_TRUE(doc["chunks"].back()["gap"].is_null());
  uint64_t words = 0;
  for (const auto &s : doc["segments"]) words += s["words"].size();
  uint64_t first = 0;
  for (const auto &c : doc["chunks"]) {
    EXPECT_EQ(c["first_word"], first);
    first += c["words"].get<uint64_t>();
  }
  EXPECT_EQ(first, words);
#if HAVE_BURSTS
  // After a deliberate change of the format, CLI_TEST_REGENERATE=1 writes
  // the new expectation (check it by eye before committing).
  if (std::getenv("CLI_TEST_REGENERATE")) std::ofstream(CLI_TEST_DATA "/talk.json", std::ios::binary) << r.out;
  std::ifstream expected_file(CLI_TEST_DATA "/talk.json", std::ios::binary);
  std::string expected((std::istreambuf_iterator<char>(expected_file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(r.out, expected);
#endif
}

TEST(Transcribe, SpeakersWithTheDesignedDiarizer) {
  if (!can_transcribe() || !SORVAT_HAVE_DIARIZER) GTEST_SKIP() << "this engine tells no speakers apart";
  Bench b;
  fs::path diarizer = b.path() / "two.svf";
  auto g = b.run(SVFGEN, {"two-speaker", diarizer.string()});
  if (g.status != 0) GTEST_SKIP() << "no designed two-speaker diarizer in this svfgen";
  g = b.run(SVFGEN, {"two-voices", (b.in / "voices.wav").string()});
  ASSERT_EQ(g.status, 0) << g.err;
  auto r = b.cli_in({"-q", "--json", "--diarizer", diarizer.string(), "voices.wav"});
  ASSERT_EQ(r.status, 0) << r.err;
  nlohmann::json doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["diarizer"], "svfgen-two-speaker");
  ASSERT_TRUE(doc.contains("speakers"));
  for (const auto &s : doc["speakers"]) EXPECT_EQ(s["name"], "Speaker " + std::to_string(s["id"].get<int>()));
  for (const auto &s : doc["segments"]) EXPECT_TRUE(s.contains("speaker")) << s.dump();
}

}  // namespace
