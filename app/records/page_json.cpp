#include "app/records/page_json.h"

#include <charconv>
#include <cmath>

#include "app/records/page_path.h"
#include "library/services.h"

namespace sorvat::app {

namespace {

// Replaces bytes that are not UTF-8 by U+FFFD, leaving valid text as it is.
std::string repaired(std::string_view text) {
  if (valid_utf8(text)) return std::string(text);
  std::string out;
  for (size_t at = 0; at < text.size();) {
    size_t n = 0;
    for (size_t len = 1; len <= 4 && at + len <= text.size(); len++) {
      if (valid_utf8(text.substr(at, len))) {
        n = len;
        break;
      }
    }
    if (n) {
      out.append(text.substr(at, n));
      at += n;
    } else {
      out += "\xEF\xBF\xBD";
      at += 1;
    }
  }
  return out;
}

}  // namespace

std::string json_text(std::string_view raw) {
  std::string text = repaired(raw);
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  static const char hex[] = "0123456789abcdef";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string json_time(double seconds) { return json_number(seconds); }

std::string word_json(const Word &word) {
  return "{\"start\":" + json_time(word.start) + ",\"end\":" + json_time(word.end) +
         ",\"text\":" + json_text(word.text) + "}";
}

std::string segment_json(const Segment &segment) {
  std::string out = "{\"start\":" + json_time(segment.start) + ",\"end\":" + json_time(segment.end) +
                    ",\"text\":" + json_text(segment.text) + ",\"words\":[";
  for (size_t i = 0; i < segment.words.size(); i++) {
    if (i) out += ',';
    out += word_json(segment.words[i]);
  }
  out += ']';
  if (segment.speaker) out += ",\"speaker\":" + std::to_string(*segment.speaker);
  out += '}';
  return out;
}

std::string segments_json(std::span<const Segment> segments) {
  std::string out = "[";
  for (size_t i = 0; i < segments.size(); i++) {
    if (i) out += ',';
    out += segment_json(segments[i]);
  }
  return out + "]";
}

std::string stretch_json(const Stretch &stretch) {
  return "{\"start\":" + json_time(stretch.start) + ",\"end\":" + json_time(stretch.end) +
         ",\"speaker\":" + std::to_string(stretch.speaker) + "}";
}

std::string stretches_json(std::span<const Stretch> stretches) {
  std::string out = "[";
  for (size_t i = 0; i < stretches.size(); i++) {
    if (i) out += ',';
    out += stretch_json(stretches[i]);
  }
  return out + "]";
}

std::string problem_json(const Problem &problem) {
  // std::map orders the names by byte, as the page expects.
  std::string args = "{";
  bool first = true;
  for (const auto &[name, value] : problem.args) {
    if (!first) args += ',';
    first = false;
    args += json_text(name) + ":" + json_text(value);
  }
  args += '}';
  return "{\"key\":" + json_text(problem.key) + ",\"args\":" + args + ",\"detail\":" + json_text(problem.detail) +
         "}";
}

std::string peaks_json(std::span<const uint8_t> peaks) {
  std::string out = "[";
  for (size_t i = 0; i < peaks.size(); i++) {
    if (i) out += ',';
    out += std::to_string(peaks[i]);
  }
  return out + "]";
}

std::string path_json(const std::filesystem::path &path) { return json_text(page_path_text(path)); }

void RecordWriter::key(std::string_view name) {
  if (members_) text_ += ',';
  members_ = true;
  text_ += json_text(name);
  text_ += ':';
}

void RecordWriter::raw(std::string_view name, std::string_view json) {
  key(name);
  text_ += json;
}

}  // namespace sorvat::app
