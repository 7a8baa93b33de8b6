// Whole-file writes over every kind of target, publishing new files without
// replacing anything, and bounded reads that never hang or fill the memory.
#include "library/files.h"
#include "testing/lock_holder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace sorvat::files {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("files_test_" + std::to_string(getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  void put(const fs::path &p, const std::string &text) { std::ofstream(p, std::ios::binary) << text; }
  static std::string read(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Names in the folder other than `keep`: temporary files left behind.
  std::vector<std::string> leftovers(std::vector<std::string> keep) {
    std::vector<std::string> out;
    for (const auto &e : fs::directory_iterator(dir)) {
      std::string name = e.path().filename().string();
      if (std::find(keep.begin(), keep.end(), name) == keep.end()) out.push_back(name);
    }
    return out;
  }
  // A character device of our own that works like /dev/null: a faulty
  // writer can only ever replace this node, never the system's. None when
  // nodes cannot be made (not root) or not opened here (a nodev mount).
  bool make_null_device(const fs::path &p) {
    if (::mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) return false;
    int fd = ::open(p.c_str(), O_WRONLY);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }
  fs::path dir;
};

mode_t type_of(const fs::path &p, bool follow = false) {
  struct stat st;
  if ((follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st)) != 0) return 0;
  return st.st_mode & S_IFMT;
}

TEST_F(FilesTest, ReplacesRegularFilesAndMissingNamesWhole) {
  put(dir / "old.txt", "old content");
  ::chmod((dir / "old.txt").c_str(), 0640);
  EXPECT_EQ(replace_file(dir / "old.txt", "new"), 0);
  EXPECT_EQ(read(dir / "old.txt"), "new");
  EXPECT_EQ(fs::status(dir / "old.txt").permissions(), fs::perms(0640));

  EXPECT_EQ(replace_file(dir / "fresh.txt", "made"), 0);
  EXPECT_EQ(read(dir / "fresh.txt"), "made");
  EXPECT_EQ(static_cast<mode_t>(fs::status(dir / "fresh.txt").permissions()), new_file_mode());
  EXPECT_EQ(leftovers({"old.txt", "fresh.txt"}), std::vector<std::string>{});
}

TEST_F(FilesTest, LinksAreFollowedAndStayLinks) {
  struct Case {
    const char *name;
    const char *link_to;  // relative to the folder's "targets"
    bool target_exists;
  } cases[] = {
      {"to-regular", "targets/a.txt", true},
      {"dangling", "targets/b.txt", false},
      {"two-hops", "to-regular", true},
  };
  fs::create_directories(dir / "targets");
  put(dir / "targets" / "a.txt", "old");
  for (const Case &c : cases) fs::create_symlink(c.link_to, dir / c.name);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = std::string("through ") + c.name;
    ASSERT_EQ(replace_file(dir / c.name, text), 0);
    EXPECT_EQ(type_of(dir / c.name), S_IFLNK);
    EXPECT_EQ(read(dir / c.name), text);
  }
  EXPECT_EQ(read(dir / "targets" / "b.txt"), "through dangling");
  EXPECT_EQ(leftovers({"to-regular", "dangling", "two-hops", "targets"}), std::vector<std::string>{});
  // The temporary file went beside the target, and is gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "targets"), {}), 2);

  fs::create_symlink("loop-b", dir / "loop-a");
  fs::create_symlink("loop-a", dir / "loop-b");
  EXPECT_EQ(replace_file(dir / "loop-a", "x"), ELOOP);
}

