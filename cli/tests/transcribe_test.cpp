// Transcribing files as a user does: what reaches standard output, which
// files are written where, the failure lines, the progress line on a
// terminal and the JSON document with its chunks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "run_program.h"
#include "speech_io.h"
#include "bursts.h"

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
    auto r = run(SVFGEN, {"bursts", model.string()});
    EXPECT_EQ(r.status, 0) << r.err;
  }
  // A recording of known words (the designed recognizer's).
  fs::path recording(const std::string &name, uint32_t seed = 1, int words = 5) const {
    fs::path p = in / name;
    bursts::Take take = bursts::render(bursts::speech(words, 0.4, 0.6, seed), seed);
    EXPECT_TRUE(svt::write_wav_f32(p.string(), take.samples));
    return p;
  }
  Ran cli_in(const std::vector<std::string> &args) const {
    std::vector<std::string> all = {"-m", model.string()};
    all.insert(all.end(), args.begin(), args.end());
    return run(SORVAT_CLI, all, in);
  }
};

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
  Bench b;
  b.recording("a.wav");
  auto r = b.cli_in({"a.wav"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");  // no terminal: no progress, and no line naming a file
  EXPECT_FALSE(r.out.empty());
  bursts::Take take = bursts::render(bursts::speech(5, 0.4, 0.6, 1), 1);
  for (int w : take.words) EXPECT_NE(r.out.find(bursts::word(w)), std::string::npos) << r.out;
}

// A recording cut short: the words before the cut, and a warning naming
// the file, on standard error even without a terminal.
TEST(Transcribe, AFileCutShortIsTranscribedToTheCutWithAWarning) {
  Bench b;
  fs::path p = b.recording("talk.wav", 1, 8);
  fs::resize_file(p, fs::file_size(p) / 2);
  auto r = b.cli_in({"talk.wav"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "sorvat-cli: talk.wav: warning: The file ends before it says it should. What came before the cut was "
            "transcribed.\n");
  bursts::Take take = bursts::render(bursts::speech(8, 0.4, 0.6, 1), 1);
  EXPECT_NE(r.out.find(bursts::word(take.words[0])), std::string::npos) << r.out;
}

TEST(Transcribe, SeveralFilesBesideTheirInputsAndIntoAnOutputFolder) {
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

// A write killed by the file-size limit (SIGXFSZ) leaves no partial
// transcript under a transcript's name beside its input.
TEST(Transcribe, AKilledWriteLeavesNoPartialTranscript) {
  Bench b;
  b.recording("L.wav", 3, 36);
  b.recording("A.wav", 1);
  std::string command = "ulimit -f 1; exec " + clitest::quoted(SORVAT_CLI) + " -m " +
                        clitest::quoted(b.model.string()) + " --json L.wav A.wav";
  auto r = b.run("/bin/sh", {"-c", command}, b.in);
  EXPECT_EQ(r.status, 128 + SIGXFSZ) << r.err;
  EXPECT_FALSE(fs::exists(b.in / "L.json"));
  EXPECT_FALSE(fs::exists(b.in / "A.json"));
}

// -o names where the transcript goes; only a regular file (or nothing) is
// ever replaced: a link is written through and stays a link, a FIFO's
// reader gets the transcript, a device stays a device.
TEST(Transcribe, OutputTargetsOfEveryKind) {
  Bench b;
  b.recording("a.wav");
  const std::string transcript = b.cli_in({"-q", "a.wav"}).out;
  ASSERT_FALSE(transcript.empty());
  fs::create_directories(b.in / "targets");
  b.write(b.in / "regular.txt", "old");
  b.write(b.in / "targets" / "linked.txt", "old");
  fs::create_symlink("targets/linked.txt", b.in / "link.txt");
  fs::create_symlink("targets/new.txt", b.in / "dangling.txt");
  struct Case {
    const char *name;
    fs::path content_at;  // where the transcript must be found
    fs::file_type stays;  // the kind of the name afterwards, links not followed
  } cases[] = {
      {"regular.txt", b.in / "regular.txt", fs::file_type::regular},
      {"fresh.txt", b.in / "fresh.txt", fs::file_type::regular},
      {"link.txt", b.in / "targets" / "linked.txt", fs::file_type::symlink},
      {"dangling.txt", b.in / "targets" / "new.txt", fs::file_type::symlink},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto r = b.cli_in({"-q", "a.wav", "-o", c.name});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(b.read(c.content_at), transcript);
    EXPECT_EQ(fs::symlink_status(b.in / c.name).type(), c.stays);
  }

  ASSERT_EQ(::mkfifo((b.in / "pipe").c_str(), 0600), 0);
  std::string heard;
  std::thread reader([&] { heard = b.read(b.in / "pipe"); });
  auto r = b.cli_in({"-q", "a.wav", "-o", "pipe"});
  reader.join();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(heard, transcript);
  EXPECT_EQ(fs::symlink_status(b.in / "pipe").type(), fs::file_type::fifo);

  // A link to the tool's own standard output, as /dev/stdout is (a link of
  // the test's own: a faulty tool could only replace this one).
  fs::create_symlink("/proc/self/fd/1", b.in / "stdout");
  r = b.cli_in({"-q", "a.wav", "-o", "stdout"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, transcript);
  EXPECT_EQ(fs::symlink_status(b.in / "stdout").type(), fs::file_type::symlink);

  // A device node of the test's own that works like /dev/null, so a faulty
  // tool could only ever replace this node, never the system's.
  fs::path null = b.in / "null";
  int fd = ::mknod(null.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0 ? ::open(null.c_str(), O_WRONLY) : -1;
  if (fd < 0) GTEST_SKIP() << "no device node can be made here (needs root and a dev mount)";
  ::close(fd);
  r = b.cli_in({"-q", "a.wav", "-o", "null"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(fs::symlink_status(null).type(), fs::file_type::character);
  for (const auto &entry : fs::directory_iterator(b.in))
    EXPECT_NE(entry.path().filename().string()[0], '.') << "temporary file left: " << entry.path();
}

// The tool run as an ordinary user: as root (which may write anything) it
// runs as nobody; empty when that can't be done here.
std::vector<std::string> as_ordinary_user(const std::vector<std::string> &command) {
  if (::geteuid() != 0) return command;
  if (::access("/usr/bin/setpriv", X_OK) != 0) return {};
  std::vector<std::string> out = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  out.insert(out.end(), command.begin(), command.end());
  return out;
}

// -o respects what the file system and the target's owner allow, as a
// shell's ">" does, and says why a write can't be done: a write-protected
// file is not replaced, a folder that can't be made is not "missing".
TEST(Transcribe, OutputsTheUserMayNotWrite) {
  Bench b;
  b.recording("a.wav");
  b.write(b.in / "kept.txt", "protected");
  fs::permissions(b.in / "kept.txt", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  fs::create_directories(b.in / "closed");
  fs::permissions(b.in / "closed", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(b.in, fs::perms::all);  // the folder itself is open to all
  struct Case {
    std::string output, err;
  } cases[] = {
      {"kept.txt", "sorvat-cli: a.wav: couldn't write kept.txt: Permission denied\n"},
      {"closed/sub/", "sorvat-cli: a.wav: couldn't write closed/sub/a.txt: Permission denied\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.output);
    auto command = as_ordinary_user({SORVAT_CLI, "-q", "-m", b.model.string(), "a.wav", "-o", c.output});
    if (command.empty()) GTEST_SKIP() << "running as root without setpriv: root may write anything";
    std::vector<std::string> args(command.begin() + 1, command.end());
    auto r = b.run(command[0], args, b.in);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(b.read(b.in / "kept.txt"), "protected");
  EXPECT_FALSE(fs::exists(b.in / "closed" / "sub"));
}

// A folder mounted read-only (a private mount, where this system allows
// one) says so, for a new -o folder and for a file.
TEST(Transcribe, OutputOnAReadOnlyMount) {
  Bench b;
  b.recording("a.wav");
  fs::create_directories(b.in / "ro");
  std::string tool = clitest::quoted(SORVAT_CLI) + " -q -m " + clitest::quoted(b.model.string()) + " a.wav -o ";
  std::string command = "mount --bind -o ro ro ro 2>/dev/null || exit 99; " + tool + "ro/out/; " + tool + "ro/t.txt";
  auto r = b.run("/usr/bin/unshare", {"-rm", "/bin/sh", "-c", command}, b.in);
  if (r.status == 99 || (r.status != 0 && r.err.find("unshare") != std::string::npos))
    GTEST_SKIP() << "no private read-only mount here: " << r.err;
  EXPECT_EQ(r.err,
            "sorvat-cli: a.wav: couldn't write ro/out/a.txt: Read-only file system\n"
            "sorvat-cli: a.wav: couldn't write ro/t.txt: Read-only file system\n");
}

// A file name holding line breaks can't add Markdown blocks of its own.
TEST(Transcribe, MarkdownTitleOfAnOddName) {
  Bench b;
  const std::string odd = "x\n# injected\n- item.wav";
  fs::copy_file(b.recording("a.wav"), b.in / odd);
  auto r = b.cli_in({"-q", "-f", "md", odd});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("# x # injected - item.wav\n\n", 0), 0u) << r.out;
  for (size_t at = r.out.find('\n'); at != std::string::npos; at = r.out.find('\n', at + 1)) {
    EXPECT_NE(r.out.substr(at + 1, 1), "#") << r.out;
    EXPECT_NE(r.out.substr(at + 1, 2), "- ") << r.out;
  }
}

// Media that is no file says what it is instead of "File not found".
TEST(Transcribe, InputsThatAreNotFiles) {
  Bench b;
  fs::create_directories(b.in / "folder.wav");
  ASSERT_EQ(::mkfifo((b.in / "fifo.wav").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", b.in / "zero.wav");
  auto r = b.cli_in({"folder.wav", "fifo.wav", "zero.wav", "missing.wav"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "sorvat-cli: folder.wav: File not found (a folder, not a file)\n"
            "sorvat-cli: fifo.wav: File not found (a FIFO, not a file)\n"
            "sorvat-cli: zero.wav: File not found (a device, not a file)\n"
            "sorvat-cli: missing.wav: File not found\n");
}

// An input name as long as the file system takes: the transcript beside it
// gets a name cut to fit (on a character boundary, extension kept), and an
// -o name that can't exist fails before any transcribing.
TEST(Transcribe, LongNamesFitOrFailBeforeTranscribing) {
  Bench b;
  std::string e_acute = "\xC3\xA9", stem;
  for (int i = 0; i < 125; i++) stem += e_acute;
  const std::string input = stem + "a.wav";  // 255 bytes
  ASSERT_EQ(input.size(), 255u);
  fs::copy_file(b.recording("a.wav"), b.in / input);
  // "{stem}a.json" is 256 bytes: the "a" goes; "{stem} 2.json" loses one
  // more character, never half of one.
  const std::string first = stem + ".json", second = stem.substr(0, 248) + " 2.json";
  for (const std::string &name : {first, second}) {
    auto r = b.cli_in({"-q", "--json", input, "a.wav"});
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(fs::exists(b.in / name)) << name;
    EXPECT_TRUE(nlohmann::json::accept(b.read(b.in / name)));
  }

  const std::string too_long(300, 'x');
  auto r = b.run(SORVAT_CLI, {"-m", b.model.string(), "a.wav", "-o", too_long}, b.in, {}, true);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("sorvat-cli: a.wav: couldn't write " + too_long + ": File name too long"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("transcribing"), std::string::npos) << r.out;
}

// The settings file in odd shapes: a link is followed; a FIFO, a folder, a
// link to /dev/zero or a huge file never hangs or crashes the tool.
TEST(Transcribe, SettingsFileOfAnyKind) {
  Bench b;
  b.recording("A.wav");
  fs::create_directories(b.data());
  const fs::path settings = b.data() / "settings.json";
  const Ran without_settings = b.run(SORVAT_CLI, {"-q", "A.wav"}, b.in);
  EXPECT_EQ(without_settings.status, 1);
  b.write(b.path() / "real.json", "{\"model_file\": " + nlohmann::json(b.model.string()).dump() + "}");
  fs::create_symlink(b.path() / "real.json", settings);
  auto r = b.run(SORVAT_CLI, {"-q", "A.wav"}, b.in);
  EXPECT_EQ(r.status, 0) << r.err;
  // Something that is not a file can't be read as settings: the tool says
  // so rather than that no model was ever chosen. A file too large to be
  // ours is damaged: no settings.
  struct Case {
    const char *name;
    std::function<void()> make;
    const char *says;  // none: as without settings
  } cases[] = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(settings.c_str(), 0600), 0); }, "a FIFO, not a file"},
      {"folder", [&] { fs::create_directories(settings); }, "a folder, not a file"},
      {"zero", [&] { fs::create_symlink("/dev/zero", settings); }, "a device, not a file"},
      {"huge",
       [&] {
         b.write(settings, "{}");
         fs::resize_file(settings, uint64_t(100) << 20);  // sparse
       },
       nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(settings);
    c.make();
    r = b.run(SORVAT_CLI, {"-q", "A.wav"}, b.in);
    EXPECT_EQ(r.status, without_settings.status);
    if (c.says)
      EXPECT_EQ(r.err, "sorvat-cli: couldn't read " + settings.string() + ": " + c.says + "\n");
    else
      EXPECT_EQ(r.err, without_settings.err);
  }
}

// A model file cut short while the tool runs on it (a copy written over it
// in place): the files not yet done fail with the reason, one line each,
// instead of the process dying of SIGBUS with none of them done.
TEST(Transcribe, AModelFileCutShortDuringARunFailsTheRestAndSaysSo) {
  Bench b;
  std::vector<std::string> args = {SORVAT_CLI, "-m", b.model.string()};
  for (int i = 0; i < 3; i++) args.push_back(b.recording("long" + std::to_string(i) + ".wav", i + 1, 150).string());
  fs::path err = b.path() / "stderr.txt";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::setenv("HOME", b.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (b.path() / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (b.path() / "cache").c_str(), 1);
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  // Cut the file as soon as the first transcript is written.
  bool first = false;
  for (int i = 0; i < 60000 && !first; i++) {
    first = fs::exists(b.in / "long0.txt");
    if (!first) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(first);
  EXPECT_EQ(::truncate(b.model.c_str(), 0), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  std::string said = b.read(err);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << ": " << said;
  EXPECT_EQ(WEXITSTATUS(status), 1) << said;
  EXPECT_NE(said.find("long2.wav: the model file changed while in use"), std::string::npos) << said;
}

// Stopped by Ctrl-C, kill or a closed terminal at any moment of a run that
// writes several transcripts into a folder, on one thread or many, the tool
// leaves there only transcripts it finished, whole: never a hidden
// temporary, never part of one.
TEST(Transcribe, AStopAtAnyMomentLeavesOnlyFinishedTranscripts) {
  Bench b;
  std::vector<std::string> names;
  for (int i = 0; i < 6; i++) names.push_back(b.recording("r" + std::to_string(i) + ".wav", i + 1, 2).filename());
  auto args_for = [&](const std::string &out, bool one_thread) {
    std::vector<std::string> args = {"-m", b.model.string(), "-q", "-o", out};
    if (one_thread) args.insert(args.end(), {"-t", "1"});
    args.insert(args.end(), names.begin(), names.end());
    return args;
  };
  // The finished transcripts, and about how long a whole run takes, so the
  // stops below fall all over a run.
  const auto began = std::chrono::steady_clock::now();
  Ran whole = b.run(SORVAT_CLI, args_for("whole", false), b.in);
  const auto run_us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began).count();
  ASSERT_EQ(whole.status, 0) << whole.err;
  std::map<std::string, std::string> finished;
  for (const auto &entry : fs::directory_iterator(b.in / "whole"))
    finished[entry.path().filename().string()] = b.read(entry.path());
  ASSERT_EQ(finished.size(), names.size());

  const int signals[] = {SIGINT, SIGTERM, SIGHUP};
  const fs::path out = b.in / "out";
  for (int round = 0; round < 50; round++) {
    const int sig = signals[round % 3];
    SCOPED_TRACE("round " + std::to_string(round) + ", signal " + std::to_string(sig));
    fs::remove_all(out);
    fs::create_directories(out);
    pid_t pid = b.start(SORVAT_CLI, args_for("out", round % 2 == 1), b.in);
    std::this_thread::sleep_for(std::chrono::microseconds(run_us * (round % 20) / 20));
    ::kill(pid, sig);
    Ran r = b.finish(pid);
    EXPECT_TRUE(r.status == 128 + sig || r.status == 0) << r.status << ": " << r.err;
    for (const auto &entry : fs::directory_iterator(out)) {
      const std::string name = entry.path().filename().string();
      auto known = finished.find(name);
      if (known == finished.end()) {
        ADD_FAILURE() << "left behind: " << name;
        continue;
      }
      EXPECT_EQ(b.read(entry.path()), known->second) << name;
    }
  }
}

TEST(Transcribe, ProgressOnlyOnATerminal) {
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
  // After a deliberate change of the format, CLI_TEST_REGENERATE=1 writes
  // the new expectation (check it by eye before committing).
  if (std::getenv("CLI_TEST_REGENERATE")) std::ofstream(CLI_TEST_DATA "/talk.json", std::ios::binary) << r.out;
  std::ifstream expected_file(CLI_TEST_DATA "/talk.json", std::ios::binary);
  std::string expected((std::istreambuf_iterator<char>(expected_file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(r.out, expected);
}

TEST(Transcribe, SpeakersWithTheDesignedDiarizer) {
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
