#include "cli/entry.h"

#include <csignal>
#include <exception>
#include <new>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/options.h"
#include "cli/terminal.h"
#include "library/problem.h"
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
  std::vector<std::string> args;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (!text::valid_utf8(a)) {
      std::fprintf(stderr, "sorvat-cli: argument %d isn't UTF-8 text\n", i);
      return 1;
    }
    args.push_back(std::move(a));
  }
  Outcome outcome = run_guarded(args);
  if (auto *status = std::get_if<int>(&outcome)) return *status;
  // The text may quote what the user typed (a model path, an option); a
  // crafted one must not drive the terminal.
  std::string line = "sorvat-cli: " + text::terminal_safe(std::get<std::string>(outcome), true) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  return 1;
}

}  // namespace sorvat::cli
