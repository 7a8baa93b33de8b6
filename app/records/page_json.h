// The JSON forms of the records that cross to the page: compact, members in
// their fixed order, times in the shortest form that reads back (a whole
// number keeps ".0"), null for a time that is not finite.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "library/problem.h"
#include "library/records.h"
#include "library/services.h"
#include "sorvat_text.h"

namespace sorvat::app {

// Texts are JSON strings by text::json_quoted (bytes that are not UTF-8
// become U+FFFD); paths go through page_path_text first (path_json).
// 12 -> "12.0", 0.1 -> "0.1", 1e21 -> "1e21", NaN -> "null".
std::string json_time(double seconds);

std::string word_json(const Word &word);
std::string segment_json(const Segment &segment);
// serialize_segment: a list of segments as a JSON array.
std::string segments_json(std::span<const Segment> segments);
// A list of stretches and a problem: the library's writers, which its own
// events use too.
using sorvat::problem_json;
using sorvat::stretches_json;
std::string peaks_json(std::span<const uint8_t> peaks);
// A path as the page holds it (see page_path.h), as a JSON string.
std::string path_json(const std::filesystem::path &path);

// A record written field by field: each field writer puts the comma itself.
class RecordWriter : public JsonObjectWriter {
 public:
  using JsonObjectWriter::raw;
  void raw(std::string_view name, std::string_view json) {
    key(name);
    raw(json);
  }
  void text(std::string_view name, std::string_view value) { raw(name, text::json_quoted(value)); }
  void time(std::string_view name, double value) { raw(name, json_time(value)); }
  void integer(std::string_view name, uint64_t value) { raw(name, std::to_string(value)); }
  void boolean(std::string_view name, bool value) { raw(name, value ? "true" : "false"); }
  // The field writers of the shared records.
  void field_segments(std::span<const Segment> segments) { raw("segments", segments_json(segments)); }
  void field_stretches(std::span<const Stretch> stretches) { raw("stretches", stretches_json(stretches)); }
  void stretches_field(std::string_view name, std::span<const Stretch> s) { raw(name, stretches_json(s)); }
  void field_peaks(std::span<const uint8_t> peaks) { raw("peaks", peaks_json(peaks)); }
  void field_path(const std::filesystem::path &path) { raw("path", path_json(path)); }
  void problem_field(const std::optional<Problem> &problem) {
    raw("problem", problem ? problem_json(*problem) : "null");
  }
};

}  // namespace sorvat::app
