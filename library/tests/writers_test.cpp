// The five transcript formats, written out in full for one two-speaker
// transcript, and the pieces that keep them well-formed for hostile texts.
#include "library/render.h"
#include "library/writers.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "library/export_json.h"
#include "sorvat_text.h"
#include "library/strings.h"

namespace sorvat {
namespace {

// Builds a segment whose text is its word texts joined by single spaces, starting at the first
// word's start and ending at the last word's end. With no words, the text stays empty and start
// and end are left untouched, which the wordless segment in SpeakersAndMembers relies on.
Segment segment(std::optional<uint32_t> speaker, std::vector<Word> words) {
  Segment s;
  s.words = std::move(words);
  s.speaker = speaker;
  for (const Word &w : s.words) s.text += (s.text.empty() ? "" : " ") + w.text;
  if (!s.words.empty()) {
    s.start = s.words.front().start;
    s.end = s.words.back().end;
  }
  return s;
}

// Ann speaks twice, then the second speaker, whose name is blank.
const std::vector<Segment> talk = {
    segment(1, {{"Hello", 0.0, 0.5}, {"there.", 0.5, 1.0}}),
    segment(1, {{"How", 1.2, 1.4}, {"are", 1.4, 1.6}, {"you?", 1.6, 2.0}}),
    segment(2, {{"Fine,", 2.5, 2.9}, {"thanks.", 2.9, 3.5}}),
};
// Index 0 names speaker 1. The first name is padded and must come out trimmed as "Ann". The second
// is blank, so speaker 2 falls back to "Speaker 2" in every format.
const std::vector<std::string> names = {"  Ann ", " "};

// Names are attached only when asked for, as a span over the global vector so it outlives every
// view. The duration of 4.0 is written as 4 in the JSON cases.
TranscriptView talk_view(bool with_names) {
  TranscriptView v{.name = "talk", .segments = talk, .duration = 4.0,
                   .model = "parakeet-tdt-0.6b-v2"};
  if (with_names) v.names = std::span<const std::string>(names);
  return v;
}

// Unwraps the render result. A Problem adds a failure that names the format and returns an empty
// string, so the caller's comparison fails too instead of reading the wrong variant.
std::string render(const TranscriptView &view, std::string_view format, bool times) {
  auto out = render_transcript(view, format, times);
  if (auto *p = std::get_if<Problem>(&out)) {
    ADD_FAILURE() << format << ": " << problem_message(*p);
    return {};
  }
  return std::get<std::string>(out);
}

// `names` chooses talk_view(true) or talk_view(false), `empty` clears the segments after the view
// is built, and `times` is passed straight to render.
struct FormatCase {
  const char *what;
  bool names;
  bool empty;
  const char *format;
  bool times;
  const char *expected;
};

// The expectations fix several rules. With names, txt and md label only a turn's first segment and
// separate turns by a blank line; without names there are no blank lines. A cue may outlast its
// words: the first runs to 1.200, where the next segment starts, and the second ends 0.2 s after
// its words. The last cue ends at 3.912 with labels but 3.700 without. Empty input still gives the
// md heading, the vtt header and empty JSON arrays, but no srt text at all.
const FormatCase format_cases[] = {
    {"txt with labels", true, false, "txt", false,
     "Ann: Hello there.\nHow are you?\n\nSpeaker 2: Fine, thanks.\n"},
    {"txt with labels and times", true, false, "txt", true,
     "00:00:00.00  Ann: Hello there.\n00:00:01.20  How are you?\n\n"
     "00:00:02.50  Speaker 2: Fine, thanks.\n"},
    {"txt without names", false, false, "txt", false, "Hello there.\nHow are you?\nFine, thanks.\n"},
    {"txt without names, with times", false, false, "txt", true,
     "00:00:00.00  Hello there.\n00:00:01.20  How are you?\n00:00:02.50  Fine, thanks.\n"},
    {"md with labels", true, false, "md", false,
     "# talk\n\n**Ann:** Hello there.\n\nHow are you?\n\n**Speaker 2:** Fine, thanks.\n"},
    {"md with labels and times", true, false, "md", true,
     "# talk\n\n`00:00:00.00` **Ann:** Hello there.\n\n`00:00:01.20` How are you?\n\n"
     "`00:00:02.50` **Speaker 2:** Fine, thanks.\n"},
    {"md without names", false, false, "md", false,
     "# talk\n\nHello there.\n\nHow are you?\n\nFine, thanks.\n"},
    {"srt with labels", true, false, "srt", false,
     "1\n00:00:00,000 --> 00:00:01,200\nAnn: Hello there.\n\n"
     "2\n00:00:01,200 --> 00:00:02,200\nHow are you?\n\n"
     "3\n00:00:02,500 --> 00:00:03,912\nSpeaker 2: Fine, thanks.\n\n"},
    {"srt without names", false, false, "srt", false,
     "1\n00:00:00,000 --> 00:00:01,200\nHello there.\n\n"
     "2\n00:00:01,200 --> 00:00:02,200\nHow are you?\n\n"
     "3\n00:00:02,500 --> 00:00:03,700\nFine, thanks.\n\n"},
    {"vtt with labels", true, false, "vtt", false,
     "WEBVTT\n\n"
     "1\n00:00:00.000 --> 00:00:01.200\n<v Ann>Ann: Hello there.\n\n"
     "2\n00:00:01.200 --> 00:00:02.200\n<v Ann>How are you?\n\n"
     "3\n00:00:02.500 --> 00:00:03.912\n<v Speaker 2>Speaker 2: Fine, thanks.\n\n"},
    {"vtt without names", false, false, "vtt", false,
     "WEBVTT\n\n"
     "1\n00:00:00.000 --> 00:00:01.200\nHello there.\n\n"
     "2\n00:00:01.200 --> 00:00:02.200\nHow are you?\n\n"
     "3\n00:00:02.500 --> 00:00:03.700\nFine, thanks.\n\n"},
    {"json with speakers", true, false, "json", false, R"({
  "format": "sorvat/1",
  "file": "talk",
  "duration": 4,
  "model": "parakeet-tdt-0.6b-v2",
  "language": "en",
  "speakers": [
    {"id": 1, "name": "Ann"},
    {"id": 2, "name": "Speaker 2"}
  ],
  "segments": [
    {"start": 0, "end": 1, "speaker": 1, "text": "Hello there.", "words": [
      {"word": "Hello", "start": 0, "end": 0.5},
      {"word": "there.", "start": 0.5, "end": 1}
    ]},
    {"start": 1.2, "end": 2, "speaker": 1, "text": "How are you?", "words": [
      {"word": "How", "start": 1.2, "end": 1.4},
      {"word": "are", "start": 1.4, "end": 1.6},
      {"word": "you?", "start": 1.6, "end": 2}
    ]},
    {"start": 2.5, "end": 3.5, "speaker": 2, "text": "Fine, thanks.", "words": [
      {"word": "Fine,", "start": 2.5, "end": 2.9},
      {"word": "thanks.", "start": 2.9, "end": 3.5}
    ]}
  ],
  "captions": [
    {"start": 0, "end": 1.2, "speaker": 1, "lines": ["Ann: Hello there."]},
    {"start": 1.2, "end": 2.2, "speaker": 1, "lines": ["How are you?"]},
    {"start": 2.5, "end": 3.912, "speaker": 2, "lines": ["Speaker 2: Fine, thanks."]}
  ]
}
)"},
    {"json without names", false, false, "json", false, R"({
  "format": "sorvat/1",
  "file": "talk",
  "duration": 4,
  "model": "parakeet-tdt-0.6b-v2",
  "language": "en",
  "segments": [
    {"start": 0, "end": 1, "text": "Hello there.", "words": [
      {"word": "Hello", "start": 0, "end": 0.5},
      {"word": "there.", "start": 0.5, "end": 1}
    ]},
    {"start": 1.2, "end": 2, "text": "How are you?", "words": [
      {"word": "How", "start": 1.2, "end": 1.4},
      {"word": "are", "start": 1.4, "end": 1.6},
      {"word": "you?", "start": 1.6, "end": 2}
    ]},
    {"start": 2.5, "end": 3.5, "text": "Fine, thanks.", "words": [
      {"word": "Fine,", "start": 2.5, "end": 2.9},
      {"word": "thanks.", "start": 2.9, "end": 3.5}
    ]}
  ],
  "captions": [
    {"start": 0, "end": 1.2, "lines": ["Hello there."]},
    {"start": 1.2, "end": 2.2, "lines": ["How are you?"]},
    {"start": 2.5, "end": 3.7, "lines": ["Fine, thanks."]}
  ]
}
)"},
    {"empty json", true, true, "json", false, R"({
  "format": "sorvat/1",
  "file": "talk",
  "duration": 4,
  "model": "parakeet-tdt-0.6b-v2",
  "language": "en",
  "speakers": [],
  "segments": [],
  "captions": []
}
)"},
    {"empty txt", true, true, "txt", true, "\n"},
    {"empty md", true, true, "md", true, "# talk\n\n\n"},
    {"empty srt", true, true, "srt", false, ""},
    {"empty vtt", true, true, "vtt", false, "WEBVTT\n\n"},
};

