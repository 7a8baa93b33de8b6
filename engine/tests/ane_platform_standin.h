// A platform for the Core ML encoder's shared part that stands in for Core
// ML: a compiled-model folder is any folder holding "standin.json", which
// describes its functions (names, lengths, input shapes, positional inputs,
// source_sha256), what their parts compute (a formula of the input, or the
// CPU encoder) and the failures and delays to show.
//
// {"d": 32,                      the output's channel count
//  "open_error": ERR, "list_error": ERR,
//  "functions": [{"name": "f0p0", "lengths": [1000, 3000], "enumerated": true,
//                 "mel": 80 | "x": 32, "mask_rank": 4, "pe": false,
//                 "source": "...", "describe_error": ERR, "load_error": ERR,
//                 "enc": "formula" | "cpu", "half": true, "delay_ms": 0,
//                 "default": false (the unlisted default function, named ""),
//                 "no_x": false, "no_enc": false, "enc_d": d}]}
// ERR: [{"description": "...", "reason": "", "domain": "...", "code": 1}, ...]
//
// Part 0's x is [1, d, 1, L8] with element (c, t) = 0.001 (c + 1) + mel
// (c mod n_mels, 8t) when frame 8t is the recording's, else 0.001 (c + 1);
// each later part adds 1. Every part gives x and enc; enc is stored with the channel as
// the fastest index and padding after each frame, to test strided reads.
#pragma once
#include <atomic>
#include <set>

#include "recognizer/ane_core.h"

namespace ane_platform_standin {

extern const sv_ane_platform platform;
// What the tests steer beyond the description file.
struct Control {
  bool available = true;         // false: a system older than macOS 15
  std::set<int> fail_predictions;  // prediction calls (counted from 0) that fail
  std::set<int> throw_predictions;  // prediction calls that throw std::bad_alloc
  bool throw_describing = false;    // every description throws std::bad_alloc
  const sv_model *model = nullptr;  // for "enc": "cpu"
};
Control &control();
std::atomic<int> &predictions();  // prediction calls so far
std::atomic<int> &loads();        // function loads so far
void reset();

}  // namespace ane_platform_standin