TEST_F(FilesTest, FifosAndDevicesAreWrittenNotReplaced) {
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  auto reader = std::async(std::launch::async, [&] { return read(dir / "pipe"); });
  EXPECT_EQ(replace_file(dir / "pipe", "to the reader"), 0);
  EXPECT_EQ(reader.get(), "to the reader");
  EXPECT_EQ(type_of(dir / "pipe"), S_IFIFO);

  // Our own files never wait for a reader that may never come.
  EXPECT_EQ(replace_file(dir / "pipe", "nobody", FifoWait::fail), ENXIO);
  EXPECT_EQ(type_of(dir / "pipe"), S_IFIFO);

  // A descriptor's link in /proc (what /dev/stdout is) stands for the open
  // file: a pipe gets the bytes, a file opened for appending keeps what it
  // held, and the link stays a link.
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  fs::create_symlink("/proc/self/fd/" + std::to_string(ends[1]), dir / "to-pipe");
  EXPECT_EQ(replace_file(dir / "to-pipe", "piped"), 0);
  ::close(ends[1]);
  char got[16] = {};
  EXPECT_EQ(::read(ends[0], got, sizeof got), 5);
  EXPECT_STREQ(got, "piped");
  ::close(ends[0]);
  put(dir / "log.txt", "before\n");
  int log = ::open((dir / "log.txt").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(log, 0);
  fs::create_symlink("/proc/self/fd/" + std::to_string(log), dir / "to-log");
  EXPECT_EQ(replace_file(dir / "to-log", "after\n"), 0);
  ::close(log);
  EXPECT_EQ(read(dir / "log.txt"), "before\nafter\n");
  EXPECT_EQ(type_of(dir / "to-pipe"), S_IFLNK);
  EXPECT_EQ(type_of(dir / "to-log"), S_IFLNK);

  fs::create_directories(dir / "folder");
  EXPECT_EQ(replace_file(dir / "folder", "x"), EISDIR);
  EXPECT_EQ(type_of(dir / "folder"), S_IFDIR);

  if (!make_null_device(dir / "null")) GTEST_SKIP() << "no device node can be made here (needs root and a dev mount)";
  fs::create_symlink("null", dir / "to-null");
  for (const char *name : {"null", "to-null"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(replace_file(dir / name, "gone"), 0);
    EXPECT_EQ(type_of(dir / name, true), S_IFCHR);
  }
  EXPECT_EQ(type_of(dir / "to-null"), S_IFLNK);
  EXPECT_EQ(leftovers({"pipe", "to-pipe", "log.txt", "to-log", "folder", "null", "to-null"}),
            std::vector<std::string>{});
}

// A write cut short by the file-size limit: the old content stays, and with
// the signal ignored nothing is left behind either.
TEST_F(FilesTest, FailedWriteKeepsTheOldContent) {
  put(dir / "kept.txt", "old");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    int err = replace_file(dir / "kept.txt", std::string(1 << 16, 'x'));
    ::_exit(err == EFBIG ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(read(dir / "kept.txt"), "old");
  EXPECT_EQ(leftovers({"kept.txt"}), std::vector<std::string>{});
}

TEST_F(FilesTest, LongNamesGetTemporaryNamesThatFit) {
  std::string name(255 - 4, 'n');
  name += ".txt";
  EXPECT_EQ(replace_file(dir / name, "a"), 0);
  EXPECT_EQ(replace_file(dir / name, "b"), 0);
  EXPECT_EQ(read(dir / name), "b");
}

TEST(CutUtf8, NeverSplitsASequence) {
  struct {
    const char *text;
    size_t limit;
    const char *cut;
  } cases[] = {
      {"abcdef", 3, "abc"},
      {"abc", 10, "abc"},
      {"ab\xC3\xA9z", 3, "ab"},           // é would be split
      {"ab\xC3\xA9z", 4, "ab\xC3\xA9"},
      {"\xF0\x9F\x8E\xA4x", 3, ""},       // a 4-byte sequence
      {"\xF0\x9F\x8E\xA4x", 4, "\xF0\x9F\x8E\xA4"},
  };
  for (const auto &c : cases) EXPECT_EQ(cut_utf8(c.text, c.limit), c.cut) << c.text << " " << c.limit;
}

TEST_F(FilesTest, NewFilesNeverReplaceAnything) {
  auto name_for = [](uint64_t n) { return n == 1 ? std::string("talk.txt") : "talk " + std::to_string(n) + ".txt"; };
  put(dir / "talk.txt", "theirs");
  fs::create_symlink("nowhere", dir / "talk 2.txt");
  auto written = write_new_file(dir, name_for, "ours");
  ASSERT_TRUE(std::holds_alternative<fs::path>(written));
  EXPECT_EQ(std::get<fs::path>(written), dir / "talk 3.txt");
  EXPECT_EQ(read(dir / "talk 3.txt"), "ours");
  EXPECT_EQ(read(dir / "talk.txt"), "theirs");
  EXPECT_EQ(type_of(dir / "talk 2.txt"), S_IFLNK);
  EXPECT_EQ(static_cast<mode_t>(fs::status(dir / "talk 3.txt").permissions()), new_file_mode());
  EXPECT_EQ(leftovers({"talk.txt", "talk 2.txt", "talk 3.txt"}), std::vector<std::string>{});

  auto failed = write_new_file(dir / "absent", name_for, "x");
  ASSERT_TRUE(std::holds_alternative<NewFileFailure>(failed));
  EXPECT_EQ(std::get<NewFileFailure>(failed).err, ENOENT);
}

TEST_F(FilesTest, SmallReadsTakeBoundedRegularFilesOnly) {
  put(dir / "settings.json", "{}");
  fs::create_symlink("settings.json", dir / "link");
  fs::create_directories(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "zero");
  put(dir / "huge", "");
  fs::resize_file(dir / "huge", 100u << 20);  // sparse: no disk used
  put(dir / "at-limit", std::string(100, 'x'));
  struct {
    const char *name;
    const char *content;  // null: a failure with this text
    const char *failure;
  } cases[] = {
      {"settings.json", "{}", nullptr},
      {"link", "{}", nullptr},
      {"missing", nullptr, "No such file or directory"},
      {"folder", nullptr, "a folder, not a file"},
      {"fifo", nullptr, "a FIFO, not a file"},
      {"zero", nullptr, "a device, not a file"},
      {"huge", nullptr, "too large (104857600 bytes)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ReadResult r = read_small_file(dir / c.name);
    if (c.content) {
      ASSERT_TRUE(std::holds_alternative<std::string>(r)) << std::get<ReadFailure>(r).text();
      EXPECT_EQ(std::get<std::string>(r), c.content);
    } else {
      ASSERT_TRUE(std::holds_alternative<ReadFailure>(r));
      EXPECT_EQ(std::get<ReadFailure>(r).text(), c.failure);
    }
  }
  EXPECT_TRUE(std::holds_alternative<std::string>(read_small_file(dir / "at-limit", 100)));
  EXPECT_TRUE(std::holds_alternative<ReadFailure>(read_small_file(dir / "at-limit", 99)));
  // Files the kernel reports as empty are read to their end.
  auto status = read_small_file("/proc/self/status", 1 << 16);
  ASSERT_TRUE(std::holds_alternative<std::string>(status));
  EXPECT_NE(std::get<std::string>(status).find("Umask:"), std::string::npos);
}

// Another writer renames whole files over the name while this one replaces
// it: every look at the name finds one whole document, never two run
// together (a regular file is never appended to).
TEST_F(FilesTest, ReplacingWhileAnotherWriterRenamesKeepsOneWholeDocument) {
  const fs::path name = dir / "settings.json";
  const std::string ours = "{\"model\": \"ours\"}", theirs = "{\"model\": \"theirs\"}";
  put(name, theirs);
  std::atomic<bool> stop{false};
  std::thread other([&] {
    for (uint64_t n = 0; !stop.load(); n++) {
      const fs::path temp = dir / ("theirs-" + std::to_string(n));
      put(temp, theirs);
      ::rename(temp.c_str(), name.c_str());
    }
  });
  std::vector<std::string> torn;
  for (int round = 0; round < 500 && torn.empty(); round++) {
    ASSERT_EQ(replace_file(name, ours), 0);
    std::string now = read(name);
    if (now != ours && now != theirs) torn.push_back(now);
  }
  stop.store(true);
  other.join();
  EXPECT_EQ(torn, std::vector<std::string>{});
}

// The temporaries of writers that were killed go; one a live writer holds,
// names of other kinds and temporaries of names that are not ours stay.
TEST_F(FilesTest, StaleTemporariesAreRemovedAndLiveOnesKept) {
  auto made = TempFile::create(dir, "settings.json");
  ASSERT_TRUE(std::holds_alternative<TempFile>(made));
  TempFile &live = std::get<TempFile>(made);
  const std::string live_name = live.path().filename().native();
  // A writer in another process, killed while writing.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto t = TempFile::create(dir, "index.json");
    if (!std::holds_alternative<TempFile>(t)) ::_exit(1);
    ::kill(::getpid(), SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  put(dir / ".settings.json.a1B2c3", "left by a killed writer");
  put(dir / ".1765000000000.json.Zz9Yy8", "left too");
  put(dir / ".other.txt.a1B2c3", "not ours");
  put(dir / ".settings.json.part", "not a temporary");
  put(dir / ".settings.json.a1B2c", "five characters");
  put(dir / "settings.json.a1B2c3", "no leading dot");
  fs::create_directories(dir / ".index.json.q1w2e3");
  auto ours = [](std::string_view base) {
    return base == "settings.json" || base == "index.json" ||
           (base.ends_with(".json") && std::isdigit(static_cast<unsigned char>(base[0])));
  };
  std::vector<std::string> removed = remove_stale_temporaries(dir, ours);
  std::sort(removed.begin(), removed.end());
  ASSERT_EQ(removed.size(), 3u);
  EXPECT_EQ(removed[0], ".1765000000000.json.Zz9Yy8");
  EXPECT_EQ(removed[1].substr(0, 12), ".index.json.");
  EXPECT_EQ(removed[2], ".settings.json.a1B2c3");
  std::vector<std::string> left = leftovers({});
  std::sort(left.begin(), left.end());
  std::vector<std::string> want = {".index.json.q1w2e3", ".other.txt.a1B2c3", ".settings.json.a1B2c",
                                   ".settings.json.part", live_name, "settings.json.a1B2c3"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(left, want);
  // The live writer goes on undisturbed.
  ASSERT_EQ(live.finish("new"), 0);
  ASSERT_EQ(live.replace(dir / "settings.json"), 0);
  EXPECT_EQ(read(dir / "settings.json"), "new");
}

TEST(TemporaryOf, NamesTheFileATemporaryWasFor) {
  struct {
    const char *name;
    std::optional<std::string> base;
  } cases[] = {
      {".settings.json.Ab3dEf", "settings.json"},
      {".1765000000000.json.000000", "1765000000000.json"},
      {"settings.json.Ab3dEf", std::nullopt},
      {".settings.json.Ab3d-f", std::nullopt},
      {".settings.json.part", std::nullopt},
      {"..Ab3dEf", std::nullopt},
  };
  for (const auto &c : cases) EXPECT_EQ(temporary_of(c.name), c.base) << c.name;
}

// A read-change-write under the lock loses no change, among threads of one
// process and between processes.
TEST_F(FilesTest, TheLockKeepsOneWriterAtATime) {
  const fs::path counter = dir / "counter", lock = dir / "counter.lock";
  put(counter, "0");
  auto add_one = [&] {
    auto held = FileLock::take(lock);
    if (!std::holds_alternative<FileLock>(held)) return false;
    std::string now = read(counter);
    std::this_thread::yield();
    return replace_file(counter, std::to_string(std::stoi(now) + 1)) == 0;
  };
  constexpr int each = 50;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    bool ok = true;
    for (int i = 0; i < each; i++) ok = add_one() && ok;
    ::_exit(ok ? 0 : 1);
  }
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int t = 0; t < 3; t++)
    threads.emplace_back([&] {
      for (int i = 0; i < each; i++)
        if (!add_one()) failed++;
    });
  for (auto &t : threads) t.join();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(read(counter), std::to_string(4 * each));
}

TEST_F(FilesTest, ALockThatCannotBeTakenIsAFailure) {
  fs::create_directories(dir / "folder.lock");
  ASSERT_EQ(::mkfifo((dir / "fifo.lock").c_str(), 0600), 0);
  struct {
    fs::path lock;
    const char *says;
  } cases[] = {
      {dir / "absent" / "x.lock", "No such file or directory"},
      {dir / "folder.lock", "Is a directory"},
      {dir / "fifo.lock", "a FIFO, not a file"},
  };
  for (const auto &c : cases) {
    auto held = FileLock::take(c.lock);
    ASSERT_TRUE(std::holds_alternative<std::string>(held)) << c.lock;
    EXPECT_EQ(std::get<std::string>(held), "couldn't lock " + c.lock.string() + ": " + c.says);
  }
}

// Another process may keep the lock for as long as it likes (paused, hung,
// or a lock on a network file system): the lock is waited for a bounded time,
// then taking it fails and says why. A thread of this process that holds it
// is waited for no longer.
TEST_F(FilesTest, ALockHeldElsewhereIsWaitedForABoundedTimeOnly) {
  const fs::path lock = dir / "settings.lock";
  const std::string held_elsewhere =
      "couldn't lock " + lock.string() + ": another sorvat is holding it; try again in a moment";
  sorvat::testing::LockHolder holder({lock}, 30);
  ASSERT_TRUE(holder.held());
  auto from_process = FileLock::take(lock, std::chrono::milliseconds(300));
  holder.let_go();
  ASSERT_TRUE(std::holds_alternative<std::string>(from_process));
  EXPECT_EQ(std::get<std::string>(from_process), held_elsewhere);

  // Free again: taken at once.
  auto ours = FileLock::take(lock, std::chrono::milliseconds(300));
  ASSERT_TRUE(std::holds_alternative<FileLock>(ours));
  // Held by another thread of ours for longer than the wait.
  auto from_thread = std::async(std::launch::async, [&] { return FileLock::take(lock, std::chrono::milliseconds(300)); }).get();
  ASSERT_TRUE(std::holds_alternative<std::string>(from_thread));
  EXPECT_EQ(std::get<std::string>(from_thread), held_elsewhere);
}

// A lock file that another process replaced while this one waited locks
// nothing: the new file under the name is the one that counts, and while
// someone holds that one, the lock is not ours.
TEST_F(FilesTest, ALockFileReplacedWhileWaitingIsOpenedAgain) {
  const fs::path lock = dir / "recent.lock", next = dir / "recent.lock.next";
  int old_file = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(old_file, 0);
  ASSERT_EQ(::flock(old_file, LOCK_EX), 0);
  auto waiter = std::async(std::launch::async, [&] { return FileLock::take(lock, std::chrono::milliseconds(1500)); });
  // Until the waiter has the old file open (a second descriptor of it).
  auto open_on_lock = [&] {
    int n = 0;
    for (const auto &e : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (fs::read_symlink(e.path(), ec) == lock) n++;
    }
    return n;
  };
  for (int i = 0; i < 100000 && open_on_lock() < 2; i++) std::this_thread::yield();
  ASSERT_GE(open_on_lock(), 2);
  // Another process puts a new lock file in its place, holds that one, and
  // lets go of the old.
  int new_file = ::open(next.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(new_file, 0);
  ASSERT_EQ(::flock(new_file, LOCK_EX), 0);
  ASSERT_EQ(::rename(next.c_str(), lock.c_str()), 0);
  ::close(old_file);
  auto got = waiter.get();
  EXPECT_TRUE(std::holds_alternative<std::string>(got)) << "locked a file no longer under the name";
  ::close(new_file);
  EXPECT_TRUE(std::holds_alternative<FileLock>(FileLock::take(lock, std::chrono::milliseconds(1500))));
}

TEST_F(FilesTest, DamagedFilesAreKeptBesideUnderNewNames) {
  for (const char *text : {"first", "second"}) {
    put(dir / "settings.json", text);
    ASSERT_EQ(keep_damaged(dir / "settings.json"), 0);
  }
  EXPECT_FALSE(fs::exists(dir / "settings.json"));
  std::vector<std::string> kept;
  for (const std::string &name : leftovers({})) {
    EXPECT_EQ(name.rfind("settings.json.damaged-", 0), 0u) << name;
    kept.push_back(read(dir / name));
  }
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(keep_damaged(dir / "settings.json"), ENOENT);
}

}  // namespace
}  // namespace sorvat::files
