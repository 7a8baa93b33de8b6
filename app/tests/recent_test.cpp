// The recent store and the playback cache on disk: round trips, damaged
// files, a save killed half-way, the cache's trim and the WAV forms.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>

#include "app/jobs/job_events.h"
#include "app/recent/playback_cache.h"
#include "app/recent/recent.h"

namespace sorvat::app {
namespace {

struct Folder {
  fs::path path = fs::temp_directory_path() /
                  ("sorvat-recent-" + std::to_string(getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  Folder() {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~Folder() { fs::remove_all(path); }
};

Transcript sample(std::string id, std::string path) {
  Transcript t;
  t.id = std::move(id);
  t.path = std::move(path);
  t.name = fs::path(t.path).filename().string();
  t.duration = 12;
  t.finished = 1700000000;
  t.took = 1.5;
  t.model = "tiny";
  t.peaks = {0, 128, 255};
  Segment s;
  s.text = "Hello there.";
  s.start = 0.5;
  s.end = 1.25;
  s.words = {{"Hello", 0.5, 0.8}, {"there.", 0.9, 1.25}};
  s.speaker = 2;
  t.segments = {s};
  return t;
}

void write_text(const fs::path &p, const std::string &text) { std::ofstream(p, std::ios::binary) << text; }

// A new recent id, which the tests expect to be given.
std::string take_id(const std::optional<fs::path> &data_folder) {
  auto made = new_recent_id(data_folder);
  if (auto *problem = std::get_if<Problem>(&made)) {
    ADD_FAILURE() << "no id: " << problem->detail;
    return "0";
  }
  return std::get<std::string>(made);
}

// Another process's job: it takes an id (with what else `start` does) and
// holds it until end(), then exits without releasing it, as a killed job
// would. `id` is empty when the child could not be started or said nothing.
struct OtherProcessJob {
  pid_t child = -1;
  int go[2] = {-1, -1};
  std::string id;

  explicit OtherProcessJob(const std::function<std::string()> &start) {
    int ready[2];
    if (pipe(go) != 0 || pipe(ready) != 0) return;
    child = fork();
    if (child == 0) {
      std::string said = start() + "\n";
      (void)!write(ready[1], said.data(), said.size());
      char c;
      (void)!read(go[0], &c, 1);
      _exit(0);
    }
    close(ready[1]);
    char buf[64] = {};
    if (child > 0 && read(ready[0], buf, sizeof buf - 1) > 0 && std::strchr(buf, '\n'))
      id.assign(buf, std::strchr(buf, '\n'));
    close(ready[0]);
  }
  void end() {
    if (child <= 0) return;
    (void)!write(go[1], "x", 1);
    waitpid(child, nullptr, 0);
    child = -1;
  }
  ~OtherProcessJob() {
    end();
    close(go[0]);
    close(go[1]);
  }
};

TEST(RecentStore, RoundTripAndCompactForm) {
  Folder f;
  Transcript t = sample("17", "/m/a.mp3");
  std::string text = write_recent_transcript(t);
  EXPECT_EQ(text,
            "{\"id\":\"17\",\"path\":\"/m/a.mp3\",\"name\":\"a.mp3\",\"duration\":12.0,\"finished\":1700000000,"
            "\"took\":1.5,\"transcribed\":0.0,\"model\":\"tiny\",\"fps\":0.0,\"size\":0,\"modified\":0,"
            "\"peaks\":[0,128,255],\"segments\":[{\"start\":0.5,\"end\":1.25,\"text\":\"Hello there.\",\"words\":"
            "[{\"start\":0.5,\"end\":0.8,\"text\":\"Hello\"},{\"start\":0.9,\"end\":1.25,\"text\":\"there.\"}],"
            "\"speaker\":2}]}");
  t.names = {"Ann", ""};
  t.stretches = {{0.5, 1.25, 2}};
  t.diarizer = "two";
  t.hidden = true;
  auto back = deserialize_transcript(write_recent_transcript(t));
  ASSERT_TRUE(std::holds_alternative<Transcript>(back)) << std::get<std::string>(back);
  EXPECT_EQ(write_recent_transcript(std::get<Transcript>(back)), write_recent_transcript(t));

  auto saved = save_transcript(f.path, t);
  ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(saved));
  auto opened = open_transcript(f.path, "17");
  ASSERT_TRUE(std::holds_alternative<Transcript>(opened));
  EXPECT_EQ(std::get<Transcript>(opened).names, t.names);
  // No temporary files are left behind.
  for (auto &e : fs::directory_iterator(f.path / "recent"))
    EXPECT_EQ(e.path().extension() != ".tmp", true) << e.path();
}

TEST(RecentStore, ReadingRules) {
  struct Case {
    const char *text;
    const char *error;  // nullptr: reads
  } cases[] = {
      {R"({"id":"1","path":"p","name":"n","duration":1,"finished":2,"took":3,"model":"m","peaks":[],"segments":[[1,2,"a",[[1,2,"a"]],null]]})",
       nullptr},
      {R"({"id":"1","path":"p","name":"n","duration":1,"finished":2,"took":3,"model":"m","segments":[]})",
       "missing field `peaks`"},
      {R"({"id":"1","id":"1","path":"p","name":"n","duration":1,"finished":2,"took":3,"model":"m","peaks":[],"segments":[]})",
       "duplicate field `id`"},
      {R"({"id":"1","path":"p","name":"n","duration":1,"finished":-2,"took":3,"model":"m","peaks":[],"segments":[]})",
       "finished"},
      {R"({"id":"1","path":"p","name":"n","duration":1,"finished":2,"took":3,"model":"m","peaks":[256],"segments":[]})",
       "peaks"},
      {R"({"id":"1","path":"p")", " at line 1 column"},
      {R"([1])", "expected an object"},
  };
  for (const Case &c : cases) {
    auto r = deserialize_transcript(c.text);
    if (!c.error) {
      EXPECT_TRUE(std::holds_alternative<Transcript>(r)) << c.text << " " << std::get<std::string>(r);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<std::string>(r)) << c.text;
    EXPECT_NE(std::get<std::string>(r).find(c.error), std::string::npos) << std::get<std::string>(r);
    EXPECT_NE(std::get<std::string>(r).find(" at line "), std::string::npos) << std::get<std::string>(r);
  }
}

// A warning is an optional key of the stored item: missing means none, and
// a value this reader does not take costs the warning, never the item. The
// list (the index) and the transcript carry it alike.
TEST(RecentStore, AWarningIsOptionalInTheStoredItem) {
  const std::string head = R"({"id":"1","path":"p","name":"n","duration":1,"finished":2,"took":3,"model":"m")";
  const std::string body = R"(,"peaks":[],"segments":[]})";
  struct Case {
    const char *field;
    const char *notice;
  } cases[] = {
      {"", ""},
      {R"(,"notice":"decode.cut_short")", "decode.cut_short"},
      {R"(,"notice":"some.later_key")", "some.later_key"},
      {R"(,"notice":7)", ""},
      {R"(,"notice":{"key":"decode.cut_short"})", ""},
      {R"(,"notice":null)", ""},
  };
  Folder f;
  fs::create_directories(f.path / "recent");
  for (const Case &c : cases) {
    auto r = deserialize_transcript(head + c.field + body);
    ASSERT_TRUE(std::holds_alternative<Transcript>(r)) << c.field << " " << std::get<std::string>(r);
    EXPECT_EQ(std::get<Transcript>(r).notice, c.notice) << c.field;
    write_text(f.path / "recent" / "index.json", "[" + head + c.field + "}]");
    auto listed = read_index_checked(f.path);
    ASSERT_EQ(listed.items.size(), 1u) << c.field;
    EXPECT_FALSE(listed.damaged) << c.field;
    EXPECT_EQ(listed.items[0].notice, c.notice) << c.field;
  }
  // Written back only when there is one.
  Transcript t = sample("5", "/m/cut.wav");
  EXPECT_EQ(item_json(t).find("notice"), std::string::npos);
  t.notice = "decode.cut_short";
  auto back = deserialize_transcript(write_recent_transcript(t));
  ASSERT_TRUE(std::holds_alternative<Transcript>(back));
  EXPECT_EQ(std::get<Transcript>(back).notice, "decode.cut_short");
  EXPECT_NE(item_json(t).find(R"("modified":0,"notice":"decode.cut_short"})"), std::string::npos) << item_json(t);
}

TEST(RecentStore, IdsAndMissingOrDamagedFiles) {
  Folder f;
  for (const char *bad : {"", "12a", "1234567890123456789012345", "../1"}) {
    auto r = open_transcript(f.path, bad);
    ASSERT_TRUE(std::holds_alternative<Problem>(r));
    EXPECT_EQ(std::get<Problem>(r).key, "problem.unexpected");
    EXPECT_EQ(std::get<Problem>(r).detail, "no such transcript");
  }
  auto gone = open_transcript(f.path, "5");
  EXPECT_EQ(std::get<Problem>(gone).key, "recent.gone");
  fs::create_directories(f.path / "recent");
  write_text(f.path / "recent" / "5.json", "{\"id\":\"5\"");
  EXPECT_EQ(std::get<Problem>(open_transcript(f.path, "5")).key, "recent.unreadable");

  // A cut-off index reads as empty; the next save writes the new item alone.
  EXPECT_TRUE(read_index(f.path).empty());
  write_text(f.path / "recent" / "index.json", "[{\"id\":\"1\",\"path\":\"a\"");
  EXPECT_TRUE(read_index(f.path).empty());
  ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(save_transcript(f.path, sample("9", "/x"))));
  ASSERT_EQ(read_index(f.path).size(), 1u);
  // An item lacking the optional fields reads with zeros; one lacking model
  // spoils the whole index.
  write_text(f.path / "recent" / "index.json",
             R"([["1","/a","a",1.0,2,3.0,0.5,"m"]])");
  ASSERT_EQ(read_index(f.path).size(), 1u);
  EXPECT_EQ(read_index(f.path)[0].size, 0u);
  write_text(f.path / "recent" / "index.json", R"([{"id":"1","path":"/a","name":"a","duration":1,"finished":2,"took":3}])");
  EXPECT_TRUE(read_index(f.path).empty());
}

TEST(RecentStore, SavingDropsTheSameFileAndTheOldest) {
  Folder f;
  for (int i = 1; i <= 50; i++) ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(
                                    save_transcript(f.path, sample(std::to_string(i), "/m/" + std::to_string(i)))));
  // The same file, written with a doubled and a trailing separator.
  auto r = save_transcript(f.path, sample("51", "/m//7/"));
  EXPECT_EQ(std::get<std::vector<std::string>>(r), std::vector<std::string>{"7"});
  EXPECT_FALSE(fs::exists(f.path / "recent" / "7.json"));
  // A 51st file pushes out the oldest.
  r = save_transcript(f.path, sample("52", "/m/new"));
  EXPECT_EQ(std::get<std::vector<std::string>>(r), std::vector<std::string>{"1"});
  auto index = read_index(f.path);
  ASSERT_EQ(index.size(), 50u);
  EXPECT_EQ(index[0].id, "52");
  EXPECT_EQ(index[1].id, "51");
  // Letter case matters.
  EXPECT_FALSE(same_source("/m/A", "/m/a"));
}

// A save killed at each of its steps leaves every earlier transcript listed
// and readable.
TEST(RecentStore, AKilledSaveLosesNoEarlierTranscript) {
  for (const char *step : {"transcript written", "index about to be written", "index written"}) {
    Folder f;
    for (int i = 1; i <= 3; i++)
      ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(
          save_transcript(f.path, sample(std::to_string(i), "/m/" + std::to_string(i)))));
    static const char *kill_at;
    kill_at = step;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      recent_save_hook = [](const char *s) {
        if (std::strcmp(s, kill_at) == 0) _exit(42);
      };
      save_transcript(f.path, sample("4", "/m/2"));
      _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 42) << step;
    auto index = read_index(f.path);
    ASSERT_GE(index.size(), 3u) << step;
    for (const RecentItem &item : index)
      EXPECT_TRUE(std::holds_alternative<Transcript>(open_transcript(f.path, item.id)) || item.id == "2") << step;
    for (const char *id : {"1", "3"}) EXPECT_TRUE(std::holds_alternative<Transcript>(open_transcript(f.path, id)));
  }
}

