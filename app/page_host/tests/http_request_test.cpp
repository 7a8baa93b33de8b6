/*
 * Checks the request helpers behind the playback server as pure functions fed literal input.
 * answer_range turns a Range header and a file size into a whole, partial or unsatisfiable answer
 * with inclusive byte bounds. target_segments splits and percent-decodes a request target into
 * segments or refuses it, and percent_encode must give text it reads back. parse_request_head
 * pulls the method, target, range and the close and body flags from a request head. Each table row
 * pairs an input with its expected outcome and prints the input when it fails.
 */
#include <gtest/gtest.h>

#include "app/page_host/http_request.h"

namespace sorvat::app {
namespace {

// Every row uses a file of 1000 bytes, so indexes run 0 to 999. For example, "bytes=-100" names
// the last 100 bytes: 1000 - 100 = 900 through 999.
TEST(HttpRange, AnswersForAFileOf1000Bytes) {
  struct Case { std::string_view header; RangeAnswer kind; uint64_t first, last; };
  const Case cases[] = {
      {"bytes=0-99", RangeAnswer::partial, 0, 99},
      {"bytes=100-", RangeAnswer::partial, 100, 999},
      {"bytes=-100", RangeAnswer::partial, 900, 999},
      {"bytes=-5000", RangeAnswer::partial, 0, 999},      // a suffix longer than the file is all of it
      {"bytes=990-5000", RangeAnswer::partial, 990, 999},  // the end is capped
      {"bytes=999-999", RangeAnswer::partial, 999, 999},
      {"Bytes=5-6", RangeAnswer::partial, 5, 6},
      {"bytes=1000-", RangeAnswer::unsatisfiable, 0, 0},
      {"bytes=1000-2000", RangeAnswer::unsatisfiable, 0, 0},
      {"bytes=-0", RangeAnswer::unsatisfiable, 0, 0},
      {"bytes=5-4", RangeAnswer::whole, 0, 0},  // not a valid range: ignored
      {"bytes=0-1,5-6", RangeAnswer::whole, 0, 0},
      {"bytes=a-b", RangeAnswer::whole, 0, 0},
      {"bytes=-", RangeAnswer::whole, 0, 0},
      {"bytes=+1-2", RangeAnswer::whole, 0, 0},
      {"bytes=18446744073709551616-", RangeAnswer::whole, 0, 0},  // overflows: not a number
      {"items=0-1", RangeAnswer::whole, 0, 0},
      {"", RangeAnswer::whole, 0, 0},
  };
  for (const Case &c : cases) {
    // r starts at {7, 7}, which no partial row expects, so a row passes only if answer_range wrote
    // both bounds.
    ByteRange r{7, 7};
    EXPECT_EQ(answer_range(c.header, 1000, r), c.kind) << c.header;
    if (c.kind == RangeAnswer::partial) {
      EXPECT_EQ(r.first, c.first) << c.header;
      EXPECT_EQ(r.last, c.last) << c.header;
    }
  }
  // A size of 0 has no last byte, so even a range from 0 or a one-byte suffix cannot be met.
  ByteRange r{};
  EXPECT_EQ(answer_range("bytes=0-", 0, r), RangeAnswer::unsatisfiable) << "an empty file has no bytes to give";
  EXPECT_EQ(answer_range("bytes=-1", 0, r), RangeAnswer::unsatisfiable);
}

// A target must begin with "/". It is refused when a segment is empty, is "." or ".." even after
// decoding, or decodes to a slash, a backslash or NUL. A broken escape, a query, or a scheme and
// host also refuse it.
TEST(HttpTarget, SegmentsAndRefusals) {
  using Segs = std::vector<std::string>;
  struct Case { std::string_view target; std::optional<Segs> want; };
  const Case cases[] = {
      {"/tok/a.wav", Segs{"tok", "a.wav"}},
      {"/tok/a%20b%C3%A9.wav", Segs{"tok", "a b\xC3\xA9.wav"}},
      {"/tok/sub/a.wav", Segs{"tok", "sub", "a.wav"}},
      {"/tok/../x", std::nullopt},
      {"/tok/%2e%2E/x", std::nullopt},
      {"/tok/%2E/x", std::nullopt},
      {"/tok/..%2Fx", std::nullopt},
      {"/tok/a%2fb", std::nullopt},
      {"/tok/a%5cb", std::nullopt},
      {"/tok/a%00b", std::nullopt},
      {"/tok//a", std::nullopt},
      {"/tok/a/", std::nullopt},
      {"/tok/a%2", std::nullopt},
      {"/tok/a%zz", std::nullopt},
      {"/tok/a?x=1", std::nullopt},
      {"tok/a", std::nullopt},
      {"http://127.0.0.1/tok/a", std::nullopt},
  };
  // std::optional compares equal for two nullopt or two equal vectors, so one check covers both
  // refusal and segment content.
  for (const Case &c : cases) EXPECT_EQ(target_segments(c.target), c.want) << c.target;
}

// The encoding must hide "/", "?", "#" and space. A name that is ".." or holds a slash is still
// refused after the round trip, because decoding restores it.
TEST(HttpTarget, EncodingRoundTrips) {
  for (std::string_view name : {"a.wav", "a b.wav", "ä/%?#.wav", "..", "\x01\xff"}) {
    std::string enc = percent_encode(name);
    EXPECT_EQ(enc.find_first_of("/?# "), std::string::npos) << enc;
    auto back = target_segments("/" + enc);
    if (name == ".." || name.find('/') != std::string_view::npos) {
      EXPECT_FALSE(back) << name;
    } else {
      ASSERT_TRUE(back) << name;
      EXPECT_EQ(back->at(0), name);
    }
  }
}

TEST(HttpHead, FieldsThatMatter) {
  // Header names match in any case and values lose their surrounding spaces. An HTTP/1.1 request
  // stays open unless Connection asks to close.
  auto r = parse_request_head("GET /t/a.wav HTTP/1.1\r\nHost: x\r\nrange:  bytes=0-1 \r\nConnection: Keep-Alive");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->method, "GET");
  EXPECT_EQ(r->target, "/t/a.wav");
  EXPECT_EQ(r->range, "bytes=0-1");
  EXPECT_FALSE(r->close);
  EXPECT_FALSE(r->has_body);

  // HTTP/1.0 closes unless keep-alive is asked for, and close is found inside a comma list. A
  // negative length, a repeated Range, another version or a line without a colon rejects the head.
  struct Case { std::string_view head; bool ok, close, body; };
  const Case cases[] = {
      {"GET / HTTP/1.0", true, true, false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive", true, false, false},
      {"HEAD / HTTP/1.1\r\nConnection: foo, close", true, true, false},
      {"GET / HTTP/1.1\r\nContent-Length: 3", true, false, true},
      {"GET / HTTP/1.1\r\nTransfer-Encoding: chunked", true, false, true},
      {"GET / HTTP/1.1\r\nContent-Length: -1", false, false, false},
      {"GET / HTTP/1.1\r\nRange: bytes=0-1\r\nRange: bytes=5-6", false, false, false},
      {"GET / HTTP/2", false, false, false},
      {"GET /", false, false, false},
      {"GET / HTTP/1.1\r\nno colon", false, false, false},
  };
  for (const Case &c : cases) {
    auto h = parse_request_head(c.head);
    ASSERT_EQ(h.has_value(), c.ok) << c.head;
    // A rejected head has no fields to compare.
    if (!h) continue;
    EXPECT_EQ(h->close, c.close) << c.head;
    EXPECT_EQ(h->has_body, c.body) << c.head;
  }
}

}  // namespace
}  // namespace sorvat::app
