// Transcript writers: a transcript as the text of a file in one of five
// formats ("txt", "md", "srt", "vtt", "json"), with the pieces they share.
// Each format is assembled from fixed text pieces, so its layout is exact.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "library/problem.h"
#include "library/records.h"

namespace sorvat {

// The input of every writer, borrowed for one call.
struct TranscriptView {
  std::string_view name;               // Markdown title, JSON "file"
  std::span<const Segment> segments{};
  double duration = 0;                 // seconds of audio
  std::optional<std::string_view> model{};  // the speech model's name
  // Entry n - 1 names speaker n. Absent: speakers are not shown.
  std::optional<std::span<const std::string>> names{};
  std::optional<std::string_view> diarizer{};  // empty counts as absent
  bool label_single_speaker = false;
};

// One subtitle cue.
struct Caption {
  std::string text{};               // lines joined by "\n"
  std::optional<uint32_t> speaker{};  // of the cue's first word; none with labels off
  int64_t start_ms = 0, end_ms = 0;
  int32_t first = 0;  // the cue's first word in the transcript's word list
};

using SpeakerNames = std::optional<std::span<const std::string>>;

// The "txt" and "md" texts; `times` adds time stamps.
std::string render_txt(const TranscriptView &view, bool times);
std::string render_md(const TranscriptView &view, bool times);

// Labels show when names are given and two speakers occur (or one, when
// asked to).
bool labels_on(const TranscriptView &view);
// The trimmed name of speaker n, or "Speaker {n}" without a usable one.
std::string speaker_label(const SpeakerNames &names, uint32_t n);

std::variant<std::vector<Caption>, std::string> build_captions(const TranscriptView &view);

// "HH:MM:SS.hh"; negative or NaN counts as 0.
std::string text_timestamp(double seconds);
// "HH:MM:SS{sep}mmm"; negative counts as 0.
std::string cue_time(int64_t ms, char separator);

std::string escape_markdown(std::string_view text);
std::string escape_vtt(std::string_view text);

std::string srt_cue(size_t index, const Caption &caption);
std::string vtt_cue(const SpeakerNames &names, size_t index, const Caption &caption);
std::string write_vtt(std::span<const Caption> captions, const SpeakerNames &names);

// "en" for the English-only model; otherwise the guess from the words' own
// language, none when the words are too few or mixed.
std::optional<std::string> transcript_language(std::optional<std::string_view> model,
                                               std::span<const std::string> words);

}  // namespace sorvat
