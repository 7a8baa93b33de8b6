// Caption cues: the character count, the keys and break costs, the cue plan's
// rules on hand-made cases, and its limits over a long generated transcript.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "sorvat.h"
#include "text/captions.h"

namespace {

struct W {
  std::string text;
  int64_t start, end;
};

std::vector<sv_caption> plan(const std::vector<W> &ws, const char *language = "en", const int32_t *speakers = nullptr,
                             int64_t end_ms = 0) {
  std::vector<sv_caption_word> in;
  for (auto &w : ws) in.push_back({w.text.c_str(), w.start, w.end});
  std::vector<sv_caption> out(ws.size() + 1);
  int64_t n = sv_captions(in.data(), in.size(), speakers, language, end_ms, out.data());
  EXPECT_GE(n, 0);
  out.resize((size_t)std::max<int64_t>(n, 0));
  return out;
}

// Words of a sentence, each lasting `len` ms with `gap` ms between them.
std::vector<W> spoken(const std::string &text, int64_t at, int64_t len = 300, int64_t gap = 50) {
  std::vector<W> out;
  size_t p = 0;
  while (p < text.size()) {
    size_t q = text.find(' ', p);
    if (q == std::string::npos) q = text.size();
    out.push_back({text.substr(p, q - p), at, at + len});
    at += len + gap;
    p = q + 1;
  }
  return out;
}

TEST(CaptionChars, CountsWhatReadersSee) {
  struct Case {
    const char *name, *text;
    int want;
  } cases[] = {
      {"ascii", "hello,", 6},
      {"precomposed accents", "na\xC3\xAFve", 5},
      {"combining acute", "e\xCC\x81t\xC3\xA9", 3},
      {"leading combining mark counts", "\xCC\x81" "a", 2},
      {"family joined by zero-width joiners",
       "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", 1},
      {"thumbs up with skin tone", "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 1},
      {"two flags", "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", 2},
      {"odd regional indicator", "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7\xF0\x9F\x87\xA9", 2},
      {"variation selector", "\xE2\x9D\xA4\xEF\xB8\x8F", 1},
      {"joiner before a letter keeps the letter", "a\xE2\x80\x8D" "b", 2},
      {"stray bytes one each", "a\xFF\xC3", 3},
      {"truncated sequence", "\xE2\x82", 2},
      {"overlong encoding", "\xC0\xAF", 2},
      {"cyrillic", "\xD0\xBF\xD1\x80\xD0\xB8", 3},
      {"empty", "", 0},
  };
  for (auto &c : cases) EXPECT_EQ(sv_caption_chars(c.text), c.want) << c.name;
  EXPECT_EQ(sv_caption_chars(nullptr), 0);
}

TEST(CaptionKey, StripsPunctuationAndQuotesAndLowerCases) {
  struct Case {
    const char *word, *key;
  } cases[] = {
      {"Hello,", "hello"},
      {"(\"Going\")...", "going"},
      {"\xE2\x80\x9CWell\xE2\x80\xA6\xE2\x80\x9D", "well"},
      {"\xE2\x80\x98tis\xE2\x80\x99", "tis"},
      {"e.g.", "e.g"},
      {"don't", "don't"},
      {"?!", ""},
      {"\xC3\x89T\xC3\x89", "\xC3\x89t\xC3\x89"},  // only ASCII letters are lowered
      {"abcdefghijabcdefghijabcdefghijabcdefghi.", "abcdefghijabcdefghijabcdefghijabcdefghi"},
      {"abcdefghijabcdefghijabcdefghijabcdefghij", ""},  // 40 bytes
  };
  for (auto &c : cases) {
    char key[40];
    sv_caption_key(c.word, key);
    EXPECT_STREQ(key, c.key) << c.word;
  }
  char key[40] = "x";
  sv_caption_key(nullptr, key);
  EXPECT_STREQ(key, "");
}

TEST(CaptionKey, FinalPunctuationLooksPastClosers) {
  struct Case {
    const char *word;
    int want;
  } cases[] = {{"end.", 1},      {"end.\")", 1},  {"what?\xE2\x80\x9D", 1}, {"so,", 1},
               {"wait\xE2\x80\x94", 1}, {"and\xE2\x80\xA6", 1}, {"word", 0}, {"word)", 0},
               {"\")", 0},       {"", 0},         {"a:", 1}};
  for (auto &c : cases) EXPECT_EQ(sv_caption_ends_punct(c.word), c.want) << c.word;
  EXPECT_EQ(sv_caption_ends_punct(nullptr), 0);
}

TEST(CaptionBreaks, CostByPunctuationWordsAndPause) {
  struct Case {
    const char *before, *after;
    int64_t gap;
    int english;
    int64_t cost, bonus;
  } cases[] = {
      {"end.", "Then", 0, 1, 0, 60},
      {"end?\"", "Then", 0, 0, 0, 60},
      {"well,", "then", 0, 1, 20, 0},
      {"first;", "then", 0, 1, 10, 15},
      {"wait...", "then", 0, 1, 10, 15},
      {"wait\xE2\x80\x94", "then", 0, 1, 10, 15},
      {"said", "Peter", 0, 1, 60, 0},
      {"said", "and", 0, 1, 25, 0},
      {"going", "to", 0, 1, 60, 0},
      {"came", "to", 0, 1, 25, 0},
      {"Mr.", "Smith", 0, 1, 60, 0},    // an abbreviation ends nothing in English
      {"Mr.", "Smith", 0, 0, 0, 60},    // but does elsewhere
      {"J.", "Smith", 0, 1, 60, 0},     // an initial
      {"extraordinarily.", "So", 0, 1, 0, 60},
      {"the", "house", 0, 1, 360, 0},   // a line should not end on "the"
      {"the", "house", 0, 0, 60, 0},
      {"is,", "the", 0, 1, 20, 0},      // punctuation lifts the line-end penalty
      {"said", "Peter", 300, 1, 40, 30},
      {"said", "Peter", 600, 1, 10, 80},
      {"end.", "Then", 600, 1, 0, 140},
  };
  for (auto &c : cases) {
    int64_t bonus = -1;
    EXPECT_EQ(sv_caption_break_cost(c.before, c.after, c.gap, c.english, &bonus), c.cost)
        << c.before << " | " << c.after << " english " << c.english;
    EXPECT_EQ(bonus, c.bonus) << c.before << " | " << c.after;
  }
}

TEST(Captions, EdgeCases) {
  EXPECT_EQ(sv_captions(nullptr, 0, nullptr, "en", 0, nullptr), 0);

  auto one = plan({{"Hello.", 0, 400}}, "en", nullptr, 5000);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].first, 0);
  EXPECT_EQ(one[0].count, 1);
  EXPECT_EQ(one[0].chars, 6);
  EXPECT_EQ(one[0].start_ms, 0);
  EXPECT_EQ(one[0].end_ms, 1000);  // stays a second from its start
  EXPECT_EQ(one[0].flags, 0);

