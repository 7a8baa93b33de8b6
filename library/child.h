// A helper program run as a child process: started from an argument vector
// (no shell ever sees the arguments), standard input on the null device and
// the pipes close-on-exec, so that concurrent runs leak none of them into
// each other's children.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "library/files.h"

namespace sorvat {

struct Child {
  pid_t pid = -1;
  files::Fd out;  // read end of standard output; none when it is the null device
  files::Fd err;  // read end of standard error
};

// Starts `program` (a path; never searched for) with `args` after argv[0].
// The system's text for the error when it cannot be started.
bool start_child(const std::string &program, const std::vector<std::string> &args, bool pipe_stdout,
                 Child &child, std::string &error);
// The child's wait status; -1 (with errno) when waiting fails.
int wait_child(pid_t pid, int &status);
// Everything left on `fd` up to its end, then closes it. Stops at a read
// error, keeping what came before.
std::string read_to_end(files::Fd fd);

}  // namespace sorvat
