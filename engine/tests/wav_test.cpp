#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "audio_fixtures.h"
#include "sorvat.h"
#include "audio/wav.h"

using namespace audio_fixtures;

namespace {

struct Read {
  bool opened = false;
  std::string message;
  sv_wav_info info{};
  std::vector<float> samples;
  int status = 0;
  std::string status_message;
};

// Opens the file, reads every frame in calls of `block` frames and asks the
// status, the way the media layer does.
Read read_all(const std::string &path, size_t block = 4096) {
  Read out;
  char err[256] = "";
  sv_wav *r = sv_wav_open(path.c_str(), &out.info, err, sizeof err);
  out.message = err;
  if (!r) return out;
  out.opened = true;
  std::vector<float> buf(block * out.info.channels);
  for (;;) {
    size_t got = sv_wav_read_frames(r, buf.data(), block);
    out.samples.insert(out.samples.end(), buf.begin(), buf.begin() + got * out.info.channels);
    if (got < block) break;
  }
  EXPECT_EQ(sv_wav_read_frames(r, buf.data(), block), 0u) << "a read after the end returns nothing";
  char serr[256] = "";
  out.status = sv_wav_status(r, serr, sizeof serr);
  out.status_message = serr;
  sv_wav_close(r);
  return out;
}

std::vector<uint8_t> le16s(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.le16((uint32_t)x);
  return b.b;
}

std::vector<uint8_t> f32s(std::initializer_list<float> v, bool big) {
  Bytes b;
  for (float x : v) {
    uint32_t u;
    std::memcpy(&u, &x, 4);
    big ? b.be32(u) : b.le32(u);
  }
  return b.b;
}

std::vector<uint8_t> f64s(std::initializer_list<double> v, bool big) {
  Bytes b;
  for (double x : v) {
    uint64_t u;
    std::memcpy(&u, &x, 8);
    if (big) {
      b.be32((uint32_t)(u >> 32)).be32((uint32_t)u);
    } else {
      b.le64(u);
    }
  }
  return b.b;
}

struct Case {
  std::string name;
  Bytes file;
  sv_wav_info info;
  std::vector<float> samples;
};

const double k31 = std::ldexp(1.0, -31), k23 = std::ldexp(1.0, -23), k15 = std::ldexp(1.0, -15);

std::vector<Case> coding_cases() {
  std::vector<Case> c;
  c.push_back({"wave 8-bit unsigned", wave(fmt_body(1, 1, 8000, 1, 8), {0x80, 0x00, 0xFF, 0x81}),
               {8000, 1, 1, 1, 4}, {0.0f, -1.0f, 127 / 128.0f, 1 / 128.0f}});
  c.push_back({"wave 16-bit stereo", wave(fmt_body(1, 2, 16000, 4, 16), le16s({0x8000, 0x7FFF, 1, 0xFFFF})),
               {16000, 2, 1, 2, 2}, {-1.0f, 32767 / 32768.0f, (float)k15, -(float)k15}});
  c.push_back({"wave 12-bit in 2 bytes", wave(fmt_body(1, 1, 22050, 2, 12), le16s({0x7FF0, 0x0010})),
               {22050, 1, 1, 2, 2}, {(float)(0x7FF0 * k15), (float)(0x10 * k15)}});
  c.push_back({"wave 24-bit", wave(fmt_body(1, 1, 44100, 3, 24), {0x00, 0x00, 0x80, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0x7F}),
               {44100, 1, 1, 3, 3}, {-1.0f, (float)k23, (float)(0x7FFFFF * k23)}});
  c.push_back({"wave 32-bit", wave(fmt_body(1, 1, 48000, 4, 32), {0x00, 0x00, 0x00, 0x80, 0x00, 0x01, 0x00, 0x00}),
               {48000, 1, 1, 4, 2}, {-1.0f, (float)(256 * k31)}});
  c.push_back({"wave float32", wave(fmt_body(3, 1, 48000, 4, 32), f32s({0.25f, -1.5f, 3e-5f}, false)),
               {48000, 1, 3, 4, 3}, {0.25f, -1.5f, 3e-5f}});
  c.push_back({"wave float64", wave(fmt_body(3, 1, 48000, 8, 64), f64s({0.1, -2.0}, false)),
               {48000, 1, 3, 8, 2}, {(float)0.1, -2.0f}});
  c.push_back({"wave A-law", wave(fmt_body(6, 1, 8000, 1, 8), {0xD5, 0x55, 0xAA, 0x2A}),
               {8000, 1, 6, 1, 4}, {8 / 32768.0f, -8 / 32768.0f, 32256 / 32768.0f, -32256 / 32768.0f}});
  c.push_back({"wave mu-law", wave(fmt_body(7, 1, 8000, 1, 8), {0x80, 0x00, 0xFF, 0x7F}),
               {8000, 1, 7, 1, 4}, {32124 / 32768.0f, -32124 / 32768.0f, 0.0f, 0.0f}});
  // 24 valid bits left-justified in 4-byte containers: scaled by the container.
  c.push_back({"extensible 24 in 32 with mask",
               wave(fmt_ext_body(1, 2, 44100, 8, 32, 24, 0x3), {0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80}),
               {44100, 2, 1, 4, 1}, {(float)(256 * k31), -1.0f}});
  c.push_back({"extensible float without mask", wave(fmt_ext_body(3, 1, 32000, 4, 32, 32, 0), f32s({0.5f}, false)),
               {32000, 1, 3, 4, 1}, {0.5f}});
  c.push_back({"extensible mu-law", wave(fmt_ext_body(7, 1, 8000, 1, 8, 8, 0x4), {0x80}), {8000, 1, 7, 1, 1},
               {32124 / 32768.0f}});
  {
    // RF64: the data chunk's 0xFFFFFFFF size defers to ds64's data size; the
    // bytes past it are never delivered.
    Bytes ch;
    Bytes ds;
    ds.le64(0).le64(4).le64(2).le32(0);
    riff_chunk(ch, "ds64", ds.b);
    riff_chunk(ch, "fmt ", fmt_body(1, 1, 16000, 2, 16));
    ch.id("data").le32(0xFFFFFFFFu).raw(le16s({0x4000, 0xC000, 0x1234}));
    c.push_back({"rf64 with ds64", riff(ch, "RF64"), {16000, 1, 1, 2, 2}, {0.5f, -0.5f}});
  }
  {
    // Odd-sized chunks before fmt and data are skipped with their pad byte.
    Bytes ch;
    riff_chunk(ch, "LIST", {1, 2, 3});
    riff_chunk(ch, "fmt ", fmt_body(1, 1, 16000, 2, 16));
    riff_chunk(ch, "junk", {9});
    riff_chunk(ch, "data", le16s({0x4000}));
    c.push_back({"wave odd chunks", riff(ch), {16000, 1, 1, 2, 1}, {0.5f}});
  }
  {
    Bytes ch;
    riff_chunk(ch, "ds64", std::vector<uint8_t>(28, 0xFF));  // not special in a RIFF file
    riff_chunk(ch, "fmt ", fmt_body(1, 1, 16000, 2, 16));
    riff_chunk(ch, "data", le16s({0x4000}));
    c.push_back({"riff skips ds64", riff(ch), {16000, 1, 1, 2, 1}, {0.5f}});
  }
  c.push_back({"aiff 16-bit", aiff(comm_body(2, 2, 16, ext80(44100)), {0x80, 0x00, 0x40, 0x00, 0x00, 0x01, 0xFF, 0xFF}),
               {44100, 2, 1, 2, 2}, {-1.0f, 0.5f, (float)k15, -(float)k15}});
  c.push_back({"aiff 8-bit signed", aiff(comm_body(1, 2, 8, ext80(11025)), {0x80, 0x00}), {11025, 1, 1, 1, 2},
               {-1.0f, 0.0f}});
  c.push_back({"aiff 20-bit in 3 bytes", aiff(comm_body(1, 1, 20, ext80(96000)), {0x40, 0x00, 0x10}),
               {96000, 1, 1, 3, 1}, {(float)(0x400010 * k23)}});
  {
    Bytes ch;
    iff_chunk(ch, "NAME", {'a', 'b', 'c'});  // odd: padded
    iff_chunk(ch, "COMM", comm_body(1, 1, 16, ext80(8000)));
    iff_chunk(ch, "ANNO", {'x'});
    iff_chunk(ch, "SSND", ssnd_body({0x40, 0x00}, 3));
    c.push_back({"aiff odd chunks and offset", form(ch, "AIFF"), {8000, 1, 1, 2, 1}, {0.5f}});
  }
  struct Tag {
    const char *tag;
    uint32_t bits;
    std::vector<uint8_t> bytes;
    uint32_t format, width;
    std::vector<float> values;
  };
  const std::vector<Tag> tags = {
      {"NONE", 16, {0x40, 0x00}, 1, 2, {0.5f}},
      {"twos", 16, {0xC0, 0x00}, 1, 2, {-0.5f}},
      {"twos", 8, {0x80}, 1, 1, {-1.0f}},
      {"in24", 24, {0x80, 0x00, 0x00}, 1, 3, {-1.0f}},
      {"in32", 32, {0x00, 0x00, 0x01, 0x00}, 1, 4, {(float)(256 * k31)}},
      {"sowt", 16, {0x00, 0x40}, 1, 2, {0.5f}},
      {"sowt", 24, {0x01, 0x00, 0x00}, 1, 3, {(float)k23}},
      {"fl32", 32, f32s({0.75f}, true), 3, 4, {0.75f}},
      {"FL32", 0, f32s({-0.75f}, true), 3, 4, {-0.75f}},
      {"fl64", 64, f64s({0.125}, true), 3, 8, {0.125f}},
      {"FL64", 16, f64s({-0.125}, true), 3, 8, {-0.125f}},
      {"ulaw", 16, {0x80}, 7, 1, {32124 / 32768.0f}},
      {"ULAW", 8, {0x00}, 7, 1, {-32124 / 32768.0f}},
      {"alaw", 16, {0xD5}, 6, 1, {8 / 32768.0f}},
      {"ALAW", 8, {0x2A}, 6, 1, {-32256 / 32768.0f}},
  };
  for (const Tag &t : tags) {
    c.push_back({std::string("aiff-c ") + t.tag + " " + std::to_string(t.bits), aiff(comm_body(1, 1, t.bits, ext80(22050), t.tag), t.bytes, true),
                 {22050, 1, t.format, t.width, 1}, t.values});
  }
  return c;
}

}  // namespace