// Because `empty` is applied after talk_view(true), names are still set; that is why "empty json"
// keeps an empty "speakers" list.
TEST(TranscriptFormats, RenderEachFormatExactly) {
  for (const FormatCase &c : format_cases) {
    TranscriptView v = talk_view(c.names);
    if (c.empty) v.segments = {};
    EXPECT_EQ(render(v, c.format, c.times), c.expected) << c.what;
  }
}

// Labels need two speakers unless asked for; the diarizer shows only with
// names; a segment without words keeps its empty word list.
TEST(TranscriptFormats, SpeakersAndMembers) {
  // A single speaker plus a wordless segment without a speaker. By default no label is shown, and
  // the wordless segment still prints as an empty txt line.
  std::vector<Segment> solo = {segment(1, {{"One", 0, 0.4}}), segment(1, {{"Two", 0.5, 1}}),
                               segment(std::nullopt, {})};
  TranscriptView v{.name = "solo", .segments = solo, .duration = 1, .names = names,
                   .diarizer = "sortformer"};
  EXPECT_EQ(render(v, "txt", false), "One\nTwo\n\n");
  // Forcing labels gives "Ann" to the first segment of the turn only, as with two speakers.
  v.label_single_speaker = true;
  EXPECT_EQ(render(v, "txt", false), "Ann: One\nTwo\n\n");
  // In srt, both segments of the turn share one cue from 0 to 1 s, and the wordless segment adds
  // no cue.
  EXPECT_EQ(render(v, "srt", false), "1\n00:00:00,000 --> 00:00:01,000\nAnn: One Two\n\n");

  // No model is given, so "language" is null. "diarizer" appears because names are set. The
  // speaker list holds only id 1, the one speaker that occurs in the segments.
  std::string json = render(v, "json", false);
  EXPECT_NE(json.find("  \"language\": null,\n  \"diarizer\": \"sortformer\",\n"
                      "  \"speakers\": [\n    {\"id\": 1, \"name\": \"Ann\"}\n  ],\n"),
            std::string::npos) << json;
  // The wordless segment keeps start and end 0 and an empty "words" array, printed with the blank
  // line the writer always puts inside it.
  EXPECT_NE(json.find("{\"start\": 0, \"end\": 0, \"text\": \"\", \"words\": [\n\n    ]}"),
            std::string::npos) << json;
  // Without names, both "diarizer" and every speaker member, including the "speakers" list, are
  // gone.
  v.names.reset();
  json = render(v, "json", false);
  EXPECT_EQ(json.find("diarizer"), std::string::npos) << json;
  EXPECT_EQ(json.find("speaker"), std::string::npos) << json;

  // Names given, no segment with a speaker: an empty list and no members.
  std::vector<Segment> nobody = {segment(std::nullopt, {{"Hi", 0, 1}})};
  // Names are given but no segment carries a speaker: an empty list is written, and no segment
  // gets a "speaker" member.
  TranscriptView w{.name = "x", .segments = nobody, .duration = 1, .names = names};
  json = render(w, "json", false);
  EXPECT_NE(json.find("\"speakers\": [],\n"), std::string::npos) << json;
  EXPECT_EQ(json.find("\"speaker\":"), std::string::npos) << json;
}

