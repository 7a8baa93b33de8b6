// The tool's default action: every file named is decoded, transcribed and
// written in the chosen format, one failure line per file that fails.
#pragma once

#include <string>
#include <string_view>

#include "cli/options.h"

namespace sorvat::cli {

// The name a file goes by in messages and transcripts: its last component
// when that is an ordinary name, else the argument as given.
std::string display_name(const std::string &argument);

// "sorvat-cli: NAME: TEXT" on standard error, both made safe to show.
void failure_line(std::string_view name, std::string_view text);
// The progress line's text while a file is transcribed.
std::string percent_text(const std::string &name, double fraction);

// 0 when every file was written, 1 when one failed, or the set-up's failure.
Outcome transcribe_files(const CliOptions &options);

}  // namespace sorvat::cli
