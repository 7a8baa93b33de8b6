// A stand-in for the Core ML encoder, for tests: installed behind the engine's
// sv_ane_* functions, it "opens" a .svf file (the path given to
// sv_asr_use_ane) and encodes on the CPU with that file's encoder, one
// single-thread recognizer per input slot, so its output has the same bits as
// the engine's own CPU encoder. It reports a chosen largest length, can fail
// opening, warming or a chosen encode, can hold every slot prediction for a
// while, and counts what it was asked to do.
#pragma once
#include <atomic>
#include <cstdint>

namespace ane_standin {

struct Options {
  uint32_t frames = 1u << 20;  // the largest "compiled" length in mel frames
  bool fail_open = false;
  bool fail_warm = false;
  uint32_t fail_frames = 0;  // encodes of exactly this many mel frames return 0
  unsigned delay_ms = 0;  // each slot prediction waits this long before it returns
};

struct Stats {
  std::atomic<int> opened{0}, freed{0};
  std::atomic<int> encodes{0};      // sv_ane_encode calls (slot 4)
  std::atomic<int> slot_encodes{0}; // sv_ane_encode_in calls
  std::atomic<int> top_slot{-1};    // highest slot sv_ane_encode_in was given
  std::atomic<int> in_flight{0}, most_in_flight{0};
  std::atomic<int> clashes{0};      // a slot used by two predictions at once
  std::atomic<int> bad_slot{0};     // a slot outside 0..3
};

// Installs the stand-in with these options (and clears the counts).
void install(const Options &options);
// Restores the engine's own layer. Free every recognizer with a stand-in
// encoder attached first.
void uninstall();
Stats &stats();

}  // namespace ane_standin
