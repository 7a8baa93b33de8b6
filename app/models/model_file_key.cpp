/*
 * Turns a loader's failure text for a model file into a Problem whose key comes from matching
 * phrases against the reason alone, after failure_reason has cut off the leading path. Rows are
 * tried top to bottom and the first phrase found wins, so the row order settles overlaps. Text
 * that matches no row is keyed as damaged, and the whole text is always kept as the detail.
 */
#include "app/models/model_file_key.h"

#include <initializer_list>

namespace sorvat::app {

std::string_view failure_reason(const std::filesystem::path &path, std::string_view text) {
  const std::string &prefix = path.native();
  // The size test guarantees two bytes after the prefix, so the ": " comparison is sound; for
  // example, path "/m/a.bin" and text "/m/a.bin: empty file" give "empty file". An empty path
  // strips nothing.
  if (!prefix.empty() && text.size() > prefix.size() + 1 && text.starts_with(prefix) &&
      text.substr(prefix.size(), 2) == ": ") {
    return text.substr(prefix.size() + 2);
  }
  return text;
}

Problem model_file_problem(const std::filesystem::path &path, const std::string &text) {
  struct Row {
    std::initializer_list<std::string_view> words;
    const char *key;
  };
  static const Row rows[] = {
      {{"out of memory", "not enough memory"}, "problem.memory"},
      {{"Neural Engine can't run"}, "model_file.neural_engine"},
      {{"model file version", "the architecture is neither"}, "model_file.newer"},
      {{"not a sorvat model file", "shorter than a header", "empty file", "no model bytes",
        "larger than any model file", ", not a file"},
       "model_file.not_model"},
      {{"mmap:", "cannot tell its size", "No such file", "not found", "Permission denied", "denied"},
       "model_file.cant_open"},
  };
  std::string_view reason = failure_reason(path, text);
  for (const Row &row : rows) {
    for (std::string_view words : row.words) {
      if (reason.find(words) != std::string_view::npos) return Problem{.key = row.key, .args = {}, .detail = text};
    }
  }
  return Problem{.key = "model_file.damaged", .args = {}, .detail = text};
}

}  // namespace sorvat::app
