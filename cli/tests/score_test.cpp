// Scoring a transcript against its reference: word errors over normalised
// words, differences on the raw words and their character edits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <unistd.h>

#include "cli/bench_json.h"
#include "cli/score.h"

namespace {

using sorvat::cli::Score;
using sorvat::cli::score_transcript;
using Diffs = std::vector<std::pair<std::string, std::string>>;

struct Case {
  const char *name;
  const char *reference;
  const char *transcript;
  bool identical;
  uint64_t words, word_errors, char_edits;
  Diffs diffs;
};

TEST(Score, EdgeCases) {
  const Case cases[] = {
      {"white space only", "one  two\nthree ", " one two\n\nthree", true, 3, 0, 0, {}},
      {"both empty", "", "  \n", true, 0, 0, 0, {}},
      {"punctuation and case", "Hello, world.", "hello world", false, 2, 0, 2,
       {{"\u00BBHello, world.\u00AB", "\u00BBhello world\u00AB"}}},
      {"word dropped", "a b c", "a c", false, 3, 1, 2, {{"a \u00BBb\u00AB c", "a \u00BB\u00AB c"}}},
      {"case only", "The cat", "the cat", false, 2, 0, 1, {{"\u00BBThe\u00AB cat", "\u00BBthe\u00AB cat"}}},
      {"typographic apostrophe", "don't", "don\u2019t", false, 1, 1, 1, {{"\u00BBdon't\u00AB", "\u00BBdon\u2019t\u00AB"}}},
      {"empty reference", "", "two words!", false, 0, 2, 10, {{"\u00BB\u00AB", "\u00BBtwo words!\u00AB"}}},
      {"empty transcript", "two words", "", false, 2, 2, 9, {{"\u00BBtwo words\u00AB", "\u00BB\u00AB"}}},
      {"inserted at both ends", "b c", "a b c d", false, 2, 2, 4,
       {{"\u00BB\u00AB b", "\u00BBa\u00AB b"}, {"c \u00BB\u00AB", "c \u00BBd\u00AB"}}},
      {"punctuation only word", "yes - no", "yes no", false, 2, 0, 2, {{"yes \u00BB-\u00AB no", "yes \u00BB\u00AB no"}}},
      {"substitution", "the red car", "the bed car", false, 3, 1, 1, {{"the \u00BBred\u00AB car", "the \u00BBbed\u00AB car"}}},
      {"non-ASCII lower-casing", "\u00C9T\u00C9 vu", "\u00E9t\u00E9 vu", false, 2, 0, 1,
       {{"\u00BB\u00C9T\u00C9\u00AB vu", "\u00BB\u00E9t\u00E9\u00AB vu"}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Score s = score_transcript(c.transcript, c.reference);
    EXPECT_EQ(s.identical, c.identical);
    EXPECT_EQ(s.words, c.words);
    EXPECT_EQ(s.word_errors, c.word_errors);
    EXPECT_EQ(s.char_edits, c.char_edits);
    EXPECT_EQ(s.diffs, c.diffs);
    EXPECT_DOUBLE_EQ(s.wer, c.words ? 100.0 * c.word_errors / c.words : 0.0);
  }
}

TEST(Score, Normalisation) {
  EXPECT_EQ(sorvat::cli::normalise_word("Don't!"), "don't");
  EXPECT_EQ(sorvat::cli::normalise_word("don\u2019t"), "dont");
  EXPECT_EQ(sorvat::cli::normalise_word("\u00AB\u00BB--"), "");
  EXPECT_EQ(sorvat::cli::normalise_word("3\u00BD%"), "3\u00BD");  // vulgar half is numeric
  EXPECT_EQ(sorvat::cli::normalise_word("STRASSE\u1E9E"), "strasse\u00DF");
  EXPECT_EQ(sorvat::cli::split_words("\u00A0a\u2003b\u3000 c\t"), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(Score, MoreThanEightDifferencesAllCountEdits) {
  std::string ref, hyp;
  for (int i = 0; i < 10; ++i) {
    ref += "keep" + std::to_string(i) + " x ";
    hyp += "keep" + std::to_string(i) + " y ";
  }
  Score s = score_transcript(hyp, ref);
  EXPECT_EQ(s.diffs.size(), 8u);
  EXPECT_EQ(s.char_edits, 10u);
  EXPECT_EQ(s.word_errors, 10u);
  EXPECT_EQ(s.diffs[0], (std::pair<std::string, std::string>{"keep0 \u00BBx\u00AB keep1", "keep0 \u00BBy\u00AB keep1"}));
  EXPECT_EQ(s.diffs[7].first, "keep7 \u00BBx\u00AB keep8");
}

// Ties: a substitution wins over a gap when it costs no more, so "b y"
// against "x b" is two substitutions, not an insertion and a deletion.
TEST(Score, TieRulesFixTheDifferences) {
  Score s = score_transcript("a x b", "a b y");
  ASSERT_EQ(s.diffs.size(), 1u);
  EXPECT_EQ(s.diffs[0], (std::pair<std::string, std::string>{"a \u00BBb y\u00AB", "a \u00BBx b\u00AB"}));
  EXPECT_EQ(s.char_edits, 2u);
  EXPECT_EQ(s.word_errors, 2u);
}

// Two long unrelated texts: the word distance stays exact in one row, the
// differences fall back to one span instead of an m x n table.
TEST(Score, LongUnrelatedTextsStayBounded) {
  std::string ref, hyp;
  for (int i = 0; i < 40000; ++i) {
    ref += "r" + std::to_string(i % 997) + " ";
    hyp += "h" + std::to_string(i % 991) + " ";
  }
  Score s = score_transcript(hyp, ref);
  EXPECT_EQ(s.words, 40000u);
  EXPECT_EQ(s.word_errors, 40000u);
  ASSERT_EQ(s.diffs.size(), 1u);
  EXPECT_EQ(s.diffs[0].first.rfind("\u00BBr0 r1 ", 0), 0u);
  // Past the band the character edits are an upper bound: at most the
  // longer text's length, and not less than the difference in length.
  EXPECT_LE(s.char_edits, std::max(ref.size(), hyp.size()) - 1);
  EXPECT_GE(s.char_edits, ref.size() - hyp.size());
}

// The banded distance stays exact for long texts with few differences.
TEST(Score, LongTextsWithFewErrorsStayExact) {
  std::string ref, hyp;
  for (int i = 0; i < 30000; ++i) {
    ref += "w" + std::to_string(i) + " ";
    if (i % 100 == 7) hyp += "extra ";
    if (i % 50 != 3) hyp += "w" + std::to_string(i) + " ";
  }
  Score s = score_transcript(hyp, ref);
  EXPECT_EQ(s.words, 30000u);
  EXPECT_EQ(s.word_errors, 300u + 600u);
  // A middle of 30,000 words by as many is past the table of moves: it is
  // reported as one difference.
  EXPECT_EQ(s.diffs.size(), 1u);
}

TEST(ReportJson, Numbers) {
  struct {
    double value;
    const char *text;
  } cases[] = {
      {0.0, "0.0"},        {3.0, "3.0"},          {0.1, "0.1"},     {1e-5, "0.00001"}, {1e-7, "1e-7"},
      {1.5e16, "1.5e16"},  {1e16, "1e16"},        {-2.5, "-2.5"},   {123456.789, "123456.789"},
      {INFINITY, "null"},  {NAN, "null"},         {33.333333333333336, "33.333333333333336"},
  };
  for (const auto &c : cases) EXPECT_EQ(sorvat::cli::bench_number(c.value), c.text) << c.text;
}

TEST(ReportJson, ScoreObjectPretty) {
  Score s = score_transcript("a c", "a b c");
  EXPECT_EQ(sorvat::cli::pretty_json(sorvat::cli::score_to_json(s)),
            "{\n  \"char_edits\": 2,\n  \"diffs\": [\n    [\n      \"a \u00BBb\u00AB c\",\n      \"a \u00BB\u00AB c\"\n"
            "    ]\n  ],\n  \"identical\": false,\n  \"wer\": 33.333333333333336,\n  \"word_errors\": 1,\n"
            "  \"words\": 3\n}");
  EXPECT_EQ(sorvat::cli::pretty_json(nlohmann::json::object({{"b", nlohmann::json::array()}, {"a", nlohmann::json::object()}})),
            "{\n  \"a\": {},\n  \"b\": []\n}");
}

}  // namespace

// Word errors against NIST's scoring tool on texts that are already
// normalised (lower case, no punctuation), where its definition and ours
// agree: errors = S + D + I, reference words = C + S + D.
namespace {

TEST(Score, WordErrorsAgreeWithSclite) {
  if (std::system("command -v sctk >/dev/null 2>&1") != 0) GTEST_SKIP() << "sctk is not installed";
  const std::pair<const char *, const char *> pairs[] = {
      {"the cat sat on the mat", "the cat sat on mat"},
      {"hello world", "hello there big world"},
      {"the quick brown fox", "a quick brown fox jumps"},
      {"one two three four five six", "six five four three two one"},
      {"it's a long way to go", "its a long way to go home"},
      {"a b a b a b", "b a b a"},
  };
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("sclite-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream ref(dir / "ref.trn"), hyp(dir / "hyp.trn");
    for (size_t i = 0; i < std::size(pairs); ++i) {
      ref << pairs[i].first << " (u_" << i << ")\n";
      hyp << pairs[i].second << " (u_" << i << ")\n";
    }
  }
  std::string command = "cd '" + dir.string() +
                        "' && sctk sclite -r ref.trn trn -h hyp.trn trn -i spu_id -o pralign stdout 2>/dev/null";
  std::FILE *pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) output.append(buf, n);
  ::pclose(pipe);
  std::filesystem::remove_all(dir);

  std::regex scores(R"(id: \(u_(\d+)\)\s*\nScores: \(#C #S #D #I\) (\d+) (\d+) (\d+) (\d+))");
  size_t seen = 0;
  for (std::sregex_iterator it(output.begin(), output.end(), scores), end; it != end; ++it, ++seen) {
    size_t i = std::stoul((*it)[1]);
    uint64_t c = std::stoul((*it)[2]), s = std::stoul((*it)[3]), d = std::stoul((*it)[4]), ins = std::stoul((*it)[5]);
    Score ours = score_transcript(pairs[i].second, pairs[i].first);
    EXPECT_EQ(ours.word_errors, s + d + ins) << pairs[i].first << " / " << pairs[i].second;
    EXPECT_EQ(ours.words, c + s + d) << pairs[i].first;
  }
  EXPECT_EQ(seen, std::size(pairs)) << output;
}

}  // namespace