TEST(WavReader, DecodesEveryCodingAndContainer) {
  for (const Case &c : coding_cases()) {
    std::string path = write_file("coding.wav", c.file);
    Read r = read_all(path);
    ASSERT_TRUE(r.opened) << c.name << ": " << r.message;
    EXPECT_EQ(r.info.sample_rate, c.info.sample_rate) << c.name;
    EXPECT_EQ(r.info.channels, c.info.channels) << c.name;
    EXPECT_EQ(r.info.format, c.info.format) << c.name;
    EXPECT_EQ(r.info.bytes_per_sample, c.info.bytes_per_sample) << c.name;
    EXPECT_EQ(r.info.frames, c.info.frames) << c.name;
    ASSERT_EQ(r.samples.size(), c.samples.size()) << c.name;
    for (size_t i = 0; i < c.samples.size(); i++) EXPECT_EQ(r.samples[i], c.samples[i]) << c.name << " sample " << i;
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.status_message;
  }
}

TEST(WavReader, G711TablesAreOddSymmetricAndMonotonic) {
  // Flipping the sign bit negates the value; within a sign the magnitude
  // grows with the code (A-law codes are stored with even bits inverted,
  // mu-law codes complemented).
  for (int b = 0; b < 256; b++) {
    EXPECT_EQ(sv_g711_alaw((uint8_t)(b ^ 0x80)), -sv_g711_alaw((uint8_t)b)) << b;
    EXPECT_EQ(sv_g711_ulaw((uint8_t)(b ^ 0x80)), -sv_g711_ulaw((uint8_t)b)) << b;
  }
  for (int code = 1; code < 128; code++) {
    EXPECT_GT(sv_g711_alaw((uint8_t)((code | 0x80) ^ 0x55)), sv_g711_alaw((uint8_t)(((code - 1) | 0x80) ^ 0x55)));
    EXPECT_GT(sv_g711_ulaw((uint8_t)~code), sv_g711_ulaw((uint8_t)~(code - 1)));
  }
  float table[256];
  sv_g711_table(7, table);
  EXPECT_EQ(table[0x80], 32124 / 32768.0f);
  sv_g711_table(6, table);
  EXPECT_EQ(table[0xD5], 8 / 32768.0f);
}

