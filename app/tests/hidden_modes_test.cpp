// The program's modes without a window, run as the user runs them: standard
// output, standard error and the exit status, word for word.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "app/records/page_json.h"
#include "library/strings.h"
#include "media_files.h"
#include "temp_folder.h"
#include "sorvat_text.h"

namespace sorvat::app {
namespace {

namespace fs = std::filesystem;

// SORVAT_BIN_DIR is defined at build time as the folder holding the build's programs (sorvat,
// svfgen).
const std::string BIN = SORVAT_BIN_DIR;

struct ProgramRun {
  // Stays -1 when the program could not be started or was ended by a signal; otherwise it is the
  // exit code.
  int status = -1;
  std::string out, err;
};

// A missing file reads as the empty string, so a run that wrote nothing compares equal to "".
std::string slurp(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs a program of the build with its arguments and the environment given
// (nothing else of ours leaks in, so SORVAT_MODEL and HOME are as the test says).
ProgramRun run(const TempFolder &t, const std::string &program, const std::vector<std::string> &args,
        const std::vector<std::string> &env) {
  std::string exe = BIN + "/" + program;
  std::vector<char *> argv{exe.data()};
  std::vector<std::string> a = args, e = env;
  for (auto &s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<char *> envp;
  for (auto &s : e) envp.push_back(s.data());
  envp.push_back(nullptr);
  fs::path out = t.path() / "stdout", err = t.path() / "stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input is empty, so no mode can wait on input from the test.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid;
  ProgramRun r;
  if (posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0) {
    int status;
    waitpid(pid, &status, 0);
    // A signal is reported as -1, the same as a failed start, so the tests can tell neither apart
    // from the status alone.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

class HiddenModes : public ::testing::Test {
 protected:
  // The model files and the 3-second chirp are made once and shared by every test in the suite;
  // models_ is freed in TearDownTestSuite.
  static void SetUpTestSuite() {
    models_ = new TempFolder;
    ProgramRun a = run(*models_, "svfgen", {"tiny", (models_->path() / "tiny.svf").string()}, {});
    ProgramRun b = run(*models_, "svfgen", {"diarizer", (models_->path() / "diar.svf").string()}, {});
    ProgramRun c = run(*models_, "svfgen", {"chirp", (models_->path() / "chirp.wav").string(), "3"}, {});
    ASSERT_EQ(a.status + b.status + c.status, 0);
  }
  static void TearDownTestSuite() { delete models_; }
  fs::path model(const char *name) const { return models_->path() / name; }
  // Each test gets its own empty HOME and XDG_DATA_HOME under home_, so no user settings or models
  // reach the program; SORVAT_THREADS=2 is what the summary's "2 threads" checks.
  std::vector<std::string> env(std::vector<std::string> more = {}) const {
    more.push_back("HOME=" + home_.path().string());
    more.push_back("XDG_DATA_HOME=" + (home_.path() / "data").string());
    more.push_back("SORVAT_THREADS=2");
    return more;
  }
  // stdout and stderr land in work_, which is this test's own folder, and each run truncates them.
  ProgramRun sorvat(const std::vector<std::string> &args, std::vector<std::string> extra_env = {}) {
    return run(work_, "sorvat", args, env(std::move(extra_env)));
  }
  static TempFolder *models_;
  TempFolder home_, work_;
};
TempFolder *HiddenModes::models_ = nullptr;

TEST_F(HiddenModes, TranscribeRefusals) {
  std::string wav = model("chirp.wav").string(), tiny = model("tiny.svf").string();
  // A case is the arguments, extra environment and the exact text expected on standard error;
  // every case must exit 1 and print nothing on standard output.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string err;
  } cases[] = {
      {{"--transcribe"}, {}, "sorvat: --transcribe FILE [--model SVF] [--json]\n"},
      {{"--transcribe", wav, "--model"}, {}, "sorvat: --model needs a path\n"},
      {{"--transcribe", wav}, {}, "sorvat: --model SVF, or SORVAT_MODEL\n"},
      {{"--transcribe", wav, "--json"}, {"SORVAT_MODEL=\xff"}, "sorvat: --model SVF, or SORVAT_MODEL\n"},
      // Decoding comes before loading the model.
      {{"--transcribe", "/nonexistent.wav", "--model", "/nonexistent.svf"}, {},
       "sorvat: " + tr("decode.not_found") + "\n"},
      // "--json" right after the mode is the file.
      {{"--transcribe", "--json", "--model", tiny}, {}, "sorvat: " + tr("decode.not_found") + "\n"},
      {{"--transcribe", wav, "--model", "/nonexistent.svf"}, {},
       "sorvat: /nonexistent.svf: No such file or directory\n"},
      {{"--transcribe", wav, "--model", model("diar.svf").string()}, {},
       "sorvat: " + model("diar.svf").string() + ": a speaker model, not a speech model\n"},
      {{"--transcribe", wav}, {"SORVAT_MODEL=/nonexistent.svf"},
       "sorvat: /nonexistent.svf: No such file or directory\n"},
  };
  for (const Case &c : cases) {
    ProgramRun r = sorvat(c.args, c.env);
    // Printing c.err names the case that failed.
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

// The same file is transcribed three ways: model by flag, model by SORVAT_MODEL, and with --json.
TEST_F(HiddenModes, TranscribeWritesSentencesThenTheSummary) {
  std::string wav = model("chirp.wav").string();
  ProgramRun text = sorvat({"--transcribe", wav, "--model", model("tiny.svf").string()});
  ASSERT_EQ(text.status, 0) << text.err;
  ProgramRun json = sorvat({"--transcribe", wav}, {"SORVAT_MODEL=" + model("tiny.svf").string()});
  ASSERT_EQ(json.status, 0) << json.err;
  ProgramRun flagged = sorvat({"--transcribe", wav, "--json", "--model", model("tiny.svf").string()});
  ASSERT_EQ(flagged.status, 0) << flagged.err;

  // The summary line holds the segment count, the audio length with three decimals (the 3-second
  // chirp gives 3.000), decode and transcribe times with three decimals, the model name, one field
  // without commas or parentheses with an optional parenthesised note, and the thread count.
  const std::regex summary(
      R"(1 segments, 3\.000 s of audio: decoded in \d+\.\d{3} s, transcribed in \d+\.\d{3} s \(svfgen-tiny, [^,()]+( \([^)]*\))?, 2 threads\)
)");
  EXPECT_TRUE(std::regex_match(text.err, summary)) << text.err;
  EXPECT_TRUE(std::regex_match(flagged.err, summary)) << flagged.err;
  // One sentence: its start in 10 columns, two spaces, its text.
  ASSERT_EQ(text.out.size() > 12, true) << text.out;
  // The start 0.00 is right-aligned in 10 columns and followed by two spaces, 12 characters in
  // all.
  EXPECT_EQ(text.out.substr(0, 12), "      0.00  ");
  // The sentence is what lies between the 12-character prefix and the final newline, hence size
  // minus 13.
  std::string sentence = text.out.substr(12, text.out.size() - 13);
  // The JSON mode writes the same sentence as one line of the page's form.
  EXPECT_EQ(json.out, text.out) << "SORVAT_MODEL without --json prints as --model does";
  ASSERT_EQ(flagged.out.back(), '\n');
  // The only newline is the last character, so the whole answer is a single line.
  EXPECT_EQ(flagged.out.find('\n'), flagged.out.size() - 1);
  // The expected segment spans 0.0 to 3.0, the chirp's whole length, with the text quoted as the
  // page's JSON quotes it.
  EXPECT_TRUE(flagged.out.starts_with("[{\"start\":0.0,\"end\":3.0,\"text\":" + text::json_quoted(sentence)))
      << flagged.out;
}

TEST_F(HiddenModes, FileNamesThatAreNotUtf8) {
  // The name holds a byte that is not valid UTF-8 by itself; the program must still open the file
  // and answer in JSON.
  fs::path latin = work_.path() / "caf\xe9 -x.wav";
  fs::copy_file(model("chirp.wav"), latin);
  ProgramRun r = sorvat({"--transcribe", latin.string(), "--model", model("tiny.svf").string(), "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("[{\"start\":0.0,")) << r.out;
}

TEST_F(HiddenModes, VideoRateInTheSummary) {
  // media_files::make returns an empty path when the video cannot be made, and the test is then
  // skipped.
  std::string video = media_files::make(work_.path().string(), "tone25.mp4",
                                        {"-f", "lavfi", "-i", "testsrc=rate=25:size=64x64:duration=1", "-f", "lavfi",
                                         "-i", "sine=frequency=440:duration=1", "-shortest", "-c:v", "mpeg4",
                                         "-c:a", "aac"});
  if (video.empty()) GTEST_SKIP() << "no ffmpeg to make a video";
  ProgramRun r = sorvat({"--transcribe", video, "--model", model("tiny.svf").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  // With a video stream the summary puts its frame rate after the audio length.
  EXPECT_NE(r.err.find(" s of audio, video at 25.000 fps: decoded in "), std::string::npos) << r.err;
}

TEST_F(HiddenModes, DownloadRefusals) {
  // A known name without DIR gets the usage text, while an unknown name is refused as no such
  // model whether or not DIR is given, so the name is checked first.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--download"}, "\nsorvat: --download NAME DIR\n"},
      {{"--download", "parakeet-tdt-0.6b-v2"}, "\nsorvat: --download NAME DIR\n"},
      {{"--download", "nemotron-3-diarization", "x"}, "\nsorvat: no such model\n"},
      {{"--download", "parakeet"}, "\nsorvat: no such model\n"},
  };
  for (const Case &c : cases) {
    ProgramRun r = sorvat(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(HiddenModes, DownloadWithNothingToFetch) {
  // Without a digest sidecar a file of the catalog's size counts as current:
  // a sparse one costs no disk.
  fs::path dir = work_.path() / "models";
  fs::create_directory(dir);
  { std::ofstream(dir / "parakeet-tdt-0.6b-v2.svf"); }
  // A sparse file of the catalog's exact size costs no disk space but counts as the current model.
  fs::resize_file(dir / "parakeet-tdt-0.6b-v2.svf", 624480196);
  // A fourth argument after NAME DIR is accepted and has no effect on the answer.
  ProgramRun r = sorvat({"--download", "parakeet-tdt-0.6b-v2", dir.string(), "ignored"});
  // Having nothing to fetch still ends with status 1 and a message only on standard error.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "\nsorvat: nothing to download\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(HiddenModes, OtherArgumentsNeverStartAHiddenMode) {
  // A later "--transcribe" or "--json" is no mode: the window application
  // starts (here it has no window to show).
  ProgramRun r = sorvat({"file.wav", "--transcribe", "--json"});
  // Only the status and an empty standard output are checked, which shows no hidden mode wrote its
  // answer.
  EXPECT_EQ(r.status, 101);
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace sorvat::app
