#include "library/problem.h"

#include <utility>
#include <vector>

#include "library/strings.h"

namespace sorvat {

Problem with_arg(Problem problem, std::string name, std::string value) {
  problem.args[std::move(name)] = std::move(value);
  return problem;
}

Problem with_detail(Problem problem, std::string text) {
  problem.detail = std::move(text);
  return problem;
}

Problem decode_problem(const std::optional<DecodeError> &failure) {
  if (!failure) return Problem{"decode.no_audio", {}, {}};
  return Problem{failure->key, {}, failure->detail};
}

Problem unexpected_problem(std::string text) {
  return with_detail(Problem{"problem.unexpected", {}, {}}, std::move(text));
}

Problem no_such_model() { return unexpected_problem("no such model"); }

std::string problem_text(const Problem &problem) {
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  pairs.reserve(problem.args.size());
  for (const auto &[name, value] : problem.args) pairs.emplace_back(name, value);
  return tr(problem.key, pairs);
}

std::string problem_message(const Problem &problem) {
  // The detail's lines joined by "; ": a blank line (a detail that sets its
  // parts apart with one, or begins with a line break) joins nothing, so no
  // "; ; " and no "(; " appear.
  std::string joined;
  std::string_view rest = problem.detail;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty()) continue;
    if (!joined.empty()) joined += "; ";
    joined += line;
  }
  std::string out = problem_text(problem);
  if (joined.empty()) return out;
  return out + " (" + joined + ")";
}

Problem problem_from_text(const std::string &text, const char *fallback) {
  const char *key = text.find("memory") != std::string::npos ? "problem.memory" : fallback;
  return Problem{key, {}, text};
}

}  // namespace sorvat
