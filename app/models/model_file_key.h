// The key of a model file that cannot be used, chosen by the words of the
// failure. The loader writes the file's path before its reason; only the
// reason counts, so a folder named like one of the reasons ("not found")
// never decides the key.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "library/problem.h"

namespace sorvat::app {

// The Problem with the whole text as its detail.
Problem model_file_problem(const std::filesystem::path &path, const std::string &text);
// The reason part of a loader's text: what follows "{path}: " when the text
// begins so, else the whole text.
std::string_view failure_reason(const std::filesystem::path &path, std::string_view text);

}  // namespace sorvat::app
