// Starting the desktop's opener for files, folders and web addresses. The
// program gets an argument vector (no shell ever sees it), its standard
// streams on the null device, and nobody waits for it: a thread of its own
// reaps it when it ends.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "library/problem.h"

namespace sorvat::app {

// Starts `program` (looked up on PATH) with `args`; the system's text when it
// cannot be started.
std::optional<std::string> start_detached(const std::string &program, const std::vector<std::string> &args);

// "file://" and the absolute path, every byte outside the unreserved
// characters and "/" percent-encoded. A relative path is taken from the
// current folder. The URI never begins with "-", so no program reads it as
// an option.
std::string file_uri(const std::filesystem::path &path);

// The absolute form the page is given for a path: joined onto the current
// folder when relative, "." components and repeated separators removed,
// ".." and symbolic links kept as they are.
std::filesystem::path absolute_kept(const std::filesystem::path &path);

// Shows the file in the file manager: its folder opened with xdg-open.
// "reveal.failed" with the system's text when the opener cannot start.
std::optional<Problem> reveal_in_finder(const std::filesystem::path &path);

}  // namespace sorvat::app
