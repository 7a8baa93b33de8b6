// MP3 timing from a file's first frame and the cuts it leads to; the FLAC
// length cap. Files are built byte by byte so each header field is known.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include "library/length_fix.h"

namespace sorvat {
namespace {

namespace fs = std::filesystem;
const std::string kDir = std::string(SORVAT_TEST_TMP) + "/length-fix";

std::string write(const std::string &name, const std::string &bytes) {
  fs::create_directories(kDir);
  std::string path = kDir + "/" + name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

std::string be32(uint32_t v) {
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

struct Mp3 {
  uint32_t header = 0xFFFB9000;  // MPEG-1 Layer III, 128 kbit/s, 44.1 kHz, stereo: 417 bytes
  bool info = true;
  uint32_t flags = 1;
  uint32_t frames = 59;
  std::string tag = "Lavc";
  uint32_t delay = 576, padding = 1242;
};

// Two frames of silence: the first carries the Info header and tag.
std::string mp3_bytes(const Mp3 &m) {
  auto frame_len = parse_mpeg_frame_header(reinterpret_cast<const uint8_t *>(be32(m.header).data()), 4)->frame_length;
  std::string first = be32(m.header) + std::string(32, '\0');
  if (m.info) {
    first += "Info" + be32(m.flags);
    if (m.flags & 1) first += be32(m.frames);
    if (m.flags & 2) first += be32(0);
    if (m.flags & 4) first += std::string(100, '\0');
    if (m.flags & 8) first += be32(0);
    std::string tag = m.tag + std::string(21 - m.tag.size(), '\0');
    tag += char(m.delay >> 4);
    tag += char((m.delay & 0x0F) << 4 | m.padding >> 8);
    tag += char(m.padding & 0xFF);
    first += tag;
  }
  first.resize(frame_len, '\0');
  std::string second = be32(m.header);
  second.resize(frame_len, '\0');
  return first + second + be32(m.header);
}

std::string id3(uint32_t size, bool footer = false, char bad = 0) {
  std::string h("ID3\x04\x00", 5);
  h += char(footer ? 0x10 : 0);
  h += char(bad ? bad : (size >> 21) & 0x7F);
  h += char((size >> 14) & 0x7F);
  h += char((size >> 7) & 0x7F);
  h += char(size & 0x7F);
  return h + std::string(size + (footer ? 10 : 0), '\0');
}

TEST(MpegFrameHeader, LayerThreeHeadersOnly) {
  struct Case {
    uint32_t h;
    bool ok;
    uint64_t length;
    uint32_t rate, spf;
    bool crc, mono;
  } cases[] = {
      {0xFFFB9000, true, 417, 44100, 1152, false, false},
      {0xFFFB9200, true, 418, 44100, 1152, false, false},  // padding bit
      {0xFFFA94C0, true, 384, 48000, 1152, true, true},    // CRC, single channel
      {0xFFF39000, true, 261, 22050, 576, false, false},   // MPEG-2: 80 kbit/s
      {0xFFE39000, true, 522, 11025, 576, false, false},   // MPEG-2.5: 80 kbit/s
      {0xFFEB9000, false}, {0xFFFD9000, false}, {0xFFFB0000, false},
      {0xFFFBF000, false}, {0xFFFB9C00, false}, {0xFFDB9000, false},
  };
  for (const Case &c : cases) {
    std::string b = be32(c.h);
    auto f = parse_mpeg_frame_header(reinterpret_cast<const uint8_t *>(b.data()), 4);
    ASSERT_EQ(f.has_value(), c.ok) << std::hex << c.h;
    if (!f) continue;
    EXPECT_EQ(f->frame_length, c.length) << std::hex << c.h;
    EXPECT_EQ(f->sample_rate, c.rate);
    EXPECT_EQ(f->samples_per_frame, c.spf);
    EXPECT_EQ(f->crc, c.crc);
    EXPECT_EQ(f->mono, c.mono);
  }
  EXPECT_FALSE(parse_mpeg_frame_header(reinterpret_cast<const uint8_t *>("\xFF\xFB\x90"), 3));
}

TEST(Mp3Gapless, FindsTheFirstFrameBehindTagsAndReadsItsTiming) {
  auto g = read_mp3_gapless(write("lavc.mp3", id3(100, true) + id3(7) + "junk" + mp3_bytes({})));
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->frames_known);
  EXPECT_EQ(g->frames, 59u);
  EXPECT_TRUE(g->has_encoder_tag);
  EXPECT_EQ(std::string(g->encoder.data(), 4), "Lavc");
  EXPECT_EQ(g->delay, 576u);
  EXPECT_EQ(g->padding, 1242u);
  EXPECT_EQ(g->sample_rate, 44100u);

  Mp3 all_fields;
  all_fields.flags = 15;
  g = read_mp3_gapless(write("fields.mp3", mp3_bytes(all_fields)));
  ASSERT_TRUE(g && g->has_encoder_tag);
  EXPECT_EQ(g->delay, 576u);

  EXPECT_FALSE(read_mp3_gapless(write("bad-id3.mp3", id3(10, false, char(0x80)) + mp3_bytes({}))));
  EXPECT_FALSE(read_mp3_gapless(write("not-mp3.mp3", std::string(9000, 'x'))));
  EXPECT_FALSE(read_mp3_gapless(kDir + "/missing.mp3"));
  Mp3 zero;
  zero.frames = 0;
  g = read_mp3_gapless(write("zero.mp3", mp3_bytes(zero)));
  ASSERT_TRUE(g);
  EXPECT_FALSE(g->frames_known);
  Mp3 untagged;
  untagged.tag = "\x01\x02";
  g = read_mp3_gapless(write("badtag.mp3", mp3_bytes(untagged)));
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->frames_known);
  EXPECT_FALSE(g->has_encoder_tag);
}

std::vector<float> ramp(size_t n) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), 0.0f);
  return v;
}

