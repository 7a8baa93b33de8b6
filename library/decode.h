// Media files to the one sample format of the system: 32-bit float, mono,
// 16 kHz. The engine's WAV/AIFF reader, the operating system's media
// decoder and the external `ffmpeg` program stand behind one call.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "library/problem.h"
#include "sorvat.h"

namespace sorvat {

// Chooses the decoder by SORVAT_DECODER ("os", "ffmpeg", else automatic:
// engine reader for mono and stereo WAV/AIFF, then the operating system's
// decoder, then ffmpeg). A file that ends before its header said keeps the
// audio before the cut; `cut_short`, when given, tells whether that
// happened, so that the user hears of it.
// `stop`, when given, is asked between blocks as the file is decoded: once
// it answers true the decoding ends at once and its result is meaningless
// (the caller, who asked to stop, drops it).
using DecodeStop = std::function<bool()>;
DecodeResult decode_file(const std::filesystem::path &path, bool *cut_short = nullptr, const DecodeStop &stop = {});
// The first "ffmpeg" on PATH that is a regular file; an empty element is
// the current folder, given as "./ffmpeg".
std::optional<std::string> find_ffmpeg();
// The media path as ffmpeg's input: "file:" and the absolute path, so that a
// name that looks like a protocol or format prefix is still a local file.
std::string ffmpeg_input(const std::filesystem::path &media);
// Times follow the file's own timeline: the samples start with the silence
// that stands before the audio track's first sample (audio placed seconds
// into a video keeps its place); `lead`, when given, gets its length. A
// program that fails where the file was cut keeps the audio before the
// cut; `cut_short`, when given, is set then.
DecodeResult decode_with_ffmpeg(const std::string &ffmpeg, const std::filesystem::path &media,
                                const DecodeStop &stop = {}, size_t *lead = nullptr, bool *cut_short = nullptr);

// Nominal frames per second of a video file, 0 when there is no answer.
// Names that are not video containers are answered 0 at once.
double probe_media_fps(const std::filesystem::path &path);

}  // namespace sorvat