TEST(PlaybackCache, SampleConversionAndHeaders) {
  std::pair<float, int16_t> cases[] = {{1.0f, 32767}, {-1.0f, -32767}, {0.5f, 16384},  {-0.5f, -16384},
                                       {2.0f, 32767}, {-3.0f, -32767}, {NAN, 0}};
  for (auto [in, out] : cases) EXPECT_EQ(playback_sample(in), out) << in;
  Folder f;
  auto p = write_playback_wav(f.path, "5", {});
  ASSERT_TRUE(std::holds_alternative<fs::path>(p));
  EXPECT_EQ(fs::file_size(std::get<fs::path>(p)), 44u);
  EXPECT_FALSE(fs::exists(f.path / "5.wav.part"));
  std::string small = playback_header(10);
  EXPECT_EQ(small.substr(0, 4), "RIFF");
  EXPECT_EQ(small.size(), 44u);
  // Past 4 GiB of data the sizes no longer fit: RF64 with the real sizes.
  uint64_t n = (5ull << 30) / 2;
  std::string big = playback_header(n);
  EXPECT_EQ(big.substr(0, 4), "RF64");
  EXPECT_EQ(big.substr(12, 4), "ds64");
  EXPECT_EQ(big.size(), 80u);
  uint64_t data = 0;
  std::memcpy(&data, big.data() + 28, 8);
  EXPECT_EQ(data, n * 2);
  EXPECT_EQ(big.substr(72, 4), "data");
}

