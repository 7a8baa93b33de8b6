// Where each transcript goes: standard output, a free name beside its input
// or inside the -o folder, or the -o file itself, replaced whole.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace sorvat::cli {

namespace fs = std::filesystem;

struct ToStdout {};
struct ToFreeName {
  fs::path folder;
  bool bare = false;  // the current folder, for an input named without one
  int unmade = 0;     // why the -o folder could not be made (an errno), 0 when it is there
};
struct ToFile {
  fs::path path;
};
using Placement = std::variant<ToStdout, ToFreeName, ToFile>;

// `files` is the number of files in the whole run. Makes the -o folder (and
// its parents) when the transcripts go into one; a failure there shows when
// writing.
Placement place(const std::optional<std::string> &output, const fs::path &input, size_t files);

// The failure text when -o names one of the inputs (it would be replaced by
// its own transcript).
std::optional<std::string> output_names_an_input(const std::optional<std::string> &output,
                                                 const std::vector<std::string> &files);
// The same for a model file the run loads; `what` is "the speech model" or
// "the speaker model".
std::optional<std::string> output_names_a_model(const std::optional<std::string> &output, const fs::path &model,
                                                std::string_view what);

// Writes the whole text to standard output under the stream's lock and
// flushes it: 0, or the errno of the write or the flush that failed.
int write_stdout(std::string_view text);
// "couldn't write to standard output: {}" with the error's text.
std::string stdout_failure(int err);

// Whether a transcript can be written where `placement` puts it, asked
// before transcribing so that a name the file system can't take, or a folder
// that takes no file, fails at once and not after the work. The failure
// text, as the write would give it.
std::optional<std::string> check_writable(const Placement &placement, const fs::path &input,
                                          std::string_view format);

// Writes the whole text; the path written, or the failure text.
std::variant<fs::path, std::string> write_transcript(const Placement &placement, const fs::path &input,
                                                     std::string_view format, std::string_view text);

}  // namespace sorvat::cli
