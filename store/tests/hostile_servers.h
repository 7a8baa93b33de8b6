// Servers against which a download never ends by itself: every answer breaks
// off or stalls without leaving the ".part" file longer than it was before.
// Each attempt is a failure in a row; the command-line tool stops at five.
// The trickle needs a short stall window (`ShortStallWindow`, or the tool's
// SORVAT_TEST_STALL_WINDOW_MS) of well under its 0.9 s per byte.
#pragma once

#include <string>
#include <vector>

#include "loopback_server.h"

namespace store_test {

inline constexpr int kHostileStallWindowMs = 500;

struct Hostile {
  const char *what;
  Served how;
};

inline std::vector<Hostile> hostile_servers(const std::string &body) {
  return {
      {"cuts off after 100,000 bytes, ignoring the range", {.bytes = body, .ignore_range = true, .cut_after = 100000}},
      {"names another start in Content-Range, then cuts off",
       {.bytes = body, .range_shift = 7, .cut_after = 100000}},
      {"announces 10 GB and closes early",
       {.bytes = body, .ignore_range = true, .cut_after = 100000, .content_length = 10000000000}},
      {"trickles a byte every 0.9 s", {.bytes = body, .trickle_ms = 900}},
  };
}

}  // namespace store_test
