// The command line as a user meets it: usage, version, and every fault of
// the arguments, word for word, with its exit status.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "run_program.h"

namespace {

using clitest::Home;
using clitest::Ran;
namespace fs = std::filesystem;

const std::string kUsage =
    "usage: sorvat-cli [options] FILE...        transcribe\n"
    "       sorvat-cli bench [options] PATH...  time a transcription\n"
    "       sorvat-cli models                   list the models, here and in use\n"
    "       sorvat-cli download [--cpu] [--to DIR] MODEL\n"
    "                                           download a model\n"
    "FILE is audio or video; one goes to stdout, several each beside its file.\n"
    "PATH is a file or a folder of them.\n"
    "\n"
    "  -m, --model MODEL   name (see sorvat-cli models) or .svf file\n"
    "                      (default: the app's)\n"
    "  -f, --format F      txt, md, srt, vtt or json (txt); or --txt, --md, ...\n"
    "      --times         each sentence's start time, in txt and md\n"
    "      --speakers      who said what: each turn named, Speaker 1 and on\n"
    "      --diarizer FILE the diarizer's .svf for --speakers (and says it)\n"
    "  -o, --output PATH   write to PATH; with several files, into folder PATH\n"
    "  -t, --threads N     threads (default: one per core)\n"
    "      --cpu           on a Mac, the CPU instead of the Neural Engine; with\n"
    "                      download, the model for any CPU\n"
    "      --to DIR        with download, into DIR, apart from the app's models\n"
    "                      (which the app may delete)\n"
    "  -q, --quiet         no progress\n"
    "\n"
    "bench takes -m, -t, -q, --cpu and:\n"
    "      --json          results as JSON, with each transcript's SHA-256\n"
    "      --ref DIR       score each against DIR/NAME.txt (word error rate and\n"
    "                      character edits)\n";

struct Case {
  std::vector<std::string> args;
  int status;
  std::string out, err;
};

// Runs each case's arguments and compares all that the tool said.
void expect_each(const std::vector<Case> &cases, const std::function<Ran(const std::vector<std::string> &)> &run) {
  for (const Case &c : cases) {
    std::string shown;
    for (const auto &a : c.args) shown += "[" + a + "] ";
    SCOPED_TRACE(shown);
    Ran r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// Without a model anywhere, arguments that parse reach the model choice and
// stop there: its text shows that parsing let them through.
const std::string kNoModel =
    "sorvat-cli: no model yet: choose one in the app, or sorvat-cli download parakeet-tdt-0.6b-v2\n";

TEST(CommandLine, UsageVersionAndEveryFault) {
  const std::vector<Case> cases = {
      {{}, 0, kUsage, ""},
      {{"-h"}, 0, kUsage, ""},
      {{"help"}, 0, kUsage, ""},
      {{"--help"}, 0, kUsage, ""},
      {{"-h", "a.wav", "--bogus"}, 0, kUsage, ""},
      {{"--version"}, 0, "sorvat-cli 0.9.8\n", ""},
      {{"a.wav", "-h"}, 1, "", "sorvat-cli: no option -h\n" + kUsage + "\n"},
      {{"a.wav", "--version"}, 1, "", "sorvat-cli: no option --version\n" + kUsage + "\n"},
      {{"a.wav", "--"}, 1, "", "sorvat-cli: no option --\n" + kUsage + "\n"},
      {{"--model=x", "a.wav"}, 1, "", "sorvat-cli: no option --model=x\n" + kUsage + "\n"},
      {{"--ref", "refs", "a.wav"}, 1, "", "sorvat-cli: no option --ref\n" + kUsage + "\n"},
      {{"a.wav", "-o"}, 1, "", "sorvat-cli: -o needs a value\n"},
      {{"a.wav", "--output"}, 1, "", "sorvat-cli: --output needs a value\n"},
      {{"a.wav", "-m"}, 1, "", "sorvat-cli: -m needs a value\n"},
      {{"a.wav", "--format"}, 1, "", "sorvat-cli: --format needs a value\n"},
      {{"a.wav", "--diarizer"}, 1, "", "sorvat-cli: --diarizer needs a value\n"},
      {{"a.wav", "-t"}, 1, "", "sorvat-cli: -t needs a value\n"},
      {{"-t", "4x", "a.wav"}, 1, "", "sorvat-cli: -t needs a number\n"},
      {{"--threads", " 4", "a.wav"}, 1, "", "sorvat-cli: --threads needs a number\n"},
      {{"-t", "2147483648", "a.wav"}, 1, "", "sorvat-cli: -t needs a number\n"},
      {{"-t", "-2147483649", "a.wav"}, 1, "", "sorvat-cli: -t needs a number\n"},
      {{"-t", "+", "a.wav"}, 1, "", "sorvat-cli: -t needs a number\n"},
      {{"-t", "+8", "a.wav"}, 1, "", kNoModel},
      {{"-t", "-1", "a.wav"}, 1, "", kNoModel},
      {{"-t", "-2147483648", "a.wav"}, 1, "", kNoModel},
      {{"-"}, 1, "", "sorvat-cli: reads files, not standard input\n"},
      {{"a.wav", "-", "-x"}, 1, "", "sorvat-cli: reads files, not standard input\n"},
      // The first fault ends parsing; a later one is never seen.
      {{"-x", "-"}, 1, "", "sorvat-cli: no option -x\n" + kUsage + "\n"},
      {{"-f", "doc", "a.wav"}, 1, "", "sorvat-cli: no format doc: txt, md, srt, vtt or json\n"},
      {{"-f", "DOC"}, 1, "", "sorvat-cli: no format doc: txt, md, srt, vtt or json\n"},
      // Unicode lower-casing, not only ASCII.
      {{"-f", "ÉCRIT", "a.wav"}, 1, "", "sorvat-cli: no format écrit: txt, md, srt, vtt or json\n"},
      {{"-f", "JSON", "a.wav"}, 1, "", kNoModel},
      {{"--json", "--txt", "a.wav"}, 1, "", kNoModel},
      {{"-q"}, 1, "", "sorvat-cli: no files given\n" + kUsage + "\n"},
      {{"bench"}, 1, "", "sorvat-cli: no files given\n" + kUsage + "\n"},
      {{"bench", "-x"}, 1, "", "sorvat-cli: no option -x\n" + kUsage + "\n"},
      {{"bench", "--ref"}, 1, "", "sorvat-cli: --ref needs a value\n"},
      // A value may begin with "-"; an empty argument and "help" later on are files.
      {{"-o", "-x", "a.wav"}, 1, "", kNoModel},
      {{""}, 1, "", kNoModel},
      {{"a.wav", "help"}, 1, "", kNoModel},
  };
  Home home;
  expect_each(cases, [&](const std::vector<std::string> &args) { return home.cli(args); });
}

// A home with a speech model, a speaker model, a recording and odd
// neighbours in its folder "in", where the tool runs.
struct Odd : Home {
  fs::path in = path() / "in";
  Odd() {
    fs::create_directories(in / "folder");
    for (auto [kind, file] : {std::pair{"bursts", "b.svf"}, {"diarizer", "d.svf"}, {"chirp", "talk.wav"}}) {
      auto r = run(SVFGEN, {kind, (in / file).string()});
      EXPECT_EQ(r.status, 0) << kind << ": " << r.err;
    }
    fs::create_hard_link(in / "b.svf", in / "hard.svf");
    fs::create_symlink("d.svf", in / "link.svf");
    fs::copy_file(in / "talk.wav", in / "bad\xff.wav");
    EXPECT_EQ(::mkfifo((in / "ff").c_str(), 0600), 0);
    write(in / "damaged.svf", "not a model at all");
  }
  Ran tool(const std::vector<std::string> &args, const std::vector<std::pair<std::string, std::string>> &env = {}) const {
    return run(SORVAT_CLI, args, in, env);
  }
  Ran shell(const std::string &command) const { return run("/bin/sh", {"-c", command}, in); }
};

// Files the run reads are never written over, whatever name -o gives them;
// a speaker model that is no file fails at once, before the speech model
// loads (a FIFO would hang the open); names that are not UTF-8 are files
// like any other, shown repaired.
TEST(CommandLine, OddFilesAndArguments) {
  Odd odd;
  const std::string model = odd.read(odd.in / "b.svf"), speaker = odd.read(odd.in / "d.svf");
  const std::string refused = " -o names where the transcript goes\n";
  const std::string fffd = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {{"-m", "b.svf", "-o", "b.svf", "talk.wav"}, 1, "", "sorvat-cli: b.svf is the speech model:" + refused},
      {{"-m", "b.svf", "-o", "./hard.svf", "talk.wav"}, 1, "", "sorvat-cli: ./hard.svf is the speech model:" + refused},
      {{"-m", "b.svf", "--diarizer", "d.svf", "-o", "link.svf", "talk.wav"}, 1, "",
       "sorvat-cli: link.svf is the speaker model:" + refused},
      {{"-m", "b.svf", "--diarizer", "ff", "talk.wav"}, 1, "", "sorvat-cli: ff: a FIFO, not a file\n"},
      {{"-m", "damaged.svf", "--diarizer", "ff", "talk.wav"}, 1, "", "sorvat-cli: ff: a FIFO, not a file\n"},
      {{"-m", "b.svf", "--diarizer", "/dev/zero", "talk.wav"}, 1, "", "sorvat-cli: /dev/zero: a device, not a file\n"},
      {{"-m", "b.svf", "--diarizer", "folder", "talk.wav"}, 1, "", "sorvat-cli: folder: a folder, not a file\n"},
      {{"-m", "b.svf", "--diarizer", "gone.svf", "talk.wav"}, 1, "",
       "sorvat-cli: gone.svf: No such file or directory\n"},
      {{"-m", "b.svf", "talk.wav", "bad\xff.wav", "gone\xff.wav"}, 1, "",
       "talk.wav: talk.txt\nbad" + fffd + ".wav: bad" + fffd + ".txt\nsorvat-cli: gone" + fffd +
           ".wav: File not found\n"},
  };
  expect_each(cases, [&](const std::vector<std::string> &args) { return odd.tool(args); });
  EXPECT_EQ(odd.read(odd.in / "b.svf"), model);
  EXPECT_EQ(odd.read(odd.in / "d.svf"), speaker);
  EXPECT_EQ(odd.read(odd.in / ("bad" + fffd + ".txt")), odd.read(odd.in / "talk.txt"));
}

// Every thread count, from -t or from SORVAT_THREADS, follows one rule: more
// than the processors is that many (no worker and scratch for each of
// 100000 threads), and a value that is not a number leaves the default.
TEST(CommandLine, ThreadCountsAboveTheProcessors) {
  Odd odd;
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  const int cpus = CPU_COUNT(&set);
  struct Threads {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    int most;
  } cases[] = {
      {{"-t", "100000"}, {}, cpus},
      {{"--threads", "1000"}, {}, std::min(cpus, 1000)},
      {{}, {{"SORVAT_THREADS", "100000"}}, cpus},
      {{}, {{"SORVAT_THREADS", "99999999999"}}, cpus},
      {{}, {{"SORVAT_THREADS", "abc"}}, cpus},
      {{"-t", "1"}, {{"SORVAT_THREADS", "100000"}}, 1},
  };
  for (const Threads &c : cases) {
    std::vector<std::string> args = {"bench", "-q", "-m", "b.svf", "talk.wav"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(args[5 % args.size()] + (c.env.empty() ? "" : " " + c.env[0].second));
    auto r = odd.tool(args, c.env);
    ASSERT_EQ(r.status, 0) << r.err;
    size_t at = r.out.find("\nthreads  ");
    ASSERT_NE(at, std::string::npos) << r.out;
    int threads = std::atoi(r.out.c_str() + at + 10);
    EXPECT_GE(threads, 1);
    EXPECT_LE(threads, c.most);
  }
}

// Results that can't be written are a failure with the reason, in every
// action that writes them: a full disk, a closed standard output.
TEST(CommandLine, ResultsThatCantBeWrittenFail) {
  Odd odd;
  const std::string tool = clitest::quoted(SORVAT_CLI);
  const std::string full = "No space left on device", closed = "Bad file descriptor";
  struct Written {
    std::string command, err;
  } cases[] = {
      {tool + " bench -m b.svf talk.wav >/dev/full", "sorvat-cli: couldn't write to standard output: " + full},
      {tool + " bench --json -m b.svf talk.wav >/dev/full", "sorvat-cli: couldn't write to standard output: " + full},
      {tool + " bench -m b.svf talk.wav >&-", "sorvat-cli: couldn't write to standard output: " + closed},
      {tool + " bench --json -m b.svf talk.wav >&-", "sorvat-cli: couldn't write to standard output: " + closed},
      {tool + " -m b.svf talk.wav >/dev/full", "sorvat-cli: talk.wav: " + full},
      {tool + " -m b.svf talk.wav >&-", "sorvat-cli: talk.wav: " + closed},
      {tool + " --version >/dev/full", "sorvat-cli: couldn't write to standard output: " + full},
  };
  for (const Written &c : cases) {
    SCOPED_TRACE(c.command);
    auto r = odd.shell(c.command);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err + "\n");
  }
}

TEST(CommandLine, UsageToAClosedOutputIsAFailureNotASignal) {
  Home home;
  auto r = home.run("/bin/sh", {"-c", clitest::quoted(SORVAT_CLI) + " --help >&-; echo $?"});
  EXPECT_EQ(r.out, "1\n");
}

}  // namespace

namespace {

TEST(CommandLine, QuotedArgumentsCannotDriveTheTerminal) {
  clitest::Home home;
  auto r = home.cli({"-m", "\x1b[2J\xc2\x9b", "a.wav"});
  EXPECT_EQ(r.err, "sorvat-cli: no model \\x1b[2J\\u009b (sorvat-cli models shows the list)\n");
}

}  // namespace