// Format names are matched exactly: a different case, an empty name or a trailing space are all
// rejected. The detail repeats the name as given.
TEST(TranscriptFormats, UnknownFormatIsAnUnexpectedProblem) {
  for (const char *format : {"TXT", "", "json ", "docx"}) {
    auto out = render_transcript(talk_view(true), format, false);
    ASSERT_TRUE(std::holds_alternative<Problem>(out)) << format;
    const Problem &p = std::get<Problem>(out);
    EXPECT_EQ(p.key, "problem.unexpected");
    EXPECT_EQ(p.detail, std::string("No such format: ") + format);
  }
}

// text_timestamp rounds to hundredths, so 3725.996 s becomes 3726.00 s, which is 1 h 2 min 6 s,
// and 0.005 rounds up to .01. Negative and NaN inputs clamp to zero, and hours go past two digits
// (360000 s is 100 h). cue_time takes whole milliseconds (3723004 ms is 1:02:03.004) and the
// separator to put before them.
TEST(TranscriptPieces, TimesAndLabels) {
  EXPECT_EQ(text_timestamp(3725.996), "01:02:06.00");
  EXPECT_EQ(text_timestamp(-1), "00:00:00.00");
  EXPECT_EQ(text_timestamp(std::nan("")), "00:00:00.00");
  EXPECT_EQ(text_timestamp(0.005), "00:00:00.01");
  EXPECT_EQ(text_timestamp(360000), "100:00:00.00");
  EXPECT_EQ(cue_time(3723004, ','), "01:02:03,004");
  EXPECT_EQ(cue_time(-5, '.'), "00:00:00.000");
  // Labels take the trimmed name at index id - 1. An id past the list, id 0 or no names at all
  // gives "Speaker N", and so does a name left blank after trimming.
  SpeakerNames n = names;
  EXPECT_EQ(speaker_label(n, 1), "Ann");
  EXPECT_EQ(speaker_label(n, 2), "Speaker 2");
  EXPECT_EQ(speaker_label(n, 3), "Speaker 3");
  EXPECT_EQ(speaker_label(n, 0), "Speaker 0");
  EXPECT_EQ(speaker_label(std::nullopt, 1), "Speaker 1");
  std::vector<std::string> wide = {"\xE3\x80\x80" "Bo\xC2\xA0"};
  EXPECT_EQ(speaker_label(SpeakerNames(wide), 1), "Bo");
}

