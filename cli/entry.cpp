#include "cli/entry.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <exception>
#include <new>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/options.h"
#include "cli/terminal.h"
#include "library/problem.h"
#include "library/temporaries.h"
#include "sorvat_text.h"

namespace sorvat::cli {

namespace {

// The last line of defence: whatever escapes an action ends the tool with a
// failure line and status 1, never with an abort and a core file.
Outcome run_guarded(const std::vector<std::string> &args) {
  try {
    return cli_main(args);
  } catch (const std::bad_alloc &) {
    return problem_message(Problem{"problem.memory", {}, {}});
  } catch (const std::exception &e) {
    return problem_message(unexpected_problem(e.what()));
  } catch (...) {
    return problem_message(unexpected_problem("an unknown failure"));
  }
}

}  // namespace

int tool_main(int argc, char **argv) {
  // A closed standard output is an ordinary write failure, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  // A standard stream the caller closed (">&-") stays unusable: /dev/null
  // opened for reading takes its number, so writing the results there fails
  // as it should, and no file the tool opens later (a model, a transcript)
  // can take the number and receive them.
  for (int fd = 0; fd <= 2; fd++)
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      int held = ::open("/dev/null", O_RDONLY);
      if (held >= 0 && held != fd) ::close(held);
    }
  // Ctrl-C leaves no half-written transcript behind under a hidden name.
  files::remove_temporaries_on_signals();
  // File names are bytes: an argument that is not UTF-8 is taken as it is
  // and shown repaired.
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  Outcome outcome = run_guarded(args);
  if (auto *status = std::get_if<int>(&outcome)) return *status;
  // The text may quote what the user typed (a model path, an option); a
  // crafted one must not drive the terminal.
  std::string line = "sorvat-cli: " + text::terminal_safe(std::get<std::string>(outcome), true) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  return 1;
}

}  // namespace sorvat::cli
