#include "library/writers.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "library/bindings.h"
#include "sorvat.h"

namespace sorvat {

namespace {

// Length of the Unicode white-space character at the start of `s`, 0 when
// there is none there.
size_t space_at(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  static constexpr std::string_view wide[] = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
      "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (std::string_view w : wide)
    if (s.starts_with(w)) return w.size();
  // U+2000 .. U+200A
  if (s.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(s[1]) == 0x80 &&
      static_cast<unsigned char>(s[2]) <= 0x8A && static_cast<unsigned char>(s[2]) >= 0x80)
    return 3;
  return 0;
}

// Length of the white-space character that ends `s`, 0 when none does.
size_t space_before_end(std::string_view s) {
  for (size_t len = 1; len <= 3 && len <= s.size(); len++)
    if (space_at(s.substr(s.size() - len)) == len) return len;
  return 0;
}

std::string_view trim_space(std::string_view s) {
  while (size_t n = space_at(s)) s.remove_prefix(n);
  while (size_t n = space_before_end(s)) s.remove_suffix(n);
  return s;
}

// Nearest integer, halves away from zero, held inside int64 so that huge or
// NaN inputs cannot make the conversion undefined.
int64_t round_to_int(double x) {
  if (std::isnan(x)) return 0;
  double r = std::round(x);
  if (r >= 9.2e18) return std::numeric_limits<int64_t>::max() / 2;
  if (r <= -9.2e18) return std::numeric_limits<int64_t>::min() / 2;
  return static_cast<int64_t>(r);
}

// Whether speaker labels show: names given, and two different speakers (or
// one, when asked to).
bool speakers_shown(const TranscriptView &view) {
  if (!view.names) return false;
  std::optional<uint32_t> seen;
  for (const Segment &s : view.segments) {
    if (!s.speaker) continue;
    if (view.label_single_speaker) return true;
    if (seen && *seen != *s.speaker) return true;
    seen = s.speaker;
  }
  return false;
}

// The label of each segment that opens a speaker's turn; none elsewhere and
// everywhere when labels are off.
std::vector<std::optional<std::string>> turn_labels(const TranscriptView &view) {
  std::vector<std::optional<std::string>> labels(view.segments.size());
  if (!speakers_shown(view)) return labels;
  for (size_t i = 0; i < view.segments.size(); i++) {
    const Segment &s = view.segments[i];
    if (!s.speaker) continue;
    if (i == 0 || view.segments[i - 1].speaker != s.speaker)
      labels[i] = speaker_label(view.names, *s.speaker);
  }
  return labels;
}

// A subtitle cue's text may break only where the breaker put its line
// break: a line break of the word's own (or of a speaker's name) would end
// the cue early, so it shows as a space.
std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == '\0') continue;
    if (c == '\r' || c == '\n') {
      out += ' ';
    } else if (text.substr(i).starts_with("\xE2\x80\xA8") || text.substr(i).starts_with("\xE2\x80\xA9")) {
      out += ' ';
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Markdown text that stays where it is put: the title on its heading line,
// a label or a sentence in its paragraph. A line break of its own (a file
// name may hold one) would start a new block, where "# " is a heading and
// "- " a list item, so it shows as a space and the whole is escaped as one
// line.
std::string md_inline(std::string_view text) { return escape_markdown(one_line(text)); }

}  // namespace

std::string render_txt(const TranscriptView &view, bool times) {
  if (view.segments.empty()) return "\n";
  std::vector<std::optional<std::string>> labels = turn_labels(view);
  std::string out;
  for (size_t i = 0; i < view.segments.size(); i++) {
    const Segment &s = view.segments[i];
    if (labels[i] && i > 0) out += '\n';
    if (times) out += text_timestamp(s.start) + "  ";
    if (labels[i]) out += *labels[i] + ": ";
    out += s.text;
    out += '\n';
  }
  return out;
}

std::string render_md(const TranscriptView &view, bool times) {
  std::vector<std::optional<std::string>> labels = turn_labels(view);
  std::string body;
  for (size_t i = 0; i < view.segments.size(); i++) {
    const Segment &s = view.segments[i];
    if (i > 0) body += "\n\n";
    if (times) body += "`" + text_timestamp(s.start) + "` ";
    if (labels[i]) body += "**" + md_inline(*labels[i]) + ":** ";
    body += md_inline(s.text);
  }
  return "# " + md_inline(view.name) + "\n\n" + body + "\n";
}

bool labels_on(const TranscriptView &view) { return speakers_shown(view); }

std::string speaker_label(const SpeakerNames &names, uint32_t n) {
  if (names && n >= 1 && n <= names->size()) {
    std::string_view name = trim_space((*names)[n - 1]);
    if (!name.empty()) return std::string(name);
  }
  return "Speaker " + std::to_string(n);
}

std::string text_timestamp(double seconds) {
  int64_t c = seconds > 0 ? round_to_int(seconds * 100) : 0;
  int64_t s = c / 100;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld.%02lld", static_cast<long long>(s / 3600),
                static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60),
                static_cast<long long>(c % 100));
  return buf;
}

