// MP3 timing from the first frame's Xing/Info header and encoder tag.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>

#include "library/length_fix.h"
#include "library/files.h"
#include "sorvat.h"

namespace sorvat {
namespace {

constexpr int kMaxId3Tags = 4;
constexpr size_t kSearchBytes = 8192;
constexpr size_t kSearchOffsets = 4096;
constexpr uint32_t kMpegDecoderDelay = 529;
constexpr double kOutRate = SV_SAMPLE_RATE;

constexpr uint16_t kBitrateMpeg1[15] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
constexpr uint16_t kBitrateMpeg2[15] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
constexpr uint32_t kRates[3] = {44100, 48000, 32000};

uint32_t be32(const uint8_t *p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// Reads exactly n bytes unless the file ends; the count read, -1 on error.
ssize_t read_full(int fd, uint8_t *buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, buf + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += size_t(r);
  }
  return ssize_t(got);
}

// Halves away from zero; negative seconds count as none.
uint64_t to_samples(double seconds) {
  double v = std::round(seconds * kOutRate);
  if (!(v > 0)) return 0;
  if (v >= 1.8e19) return UINT64_MAX;
  return uint64_t(v);
}

std::optional<double> gapless_duration(const GaplessInfo &g) {
  uint64_t total = uint64_t(g.frames) * g.samples_per_frame;
  if (!g.frames_known || !g.has_encoder_tag || total <= uint64_t(g.delay) + g.padding) return std::nullopt;
  return double(total - g.delay - g.padding) / g.sample_rate;
}

bool encoder_is(const GaplessInfo &g, const char *name) { return std::memcmp(g.encoder.data(), name, 4) == 0; }

// The cut of an encoder tag's delay and padding. The header's length is
// there to trim the encoder's padding, never more: a decode that runs past
// it by more than the padding and one frame holds audio of the stream's own
// under a frame count that understates it (a file patched, or written before
// its length was known), and only the padding comes off its end.
std::vector<float> trim_gapless(std::vector<float> samples, const GaplessInfo &g, double start) {
  ContainerTiming t{start, gapless_duration(g)};
  if (t.duration) {
    const uint64_t after = samples.size() - std::min<uint64_t>(samples.size(), to_samples(start));
    const uint64_t padding = to_samples(double(g.padding) / g.sample_rate);
    const uint64_t frame = to_samples(double(g.samples_per_frame) / g.sample_rate) + 1;
    if (after > to_samples(*t.duration) + padding + frame) t.duration = double(after - padding) / kOutRate;
  }
  return apply_container_timing(std::move(samples), t);
}

}  // namespace

std::optional<MpegFrameHeader> parse_mpeg_frame_header(const uint8_t *bytes, size_t length) {
  if (!bytes || length < 4) return std::nullopt;
  uint32_t h = be32(bytes);
  uint32_t version = (h >> 19) & 3, layer = (h >> 17) & 3, bitrate_index = (h >> 12) & 15,
           rate_index = (h >> 10) & 3;
  if (h < 0xFFE00000u || version == 1 || layer != 1 || bitrate_index == 0 || bitrate_index == 15 ||
      rate_index == 3)
    return std::nullopt;
  MpegFrameHeader f;
  f.mpeg1 = version == 3;
  f.sample_rate = kRates[rate_index] / (version == 3 ? 1 : version == 2 ? 2 : 4);
  f.samples_per_frame = f.mpeg1 ? 1152 : 576;
  uint64_t kbps = f.mpeg1 ? kBitrateMpeg1[bitrate_index] : kBitrateMpeg2[bitrate_index];
  f.frame_length = kbps * (f.samples_per_frame / 8) * 1000 / f.sample_rate + ((h >> 9) & 1);
  f.crc = ((h >> 16) & 1) == 0;
  f.mono = (h & 0xC0) == 0xC0;
  return f;
}

std::optional<GaplessInfo> read_mp3_gapless(const std::string &path) {
  files::Fd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return std::nullopt;
  struct stat st;
  if (fstat(file.get(), &st) != 0 || lseek(file.get(), 0, SEEK_SET) != 0) return std::nullopt;
  const uint64_t size = uint64_t(st.st_size);

  uint64_t offset = 0;
  for (int tag = 0; tag < kMaxId3Tags; tag++) {
    uint8_t h[10];
    if (read_full(file.get(), h, 10) != 10 || std::memcmp(h, "ID3", 3) != 0) break;
    if ((h[6] | h[7] | h[8] | h[9]) & 0x80) return std::nullopt;
    uint64_t end = offset + (uint64_t(h[6]) << 21 | uint64_t(h[7]) << 14 | uint64_t(h[8]) << 7 | h[9]) + 10;
    if (h[5] & 0x10) end += 10;
    if (end < offset || end >= size) return std::nullopt;
    if (lseek(file.get(), off_t(end), SEEK_SET) < 0) return std::nullopt;
    offset = end;
  }

  if (lseek(file.get(), off_t(offset), SEEK_SET) < 0) return std::nullopt;
  uint8_t buf[kSearchBytes];
  ssize_t got = read_full(file.get(), buf, sizeof buf);
  if (got <= 0) return std::nullopt;
  const size_t n = size_t(got);

  size_t first = n;
  std::optional<MpegFrameHeader> frame;
  for (size_t i = 0; i < std::min(n, kSearchOffsets); i++) {
    auto a = parse_mpeg_frame_header(buf + i, n - i);
    if (!a || a->frame_length < 5 || a->frame_length > n - i) continue;
    size_t next = i + size_t(a->frame_length);
    auto b = parse_mpeg_frame_header(buf + next, n - next);
    if (!b || b->mpeg1 != a->mpeg1 || b->sample_rate != a->sample_rate) continue;
    first = i;
    frame = a;
    break;
  }
  if (!frame) return std::nullopt;

  GaplessInfo g;
  g.sample_rate = frame->sample_rate;
  g.samples_per_frame = frame->samples_per_frame;
  const uint8_t *f = buf + first;
  const uint64_t len = frame->frame_length;
  uint64_t x = (frame->crc ? 6 : 4) + (frame->mpeg1 ? (frame->mono ? 17 : 32) : (frame->mono ? 9 : 17));
  if (x + 4 > len || (std::memcmp(f + x, "Xing", 4) != 0 && std::memcmp(f + x, "Info", 4) != 0)) return g;
  if (x + 8 > len) return std::nullopt;
  uint32_t flags = be32(f + x + 4);
  uint64_t at = x + 8;
  if (flags & 1) {
    if (x + 12 > len) return std::nullopt;
    g.frames = be32(f + x + 8);
    g.frames_known = g.frames != 0;
    at = x + 12;
  }
  if (flags & 2) at += 4;
  if (flags & 4) at += 100;
  if (flags & 8) at += 4;

  if (at + 24 > len) return g;
  const uint8_t *t = f + at;
  if (t[0] == 0) return g;
  for (int i = 0; i < 9; i++)
    if (t[i] != 0 && (t[i] < 0x20 || t[i] > 0x7E)) return g;
  g.has_encoder_tag = true;
  std::memcpy(g.encoder.data(), t, 4);
  g.delay = uint32_t(t[21]) << 4 | t[22] >> 4;
  g.padding = uint32_t(t[22] & 0x0F) << 8 | t[23];
  return g;
}

std::vector<float> apply_container_timing(std::vector<float> samples, const ContainerTiming &timing) {
  const uint64_t n = samples.size();
  uint64_t skip = std::min(n, to_samples(timing.start));
  uint64_t keep = n - skip;
  if (timing.duration) keep = std::min(keep, to_samples(*timing.duration));
  // In place: a second vector would hold the whole recording twice.
  if (skip > 0) samples.erase(samples.begin(), samples.begin() + ptrdiff_t(skip));
  samples.resize(size_t(keep));
  return samples;
}

std::vector<float> mp3_rule_os(const std::string &path, std::vector<float> samples) {
  auto g = read_mp3_gapless(path);
  if (!g || !g->has_encoder_tag || encoder_is(*g, "LAME") || g->delay == 0) return samples;
  return trim_gapless(std::move(samples), *g, double(g->delay) / g->sample_rate);
}

std::vector<float> mp3_rule_ffmpeg(const std::string &path, std::vector<float> samples) {
  auto g = read_mp3_gapless(path);
  if (!g) return samples;
  if (!g->has_encoder_tag) return apply_container_timing(std::move(samples), {double(kMpegDecoderDelay) / g->sample_rate, {}});
  if (encoder_is(*g, "LAME") || encoder_is(*g, "Lavc") || encoder_is(*g, "Lavf")) return samples;
  return trim_gapless(std::move(samples), *g, double(g->delay + kMpegDecoderDelay) / g->sample_rate);
}

}  // namespace sorvat
