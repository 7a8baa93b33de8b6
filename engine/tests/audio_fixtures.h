// Builders of WAVE, RF64, AIFF and AIFF-C files for the audio tests: each
// test writes the exact bytes it needs, so damaged headers are as easy to
// make as sound ones.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace audio_fixtures {

// Uniform noise in [-1, 1), the same for a seed on every run.
inline std::vector<float> noise(size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float &x : v) x = d(g);
  return v;
}

struct Bytes {
  std::vector<uint8_t> b;

  Bytes &id(const char *s) {
    for (int i = 0; i < 4; i++) b.push_back((uint8_t)s[i]);
    return *this;
  }
  Bytes &u8(uint32_t v) {
    b.push_back((uint8_t)v);
    return *this;
  }
  Bytes &le16(uint32_t v) { return u8(v).u8(v >> 8); }
  Bytes &le32(uint32_t v) { return le16(v).le16(v >> 16); }
  Bytes &le64(uint64_t v) { return le32((uint32_t)v).le32((uint32_t)(v >> 32)); }
  Bytes &be16(uint32_t v) { return u8(v >> 8).u8(v); }
  Bytes &be32(uint32_t v) { return be16(v >> 16).be16(v); }
  Bytes &raw(const std::vector<uint8_t> &v) {
    b.insert(b.end(), v.begin(), v.end());
    return *this;
  }
  Bytes &zeros(size_t n) {
    b.insert(b.end(), n, 0);
    return *this;
  }
  size_t size() const { return b.size(); }
};

// A little-endian chunk with its pad byte when the body is odd.
inline Bytes &riff_chunk(Bytes &out, const char *id, const std::vector<uint8_t> &body) {
  out.id(id).le32((uint32_t)body.size()).raw(body);
  if (body.size() & 1) out.u8(0);
  return out;
}

inline Bytes &iff_chunk(Bytes &out, const char *id, const std::vector<uint8_t> &body) {
  out.id(id).be32((uint32_t)body.size()).raw(body);
  if (body.size() & 1) out.u8(0);
  return out;
}

inline std::vector<uint8_t> fmt_body(uint32_t tag, uint32_t channels, uint32_t rate, uint32_t block,
                                     uint32_t bits) {
  Bytes f;
  f.le16(tag).le16(channels).le32(rate).le32(rate * block).le16(block).le16(bits);
  return f.b;
}

// WAVE_FORMAT_EXTENSIBLE with the standard base GUID under `code`.
inline std::vector<uint8_t> fmt_ext_body(uint32_t code, uint32_t channels, uint32_t rate, uint32_t block,
                                         uint32_t bits, uint32_t valid, uint32_t mask) {
  Bytes f;
  f.raw(fmt_body(0xFFFE, channels, rate, block, bits)).le16(22).le16(valid).le32(mask);
  f.le16(code).raw({0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71});
  return f.b;
}

// "RIFF" size "WAVE" followed by the given chunks (already framed).
inline Bytes riff(const Bytes &chunks, const char *magic = "RIFF") {
  Bytes out;
  out.id(magic).le32((uint32_t)(chunks.size() + 4)).id("WAVE").raw(chunks.b);
  return out;
}

inline Bytes wave(const std::vector<uint8_t> &fmt, const std::vector<uint8_t> &data) {
  Bytes c;
  riff_chunk(c, "fmt ", fmt);
  riff_chunk(c, "data", data);
  return riff(c);
}

// The 80-bit extended form of a whole rate.
inline std::vector<uint8_t> ext80(uint32_t rate) {
  int top = 31;
  while (!(rate >> top)) top--;
  uint64_t mantissa = (uint64_t)rate << (63 - top);
  Bytes x;
  x.be16(16383 + top).be32((uint32_t)(mantissa >> 32)).be32((uint32_t)mantissa);
  return x.b;
}

inline std::vector<uint8_t> ext80_raw(uint32_t sign_exponent, uint64_t mantissa) {
  Bytes x;
  x.be16(sign_exponent).be32((uint32_t)(mantissa >> 32)).be32((uint32_t)mantissa);
  return x.b;
}

inline std::vector<uint8_t> comm_body(uint32_t channels, uint32_t frames, uint32_t bits,
                                      const std::vector<uint8_t> &rate, const char *compression = nullptr) {
  Bytes c;
  c.be16(channels).be32(frames).be16(bits).raw(rate);
  if (compression) {
    c.id(compression);
    c.u8(0);  // empty Pascal name, padded
    c.u8(0);
  }
  return c.b;
}

inline std::vector<uint8_t> ssnd_body(const std::vector<uint8_t> &samples, uint32_t offset = 0) {
  Bytes s;
  s.be32(offset).be32(0).zeros(offset).raw(samples);
  return s.b;
}

inline Bytes form(const Bytes &chunks, const char *type) {
  Bytes out;
  out.id("FORM").be32((uint32_t)(chunks.size() + 4)).id(type).raw(chunks.b);
  return out;
}

inline Bytes aiff(const std::vector<uint8_t> &comm, const std::vector<uint8_t> &samples, bool aifc = false) {
  Bytes c;
  iff_chunk(c, "COMM", comm);
  iff_chunk(c, "SSND", ssnd_body(samples));
  return form(c, aifc ? "AIFC" : "AIFF");
}

// Scratch files are named after the running test: CTest runs tests in
// parallel processes that share the scratch folder.
inline std::string tmp_path(const std::string &name) {
  const ::testing::TestInfo *t = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string prefix = t ? std::string(t->test_suite_name()) + "." + t->name() + "-" : "";
  return std::string(SORVAT_TEST_TMP) + "/" + prefix + name;
}

inline std::string write_file(const std::string &name, const Bytes &bytes) {
  std::string path = tmp_path(name);
  FILE *f = std::fopen(path.c_str(), "wb");
  if (f) {
    if (!bytes.b.empty()) std::fwrite(bytes.b.data(), 1, bytes.b.size(), f);
    std::fclose(f);
  }
  return path;
}

}  // namespace audio_fixtures
