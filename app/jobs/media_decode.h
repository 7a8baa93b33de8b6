// Decoding a media file for the application: the library's decoder when this
// build has it, else the operating system's decoder alone.
#pragma once

#include <filesystem>
#include <optional>
#include <variant>
#include <vector>

#include "library/problem.h"

namespace sorvat::app {

// The samples (16 kHz mono), or the failure; none means the file holds no
// audio.
using MediaSamples = std::variant<std::vector<float>, std::optional<DecodeError>>;
MediaSamples decode_media(const std::filesystem::path &path);
// The video's frame rate; 0 for audio or when unknown.
double media_fps(const std::filesystem::path &path);

}  // namespace sorvat::app