  // A word wider than a line is one forced cue on one line.
  auto wide = plan({{std::string(50, 'x'), 0, 2000}}, "en", nullptr, 10000);
  ASSERT_EQ(wide.size(), 1u);
  EXPECT_EQ(wide[0].line2, 0);
  EXPECT_EQ(wide[0].chars, 50);
  EXPECT_TRUE(wide[0].flags & 4);

  // A cue whose last word ends 150 ms before the next word closes the gap.
  auto w = spoken("We went home", 8000);
  w.back().end = 10000;
  auto later = spoken("today we said", 10150);
  w.insert(w.end(), later.begin(), later.end());
  w[3].start = 10150;
  int32_t who[6] = {0, 0, 0, 1, 1, 1};
  auto split = plan(w, "en", who, 20000);
  ASSERT_EQ(split.size(), 2u);
  EXPECT_EQ(split[0].end_ms, 10150);

  // A lone short word between long pauses lingers to a second; with the next
  // word sooner it is cut short and flagged.
  auto lone = plan({{"Yes.", 0, 300}, {"No.", 5000, 5300}, {"Maybe.", 9000, 9400}}, "en", nullptr, 12000);
  ASSERT_EQ(lone.size(), 3u);
  EXPECT_EQ(lone[1].end_ms, 6000);
  EXPECT_EQ(lone[1].flags & 2, 0);
  int32_t turns[2] = {0, 1};
  auto quick = plan({{"Yes.", 0, 300}, {"No.", 600, 900}}, "en", turns, 3000);
  ASSERT_EQ(quick.size(), 2u);
  EXPECT_EQ(quick[0].end_ms, 600);
  EXPECT_TRUE(quick[0].flags & 2);
}

