// Readers of a command's named arguments (camelCase keys, as the page writes
// them). A key that is absent, or a value that is not of the argument's type,
// throws ArgRefusal with the shell's refusal text; the command does nothing.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "library/records.h"
#include "store/settings.h"

namespace sorvat::app {

struct ArgRefusal : std::exception {
  std::string text;
  explicit ArgRefusal(std::string t) : text(std::move(t)) {}
  const char *what() const noexcept override { return text.c_str(); }
};

// A record reader's complaint (the reason inside the refusal text).
struct RecordError : std::exception {
  std::string reason;
  explicit RecordError(std::string r) : reason(std::move(r)) {}
  const char *what() const noexcept override { return reason.c_str(); }
};

// Text of a call that cannot be taken: no JSON, or nested deeper than
// kMaxCallDepth.
struct CallTextError : std::exception {
  std::string reason;
  explicit CallTextError(std::string r) : reason(std::move(r)) {}
  const char *what() const noexcept override { return reason.c_str(); }
};

// The deepest nesting of arrays and objects a call may hold, its envelope
// included (the deepest record, a word inside a sentence's words inside a
// command's segments, sits at depth 6). Deeper text is refused while it is
// parsed, before any document is built, so no later copy or reader walks
// an unbounded depth.
inline constexpr size_t kMaxCallDepth = 32;

// Parses a call's text: every call of the page, from the window's bridge and
// the test harness alike, goes through here. Objects that name a key twice
// keep the last value and carry DUPLICATE_MARK naming the key, so that
// record readers can refuse them. Throws CallTextError.
nlohmann::json parse_call_json(std::string_view text);
inline constexpr std::string_view DUPLICATE_MARK{"\0duplicate", 10};

class Args {
 public:
  Args(std::string command, nlohmann::json args) : command_(std::move(command)), args_(std::move(args)) {}

  uint32_t u32(std::string_view key) const;
  bool boolean(std::string_view key) const;
  double number(std::string_view key) const;
  std::string text(std::string_view key) const;
  // A file extension: refused unless safe_extension holds.
  std::string extension(std::string_view key) const;
  // Absent or null: none.
  std::optional<std::string> opt_text(std::string_view key) const;
  std::vector<std::string> text_list(std::string_view key) const;
  std::optional<std::vector<std::string>> opt_text_list(std::string_view key) const;
  // A path as the page hands it back (its page form, see page_path.h).
  std::filesystem::path path(std::string_view key) const;
  std::optional<std::filesystem::path> opt_path(std::string_view key) const;
  std::vector<std::filesystem::path> path_list(std::string_view key) const;
  std::vector<Segment> segments(std::string_view key = "segments") const;
  std::vector<Stretch> stretches(std::string_view key) const;
  store::Prefs prefs(std::string_view key) const;

  // For record readers of their own: the value (absent refused), and the
  // refusal of a value with a reader's complaint.
  const nlohmann::json &value(std::string_view key) const;
  const nlohmann::json *optional_value(std::string_view key) const;  // null for absent or JSON null
  [[noreturn]] void refuse(std::string_view key, std::string_view reason) const;

  const std::string &command() const { return command_; }

 private:
  template <class F>
  auto read(std::string_view key, F reader) const;
  // Absent or null: none.
  template <class F>
  auto read_optional(std::string_view key, F reader) const -> std::optional<decltype(reader(nlohmann::json()))>;
  std::string command_;
  nlohmann::json args_;
};

// A file extension the page hands in: ASCII letters and digits only, at
// least one, so a name built from it never leaves its folder.
bool safe_extension(std::string_view ext);

// The shell's refusal texts.
std::string refusal_text(std::string_view command, std::string_view key, std::string_view reason);
std::string missing_key_reason(std::string_view command, std::string_view key);

// Readers of single values, throwing RecordError with a reader's complaint.
uint32_t read_u32(const nlohmann::json &value);
double read_f64(const nlohmann::json &value);
bool read_bool(const nlohmann::json &value);
std::string read_string(const nlohmann::json &value);
// A path in its page form (page_path.h) as its bytes. A NUL is refused: the
// system would take only the part before it, another file than the one named.
std::filesystem::path read_path(const nlohmann::json &value);
std::vector<Word> deserialize_word(const nlohmann::json &value);
Segment read_segment(const nlohmann::json &value);
Stretch read_stretch(const nlohmann::json &value);
store::Prefs read_prefs(const nlohmann::json &value);
// "string \"abc\"", "integer `-1`", "floating point `1.5`", "boolean `true`",
// "null", "sequence", "map": how a complaint names what it found.
std::string unexpected_of(const nlohmann::json &value);

// For readers of objects with fixed fields: fails on a duplicated key; the
// value of `name`, or null when absent (missing_field then complains).
void refuse_duplicates(const nlohmann::json &object);
const nlohmann::json *field(const nlohmann::json &object, std::string_view name);
[[noreturn]] void missing_field(std::string_view name);

}  // namespace sorvat::app
