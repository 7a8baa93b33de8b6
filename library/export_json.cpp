/*
 * Builds the "sorvat/1" transcript document by joining fixed text pieces. It writes the segments
 * with their timed words, then the captions, and, only when speaker names are present, a sorted
 * list of speaker ids. Words are flattened across all segments into one sequence, and each caption
 * takes its speaker from the word at its `first` index. The language is worked out from the model
 * and that same word sequence.
 */
#include "library/export_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <vector>

#include "library/bindings.h"
#include "sorvat_text.h"

namespace sorvat {

std::string json_time(double seconds) {
  // Rounds to whole milliseconds. For example, 1.23456 s becomes 1234.56, rounds to 1235, and
  // gives 1.235.
  double v = std::round(seconds * 1000) / 1000;
  // JSON has no NaN or infinity; a time that is not a number reads as 0.
  if (!std::isfinite(v) || v == 0) v = 0;
  // The fixed form of a finite double needs at most 309 digits before the point, so this buffer is
  // large enough.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

std::string json_array(std::span<const std::string> items) {
  if (items.empty()) return "[]";
  std::string out = "[\n";
  for (size_t i = 0; i < items.size(); i++) {
    if (i > 0) out += ",\n";
    out += items[i];
  }
  // Items carry their own indentation, and the closing bracket lines up with the two-space
  // top-level members.
  out += "\n  ]";
  return out;
}

std::string write_json_transcript(const TranscriptView &view, std::span<const Caption> captions) {
  bool shown = view.names.has_value();

  std::vector<std::string> speaker_items;
  if (shown) {
    std::vector<uint32_t> ids;
    for (const Segment &s : view.segments)
      if (s.speaker) ids.push_back(*s.speaker);
    // Sorting and then removing duplicates lists each speaker once, in ascending order. For
    // example, segments with speakers 2, 0, 2 give [0, 2].
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    for (uint32_t id : ids)
      speaker_items.push_back("    {\"id\": " + std::to_string(id) +
                              ", \"name\": " + text::json_quoted(speaker_label(view.names, id)) + "}");
  }

  // This is indexed by word position across all segments, which is the index a caption's `first`
  // refers to. It holds no speaker when names are hidden, so captions then get none.
  std::vector<std::optional<uint32_t>> word_speakers;
  std::vector<std::string> word_texts;
  for (const Segment &s : view.segments)
    for (const Word &w : s.words) {
      word_speakers.push_back(shown ? s.speaker : std::nullopt);
      word_texts.push_back(w.text);
    }
  std::optional<std::string> language = transcript_language(view.model, word_texts);

  std::vector<std::string> segment_items;
  segment_items.reserve(view.segments.size());
  for (const Segment &s : view.segments) {
    std::string item = "    {\"start\": " + json_time(s.start) + ", \"end\": " + json_time(s.end);
    if (shown && s.speaker) item += ", \"speaker\": " + std::to_string(*s.speaker);
    item += ", \"text\": " + text::json_quoted(s.text) + ", \"words\": [\n";
    for (size_t i = 0; i < s.words.size(); i++) {
      const Word &w = s.words[i];
      if (i > 0) item += ",\n";
      item += "      {\"word\": " + text::json_quoted(w.text) + ", \"start\": " + json_time(w.start) +
              ", \"end\": " + json_time(w.end) + "}";
    }
    item += "\n    ]}";
    segment_items.push_back(std::move(item));
  }

  std::vector<std::string> caption_items;
  caption_items.reserve(captions.size());
  for (const Caption &c : captions) {
    std::string item = "    {\"start\": " + json_time(static_cast<double>(c.start_ms) / 1000) +
                       ", \"end\": " + json_time(static_cast<double>(c.end_ms) / 1000);
    // The `first` index may be negative or past the last word, and then the speaker is left out.
    if (c.first >= 0 && static_cast<size_t>(c.first) < word_speakers.size() &&
        word_speakers[static_cast<size_t>(c.first)])
      item += ", \"speaker\": " + std::to_string(*word_speakers[static_cast<size_t>(c.first)]);
    item += ", \"lines\": [";
    // Splits the text at each '\n'. For example, "a\nb" gives ["a", "b"], empty text gives [""],
    // and a trailing newline adds a final "".
    size_t from = 0;
    for (;;) {
      size_t at = c.text.find('\n', from);
      if (from > 0) item += ", ";
      item += text::json_quoted(std::string_view(c.text).substr(from, at == std::string::npos ? std::string::npos : at - from));
      if (at == std::string::npos) break;
      from = at + 1;
    }
    item += "]}";
    caption_items.push_back(std::move(item));
  }

  std::string doc = "{\n  \"format\": \"sorvat/1\",\n";
  doc += "  \"file\": " + text::json_quoted(view.name) + ",\n";
  doc += "  \"duration\": " + json_time(view.duration) + ",\n";
  doc += "  \"model\": " + (view.model && !view.model->empty() ? text::json_quoted(*view.model) : "null") + ",\n";
  doc += "  \"language\": " + (language ? text::json_quoted(*language) : "null") + ",\n";
  if (shown) {
    // The diarizer is left out entirely rather than written as null.
    if (view.diarizer && !view.diarizer->empty())
      doc += "  \"diarizer\": " + text::json_quoted(*view.diarizer) + ",\n";
    doc += "  \"speakers\": " + json_array(speaker_items) + ",\n";
  }
  doc += "  \"segments\": " + json_array(segment_items) + ",\n";
  doc += "  \"captions\": " + json_array(caption_items);
  doc += "\n}\n";
  return doc;
}

}  // namespace sorvat
