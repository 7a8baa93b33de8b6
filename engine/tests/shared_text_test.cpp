// The text rules every subsystem shares: one table of byte sequences with
// whether they are UTF-8 and what the one repair makes of them.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "sorvat_text.h"

namespace {

using namespace sorvat::text;

const std::string R(REPLACEMENT);

struct Case {
  const char *what;
  std::string bytes;
  bool valid;
  std::string repaired;  // the same bytes when valid
};

const Case CASES[] = {
    {"empty", "", true, ""},
    {"ascii", "hello", true, "hello"},
    {"2-byte", "caf\xC3\xA9", true, "caf\xC3\xA9"},
    {"3-byte word-start mark", "\xE2\x96\x81", true, "\xE2\x96\x81"},
    {"4-byte", "\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
    {"4-byte then text", "\xF0\x9F\x90\xA6 bird", true, "\xF0\x9F\x90\xA6 bird"},
    {"highest code point", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},
    {"last before surrogates", "\xED\x9F\xBF", true, "\xED\x9F\xBF"},
    {"first after surrogates", "\xEE\x80\x80", true, "\xEE\x80\x80"},
    {"smallest 2-byte", "\xC2\x80", true, "\xC2\x80"},
    {"smallest 3-byte", "\xE0\xA0\x80", true, "\xE0\xA0\x80"},
    {"smallest 4-byte", "\xF0\x90\x80\x80", true, "\xF0\x90\x80\x80"},
    {"NUL counts as text here", std::string("a\0b", 3), true, std::string("a\0b", 3)},
    {"private use kept", "\xF4\x8F\xBA\x80", true, "\xF4\x8F\xBA\x80"},
    {"stray continuation", "\x80", false, R},
    {"lead FF inside text", "a\xFFz", false, "a" + R + "z"},
    {"overlong 2-byte: lead, then a stray continuation", "\xC0\xAF", false, R + R},
    {"overlong 2-byte C1", "\xC1\xBF", false, R + R},
    {"overlong 3-byte", "\xE0\x9F\xBF", false, R + R + R},
    {"overlong 4-byte", "\xF0\x8F\xBF\xBF", false, R + R + R + R},
    {"surrogate low end", "\xED\xA0\x80", false, R + R + R},
    {"surrogate high end", "\xED\xBF\xBF", false, R + R + R},
    {"above U+10FFFF", "\xF4\x90\x80\x80", false, R + R + R + R},
    {"lead F5", "\xF5\x80\x80\x80", false, R + R + R + R},
    {"lead F7", "\xF7\xBF\xBF\xBF", false, R + R + R + R},
    {"lead F8", "\xF8\x88\x80\x80\x80", false, R + R + R + R + R},
    {"lead FF", "\xFF", false, R},
    {"truncated 2-byte at the end", "a\xC3", false, "a" + R},
    {"truncated 4-byte: one replacement", "\xF0\x9F\x98", false, R},
    {"started 3-byte then ascii: one replacement", "\xE2\x82x", false, R + "x"},
    {"bad continuation", "\xE2\x28\xA1", false, R + "(" + R},
    {"started sequence before a valid one", "\xE2\x82\xC3\xA9", false, R + "\xC3\xA9"},
};

TEST(SharedText, OneTableOfValidityAndRepair) {
  for (const Case &c : CASES) {
    EXPECT_EQ(valid_utf8(c.bytes), c.valid) << c.what;
    EXPECT_EQ(repaired(c.bytes), c.repaired) << c.what;
    EXPECT_TRUE(valid_utf8(repaired(c.bytes))) << c.what;
    EXPECT_EQ(json_quoted(c.bytes), json_quoted(c.repaired)) << c.what << ": quoting repairs the same way";
  }
}

TEST(SharedText, SequencesDecodeToTheirCodePoints) {
  struct Point {
    std::string bytes;
    uint32_t cp;
  } points[] = {{"A", 0x41}, {"\xC3\xA9", 0xE9}, {"\xE2\x96\x81", 0x2581}, {"\xF4\x8F\xBF\xBF", 0x10FFFF}};
  for (const Point &p : points) {
    uint32_t cp = 0;
    EXPECT_EQ(sequence_at(p.bytes, 0, &cp), p.bytes.size()) << p.bytes;
    EXPECT_EQ(cp, p.cp) << p.bytes;
    std::string again;
    append_utf8(again, cp);
    EXPECT_EQ(again, p.bytes);
  }
  EXPECT_EQ(sequence_at("ab", 2), 0u) << "past the end";
  const std::string mixed = "a\xC3\xA9\xF0\x9F\x98\x80";
  const size_t starts[] = {0, 1, 1, 3, 3, 3, 3};
  for (size_t at = 0; at < mixed.size(); at++) EXPECT_EQ(character_start(mixed, at), starts[at]) << at;
}

TEST(SharedText, JsonQuotingEscapesControlsAndKeepsTheRest) {
  EXPECT_EQ(json_quoted("a\"b\\c\b\f\n\r\t\x01\x1f\x7f \xC3\xA9"),
            "\"a\\\"b\\\\c\\b\\f\\n\\r\\t\\u0001\\u001f\x7f \xC3\xA9\"");
  EXPECT_EQ(json_quoted(std::string("nul\0", 4)), "\"nul\\u0000\"");
  EXPECT_EQ(json_quoted("bad\xFF"), "\"bad" + R + "\"");
}

TEST(SharedText, TerminalSafeShowsControlsAndBadBytesAsEscapes) {
  struct Shown {
    std::string in;
    bool keep_lines;
    std::string out;
  } cases[] = {
      {"plain caf\xC3\xA9", false, "plain caf\xC3\xA9"},
      {"\x1b[31mred", false, "\\x1b[31mred"},
      {"del\x7f", false, "del\\x7f"},
      {"c1 \xC2\x9B", false, "c1 \\u009b"},
      {"bad \xFF\xC3", false, "bad \\xff\\xc3"},
      {"two\nlines\tand tab", false, "two\\x0alines\\x09and tab"},
      {"two\nlines\tand tab\r", true, "two\nlines\tand tab\\x0d"},
  };
  for (const Shown &c : cases) EXPECT_EQ(terminal_safe(c.in, c.keep_lines), c.out) << c.in;
}

TEST(SharedText, NumbersAreDigitsOnlyAndInRange) {
  struct Number {
    const char *text;
    std::optional<uint64_t> u64;
    std::optional<int32_t> i32;
  } numbers[] = {
      {"0", 0, 0},
      {"42", 42, 42},
      {"007", 7, 7},
      {"+5", std::nullopt, 5},
      {"-5", std::nullopt, -5},
      {"2147483647", 2147483647u, INT32_MAX},
      {"2147483648", 2147483648u, std::nullopt},
      {"-2147483648", std::nullopt, INT32_MIN},
      {"-2147483649", std::nullopt, std::nullopt},
      {"18446744073709551615", UINT64_MAX, std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt},
      {"1 ", std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
      {"--1", std::nullopt, std::nullopt},
  };
  for (const Number &n : numbers) {
    EXPECT_EQ(parse_u64(n.text), n.u64) << n.text;
    EXPECT_EQ(parse_int32(n.text), n.i32) << n.text;
  }
}

TEST(SharedText, AsciiCaseFoldingLeavesOtherBytesAlone) {
  EXPECT_EQ(ascii_lower("Content-RANGE: \xC3\x89t\xC3\xA9 Z@[`{"), "content-range: \xC3\x89t\xC3\xA9 z@[`{");
  struct Pair {
    std::string a, b;
    bool equal, prefix;
  } pairs[] = {
      {"Content-Range", "content-range", true, true},
      {"bytes=0-", "BYTES=", false, true},
      {"byte", "bytes=", false, false},
      {"\xC3\x89", "\xC3\xA9", false, false},  // only ASCII letters fold
      {"", "", true, true},
  };
  for (const Pair &p : pairs) {
    EXPECT_EQ(equal_ascii_nocase(p.a, p.b), p.equal) << p.a << " " << p.b;
    EXPECT_EQ(starts_with_ascii_nocase(p.a, p.b), p.prefix) << p.a << " " << p.b;
  }
}

}  // namespace