TEST(TranscriptPieces, EscapeMarkdown) {
  struct {
    const char *in, *out;
  } cases[] = {
      {"1. *word*", "\\1. \\*word\\*"},
      {"# title", "\\# title"},
      {"2024", "2024"},
      {"12.", "\\12."},
      {"- item", "\\- item"},
      {"+ item", "\\+ item"},
      {"-item", "-item"},
      {"a_b [c](d) <e> `f` \\", "a\\_b \\[c\\](d) \\<e\\> \\`f\\` \\\\"},
      {"", ""},
  };
  // A line-leading number followed by a period is escaped even when it has two digits, but a bare
  // number is not. "-" and "+" are escaped only when followed by a space. Inline markup characters
  // and the backslash itself are escaped anywhere.
  for (const auto &c : cases) EXPECT_EQ(escape_markdown(c.in), c.out) << c.in;
}

// A file name (or a speaker's name, or a sentence) with a line break of its
// own stays on its line in Markdown: no heading, list item or quote of its
// own making.
TEST(TranscriptFormats, MarkdownKeepsEveryTextOnItsLine) {
  // Each line break becomes a space, so "\r\n" gives two spaces, and the three-byte sequence
  // before "# b" also turns into one. A "# " that ends up mid-line is left as is, while ">" is
  // still escaped.
  struct {
    const char *what, *name, *speaker, *sentence, *expected;
  } cases[] = {
      {"name with line breaks", "x\n# injected\n- item.wav", "Ann", "Hi.",
       "# x # injected - item.wav\n\n**Ann:** Hi.\n"},
      {"carriage return and separators", "a\r\n> quote\xE2\x80\xA8# b", "Ann", "Hi.",
       "# a  \\> quote # b\n\n**Ann:** Hi.\n"},
      {"speaker and sentence", "talk", "Bo\n# boss", "one\n- two",
       "# talk\n\n**Bo # boss:** one - two\n"},
  };
  // The sentence overrides the segment text, so md prints the segment text rather than the words.
  // label_single_speaker makes the lone speaker's bold label appear.
  for (const auto &c : cases) {
    std::vector<std::string> who = {c.speaker};
    Segment s = segment(1, {{"x", 0, 1}});
    s.text = c.sentence;
    std::vector<Segment> one = {s};
    TranscriptView v{.name = c.name, .segments = one, .duration = 1, .names = who, .label_single_speaker = true};
    EXPECT_EQ(render(v, "md", false), c.expected) << c.what;
  }
}

