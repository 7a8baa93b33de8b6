#include "cli/bench_json.h"

#include <charconv>
#include <cmath>

#include "library/export_json.h"
#include "sorvat_text.h"

namespace sorvat::cli {
namespace {

void write(const nlohmann::json &value, int depth, std::string &out) {
  std::string indent(static_cast<size_t>(depth + 1) * 2, ' ');
  std::string closing(static_cast<size_t>(depth) * 2, ' ');
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      if (value.empty()) { out += "{}"; return; }
      out += "{\n";
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ",\n";
        first = false;
        out += indent + text::json_quoted(it.key()) + ": ";
        write(it.value(), depth + 1, out);
      }
      out += "\n" + closing + "}";
      return;
    }
    case nlohmann::json::value_t::array: {
      if (value.empty()) { out += "[]"; return; }
      out += "[\n";
      for (size_t i = 0; i < value.size(); ++i) {
        if (i > 0) out += ",\n";
        out += indent;
        write(value[i], depth + 1, out);
      }
      out += "\n" + closing + "]";
      return;
    }
    case nlohmann::json::value_t::string: out += text::json_quoted(value.get_ref<const std::string &>()); return;
    case nlohmann::json::value_t::number_float: out += bench_number(value.get<double>()); return;
    case nlohmann::json::value_t::null: out += "null"; return;
    default: out += value.dump(); return;  // integers and booleans
  }
}

}  // namespace

std::string bench_number(double value) {
  if (!std::isfinite(value)) return "null";
  if (value == 0) return "0.0";
  char buf[64];
  double magnitude = std::fabs(value);
  if (magnitude >= 1e-5 && magnitude < 1e16) {
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    std::string text(buf, r.ptr);
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string text(buf, r.ptr);
  // "1.5e+16" -> "1.5e16", "1e-07" -> "1e-7"
  size_t e = text.find('e');
  std::string mantissa = text.substr(0, e), exponent = text.substr(e + 1);
  bool negative = exponent[0] == '-';
  size_t digits = exponent.find_first_not_of("+-0");
  return mantissa + "e" + (negative ? "-" : "") + exponent.substr(digits == std::string::npos ? exponent.size() - 1 : digits);
}

std::string pretty_json(const nlohmann::json &value) {
  std::string out;
  write(value, 0, out);
  return out;
}

nlohmann::json score_to_json(const Score &score) {
  nlohmann::json diffs = nlohmann::json::array();
  for (const auto &[ref, hyp] : score.diffs) diffs.push_back(nlohmann::json::array({ref, hyp}));
  return nlohmann::json{{"char_edits", score.char_edits}, {"diffs", diffs},
                        {"identical", score.identical}, {"wer", score.wer},
                        {"word_errors", score.word_errors}, {"words", score.words}};
}

}  // namespace sorvat::cli