TEST(PlaybackCache, TrimKeepsTheNewestWithinTheLimit) {
  auto sparse = [](const fs::path &p, uint64_t size) {
    std::ofstream(p, std::ios::binary).close();
    fs::resize_file(p, size);
  };
  const uint64_t GiB = 1ull << 30;
  struct Case {
    std::vector<uint64_t> sizes;  // newest first; 0: no copy
    std::vector<bool> kept;
  } cases[] = {
      {{GiB + GiB / 2, GiB, 10}, {true, false, false}},
      {{GiB, GiB}, {true, true}},
      {{3 * GiB, 10}, {true, false}},
      {{0, GiB, GiB}, {false, true, true}},
  };
  for (const Case &c : cases) {
    Folder f;
    std::vector<std::string> ids;
    for (size_t i = 0; i < c.sizes.size(); i++) {
      ids.push_back(std::to_string(i + 1));
      if (c.sizes[i]) sparse(f.path / (ids.back() + ".wav"), c.sizes[i]);
    }
    trim_playback_cache(f.path, ids);
    for (size_t i = 0; i < ids.size(); i++) EXPECT_EQ(fs::exists(f.path / (ids[i] + ".wav")), c.kept[i]) << i;
  }
}

TEST(Outline, SilenceLoudnessAndShortRecordings) {
  EXPECT_EQ(waveform_outline({}), std::vector<uint8_t>(2400, 0));
  EXPECT_EQ(waveform_outline(std::vector<float>(48000, 0.0f)), std::vector<uint8_t>(2400, 0));
  EXPECT_EQ(waveform_outline(std::vector<float>(48000, 0.25f)), std::vector<uint8_t>(2400, 255));
  std::vector<float> short_one(100, 0.5f);
  EXPECT_EQ(waveform_outline(short_one).size(), 2400u);
  std::vector<float> half(4800, 0.0f);
  for (size_t i = 0; i < 2400; i++) half[i] = 0.5f;
  auto o = waveform_outline(half);
  EXPECT_EQ(o[0], 255);
  EXPECT_EQ(o[2399], 0);
  Problem p = problem_key_for("transcribe.failed", "out of memory while transcribing");
  EXPECT_EQ(p.key, "problem.memory");
  EXPECT_EQ(problem_key_for("transcribe.failed", "MEMORY").key, "transcribe.failed");
}

}  // namespace
}  // namespace sorvat::app

#include "app/recent/cache_sweep.h"
#include "headless.h"

namespace sorvat::app {
namespace {

TEST(PlaybackCache, StartUpSweepKeepsOnlyListedCopies) {
  Folder f;
  fs::path data = f.path / "data", cache = f.path / "cache";
  fs::create_directories(cache);
  ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(save_transcript(data, sample("1", "/m/a"))));
  for (const char *name : {"1.wav", "2.wav", "1.wav.part", "notes.txt"}) write_text(cache / name, "x");
  HeadlessApp app;
  app.data_dir = data;
  app.cache_dir = cache;
  ASSERT_TRUE(start_cache_sweep(app));
  app.runtime().wait_idle();
  std::vector<std::string> left;
  for (auto &e : fs::directory_iterator(cache)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"1.wav"});
  // An empty index clears the folder.
  write_text(data / "recent" / "index.json", "[]");
  sweep_playback_cache(data, cache);
  EXPECT_TRUE(fs::is_empty(cache));
}

}  // namespace
}  // namespace sorvat::app

#include "library/decode.h"

namespace sorvat::app {
namespace {

TEST(PlaybackCache, AnRf64CopyReadsBack) {
  Folder f;
  std::vector<float> samples(16000);
  for (size_t i = 0; i < samples.size(); i++) samples[i] = (i % 100) / 200.0f;
  std::string bytes = playback_header(samples.size(), true);
  for (float s : samples) {
    uint16_t v = static_cast<uint16_t>(playback_sample(s));
    bytes.push_back(static_cast<char>(v & 0xff));
    bytes.push_back(static_cast<char>(v >> 8));
  }
  write_text(f.path / "big.wav", bytes);
  DecodeResult decoded = decode_file(f.path / "big.wav");
  ASSERT_TRUE(std::holds_alternative<std::vector<float>>(decoded));
  const auto &back = std::get<std::vector<float>>(decoded);
  ASSERT_EQ(back.size(), samples.size());
  EXPECT_NEAR(back[99], samples[99], 1e-3);
}

}  // namespace
}  // namespace sorvat::app

#include <sys/stat.h>

#include <atomic>
#include <ctime>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

