// Damaged, cut and unfinished files as a user hands them to the tool: what
// each decoder keeps of a recording whose words are known, whether the
// cut-short warning comes, and what a refusal says.
#include <gtest/gtest.h>

#include <iterator>
#include <sstream>

#include "media_files.h"
#include "run_program.h"

namespace {

using clitest::Home;
using clitest::Ran;
namespace fs = std::filesystem;

constexpr int kWords = 12;
const char kWarning[] =
    "warning: The file ends before it says it should. What came before the cut was transcribed.";

std::vector<std::string> words_of(const std::string &text) {
  std::istringstream in(text);
  std::vector<std::string> w;
  for (std::string s; in >> s;) w.push_back(s);
  return w;
}

// Little- and big-endian 32-bit sizes written into a file's bytes.
void put32(std::string &b, size_t at, uint32_t v, bool big) {
  for (int i = 0; i < 4; i++) b[at + i] = char(big ? v >> (24 - 8 * i) : v >> (8 * i));
}

// The media of every case, made once: a recording of known words and the
// files made from it.
class DamagedMedia : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new Home;
    dir_ = home_->path() / "in";
    fs::create_directories(dir_);
    model_ = home_->path() / "model.svf";
    Ran m = home_->run(SVFGEN, {"bursts", model_.string()});
    ASSERT_EQ(m.status, 0) << m.err;
    Ran t = home_->run(SVFGEN, {"talk", (dir_ / "talk.wav").string(), std::to_string(kWords)});
    ASSERT_EQ(t.status, 0) << t.err;
    words_ = words_of(t.out);
    ASSERT_EQ(words_.size(), size_t(kWords));
  }
  static void TearDownTestSuite() {
    delete home_;
    home_ = nullptr;
  }

  // `name` made by ffmpeg from the recording with `args`.
  static fs::path encoded(const std::string &name, std::vector<std::string> args) {
    args.insert(args.begin(), {"-i", (dir_ / "talk.wav").string()});
    std::string p = media_files::make(dir_.string(), name, args);
    EXPECT_FALSE(p.empty()) << name;
    return p;
  }

  static Home *home_;
  static fs::path dir_, model_;
  static std::vector<std::string> words_;
};

Home *DamagedMedia::home_ = nullptr;
fs::path DamagedMedia::dir_, DamagedMedia::model_;
std::vector<std::string> DamagedMedia::words_;

// What the tool must make of a file: all the words, the words before a cut
// (some, not all), or a refusal.
enum class Want { all, before_cut, refused };

