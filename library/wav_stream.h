// ffmpeg's WAV output parsed as it streams: 32-bit float samples of any
// layout, folded and resampled block by block, the data size ignored.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "library/problem.h"

namespace sorvat {

struct WavStreamResult {
  bool not_wav = false;    // the stream did not hold the expected WAV
  DecodeResult result;     // when not `not_wav`
  bool reached_end = false;  // the whole stream was read
};

// `stop`, when given, is asked before each block: true ends the parsing at
// once with no audio and the stream not read to its end. The audio is
// appended to `samples` (reserve room in it to hold the whole recording
// once), which the result then holds.
WavStreamResult parse_wav_stream(int fd, const std::function<bool()> &stop = {}, std::vector<float> samples = {});

// Why the mixer would not take a layout, as the detail of "decode.cant_convert".
std::string cant_convert_detail(uint32_t channels, uint32_t rate);

}  // namespace sorvat