namespace sorvat::app {
namespace {

std::string read_text(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<fs::path> kept_indexes(const fs::path &data) {
  std::vector<fs::path> out;
  for (auto &e : fs::directory_iterator(data / "recent"))
    if (e.path().filename().string().rfind("index.json.damaged-", 0) == 0) out.push_back(e.path());
  return out;
}

// Ids given out at the same moment, by many threads and by two processes
// on one data folder, are all different, and none repeats a listed one.
TEST(RecentIds, UniqueAcrossThreadsAndProcesses) {
  Folder f;
  ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(save_transcript(f.path, sample("1", "/m/a"))));
  std::vector<std::string> ids(40);
  {
    std::vector<std::thread> threads;
    for (size_t i = 0; i < ids.size(); i++) threads.emplace_back([&, i] { ids[i] = take_id(f.path); });
    for (auto &t : threads) t.join();
  }
  int pipes[2][2];
  pid_t children[2];
  for (int c = 0; c < 2; c++) {
    ASSERT_EQ(pipe(pipes[c]), 0);
    children[c] = fork();
    ASSERT_GE(children[c], 0);
    if (children[c] == 0) {
      std::string out;
      for (int i = 0; i < 40; i++) out += take_id(f.path) + "\n";
      (void)!write(pipes[c][1], out.data(), out.size());
      _exit(0);
    }
    close(pipes[c][1]);
  }
  for (int c = 0; c < 2; c++) {
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(pipes[c][0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
    close(pipes[c][0]);
    waitpid(children[c], nullptr, 0);
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
      ids.push_back(text.substr(at, end - at));
  }
  ASSERT_EQ(ids.size(), 120u);
  std::set<std::string> distinct(ids.begin(), ids.end());
  EXPECT_EQ(distinct.size(), ids.size());
  for (const std::string &id : ids) {
    EXPECT_TRUE(valid_recent_id(id)) << id;
    EXPECT_NE(id, "1");
    release_recent_id(f.path, id);
  }
  // Without a data folder the process's own record keeps ids apart.
  std::string a = take_id(std::nullopt), b = take_id(std::nullopt);
  EXPECT_NE(a, b);
}

// Two processes saving into one data folder at once: every save that says
// it kept its transcript did, and the index lists all of them.
TEST(RecentStore, TwoProcessesSaveIntoOneFolder) {
  Folder f;
  pid_t children[2];
  for (int c = 0; c < 2; c++) {
    children[c] = fork();
    ASSERT_GE(children[c], 0);
    if (children[c] == 0) {
      int failed = 0;
      for (int i = 0; i < 20; i++) {
        std::string id = take_id(f.path);
        auto saved = save_transcript(f.path, sample(id, "/m/" + std::to_string(c) + "/" + std::to_string(i)));
        if (!std::holds_alternative<std::vector<std::string>>(saved)) failed++;
        release_recent_id(f.path, id);
      }
      _exit(failed);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "saves that failed";
  }
  auto index = read_index(f.path);
  EXPECT_EQ(index.size(), 40u);
  for (const RecentItem &item : index) EXPECT_TRUE(std::holds_alternative<Transcript>(open_transcript(f.path, item.id)));
  // No temporary file is left.
  for (auto &e : fs::directory_iterator(f.path / "recent"))
    EXPECT_TRUE(e.path().filename() == "lock" || e.path().filename() == "in-use" || e.path().extension() == ".json")
        << e.path();
}

// One item that breaks a rule is left out and the others stay listed; the
// next write keeps the damaged index beside the new one, byte for byte.
TEST(RecentStore, ADamagedIndexLosesOnlyWhatCannotBeRead) {
  const std::string good1 = R"({"id":"11","path":"/a","name":"a","duration":1,"finished":2,"took":3,"model":"m"})";
  const std::string good2 = R"(["12","/b","b",1.0,2,3.0,0.5,"m"])";
  struct Case {
    std::string bad;    // the damaged item, between the two good ones
    size_t kept;        // items read
  } cases[] = {
      {R"({"id":"13","path":"/c","name":"c","duration":1,"finished":2,"took":3,"model":"m","size":-1})", 2},
      {R"({"id":"13","path":"/c","name":"c","duration":"1","finished":2,"took":3,"model":"m"})", 2},
      {R"({"id":"13","path":"/c","name":"c","duration":1,"finished":2,"took":3})", 2},
      {R"({"id":"13","id":"14","path":"/c","name":"c","duration":1,"finished":2,"took":3,"model":"m"})", 2},
      {R"({"id":"13","path":"/c","name":"c","duration":1,"finished":2.5,"took":3,"model":"m"})", 2},
      {R"(["13","/c"])", 2},
      {R"(17)", 2},
  };
  for (const Case &c : cases) {
    Folder f;
    fs::create_directories(f.path / "recent");
    std::string text = "[" + good1 + "," + c.bad + "," + good2 + "]";
    write_text(f.path / "recent" / "index.json", text);
    auto read = read_index_checked(f.path);
    EXPECT_TRUE(read.damaged) << c.bad;
    ASSERT_EQ(read.items.size(), c.kept) << c.bad;
    EXPECT_EQ(read.items[0].id, "11");
    EXPECT_EQ(read.items[1].id, "12");
    ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(save_transcript(f.path, sample("20", "/n"))));
    auto index = read_index_checked(f.path);
    EXPECT_FALSE(index.damaged);
    EXPECT_EQ(index.items.size(), 3u) << c.bad;
    auto kept = kept_indexes(f.path);
    ASSERT_EQ(kept.size(), 1u) << c.bad;
    EXPECT_EQ(read_text(kept[0]), text);
  }
  // Text that is not JSON, or not a list: nothing reads, and the old text is
  // kept beside the index that forget writes.
  for (const char *whole : {"[{\"id\":\"1\",\"path\":", "{}", "\xff\xfe"}) {
    Folder f;
    fs::create_directories(f.path / "recent");
    write_text(f.path / "recent" / "index.json", whole);
    EXPECT_TRUE(read_index(f.path).empty());
    HeadlessApp app;
    app.data_dir = f.path;
    app.cache_dir = f.path / "cache";
    ASSERT_EQ(app.call("forget_recent", {{"id", "5"}}).json, "null");
    EXPECT_EQ(read_text(f.path / "recent" / "index.json"), "[]");
    auto kept = kept_indexes(f.path);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read_text(kept[0]), whole);
  }
  // A missing index is no damage: nothing is kept beside.
  Folder f;
  ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(save_transcript(f.path, sample("20", "/n"))));
  EXPECT_TRUE(kept_indexes(f.path).empty());
}

// FIFOs in place of the index and of a transcript never block. Neither is a
// file that was read, so neither is damage: the list, a new id and a save
// say the index can't be read and leave it where it is (a save takes back
// the transcript file it wrote), and the transcript can't be read now.
TEST(RecentStore, FifosInTheStoreDoNotBlock) {
  for (bool fifo : {true, false}) {
  SCOPED_TRACE(fifo ? "a FIFO" : "a folder");
  const std::string kind = fifo ? "a FIFO, not a file" : "a folder, not a file";
  Folder f;
  fs::create_directories(f.path / "recent");
  if (fifo) ASSERT_EQ(mkfifo((f.path / "recent" / "index.json").c_str(), 0644), 0);
  else fs::create_directories(f.path / "recent" / "index.json");
  ASSERT_EQ(mkfifo((f.path / "recent" / "7.json").c_str(), 0644), 0);
  HeadlessApp app;
  app.data_dir = f.path;
  app.cache_dir = f.path / "cache";
  CallResult listed = app.call("recent_list");
  EXPECT_FALSE(listed.ok);
  EXPECT_NE(listed.json.find("index.json: " + kind), std::string::npos) << listed.json;
  CallResult opened = app.call("open_recent", {{"id", "7"}});
  EXPECT_FALSE(opened.ok);
  EXPECT_NE(opened.json.find("recent.unreadable"), std::string::npos) << opened.json;
  EXPECT_NE(opened.json.find("can't be read now"), std::string::npos) << opened.json;
  EXPECT_TRUE(read_index_checked(f.path).error);
  EXPECT_TRUE(std::holds_alternative<Problem>(new_recent_id(f.path)));
  auto saved = save_transcript(f.path, sample("8", "/n"));
  ASSERT_TRUE(std::holds_alternative<std::string>(saved));
  EXPECT_NE(std::get<std::string>(saved).find(kind), std::string::npos) << std::get<std::string>(saved);
  EXPECT_NE(app.call("forget_recent", {{"id", "7"}}).json.find(kind), std::string::npos);
  EXPECT_FALSE(fs::exists(f.path / "recent" / "8.json"));
  EXPECT_TRUE(kept_indexes(f.path).empty());
  struct stat st {};
  ASSERT_EQ(lstat((f.path / "recent" / "index.json").c_str(), &st), 0);
  EXPECT_EQ(S_ISFIFO(st.st_mode), fifo);
  // A transcript rewrite onto a FIFO nobody reads fails at once.
  Transcript t = sample("7", "/n");
  EXPECT_TRUE(rewrite_transcript(f.path, t).has_value());
  }
}

// A change that changes nothing writes nothing: forgetting an id that is not
// listed leaves the index file itself as it was.
TEST(RecentStore, AChangeThatChangesNothingWritesNothing) {
  Folder f;
  ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(save_transcript(f.path, sample("1", "/m/1"))));
  struct stat before {}, after {};
  ASSERT_EQ(::stat((f.path / "recent" / "index.json").c_str(), &before), 0);
  HeadlessApp app;
  app.data_dir = f.path;
  app.cache_dir = f.path / "cache";
  EXPECT_EQ(app.call("forget_recent", {{"id", "2"}}).json, "null");
  ASSERT_EQ(::stat((f.path / "recent" / "index.json").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(read_index(f.path).size(), 1u);
}

// Absurd times in a stored transcript read back held to a range in which
// every later sum fits.
TEST(RecentStore, ExtremeTimesAreHeldWhenRead) {
  struct Case {
    const char *text;
    double read;
  } cases[] = {{"1e308", kLongestTime}, {"9.3e18", kLongestTime}, {"-5", 0.0},
               {"-1e308", 0.0},         {"12.5", 12.5},           {"1000000000", kLongestTime}};
  for (const Case &c : cases) {
    std::string t = std::string(R"({"id":"1","path":"p","name":"n","duration":)") + c.text +
                    R"(,"finished":2,"took":3,"model":"m","peaks":[],"segments":[{"start":)" + c.text +
                    R"(,"end":)" + c.text + R"(,"text":"a","words":[[)" + c.text + "," + c.text +
                    R"(,"a"]]}],"stretches":[[)" + c.text + "," + c.text + ",1]]}";
    auto r = deserialize_transcript(t);
    ASSERT_TRUE(std::holds_alternative<Transcript>(r)) << std::get<std::string>(r);
    const Transcript &tr = std::get<Transcript>(r);
    EXPECT_EQ(tr.duration, c.read) << c.text;
    EXPECT_EQ(tr.segments[0].start, c.read) << c.text;
    EXPECT_EQ(tr.segments[0].words[0].end, c.read) << c.text;
    EXPECT_EQ(tr.stretches[0].start, c.read) << c.text;
  }
}

// The sweep decides and deletes under the store's lock: a copy whose id a
// running job holds stays (in this process or another live one), files that
// belong to nothing go, and a sub-folder is left alone.
TEST(PlaybackCache, SweepKeepsCopiesOfRunningJobs) {
  Folder f;
  fs::path data = f.path / "data", cache = f.path / "cache";
  fs::create_directories(cache / "keep-me");
  std::string mine = take_id(data);
  write_text(cache / (mine + ".wav"), "x");
  write_text(cache / "5.wav", "x");
  // Another process's job holds an id until it ends.
  OtherProcessJob other([&] { return take_id(data); });
  std::string theirs = other.id;
  ASSERT_FALSE(theirs.empty());
  write_text(cache / (theirs + ".wav"), "x");
  sweep_playback_cache(data, cache);
  EXPECT_TRUE(fs::exists(cache / (mine + ".wav")));
  EXPECT_TRUE(fs::exists(cache / (theirs + ".wav")));
  EXPECT_FALSE(fs::exists(cache / "5.wav"));
  EXPECT_TRUE(fs::is_directory(cache / "keep-me"));
  other.end();
  release_recent_id(data, mine);
  sweep_playback_cache(data, cache);
  EXPECT_FALSE(fs::exists(cache / (mine + ".wav")));
  EXPECT_FALSE(fs::exists(cache / (theirs + ".wav")));
  EXPECT_TRUE(fs::is_directory(cache / "keep-me"));
}

// A copy is written under a temporary name held under its writer's lock:
// the sweep of another instance starting meanwhile leaves it, and the
// temporaries of killed writers go unless their id is still in use.
TEST(PlaybackCache, SweepLeavesCopiesBeingWritten) {
  Folder f;
  fs::path data = f.path / "data", cache = f.path / "cache";
  fs::create_directories(cache);
  std::string running = take_id(data);
  auto live = files::TempFile::create(cache, "1765000000001.wav");
  ASSERT_TRUE(std::holds_alternative<files::TempFile>(live));
  const fs::path held = std::get<files::TempFile>(live).path();
  const struct {
    std::string name;
    bool stays;
  } cases[] = {
      {".1765000000002.wav.Qw3rTy", false},       // its writer was killed
      {"." + running + ".wav.Zx81pL", true},      // its id is a running job's
      {".notes.txt.Ab12Cd", false},               // nothing of ours
  };
  for (const auto &c : cases) write_text(cache / c.name, "x");
  sweep_playback_cache(data, cache);
  EXPECT_TRUE(fs::exists(held));
  for (const auto &c : cases) EXPECT_EQ(fs::exists(cache / c.name), c.stays) << c.name;
  // Written whole and renamed, with nothing listing it and the writer gone,
  // it goes at the next start like any copy of nothing.
  ASSERT_EQ(std::get<files::TempFile>(live).replace(cache / "1765000000001.wav"), 0);
  release_recent_id(data, running);
  sweep_playback_cache(data, cache);
  EXPECT_TRUE(fs::is_empty(cache));
}

// Absurd times from the page reach the writers held: every format renders,
// and a caption ends no earlier than it starts.
TEST(RecentStore, TextOfHoldsExtremeTimes) {
  HeadlessApp app;
  for (const char *huge : {"1e308", "9.3e18", "-1e308"}) {
    for (const char *ext : {"srt", "vtt", "txt", "json"}) {
      std::string segs = std::string("[[0,") + huge + ",\"Hello there.\",[[0,0.5,\"Hello\"],[" + huge + "," +
                         huge + ",\"there.\"]]]]";
      nlohmann::json args = {{"ext", ext},  {"name", "talk"},       {"duration", nlohmann::json::parse(huge)},
                             {"model", nullptr}, {"segments", nlohmann::json::parse(segs)},
                             {"times", true}, {"names", nullptr}, {"diarizer", nullptr}};
      CallResult r = app.call("text_of", args);
      ASSERT_TRUE(r.ok) << huge << " " << ext << " " << r.json;
      std::string text = nlohmann::json::parse(r.json).get<std::string>();
      EXPECT_NE(text.find("there."), std::string::npos) << text;
      EXPECT_EQ(text.find("e+"), std::string::npos) << text;
      // "H:MM:SS,mmm --> H:MM:SS,mmm" (a dot in WebVTT): the end is not
      // before the start.
      auto seconds = [](const std::string &t) {
        long double h = 0, m = 0, sec = 0;
        std::sscanf(t.c_str(), "%Lf:%Lf:%Lf", &h, &m, &sec);
        return h * 3600 + m * 60 + sec + std::stold(t.substr(t.size() - 3)) / 1000;
      };
      for (size_t at = 0; (at = text.find(" --> ", at)) != std::string::npos; at += 5) {
        size_t from = text.rfind('\n', at) + 1, to = text.find_first_of(" \n", at + 5);
        std::string start = text.substr(from, at - from), end = text.substr(at + 5, to - at - 5);
        EXPECT_LE(seconds(start), seconds(end)) << start << " --> " << end;
      }
    }
  }
}

}  // namespace
}  // namespace sorvat::app

namespace sorvat::app {
namespace {

// A hand-made index far longer than any the store writes still lists in
// time linear in its length, every item in order (the reader once looked
// through the whole list at the end of each item: minutes for this one).
TEST(RecentStore, AVeryLongIndexListsInLinearTime) {
  Folder f;
  fs::create_directories(f.path / "recent");
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const size_t n = 20000;
#else
  const size_t n = 200000;
#endif
  std::string text = "[";
  for (size_t i = 0; i < n; i++)
    text += (i ? ",[\"" : "[\"") + std::to_string(i + 1) + "\",\"/m\",\"m\",1,2,3,0,\"x\"]";
  write_text(f.path / "recent" / "index.json", text + "]");
  HeadlessApp app;
  app.data_dir = f.path;
  // Processor time, not wall time: a loaded machine stretches the one, not
  // the other.
  std::clock_t started = std::clock();
  CallResult listed = app.call("recent_list");
  double seconds = double(std::clock() - started) / CLOCKS_PER_SEC;
  ASSERT_TRUE(listed.ok);
  EXPECT_TRUE(listed.json.starts_with("[{\"id\":\"1\",")) << listed.json.substr(0, 100);
  EXPECT_NE(listed.json.find("{\"id\":\"" + std::to_string(n) + "\","), std::string::npos);
  EXPECT_EQ(std::count(listed.json.begin(), listed.json.end(), '{'), static_cast<std::ptrdiff_t>(n));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // About a second of processor time; the quadratic reader took a minute.
  EXPECT_LT(seconds, 12.0);
#endif
  (void)seconds;
}

}  // namespace
}  // namespace sorvat::app

#include <sys/resource.h>
#include <fcntl.h>
#include <signal.h>

#include <algorithm>
#include <random>

namespace sorvat::app {
namespace {

// Takes every free file descriptor (under a lowered limit) until released,
// as a process that has run out of them.
struct NoDescriptors {
  rlimit old{};
  std::vector<int> taken;
  NoDescriptors() {
    getrlimit(RLIMIT_NOFILE, &old);
    int highest = 0;
    for (int fd = 0; fd < 4096; fd++)
      if (fcntl(fd, F_GETFD) != -1) highest = fd;
    rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(highest + 16);
    setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
  }
  ~NoDescriptors() {
    for (int fd : taken) close(fd);
    setrlimit(RLIMIT_NOFILE, &old);
  }
};

std::set<std::string> names_in(const fs::path &folder) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    out.insert(it->path().filename().string());
  return out;
}

// Out of descriptors, nothing can be known of the index: a save, a forget, a
// clear, a new id and the list fail and say so, and the index, the
// transcripts and their playback copies stay as they were (an intact index
// once went aside as damaged and a save listed its transcript alone).
TEST(RecentStore, ATransientReadErrorFailsTheChangeAndKeepsTheIndex) {
  Folder f;
  fs::path cache = f.path / "cache";
  fs::create_directories(cache);
  for (int i = 1; i <= 4; i++) {
    ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(
        save_transcript(f.path, sample(std::to_string(i), "/m/" + std::to_string(i)))));
    write_text(cache / (std::to_string(i) + ".wav"), "x");
  }
  const std::string index = read_text(f.path / "recent" / "index.json");
  const std::set<std::string> files = names_in(f.path / "recent");

