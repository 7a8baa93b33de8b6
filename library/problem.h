// Problem: how a failure leaves the native side. A catalog key, the named
// values for its placeholders and the cause in the lower layer's own words.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace sorvat {

struct Problem {
  std::string key;
  std::map<std::string, std::string> args;  // ordered by name, byte order
  std::string detail;
  bool operator==(const Problem &) const = default;
};

// A decoding failure: one of the "decode.*" keys (or "problem.memory") and
// the decoder's own words.
struct DecodeError {
  std::string key;
  std::string detail;
};

// A decoder's samples, or its failure; a failure without a record means the
// file holds no audio (decode_problem turns it into "decode.no_audio").
using DecodeResult = std::variant<std::vector<float>, std::optional<DecodeError>>;

inline bool decoded(const DecodeResult &r) { return r.index() == 0; }

Problem with_arg(Problem problem, std::string name, std::string value);
Problem with_detail(Problem problem, std::string text);
// No failure record means the file holds no audio.
Problem decode_problem(const std::optional<DecodeError> &failure);
Problem unexpected_problem(std::string text);
Problem no_such_model();

// The catalog text with the arguments filled in.
std::string problem_text(const Problem &problem);
// The console form: the text, then the detail in parentheses on one line.
std::string problem_message(const Problem &problem);

// Engine and system texts become keys by the words they hold: one that
// mentions memory is "problem.memory"; otherwise `fallback`. The text stays
// as the detail.
Problem problem_from_text(const std::string &text, const char *fallback = "problem.unexpected");

}  // namespace sorvat
