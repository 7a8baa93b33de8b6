#include "library/child.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char **environ;

namespace sorvat {
namespace {

void close_pair(int p[2]) {
  for (int i = 0; i < 2; i++)
    if (p[i] >= 0) close(p[i]);
}

}  // namespace

bool start_child(const std::string &program, const std::vector<std::string> &args, bool pipe_stdout,
                 Child &child, std::string &error) {
  int out[2] = {-1, -1}, err[2] = {-1, -1};
  if ((pipe_stdout && pipe2(out, O_CLOEXEC) != 0) || pipe2(err, O_CLOEXEC) != 0) {
    error = std::strerror(errno);
    close_pair(out);
    close_pair(err);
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
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // dup2 onto 1 and 2 clears close-on-exec on those two only.
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (out[1] >= 0) close(out[1]);
  close(err[1]);
  if (rc != 0) {
    error = std::strerror(rc);
    if (out[0] >= 0) close(out[0]);
    close(err[0]);
    return false;
  }
  child = Child{pid, out[0], err[0]};
  return true;
}

int wait_child(pid_t pid, int &status) {
  for (;;) {
    if (waitpid(pid, &status, 0) == pid) return 0;
    if (errno != EINTR) return -1;
  }
}

std::string read_to_end(int fd) {
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t r = read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    text.append(buf, size_t(r));
  }
  close(fd);
  return text;
}

}  // namespace sorvat
