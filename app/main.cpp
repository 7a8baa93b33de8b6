// The program's entry: a hidden mode when the first argument names one,
// otherwise the window application.
#include <cstdio>
#include <string>
#include <vector>

#include "app/hidden_modes.h"
#ifdef SORVAT_WINDOW
#include "app/shell/start.h"
#endif

int main(int argc, char **argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--transcribe") return sorvat::app::transcribe_mode(args);
  if (!args.empty() && args[0] == "--download") return sorvat::app::download_mode(args);
#ifdef SORVAT_WINDOW
  return sorvat::app::shell::start_window(args);
#else
  // Built without GTK and WebKitGTK: there is no window to start.
  std::fputs("sorvat could not start: this build has no window\n", stderr);
  return 101;
#endif
}
