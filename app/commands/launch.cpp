/*
 * Spawns a program with posix_spawnp, detached from this process, and builds file URIs from
 * absolute paths normalised as text only, without touching the disk. reveal_in_finder chains
 * absolute_kept, parent_path, file_uri and start_detached, and turns a spawn error into a Problem.
 */
#include "app/commands/launch.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char **environ;

namespace sorvat::app {

std::optional<std::string> start_detached(const std::string &program, const std::vector<std::string> &args) {
  std::vector<char *> argv;
  // argv[0] is the program name as given; the const_cast only suits the char* signature, and the
  // strings stay alive because program and args are the caller's references for the whole call.
  argv.push_back(const_cast<char *>(program.c_str()));
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptors 0, 1 and 2 are reopened on the null device: standard input read-only, output and
  // error write-only.
  for (int fd = 0; fd <= 2; fd++) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // The child starts in a session of its own, so a desktop program that
  // outlives it is not tied to our terminal.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns its error number instead of setting errno, hence strerror(rc), giving for
  // example "xdg-open: No such file or directory".
  if (rc != 0) return program + ": " + std::strerror(rc);
  try {
    std::thread([pid] {
      int status;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error &) {
    // Without a reaper the child stays a zombie until we exit; it ran all the same.
  }
  return std::nullopt;
}

std::filesystem::path absolute_kept(const std::filesystem::path &path) {
  std::string text = path.native();
  if (text.empty() || text[0] != '/') {
    std::error_code ec;
    // When the current folder cannot be read, cwd is empty and the relative path is taken from the
    // root.
    std::string cwd = std::filesystem::current_path(ec).native();
    text = cwd + "/" + text;
  }
  std::string out;
  size_t at = 0;
  // The `<=` lets the part after the last slash be read too; "/a//./b" gives the parts "", "a",
  // "", "." and "b", which become "/a/b".
  while (at <= text.size()) {
    size_t slash = text.find('/', at);
    if (slash == std::string::npos) slash = text.size();
    std::string_view part(text.data() + at, slash - at);
    if (!part.empty() && part != ".") {
      out += '/';
      out += part;
    }
    at = slash + 1;
  }
  // "/" and "/." leave no part, so the root is returned.
  return out.empty() ? std::filesystem::path("/") : std::filesystem::path(out);
}

std::string file_uri(const std::filesystem::path &path) {
  static const char hex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  const std::filesystem::path absolute = absolute_kept(path);
  for (unsigned char c : absolute.native()) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      // The high nibble, then the low one: a space (0x20) becomes "%20".
      uri += hex[c >> 4];
      uri += hex[c & 15];
    }
  }
  return uri;
}

std::optional<Problem> reveal_in_finder(const std::filesystem::path &path) {
  // For a file this is its folder; for a folder it is the folder above it.
  std::filesystem::path folder = absolute_kept(path).parent_path();
  if (auto error = start_detached("xdg-open", {file_uri(folder)})) {
    return with_detail(Problem{.key = "reveal.failed", .args = {}, .detail = {}}, *error);
  }
  return std::nullopt;
}

}  // namespace sorvat::app
