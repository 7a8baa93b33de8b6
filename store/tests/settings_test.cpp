// Settings: the exact written form, reading back, tolerant reading of
// damaged files, changes under the lock, and the delayed window-size saver.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <future>
#include <thread>

#include "sorvat_text.h"
#include "store/refusals.h"
#include "store/settings.h"
#include "testing/lock_holder.h"
#include "store_fixture.h"

using namespace store_test;

namespace {

// Runs `body` in a child process whose descriptor limit leaves `spare` above
// the descriptors it has open: whether the body answered true.
bool in_child_short_of_descriptors(int spare, const std::function<bool()> &body) {
  pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    int highest = 0;
    for (const auto &e : fs::directory_iterator("/proc/self/fd"))
      highest = std::max(highest, std::stoi(e.path().filename().string()));
    struct rlimit few = {rlim_t(highest + spare), rlim_t(highest + spare)};
    if (::setrlimit(RLIMIT_NOFILE, &few) != 0) ::_exit(2);
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Takes every descriptor the limit leaves.
void use_up_descriptors() {
  while (::dup(2) >= 0) {
  }
}

const char *GOLDEN =
    "{\n"
    "  \"model\": null,\n"
    "  \"model_file\": null,\n"
    "  \"model_file_is\": null,\n"
    "  \"prefs\": {\n"
    "    \"next_to_original\": true,\n"
    "    \"times\": false,\n"
    "    \"frames\": false,\n"
    "    \"fps\": 24.0,\n"
    "    \"video_rate\": true,\n"
    "    \"speed\": 1.0,\n"
    "    \"volume\": 1.0,\n"
    "    \"side\": 0.0,\n"
    "    \"speakers\": true,\n"
    "    \"names\": false\n"
    "  },\n"
    "  \"window\": [\n"
    "    680.0,\n"
    "    800.0\n"
    "  ]\n"
    "}";

}  // namespace

TEST(Settings, WrittenByteForByte) {
  Scratch s("golden");
  Settings st;
  st.window = std::pair{680.0, 800.0};
  ASSERT_FALSE(write_settings(s.dir / "new" / "folder", st));
  EXPECT_EQ(read_text(s.dir / "new" / "folder" / "settings.json"), GOLDEN);
  EXPECT_EQ(read_settings(s.dir / "new" / "folder"), st);
}

TEST(Settings, EveryFieldReadsBack) {
  Scratch s("roundtrip");
  Settings st;
  st.model = "parakeet-tdt-0.6b-v3";
  st.model_file = "/Users/ann/My \"Models\"/own\\model.svf";
  st.model_file_is = "parakeet-tdt-0.6b-v2";
  st.prefs = {false, true, true, 29.97, false, 1.25, 0.1, -3.5e-7, false, true};
  st.window = std::pair{1234.5, 1e300};
  ASSERT_FALSE(write_settings(s.dir, st));
  EXPECT_EQ(read_settings(s.dir), st);
  const std::string text = read_text(s.dir / "settings.json");
  EXPECT_NE(text.find("\"model_file\": \"/Users/ann/My \\\"Models\\\"/own\\\\model.svf\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"fps\": 29.97,"), std::string::npos) << text;
}

TEST(Settings, AModelPathThatIsNotUtf8KeepsTheFileReadable) {
  // JSON holds only UTF-8: the path's stray byte is written in the lossless
  // text form of paths, so the file stays readable and the path reads back
  // as the same bytes.
  Scratch s("not-utf8");
  Settings st;
  st.model_file = "/m/mod\xE8le.svf";
  st.prefs.speakers = false;
  ASSERT_FALSE(write_settings(s.dir, st));
  EXPECT_TRUE(sorvat::text::valid_utf8(read_text(s.dir / "settings.json")));
  Settings back = read_settings(s.dir);
  EXPECT_EQ(back.model_file, std::filesystem::path("/m/mod\xE8le.svf"));
  EXPECT_FALSE(back.prefs.speakers);
}

TEST(Settings, Reading) {
  Settings defaults;
  Settings speakers_off;
  speakers_off.prefs.speakers = false;
  Settings fps30;
  fps30.prefs.fps = 30;
  Settings chosen;
  chosen.model = "m";
  chosen.window = std::pair{10.0, 20.0};
  Settings m_only;
  m_only.model = "m";
  Settings m_quiet = m_only;
  m_quiet.prefs.speakers = false;
  Settings tail;
  tail.model = "m";
  tail.prefs.next_to_original = false;
  struct Case {
    const char *name;
    std::optional<std::string> file;
    Settings want;
  } cases[] = {
      {"missing", std::nullopt, defaults},
      {"empty object", " {} ", defaults},
      {"only speakers in prefs", R"({"prefs": {"speakers": false}})", speakers_off},
      {"integer fps", R"({"prefs": {"fps": 30}})", fps30},
      {"unknown keys", R"({"zoom": [1, 2], "model": "m", "prefs": {"theme": "dark"}, "window": [10, 20]})", chosen},
      {"array forms with a missing tail", R"(["m", null, null, [false]])", tail},
      // A value of the wrong type costs that field only.
      {"one-element window", R"({"model": "m", "window": [1]})", m_only},
      {"three-element window", R"({"model": "m", "window": [1, 2, 3]})", m_only},
      {"null prefs", R"({"model": "m", "prefs": null})", m_only},
      {"string for a bool", R"({"model": "m", "prefs": {"times": "yes"}})", m_only},
      {"number for a bool", R"({"model": "m", "prefs": {"times": 1}})", m_only},
      {"null in the window", R"({"model": "m", "window": [null, 800.0]})", m_only},
      {"a word for the volume", R"({"model": "m", "prefs": {"volume": "loud", "speakers": false}})", m_quiet},
      // Damaged as a whole: not JSON, a key twice, not an object.
      {"duplicate key", R"({"model": "m", "model": "n"})", defaults},
      {"duplicate key in prefs", R"({"model": "m", "prefs": {"fps": 1, "fps": 2}})", defaults},
      {"trailing characters", R"({"model": "m"} x)", defaults},
      {"truncated", "{\n  \"model\": \"m\",\n  \"pre", defaults},
      {"invalid UTF-8", "{\"model\": \"m\xFF\"}", defaults},
      {"eleven prefs", R"({"prefs": [true, false, false, 24, true, 1, 1, 0, false, false, true]})", speakers_off},
      {"a number at the top", "42", defaults},
      {"number for the model", R"({"model": 5})", defaults},
      {"top level array too long", R"([null, null, null, {}, null, 1])", defaults},
  };
  for (const Case &c : cases) {
    Scratch s("read-settings");
    if (c.file) write_text(s.dir / "settings.json", *c.file);
    EXPECT_EQ(read_settings(s.dir), c.want) << c.name;
  }
}

TEST(Settings, UnknownKeysVanishAndIntegersGainTheirPoint) {
  Scratch s("rewrite");
  write_text(s.dir / "settings.json", R"({"zoom": 2, "prefs": {"fps": 30, "theme": 1}})");
  ASSERT_FALSE(write_settings(s.dir, read_settings(s.dir)));
  const std::string text = read_text(s.dir / "settings.json");
  EXPECT_EQ(text.find("zoom"), std::string::npos);
  EXPECT_EQ(text.find("theme"), std::string::npos);
  EXPECT_NE(text.find("\"fps\": 30.0,"), std::string::npos);
}

TEST(Settings, NonFiniteNumbersNeverSpoilTheFile) {
  Scratch s("non-finite");
  Settings st;
  st.model = "keep me";
  st.window = std::pair{INFINITY, 800.0};
  st.prefs.speed = NAN;
  ASSERT_FALSE(write_settings(s.dir, st));
  Settings back = read_settings(s.dir);
  EXPECT_EQ(back.model.value_or("?"), "keep me") << read_text(s.dir / "settings.json");
  EXPECT_FALSE(back.window);
  EXPECT_EQ(back.prefs.speed, 1.0);
}

TEST(Settings, WriteFailureIsReported) {
  Scratch s("write-fail");
  write_text(s.dir / "file", "x");
  auto e = write_settings(s.dir / "file" / "below", Settings{});
  ASSERT_TRUE(e);
  EXPECT_NE(e->find("os error"), std::string::npos) << *e;
  // A folder in the file's place: the old entry stays, no temporary is left.
  fs::create_directories(s.dir / "d" / "settings.json" / "x");
  EXPECT_TRUE(write_settings(s.dir / "d", Settings{}));
  for (const auto &e : fs::directory_iterator(s.dir / "d"))
    EXPECT_TRUE(e.path().filename() == "settings.json" || e.path().filename() == "settings.lock") << e.path();
}

// settings.json in the shape a user (or an accident) may give it: a link is
// read and written through and stays a link; a FIFO, a device or a huge
// file reads as the defaults without blocking or filling the memory, and a
// FIFO with no reader is not waited on when writing.
TEST(Settings, OddKindsOfSettingsFile) {
  Scratch s("odd-kinds");
  Settings chosen;
  chosen.model = "linked";
  fs::create_directories(s.dir / "real");
  ASSERT_FALSE(write_settings(s.dir / "real", chosen));
  fs::create_directories(s.dir / "link");
  fs::create_symlink(s.dir / "real" / "settings.json", s.dir / "link" / "settings.json");
  EXPECT_EQ(read_settings(s.dir / "link").model.value_or("?"), "linked");
  chosen.model = "through the link";
  ASSERT_FALSE(write_settings(s.dir / "link", chosen));
  EXPECT_TRUE(fs::is_symlink(s.dir / "link" / "settings.json"));
  EXPECT_EQ(read_settings(s.dir / "real").model.value_or("?"), "through the link");

  struct Case {
    const char *name;
    std::function<void(const fs::path &)> make;
  } cases[] = {
      {"fifo", [](const fs::path &p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"zero", [](const fs::path &p) { fs::create_symlink("/dev/zero", p); }},
      {"huge",
       [](const fs::path &p) {
         write_text(p, "{\"model\": \"x\"}");
         fs::resize_file(p, uint64_t(100) << 20);  // sparse
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fs::path data = s.dir / c.name;
    fs::create_directories(data);
    c.make(data / "settings.json");
    Settings read = read_settings(data);
    EXPECT_FALSE(read.model);
    EXPECT_FALSE(read.window);
  }
  EXPECT_TRUE(write_settings(s.dir / "fifo", chosen));  // no reader: refused at once
  EXPECT_EQ(fs::status(s.dir / "fifo" / "settings.json").type(), fs::file_type::fifo);
}

TEST(Settings, SaverWritesOnlyTheLatestSize) {
  Scratch s("saver");
  Settings st;
  st.model = "m";
  ASSERT_FALSE(write_settings(s.dir, st));
  auto folder = [&]() -> std::optional<fs::path> { return s.dir; };
  auto &counter = settings_change_counter();
  std::vector<std::thread> savers;
  const double sizes[][2] = {{700, 500}, {710, 510}, {720, 520}};
  for (auto &size : sizes) {
    uint32_t n = ++counter;
    savers.emplace_back(save_settings_later, folder, size[0], size[1], n);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (auto &t : savers) t.join();
  Settings back = read_settings(s.dir);
  EXPECT_EQ(back.model.value_or("?"), "m");
  ASSERT_TRUE(back.window);
  EXPECT_EQ(*back.window, (std::pair{720.0, 520.0}));

  // A size that is not finite is never stored; without a data folder
  // nothing happens.
  uint32_t n = ++counter;
  std::thread no_folder(save_settings_later, [] { return std::optional<fs::path>(); }, 1, 2, n);
  save_settings_later(folder, NAN, 300, n);
  no_folder.join();
  EXPECT_EQ(*read_settings(s.dir).window, (std::pair{720.0, 520.0}));
}

// A change reads the file afresh and keeps every choice it does not touch:
// a value of the wrong type costs that field only, and a file that does not
// read at all is kept beside before the new one is written.
TEST(Settings, ChangesKeepWhatReadsAndSetDamagedFilesAside) {
  const std::string own = R"("model_file": "/m/own.svf", "window": [10, 20])";
  Settings own_times;
  own_times.model_file = "/m/own.svf";
  own_times.window = std::pair{10.0, 20.0};
  own_times.prefs.times = true;
  own_times.prefs.speakers = false;
  Settings times_only;
  times_only.prefs.times = true;
  struct Case {
    const char *name;
    std::optional<std::string> file;
    Settings want;
    bool kept_beside;
  } cases[] = {
      {"missing", std::nullopt, times_only, false},
      {"whole", "{" + own + R"(, "prefs": {"speakers": false}})", own_times, false},
      {"a word for the volume", "{" + own + R"(, "prefs": {"volume": "loud", "speakers": false}})", own_times, false},
      {"not JSON", "{" + own + ", \"prefs\": {\"speak", times_only, true},
      {"a key twice", "{" + own + R"(, "window": null})", times_only, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s("update");
    if (c.file) write_text(s.dir / "settings.json", *c.file);
    ASSERT_FALSE(update_settings(s.dir, [](Settings &st) { st.prefs.times = true; }));
    EXPECT_EQ(read_settings(s.dir), c.want);
    std::vector<std::string> beside = names_in(s.dir, "settings.json.damaged-");
    ASSERT_EQ(beside.size(), c.kept_beside ? 1u : 0u);
    if (c.kept_beside) {
      EXPECT_EQ(read_text(s.dir / beside[0]), *c.file);
    }
  }
}

// A file that is there but cannot be read just now fails the change and is
// left exactly as it was; so is one when the lock cannot be taken.
TEST(Settings, ChangesFailWhenTheFileCannotBeReadAndTouchNothing) {
  Scratch s("unreadable");
  const std::string valid = R"({"model": "m", "window": [10, 20]})";
  struct Case {
    const char *name;
    std::function<void(const fs::path &)> make;
    const char *says;
  } cases[] = {
      {"a folder in its place", [](const fs::path &d) { fs::create_directories(d / "settings.json" / "x"); },
       "couldn't read"},
      {"a FIFO in its place", [](const fs::path &d) { ASSERT_EQ(::mkfifo((d / "settings.json").c_str(), 0600), 0); },
       "couldn't read"},
      {"a folder where the lock goes",
       [&](const fs::path &d) {
         write_text(d / "settings.json", valid);
         fs::create_directories(d / "settings.lock");
       },
       "couldn't lock"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path data = s.dir / c.name;
    fs::create_directories(data);
    c.make(data);
    auto before = fs::status(data / "settings.json").type();
    auto error = update_settings(data, [](Settings &st) { st.model = "other"; });
    ASSERT_TRUE(error);
    EXPECT_NE(error->find(c.says), std::string::npos) << *error;
    EXPECT_EQ(fs::status(data / "settings.json").type(), before);
    if (before == fs::file_type::regular) {
      EXPECT_EQ(read_text(data / "settings.json"), valid);
    }
    EXPECT_EQ(names_in(data, "settings.json.damaged-"), std::vector<std::string>{});
    EXPECT_EQ(names_in(data, ".settings.json."), std::vector<std::string>{});
  }

  // Out of descriptors: the change fails, the valid file stays as it was.
  const fs::path data = s.dir / "no descriptors";
  fs::create_directories(data);
  write_text(data / "settings.json", valid);
  EXPECT_TRUE(in_child_short_of_descriptors(1, [&] {
    use_up_descriptors();
    return update_settings(data, [](Settings &st) { st.model = "other"; }).has_value();
  }));
  EXPECT_EQ(read_text(data / "settings.json"), valid);
}

// The store's own files (settings, refusals) share one read-change-write:
// each case changes one of them through its own entry.
struct OwnFile {
  const char *name;
  fs::path (*folder)(const fs::path &data);
  const char *file, *lock;
  std::optional<std::string> (*change)(const fs::path &data, const std::function<void()> &meanwhile);
};
const OwnFile own_files[] = {
    {"settings", [](const fs::path &d) { return d; }, "settings.json", "settings.lock",
     [](const fs::path &d, const std::function<void()> &meanwhile) {
       return update_settings(d, [&](Settings &st) {
         meanwhile();
         st.model = "other";
       });
     }},
    {"refusals", [](const fs::path &d) { return d / "models"; }, "refusals.json", "refusals.lock",
     [](const fs::path &d, const std::function<void()> &meanwhile) {
       return update_refusals(d / "models", [&](std::vector<Refusal> &list) {
         meanwhile();
         list.push_back(Refusal{"m", "coreml", "enc", "here", "refused"});
       });
     }},
};

// A damaged file is set aside only once its replacement is written whole:
// a write that fails (here out of descriptors, once the file was read)
// leaves the damaged file under its name, as it was, and nothing beside it.
TEST(Settings, ADamagedFileStaysWhenItsReplacementCannotBeWritten) {
  for (const OwnFile &c : own_files) {
    SCOPED_TRACE(c.name);
    Scratch s(std::string("damaged-") + c.name);
    const fs::path folder = c.folder(s.dir);
    fs::create_directories(folder);
    const std::string damaged = "{\"not json";
    write_text(folder / c.file, damaged);
    EXPECT_TRUE(in_child_short_of_descriptors(8, [&] { return c.change(s.dir, use_up_descriptors).has_value(); }));
    EXPECT_EQ(read_text(folder / c.file), damaged);
    EXPECT_EQ(names_in(folder, std::string(c.file) + ".damaged-"), std::vector<std::string>{});
    EXPECT_EQ(names_in(folder, "." + std::string(c.file) + "."), std::vector<std::string>{});
  }
}

// Another instance that holds a file's lock and never lets go (paused, hung)
// fails a change after a bounded wait, with a message that says so, and the
// file stays as it was.
TEST(Settings, ALockAnotherProcessKeepsFailsTheChangeInTime) {
  Scratch s("held");
  fs::create_directories(s.dir / "models");
  std::vector<fs::path> locks;
  for (const OwnFile &c : own_files) locks.push_back(c.folder(s.dir) / c.lock);
  sorvat::testing::LockHolder holder(locks);
  ASSERT_TRUE(holder.held());
  std::vector<std::future<std::optional<std::string>>> changes;
  for (const OwnFile &c : own_files)
    changes.push_back(std::async(std::launch::async, [&c, &s] { return c.change(s.dir, [] {}); }));
  for (size_t i = 0; i < changes.size(); i++) {
    const OwnFile &c = own_files[i];
    auto error = changes[i].get();
    ASSERT_TRUE(error) << c.name;
    EXPECT_EQ(*error, "couldn't lock " + (c.folder(s.dir) / c.lock).string() +
                          ": another sorvat is holding it; try again in a moment") << c.name;
    EXPECT_FALSE(fs::exists(c.folder(s.dir) / c.file)) << c.name;
  }
}

// Writers in several threads and another process, each changing its own
// field over and over: under the lock no change is lost.
TEST(Settings, ConcurrentChangesLoseNothing) {
  Scratch s("concurrent");
  constexpr int rounds = 30;
  auto count_up = [&](auto field) {
    bool ok = true;
    for (int i = 0; i < rounds; i++) ok = !update_settings(s.dir, field) && ok;
    return ok;
  };
  auto window = [](Settings &st) { st.window = std::pair{st.window ? st.window->first + 1 : 1.0, 0.0}; };
  auto fps = [](Settings &st) { st.prefs.fps += 1; };
  auto speed = [](Settings &st) { st.prefs.speed += 1; };
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(count_up(window) ? 0 : 1);
  auto a = std::async(std::launch::async, [&] { return count_up(fps); });
  auto b = std::async(std::launch::async, [&] { return count_up(speed); });
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  Settings end = read_settings(s.dir);
  EXPECT_EQ(end.prefs.fps, 24 + rounds);
  EXPECT_EQ(end.prefs.speed, 1 + rounds);
  ASSERT_TRUE(end.window);
  EXPECT_EQ(end.window->first, rounds);
}