  // The descriptors run out between writing the transcript and the index.
  static std::optional<NoDescriptors> starved;
  recent_save_hook = [](const char *step) {
    if (std::strcmp(step, "transcript written") == 0) starved.emplace();
  };
  auto saved = save_transcript(f.path, sample("5", "/m/5"));
  starved.reset();
  recent_save_hook = nullptr;
  ASSERT_TRUE(std::holds_alternative<std::string>(saved));
  EXPECT_NE(std::get<std::string>(saved).find(std::strerror(EMFILE)), std::string::npos) << std::get<std::string>(saved);
  EXPECT_EQ(read_text(f.path / "recent" / "index.json"), index);
  EXPECT_TRUE(kept_indexes(f.path).empty());

  HeadlessApp app;
  app.data_dir = f.path;
  app.cache_dir = cache;
  struct Case {
    const char *command;
    nlohmann::json args;
  } cases[] = {{"recent_list", nlohmann::json::object()},
               {"forget_recent", {{"id", "2"}}},
               {"clear_recent", nlohmann::json::object()}};
  for (const Case &c : cases) {
    CallResult r;
    {
      NoDescriptors none;
      r = app.call(c.command, c.args);
    }
    EXPECT_FALSE(r.ok) << c.command << " " << r.json;
    EXPECT_NE(r.json.find("problem.unexpected"), std::string::npos) << c.command << " " << r.json;
    EXPECT_EQ(read_text(f.path / "recent" / "index.json"), index) << c.command;
    for (int i = 1; i <= 4; i++) EXPECT_TRUE(fs::exists(cache / (std::to_string(i) + ".wav"))) << c.command << " " << i;
  }
  std::variant<std::string, Problem> id;
  {
    NoDescriptors none;
    id = new_recent_id(f.path);
  }
  EXPECT_TRUE(std::holds_alternative<Problem>(id));
  EXPECT_EQ(read_index(f.path).size(), 4u);
  EXPECT_TRUE(kept_indexes(f.path).empty());
  // With descriptors back everything works again.
  EXPECT_EQ(nlohmann::json::parse(app.call("recent_list").json).size(), 4u);
}

// A process that takes a new id and saves a transcript under it, killed by
// SIGKILL at `step` of the save. The id it took; empty when the child was
// not killed or told nothing.
std::string kill_a_save(const fs::path &data, const char *step) {
  static const char *kill_at;
  kill_at = step;
  int ready[2];
  if (pipe(ready) != 0) return {};
  pid_t child = fork();
  if (child < 0) return {};
  if (child == 0) {
    recent_save_hook = [](const char *s) {
      if (std::strcmp(s, kill_at) == 0) raise(SIGKILL);
    };
    auto made = new_recent_id(data);
    std::string id = std::holds_alternative<std::string>(made) ? std::get<std::string>(made) : "0";
    (void)!write(ready[1], (id + "\n").data(), id.size() + 1);
    Transcript t = sample(id, "/m/2");
    t.finished += 10;
    save_transcript(data, t);
    _exit(0);
  }
  close(ready[1]);
  int status = 0;
  waitpid(child, &status, 0);
  char buf[64] = {};
  const ssize_t got = read(ready[0], buf, sizeof buf - 1);
  close(ready[0]);
  const char *end = std::strchr(buf, '\n');
  if (!WIFSIGNALED(status) || got <= 0 || !end) return {};
  return std::string(buf, size_t(end - buf));
}

// A save cut short by a kill left its whole transcript unlisted. While that
// file cannot be read (out of descriptors, another owner's file) it is
// neither said deleted nor deleted: opening it says it can't be read now,
// the start-up leaves it, and a later start adopts it. Only bytes read
// whole that are not a transcript of that id are damage, and go.
TEST(RecentStore, AFileThatCannotBeReadNowIsKeptForALaterStart) {
  // The descriptors run out as the transcript is opened.
  {
    Folder f;
    ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(save_transcript(f.path, sample("7", "/m/7"))));
    HeadlessApp app;
    app.data_dir = f.path;
    app.cache_dir = f.path / "cache";
    CallResult r;
    {
      NoDescriptors none;
      r = app.call("open_recent", {{"id", "7"}});
    }
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.json.find("recent.gone"), std::string::npos) << r.json;
    EXPECT_NE(r.json.find("can't be read now"), std::string::npos) << r.json;
    EXPECT_NE(r.json.find(std::strerror(EMFILE)), std::string::npos) << r.json;
    EXPECT_TRUE(app.call("open_recent", {{"id", "7"}}).ok);
  }

  // Killed saves, then a start-up by another user who cannot read one of
  // the files (tests run as root, whom permissions do not bind).
  struct Case {
    const char *what;
    std::function<void(const fs::path &file, const std::string &id)> spoil;
    bool kept;
  } cases[] = {
      {"another owner's file", [](const fs::path &file, const std::string &) { ::chmod(file.c_str(), 0600); }, true},
      {"not a transcript", [](const fs::path &file, const std::string &) { write_text(file, "{\"id\":"); }, false},
      {"another id's transcript",
       [](const fs::path &file, const std::string &) { write_text(file, write_recent_transcript(sample("99", "/m/x"))); },
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Folder f;
    ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(save_transcript(f.path, sample("1", "/m/1"))));
    const std::string id = kill_a_save(f.path, "transcript written");
    ASSERT_FALSE(id.empty());
    const fs::path file = f.path / "recent" / (id + ".json");
    c.spoil(file, id);
    // Everything but the spoiled file is open to the other user.
    ::chmod(f.path.c_str(), 0777);
    ::chmod((f.path / "recent").c_str(), 0777);
    for (const char *name : {"lock", "in-use", "index.json", "1.json"})
      ::chmod((f.path / "recent" / name).c_str(), 0666);
    int status = 0;
    pid_t start = fork();
    ASSERT_GE(start, 0);
    if (start == 0) {
      if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(77);
      sweep_playback_cache(f.path, f.path / "cache-of-nobody");
      _exit(0);
    }
    ASSERT_EQ(waitpid(start, &status, 0), start);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "this system cannot run a start-up as another user";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(fs::exists(file), c.kept);
    EXPECT_EQ(read_index(f.path).size(), 1u);
    if (!c.kept) continue;
    // Readable again: the next start adopts it.
    sweep_playback_cache(f.path, f.path / "cache");
    std::vector<std::string> listed;
    for (const RecentItem &item : read_index(f.path)) listed.push_back(item.id);
    EXPECT_EQ(listed, (std::vector<std::string>{id, "1"}));
  }
}

