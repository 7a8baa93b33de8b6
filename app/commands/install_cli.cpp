// Installing the command-line tool: a symbolic link in /usr/local/bin to the
// tool beside the application's executable, made as the user when the folder
// allows it and otherwise through the administrator prompt (pkexec). Both
// programs get their arguments as a vector; no shell ever sees the paths.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <vector>

#include "app/commands/commands.h"
#include "app/commands/install_cli.h"
#include "app/jobs/jobs.h"
#include "app/records/page_json.h"
#include "library/strings.h"
#include "sorvat_text.h"
#include "library/child.h"
#include "library/files.h"

extern char **environ;

namespace sorvat::app {

namespace {

std::mutex places_lock;
std::optional<CliInstallPlaces> places_override;

CliInstallPlaces current_places() {
  std::lock_guard guard(places_lock);
  return places_override.value_or(CliInstallPlaces{});
}

// pkexec's exit status when the user dismissed the authentication dialog.
constexpr int PKEXEC_DISMISSED = 126;

struct RunResult {
  std::optional<std::string> start_error;  // the program could not start
  int status = -1;                         // exit status; -1 when it did not exit normally
  std::string errors;                      // its standard error
};

// Runs the program (found on PATH) with the arguments and waits for it.
// Standard output is dropped; standard error is kept.
RunResult run_program(const std::vector<std::string> &argv) {
  RunResult result;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    result.start_error = std::strerror(errno);
    return result;
  }
  files::Fd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 2);
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int err = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  write_end.close();
  if (err != 0) {
    result.start_error = std::strerror(err);
    return result;
  }
  result.errors = read_to_end(std::move(read_end));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

std::string trimmed(std::string_view text) {
  const char *space = " \t\r\n\f\v";
  size_t first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  size_t last = text.find_last_not_of(space);
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace

void set_cli_install_places_for_tests(std::optional<CliInstallPlaces> places) {
  std::lock_guard guard(places_lock);
  places_override = std::move(places);
}

std::variant<std::string, Problem> install_cli_job() {
  CliInstallPlaces places = current_places();
  fs::path executable;
  if (places.executable) {
    executable = *places.executable;
  } else {
    std::error_code ec;
    executable = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return unexpected_problem(ec.message());
  }
  fs::path source = executable.parent_path() / "sorvat-cli";
  if (!files::is_regular(source))
    return with_detail(Problem{.key = "cli.missing", .args = {}, .detail = {}}, source.string());

  fs::path link = places.link_folder / "sorvat-cli";
  {
    std::error_code ec;
    fs::path target = fs::read_symlink(link, ec);
    if (!ec && target == source) return text::json_quoted(tr("cli.already"));
  }
  {
    std::error_code ec;
    fs::create_directories(places.link_folder, ec);  // a failure shows in what follows
  }
  RunResult user = run_program({"ln", "-sf", source.string(), link.string()});
  if (!user.start_error && user.status == 0) return text::json_quoted(tr("cli.installed"));

  RunResult admin = run_program({"pkexec", "ln", "-sf", source.string(), link.string()});
  Problem failed{.key = "cli.failed", .args = {}, .detail = {}};
  if (admin.start_error) return with_detail(failed, *admin.start_error);
  if (admin.status == 0) return text::json_quoted(tr("cli.installed"));
  if (admin.status == PKEXEC_DISMISSED) return text::json_quoted("");
  std::string detail = trimmed(admin.errors);
  if (detail.empty()) detail = "pkexec exited with status " + std::to_string(admin.status);
  return with_detail(failed, detail);
}

}  // namespace sorvat::app
