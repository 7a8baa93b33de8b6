// svprobe's speech sub-commands: mel, encode, decode, text.
//   svprobe mel|encode|decode|text MODEL INPUT [--out FILE] [--threads N]
//   svprobe chunks MODEL INPUT --spans A:B,C:D,... [--out FILE] [--threads N]
// INPUT is mono audio at the model's rate (16 kHz) in any file the engine's
// reader takes (WAV, RF64, AIFF, AIFF-C; "-" for standard input), or raw
// float32 "*.f32"; at most 10 minutes of it.
// mel and encode write .npy (F x n_mels, T x d_model); decode writes one JSON
// line per token; text writes the tokens' text. Without --out, mel and encode
// print the shape and decode and text print to standard output.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Each takes the arguments after the sub-command.

int svprobe_mel(int argc, char **argv);
int svprobe_encode(int argc, char **argv);
int svprobe_decode(int argc, char **argv);
int svprobe_text(int argc, char **argv);
// chunks MODEL INPUT --spans A:B,C:D,... : one JSON line per delivered span.
int svprobe_chunks(int argc, char **argv);

// Reads INPUT as above (mono at RATE, at most 10 minutes) for the other
// sub-commands that take one.
bool svprobe_read_input(const char *path, uint32_t rate, std::vector<float> &out, std::string &why);
