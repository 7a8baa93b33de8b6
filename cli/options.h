// The command line of sorvat-cli: the usage text, the options record of the
// transcribing and timing actions, and the dispatch to the tool's actions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace sorvat::cli {

inline constexpr std::string_view kVersion = "0.9.8";

// Ends with a line end.
extern const std::string_view kUsage;

struct CliOptions {
  std::vector<std::string> files;
  std::string format = "txt";
  std::optional<std::string> model;
  std::optional<std::string> output;
  std::optional<std::string> ref;
  std::optional<std::string> diarizer;
  int32_t threads = 0;
  bool times = false;
  bool quiet = false;
  bool cpu = false;
  bool speakers = false;
};

// An exit status, or the failure text that the entry prints after
// "sorvat-cli: " before ending with status 1.
using Outcome = std::variant<int, std::string>;

// The options of the default action (`bench` false) or of timing (`bench`
// true, which alone takes --ref), or the first fault's text.
std::variant<CliOptions, std::string> parse_options(const std::vector<std::string> &args, bool bench);


// Unicode lower-case mapping of UTF-8 text.
std::string lower_case(std::string_view text);

// The arguments without the program's name.
Outcome cli_main(const std::vector<std::string> &args);

}  // namespace sorvat::cli