std::string cue_time(int64_t ms, char separator) {
  if (ms < 0) ms = 0;
  int64_t s = ms / 1000;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld%c%03lld", static_cast<long long>(s / 3600),
                static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60), separator,
                static_cast<long long>(ms % 1000));
  return buf;
}

std::string escape_markdown(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    switch (c) {
      case '*': case '<': case '>': case '[': case '\\': case ']': case '_': case '`':
        out += '\\';
        break;
      default:
        break;
    }
    out += c;
  }
  // Block markers only count at the start of the paragraph.
  size_t digits = 0;
  while (digits < out.size() && out[digits] >= '0' && out[digits] <= '9') digits++;
  bool ordered = digits > 0 && digits < out.size() && out[digits] == '.';
  if (out.starts_with('#') || ordered || out.starts_with("- ") || out.starts_with("+ "))
    out.insert(out.begin(), '\\');
  return out;
}

std::string escape_vtt(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

std::optional<std::string> transcript_language(std::optional<std::string_view> model,
                                               std::span<const std::string> words) {
  if (model && *model == "parakeet-tdt-0.6b-v2") return std::string("en");
  std::vector<std::string> trimmed;
  trimmed.reserve(words.size());
  for (const std::string &w : words) trimmed.emplace_back(trim_space(w));
  return guess_language(trimmed);
}

std::variant<std::vector<Caption>, std::string> build_captions(const TranscriptView &view) {
  bool labels = speakers_shown(view);
  std::vector<std::string> texts;
  std::vector<std::optional<uint32_t>> speakers;
  for (const Segment &s : view.segments)
    for (const Word &w : s.words) {
      texts.push_back(w.text);
      speakers.push_back(labels ? s.speaker : std::nullopt);
    }
  size_t n = texts.size();
  std::vector<sv_caption_word> words(n);
  std::optional<std::string> language = transcript_language(view.model, texts);

  std::vector<int32_t> speaker_array;
  if (std::any_of(speakers.begin(), speakers.end(), [](auto s) { return s.has_value(); })) {
    speaker_array.resize(n);
    for (size_t i = 0; i < n; i++) speaker_array[i] = static_cast<int32_t>(speakers[i].value_or(0));
  }

  size_t i = 0;
  for (const Segment &s : view.segments)
    for (const Word &w : s.words) {
      std::string &text = texts[i];
      bool opens_turn = speakers[i] && (i == 0 || static_cast<int32_t>(*speakers[i]) !=
                                                      speaker_array[i - 1]);
      if (opens_turn) text = speaker_label(view.names, *speakers[i]) + ": " + text;
      text = one_line(text);
      words[i] = {.text = nullptr, .start_ms = round_to_int(w.start * 1000),
                  .end_ms = round_to_int(w.end * 1000)};
      i++;
    }
  for (size_t k = 0; k < n; k++) words[k].text = texts[k].c_str();

  std::vector<sv_caption> cues(std::max<size_t>(n, 1));
  int64_t count = sv_captions(words.data(), n, speaker_array.empty() ? nullptr : speaker_array.data(),
                              language ? language->c_str() : nullptr,
                              round_to_int(view.duration * 1000), cues.data());
  if (count < 0) return std::string("Not enough memory");

  std::vector<Caption> out;
  size_t cue_count = std::min(static_cast<size_t>(count), cues.size());
  out.reserve(cue_count);
  for (size_t c = 0; c < cue_count; c++) {
    const sv_caption &cue = cues[c];
    Caption caption{.start_ms = cue.start_ms, .end_ms = cue.end_ms, .first = cue.first};
    for (int32_t k = cue.first; k < cue.first + cue.count; k++) {
      if (k < 0 || static_cast<size_t>(k) >= n) continue;
      if (k > cue.first) caption.text += (k == cue.line2 ? '\n' : ' ');
      caption.text += texts[static_cast<size_t>(k)];
    }
    if (cue.flags & SV_CAPTION_TRAILS_OFF) caption.text += "\xE2\x80\xA6";
    if (cue.first >= 0 && static_cast<size_t>(cue.first) < n)
      caption.speaker = speakers[static_cast<size_t>(cue.first)];
    out.push_back(std::move(caption));
  }
  return out;
}

std::string srt_cue(size_t index, const Caption &caption) {
  return std::to_string(index) + "\n" + cue_time(caption.start_ms, ',') + " --> " +
         cue_time(caption.end_ms, ',') + "\n" + caption.text + "\n\n";
}

std::string vtt_cue(const SpeakerNames &names, size_t index, const Caption &caption) {
  std::string voice;
  if (caption.speaker) voice = "<v " + escape_vtt(one_line(speaker_label(names, *caption.speaker))) + ">";
  return std::to_string(index) + "\n" + cue_time(caption.start_ms, '.') + " --> " +
         cue_time(caption.end_ms, '.') + "\n" + voice + escape_vtt(caption.text) + "\n\n";
}

std::string write_vtt(std::span<const Caption> captions, const SpeakerNames &names) {
  std::string out = "WEBVTT\n\n";
  for (size_t i = 0; i < captions.size(); i++) out += vtt_cue(names, i + 1, captions[i]);
  return out;
}

}  // namespace sorvat