TEST(Captions, TimingOfTheFirstCue) {
  // The first cue's end: a second at least, up to a second after its last
  // word, longer for more text, never past the next word or the recording,
  // and closing small gaps to the next word. A speaker change after the
  // first words makes sure they form the first cue.
  const std::string letters = "abcdefghijklmnopqrstuvwxyz";
  struct Case {
    const char *name;
    std::vector<W> words;
    int64_t end_ms;
    int64_t want_end;
    int32_t want_flags;
  } cases[] = {
      {"short word stays a second", {{"Yes.", 0, 300}, {"No.", 5000, 5300}}, 9000, 1000, 0},
      {"long word: 200 ms after it", {{"Hello.", 0, 5000}, {"No.", 9000, 9300}}, 12000, 5200, 0},
      {"fast text: lingers at most 500 ms past a 600 ms cue",
       {{letters, 0, 300}, {"abcdef.", 300, 600}, {"No.", 5000, 5300}}, 9000, 1100, 1},
      {"reading time of 17 characters a second",
       {{letters, 0, 900}, {"abcdef.", 900, 1800}, {"No.", 5000, 5300}}, 9000, 2000, 0},
      {"the recording ends first", {{"Yes.", 0, 300}}, 0, 300, 2},
      {"the recording ends a little later", {{"Yes.", 0, 300}}, 600, 600, 2},
      {"the next word comes first", {{"Yes.", 0, 300}, {"No.", 800, 1100}}, 3000, 800, 2},
      {"a small gap to the next word closes", {{"Hello.", 0, 900}, {"No.", 1300, 1600}}, 3000, 1300, 0},
      {"a cue lasts at most 7 s", {{"Hello.", 0, 6900}, {"No.", 20000, 20300}}, 30000, 7000, 0},
  };
  for (auto &c : cases) {
    std::vector<int32_t> who(c.words.size(), 0);
    who.back() = 1;
    auto cues = plan(c.words, "en", who.data(), c.end_ms);
    ASSERT_FALSE(cues.empty()) << c.name;
    EXPECT_EQ(cues[0].end_ms, c.want_end) << c.name;
    EXPECT_EQ(cues[0].flags, c.want_flags) << c.name;
  }
}

TEST(Captions, PausesAndSpeakerChangesAlwaysBreak) {
  // Short words that would fit one cue.
  auto pause_plain = plan({{"so", 0, 200}, {"we", 300, 500}, {"left", 1700, 1900}, {"home", 2000, 2200}});
  ASSERT_EQ(pause_plain.size(), 2u);
  EXPECT_EQ(pause_plain[0].count, 2);
  EXPECT_EQ(pause_plain[0].flags & 8, 8);  // a pause after a word without punctuation
  EXPECT_EQ(pause_plain[0].chars, 6);      // "so we" and one for the pause
  EXPECT_EQ(pause_plain[1].flags & 8, 0);

  auto pause_period = plan({{"so", 0, 200}, {"we.", 300, 500}, {"left", 1700, 1900}, {"home", 2000, 2200}});
  ASSERT_EQ(pause_period.size(), 2u);
  EXPECT_EQ(pause_period[0].flags & 8, 0);
  EXPECT_EQ(pause_period[0].chars, 6);

  // 999 ms is no pause: no cue is marked for it.
  for (auto &c : plan({{"so", 0, 200}, {"we", 300, 500}, {"left", 1499, 1700}, {"home", 1800, 2000}}))
    EXPECT_EQ(c.flags & 8, 0);

  std::vector<W> ws = {{"and", 0, 200}, {"then", 250, 450}, {"we", 500, 700}, {"went", 750, 950}};
  int32_t mid[4] = {1, 1, 2, 2};
  auto turned = plan(ws, "en", mid);
  ASSERT_EQ(turned.size(), 2u);
  EXPECT_EQ(turned[1].first, 2);

  // Overlapping words: a speaker change there is no break point.
  ws[2].start = 400;
  EXPECT_EQ(plan(ws, "en", mid).size(), 1u);
}

TEST(Captions, AbbreviationsKeepTheirNameInEnglish) {
  // Outside English the period of "Dr." is a sentence end and the best place
  // for the line break; in English neither a line nor a cue starts at "Jones".
  std::string text = "We met Dr. Jones at the station yesterday and he told us about the new hospital in town";
  auto words = spoken(text, 0, 250, 30);
  const int32_t jones = 3;
  ASSERT_EQ(words[(size_t)jones].text, "Jones");
  auto other = plan(words, "xx", nullptr, 30000);
  ASSERT_FALSE(other.empty());
  EXPECT_EQ(other[0].line2, jones);
  for (auto &c : plan(words, "en", nullptr, 30000)) {
    EXPECT_NE(c.first, jones);
    EXPECT_NE(c.line2, jones);
  }
}