TEST(TranscriptPieces, EscapeVtt) {
  // Every "&", "<" and ">" is escaped, even one that already starts an entity, so text can never
  // turn into vtt markup. srt below keeps the same characters raw.
  EXPECT_EQ(escape_vtt("a<b & c>d &amp;"), "a&lt;b &amp; c&gt;d &amp;amp;");
  std::vector<Segment> s = {segment(std::nullopt, {{"x<y", 0, 1}, {"&", 1, 2}})};
  TranscriptView v{.name = "t", .segments = s, .duration = 2};
  EXPECT_NE(render(v, "vtt", false).find("x&lt;y &amp;"), std::string::npos);
  EXPECT_NE(render(v, "srt", false).find("x<y &"), std::string::npos);
}

// Every time reads back as the number rounded to the millisecond, in plain
// decimals.
TEST(JsonExport, NumbersRoundTrip) {
  // Results are rounded to the millisecond and written without trailing zeros or an exponent, even
  // for 1e15. Negative zero, tiny negatives, NaN and infinity all print as "0".
  struct {
    double in;
    const char *out;
  } cases[] = {{1.0004, "1"}, {1.0006, "1.001"}, {-0.0001, "0"}, {-0.0, "0"}, {2, "2"},
               {1.5, "1.5"}, {0.125, "0.125"}, {1e-9, "0"}, {123456.789, "123456.789"},
               {1e15, "1000000000000000"}, {-2.5, "-2.5"}, {std::nan(""), "0"},
               {HUGE_VAL, "0"}};
  for (const auto &c : cases) EXPECT_EQ(json_time(c.in), c.out) << c.in;

  // A xorshift step with a fixed seed, so every run checks the same 20000 values, ranging from
  // -1000 up to about 1.003e8. Each must parse back to x rounded to three decimals.
  uint64_t state = 88172645463325252ull;
  for (int i = 0; i < 20000; i++) {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    double x = static_cast<double>(state % 100000000000ull) / 997.0 - 1000.0;
    std::string text = json_time(x);
    ASSERT_EQ(text.find_first_of("eE"), std::string::npos) << x;
    double expected = std::round(x * 1000) / 1000;
    // Turns a negative-zero expectation into plain zero, matching the "0" that json_time writes.
    if (expected == 0) expected = 0;
    EXPECT_EQ(nlohmann::json::parse(text).get<double>(), expected) << x << " " << text;
  }
}

