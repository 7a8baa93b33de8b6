// `sorvat-cli bench` as a user runs it: the folder walk and its order, the
// rows and totals, a failing file in the middle, scoring with --ref and the
// JSON report's key order.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "run_program.h"
#include "speech_io.h"
#include "bursts.h"

namespace {

using clitest::Home;
using clitest::Ran;
namespace fs = std::filesystem;

struct Folder : Home {
  fs::path model, in;
  Folder() : in(path() / "in") {
    fs::create_directories(in / "sub");
    model = path() / "model.svf";
    auto r = run(SVFGEN, {"bursts", model.string()});
    EXPECT_EQ(r.status, 0) << r.err;
  }
  void recording(const fs::path &p, uint32_t seed) const {
    bursts::Take take = bursts::render(bursts::speech(4, 0.4, 0.6, seed), seed);
    EXPECT_TRUE(svt::write_wav_f32(p.string(), take.samples));
  }
  // The folder "refs" holding each (name, text) as name.txt.
  fs::path references(const std::vector<std::pair<std::string, std::string>> &texts) const {
    fs::path refs = path() / "refs";
    fs::create_directories(refs);
    for (const auto &[name, text] : texts) write(refs / (name + ".txt"), text);
    return refs;
  }
  // The transcript as text: the reference that matches word for word.
  std::string transcript(const fs::path &recording) const {
    Ran text = run(SORVAT_CLI, {"-m", model.string(), "-q", recording.string()}, path());
    EXPECT_EQ(text.status, 0) << text.err;
    return text.out;
  }
  Ran bench(std::vector<std::string> args) const {
    args.insert(args.begin(), {"bench", "-m", model.string()});
    return run(SORVAT_CLI, args, path());
  }
};

std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    out.push_back(text.substr(start, end - start));
  return out;
}

TEST(Bench, FolderOrderRowsTotalsAndAFailure) {
  Folder f;
  f.recording(f.in / "b.wav", 1);
  f.recording(f.in / "a.MP3", 2);  // WAV content: decoding goes by content
  f.write(f.in / "ab.Wav", "not audio at all");
  f.write(f.in / "notes.txt", "ignored");
  f.recording(f.in / "sub" / "c.wav", 3);
  Ran r = f.bench({f.in.string()});
  EXPECT_EQ(r.status, 1) << r.err;
  auto out = lines(r.out);
  ASSERT_EQ(out.size(), 6u + 3u) << r.out;
  EXPECT_EQ(out[0], "sorvat-cli 0.9.8");
  EXPECT_EQ(out[5].rfind("threads  ", 0), 0u);
  const std::regex row(R"(\s*\d+:\d\d  \s*\d+\.\d\d s  \s*\d+\.\dx  (.*))");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(out[6], m, row)) << out[6];
  EXPECT_EQ(m[1], "a.MP3");
  ASSERT_TRUE(std::regex_match(out[7], m, row)) << out[7];
  EXPECT_EQ(m[1], "b.wav");
  ASSERT_TRUE(std::regex_match(out[8], m, row)) << out[8];
  EXPECT_EQ(m[1], "all 2 files");
  EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
  EXPECT_EQ(r.err.rfind("sorvat-cli: ab.Wav: ", 0), 0u) << r.err;

  Ran empty = f.bench({(f.in / "sub" / "..." ).string()});
  EXPECT_EQ(empty.status, 1);
  fs::create_directories(f.in / "none");
  empty = f.bench({(f.in / "none").string()});
  EXPECT_EQ(empty.err, "sorvat-cli: no audio or video in " + (f.in / "none").string() + "\n");
}