TEST(WavReader, G711TablesHoldTheMidpointsOfTheStandardIntervals) {
  // Every code stands for the middle of its decision interval. A-law, in
  // units of 1/4096: segment s (0..7) starts at 0 for s = 0, else at
  // 16 x 2^s, with steps of 2 for s = 0, else 2^s; scaled x 8 to 16 bits.
  // mu-law, in units of 1/8192: segment s starts at 2^(s+5) - 33 with steps
  // of 2^(s+1); scaled x 4. Positive codes: A-law with the sign bit set once
  // the even bits are flipped back, mu-law with the sign bit clear once the
  // byte is complemented.
  float alaw[256], ulaw[256];
  sv_g711_table(6, alaw);
  sv_g711_table(7, ulaw);
  for (int b = 0; b < 256; b++) {
    int a = b ^ 0x55, s = (a >> 4) & 7, m = a & 15;
    int start = s == 0 ? 0 : 16 << s, step = s == 0 ? 2 : 1 << s;
    int value = 8 * (start + step * m + step / 2);
    EXPECT_EQ(alaw[b], (a & 0x80 ? value : -value) / 32768.0f) << "A-law byte " << b;
    int u = ~b & 0xFF;
    s = (u >> 4) & 7;
    m = u & 15;
    value = 4 * ((1 << (s + 5)) - 33 + (2 << s) * m + (1 << s));
    EXPECT_EQ(ulaw[b], (u & 0x80 ? -value : value) / 32768.0f) << "mu-law byte " << b;
  }
}

