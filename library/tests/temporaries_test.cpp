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
#include <sstream>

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
