// What the tool writes to a terminal: the progress line redrawn in place.
// Names and texts shown there go through text::terminal_safe first.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace sorvat::cli {

// One line on standard error redrawn in place: shown only when standard
// error is a terminal and the run is not quiet.
class ProgressLine {
 public:
  ProgressLine(bool on, std::FILE *out = stderr) : on_(on), out_(out) {}
  bool on() const { return on_; }
  // "\r" and the text padded to 79 columns.
  void show(std::string_view text);
  // "\r", 79 spaces, "\r"; nothing when nothing is shown.
  void clear();

 private:
  bool on_;
  bool shown_ = false;
  std::FILE *out_;
};

bool stderr_is_terminal();

}  // namespace sorvat::cli