TEST(WavReader, LengthsFromHeadersAndEarlyEnds) {
  const std::vector<uint8_t> three = le16s({0x1000, 0x2000, 0x3000});
  const char *kUnfinished = "the header gives the samples no length: the file was never finished";
  struct L {
    const char *name;
    Bytes file;
    int64_t frames;
    size_t delivered;
    const char *status;  // nullptr: status 0
  };
  std::vector<L> cases;
  {
    Bytes ch;
    riff_chunk(ch, "fmt ", fmt_body(1, 1, 8000, 2, 16));
    ch.id("data").le32(0xFFFFFFFFu).raw(three).u8(0x77);  // trailing half frame is dropped
    cases.push_back({"riff unknown length", riff(ch), -1, 3, nullptr});
  }
  {
    Bytes ch;
    riff_chunk(ch, "fmt ", fmt_body(1, 1, 8000, 2, 16));
    ch.id("data").le32(7).raw(three).u8(0x55);  // 3.5 frames: the half is never read
    riff_chunk(ch, "LIST", {1, 2, 3, 4});
    cases.push_back({"partial frame", riff(ch), 3, 3, nullptr});
  }
  {
    Bytes ch;
    riff_chunk(ch, "fmt ", fmt_body(1, 1, 8000, 2, 16));
    ch.id("data").le32(20).raw(three);
    cases.push_back({"wave ends early", riff(ch), 10, 3, "the samples end before the 10 frames the header promised"});
  }
  {
    Bytes ch;
    Bytes ds;
    ds.le64(0).le64(10).le64(5).le32(0);
    riff_chunk(ch, "ds64", ds.b);
    riff_chunk(ch, "fmt ", fmt_body(1, 1, 8000, 2, 16));
    ch.id("data").le32(0xFFFFFFFFu).raw(three);
    cases.push_back({"rf64 ends early", riff(ch, "RF64"), 5, 3, "the samples end before the 5 frames the header promised"});
  }
  {
    // A ds64 size whose frame count an int64 cannot hold counts as the
    // largest one: the file reads to its end and reports the early end.
    Bytes ch;
    Bytes ds;
    ds.le64(0).le64(UINT64_MAX).le64(0).le32(0);
    riff_chunk(ch, "ds64", ds.b);
    riff_chunk(ch, "fmt ", fmt_body(1, 1, 8000, 1, 8));
    ch.id("data").le32(0xFFFFFFFFu).raw({0x80, 0x80, 0x80});
    cases.push_back({"rf64 beyond int64", riff(ch, "RF64"), INT64_MAX, 3,
                     "the samples end before the 9223372036854775807 frames the header promised"});
  }
  {
    Bytes ch;
    iff_chunk(ch, "COMM", comm_body(1, 3, 16, ext80(8000)));
    ch.id("SSND").be32(0).be32(0).be32(0).raw({0x10, 0, 0x20, 0, 0x30, 0, 0x40});
    cases.push_back({"ssnd size 0", form(ch, "AIFF"), -1, 3, kUnfinished});
  }
  {
    Bytes ch;
    iff_chunk(ch, "COMM", comm_body(1, 3, 16, ext80(8000)));
    ch.id("SSND").be32(0).be32(0).be32(0);
    cases.push_back({"ssnd size 0, nothing after it", form(ch, "AIFF"), 0, 0, nullptr});
  }
  {
    // What a recorder that died leaves: the data size never written back.
    Bytes ch;
    riff_chunk(ch, "fmt ", fmt_body(1, 1, 8000, 2, 16));
    ch.id("data").le32(0).raw(three).u8(0x77);
    cases.push_back({"data size 0, samples after it", riff(ch), -1, 3, kUnfinished});
  }
  {
    Bytes ch;
    riff_chunk(ch, "fmt ", fmt_body(1, 1, 8000, 2, 16));
    ch.id("data").le32(0).raw({0x10, 0, 0x20});  // a frame and a half: longer than a frame, shorter than a chunk header
    cases.push_back({"data size 0, a frame after it", riff(ch), -1, 1, kUnfinished});
  }
  {
    Bytes ch;
    riff_chunk(ch, "fmt ", fmt_body(1, 1, 8000, 2, 16));
    ch.id("data").le32(0).u8(0x10);
    cases.push_back({"data size 0, less than a frame after it", riff(ch), 0, 0, nullptr});
  }
  {
    Bytes ch;
    riff_chunk(ch, "fmt ", fmt_body(1, 1, 8000, 2, 16));
    ch.id("data").le32(0);
    riff_chunk(ch, "LIST", {1, 2, 3, 4});
    cases.push_back({"data size 0, a chunk after it", riff(ch), 0, 0, nullptr});
  }
  {
    // RF64 takes the size of its ds64 chunk, 0 here: an empty file.
    Bytes ch;
    Bytes ds;
    ds.le64(0).le64(0).le64(0).le32(0);
    riff_chunk(ch, "ds64", ds.b);
    riff_chunk(ch, "fmt ", fmt_body(1, 1, 8000, 2, 16));
    ch.id("data").le32(0).raw(three);
    cases.push_back({"rf64 data size 0", riff(ch, "RF64"), 0, 0, nullptr});
  }
  cases.push_back({"ssnd holds more than comm", aiff(comm_body(1, 2, 16, ext80(8000)), {0x10, 0, 0x20, 0, 0x30, 0}), 2,
                   2, nullptr});
  cases.push_back({"ssnd holds fewer than comm", aiff(comm_body(1, 9, 16, ext80(8000)), {0x10, 0, 0x20, 0, 0x30, 0}),
                   3, 3, "the samples end before the 9 frames the header promised"});
  {
    Bytes ch;
    iff_chunk(ch, "COMM", comm_body(1, 4, 16, ext80(8000)));
    ch.id("SSND").be32(16).be32(0).be32(0).raw({0x10, 0, 0x20, 0});
    cases.push_back({"ssnd cut", form(ch, "AIFF"), 4, 2, "the samples end before the 4 frames the header promised"});
  }
  for (const L &c : cases) {
    for (size_t block : {1, 2, 4096}) {
      Read r = read_all(write_file("length.wav", c.file), block);
      ASSERT_TRUE(r.opened) << c.name << ": " << r.message;
      EXPECT_EQ(r.info.frames, c.frames) << c.name;
      EXPECT_EQ(r.samples.size(), c.delivered) << c.name << " block " << block;
      if (c.status) {
        EXPECT_EQ(r.status, -1) << c.name;
        EXPECT_EQ(r.status_message, c.status) << c.name;
      } else {
        EXPECT_EQ(r.status, 0) << c.name << ": " << r.status_message;
      }
    }
  }
}

