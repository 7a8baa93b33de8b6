// Media files made at test time by the `ffmpeg` program: each is written
// once into a folder under a temporary name and moved into place, so tests
// in parallel processes can share it.
#pragma once
#include <string>
#include <vector>

namespace media_files {

// The file `dir`/`name`, made by running ffmpeg with `args` and the output
// path appended when it does not exist yet. Empty when ffmpeg fails.
std::string make(const std::string &dir, const std::string &name, const std::vector<std::string> &args);

// A damaged recording: 20 s of MP3 (64 kb/s CBR, 44.1 kHz) holding silence
// and one loud 1 s tone burst from kBurstSeconds on, with the middle third of
// its bytes (about 6.7 s to 13.3 s) replaced by the same random bytes every
// time. Made in `dir` as "damaged-middle.mp3" (the undamaged file beside it as
// "burst.mp3"); empty when ffmpeg fails.
constexpr double kBurstSeconds = 15.0;
std::string damaged_mp3(const std::string &dir);
// The index of the first sample louder than 0.1, or -1.
long first_loud(const std::vector<float> &samples);

}  // namespace media_files