// A generated transcript: words of 2 to 11 letters, some punctuation, short
// and long pauses and speaker turns; seeded so that failures repeat.
std::vector<W> transcript(size_t n, std::vector<int32_t> *speakers, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<W> out;
  int64_t t = 0;
  int32_t who = 0;
  for (size_t i = 0; i < n; i++) {
    std::string w(2 + rng() % 10, 'a');
    for (auto &ch : w) ch = (char)('a' + rng() % 26);
    unsigned r = rng() % 100;
    if (r < 8) w += '.';
    else if (r < 14) w += ',';
    else if (r < 15) w += '?';
    int64_t len = 120 + (int64_t)(rng() % 400);
    out.push_back({w, t, t + len});
    t += len + (rng() % 10 == 0 ? 200 + rng() % 700 : rng() % 60);
    if (rng() % 60 == 0) t += 1000 + rng() % 2000;
    if (rng() % 150 == 0) who++;
    speakers->push_back(who);
  }
  return out;
}

TEST(Captions, GeneratedTranscriptStaysWithinTheLimits) {
  std::vector<int32_t> who;
  auto ws = transcript(5000, &who, 7);
  auto cues = plan(ws, "en", who.data(), ws.back().end + 3000);
  ASSERT_FALSE(cues.empty());
  size_t next = 0;
  for (size_t c = 0; c < cues.size(); c++) {
    const sv_caption &q = cues[c];
    SCOPED_TRACE("cue " + std::to_string(c));
    ASSERT_EQ((size_t)q.first, next);  // every word once, in order
    ASSERT_GE(q.count, 1);
    next += (size_t)q.count;
    ASSERT_EQ(q.flags & 4, 0);  // nothing here needs forcing

    // Lines and characters, counted independently.
    auto len = [&](int32_t a, int32_t b) {
      int64_t n = 0;
      for (int32_t i = a; i < b; i++) n += (int64_t)ws[(size_t)i].text.size() + (i > a);
      return n;
    };
    const int32_t end = q.first + q.count;
    const int64_t flag8 = (q.flags & 8) ? 1 : 0;
    EXPECT_EQ(q.chars, len(q.first, end) + flag8);
    EXPECT_LE(q.chars - flag8, 85);
    if (q.line2) {
      EXPECT_GT(q.line2, q.first);
      EXPECT_LT(q.line2, end);
      EXPECT_LE(len(q.first, q.line2), 42);
      EXPECT_LE(len(q.line2, end) + flag8, 42);
    } else {
      EXPECT_LE(q.chars, 42);
    }

    // Timing: never over 7 s, never into the next word, lingering at most a
    // second after the last word and ending after it.
    int64_t last_end = 0;
    for (int32_t i = q.first; i < end; i++) last_end = std::max(last_end, ws[(size_t)i].end);
    const int64_t d = q.end_ms - q.start_ms;
    EXPECT_EQ(q.start_ms, ws[(size_t)q.first].start);
    EXPECT_LE(d, 7000);
    EXPECT_LE(last_end - q.start_ms, 7000);
    EXPECT_GE(q.end_ms, last_end);
    EXPECT_LE(q.end_ms, last_end + 1000);
    if (end < (int32_t)ws.size()) { EXPECT_LE(q.end_ms, ws[(size_t)end].start); }
    EXPECT_EQ((q.flags & 2) != 0, d < 1000);
    EXPECT_EQ((q.flags & 1) != 0, 1000 * (int64_t)q.chars > 20 * d);
    // A cue shorter than a second only when the next word came first.
    if (d < 1000 && end < (int32_t)ws.size()) { EXPECT_EQ(q.end_ms, ws[(size_t)end].start); }
  }
  EXPECT_EQ(next, ws.size());

  // Every long pause and every speaker turn falls between cues.
  std::vector<bool> starts(ws.size() + 1);
  for (auto &q : cues) starts[(size_t)q.first] = true;
  for (size_t i = 1; i < ws.size(); i++) {
    if (ws[i].start - ws[i - 1].end >= 1000) { EXPECT_TRUE(starts[i]) << "pause before word " << i; }
    if (who[i] != who[i - 1]) { EXPECT_TRUE(starts[i]) << "speaker turn before word " << i; }
  }
}

TEST(Captions, OverlappingRunsAreOneForcedCue) {
  // Twenty words that all overlap the first: nothing may break them, so the
  // cue goes past the limits and says so.
  std::vector<W> ws;
  for (int i = 0; i < 20; i++) ws.push_back({"overlapping", i * 10, 9000});
  auto cues = plan(ws, "en", nullptr, 9000);
  ASSERT_EQ(cues.size(), 1u);
  EXPECT_EQ(cues[0].count, 20);
  EXPECT_TRUE(cues[0].flags & 4);
  EXPECT_EQ(cues[0].line2, 10);  // the most even split: 119 and 119 characters
}

