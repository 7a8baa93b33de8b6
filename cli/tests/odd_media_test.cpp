// Odd media files, transcribed as a user does: a recording whose words are
// known is made into files that start late, are damaged or cut, or start
// mid-stream, and each is run through sorvat-cli with each decoder. Every
// word keeps its time on the file's own timeline, or the tool refuses the
// file or warns; it never hands back words silently moved.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>

#include "bursts.h"
#include "media_files.h"
#include "run_program.h"
#include "speech_io.h"

namespace {

using clitest::Home;
namespace fs = std::filesystem;

struct Word {
  std::string text;
  double start;
};

std::vector<Word> words_of(const std::string &json) {
  std::vector<Word> words;
  auto doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded()) return words;
  for (auto &segment : doc["segments"])
    for (auto &w : segment["words"]) words.push_back({w["word"].get<std::string>(), w["start"].get<double>()});
  return words;
}

std::string shown(const std::vector<Word> &words) {
  std::string s;
  for (const Word &w : words) s += w.text + "@" + std::to_string(w.start).substr(0, 5) + " ";
  return s;
}

// An Ogg stream captured while live: its header pages, then its pages
// from the first that starts at `from` seconds or later. The seconds at
// which the kept audio starts, or -1.
double live_capture(const fs::path &whole, const fs::path &out, double from) {
  const std::string b = clitest::read_file(whole);
  struct Page {
    size_t at, size;
    int64_t granule;
  };
  std::vector<Page> pages;
  for (size_t i = 0; i + 27 <= b.size();) {
    if (b.compare(i, 4, "OggS") != 0) return -1;
    const size_t n = uint8_t(b[i + 26]);
    size_t size = 27 + n;
    for (size_t k = 0; k < n; k++) size += uint8_t(b[i + 27 + k]);
    int64_t granule;
    std::memcpy(&granule, b.data() + i + 6, 8);  // little-endian on every machine this runs on
    pages.push_back({i, size, granule});
    i += size;
  }
  // Opus granules count 48 kHz samples, the pre-skip included.
  if (pages.size() < 4) return -1;
  const uint16_t preskip = uint16_t(uint8_t(b[28 + 10]) | uint8_t(b[28 + 11]) << 8);
  for (size_t k = 3; k < pages.size(); k++) {
    const double start = double(pages[k - 1].granule - preskip) / 48000;
    if (start < from) continue;
    clitest::write_file(out, b.substr(0, pages[2].at) + b.substr(pages[k].at));
    return start;
  }
  return -1;
}

// What a row expects of the tool.
enum class Outcome {
  timed,    // every word of the recording, each at its time plus `offset`
  warned,   // a warning that the file was cut; the words before the cut
  refused,  // "the audio could not be read to its end"
};

struct Row {
  const char *name;                 // the file made
  std::vector<std::string> ffmpeg;  // how it is made from "talk.wav" (and a picture)
  // What is done to the made file: nothing, or damage; the file's name
  // when it differs from `name`. Returns where the kept audio starts on
  // the recording's timeline (0 but for a live capture).
  std::function<double(const fs::path &made, fs::path &file)> change;
  std::vector<const char *> decoders;  // SORVAT_DECODER values
  Outcome outcome;
  double offset;  // seconds the file's audio starts into its timeline
};

const std::vector<std::string> kPicture = {"-f", "lavfi", "-i", "color=c=black:s=64x64:r=10:d=16"};
const std::vector<std::string> kTalkLate = {"-itsoffset", "3", "-i", "talk.wav"};

