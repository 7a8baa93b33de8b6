#include "library/child.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "library/temporaries.h"

extern char **environ;

namespace sorvat {

bool start_child(const std::string &program, const std::vector<std::string> &args, bool pipe_stdout,
                 Child &child, std::string &error) {
  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  const bool piped = (!pipe_stdout || pipe2(out_pipe, O_CLOEXEC) == 0) && pipe2(err_pipe, O_CLOEXEC) == 0;
  const int pipe_errno = errno;
  files::Fd out_read(out_pipe[0]), out_write(out_pipe[1]), err_read(err_pipe[0]), err_write(err_pipe[1]);
  if (!piped) {
    error = std::strerror(pipe_errno);
    return false;
  }
  std::vector<std::string> argv_text = {program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (pipe_stdout)
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // dup2 onto 1 and 2 clears close-on-exec on those two only.
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
  // A process that takes its stop signals on a thread of its own has them
  // blocked everywhere else; the program it starts gets the mask from
  // before, or it would not hear Ctrl-C.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t mask;
  if (files::signal_mask_for_children(&mask)) {
    posix_spawnattr_setsigmask(&attr, &mask);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  }
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // The parent keeps only the read ends.
  out_write.close();
  err_write.close();
  if (rc != 0) {
    error = std::strerror(rc);
    return false;
  }
  child = Child{pid, std::move(out_read), std::move(err_read)};
  return true;
}

int wait_child(pid_t pid, int &status) {
  for (;;) {
    if (waitpid(pid, &status, 0) == pid) return 0;
    if (errno != EINTR) return -1;
  }
}

std::string read_to_end(files::Fd owned) {
  const int fd = owned.get();
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t r = read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    text.append(buf, size_t(r));
  }
  return text;
}

}  // namespace sorvat