// Clearing the list beside another instance's running job: that job's id
// stays recorded, so the next start-up sweep (of any instance) keeps its
// playback copy, and no id it holds or gave out comes again.
TEST(RecentStore, ClearKeepsTheIdsOfOtherInstancesRunningJobs) {
  Folder f;
  fs::path data = f.path / "data", cache = f.path / "cache";
  fs::create_directories(cache);
  for (const char *id : {"1", "2"}) {
    ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(save_transcript(data, sample(id, std::string("/m/") + id))));
    write_text(cache / (std::string(id) + ".wav"), "x");
  }
  OtherProcessJob other([&] {
    auto made = new_recent_id(data);
    std::string id = std::holds_alternative<std::string>(made) ? std::get<std::string>(made) : "0";
    write_text(cache / (id + ".wav"), "x");
    return id;
  });
  std::string theirs = other.id;
  ASSERT_FALSE(theirs.empty());
  HeadlessApp app;
  app.data_dir = data;
  app.cache_dir = cache;
  EXPECT_EQ(app.call("clear_recent").json, "null");
  EXPECT_EQ(app.call("recent_list").json, "[]");
  EXPECT_FALSE(fs::exists(data / "recent" / "1.json"));
  sweep_playback_cache(data, cache);  // another instance starting
  EXPECT_EQ(names_in(cache), std::set<std::string>{theirs + ".wav"});
  std::string next = take_id(data);
  EXPECT_NE(next, theirs);
  EXPECT_GT(std::stoull(next), std::stoull(theirs));
  release_recent_id(data, next);
  other.end();
  sweep_playback_cache(data, cache);
  EXPECT_TRUE(names_in(cache).empty());
}

