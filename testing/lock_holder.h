// Another process that holds advisory locks on files: what a second
// instance, paused or hung, looks like to the code that waits for it. The
// holder is killed when this object goes; it also lets go by itself after
// `give_up`, so a wait without a bound fails its test rather than hang it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <initializer_list>
#include <vector>

namespace sorvat::testing {

class LockHolder {
 public:
  // Returns once every lock is held; `held()` is false when that failed.
  explicit LockHolder(const std::vector<std::filesystem::path> &locks, unsigned give_up = 60) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      for (const std::filesystem::path &lock : locks) {
        int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0666);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
      }
      (void)!::write(ready[1], "x", 1);
      ::sleep(give_up);
      ::_exit(0);
    }
    ::close(ready[1]);
    char byte;
    held_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
  }
  LockHolder(const LockHolder &) = delete;
  LockHolder &operator=(const LockHolder &) = delete;
  ~LockHolder() { let_go(); }

  bool held() const { return held_; }
  void let_go() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    held_ = false;
  }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

}  // namespace sorvat::testing
