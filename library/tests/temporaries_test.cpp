// A process told to stop (Ctrl-C, kill, a closed terminal) removes the
// temporary files it had in flight, leaves what it already published, and
// still ends by the signal; a signal ignored from the start stays ignored.
#include "library/temporaries.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>
#include <sstream>

#include "library/child.h"
#include "library/files.h"

namespace sorvat::files {
namespace {

namespace fs = std::filesystem;

struct Folder {
  fs::path path;
  Folder() : path(fs::path(SORVAT_TEST_TMP) / ("temporaries-" + std::to_string(::getpid()))) {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~Folder() { fs::remove_all(path); }
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto &e : fs::directory_iterator(path)) out.insert(e.path().filename().string());
    return out;
  }
};

// Runs `body` in a child process and returns its wait status.
int in_child(const std::function<void()> &body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return status;
}

TEST(Temporaries, RemovedWhenTheProcessIsToldToStop) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    Folder f;
    std::ofstream(f.path / "kept.txt") << "old";
    int status = in_child([&] {
      remove_temporaries_on_signals();
      // One temporary already renamed into place, one still being written,
      // one made and dropped, and one in the middle of a replacement.
      auto published = TempFile::create(f.path, "done.txt");
      std::get<TempFile>(published).finish("done");
      std::get<TempFile>(published).replace(f.path / "done.txt");
      { auto dropped = TempFile::create(f.path, "dropped.txt"); }
      auto pending = TempFile::create(f.path, "pending.txt");
      ::write(std::get<TempFile>(pending).fd(), "half", 4);
      auto replacing = TempFile::create(f.path, "kept.txt");
      ::kill(::getpid(), sig);
      ::pause();
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_EQ(f.names(), (std::set<std::string>{"done.txt", "kept.txt"}));
    std::ifstream kept(f.path / "kept.txt");
    std::stringstream s;
    s << kept.rdbuf();
    EXPECT_EQ(s.str(), "old");
  }
}

// The stop may come while other threads are making, writing, publishing and
// dropping temporaries, at any point of each: none may stay behind, and
// what was published is whole.
TEST(Temporaries, NoneEscapesAStopWhileThreadsMakeThem) {
  const int signals[] = {SIGINT, SIGTERM, SIGHUP};
  for (int round = 0; round < 30; round++) {
    const int sig = signals[round % 3];
    SCOPED_TRACE("round " + std::to_string(round) + ", signal " + std::to_string(sig));
    Folder f;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      remove_temporaries_on_signals();
      for (int t = 0; t < 3; t++)
        std::thread([&f, t] {
          const fs::path out = f.path / ("out" + std::to_string(t) + ".txt");
          for (;;) {
            { auto dropped = TempFile::create(f.path, "dropped.txt"); }
            replace_file(out, "whole");
          }
        }).detach();
      (void)!::write(ready[1], "r", 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    // Each round lets the threads run a little longer before the stop.
    ::usleep(useconds_t(200 * (round % 7)));
    ::kill(pid, sig);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    for (const std::string &name : f.names()) {
      EXPECT_TRUE(name == "out0.txt" || name == "out1.txt" || name == "out2.txt") << name;
      std::ifstream in(f.path / name);
      std::stringstream text;
      text << in.rdbuf();
      EXPECT_EQ(text.str(), "whole") << name;
    }
  }
}

// The stop signals are blocked in every thread but the one that waits for
// them; a program the process starts must not inherit that, or Ctrl-C would
// no longer reach it.
TEST(Temporaries, ProgramsStartedAfterwardsStillHearTheStopSignals) {
  auto blocked_line = [](const std::string &status) {
    size_t at = status.find("SigBlk:");
    return at == std::string::npos ? std::string("(none)") : status.substr(at, status.find('\n', at) - at);
  };
  std::ifstream own("/proc/self/status");
  std::stringstream before;
  before << own.rdbuf();
  const std::string expected = blocked_line(before.str());
  int status = in_child([&] {
    remove_temporaries_on_signals();
    Child child;
    std::string error;
    if (!start_child("/bin/grep", {"SigBlk", "/proc/self/status"}, true, child, error)) ::_exit(2);
    std::string seen = read_to_end(std::move(child.out));
    int child_status = 0;
    wait_child(child.pid, child_status);
    ::_exit(blocked_line(seen) == expected ? 0 : 1);
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the program started with another signal mask than " << expected;
}

// nohup and background jobs start a process with SIGINT or SIGHUP ignored:
// it must go on running.
TEST(Temporaries, ASignalIgnoredFromTheStartStaysIgnored) {
  Folder f;
  int status = in_child([&] {
    ::signal(SIGHUP, SIG_IGN);
    remove_temporaries_on_signals();
    auto pending = TempFile::create(f.path, "pending.txt");
    ::kill(::getpid(), SIGHUP);
    // Still here: the temporary goes as usual when its owner drops it.
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(f.names().empty());
}

}  // namespace
}  // namespace sorvat::files
