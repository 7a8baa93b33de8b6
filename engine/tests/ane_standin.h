// A stand-in for the Core ML encoder, linked into the test binary in place of
// the engine's (which always fails to open here). Once enabled it opens for
// any path, reports a chosen largest length, encodes on the CPU with a
// recognizer of its own per slot (so its output is the CPU encoder's, bit for
// bit), and can fail or delay chosen predictions.
#pragma once
#include <atomic>
#include <cstdint>

namespace ane_standin {

struct Config {
  bool enabled = false;             // false: open fails as the engine's does
  uint32_t frames = 3000;           // largest compiled length
  int fail_call = -1;               // the encode call (counted from 0) that returns 0
  int delay_ms = 0;                 // sleep in every encode
  int warm_result = 0;
  // Hold each encode (up to 2 s) until this many have been in flight at once,
  // so a check that predictions overlap does not hang on the scheduler.
  int await_overlap = 0;
};

Config &config();
std::atomic<int> &calls();     // encode calls so far, through any slot
std::atomic<int> &single_calls();  // sv_ane_encode calls (slot 4) among them
std::atomic<int> &in_flight();  // encodes running now
std::atomic<int> &most_in_flight();
void reset();

}  // namespace ane_standin
