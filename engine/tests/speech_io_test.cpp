// The test-support audio reader and .npy writer that svprobe uses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "speech_io.h"

namespace {

std::string tmp(const std::string &name) {
  return std::string(SORVAT_TEST_TMP) + "/io-" + std::to_string(getpid()) + "-" + name;
}

void put(std::string &b, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; i++) b.push_back((char)(v >> (8 * i)));
}

TEST(SpeechIo, ReadsPcm16FloatWavAndRawFloats) {
  // 16-bit PCM with an extra chunk before the data.
  std::string w = "RIFF";
  put(w, 0, 4);
  w += "WAVEfmt ";
  put(w, 16, 4);
  put(w, 1, 2), put(w, 1, 2), put(w, 16000, 4), put(w, 32000, 4), put(w, 2, 2), put(w, 16, 2);
  w += "LIST";
  put(w, 3, 4);
  w += "abc";
  w.push_back('\0');  // pad byte of the odd-sized chunk
  w += "data";
  put(w, 6, 4);
  put(w, 16384, 2), put(w, (uint16_t)-32768, 2), put(w, 0, 2);
  std::string p16 = tmp("pcm16.wav");
  std::ofstream(p16, std::ios::binary) << w;
  std::vector<float> got;
  std::string why;
  ASSERT_TRUE(svt::read_audio(p16, got, why)) << why;
  EXPECT_EQ(got, (std::vector<float>{0.5f, -1.0f, 0.0f}));

  std::vector<float> x = {0.25f, -0.125f, 1e-3f};
  std::string pf = tmp("float.wav"), pr = tmp("raw.f32");
  ASSERT_TRUE(svt::write_wav_f32(pf, x));
  ASSERT_TRUE(svt::read_audio(pf, got, why)) << why;
  EXPECT_EQ(got, x);
  std::ofstream(pr, std::ios::binary).write((const char *)x.data(), (std::streamsize)(x.size() * 4));
  ASSERT_TRUE(svt::read_audio(pr, got, why)) << why;
  EXPECT_EQ(got, x);

  std::string bad = tmp("bad.wav");
  std::ofstream(bad, std::ios::binary) << "RIFX....";
  EXPECT_FALSE(svt::read_audio(bad, got, why));
  for (auto *p : {&p16, &pf, &pr, &bad}) std::remove(p->c_str());
}

TEST(SpeechIo, NpyHeaderIsPaddedAndNamesTheShape) {
  std::vector<float> v = {1, 2, 3, 4, 5, 6};
  std::string p = tmp("m.npy");
  ASSERT_TRUE(svt::write_npy(p, v.data(), 2, 3));
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string b = ss.str();
  ASSERT_GE(b.size(), 10u);
  EXPECT_EQ(b.compare(0, 8, std::string("\x93NUMPY\x01\x00", 8)), 0);
  size_t hl = (unsigned char)b[8] | (unsigned char)b[9] << 8;
  EXPECT_EQ((10 + hl) % 64, 0u);
  std::string header = b.substr(10, hl);
  EXPECT_NE(header.find("'descr': '<f4'"), std::string::npos);
  EXPECT_NE(header.find("'shape': (2, 3)"), std::string::npos);
  EXPECT_EQ(header.back(), '\n');
  ASSERT_EQ(b.size(), 10 + hl + 24);
  EXPECT_EQ(std::memcmp(b.data() + 10 + hl, v.data(), 24), 0);
  std::remove(p.c_str());
}

}  // namespace
