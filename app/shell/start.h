// The window application as the program starts it: the built-in page and
// policy, assembled on a thread with an 8 MiB stack as the start-up asks.
#pragma once

#include <string>
#include <vector>

namespace sorvat::app::shell {

// `args` are the program's arguments after its name. Ends the process.
int start_window(const std::vector<std::string> &args);

}  // namespace sorvat::app::shell
