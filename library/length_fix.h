// Length corrections for decoded MP3 and FLAC audio: MP3 decoders hand back
// the encoder's delay and padding (and, for the ffmpeg program, the MPEG
// decoder's own delay) as if they were sound; some FLAC decoders run past
// the stream's declared length. The few header bytes that give the true
// timing are read and the 16 kHz samples cut to it. Nothing here fails a
// decode: any trouble leaves the samples as they are.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sorvat {

struct MpegFrameHeader {
  uint64_t frame_length = 0;  // bytes of the whole frame
  uint32_t sample_rate = 0;
  uint32_t samples_per_frame = 0;  // 1152 or 576
  bool mpeg1 = false;
  bool crc = false;   // a 16-bit CRC follows the header
  bool mono = false;  // single-channel mode
};

struct GaplessInfo {
  bool frames_known = false;  // an Xing/Info header gave a non-zero count
  uint32_t frames = 0;
  bool has_encoder_tag = false;
  uint32_t delay = 0;    // encoder delay, samples
  uint32_t padding = 0;  // encoder padding, samples
  uint32_t sample_rate = 0;
  uint32_t samples_per_frame = 0;
  std::array<char, 4> encoder{};  // first four characters of the encoder tag
};

struct ContainerTiming {
  double start = 0;                // seconds dropped at the start
  std::optional<double> duration;  // the most kept after that
};

// A Layer III frame header from the first four bytes, or none.
std::optional<MpegFrameHeader> parse_mpeg_frame_header(const uint8_t *bytes, size_t length);
// The MP3 stream's timing as its first frame tells it; none when the file
// holds no MPEG audio stream or cannot be read.
std::optional<GaplessInfo> read_mp3_gapless(const std::string &path);
std::vector<float> apply_container_timing(std::vector<float> samples, const ContainerTiming &timing);
// Cuts what runs past the total in a FLAC file's STREAMINFO, up to one
// block's worth; more than that means the total understates the stream,
// which then keeps its whole length.
std::vector<float> cap_flac_length(const std::string &path, std::vector<float> samples);

// For a decoder that drops the delay of LAME tags itself but keeps that of
// other encoders: cuts by any other encoder tag's delay and padding.
std::vector<float> mp3_rule_os(const std::string &path, std::vector<float> samples);
// For FFmpeg's decoders (the program, and the library our operating-system
// decoder is built on): they trim by LAME, Lavc and Lavf tags themselves;
// otherwise their output still holds the MPEG decoder's 529-sample delay,
// and any other tag's delay and padding.
std::vector<float> mp3_rule_ffmpeg(const std::string &path, std::vector<float> samples);

}  // namespace sorvat