// A job killed inside its save: the next start adopts its whole transcript
// into the index (dropping the older one of the same file), leaves no
// unlisted file and no entry of the ended process in the record of ids.
TEST(RecentStore, TheStartUpAdoptsTheTranscriptOfAKilledSave) {
  for (const char *step : {"transcript written", "index about to be written", "index written"}) {
    SCOPED_TRACE(step);
    Folder f;
    fs::path cache = f.path / "cache";
    for (int i = 1; i <= 3; i++)
      ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(
          save_transcript(f.path, sample(std::to_string(i), "/m/" + std::to_string(i)))));
    std::string id = kill_a_save(f.path, step);
    ASSERT_FALSE(id.empty());
    sweep_playback_cache(f.path, cache);
    std::vector<std::string> listed;
    for (const RecentItem &item : read_index(f.path)) listed.push_back(item.id);
    EXPECT_EQ(listed, (std::vector<std::string>{id, "3", "1"}));
    std::set<std::string> files;
    for (const std::string &name : names_in(f.path / "recent"))
      if (name.ends_with(".json")) files.insert(name);
    EXPECT_EQ(files, (std::set<std::string>{id + ".json", "1.json", "3.json", "index.json"}));
    EXPECT_EQ(read_text(f.path / "recent" / "in-use").find(' '), std::string::npos) << read_text(f.path / "recent" / "in-use");
  }
}

