// The media decoder over files that ffmpeg makes at test time: every common
// container and codec, video files with and without sound, layouts of more
// than two channels, and files that are not media or are cut short.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "audio/decode_os.h"
#include "audio_fixtures.h"
#include "media_files.h"
#include "sorvat.h"

using audio_fixtures::Bytes;

namespace {

const std::string kDir = std::string(SORVAT_TEST_TMP) + "/decode-os";

// 1.5 s of a 440 Hz tone at 44.1 kHz: 66,150 frames, 24,000 samples at 16 kHz.
const std::vector<std::string> kTone = {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=1.5"};
constexpr size_t kToneOut = 24000;

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<std::string> video(const char *rate, double seconds) {
  return {"-f", "lavfi", "-i",
          std::string("testsrc=size=32x24:rate=") + rate + ":duration=" + std::to_string(seconds)};
}

std::string make(const std::string &name, const std::vector<std::string> &args) {
  std::string p = media_files::make(kDir, name, args);
  EXPECT_FALSE(p.empty()) << "ffmpeg could not make " << name;
  return p;
}

// The test media by name, each made the one way every test expects.
std::string media(const std::string &name) {
  const std::vector<std::string> aac = {"-c:a", "aac", "-b:a", "64k"};
  if (name == "tone.flac") return make(name, with(kTone, {"-c:a", "flac"}));
  if (name == "tone.mp3") return make(name, with(kTone, {"-c:a", "libmp3lame", "-b:a", "64k"}));
  if (name == "tone.m4a" || name == "tone.aac") return make(name, with(kTone, aac));
  if (name == "tone.ogg") return make(name, with(kTone, {"-c:a", "libvorbis"}));
  if (name == "tone.opus") return make(name, with(kTone, {"-c:a", "libopus", "-b:a", "32k"}));
  if (name == "clip.mp4") return make(name, with(with(video("25", 1.5), kTone), {"-c:v", "mpeg4", "-c:a", "aac", "-shortest"}));
  if (name == "clip.mkv") return make(name, with(with(video("25", 1.5), kTone), {"-c:v", "mpeg4", "-c:a", "libvorbis"}));
  ADD_FAILURE() << "no recipe for " << name;
  return "";
}

struct Decoded {
  int rc = 0;
  std::vector<float> samples;
  std::string message;
};

Decoded decode(const std::string &path, int32_t rate = 16000) {
  Decoded d;
  float *s = reinterpret_cast<float *>(1);
  size_t n = 7;
  char err[512] = "";
  d.rc = svapp_decode_os(path.c_str(), rate, &s, &n, err, sizeof err);
  if (d.rc != 0) {
    EXPECT_TRUE(!s && n == 0) << "a failure hands over no buffer";
  }
  if (s) d.samples.assign(s, s + n);
  free(s);
  d.message = err;
  return d;
}

TEST(DecodeOs, EveryContainerDecodesItsFirstAudioTrackToTheSourceLength) {
  struct Kind {
    const char *name;
    size_t slack;  // one codec frame, in 16 kHz samples
  } kinds[] = {
      {"tone.flac", 1}, {"tone.mp3", 418}, {"tone.m4a", 372},
      // Raw ADTS marks neither the encoder's priming nor its padding.
      {"tone.aac", 2 * 372}, {"tone.ogg", 743}, {"tone.opus", 320}, {"clip.mp4", 372}, {"clip.mkv", 743},
  };
  for (const Kind &k : kinds) {
    SCOPED_TRACE(k.name);
    Decoded d = decode(media(k.name));
    ASSERT_EQ(d.rc, 0) << d.message;
    EXPECT_NEAR((double)d.samples.size(), (double)kToneOut, (double)k.slack);
    // A tone of amplitude 1/8 keeps its level: no channel doubled or lost.
    double sum = 0;
    const size_t from = d.samples.size() / 4, to = d.samples.size() * 3 / 4;
    for (size_t i = from; i < to; i++) sum += (double)d.samples[i] * d.samples[i];
    EXPECT_NEAR(std::sqrt(sum / (double)(to - from)), 0.125 / std::sqrt(2.0), 0.01);
  }
}

TEST(DecodeOs, FlacAtItsOwnRateAndResampledHasTheExactLength) {
  std::string path = media("tone.flac");
  EXPECT_EQ(decode(path).samples.size(), kToneOut);           // ceil(66150 x 160 / 441)
  EXPECT_EQ(decode(path, 44100).samples.size(), 66150u);     // no resampler
}

void write(const std::string &path, const std::string &bytes) {
  std::filesystem::create_directories(kDir);
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string head(const std::string &path, double fraction) {
  std::ifstream f(path, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  return all.substr(0, (size_t)(all.size() * fraction));
}

// Constant channels, so that the mono value shows each channel's weight.
std::string constant_channels(const char *name, const char *exprs, const char *layout) {
  return make(name, {"-f", "lavfi", "-i",
                     std::string("aevalsrc=") + exprs + ":channel_layout=" + layout +
                         ":sample_rate=16000:duration=1",
                     "-c:a", "flac"});
}

TEST(DecodeOs, LayoutsSteerTheMixWeights) {
  struct Case {
    const char *name, *exprs, *layout;
    double mono;
  } cases[] = {
      {"stereo.flac", "0.3|0.1", "stereo", 0.2},
      // Front pair 1, centre 1.4142135, LFE silent, back pair 0.70710677.
      {"surround.flac", "0.1|0.1|0.2|0.5|0.05|0.05", "5.1",
       (0.1 + 0.1 + 0.2 * 1.4142135 + 0.05 * 0.70710677 * 2) / (2 + 1.4142135 + 2 * 0.70710677)},
      // A layout that names no positions gets the defaults of its count.
      // Front pair, centre, back centre.
      {"quad.flac", "0.4|0.2|0.0|0.2", "4.0", (0.4 + 0.2 + 0.2 * 0.70710677) / (2 + 1.4142135 + 0.70710677)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = constant_channels(c.name, c.exprs, c.layout);
    Decoded d = decode(path);
    ASSERT_EQ(d.rc, 0) << d.message;
    ASSERT_EQ(d.samples.size(), 16000u);
    EXPECT_NEAR(d.samples[8000], c.mono, 2e-4);
  }
  // A layout that names no positions (a plain four-channel WAVE) gets the
  // defaults of its count: the mean.
  Bytes data;
  for (int i = 0; i < 16000; i++) data.le16(13107).le16(6553).le16(0).le16(6553);  // 0.4, 0.2, 0, 0.2
  Bytes wav;
  wav.id("RIFF").le32(36 + (uint32_t)data.size()).id("WAVE");
  wav.id("fmt ").le32(16).le16(1).le16(4).le32(16000).le32(16000 * 8).le16(8).le16(16);
  wav.id("data").le32((uint32_t)data.size()).raw(data.b);
  write(kDir + "/quad-unnamed.wav", std::string(wav.b.begin(), wav.b.end()));
  Decoded d = decode(kDir + "/quad-unnamed.wav");
  ASSERT_EQ(d.rc, 0) << d.message;
  ASSERT_EQ(d.samples.size(), 16000u);
  EXPECT_NEAR(d.samples[8000], 0.2, 2e-4);
}

TEST(DecodeOs, ALayoutChangeMidStreamLosesNoSamples) {
  // Raw ADTS frames carry their own layout: a mono stretch, then a stereo one.
  std::string stereo = make("tone-both.aac", with(kTone, {"-af", "pan=stereo|c0=c0|c1=c0", "-c:a", "aac", "-b:a", "64k"}));
  std::string both = kDir + "/mono-then-stereo.aac";
  write(both, head(media("tone.aac"), 1.0) + head(stereo, 1.0));
  Decoded d = decode(both);
  ASSERT_EQ(d.rc, 0) << d.message;
  EXPECT_NEAR((double)d.samples.size(), 2.0 * kToneOut, 4 * 372.0);
  float peak = 0;
  for (size_t i = d.samples.size() * 5 / 8; i < d.samples.size() * 7 / 8; i++) peak = std::max(peak, std::fabs(d.samples[i]));
  EXPECT_NEAR(peak, 0.125, 0.03) << "the stereo stretch is the mean of its channels";
}

TEST(DecodeOs, VideoWithoutSoundHasNoAudioTrackAndNoMessage) {
  std::string path = make("silent.mp4", with(video("25", 1), {"-c:v", "mpeg4"}));
  Decoded d = decode(path);
  EXPECT_EQ(d.rc, -1);
  EXPECT_EQ(d.message, "");
  EXPECT_TRUE(d.samples.empty());
}

TEST(DecodeOs, FilesThatAreNotMediaFailWithTheLibrarysText) {
  write(kDir + "/notes.txt", "These are my notes, not a recording.\n");
  // An mp4 keeps its index at the end: cut short, it has none.
  std::string mp4 = media("clip.mp4");
  write(kDir + "/cut.mp4", head(mp4, 0.5));
  struct Case {
    std::string path, message;
  } cases[] = {
      {kDir + "/notes.txt", "Invalid data found when processing input"},
      {kDir + "/cut.mp4", "Invalid data found when processing input"},
      {kDir + "/missing.flac", "No such file or directory"},
      {kDir, "Is a directory"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    Decoded d = decode(c.path);
    EXPECT_EQ(d.rc, -2);
    EXPECT_EQ(d.message, c.message);
  }
}

TEST(DecodeOs, AStreamCutShortYieldsWhatItHolds) {
  for (const char *name : {"tone.mp3", "tone.flac"}) {
    SCOPED_TRACE(name);
    std::string cut = kDir + "/cut-" + name;
    write(cut, head(media(name), 0.5));
    Decoded d = decode(cut);
    ASSERT_EQ(d.rc, 0) << d.message;
    EXPECT_GT(d.samples.size(), kToneOut / 8);
    EXPECT_LT(d.samples.size(), kToneOut * 3 / 4);
  }
}

// Frames lost to damage in the middle never move later audio earlier: the
// burst after the damaged stretch stays at its time within a frame, or the
// decode fails with its message. The undamaged file shows where it is.
TEST(DecodeOs, DamageInTheMiddleKeepsLaterAudioInPlaceOrFails) {
  const std::string damaged = media_files::damaged_mp3(kDir);
  ASSERT_FALSE(damaged.empty()) << "ffmpeg could not make the damaged MP3";
  const long at = (long)(media_files::kBurstSeconds * 16000), frame = 1152 * 16000 / 44100 + 1;
  Decoded whole = decode(kDir + "/burst.mp3");
  ASSERT_EQ(whole.rc, 0) << whole.message;
  EXPECT_NEAR(media_files::first_loud(whole.samples), at, frame);
  Decoded d = decode(damaged);
  if (d.rc == 0) {
    EXPECT_NEAR(media_files::first_loud(d.samples), at, frame);
  } else {
    EXPECT_EQ(d.rc, -2);
    EXPECT_EQ(d.message, "the audio could not be read to its end");
  }
}

TEST(DecodeOs, OnlyTheNamedLocalFileIsRead) {
  media("tone.flac");  // what the lists name
  std::string stereo = constant_channels("stereo.flac", "0.3|0.1", "stereo");
  // A file whose name reads like a protocol is still that file, by a
  // relative name too.
  std::filesystem::copy_file(stereo, kDir + "/concat:tone.flac", std::filesystem::copy_options::overwrite_existing);
  ASSERT_EQ(chdir(kDir.c_str()), 0);
  Decoded d = decode("concat:tone.flac");
  ASSERT_EQ(d.rc, 0) << d.message;
  ASSERT_EQ(d.samples.size(), 16000u);
  EXPECT_NEAR(d.samples[8000], 0.2, 2e-4);
  // Playlists and concatenation lists inside a file reach no other file: they
  // fail, or hold a track that yields nothing.
  write(kDir + "/list.ffconcat", "ffconcat version 1.0\nfile tone.flac\n");
  write(kDir + "/list.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:1.5,\ntone.flac\n#EXT-X-ENDLIST\n");
  write(kDir + "/remote.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:1.5,\nhttp://127.0.0.1:9/a.aac\n#EXT-X-ENDLIST\n");
  for (const char *name : {"list.ffconcat", "list.m3u8", "remote.m3u8"}) {
    SCOPED_TRACE(name);
    Decoded l = decode(kDir + "/" + name);
    EXPECT_TRUE(l.samples.empty()) << l.rc;
  }
}

TEST(DecodeOs, FrameRateOfTheFirstVideoTrack) {
  struct Case {
    const char *name, *rate, *codec;
    double fps;
  } cases[] = {
      {"v25.mp4", "25", "mpeg4", 25},
      {"v2997.mp4", "30000/1001", "mpeg4", 29.97},
      {"v24.mov", "24", "mpeg4", 24},
      {"v25.mkv", "25", "mpeg4", 25},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = make(c.name, with(video(c.rate, 1), {"-c:v", c.codec}));
    EXPECT_NEAR(svapp_video_rate_os(path.c_str()), c.fps, 1e-3);
  }
  EXPECT_EQ(svapp_video_rate_os(media("tone.flac").c_str()), 0);
  EXPECT_EQ(svapp_video_rate_os(media("tone.mp3").c_str()), 0);
  EXPECT_EQ(svapp_video_rate_os((kDir + "/missing.mp4").c_str()), 0);
}

TEST(DecodeOs, TheRefusalSwitchFailsEveryFile) {
  std::string tone = media("tone.flac");
  std::string clip = make("v25.mp4", with(video("25", 1), {"-c:v", "mpeg4"}));
  sv_decode_os_refuse(1);
  Decoded d = decode(tone);
  EXPECT_EQ(d.rc, -2);
  EXPECT_EQ(d.message, "the file could not be read");
  EXPECT_EQ(svapp_video_rate_os(clip.c_str()), 0);
  sv_decode_os_refuse(0);
  EXPECT_EQ(decode(tone).rc, 0);
  setenv("SV_DECODE_OS_REFUSE", "1", 1);
  EXPECT_EQ(decode(tone).rc, -2);
  unsetenv("SV_DECODE_OS_REFUSE");
}

}  // namespace