TEST(JsonExport, StringsAndDocumentParse) {
  EXPECT_EQ(text::json_quoted("a\"b\\c\td\x01" "e\x1f\b\f\r\n/"), "\"a\\\"b\\\\c\\td\\u0001e\\u001f\\b\\f\\r\\n/\"");
  EXPECT_EQ(json_array({}), "[]");

  // Hostile texts in every member still make a document a JSON reader takes
  // and whose strings come back as written (bad bytes as U+FFFD).
  std::vector<std::string> hostile_names = {"\"Zo\xFF\"\n<b>", ""};
  // Word texts with an invalid or cut-off byte sequence, a tab, a control byte and a line break,
  // across two speakers.
  std::vector<Segment> s = {
      segment(1, {{"bad\xC3(", 0, 0.25}, {"ta\tb\x01", 0.25, 0.5}}),
      segment(2, {{"li\nne", 0.5, 1.0}, {"\xE2\x82", 1.0, 1.5}}),
  };
  TranscriptView v{.name = "n\"a\\me\xFE", .segments = s, .duration = 1.5,
                   .model = "m\x80", .names = hostile_names, .diarizer = "d\n"};
  std::string text = render(v, "json", false);
  nlohmann::json doc;
  ASSERT_NO_THROW(doc = nlohmann::json::parse(text)) << text;
  // The expected strings show invalid bytes replaced by U+FFFD, while escaped characters come back
  // exactly as written.
  EXPECT_EQ(doc["file"], "n\"a\\me\uFFFD");
  EXPECT_EQ(doc["model"], "m\uFFFD");
  EXPECT_EQ(doc["diarizer"], "d\n");
  EXPECT_EQ(doc["speakers"][0]["name"], "\"Zo\uFFFD\"\n<b>");
  EXPECT_EQ(doc["segments"][0]["words"][1]["word"], "ta\tb\x01");
  EXPECT_EQ(doc["segments"][1]["words"][0]["word"], "li\nne");
  EXPECT_EQ(doc["segments"][1]["speaker"], 2);
  ASSERT_FALSE(doc["captions"].empty());
  EXPECT_EQ(doc["captions"][0]["speaker"], 1);
}

TEST(TranscriptPieces, Language) {
  // With a model name, the language comes from the model ("en" here). With no model and no words
  // there is none. For the "multilingual" model it is judged from the words: 48 common English
  // words wrapped in whitespace still give "en".
  EXPECT_EQ(transcript_language("parakeet-tdt-0.6b-v2", {}), "en");
  EXPECT_EQ(transcript_language(std::nullopt, {}), std::nullopt);
  std::vector<std::string> words;
  for (int i = 0; i < 6; i++)
    for (const char *w : {" the ", "\tand\n", " of", "to ", "is", "that", "with", "it"})
      words.push_back(w);
  EXPECT_EQ(transcript_language("multilingual", words), "en");
}

// A long turn breaks into two-line cues: the JSON lines are the caption's
// lines, and each word appears once, in order, across the cues.
TEST(TranscriptPieces, LongTurnCaptions) {
  // 40 words 0.3 s apart and 0.25 s long, so the last ends at 11.95 s. The second speaker starts
  // at 13 s, after a 1.05 s pause.
  std::vector<Word> words;
  std::string expected;
  for (int i = 0; i < 40; i++) {
    words.push_back({"word" + std::to_string(i), i * 0.3, i * 0.3 + 0.25});
    expected += words.back().text;
  }
  std::vector<Segment> s = {segment(1, words), segment(2, {{"Yes.", 13, 13.5}})};
  TranscriptView v{.name = "long", .segments = s, .duration = 14, .names = names};
  auto built = build_captions(v);
  ASSERT_TRUE(std::holds_alternative<std::vector<Caption>>(built));
  const auto &captions = std::get<std::vector<Caption>>(built);
  // Spaces and line breaks are dropped before comparing, so the check sees only order and that
  // each word appears once, wherever the lines break.
  std::string joined;
  bool two_lines = false;
  for (const Caption &c : captions) {
    for (char ch : c.text)
      if (ch != ' ' && ch != '\n') joined += ch;
    two_lines |= c.text.find('\n') != std::string::npos;
  }
  EXPECT_TRUE(two_lines);
  // The turn stops at a long pause without final punctuation: an ellipsis.
  EXPECT_EQ(joined, "Ann:" + expected + "\xE2\x80\xA6Speaker2:Yes.");
  EXPECT_EQ(captions.back().speaker, 2u);

  // The already-built captions are passed in. Each caption's "lines" array, joined with "\n", must
  // equal that caption's text.
  nlohmann::json doc = nlohmann::json::parse(write_json_transcript(v, captions));
  ASSERT_EQ(doc["captions"].size(), captions.size());
  for (size_t i = 0; i < captions.size(); i++) {
    std::string lines;
    for (const auto &line : doc["captions"][i]["lines"])
      lines += (lines.empty() ? "" : "\n") + line.get<std::string>();
    EXPECT_EQ(lines, captions[i].text) << i;
  }
}