// The disk fills up between the transcript and the index: the save says the
// transcript wasn't kept and takes back the file it wrote, so it holds no
// space and no later start lists it.
TEST(RecentStore, ASaveThatFailsLeavesNoTranscriptBehind) {
  Folder f;
  for (int i = 1; i <= 3; i++)
    ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(
        save_transcript(f.path, sample(std::to_string(i), "/m/" + std::to_string(i)))));
  const std::string index = read_text(f.path / "recent" / "index.json");
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A job whose process ends with its id still recorded (the record
    // cannot be written on a full disk either).
    signal(SIGXFSZ, SIG_IGN);
    recent_save_hook = [](const char *s) {
      if (std::strcmp(s, "transcript written") != 0) return;
      rlimit none{1, 1};
      setrlimit(RLIMIT_FSIZE, &none);
    };
    auto made = new_recent_id(f.path);
    std::string id = std::holds_alternative<std::string>(made) ? std::get<std::string>(made) : "0";
    auto saved = save_transcript(f.path, sample(id, "/m/4"));
    std::string line = id + (std::holds_alternative<std::string>(saved) ? " failed" : " saved") + "\n";
    (void)!write(report[1], line.data(), line.size());
    _exit(0);
  }
  close(report[1]);
  int status = 0;
  waitpid(child, &status, 0);
  char buf[128] = {};
  ASSERT_GT(read(report[0], buf, sizeof buf - 1), 0);
  close(report[0]);
  const std::string said(buf, std::strchr(buf, '\n'));
  const std::string id = said.substr(0, said.find(' '));
  EXPECT_EQ(said, id + " failed");
  EXPECT_FALSE(fs::exists(f.path / "recent" / (id + ".json")));
  EXPECT_EQ(read_text(f.path / "recent" / "index.json"), index);
  sweep_playback_cache(f.path, f.path / "cache");  // the next start
  EXPECT_EQ(read_index(f.path).size(), 3u);
  EXPECT_FALSE(fs::exists(f.path / "recent" / (id + ".json")));
}

// Processes killed at random points while they take ids, save and forget:
// after a start-up every transcript a save reported is listed, no forgotten
// one comes back, every listed one opens, no transcript file is unlisted,
// and no id given out is given again.
TEST(RecentStore, KillsAtRandomPointsLoseNothingAndLeaveNothing) {
  std::mt19937 rng(20261214);
  for (int trial = 0; trial < 12; trial++) {
    SCOPED_TRACE(trial);
    Folder f;
    fs::path cache = f.path / "cache";
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    std::vector<pid_t> children;
    for (int c = 0; c < 2; c++) {
      pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        close(report[0]);
        HeadlessApp app;
        app.data_dir = f.path;
        app.cache_dir = cache;
        std::vector<std::string> saved;
        for (int i = 0; i < 20; i++) {
          auto made = new_recent_id(f.path);
          if (!std::holds_alternative<std::string>(made)) _exit(3);
          std::string id = std::get<std::string>(made);
          std::string line = "I " + id + "\n";
          (void)!write(report[1], line.data(), line.size());
          auto r = save_transcript(f.path, sample(id, "/m/" + std::to_string(c) + "/" + std::to_string(i)));
          if (!std::holds_alternative<std::vector<std::string>>(r)) _exit(4);
          line = "S " + id + "\n";
          (void)!write(report[1], line.data(), line.size());
          release_recent_id(f.path, id);
          saved.push_back(id);
          if (i % 3 == 2) {
            std::string gone = saved[saved.size() - 2];
            line = "f " + gone + "\n";  // about to forget: either outcome is right
            (void)!write(report[1], line.data(), line.size());
            if (app.call("forget_recent", {{"id", gone}}).json != "null") _exit(5);
            line = "F " + gone + "\n";
            (void)!write(report[1], line.data(), line.size());
          }
        }
        _exit(0);
      }
      children.push_back(child);
    }
    close(report[1]);
    // Killed after a random number of reported steps, a little later still.
    std::string text;
    char buf[4096];
    const size_t steps = rng() % 100;
    while (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) < steps) {
      ssize_t n = read(report[0], buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, size_t(n));
    }
    usleep(static_cast<useconds_t>(rng() % 4000));
    for (pid_t child : children) kill(child, SIGKILL);
    for (pid_t child : children) {
      int status = 0;
      waitpid(child, &status, 0);
      EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0));
    }
    for (ssize_t n; (n = read(report[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
    close(report[0]);
    std::set<std::string> given, kept, forgotten, forgetting;
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
      std::string id = text.substr(at + 2, end - at - 2);
      if (text[at] == 'I') given.insert(id);
      if (text[at] == 'S') kept.insert(id);
      if (text[at] == 'F') forgotten.insert(id);
      if (text[at] == 'f') forgetting.insert(id);
    }
    if (!fs::exists(f.path / "recent")) continue;  // killed before anything

    sweep_playback_cache(f.path, cache);  // the next start
    std::set<std::string> listed;
    for (const RecentItem &item : read_index(f.path)) {
      listed.insert(item.id);
      EXPECT_TRUE(std::holds_alternative<Transcript>(open_transcript(f.path, item.id))) << item.id;
    }
    for (const std::string &id : kept) {
      if (!forgetting.count(id)) {
        EXPECT_TRUE(listed.count(id)) << "lost " << id;
      }
    }
    for (const std::string &id : forgotten) EXPECT_FALSE(listed.count(id)) << "came back " << id;
    for (const std::string &name : names_in(f.path / "recent")) {
      if (!name.ends_with(".json") || name == "index.json") continue;
      EXPECT_TRUE(listed.count(name.substr(0, name.size() - 5))) << "unlisted " << name;
    }
    std::string next = take_id(f.path);
    for (const std::string &id : given) EXPECT_GT(std::stoull(next), std::stoull(id)) << id;
  }
}

}  // namespace
}  // namespace sorvat::app
