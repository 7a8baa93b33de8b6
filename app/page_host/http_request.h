// The small part of HTTP/1.1 the playback server speaks: one request's head,
// its target's path segments, and a single byte range.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvat::app {

struct RequestHead {
  std::string method, target, version;
  std::optional<std::string> range;  // the Range header's value
  bool close = false;                // the client asked to close, or spoke HTTP/1.0
  bool has_body = false;             // a Content-Length above 0 or a transfer coding
};

// The head up to its blank line (excluded); nullopt when it is not HTTP.
std::optional<RequestHead> parse_request_head(std::string_view head);

// The target's path split at "/" and percent-decoded; nullopt when it has a
// query, a malformed escape, an empty, "." or ".." segment, a NUL or an
// escaped "/" — anything that could name a place other than it seems to.
std::optional<std::vector<std::string>> target_segments(std::string_view target);

// The segment percent-encoded for a URL path (unreserved bytes kept).
std::string percent_encode(std::string_view segment);

struct ByteRange {
  uint64_t first, last;  // inclusive
};
enum class RangeAnswer { whole, partial, unsatisfiable };

// What to send of a file of `size` bytes for a Range header's value: a
// header that is not one satisfiable-or-not byte range is ignored (whole).
RangeAnswer answer_range(std::string_view value, uint64_t size, ByteRange &out);

}  // namespace sorvat::app