// status stays -1 when the pipe to ffmpeg cannot be opened.
struct ProgramRun {
  int status = -1;
  std::string out, err;
};

// Runs ffmpeg on a file we wrote, writing `output` to standard output.
ProgramRun ffmpeg(const std::filesystem::path &file, const char *output,
           const std::filesystem::path &dir) {
  // ffmpeg's stderr goes to a file in `dir`, so the stream description can be read after the run.
  // The output goes to stdout through "-".
  std::filesystem::path err = dir / "ffmpeg.err";
  std::string command = "ffmpeg -nostdin -hide_banner -i '" + file.string() + "' " + output +
                        " - 2>'" + err.string() + "'";
  ProgramRun run;
  FILE *pipe = popen(command.c_str(), "r");
  if (!pipe) return run;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, pipe)) run.out.append(buf, n);
  run.status = pclose(pipe);
  // CR bytes are removed so the searches below match on "\n" alone.
  std::erase(run.out, '\r');
  std::ifstream in(err);
  run.err.assign(std::istreambuf_iterator<char>(in), {});
  return run;
}

// Counts overlapping matches too, because each search restarts one byte after the last match: "aa"
// occurs twice in "aaa".
size_t count_of(const std::string &text, std::string_view piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) n++;
  return n;
}

// The subtitle files open in ffmpeg as subtitle streams with every cue, even
// when words hold markup, cue arrows, their own line breaks or stray bytes.
TEST(Subtitles, FfmpegReadsEveryCue) {
  // One directory per process id, so concurrent test processes do not share files.
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("writers_test_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // Names with vtt voice markup and blank lines, and an invalid byte, to stress the labels as well
  // as the words.
  std::vector<std::string> hostile_names = {"<v Al>\n\nice & co", "\xFF"};
  std::vector<Segment> hostile = {
      segment(1, {{"<b>bold</b>", 0, 0.5}, {"a-->b", 0.5, 1.0}, {"two\n\nlines", 1.0, 1.5}}),
      segment(2, {{"bad\xFF", 2.0, 2.5}, {"&amp;", 2.5, 3.0}, {"x\r\ny", 3.0, 3.5}}),
  };
  TranscriptView views[] = {
      talk_view(true),
      {.name = "h", .segments = hostile, .duration = 4, .names = hostile_names},
  };
  const std::pair<const char *, const char *> formats[] = {{"srt", "Subtitle: subrip"},
                                                           {"vtt", "Subtitle: webvtt"}};
  for (size_t i = 0; i < std::size(views); i++) {
    // The cue count from build_captions is the number that ffmpeg must read back from each written
    // file. More than one cue is required so that a merge or a lost cue would show.
    size_t cues = std::get<std::vector<Caption>>(build_captions(views[i])).size();
    ASSERT_GT(cues, 1u);
    for (auto [format, stream] : formats) {
      std::filesystem::path file = dir / (std::to_string(i) + "." + format);
      std::ofstream(file, std::ios::binary) << render(views[i], format, false);
      // Copying every stream to the null muxer makes ffmpeg open the whole file. Its stderr must
      // name the subtitle codec expected for the format.
      ProgramRun null_run = ffmpeg(file, "-map 0 -c copy -f null", dir);
      EXPECT_EQ(null_run.status, 0) << file << "\n" << null_run.err;
      EXPECT_NE(null_run.err.find(stream), std::string::npos) << file << "\n" << null_run.err;
      // Converts the file to srt on stdout. Every cue, and only those, adds one " --> " line.
      ProgramRun srt = ffmpeg(file, "-f srt", dir);
      EXPECT_EQ(srt.status, 0) << file << "\n" << srt.err;
      EXPECT_EQ(count_of(srt.out, " --> "), cues) << file << "\n" << srt.out;
      // Only the hostile view contains these words.
      if (i == 1) {
        // Markup comes back as it was written; a word's own line breaks
        // became spaces instead of ending the cue.
        EXPECT_NE(srt.out.find("<b>bold</b>\na-->b two  lines\n"), std::string::npos)
            << file << "\n" << srt.out;
        EXPECT_NE(srt.out.find("&amp; x  y\n"), std::string::npos) << file << "\n" << srt.out;
      }
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace sorvat