// A reference that is a folder, a FIFO, a link to an endless device or a
// huge file is no reference: never a crash, a hang or a machine's memory.
TEST(Bench, ReferencesThatAreNotFilesAreMissing) {
  Folder f;
  const char *names[] = {"folder", "fifo", "zero", "huge"};
  for (const char *name : names) f.recording(f.in / (std::string(name) + ".wav"), 1);
  fs::path refs = f.path() / "refs";
  fs::create_directories(refs / "folder.txt");
  ASSERT_EQ(::mkfifo((refs / "fifo.txt").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", refs / "zero.txt");
  f.write(refs / "huge.txt", "");
  fs::resize_file(refs / "huge.txt", uint64_t(100) << 20);  // sparse
  Ran r = f.bench({"--ref", refs.string(), f.in.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  auto out = lines(r.out);
  ASSERT_EQ(out.size(), 6u + 4u + 1u) << r.out;
  for (size_t i = 0; i < 4; i++) EXPECT_TRUE(out[6 + i].ends_with("  no reference")) << out[6 + i];
}

// A reference folder that cannot be read fails the command before any
// timing: a typo must not pass for a run where nothing had a reference.
TEST(Bench, AReferenceFolderThatCannotBeReadFailsTheCommand) {
  Folder f;
  f.recording(f.in / "a.wav", 1);
  f.write(f.path() / "plain.txt", "a file, not a folder");
  struct Case {
    std::string ref, reason;
  } cases[] = {
      {"/no/such", "No such file or directory"},
      {(f.path() / "plain.txt").string(), "Not a directory"},
  };
  for (const Case &c : cases) {
    for (bool json : {false, true}) {
      std::vector<std::string> args = {"--ref", c.ref, f.in.string()};
      if (json) args.insert(args.begin(), "--json");
      Ran r = f.bench(args);
      EXPECT_EQ(r.status, 1) << c.ref;
      EXPECT_EQ(r.out, "") << c.ref;
      EXPECT_EQ(r.err, "sorvat-cli: couldn't read " + c.ref + ": " + c.reason + "\n") << c.ref;
    }
  }
}

TEST(Bench, ReferencesAndJsonReport) {
  Folder f;
  f.recording(f.in / "a.wav", 1);
  f.recording(f.in / "b.wav", 2);
  f.recording(f.in / "c.wav", 3);
  fs::path refs = f.references({{"a", f.transcript(f.in / "a.wav")}, {"b", "something else entirely"}});

  Ran r = f.bench({"--ref", refs.string(), f.in.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  auto out = lines(r.out);
  ASSERT_EQ(out.size(), 6u + 4u + 1u) << r.out;
  EXPECT_TRUE(out[6].ends_with("  a.wav  identical")) << out[6];
  EXPECT_NE(out[7].find("  b.wav  WER "), std::string::npos) << out[7];
  EXPECT_TRUE(out[8].ends_with("  c.wav  no reference")) << out[8];
  EXPECT_EQ(out[10].rfind("1 of 2 transcripts identical to their references; WER ", 0), 0u) << out[10];

  Ran j = f.bench({"--json", "--ref", refs.string(), f.in.string()});
  ASSERT_EQ(j.status, 0) << j.err;
  auto doc = nlohmann::ordered_json::parse(j.out);
  std::vector<std::string> keys;
  for (auto &[k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"audio_seconds", "backend", "compiler", "encoder", "files", "model",
                                            "reference", "seconds", "sorvat_cli", "threads", "x_real_time"}));
  ASSERT_EQ(doc["files"].size(), 3u);
  EXPECT_TRUE(doc["files"][2]["reference"].is_null());
  EXPECT_EQ(doc["files"][0]["reference"]["identical"], true);
  EXPECT_EQ(doc["reference"]["files"], 2);
  EXPECT_EQ(doc["files"][0]["transcript_sha256"].get<std::string>().size(), 64u);
  EXPECT_EQ(j.out.rfind("{\n  \"audio_seconds\": ", 0), 0u) << j.out;

  // The digest does not depend on the thread count.
  Ran one = f.bench({"--json", "-t", "1", (f.in / "a.wav").string()});
  Ran three = f.bench({"--json", "-t", "3", (f.in / "a.wav").string()});
  auto d1 = nlohmann::json::parse(one.out), d3 = nlohmann::json::parse(three.out);
  EXPECT_EQ(d1["files"][0]["transcript_sha256"], doc["files"][0]["transcript_sha256"]);
  EXPECT_EQ(d3["files"][0]["transcript_sha256"], doc["files"][0]["transcript_sha256"]);

  // Nor on the kernel backend: every table gives the same transcript.
  size_t backends = 0;
  for (const char *kernels : {"ref", "neon", "neon-dp", "avx2", "avx-vnni", "avx512-vnni"}) {
    Ran k = f.run(SORVAT_CLI, {"bench", "-m", f.model.string(), "--json", "-t", "2", (f.in / "a.wav").string()},
                  f.path(), {{"SORVAT_KERNELS", kernels}});
    if (k.status != 0 && k.err.find("SORVAT_KERNELS=") != std::string::npos) continue;  // not on this CPU
    ASSERT_EQ(k.status, 0) << kernels << ": " << k.err;
    auto dk = nlohmann::json::parse(k.out);
    EXPECT_EQ(dk["files"][0]["transcript_sha256"], doc["files"][0]["transcript_sha256"]) << kernels;
    ++backends;
  }
  EXPECT_GE(backends, 2u);
}

// A reference without a word (empty, or punctuation only) has no word error
// rate: each such file says so and stays out of the totals. A reference that
// is not UTF-8 says so instead of passing for a missing one.
TEST(Bench, ReferencesWithoutWordsOrNotText) {
  Folder f;
  for (const char *name : {"a", "b", "c", "d", "e"}) f.recording(f.in / (std::string(name) + ".wav"), 1);
  fs::path refs = f.references({{"a", ""},
                                 {"b", " \xE2\x80\x94 ... !?\n"},
                                 {"c", "caf\xE9 au lait"},
                                 {"d", f.transcript(f.in / "d.wav")},
                                 {"e", "something else entirely"}});

  Ran r = f.bench({"--ref", refs.string(), f.in.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  auto out = lines(r.out);
  ASSERT_EQ(out.size(), 6u + 5u + 2u) << r.out;
  const std::regex no_words(R"(.*  [ab]\.wav  no words in the reference, \d+ character edits)");
  EXPECT_TRUE(std::regex_match(out[6], no_words)) << out[6];
  EXPECT_TRUE(std::regex_match(out[7], no_words)) << out[7];
  EXPECT_TRUE(out[8].ends_with("  c.wav  no reference: not UTF-8 text")) << out[8];
  EXPECT_TRUE(out[9].ends_with("  d.wav  identical")) << out[9];
  EXPECT_NE(out[10].find("  e.wav  WER "), std::string::npos) << out[10];
  EXPECT_EQ(out[12].rfind("1 of 2 transcripts identical to their references; WER ", 0), 0u) << out[12];

  Ran j = f.bench({"--json", "--ref", refs.string(), f.in.string()});
  ASSERT_EQ(j.status, 0) << j.err;
  auto doc = nlohmann::json::parse(j.out);
  const auto &files = doc["files"];
  ASSERT_EQ(files.size(), 5u);
  for (int i : {0, 1}) {
    EXPECT_TRUE(files[i]["reference"]["wer"].is_null()) << files[i];
    EXPECT_EQ(files[i]["reference"]["words"], 0) << files[i];
    EXPECT_GT(files[i]["reference"]["word_errors"].get<int>(), 0) << files[i];
  }
  EXPECT_TRUE(files[2]["reference"].is_null());
  EXPECT_EQ(doc["reference"]["files"], 2);
  EXPECT_EQ(doc["reference"]["identical"], 1);
  EXPECT_EQ(doc["reference"]["words"],
            files[3]["reference"]["words"].get<int>() + files[4]["reference"]["words"].get<int>());
  EXPECT_EQ(doc["reference"]["word_errors"], files[4]["reference"]["word_errors"]);
}

}  // namespace