TEST(WavReader, SameSamplesWhateverTheCallSizes) {
  // 24-bit mono: 65,536 is not a multiple of the frame, so full refills leave
  // a partial frame behind that the next refill must complete.
  const size_t frames = 70001;
  Bytes data;
  for (size_t i = 0; i < frames; i++) {
    uint32_t v = (uint32_t)(i * 2654435761u) & 0xFFFFFF;
    data.u8(v).u8(v >> 8).u8(v >> 16);
  }
  std::string path = write_file("sizes.wav", wave(fmt_body(1, 1, 16000, 3, 24), data.b));
  Read whole = read_all(path, 100000);
  ASSERT_EQ(whole.samples.size(), frames);
  for (size_t i = 0; i < frames; i += 997) {
    int32_t v = (int32_t)((((uint32_t)(i * 2654435761u)) & 0xFFFFFF) << 8) >> 8;
    ASSERT_EQ(whole.samples[i], (float)(v * k23)) << i;
  }
  for (size_t block : {1, 7, 4096, 21846, 65536}) {
    Read r = read_all(path, block);
    EXPECT_EQ(r.samples, whole.samples) << "block " << block;
  }
}

TEST(WavReader, StandardInputIsReadWithoutSeekingAndLeftOpen) {
  Bytes ch;
  riff_chunk(ch, "LIST", std::vector<uint8_t>(5000, 1));  // skipped by reading
  riff_chunk(ch, "fmt ", fmt_body(1, 1, 16000, 2, 16));
  riff_chunk(ch, "data", le16s({0x4000, 0xC000}));
  Bytes file = riff(ch);
  file.id("TAIL");

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], file.b.data(), file.size()), (ssize_t)file.size());
  close(fds[1]);
  int saved = dup(0);
  dup2(fds[0], 0);
  close(fds[0]);
  clearerr(stdin);

  Read r = read_all("-");
  char tail[5] = "";
  size_t got = std::fread(tail, 1, 4, stdin);  // still open, standing after the samples

  dup2(saved, 0);
  close(saved);
  clearerr(stdin);
  ASSERT_TRUE(r.opened) << r.message;
  EXPECT_EQ(r.samples, (std::vector<float>{0.5f, -0.5f}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(got, 4u);
  EXPECT_STREQ(tail, "TAIL");
}

TEST(WavReader, EveryHeaderFaultHasItsMessage) {
  const auto pcm16 = fmt_body(1, 1, 16000, 2, 16);
  const std::vector<uint8_t> one = le16s({0x4000});
  struct E {
    Bytes file;
    const char *reason;
  };
  std::vector<E> cases;
  auto add = [&](Bytes f, const char *reason) { cases.push_back({std::move(f), reason}); };
  auto chunks = [](std::initializer_list<std::pair<const char *, std::vector<uint8_t>>> list) {
    Bytes ch;
    for (auto &[id, body] : list) riff_chunk(ch, id, body);
    return ch;
  };
  auto iff = [](std::initializer_list<std::pair<const char *, std::vector<uint8_t>>> list) {
    Bytes ch;
    for (auto &[id, body] : list) iff_chunk(ch, id, body);
    return ch;
  };
  auto with_fmt = [&](std::vector<uint8_t> fmt) { return wave(fmt, one); };
  auto aiff_rate = [&](std::vector<uint8_t> rate) { return aiff(comm_body(1, 1, 16, rate), one); };
  auto aifc_tag = [&](const char *tag, uint32_t bits) { return aiff(comm_body(1, 1, bits, ext80(8000), tag), one, true); };

  Bytes shortf;
  shortf.id("RIFF").u8(0);
  add(shortf, "shorter than a WAV or AIFF header");
  Bytes avi;
  avi.id("RIFF").le32(4).id("AVI ");
  add(avi, "not a WAV or AIFF file");
  Bytes svx;
  svx.id("FORM").be32(4).id("8SVX");
  add(svx, "an IFF file that is not AIFF");
  add(riff(Bytes{}), "no fmt chunk");
  add(riff(chunks({{"fmt ", pcm16}})), "no data chunk");
  add(form(Bytes{}, "AIFF"), "no COMM chunk");
  add(form(iff({{"COMM", comm_body(1, 1, 16, ext80(8000))}}), "AIFF"), "no SSND chunk");
  {
    Bytes ch = chunks({{"fmt ", pcm16}});
    ch.id("LIST").le32(100).zeros(10);
    add(riff(ch), "a LIST chunk cut short");
  }
  {
    Bytes ch;
    ch.id("ANNO").be32(100).zeros(10);
    add(form(ch, "AIFC"), "a ANNO chunk cut short");
  }
  {
    // A chunk id is file content: a terminal escape in it is not passed on.
    Bytes ch = chunks({{"fmt ", pcm16}});
    ch.id("\x1b[2J").le32(100).zeros(10);
    add(riff(ch), "a ?[2J chunk cut short");
    Bytes ach;
    ach.id("\xff\x80\x9b\x07").be32(100).zeros(10);
    add(form(ach, "AIFF"), "a ???? chunk cut short");
  }
  add(riff(chunks({{"ds64", std::vector<uint8_t>(16, 0)}}), "RF64"), "a short ds64 chunk");
  {
    Bytes ch;
    ch.id("ds64").le32(28).zeros(26);
    add(riff(ch, "RF64"), "a short ds64 chunk");
  }
  add(riff(chunks({{"fmt ", pcm16}, {"data", one}}), "RF64"), "an RF64 file whose first chunk is not ds64");
  add(riff(chunks({{"fmt ", pcm16}, {"fmt ", pcm16}})), "two fmt chunks");
  {
    Bytes ch;
    ch.id("fmt ").le32(16).zeros(10);
    add(riff(ch), "a fmt chunk cut short");
  }
  add(with_fmt(std::vector<uint8_t>(pcm16.begin(), pcm16.begin() + 14)), "a 14-byte fmt chunk (16 at least)");
  {
    auto f = fmt_body(0xFFFE, 1, 16000, 2, 16);
    f.push_back(0);
    f.push_back(0);
    add(with_fmt(f), "a WAVE_FORMAT_EXTENSIBLE fmt chunk too short to hold its format");
    auto g = fmt_ext_body(1, 1, 16000, 2, 16, 16, 0);
    g[16] = 21;
    add(with_fmt(g), "a WAVE_FORMAT_EXTENSIBLE fmt chunk too short to hold its format");
    auto h = fmt_ext_body(1, 1, 16000, 2, 16, 16, 0);
    h[39] = 0x72;
    add(with_fmt(h), "an extensible format that is not one of the standard ones");
    add(with_fmt(fmt_ext_body(2, 1, 16000, 2, 16, 16, 0)), "format 0x0002; this reads PCM, float, A-law and mu-law");
  }
  add(with_fmt(fmt_body(0x55, 1, 16000, 2, 16)), "format 0x0055; this reads PCM, float, A-law and mu-law");
  add(with_fmt(fmt_body(1, 0, 16000, 2, 16)), "0 channels");
  add(with_fmt(fmt_body(1, 257, 16000, 514, 16)), "257 channels");
  add(aiff(comm_body(300, 1, 16, ext80(8000)), one), "300 channels");
  add(with_fmt(fmt_body(1, 1, 0, 2, 16)), "a sample rate of 0");
  add(with_fmt(fmt_body(1, 2, 16000, 0, 16)), "a block of 0 bytes for 2 channels");
  add(with_fmt(fmt_body(1, 2, 16000, 3, 16)), "a block of 3 bytes for 2 channels");
  add(with_fmt(fmt_body(1, 1, 16000, 3, 16)), "16-bit samples in 3 bytes for format 1");
  add(with_fmt(fmt_body(1, 1, 16000, 5, 40)), "40-bit samples in 5 bytes for format 1");
  add(with_fmt(fmt_body(1, 1, 16000, 1, 0)), "0-bit samples in 1 bytes for format 1");
  add(with_fmt(fmt_body(3, 1, 16000, 2, 16)), "16-bit samples in 2 bytes for format 3");
  add(with_fmt(fmt_body(3, 1, 16000, 4, 24)), "24-bit samples in 4 bytes for format 3");
  add(with_fmt(fmt_body(6, 1, 8000, 2, 16)), "16-bit samples in 2 bytes for format 6");
  add(with_fmt(fmt_body(7, 1, 8000, 1, 7)), "7-bit samples in 1 bytes for format 7");
  add(with_fmt(fmt_ext_body(1, 1, 16000, 3, 24, 32, 0)), "24-bit samples in 3 bytes for format 1");
  add(with_fmt(fmt_ext_body(1, 1, 16000, 4, 24, 24, 0)), "24-bit samples in 4 bytes for format 1");
  add(with_fmt(fmt_ext_body(1, 1, 16000, 2, 16, 0, 0)), "16-bit samples in 2 bytes for format 1");
  add(riff(chunks({{"data", one}, {"fmt ", pcm16}})), "a data chunk before the fmt chunk");
  add(form(iff({{"COMM", comm_body(1, 1, 16, ext80(8000))}, {"COMM", comm_body(1, 1, 16, ext80(8000))}}), "AIFF"),
      "two COMM chunks");
  {
    Bytes ch;
    ch.id("COMM").be32(18).zeros(10);
    add(form(ch, "AIFF"), "a COMM chunk cut short");
  }
  add(form(iff({{"COMM", std::vector<uint8_t>(16, 0)}}), "AIFF"), "a 16-byte COMM chunk (18 at least)");
  add(form(iff({{"COMM", comm_body(1, 1, 16, ext80(8000))}}), "AIFC"), "a 18-byte COMM chunk (22 at least)");
  add(aiff_rate(ext80_raw(0x8000 | 0x400E, UINT64_C(0xAC44) << 48)), "a negative sample rate");
  add(aiff_rate(ext80_raw(0, 0)), "a sample rate of 0");
  add(aiff_rate(ext80_raw(0x7FFF, UINT64_C(1) << 63)), "a sample rate that is infinite or not a number");
  add(aiff_rate(ext80_raw(0x400E, UINT64_C(0x2C44) << 48)), "a sample rate that is not a normalized number");
  add(aiff_rate(ext80_raw(0x3FFE, UINT64_C(1) << 63)), "a sample rate below 1 Hz");  // 0.5 Hz
  add(aiff_rate(ext80_raw(0x401F, UINT64_C(1) << 63)), "a sample rate of 2^32 Hz or more");
  // 44100.5 Hz: 44100 needs 16 bits, the half one more below the point.
  add(aiff_rate(ext80_raw(0x400E, (UINT64_C(0xAC44) << 48) | (UINT64_C(1) << 47))),
      "a sample rate that is not a whole number of hertz");
  add(aifc_tag("ima4", 16), "AIFF-C compression 'ima4'; this reads uncompressed PCM, float, A-law and mu-law");
  add(aifc_tag("raw ", 8), "AIFF-C compression 'raw '; this reads uncompressed PCM, float, A-law and mu-law");
  add(aifc_tag("Sowt", 16), "AIFF-C compression 'Sowt'; this reads uncompressed PCM, float, A-law and mu-law");
  add(aifc_tag("abc\x01", 16), "AIFF-C compression 'abc?'; this reads uncompressed PCM, float, A-law and mu-law");
  add(aiff(comm_body(1, 1, 0, ext80(8000)), one), "0-bit samples in 0 bytes");
  add(aiff(comm_body(1, 1, 33, ext80(8000)), one), "33-bit samples in 5 bytes");
  add(aifc_tag("in24", 32), "32-bit samples in 3 bytes");
  add(form(iff({{"SSND", ssnd_body(one)}}), "AIFF"), "an SSND chunk before any COMM chunk");
  {
    Bytes ch = iff({{"COMM", comm_body(1, 1, 16, ext80(8000))}});
    ch.id("SSND").be32(4).zeros(4);
    add(form(ch, "AIFF"), "a 4-byte SSND chunk (8 at least)");
    Bytes cut = iff({{"COMM", comm_body(1, 1, 16, ext80(8000))}});
    cut.id("SSND").be32(10).zeros(5);
    add(form(cut, "AIFF"), "an SSND chunk cut short");
    Bytes off = iff({{"COMM", comm_body(1, 1, 16, ext80(8000))}});
    off.id("SSND").be32(20).be32(13).be32(0).zeros(12);
    add(form(off, "AIFF"), "an SSND offset of 13 in a 20-byte chunk");
    Bytes ends = iff({{"COMM", comm_body(1, 1, 16, ext80(8000))}});
    ends.id("SSND").be32(0).be32(1000).be32(0).zeros(10);
    add(form(ends, "AIFF"), "the file ends inside SSND's offset");
  }
  for (const E &c : cases) {
    std::string path = write_file("bad.wav", c.file);
    char err[256] = "untouched";
    sv_wav_info info{};
    EXPECT_EQ(sv_wav_open(path.c_str(), &info, err, sizeof err), nullptr) << c.reason;
    EXPECT_EQ(std::string(err), path + ": " + c.reason);
  }
}

TEST(WavReader, OpenFailuresOutsideTheHeader) {
  char err[256] = "";
  EXPECT_EQ(sv_wav_open(nullptr, nullptr, err, sizeof err), nullptr);
  EXPECT_STREQ(err, "no path");
  std::string missing = tmp_path("no-such-file.wav");
  EXPECT_EQ(sv_wav_open(missing.c_str(), nullptr, err, sizeof err), nullptr);
  EXPECT_EQ(std::string(err), missing + ": No such file or directory");
  // The message is cut to the caller's buffer; no buffer means no message.
  char small[8];
  EXPECT_EQ(sv_wav_open(missing.c_str(), nullptr, small, sizeof small), nullptr);
  EXPECT_EQ(std::string(small), missing.substr(0, 7));
  EXPECT_EQ(sv_wav_open(missing.c_str(), nullptr, nullptr, 0), nullptr);
  sv_wav_close(nullptr);
}

TEST(WavReader, EveryTruncationEndsInAMessageOrAShortRead) {
  // Each prefix of sound files either fails to open with a message that
  // names the file, or opens and reads whatever samples are there.
  Bytes rf64;
  {
    Bytes ch, ds;
    ds.le64(0).le64(6).le64(3).le32(0);
    riff_chunk(ch, "ds64", ds.b);
    riff_chunk(ch, "fmt ", fmt_ext_body(1, 1, 16000, 2, 16, 16, 0x4));
    ch.id("data").le32(0xFFFFFFFFu).raw(le16s({1, 2, 3}));
    rf64 = riff(ch, "RF64");
  }
  const std::vector<Bytes> files = {
      wave(fmt_body(1, 2, 44100, 4, 16), le16s({1, 2, 3, 4, 5, 6})),
      rf64,
      aiff(comm_body(1, 2, 24, ext80(48000), "in24"), {1, 2, 3, 4, 5, 6}, true),
  };
  for (size_t f = 0; f < files.size(); f++) {
    for (size_t len = 0; len <= files[f].size(); len++) {
      Bytes cut;
      cut.b.assign(files[f].b.begin(), files[f].b.begin() + len);
      std::string path = write_file("cut.wav", cut);
      Read r = read_all(path);
      if (!r.opened) {
        EXPECT_EQ(r.message.rfind(path + ": ", 0), 0u) << "file " << f << " cut at " << len << ": " << r.message;
      } else if (len < files[f].size()) {
        EXPECT_EQ(r.status, -1) << "file " << f << " cut at " << len;
      } else {
        EXPECT_EQ(r.status, 0) << "file " << f;
      }
    }
  }
}