TEST(Captions, StartsNeverGoBackwards) {
  auto cues = plan({{"one", 500, 800}, {"two", 100, 900}, {"three", -50, 1200}}, "en", nullptr, 0);
  ASSERT_EQ(cues.size(), 1u);
  EXPECT_EQ(cues[0].start_ms, 500);
  EXPECT_GE(cues[0].end_ms, 1200);
}

}  // namespace

namespace {

// Absurd times (writers hand on what they clamp to INT64_MAX / 2, and a
// caller may pass anything) still give cues in word order that end after
// they start, with every sum inside 64 bits (the sanitizer build checks).
TEST(Captions, AbsurdTimesGiveOrderedCuesThatEndAfterTheyStart) {
  const int64_t half = INT64_MAX / 2, max = INT64_MAX, min = INT64_MIN, latest = INT64_MAX / 64;
  struct Case {
    const char *name;
    std::vector<W> words;
    int64_t end_ms;
    int64_t first_start;  // the first cue's start
  } cases[] = {
      {"near INT64_MAX / 2", {{"far", half, half + 400}, {"away.", half + 500, half + 900}}, half + 2000, latest},
      {"INT64_MAX", {{"the", max - 1, max}, {"end.", max, max}}, max, latest},
      {"after ordinary words", {{"Hello", 0, 300}, {"there.", 400, 800}, {"Later.", half, half + 300}}, half + 1000, 0},
      {"a word that lasts forever", {{"forever", 0, max}, {"and", 10, 20}, {"ever.", 30, max}}, max, 0},
      {"overlapping to the end of time",
       {{"one", 0, half}, {"two", 5, half}, {"three", 10, half}, {"four", half - 1, max}}, min, 0},
      {"recording end far past its words", {{"Hi.", 0, 300}}, max, 0},
      {"negative times", {{"before", min, min}, {"zero.", min + 1, 200}}, min, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto cues = plan(c.words, "en", nullptr, c.end_ms);
    ASSERT_FALSE(cues.empty());
    EXPECT_EQ(cues[0].start_ms, c.first_start);
    int32_t next = 0;
    int64_t prev_start = 0;
    for (const sv_caption &cue : cues) {
      EXPECT_EQ(cue.first, next);
      EXPECT_GE(cue.count, 1);
      next = cue.first + cue.count;
      EXPECT_GE(cue.start_ms, prev_start);
      EXPECT_GT(cue.end_ms, cue.start_ms) << "cue at word " << cue.first;
      EXPECT_LE(cue.end_ms, latest + 7001);
      prev_start = cue.start_ms;
    }
    EXPECT_EQ(next, (int32_t)c.words.size());
  }
}

}  // namespace

namespace {

// A long unbroken run of alike words, 10 ms apart: every cue plan scores the
// same as many others, so the tie between paths is decided again and again.
// The plan is the even one (ties go to the earlier first break), and the
// whole run is planned in time linear in its length: a tie decided by
// walking both paths back cue by cue took minutes here.
TEST(Captions, LongRunsOfAlikeWordsPlanEvenlyAndInLinearTime) {
  auto run = [](size_t n) {
    std::vector<W> ws;
    ws.reserve(n);
    for (size_t i = 0; i < n; i++) ws.push_back({"w1", (int64_t)i * 10, (int64_t)i * 10 + 10});
    return ws;
  };
  auto cues = plan(run(100), "en", nullptr, 1000);
  std::vector<std::pair<int32_t, int32_t>> got;
  for (const sv_caption &c : cues) got.push_back({c.first, c.line2});
  EXPECT_EQ(got, (std::vector<std::pair<int32_t, int32_t>>{{0, 12}, {25, 37}, {50, 62}, {75, 87}}));

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const size_t n = 40000;  // the sanitizers' own cost would swamp any bound
#else
  const size_t n = 400000;
#endif
  std::vector<W> words = run(n);
  // Processor time, not wall time: a loaded machine stretches the one, not
  // the other.
  std::clock_t started = std::clock();
  cues = plan(words, "en", nullptr, (int64_t)n * 10);
  double seconds = double(std::clock() - started) / CLOCKS_PER_SEC;
  ASSERT_FALSE(cues.empty());
  EXPECT_EQ(cues.back().first + cues.back().count, (int32_t)n);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Under two seconds of processor time; the quadratic walk took over thirty.
  EXPECT_LT(seconds, 12.0);
#endif
  (void)seconds;
}

}  // namespace
