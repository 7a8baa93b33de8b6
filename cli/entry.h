// The program's entry: arguments checked, the action run, its outcome turned
// into the exit status and the failure line.
#pragma once

namespace sorvat::cli {
int tool_main(int argc, char **argv);
}
