// What the fetch measures a stalled body over, kept apart so test builds can
// shorten it (a stall test must not wait half a minute per attempt).
#pragma once

#include <atomic>
#include <cstdint>

namespace sorvat::store::internal {
// The length of one window of the stall rule, in milliseconds.
std::atomic<int64_t> &stall_window_ms();
}  // namespace sorvat::store::internal