TEST_F(DamagedMedia, EachFileReadsToWhatItHolds) {
  // An MP3 from an encoder whose delay and padding the decoders leave in,
  // with an Info header whose frame count (100 frames: 2.6 s) understates
  // the stream.
  std::string mp3 = clitest::read_file(encoded("talk.mp3", {"-c:a", "libmp3lame", "-b:a", "64k", "-ar", "44100"}));
  const size_t info = mp3.find("Info");
  ASSERT_NE(info, std::string::npos);
  put32(mp3, info + 8, 100, true);
  mp3.replace(info + 120, 4, "GOGO");  // the encoder tag, after flags, count, bytes, table and quality
  clitest::write_file(dir_ / "understated.mp3", mp3);

  // A WAV whose recorder died before writing the data size back; an AIFF
  // the same way.
  std::string wav = clitest::read_file(dir_ / "talk.wav");
  put32(wav, wav.find("data") + 4, 0, false);
  clitest::write_file(dir_ / "unfinished.wav", wav);
  std::string aiff = clitest::read_file(encoded("talk.aiff", {"-c:a", "pcm_s16be"}));
  const size_t ssnd = aiff.find("SSND");
  ASSERT_NE(ssnd, std::string::npos);
  put32(aiff, ssnd + 4, 0, true);
  clitest::write_file(dir_ / "unfinished.aiff", aiff);

  // WavPack cut in its last 100 bytes and in the middle; an m4a with its
  // index in front, cut in the middle.
  const std::string wv = clitest::read_file(encoded("talk.wv", {"-c:a", "wavpack"}));
  clitest::write_file(dir_ / "cut-end.wv", wv.substr(0, wv.size() - 100));
  clitest::write_file(dir_ / "cut-half.wv", wv.substr(0, wv.size() / 2));
  const std::string m4a_front = clitest::read_file(encoded("front.m4a", {"-c:a", "aac", "-movflags", "+faststart"}));
  clitest::write_file(dir_ / "cut-front.m4a", m4a_front.substr(0, m4a_front.size() / 2));

  // Chained Ogg: two links, one after the other, on one timeline.
  const std::string half = std::to_string(kWords / 2);
  for (const char *codec : {"libopus", "libvorbis"}) {
    const std::string ext = std::string(codec) == "libopus" ? ".opus" : ".ogg";
    std::string a = clitest::read_file(encoded(std::string("a") + ext, {"-t", half, "-c:a", codec}));
    std::string b = clitest::read_file(encoded(std::string("b") + ext, {"-ss", half, "-c:a", codec, "-serial_offset", "7"}));
    clitest::write_file(dir_ / ("chained" + ext), a + b);
    // Its first link's last page damaged: the demuxer drops it, and the
    // second link's words would come early.
    std::string damaged = a + b;
    damaged.replace(a.size() - 300, 200, std::string(200, '\0'));
    clitest::write_file(dir_ / ("damaged-chained" + ext), damaged);
  }
  // Chained Vorbis whose second link has another sample rate: each link's
  // timestamps count its own samples. Going down and going up.
  for (const auto &[first, second] : {std::pair{"44100", "22050"}, std::pair{"16000", "48000"}}) {
    const std::string name = std::string("chained-") + first + "-" + second + ".ogg";
    std::string a = clitest::read_file(encoded(name + ".a.ogg", {"-t", half, "-ar", first, "-c:a", "libvorbis"}));
    std::string b = clitest::read_file(
        encoded(name + ".b.ogg", {"-ss", half, "-ar", second, "-c:a", "libvorbis", "-serial_offset", "7"}));
    clitest::write_file(dir_ / name, a + b);
    // The same with a stretch of its first link gone, in its middle and in
    // its last page: the demuxer skips the damaged pages and the second
    // link's words would come early.
    std::string damaged = a + b;
    damaged.replace(a.size() * 3 / 4, 2048, std::string(2048, '\0'));
    clitest::write_file(dir_ / ("damaged-" + name), damaged);
    damaged = a + b;
    damaged.replace(a.size() - 300, 200, std::string(200, '\0'));
    clitest::write_file(dir_ / ("damaged-end-" + name), damaged);
  }

  // An m4a whose index (at its end) went with the cut, and an empty file.
  const std::string m4a = clitest::read_file(encoded("talk.m4a", {"-c:a", "aac"}));
  clitest::write_file(dir_ / "cut-index.m4a", m4a.substr(0, m4a.size() / 2));
  clitest::write_file(dir_ / "empty.mp3", "");

  struct Case {
    const char *file;
    std::vector<const char *> decoders;  // SORVAT_DECODER values; "" is the automatic chain
    Want want;
    bool warned;
    const char *refusal;  // the failure line's text after the file's name
  } cases[] = {
      {"understated.mp3", {"", "os", "ffmpeg"}, Want::all, false, nullptr},
      {"unfinished.wav", {"", "os", "ffmpeg"}, Want::all, true, nullptr},
      {"unfinished.aiff", {""}, Want::all, true, nullptr},
      // The built-in decoder's library takes no SSND size of 0.
      {"unfinished.aiff", {"os"}, Want::refused, false, "Can't read this file (Invalid data found when processing input)"},
      {"cut-end.wv", {"", "os", "ffmpeg"}, Want::before_cut, true, nullptr},
      {"cut-half.wv", {"", "os", "ffmpeg"}, Want::before_cut, true, nullptr},
      {"cut-front.m4a", {"", "os", "ffmpeg"}, Want::before_cut, true, nullptr},
      {"chained.opus", {"", "ffmpeg"}, Want::all, false, nullptr},
      {"chained.ogg", {"", "ffmpeg"}, Want::all, false, nullptr},
      {"damaged-chained.opus", {"", "os", "ffmpeg"}, Want::refused, false,
       "Can't read this file (the audio could not be read to its end)"},
      {"damaged-chained.ogg", {"", "os", "ffmpeg"}, Want::refused, false,
       "Can't read this file (the audio could not be read to its end)"},
      {"chained-44100-22050.ogg", {"", "os", "ffmpeg"}, Want::all, false, nullptr},
      {"chained-16000-48000.ogg", {"", "os", "ffmpeg"}, Want::all, false, nullptr},
      {"damaged-chained-44100-22050.ogg", {"", "os", "ffmpeg"}, Want::refused, false,
       "Can't read this file (the audio could not be read to its end)"},
      {"damaged-chained-16000-48000.ogg", {"", "os", "ffmpeg"}, Want::refused, false,
       "Can't read this file (the audio could not be read to its end)"},
      {"damaged-end-chained-44100-22050.ogg", {"", "os", "ffmpeg"}, Want::refused, false,
       "Can't read this file (the audio could not be read to its end)"},
      {"damaged-end-chained-16000-48000.ogg", {"", "os", "ffmpeg"}, Want::refused, false,
       "Can't read this file (the audio could not be read to its end)"},
      {"cut-index.m4a", {"", "ffmpeg"}, Want::refused, false, "This file is damaged"},
      {"cut-index.m4a", {"os"}, Want::refused, false, "Can't read this file (Invalid data found when processing input)"},
      {"empty.mp3", {"", "os", "ffmpeg"}, Want::refused, false, "This file is empty"},
  };
  for (const Case &c : cases) {
    for (const char *decoder : c.decoders) {
      const std::string name = std::string(c.file) + " (decoder \"" + decoder + "\")";
      Ran r = home_->run(SORVAT_CLI, {"-m", model_.string(), c.file}, dir_, {{"SORVAT_DECODER", decoder}});
      const std::vector<std::string> got = words_of(r.out);
      const std::string prefix = std::string("sorvat-cli: ") + c.file + ": ";
      if (c.want == Want::refused) {
        EXPECT_EQ(r.status, 1) << name;
        EXPECT_EQ(r.err, prefix + c.refusal + "\n") << name;
        EXPECT_TRUE(got.empty()) << name << ": " << r.out;
        continue;
      }
      EXPECT_EQ(r.status, 0) << name << ": " << r.err;
      EXPECT_EQ(r.err, c.warned ? prefix + kWarning + "\n" : std::string()) << name;
      if (c.want == Want::all) {
        EXPECT_EQ(got, words_) << name << ": " << r.out;
      } else {
        EXPECT_FALSE(got.empty()) << name;
        EXPECT_LT(got.size(), words_.size()) << name << ": " << r.out;
        // The words before the cut, in order; the one the cut went through
        // may be heard or not.
        const size_t n = std::min(got.size(), words_.size());
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + n, words_.begin())) << name << ": " << r.out;
      }
    }
  }
}

}  // namespace
