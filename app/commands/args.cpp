#include "app/commands/args.h"

#include <cmath>
#include <limits>
#include <vector>

#include "app/records/json_builder.h"
#include "app/records/page_path.h"
#include "sorvat_text.h"

namespace sorvat::app {

using nlohmann::json;

namespace {

// Builds the document like nlohmann's own parser, but remembers a key that an
// object names twice (the last value stays, as with the shell's maps).
class MarkingBuilder : public JsonBuilder {
 public:
  explicit MarkingBuilder(json &root) : JsonBuilder(root) {}

  bool key(string_t &k) override {
    json &object = current();
    // Only this builder sets the mark: text naming it itself is refused.
    if (k == DUPLICATE_MARK) throw CallTextError("a member named like the duplicate mark");
    if (object.contains(k) && !object.contains(std::string(DUPLICATE_MARK))) {
      object[std::string(DUPLICATE_MARK)] = k;
    }
    return JsonBuilder::key(k);
  }
  bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &e) override {
    throw CallTextError(e.what());
  }

 private:
  bool open(json container) override {
    if (depth() + 1 > kMaxCallDepth)
      throw CallTextError("nested deeper than " + std::to_string(kMaxCallDepth) + " levels");
    return JsonBuilder::open(std::move(container));
  }
};


}  // namespace

json parse_call_json(std::string_view text) {
  json root;
  MarkingBuilder builder(root);
  json::sax_parse(text, &builder);
  return root;
}

bool safe_extension(std::string_view ext) {
  if (ext.empty()) return false;
  for (char c : ext) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return true;
}

