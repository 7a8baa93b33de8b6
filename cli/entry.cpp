#include "cli/entry.h"

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/options.h"
#include "cli/terminal.h"

namespace sorvat::cli {

int tool_main(int argc, char **argv) {
  // A closed standard output is an ordinary write failure, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (!valid_utf8(a)) {
      std::fprintf(stderr, "sorvat-cli: argument %d isn't UTF-8 text\n", i);
      return 1;
    }
    args.push_back(std::move(a));
  }
  Outcome outcome = cli_main(args);
  if (auto *status = std::get_if<int>(&outcome)) return *status;
  // The text may quote what the user typed (a model path, an option); a
  // crafted one must not drive the terminal.
  std::string line = "sorvat-cli: " + printable(std::get<std::string>(outcome), true) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  return 1;
}

}  // namespace sorvat::cli