std::vector<std::string> cat(std::vector<std::string> a, const std::vector<std::string> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// 2 KB of zeros at the middle of the file.
double zero_middle(const fs::path &made, fs::path &file) {
  std::string b = clitest::read_file(made);
  b.replace(b.size() / 2, 2048, std::string(2048, '\0'));
  file = made.parent_path() / ("damaged-" + made.filename().string());
  clitest::write_file(file, b);
  return 0;
}

std::function<double(const fs::path &, fs::path &)> cut_at(size_t bytes, bool half = false) {
  return [bytes, half](const fs::path &made, fs::path &file) {
    const std::string b = clitest::read_file(made);
    file = made.parent_path() / ("cut-" + std::to_string(half ? 0 : bytes) + "-" + made.filename().string());
    clitest::write_file(file, b.substr(0, half ? b.size() / 2 : bytes));
    return 0.0;
  };
}

// A CAF cut 4000 bytes into the 21st 4096-byte block of its data chunk
// (whose sound starts after the chunk's header and edit count): the
// demuxer hands over that part of the block, marked damaged.
double cut_in_block(const fs::path &made, fs::path &file) {
  const std::string b = clitest::read_file(made);
  const size_t data = b.find("data");
  if (data == std::string::npos) return -1;
  file = made.parent_path() / ("cut-block-" + made.filename().string());
  clitest::write_file(file, b.substr(0, data + 16 + 20 * 4096 + 4000));
  return 0;
}

double live_from_six(const fs::path &made, fs::path &file) {
  file = made.parent_path() / ("live-" + made.filename().string());
  return live_capture(made, file, 6.0);
}

const std::vector<const char *> kBoth = {"", "ffmpeg"};

TEST(OddMedia, WordsKeepTheFilesTimelineOrTheToolSaysWhy) {
  Home home;
  const fs::path dir = home.path();
  const fs::path model = dir / "model.svf";
  ASSERT_EQ(home.run(SVFGEN, {"bursts", model.string()}).status, 0);
  // Half a second of hiss, then twelve words a second apart.
  std::vector<bursts::Step> script = {{-1, 0.5}};
  for (const bursts::Step &s : bursts::speech(12, 0.4, 0.6, 3)) script.push_back(s);
  const bursts::Take take = bursts::render(script, 3);
  ASSERT_TRUE(svt::write_wav_f32((dir / "talk.wav").string(), take.samples));
  auto transcribe = [&](const fs::path &file, const char *decoder) {
    return home.run(SORVAT_CLI, {"-m", model.string(), "--json", file.filename().string()}, dir,
                    {{"SORVAT_DECODER", decoder}});
  };
  const auto clean = transcribe(dir / "talk.wav", "");
  ASSERT_EQ(clean.status, 0) << clean.err;
  const std::vector<Word> reference = words_of(clean.out);
  ASSERT_EQ(reference.size(), take.words.size()) << shown(reference);

  const Row rows[] = {
      // Audio placed 3 s into a video keeps its place against the picture.
      {"late.mp4", cat(cat(kPicture, kTalkLate), {"-map", "0:v", "-map", "1:a", "-c:a", "aac"}), {}, kBoth,
       Outcome::timed, 3},
      {"late.m4a", cat(cat(kPicture, kTalkLate), {"-map", "0:v", "-map", "1:a", "-c:a", "aac"}), {}, kBoth,
       Outcome::timed, 3},
      {"late-flac.mkv", cat(cat(kPicture, kTalkLate), {"-map", "0:v", "-map", "1:a", "-c:a", "flac"}), {}, kBoth,
       Outcome::timed, 3},
      {"late.webm", cat(cat(kPicture, kTalkLate), {"-map", "0:v", "-map", "1:a", "-c:v", "libvpx", "-c:a", "libopus"}),
       {}, kBoth, Outcome::timed, 3},
      // Sound alone that starts late: no false warning that it ends early.
      {"late-opus.mkv", cat(kTalkLate, {"-c:a", "libopus"}), {}, kBoth, Outcome::timed, 3},
      {"late-aac.m4a", cat(kTalkLate, {"-c:a", "aac"}), {}, kBoth, Outcome::timed, 3},
      // Ogg's clock may stand anywhere when a file begins: it starts with
      // the stream's first page, and is no loss.
      {"late.ogg", cat(kTalkLate, {"-c:a", "libopus"}), {}, kBoth, Outcome::timed, 0},
      {"talk.opus", {"-i", "talk.wav", "-c:a", "libopus", "-page_duration", "100000"}, live_from_six, kBoth,
       Outcome::timed, 0},
      // Priming is no late start: ordinary files keep their words in place.
      {"talk.m4a", {"-i", "talk.wav", "-c:a", "aac"}, {}, kBoth, Outcome::timed, 0},
      {"talk.mp3", {"-i", "talk.wav", "-c:a", "libmp3lame"}, {}, kBoth, Outcome::timed, 0},
      {"talk-aac.mkv", {"-i", "talk.wav", "-c:a", "aac"}, {}, kBoth, Outcome::timed, 0},
      {"talk-ac3.ts", {"-i", "talk.wav", "-c:a", "ac3"}, {}, kBoth, Outcome::timed, 0},
      // Damage in a transport stream loses audio the stream never declares
      // lost: refused, never shifted.
      {"talk-ac3.ts", {"-i", "talk.wav", "-c:a", "ac3"}, zero_middle, kBoth, Outcome::refused, 0},
      {"talk-opus.ts", {"-i", "talk.wav", "-c:a", "libopus"}, zero_middle, kBoth, Outcome::refused, 0},
      {"talk.m2ts", cat(kPicture, {"-i", "talk.wav", "-map", "0:v", "-map", "1:a", "-t", "12"}), zero_middle, kBoth,
       Outcome::refused, 0},
      // A CAF's data chunk declares its length: a cut one says so.
      {"talk.caf", {"-i", "talk.wav", "-c:a", "pcm_s16le"}, cut_at(0, true), {"", "os", "ffmpeg"}, Outcome::warned, 0},
      {"talk.caf", {"-i", "talk.wav", "-c:a", "pcm_s16le"}, cut_at(200), {"", "os", "ffmpeg"}, Outcome::warned, 0},
      // At 8 kHz the cut block's part holds a quarter of a second.
      {"talk-8k.caf", {"-i", "talk.wav", "-ar", "8000", "-c:a", "pcm_s16le"}, cut_in_block, {"", "os", "ffmpeg"},
       Outcome::warned, 0},
  };
  for (const Row &row : rows) {
    std::vector<std::string> args = row.ffmpeg;
    for (std::string &a : args)
      if (a == "talk.wav") a = (dir / "talk.wav").string();
    const std::string made = media_files::make(dir.string(), row.name, args);
    if (made.empty()) {
      ADD_FAILURE() << "ffmpeg could not make " << row.name;
      continue;
    }
    fs::path file = made;
    const double kept_from = row.change ? row.change(made, file) : 0;
    if (kept_from < 0) {
      ADD_FAILURE() << "no live capture could be cut from " << row.name;
      continue;
    }
    for (const char *decoder : row.decoders) {
      SCOPED_TRACE(file.filename().string() + " SORVAT_DECODER=" + decoder);
      const auto r = transcribe(file, decoder);
      const std::vector<Word> words = words_of(r.out);
      switch (row.outcome) {
        case Outcome::timed: {
          EXPECT_EQ(r.status, 0);
          EXPECT_EQ(r.err, "");
          // The recording's words from where the file's audio starts, each
          // at its own time on the file's timeline.
          std::vector<Word> expected;
          for (const Word &w : reference)
            if (w.start >= kept_from) expected.push_back({w.text, w.start - kept_from + row.offset});
          EXPECT_EQ(words.size(), expected.size()) << shown(words);
          for (size_t i = 0; i < words.size() && i < expected.size(); i++) {
            EXPECT_EQ(words[i].text, expected[i].text) << shown(words);
            EXPECT_NEAR(words[i].start, expected[i].start, 0.12) << shown(words);
          }
          break;
        }
        case Outcome::warned: {
          EXPECT_EQ(r.status, 0);
          EXPECT_EQ(r.err, "sorvat-cli: " + file.filename().string() +
                               ": warning: The file ends before it says it should. What came before the cut was "
                               "transcribed.\n");
          EXPECT_LT(words.size(), reference.size()) << shown(words);
          for (size_t i = 0; i < words.size() && i < reference.size(); i++) {
            EXPECT_EQ(words[i].text, reference[i].text) << shown(words);
            EXPECT_NEAR(words[i].start, reference[i].start, 0.12) << shown(words);
          }
          break;
        }
        case Outcome::refused:
          EXPECT_EQ(r.status, 1);
          EXPECT_EQ(r.out, "");
          EXPECT_EQ(r.err, "sorvat-cli: " + file.filename().string() +
                               ": Can't read this file (the audio could not be read to its end)\n");
          break;
      }
    }
  }
}

}  // namespace
