#include "app/records/page_json.h"

#include "app/records/page_path.h"
#include "library/services.h"
#include "sorvat_text.h"

namespace sorvat::app {

std::string json_time(double seconds) { return text::json_number(seconds); }

std::string word_json(const Word &word) {
  return "{\"start\":" + json_time(word.start) + ",\"end\":" + json_time(word.end) +
         ",\"text\":" + text::json_quoted(word.text) + "}";
}

std::string segment_json(const Segment &segment) {
  std::string out = "{\"start\":" + json_time(segment.start) + ",\"end\":" + json_time(segment.end) +
                    ",\"text\":" + text::json_quoted(segment.text) + ",\"words\":[";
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

std::string peaks_json(std::span<const uint8_t> peaks) {
  std::string out = "[";
  for (size_t i = 0; i < peaks.size(); i++) {
    if (i) out += ',';
    out += std::to_string(peaks[i]);
  }
  return out + "]";
}

std::string path_json(const std::filesystem::path &path) { return text::json_quoted(page_path_text(path)); }

}  // namespace sorvat::app
