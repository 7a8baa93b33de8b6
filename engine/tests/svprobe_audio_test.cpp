#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "audio_fixtures.h"
#include "sorvat.h"

using namespace audio_fixtures;

namespace {

struct ProbeRun {
  int code;
  std::string out;
};

ProbeRun svprobe(const std::string &args) {
  std::string cmd = std::string(SORVAT_BIN_DIR) + "/svprobe " + args + " 2>&1";
  FILE *p = popen(cmd.c_str(), "r");
  ProbeRun r{-1, ""};
  if (!p) return r;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int status = pclose(p);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace

TEST(SvprobeAudio, PrintsTheHeaderAndWrites16kMono) {
  // One second of a 1 kHz tone in 44.1 kHz stereo, 16-bit, left and right
  // in phase.
  Bytes data;
  for (int i = 0; i < 44100; i++) {
    int v = (int)std::lround(16384 * std::sin(2 * M_PI * 1000.0 * i / 44100));
    data.le16((uint32_t)v).le16((uint32_t)v);
  }
  std::string in = write_file("tone.wav", wave(fmt_body(1, 2, 44100, 4, 16), data.b));
  std::string out = tmp_path("tone16k.wav");
  ProbeRun r = svprobe("audio " + in + " --out " + out);
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("rate: 44100 Hz\nchannels: 2\nformat: PCM, 2 bytes per sample\nframes: 44100\n"),
            std::string::npos)
      << r.out;

  char err[256] = "";
  sv_wav_info info;
  sv_wav *w = sv_wav_open(out.c_str(), &info, err, sizeof err);
  ASSERT_NE(w, nullptr) << err;
  EXPECT_EQ(info.sample_rate, 16000u);
  EXPECT_EQ(info.channels, 1u);
  EXPECT_EQ(info.format, 3u);
  ASSERT_EQ(info.frames, 16000);
  std::vector<float> s(16000);
  ASSERT_EQ(sv_wav_read_frames(w, s.data(), s.size()), 16000u);
  sv_wav_close(w);
  // Peak of the middle stretch: the tone keeps its level of 0.5.
  float peak = 0;
  for (size_t i = 1600; i < 14400; i++) peak = std::max(peak, std::fabs(s[i]));
  EXPECT_NEAR(peak, 0.5, 0.005);
}

TEST(SvprobeAudio, ReportsTheReadersMessages) {
  Bytes junk;
  junk.id("RIFF").le32(4).id("AVI ");
  std::string bad = write_file("junk.wav", junk);
  ProbeRun r = svprobe("audio " + bad);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, bad + ": not a WAV or AIFF file\n");

  Bytes shortw;
  riff_chunk(shortw, "fmt ", fmt_body(1, 1, 8000, 2, 16));
  shortw.id("data").le32(100).le16(1);
  std::string cut = write_file("cut.wav", riff(shortw));
  r = svprobe("audio " + cut + " --out " + tmp_path("cut-out.wav"));
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find(cut + ": the samples end before the 50 frames the header promised\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(svprobe("audio").code, 2);
}