std::string refusal_text(std::string_view command, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

std::string missing_key_reason(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::string unexpected_of(const json &value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer: return "integer `" + std::to_string(value.get<int64_t>()) + "`";
    case json::value_t::number_unsigned: return "integer `" + std::to_string(value.get<uint64_t>()) + "`";
    case json::value_t::number_float: {
      std::string text = json(value.get<double>()).dump();
      if (text.find_first_of(".en") == std::string::npos) text += ".0";
      return "floating point `" + text + "`";
    }
    case json::value_t::string: return "string " + text::json_quoted(value.get<std::string>());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

namespace {
[[noreturn]] void wrong_type(const json &value, std::string_view expected) {
  throw RecordError("invalid type: " + unexpected_of(value) + ", expected " + std::string(expected));
}
}  // namespace

uint32_t read_u32(const json &value) {
  if (value.is_number_unsigned() || value.is_number_integer()) {
    bool negative = value.is_number_integer() && value.get<int64_t>() < 0;
    if (negative || value.get<uint64_t>() > std::numeric_limits<uint32_t>::max()) {
      throw RecordError("invalid value: " + unexpected_of(value) + ", expected u32");
    }
    return static_cast<uint32_t>(value.get<uint64_t>());
  }
  wrong_type(value, "u32");
}

double read_f64(const json &value) {
  if (value.is_number()) return value.get<double>();
  wrong_type(value, "f64");
}

bool read_bool(const json &value) {
  if (value.is_boolean()) return value.get<bool>();
  wrong_type(value, "a boolean");
}

std::string read_string(const json &value) {
  if (value.is_string()) return value.get<std::string>();
  wrong_type(value, "a string");
}

std::filesystem::path read_path(const json &value) {
  std::string bytes = path_bytes_from_page(read_string(value));
  if (bytes.find('\0') != std::string::npos)
    throw RecordError("invalid value: " + unexpected_of(value) + ", expected a path without NUL");
  // The page only ever has whole paths (from the file panels, drops and the
  // stored transcripts); a relative one would be taken from the program's
  // working folder, which the page knows nothing of. An empty one is not a
  // path either.
  if (!is_page_path_absolute(bytes))
    throw RecordError("invalid value: " + unexpected_of(value) + ", expected an absolute path");
  return std::filesystem::path(std::move(bytes));
}

void refuse_duplicates(const json &object) {
  auto mark = object.find(std::string(DUPLICATE_MARK));
  if (mark != object.end()) throw RecordError("duplicate field `" + mark->get<std::string>() + "`");
}

const json *field(const json &object, std::string_view name) {
  auto it = object.find(std::string(name));
  return it == object.end() ? nullptr : &*it;
}

void missing_field(std::string_view name) { throw RecordError("missing field `" + std::string(name) + "`"); }

namespace {

const json &required(const json &object, std::string_view name) {
  const json *value = field(object, name);
  if (!value) missing_field(name);
  return *value;
}

[[noreturn]] void bad_length(size_t found, std::string_view expected) {
  throw RecordError("invalid length " + std::to_string(found) + ", expected " + std::string(expected));
}

Word read_word(const json &value) {
  Word word;
  if (value.is_object()) {
    refuse_duplicates(value);
    word.start = read_f64(required(value, "start"));
    word.end = read_f64(required(value, "end"));
    word.text = read_string(required(value, "text"));
  } else if (value.is_array()) {
    if (value.size() < 3) bad_length(value.size(), "struct Word with 3 elements");
    if (value.size() > 3) bad_length(value.size(), "fewer elements in array");
    word.start = read_f64(value[0]);
    word.end = read_f64(value[1]);
    word.text = read_string(value[2]);
  } else {
    wrong_type(value, "struct Word");
  }
  return word;
}

std::optional<uint32_t> read_speaker(const json &value) {
  if (value.is_null()) return std::nullopt;
  return read_u32(value);
}

}  // namespace

std::vector<Word> deserialize_word(const json &value) {
  if (!value.is_array()) wrong_type(value, "a sequence");
  std::vector<Word> words;
  words.reserve(value.size());
  for (const json &element : value) words.push_back(read_word(element));
  return words;
}

Segment read_segment(const json &value) {
  Segment segment;
  if (value.is_object()) {
    refuse_duplicates(value);
    segment.start = read_f64(required(value, "start"));
    segment.end = read_f64(required(value, "end"));
    segment.text = read_string(required(value, "text"));
    segment.words = deserialize_word(required(value, "words"));
    if (const json *speaker = field(value, "speaker")) segment.speaker = read_speaker(*speaker);
  } else if (value.is_array()) {
    if (value.size() < 4) bad_length(value.size(), "struct Segment with 5 elements");
    if (value.size() > 5) bad_length(value.size(), "fewer elements in array");
    segment.start = read_f64(value[0]);
    segment.end = read_f64(value[1]);
    segment.text = read_string(value[2]);
    segment.words = deserialize_word(value[3]);
    if (value.size() == 5) segment.speaker = read_speaker(value[4]);
  } else {
    wrong_type(value, "struct Segment");
  }
  return segment;
}

Stretch read_stretch(const json &value) {
  Stretch stretch;
  if (value.is_object()) {
    refuse_duplicates(value);
    stretch.start = read_f64(required(value, "start"));
    stretch.end = read_f64(required(value, "end"));
    stretch.speaker = read_u32(required(value, "speaker"));
  } else if (value.is_array()) {
    if (value.size() < 3) bad_length(value.size(), "struct Stretch with 3 elements");
    if (value.size() > 3) bad_length(value.size(), "fewer elements in array");
    stretch.start = read_f64(value[0]);
    stretch.end = read_f64(value[1]);
    stretch.speaker = read_u32(value[2]);
  } else {
    wrong_type(value, "struct Stretch");
  }
  return stretch;
}

store::Prefs read_prefs(const json &value) {
  store::Prefs prefs;
  // Field order: the object's names and the array's positions.
  struct FieldRef {
    const char *name;
    bool *flag;
    double *number;
  };
  const FieldRef fields[] = {
      {"next_to_original", &prefs.next_to_original, nullptr},
      {"times", &prefs.times, nullptr},
      {"frames", &prefs.frames, nullptr},
      {"fps", nullptr, &prefs.fps},
      {"video_rate", &prefs.video_rate, nullptr},
      {"speed", nullptr, &prefs.speed},
      {"volume", nullptr, &prefs.volume},
      {"side", nullptr, &prefs.side},
      {"speakers", &prefs.speakers, nullptr},
      {"names", &prefs.names, nullptr},
  };
  auto take = [](const FieldRef &f, const json &v) {
    if (f.flag) *f.flag = read_bool(v);
    else *f.number = read_f64(v);
  };
  if (value.is_object()) {
    refuse_duplicates(value);
    for (const FieldRef &f : fields) {
      if (const json *v = field(value, f.name)) take(f, *v);
    }
  } else if (value.is_array()) {
    if (value.size() > std::size(fields)) bad_length(value.size(), "fewer elements in array");
    for (size_t i = 0; i < value.size(); i++) take(fields[i], value[i]);
  } else {
    wrong_type(value, "struct Prefs");
  }
  return prefs;
}

// Args

const json *Args::optional_value(std::string_view key) const {
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(std::string(key));
  if (it == args_.end() || it->is_null()) return nullptr;
  return &*it;
}

const json &Args::value(std::string_view key) const {
  if (args_.is_object()) {
    auto it = args_.find(std::string(key));
    if (it != args_.end()) return *it;
  }
  throw ArgRefusal(refusal_text(command_, key, missing_key_reason(command_, key)));
}

void Args::refuse(std::string_view key, std::string_view reason) const {
  throw ArgRefusal(refusal_text(command_, key, reason));
}

template <class F>
auto Args::read(std::string_view key, F reader) const {
  const json &v = value(key);
  try {
    return reader(v);
  } catch (const RecordError &e) {
    refuse(key, e.reason);
  }
}

template <class F>
auto Args::read_optional(std::string_view key, F reader) const -> std::optional<decltype(reader(json()))> {
  const json *v = optional_value(key);
  if (!v) return std::nullopt;
  try {
    return reader(*v);
  } catch (const RecordError &e) {
    refuse(key, e.reason);
  }
}

uint32_t Args::u32(std::string_view key) const { return read(key, read_u32); }
bool Args::boolean(std::string_view key) const { return read(key, read_bool); }
double Args::number(std::string_view key) const { return read(key, read_f64); }
std::string Args::text(std::string_view key) const { return read(key, read_string); }

std::string Args::extension(std::string_view key) const {
  std::string ext = text(key);
  if (!safe_extension(ext)) {
    refuse(key, "invalid value: string " + text::json_quoted(ext) + ", expected letters and digits");
  }
  return ext;
}

std::optional<std::string> Args::opt_text(std::string_view key) const { return read_optional(key, read_string); }

namespace {
std::vector<std::string> read_text_list(const json &v) {
  if (!v.is_array()) wrong_type(v, "a sequence");
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const json &e : v) out.push_back(read_string(e));
  return out;
}
}  // namespace

std::vector<std::string> Args::text_list(std::string_view key) const { return read(key, read_text_list); }

std::optional<std::vector<std::string>> Args::opt_text_list(std::string_view key) const {
  return read_optional(key, read_text_list);
}

std::filesystem::path Args::path(std::string_view key) const { return read(key, read_path); }

std::optional<std::filesystem::path> Args::opt_path(std::string_view key) const {
  return read_optional(key, read_path);
}

std::vector<std::filesystem::path> Args::path_list(std::string_view key) const {
  return read(key, [](const json &v) {
    if (!v.is_array()) wrong_type(v, "a sequence");
    std::vector<std::filesystem::path> out;
    out.reserve(v.size());
    for (const json &e : v) out.push_back(read_path(e));
    return out;
  });
}

std::vector<Segment> Args::segments(std::string_view key) const {
  return read(key, [](const json &v) {
    if (!v.is_array()) wrong_type(v, "a sequence");
    std::vector<Segment> out;
    out.reserve(v.size());
    for (const json &e : v) out.push_back(read_segment(e));
    return out;
  });
}

std::vector<Stretch> Args::stretches(std::string_view key) const {
  return read(key, [](const json &v) {
    if (!v.is_array()) wrong_type(v, "a sequence");
    std::vector<Stretch> out;
    out.reserve(v.size());
    for (const json &e : v) out.push_back(read_stretch(e));
    return out;
  });
}

store::Prefs Args::prefs(std::string_view key) const { return read(key, read_prefs); }

}  // namespace sorvat::app
