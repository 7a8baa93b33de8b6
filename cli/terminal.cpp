#include "cli/terminal.h"

#include <fmt/core.h>
#include <unistd.h>

#include "sorvat_text.h"

namespace sorvat::cli {

void ProgressLine::show(std::string_view text) {
  if (!on_) return;
  fmt::print(out_, "\r{:<79}", text::terminal_safe(text));
  std::fflush(out_);
  shown_ = true;
}

void ProgressLine::clear() {
  if (!on_ || !shown_) return;
  fmt::print(out_, "\r{:79}\r", "");
  std::fflush(out_);
  shown_ = false;
}

bool stderr_is_terminal() { return isatty(STDERR_FILENO) == 1; }

}  // namespace sorvat::cli
