// The playback copies: one 16 kHz mono 16-bit WAV per recent transcript,
// `<id>.wav` in the cache folder, written to a temporary file beside it,
// synced and renamed. Data past the 32-bit RIFF sizes is written as RF64 (a "ds64"
// chunk holds the 64-bit sizes), which the engine's reader takes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

namespace sorvat::app {

namespace fs = std::filesystem;

inline constexpr uint64_t kPlaybackCacheLimit = 0x80000000ull;  // 2 GiB

int16_t playback_sample(float sample);

// The WAV header for n samples: 44 bytes, or 80 (RF64 with "ds64") when the
// sizes do not fit 32 bits. `force_rf64` is for tests.
std::string playback_header(uint64_t samples, bool force_rf64 = false);

std::variant<fs::path, std::error_code> write_playback_wav(const fs::path &folder, const std::string &id,
                                                           std::span<const float> samples);

// Keeps the newest copies whose sizes add up to at most the limit; the
// newest copy is always kept, however large. Ids newest first.
void trim_playback_cache(const fs::path &folder, const std::vector<std::string> &ids);

}  // namespace sorvat::app
