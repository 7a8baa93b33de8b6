// Media decoding as callers see it: the decoder chain over files ffmpeg
// makes at test time, the decoder switch, every failure the chain reports,
// and ffmpeg's failures classified from a stand-in program on PATH.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "library/decode.h"
#include "media_files.h"

namespace sorvat {
namespace {

namespace fs = std::filesystem;
const std::string kDir = std::string(SORVAT_TEST_TMP) + "/decode";

// 1.5 s of a 440 Hz tone at 44.1 kHz: 66,150 frames, 24,000 samples at 16 kHz.
const std::vector<std::string> kTone = {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=1.5"};
constexpr size_t kToneOut = 24000;

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<std::string> video(const char *rate) {
  return {"-f", "lavfi", "-i", std::string("testsrc=size=32x24:rate=") + rate + ":duration=1"};
}

std::string make(const std::string &name, const std::vector<std::string> &args) {
  std::string p = media_files::make(kDir, name, args);
  EXPECT_FALSE(p.empty()) << "ffmpeg could not make " << name;
  return p;
}

std::string read_all(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string &path, const std::string &bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// ffmpeg writes an Info header whose encoder tag reads "Lavc"; the other
// tags are the same file with the four letters changed.
std::string mp3_tagged(const std::string &tag) {
  std::string base = make("tone.mp3", with(kTone, {"-c:a", "libmp3lame", "-b:a", "64k"}));
  if (tag == "Lavc") return base;
  std::string path = kDir + "/tone-" + tag + ".mp3";
  std::string bytes = read_all(base);
  size_t at = bytes.find("Lavc");
  EXPECT_NE(at, std::string::npos);
  bytes.replace(at, 4, tag);
  // Written aside and moved into place: other test processes read it too.
  std::string part = path + ".part" + std::to_string(getpid());
  write_file(part, bytes);
  fs::rename(part, path);
  return path;
}

std::string media(const std::string &name) {
  if (name == "tone.flac") return make(name, with(kTone, {"-c:a", "flac"}));
  if (name == "vbr.mp3") return make(name, with(kTone, {"-c:a", "libmp3lame", "-q:a", "4"}));
  if (name == "notag.mp3") return make(name, with(kTone, {"-c:a", "libmp3lame", "-b:a", "64k", "-write_xing", "0"}));
  if (name == "tone.m4a") return make(name, with(kTone, {"-c:a", "aac", "-b:a", "64k"}));
  if (name == "tone.ogg") return make(name, with(kTone, {"-c:a", "libvorbis"}));
  if (name == "tone.opus") return make(name, with(kTone, {"-c:a", "libopus", "-b:a", "32k"}));
  if (name == "stereo.wav")
    return make(name, with(kTone, {"-af", "pan=stereo|c0=c0|c1=c0", "-c:a", "pcm_s16le"}));
  if (name == "surround.wav")
    return make(name, with(kTone, {"-af", "pan=5.1|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0|c5=c0", "-c:a", "pcm_s16le"}));
  if (name == "clip.mp4")
    return make(name, with(with(video("25"), kTone), {"-c:v", "mpeg4", "-c:a", "aac", "-t", "1.5"}));
  if (name == "clip.mkv")
    return make(name, with(with(video("25"), kTone), {"-c:v", "mpeg4", "-c:a", "libvorbis", "-t", "1.5"}));
  if (name == "silent.mp4") return make(name, with(video("25"), {"-c:v", "mpeg4"}));
  if (name == "silent.mkv") return make(name, with(video("25"), {"-c:v", "mpeg4"}));
  ADD_FAILURE() << "no recipe for " << name;
  return "";
}

// Sets an environment variable for the scope, restoring it after.
class Env {
 public:
  Env(const char *name, const char *value) : name_(name) {
    if (const char *old = getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~Env() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char *name_;
  std::optional<std::string> old_;
};

size_t samples_of(const DecodeResult &r) {
  if (!decoded(r)) {
    const auto &e = std::get<1>(r);
    ADD_FAILURE() << "failed: " << (e ? e->key + " (" + e->detail + ")" : std::string("no audio"));
    return 0;
  }
  return std::get<0>(r).size();
}

// "no audio", or the key and the detail.
std::string failure_of(const DecodeResult &r) {
  if (decoded(r)) return "decoded " + std::to_string(std::get<0>(r).size());
  const auto &e = std::get<1>(r);
  return e ? e->key + "|" + e->detail : "no audio";
}

struct Kind {
  std::string name;
  size_t slack;  // 16 kHz samples either way
};

const Kind kKinds[] = {
    {"tone.flac", 0}, {"stereo.wav", 0}, {"surround.wav", 0},
    // Each tag names a timing that one decoder or the correction applies.
    {"tone-LAME.mp3", 0}, {"tone-Lavf.mp3", 0}, {"tone-Lavc.mp3", 0}, {"tone-Abcd.mp3", 0}, {"vbr.mp3", 0},
    // Lossy codecs may run to the end of their last codec frame.
    {"tone.m4a", 372}, {"tone.ogg", 0}, {"tone.opus", 0}, {"clip.mp4", 372}, {"clip.mkv", 743},
};

std::string kind_path(const Kind &k) {
  return k.name.rfind("tone-", 0) == 0 ? mp3_tagged(k.name.substr(5, 4)) : media(k.name);
}

void expect_source_lengths(std::initializer_list<const char *> modes) {
  for (const Kind &k : kKinds) {
    std::string path = kind_path(k);
    for (const char *mode : modes) {
      SCOPED_TRACE(k.name + " decoder " + mode);
      Env decoder("SORVAT_DECODER", mode);
      EXPECT_NEAR(double(samples_of(decode_file(path))), double(kToneOut), double(k.slack));
    }
  }
}

TEST(DecodeFile, EveryKindDecodesToTheSourceLengthInProcess) { expect_source_lengths({"", "os"}); }
TEST(DecodeFile, EveryKindDecodesToTheSourceLengthThroughFfmpeg) { expect_source_lengths({"ffmpeg"}); }

TEST(DecodeFile, Mp3WithoutTimingLosesOnlyTheDecoderDelayEitherWay) {
  std::string path = media("notag.mp3");
  Env os("SORVAT_DECODER", "os");
  size_t in_process = samples_of(decode_file(path));
  Env ffmpeg("SORVAT_DECODER", "ffmpeg");
  size_t external = samples_of(decode_file(path));
  EXPECT_EQ(in_process, external);
  // 59 whole frames of 1,152 samples, less the decoder's 529 samples.
  EXPECT_EQ(external, size_t(std::lround(59 * 1152 * 16000.0 / 44100)) - 192);
}

// A little-endian WAV: `fmt` bytes, then optional chunks, then data.
std::string le(uint64_t v, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out.push_back(char((v >> (8 * i)) & 0xFF));
  return out;
}

std::string chunk(const std::string &id, const std::string &body, std::optional<uint32_t> size = {}) {
  std::string c = id + le(size.value_or(uint32_t(body.size())), 4) + body;
  if (body.size() % 2) c.push_back('\0');
  return c;
}

std::string fmt_body(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits) {
  return le(tag, 2) + le(channels, 2) + le(rate, 4) + le(rate * channels * bits / 8, 4) + le(channels * bits / 8, 2) +
         le(bits, 2);
}

std::string float_frames(size_t frames, int channels) {
  std::string out;
  for (size_t i = 0; i < frames * size_t(channels); i++) {
    float v = 0.25f;
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    out += le(bits, 4);
  }
  return out;
}

std::string riff(const std::string &chunks) { return "RIFF" + le(4 + chunks.size(), 4) + "WAVE" + chunks; }

TEST(DecodeFile, EngineReaderTakesMonoAndStereoWavAndKeepsWhatACutFileHolds) {
  // Made before PATH loses ffmpeg: this test may be the first to need them.
  const std::string stereo = media("stereo.wav"), surround = media("surround.wav");
  Env refuse("SV_DECODE_OS_REFUSE", "1");  // nothing but the engine reader can succeed
  Env path("PATH", "/nonexistent");
  const std::string fmt = chunk("fmt ", fmt_body(1, 1, 16000, 16));
  struct Case {
    const char *name;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"whole.wav", riff(fmt + chunk("data", std::string(2 * 800, '\x01'))), "decoded 800"},
      // The header promises 1,000 frames; 300 are there.
      {"cut.wav", riff(fmt + chunk("data", std::string(2 * 300, '\x01'), 2 * 1000)), "decoded 300"},
      {"empty.wav", riff(fmt + chunk("data", "")), "no audio"},
  };
  for (const Case &c : cases) {
    std::string p = kDir + "/reader/" + c.name;
    write_file(p, c.bytes);
    EXPECT_EQ(failure_of(decode_file(p)), c.want) << c.name;
  }
  // Only the cut file is reported cut short.
  for (const char *name : {"whole.wav", "cut.wav"}) {
    bool cut_short = true;
    ASSERT_TRUE(decoded(decode_file(kDir + "/reader/" + name, &cut_short)));
    EXPECT_EQ(cut_short, std::string(name) == "cut.wav") << name;
  }
  // Promised frames and none there: the reader's own words.
  std::string p = kDir + "/reader/nothing.wav";
  write_file(p, riff(fmt + chunk("data", "", 2 * 1000)));
  DecodeResult r = decode_file(p);
  ASSERT_FALSE(decoded(r));
  ASSERT_TRUE(std::get<1>(r).has_value());
  EXPECT_EQ(std::get<1>(r)->key, "decode.unreadable");
  EXPECT_FALSE(std::get<1>(r)->detail.empty());
  // A stereo file at 44.1 kHz through the reader, a 5.1 file declined by it.
  EXPECT_EQ(failure_of(decode_file(stereo)), "decoded 24000");
  EXPECT_EQ(failure_of(decode_file(surround)),
            "decode.unreadable_try_ffmpeg|the file could not be read");
}

// A stop asked while a file is decoded ends the decoding then, whichever
// decoder reads the file: a long recording is not read to its end first.
TEST(DecodeFile, AStopEndsTheDecodingEarlyWithEveryDecoder) {
  const std::vector<std::string> minute = {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=60"};
  const std::string wav = make("minute.wav", with(minute, {"-c:a", "pcm_s16le"}));
  const std::string m4a = make("minute.m4a", with(minute, {"-c:a", "aac", "-b:a", "64k"}));
  constexpr size_t kWhole = 60 * 16000;
  struct Case {
    const char *decoder;
    std::string path;
    int from;  // the first ask that is answered "stop"
  } cases[] = {
      {"", wav, 1}, {"", wav, 3}, {"os", m4a, 1}, {"os", m4a, 3}, {"ffmpeg", m4a, 1}, {"ffmpeg", wav, 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string("decoder \"") + c.decoder + "\" " + c.path + " stop from ask " + std::to_string(c.from));
    Env decoder("SORVAT_DECODER", c.decoder);
    int asked = 0;
    DecodeResult r = decode_file(c.path, nullptr, [&] { return ++asked >= c.from; });
    EXPECT_GE(asked, c.from);
    EXPECT_LT(asked, c.from + 3);  // not asked on through the rest of the file
    if (decoded(r)) EXPECT_LT(std::get<0>(r).size(), kWhole / 4);
    // Unasked, the same file decodes whole.
    EXPECT_NEAR(double(samples_of(decode_file(c.path, nullptr, [] { return false; }))), double(kWhole), 1000.0);
  }
}

TEST(DecodeFile, DecoderSwitchAndFallbacks) {
  const std::string stereo = media("stereo.wav"), surround = media("surround.wav"), text = kDir + "/notes.txt";
  write_file(text, "These are notes, not sound.\n");
  const std::string none = "/nonexistent", real = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
  const std::string fifo = kDir + "/pipe.wav", zero = kDir + "/zero.wav";
  ::unlink(fifo.c_str());
  ::unlink(zero.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
  struct Case {
    const char *name, *decoder, *refuse;
    std::string path, search, want;
  } cases[] = {
      {"missing", "", nullptr, kDir + "/no-such.wav", real, "decode.not_found|"},
      {"folder, even for ffmpeg", "ffmpeg", nullptr, kDir, real, "decode.not_found|a folder, not a file"},
      {"a FIFO is never opened", "", nullptr, fifo, real, "decode.not_found|a FIFO, not a file"},
      {"a link to a device", "", nullptr, zero, real, "decode.not_found|a device, not a file"},
      {"ffmpeg asked for, none found", "ffmpeg", nullptr, stereo, none, "decode.needs_ffmpeg|"},
      {"os in capitals is os: no reader, no fallback", "OS", "1", stereo, real,
       "decode.unreadable|the file could not be read"},
      {"a leading space is not os", " os", "1", stereo, real, "decoded 24000"},
      {"declined by the reader, refused, ffmpeg reads it", "", "1", surround, real, "decoded 24000"},
      {"refused and no ffmpeg", "", "1", surround, none, "decode.unreadable_try_ffmpeg|the file could not be read"},
      {"not media", "", nullptr, text, real, "decode.not_media|"},
      {"not media, ffmpeg alone", "ffmpeg", nullptr, text, real, "decode.not_media|"},
      {"video without sound", "", nullptr, media("silent.mp4"), real, "no audio"},
      {"video without sound, ffmpeg", "ffmpeg", nullptr, media("silent.mkv"), real, "no audio"},
  };
  for (const Case &c : cases) {
    Env decoder("SORVAT_DECODER", c.decoder);
    Env refuse("SV_DECODE_OS_REFUSE", c.refuse);
    Env search("PATH", c.search.c_str());
    EXPECT_EQ(failure_of(decode_file(c.path)), c.want) << c.name;
  }
}

// An MP3 whose middle is damaged: every decoder, alone or in the chain,
// keeps the burst after the damage at its time within a frame, or fails with
// the same message; none leaves the damaged stretch out.
TEST(DecodeFile, DamageInTheMiddleNeverMovesLaterAudio) {
  const std::string damaged = media_files::damaged_mp3(kDir);
  ASSERT_FALSE(damaged.empty()) << "ffmpeg could not make the damaged MP3";
  const long at = (long)(media_files::kBurstSeconds * 16000), frame = 1152 * 16000 / 44100 + 1;
  for (const char *mode : {"", "os", "ffmpeg"}) {
    SCOPED_TRACE(std::string("SORVAT_DECODER=") + mode);
    Env decoder("SORVAT_DECODER", mode);
    DecodeResult whole = decode_file(kDir + "/burst.mp3");
    ASSERT_TRUE(decoded(whole)) << failure_of(whole);
    EXPECT_NEAR(media_files::first_loud(std::get<0>(whole)), at, frame);
    DecodeResult r = decode_file(damaged);
    if (decoded(r))
      EXPECT_NEAR(media_files::first_loud(std::get<0>(r)), at, frame);
    else
      EXPECT_EQ(failure_of(r), "decode.unreadable|the audio could not be read to its end");
  }
}

// 12 s with a 0.3 s tone burst at the start of every second, so that audio
// moved earlier shows in where the last burst begins.
const std::vector<std::string> kBursts = {
    "-f", "lavfi", "-i", "aevalsrc=0.5*sin(2*PI*440*t)*lt(mod(t\\,1)\\,0.3):s=44100:d=12"};

// Where the last burst begins, in 16 kHz samples; -1 when nothing is loud.
long last_onset(const std::vector<float> &s) {
  long i = long(s.size()) - 1;
  while (i >= 0 && std::fabs(s[size_t(i)]) <= 0.1f) i--;
  // Back over the burst: its quiet zero crossings last far less than 200 samples.
  for (long quiet = 0; i > 0 && quiet < 200; i--) quiet = std::fabs(s[size_t(i - 1)]) > 0.1f ? 0 : quiet + 1;
  return i < 0 ? -1 : i + 200;
}

// Containers whose demuxers skip damaged pages and clusters without a word,
// each damaged three ways at 30 % of the file: every decoder path either
// refuses the file or keeps the last burst at its time. None hands back the
// audio with the damaged stretch left out.
TEST(DecodeFile, DamageInsideOggAndMatroskaIsRefusedOrKeepsTiming) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> kinds = {
      {"bursts.ogg", {"-c:a", "libvorbis"}},      {"bursts.opus", {"-c:a", "libopus"}},
      {"bursts-mp3.mkv", {"-c:a", "libmp3lame"}}, {"bursts-vorbis.mkv", {"-c:a", "libvorbis"}},
      {"bursts.webm", {"-c:a", "libopus"}},      {"bursts-aac.mkv", {"-c:a", "aac"}},
  };
  struct Damage {
    const char *name;
    std::string (*apply)(std::string bytes, size_t at);
  };
  const Damage damages[] = {
      {"zeros", [](std::string b, size_t at) { return b.replace(at, 1500, std::string(1500, '\0')); }},
      {"noise",
       [](std::string b, size_t at) {
         uint32_t state = 7;
         for (size_t i = at; i < at + 1500; i++) b[i] = char((state = state * 1664525u + 1013904223u) >> 24);
         return b;
       }},
      {"cut out", [](std::string b, size_t at) { return b.erase(at, 1500); }},
  };
  const long at = 11 * 16000, frame = 1152 * 16000 / 44100 + 1;
  for (const auto &[name, codec] : kinds) {
    const std::string whole = make(name, with(kBursts, codec));
    ASSERT_FALSE(whole.empty());
    const std::string bytes = read_all(whole);
    for (const char *mode : {"", "ffmpeg"}) {
      Env decoder("SORVAT_DECODER", mode);
      DecodeResult clean = decode_file(whole);
      ASSERT_TRUE(decoded(clean)) << failure_of(clean);
      EXPECT_NEAR(last_onset(std::get<0>(clean)), at, frame) << name << " SORVAT_DECODER=" << mode;
    }
    for (const Damage &d : damages) {
      const std::string path = kDir + "/damaged/" + d.name + "-" + name;
      write_file(path, d.apply(bytes, bytes.size() * 3 / 10));
      for (const char *mode : {"", "ffmpeg"}) {
        SCOPED_TRACE(path + " SORVAT_DECODER=" + mode);
        Env decoder("SORVAT_DECODER", mode);
        DecodeResult r = decode_file(path);
        if (decoded(r))
          EXPECT_NEAR(last_onset(std::get<0>(r)), at, frame);
        else
          EXPECT_EQ(failure_of(r), "decode.unreadable|the audio could not be read to its end");
      }
    }
  }
}

// A FLAC whose STREAMINFO declares a quarter of its samples: every decoder
// gives the whole stream.
TEST(DecodeFile, FlacHeaderThatUnderstatesTheLengthKeepsTheWholeStream) {
  const std::string whole = make("bursts.flac", with(kBursts, {"-c:a", "flac"}));
  std::string bytes = read_all(whole);
  ASSERT_EQ(bytes.substr(0, 4), "fLaC");
  // The 36-bit total in bytes 21 to 25: 12 s at 44.1 kHz becomes 3 s.
  const uint64_t total = 3 * 44100;
  bytes[21] = char((uint8_t(bytes[21]) & 0xF0) | (total >> 32));
  for (int i = 0; i < 4; i++) bytes[22 + i] = char(total >> (24 - 8 * i));
  const std::string patched = kDir + "/understated.flac";
  write_file(patched, bytes);
  for (const char *mode : {"", "os", "ffmpeg"}) {
    SCOPED_TRACE(std::string("SORVAT_DECODER=") + mode);
    Env decoder("SORVAT_DECODER", mode);
    DecodeResult r = decode_file(patched);
    ASSERT_TRUE(decoded(r)) << failure_of(r);
    EXPECT_EQ(std::get<0>(r).size(), 12u * 16000);
    EXPECT_NEAR(last_onset(std::get<0>(r)), 11 * 16000, 2);
  }
}

// A file named like a recording that is a list of other files: no decoder
// follows it to the file it names.
TEST(DecodeFile, ListsOfOtherFilesAreNeverFollowed) {
  ASSERT_FALSE(media_files::make(kDir + "/sub", "y.mp3", with(kTone, {"-c:a", "libmp3lame"})).empty());
  const std::string list = kDir + "/interview.mp4";
  write_file(list, "ffconcat version 1.0\nfile sub/y.mp3\n");
  for (const char *mode : {"", "os", "ffmpeg"}) {
    Env decoder("SORVAT_DECODER", mode);
    DecodeResult r = decode_file(list);
    EXPECT_FALSE(decoded(r)) << mode << ": " << failure_of(r);
  }
}

// Rates no recording uses are refused by every decoder with the rate named,
// before a small file swells into hours of output.
TEST(DecodeFile, SampleRatesBelowOneKilohertzAreRefused) {
  struct Case {
    uint32_t rate;
    std::string want;  // the failure's detail, or the decoded length
  } cases[] = {
      {1, "a sample rate of 1 Hz; 1000 Hz at least"},
      {999, "a sample rate of 999 Hz; 1000 Hz at least"},
      {1000, "decoded 256000"},
  };
  for (const Case &c : cases) {
    const std::string path = kDir + "/rate-" + std::to_string(c.rate) + ".wav";
    write_file(path, riff(chunk("fmt ", fmt_body(1, 1, c.rate, 16)) + chunk("data", std::string(32000, '\x01'))));
    for (const char *mode : {"", "os", "ffmpeg"}) {
      SCOPED_TRACE(path + " SORVAT_DECODER=" + mode);
      Env decoder("SORVAT_DECODER", mode);
      DecodeResult r = decode_file(path);
      if (decoded(r) || !std::get<1>(r))
        EXPECT_EQ(failure_of(r), c.want);
      else
        EXPECT_EQ(std::get<1>(r)->detail, c.want);
    }
  }
}

// A file cut short keeps what came before the cut and is reported cut,
// whichever decoder reads it; a whole one is not.
TEST(DecodeFile, FilesCutShortAreReportedWhicheverDecoderReadsThem) {
  for (const char *name : {"tone.flac", "vbr.mp3", "tone.opus", "surround.wav", "stereo.wav"}) {
    const std::string whole = media(name), half = kDir + "/cut-" + name;
    const std::string bytes = read_all(whole);
    write_file(half, bytes.substr(0, bytes.size() / 2));
    for (const char *mode : {"", "ffmpeg"}) {
      SCOPED_TRACE(std::string(name) + " SORVAT_DECODER=" + mode);
      Env decoder("SORVAT_DECODER", mode);
      bool cut = true;
      ASSERT_TRUE(decoded(decode_file(whole, &cut)));
      EXPECT_FALSE(cut);
      DecodeResult r = decode_file(half, &cut);
      if (decoded(r)) {
        EXPECT_TRUE(cut);
        EXPECT_GT(std::get<0>(r).size(), 0u);
      } else {
        EXPECT_EQ(std::get<1>(r)->key, "decode.unreadable") << failure_of(r);
      }
    }
  }
}

// Failures name what is wrong with the file: a codec no decoder has, an IFF
// file of another kind than AIFF.
TEST(DecodeFile, FailuresNameWhatTheFileIs) {
  const std::string odd = kDir + "/odd-codec.wav", anim = kDir + "/anim.aiff";
  write_file(odd, riff(chunk("fmt ", fmt_body(0x1234, 1, 16000, 16)) + chunk("data", std::string(3200, '\x01'))));
  const std::string body = "ANIM" + std::string("BMHD") + std::string("\0\0\0\x14", 4) + std::string(20, '\0');
  write_file(anim, "FORM" + std::string("\0\0\0", 3) + char(body.size()) + body);
  const std::string codec = "decode.unreadable|its audio's codec is not supported";
  struct Case {
    std::string path;
    const char *mode;
    std::string want;
  } cases[] = {
      {odd, "", codec},
      {odd, "os", codec},
      {odd, "ffmpeg", codec},
      {anim, "", "decode.not_media|an IFF file that is not AIFF"},
  };
  for (const Case &c : cases) {
    Env decoder("SORVAT_DECODER", c.mode);
    EXPECT_EQ(failure_of(decode_file(c.path)), c.want) << c.path << " SORVAT_DECODER=" << c.mode;
  }
}

TEST(DecodeFile, TruncatedAndUnreadableFiles) {
  // A compressed file cut in half: the part present, or a clear failure.
  for (const char *name : {"tone.flac", "vbr.mp3", "tone.ogg", "clip.mkv"}) {
    std::string whole = read_all(media(name));
    std::string cut = kDir + "/half-" + name;
    write_file(cut, whole.substr(0, whole.size() / 2));
    DecodeResult r = decode_file(cut);
    if (decoded(r)) {
      EXPECT_LT(std::get<0>(r).size(), kToneOut) << name;
      EXPECT_GT(std::get<0>(r).size(), 0u) << name;
    } else {
      ASSERT_TRUE(std::get<1>(r).has_value()) << name;
      EXPECT_EQ(std::get<1>(r)->key, "decode.unreadable") << name;
    }
  }
  // An m4a whose index went with the cut half: ffmpeg finds no media in
  // it, but its first bytes say it is an m4a: damaged.
  std::string whole = read_all(media("tone.m4a"));
  const std::string flac = media("tone.flac");  // made while ffmpeg is still on PATH
  std::string cut = kDir + "/half-tone.m4a";
  write_file(cut, whole.substr(0, whole.size() / 2));
  EXPECT_EQ(failure_of(decode_file(cut)), "decode.damaged|");
  Env search("PATH", "/nonexistent");
  DecodeResult r = decode_file(cut);
  ASSERT_FALSE(decoded(r));
  ASSERT_TRUE(std::get<1>(r).has_value());
  EXPECT_EQ(std::get<1>(r)->key, "decode.unreadable_try_ffmpeg");
  EXPECT_FALSE(std::get<1>(r)->detail.empty());
  if (geteuid() != 0) {  // permissions do not bind root
    std::string locked = kDir + "/locked.flac";
    write_file(locked, read_all(flac));
    chmod(locked.c_str(), 0);
    DecodeResult l = decode_file(locked);
    ASSERT_FALSE(decoded(l));
    EXPECT_EQ(std::get<1>(l)->key, "decode.unreadable");
  }
}

// A stand-in `ffmpeg`: a shell script in a folder of its own that records
// its arguments and then runs `body`.
std::string fake_ffmpeg(const std::string &name, const std::string &body, mode_t mode = 0755) {
  std::string dir = kDir + "/fake-" + name;
  std::string program = dir + "/ffmpeg";
  write_file(program, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + dir + "/args\"\n" + body + "\n");
  chmod(program.c_str(), mode);
  return dir;
}

TEST(DecodeWithFfmpeg, ExitAndStandardErrorDecideTheFailure) {
  const std::string media_file = kDir + "/fake-input.mp3";
  write_file(media_file, "not really audio");
  const std::string input = "file:" + media_file;
  const std::string wav = kDir + "/fake-out";
  write_file(wav + "-empty.wav", riff(chunk("fmt ", fmt_body(3, 1, 16000, 32)) + chunk("data", "")));
  write_file(wav + "-int.wav", riff(chunk("fmt ", fmt_body(1, 1, 16000, 16)) + chunk("data", std::string(3200, '\0'))));
  // Extensible float, three channels at 8 kHz, an odd-sized chunk before the
  // data, a data size that says nothing: 800 frames become 1,600 samples.
  std::string ext = fmt_body(0xFFFE, 3, 8000, 32) + le(22, 2) + le(32, 2) + le(7, 4) + le(3, 2) +
                    std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71", 14);
  write_file(wav + "-ext.wav", riff(chunk("fmt ", ext) + chunk("LIST", "odd") +
                                    chunk("data", float_frames(800, 3), 0xFFFFFFFF)));
  struct Case {
    const char *name;
    std::string body;
    std::string want;
  } cases[] = {
      {"no stream matched", "echo \"Stream map '0:a:0' matches no streams.\" >&2; exit 1", "no audio"},
      {"no stream at all", "echo 'Output file #0 does not contain any stream' >&2; exit 1", "no audio"},
      {"input named, invalid data", "echo \"${11}: Invalid data found when processing input\" >&2; exit 1",
       "decode.not_media|"},
      {"opening failed, invalid argument",
       "echo 'Error opening input file x.' >&2; echo 'Error opening input files: Invalid argument' >&2; exit 1",
       "decode.not_media|"},
      {"opening failed otherwise", "echo 'Error opening input: No such file or directory' >&2; exit 1",
       "decode.unreadable|Error opening input: No such file or directory"},
      {"invalid data without the input's name", "echo 'Decoder: Invalid data found' >&2; exit 1",
       "decode.unreadable|Decoder: Invalid data found"},
      {"last line, dots and space trimmed", "printf 'first\\r\\n  second line... \\r\\n' >&2; exit 2",
       "decode.unreadable|second line"},
      {"silent failure", "exit 1", "decode.unreadable|ffmpeg could not read it"},
      {"standard error not UTF-8", "printf 'bad \\377 byte\\n' >&2; exit 1", "decode.unreadable|ffmpeg could not read it"},
      {"killed", "echo 'crashed' >&2; kill -9 $$", "decode.unreadable|crashed"},
      {"success without output", "exit 0", "decode.unreadable|ffmpeg returned no audio"},
      {"success with integer samples", "cat '" + wav + "-int.wav'", "decode.unreadable|ffmpeg returned no audio"},
      {"success with an empty data chunk", "cat '" + wav + "-empty.wav'", "decoded 0"},
      {"extensible layout, odd chunk", "cat '" + wav + "-ext.wav'", "decoded 1600"},
      // Audio came, then a stretch failed to decode (stopped by -xerror).
      {"stopped inside the audio",
       "cat '" + wav + "-ext.wav'; echo '[mp3float @ 0x55d0c0ffee00] Header missing' >&2; exit 1",
       "decode.unreadable|the audio could not be read to its end"},
      // Damaged output stops the parse early; the broken pipe it causes in
      // ffmpeg is not the cause.
      {"damaged output", "printf 'JUNKJUNKJUNK'; head -c 4000000 /dev/zero || { echo 'Broken pipe' >&2; exit 1; }",
       "decode.unreadable|ffmpeg returned no audio"},
  };
  Env decoder("SORVAT_DECODER", "ffmpeg");
  for (const Case &c : cases) {
    std::string dir = fake_ffmpeg("classify", c.body);
    Env search("PATH", (dir + ":/usr/bin:/bin").c_str());
    EXPECT_EQ(failure_of(decode_file(media_file)), c.want) << c.name;
  }
  // The arguments: no option taken from the name, the input always a local file.
  std::string dir = fake_ffmpeg("args", "exit 1");
  const std::string odd = kDir + "/concat:-i.mp3";
  write_file(odd, "x");
  fs::path here = fs::current_path();
  fs::current_path(kDir);
  decode_with_ffmpeg(dir + "/ffmpeg", "concat:-i.mp3");
  fs::current_path(here);
  EXPECT_EQ(read_all(dir + "/args"),
            "-nostdin\n-hide_banner\n-loglevel\nerror\n-xerror\n-protocol_whitelist\nfile,pipe\n-format_whitelist\n" +
                std::string(svapp_media_formats()) + "\n-i\nfile:" + odd +
                "\n-map\n0:a:0\n-vn\n-c:a\npcm_f32le\n-f\nwav\n-\n");
  // A program that cannot be run.
  std::string locked = fake_ffmpeg("locked", "exit 0", 0644);
  EXPECT_EQ(failure_of(decode_with_ffmpeg(locked + "/ffmpeg", media_file)),
            "decode.cant_start_ffmpeg|Permission denied");
}

TEST(FindFfmpeg, FirstRegularFileOnThePathInOrder) {
  const std::string root = kDir + "/find";
  fs::remove_all(root);
  fs::create_directories(root + "/folder/ffmpeg");  // a folder of that name is passed over
  write_file(root + "/plain/ffmpeg", "");
  write_file(root + "/here/ffmpeg", "");
  fs::create_directories(root + "/linked");
  fs::create_symlink(root + "/plain/ffmpeg", root + "/linked/ffmpeg");
  fs::create_directories(root + "/dangling");
  fs::create_symlink(root + "/nowhere", root + "/dangling/ffmpeg");
  fs::path here = fs::current_path();
  fs::current_path(root + "/here");
  struct Case {
    const char *path;  // nullptr: unset
    std::optional<std::string> want;
  } cases[] = {
      {nullptr, std::nullopt},
      {"/nonexistent", std::nullopt},
      {"", "./ffmpeg"},
      {"/nonexistent::x", "./ffmpeg"},
      {"FOLDER:PLAIN", "PLAIN/ffmpeg"},
      {"DANGLING:LINKED:PLAIN", "LINKED/ffmpeg"},
      {"PLAIN/:HERE", "PLAIN/ffmpeg"},
  };
  for (const Case &c : cases) {
    std::optional<std::string> path, want = c.want;
    if (c.path) {
      std::string p = c.path;
      for (const char *dir : {"FOLDER", "PLAIN", "DANGLING", "LINKED", "HERE"}) {
        std::string lower = dir;
        for (char &ch : lower) ch = char(std::tolower(ch));
        for (std::string *s : {&p, want ? &*want : nullptr})
          if (s)
            for (size_t at; (at = s->find(dir)) != std::string::npos;) s->replace(at, strlen(dir), root + "/" + lower);
      }
      path = p;
    }
    Env search("PATH", path ? path->c_str() : nullptr);
    EXPECT_EQ(find_ffmpeg(), want) << (c.path ? c.path : "unset");
  }
  fs::current_path(here);
}

TEST(ProbeMediaFps, VideosByTheirNominalRateAudioByName) {
  struct Case {
    const char *name, *rate;
    double want;
  } cases[] = {
      {"v25.mp4", "25", 25}, {"v2997.mp4", "30000/1001", 29.97}, {"v24.mp4", "24", 24},
      {"v25.mkv", "25", 25}, {"v2997.mkv", "30000/1001", 29.97}, {"v24.mkv", "24", 24},
  };
  for (const Case &c : cases) {
    std::string p = make(c.name, with(video(c.rate), {"-t", "0.2", "-c:v", "mpeg4"}));
    EXPECT_NEAR(probe_media_fps(p), c.want, 0.005) << c.name;
    // Refused by the operating system, an mp4 is asked of ffmpeg.
    Env refuse("SV_DECODE_OS_REFUSE", "1");
    EXPECT_NEAR(probe_media_fps(p), c.want, 0.005) << c.name << " through ffmpeg";
  }
  // Audio, odd names, and the same video under a name outside the table.
  std::string clip = make("v25.mp4", with(video("25"), {"-t", "0.2", "-c:v", "mpeg4"}));
  std::string renamed = kDir + "/v25.MP3";
  fs::copy_file(clip, renamed, fs::copy_options::overwrite_existing);
  std::string upper = kDir + "/v25.MKV";
  fs::copy_file(clip, upper, fs::copy_options::overwrite_existing);
  EXPECT_EQ(probe_media_fps(media("tone.m4a")), 0);
  EXPECT_EQ(probe_media_fps(renamed), 0);
  EXPECT_EQ(probe_media_fps(kDir + "/no-extension"), 0);
  EXPECT_EQ(probe_media_fps(kDir + "/.mkv"), 0);
  EXPECT_EQ(probe_media_fps(media("clip.mkv")), 25);
  EXPECT_EQ(probe_media_fps(upper), 25);
  Env search("PATH", "/nonexistent");
  EXPECT_EQ(probe_media_fps(upper), 0);
}

TEST(ProbeMediaFps, ReadsTheFirstVideoStreamLineOfTheListing) {
  struct Case {
    const char *name, *listing;
    double want;
  } cases[] = {
      {"after the size", "  Stream #0:0: Video: h264, yuv420p, 1920x1080, 25 fps, 25 tbr, 1k tbn\\r", 25},
      {"fractional", "  Stream #0:1(und): Video: mpeg4, 640x480, 29.97 fps, 29.97 tbr", 29.97},
      {"first video line has no rate",
       "  Stream #0:0: Video: png, rgb24, 32x32, 90k tbr\\n  Stream #0:1: Video: h264, 25 fps", 0},
      {"audio line skipped", "  Stream #0:0: Audio: aac, 60 fps\\n  Stream #0:1: Video: h264, 24 fps", 24},
      {"out of range", "  Stream #0:0: Video: h264, 1200 fps", 0},
      {"not a number", "  Stream #0:0: Video: h264,fast fps", 0},
      {"no video", "  Stream #0:0: Audio: aac", 0},
  };
  for (const Case &c : cases) {
    std::string dir = fake_ffmpeg("listing", std::string("printf '") + c.listing + "\\n' >&2; exit 1");
    Env search("PATH", dir.c_str());
    EXPECT_NEAR(probe_media_fps(kDir + "/film.webm"), c.want, 1e-9) << c.name;
  }
}

}  // namespace
}  // namespace sorvat