TEST(Mp3Rules, EachDecoderLosesWhatItStillHolds) {
  // What a decoder gives for the 59 frames: their 24,659 samples at 16 kHz
  // and a few more of the MPEG decoder's delay.
  const size_t n = 24700;
  Mp3 lavc, lame, other, bare, bare48, zero, understated;
  lame.tag = "LAME";
  other.tag = "Abcd";
  bare.info = false;
  bare48.info = false;
  bare48.header = 0xFFFB9400;
  zero.tag = "Abcd";
  zero.frames = 0;
  // 10 frames promise 3,520 samples of the 24,700: the count understates the
  // stream, whose padding (1,242 at 44.1 kHz: 451 at 16 kHz) alone comes off.
  understated.tag = "Abcd";
  understated.frames = 10;
  // 59 x 1,152 - 576 - 1,242 = 66,150 samples at 44.1 kHz: 24,000 at 16 kHz.
  struct Case {
    const char *name;
    Mp3 file;
    size_t os_skip, os_keep, ff_skip, ff_keep;
  } cases[] = {
      {"Lavc", lavc, 209, 24000, 0, n},
      {"LAME", lame, 0, n, 0, n},
      {"other encoder", other, 209, 24000, 401, 24000},
      {"no Info header", bare, 0, n, 192, n - 192},
      {"no Info header, 48 kHz", bare48, 0, n, 176, n - 176},
      {"frame count 0: no cap", zero, 209, n - 209, 401, n - 401},
      {"frame count understated", understated, 209, n - 209 - 451, 401, n - 401 - 451},
  };
  for (const Case &c : cases) {
    std::string path = write(std::string("rule-") + c.name + ".mp3", mp3_bytes(c.file));
    std::vector<float> os = mp3_rule_os(path, ramp(n)), ff = mp3_rule_ffmpeg(path, ramp(n));
    ASSERT_EQ(os.size(), c.os_keep) << c.name;
    if (!os.empty()) EXPECT_EQ(os[0], float(c.os_skip)) << c.name;
    ASSERT_EQ(ff.size(), c.ff_keep) << c.name;
    if (!ff.empty()) EXPECT_EQ(ff[0], float(c.ff_skip)) << c.name;
  }
  EXPECT_EQ(mp3_rule_ffmpeg(kDir + "/missing.mp3", ramp(10)).size(), 10u);
}

TEST(ContainerTiming, StartAndDurationInSamples) {
  struct Case {
    size_t n;
    ContainerTiming t;
    size_t first, keep;
  } cases[] = {
      {100, {0, {}}, 0, 100},
      {100, {0.001, {}}, 16, 84},
      {100, {1.0 / 32000, {}}, 1, 99},  // half a sample rounds away from zero
      {100, {-1, 0.002}, 0, 32},
      {100, {0.01, {}}, 0, 0},           // longer than the samples
      {100, {0.001, 1.0}, 16, 84},       // a duration longer than what remains
      {100, {0, -1.0}, 0, 0},
  };
  for (const Case &c : cases) {
    std::vector<float> out = apply_container_timing(ramp(c.n), c.t);
    ASSERT_EQ(out.size(), c.keep) << c.t.start;
    if (!out.empty()) EXPECT_EQ(out[0], float(c.first));
  }
}

std::string flac(uint32_t rate, uint64_t total, uint8_t block_type = 0x80, uint8_t length = 0x22,
                 uint16_t max_block = 0) {
  std::string b = "fLaC";
  b += char(block_type);
  b += std::string("\x00\x00", 2);
  b += char(length);
  b += std::string(2, '\0');  // smallest block
  b += char(max_block >> 8);
  b += char(max_block & 0xFF);
  b += std::string(6, '\0');  // frame sizes
  b += char(rate >> 12);
  b += char(rate >> 4);
  b += char((rate & 0x0F) << 4 | 0x02);  // two channels
  b += char(0xF0 | (total >> 32));      // 16 bits per sample
  b += be32(uint32_t(total));
  return b + std::string(30, '\0');
}

TEST(FlacCap, CutsToTheDeclaredLength) {
  struct Case {
    const char *name;
    std::string bytes;
    size_t in, want;
  } cases[] = {
      {"ten seconds", flac(44100, 441000), 170000, 160000},
      {"shorter stays", flac(44100, 441000), 150000, 150000},
      {"rounded", flac(44100, 1), 10, 0},
      {"rounded up", flac(44100, 2), 10, 1},
      {"no total", flac(44100, 0), 170000, 170000},
      {"first block not STREAMINFO", flac(44100, 441000, 0x04), 170000, 170000},
      {"wrong length", flac(44100, 441000, 0x00, 0x21), 170000, 170000},
      {"too short", flac(44100, 441000).substr(0, 25), 170000, 170000},
      {"not FLAC", "RIFF" + flac(44100, 441000).substr(4), 170000, 170000},
      // A decoder's overrun ends within the last block (4,096 samples are
      // 1,487 at 16 kHz); audio beyond that is the stream's own, under a
      // header that understates it.
      {"overrun of one block", flac(44100, 441000, 0x80, 0x22, 4096), 161487, 160000},
      {"header understates", flac(44100, 441000, 0x80, 0x22, 4096), 161489, 161489},
      {"a quarter declared", flac(44100, 132300, 0x80, 0x22, 4096), 192000, 192000},
  };
  for (const Case &c : cases) {
    std::string path = write(std::string("cap-") + c.name + ".flac", c.bytes);
    EXPECT_EQ(cap_flac_length(path, ramp(c.in)).size(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace sorvat
