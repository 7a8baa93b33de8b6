#include <gtest/gtest.h>
#include <sched.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/os.h"

namespace {

std::string tmp_path(const char *name) { return std::string(SORVAT_TEST_TMP) + "/" + name; }

}  // namespace

TEST(OsMapFile, MapsWholeFileAndReportsFailures) {
  std::string path = tmp_path("os_map_file.bin");
  FILE *f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fputs("sorvat", f);
  std::fclose(f);

  char err[160] = "";
  size_t len = 0;
  void *addr = sv_map_file(path.c_str(), &len, err, sizeof err);
  ASSERT_NE(addr, nullptr) << err;
  EXPECT_EQ(len, 6u);
  EXPECT_EQ(std::memcmp(addr, "sorvat", 6), 0);
  sv_unmap(addr, len);
  sv_unmap(nullptr, 0);  // does nothing

  std::string empty = tmp_path("os_map_empty.bin");
  f = std::fopen(empty.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  struct Case {
    std::string path;
    const char *message;
  } cases[] = {
      {empty, "empty file"},
      {tmp_path("os_map_missing.bin"), "No such file or directory"},
  };
  for (const Case &c : cases) {
    len = 77;
    std::strcpy(err, "");
    EXPECT_EQ(sv_map_file(c.path.c_str(), &len, err, sizeof err), nullptr) << c.path;
    EXPECT_STREQ(err, c.message) << c.path;
    EXPECT_EQ(len, 77u) << c.path;
  }
  // A missing buffer is allowed.
  EXPECT_EQ(sv_map_file(empty.c_str(), &len, nullptr, 0), nullptr);
}

// A mapped model whose file is cut short, written in place or replaced by
// rename: reading the lost pages gives zeros instead of SIGBUS, and only the
// first two count as a change.
TEST(OsMapFile, TellsAFileChangedUnderItsMappingAndSurvivesItsTruncation) {
  const size_t page = (size_t)sysconf(_SC_PAGESIZE);
  const std::string bytes(3 * page, 'w');
  enum How { kTruncate, kWriteInPlace, kRenameOver };
  struct Case {
    const char *what;
    How how;
    int changed;
  } cases[] = {
      {"cut short", kTruncate, 1},
      {"written in place", kWriteInPlace, 1},
      {"replaced by rename", kRenameOver, 0},
  };
  for (const Case &c : cases) {
    std::string path = tmp_path("os_map_changed.bin");
    FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    char err[160] = "";
    size_t len = 0;
    auto *addr = static_cast<const volatile unsigned char *>(sv_map_file(path.c_str(), &len, err, sizeof err));
    ASSERT_NE(addr, nullptr) << err;
    EXPECT_EQ(sv_map_changed((const void *)addr), 0) << c.what;
    if (c.how == kTruncate) {
      ASSERT_EQ(truncate(path.c_str(), 0), 0);
      // A page past the new end: SIGBUS without the guard.
      EXPECT_EQ(addr[2 * page + 5], 0) << c.what;
    } else if (c.how == kWriteInPlace) {
      f = std::fopen(path.c_str(), "r+b");
      ASSERT_NE(f, nullptr);
      std::fputs("changed", f);
      std::fclose(f);
    } else {
      std::string next = tmp_path("os_map_changed.next");
      f = std::fopen(next.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      std::fputs("another model", f);
      std::fclose(f);
      ASSERT_EQ(std::rename(next.c_str(), path.c_str()), 0);
      EXPECT_EQ(addr[2 * page + 5], 'w') << c.what;
    }
    EXPECT_EQ(sv_map_changed((const void *)addr), c.changed) << c.what;
    sv_unmap((void *)addr, len);
  }
  // A fault outside every model mapping still ends the process.
  EXPECT_DEATH(
      {
        std::string path = tmp_path("os_map_unguarded.bin");
        FILE *g = std::fopen(path.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), g);
        std::fclose(g);
        int fd = open(path.c_str(), O_RDONLY);
        auto *raw = static_cast<const volatile unsigned char *>(mmap(nullptr, bytes.size(), PROT_READ, MAP_PRIVATE, fd, 0));
        char e[64];
        size_t n = 0;
        sv_unmap(sv_map_file(path.c_str(), &n, e, sizeof e), n);  // the guard is installed
        if (truncate(path.c_str(), 0) == 0) std::printf("%d", raw[2 * page]);
      },
      "");
}

TEST(OsCores, CountsArePositiveAndWithinTheAllowedProcessors) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  int allowed = CPU_COUNT(&set);
  int cores = sv_os_cores();
  EXPECT_GE(cores, 1);
  EXPECT_LE(cores, allowed);
  EXPECT_GE(sv_os_fast_cores(), 1);
  EXPECT_LE(sv_os_fast_cores(), cores);

  sv_os_test_set_fast_cores(3);
  EXPECT_EQ(sv_os_fast_cores(), 3);
  sv_os_test_set_fast_cores(0);
  EXPECT_LE(sv_os_fast_cores(), cores);
}

TEST(OsCores, FollowTheAffinityMask) {
  cpu_set_t saved, one;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  int first = 0;
  while (!CPU_ISSET(first, &saved)) first++;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  int cores = sv_os_cores();
  int fast = sv_os_fast_cores();
  sched_setaffinity(0, sizeof saved, &saved);
  EXPECT_EQ(cores, 1);
  EXPECT_EQ(fast, 1);
}

// A pool whose count the caller left open runs on the cores others leave
// free while at least half its participants (and 2) find one; when fewer are
// free, every participant shares a core anyway and all of them run.
TEST(OsLoad, ThreadsFollowTheFreeCoresUntilFewerThanHalfAreFree) {
  struct Case {
    double busy;
    int cores, most, want;
  } cases[] = {
      {0.0, 8, 8, 8},  {0.4, 8, 8, 8},  {0.6, 8, 8, 7},  {4.0, 8, 8, 4},    {3.6, 8, 8, 4},
      {4.6, 8, 8, 8},  {6.0, 8, 8, 8},  {8.0, 8, 8, 8},  {40.0, 8, 8, 8},   {0.0, 8, 4, 4},
      {5.0, 8, 4, 3},  {6.0, 8, 4, 2},  {7.0, 8, 4, 4},  {8.0, 2, 2, 2},    {0.0, 1, 1, 1},
      {2.0, 4, 4, 2},  {3.0, 4, 4, 4},  {0.0, 16, 16, 16}, {8.0, 16, 16, 8}, {11.0, 16, 16, 16},
      {2.0, 4, 3, 2},  {0.0, 4, 0, 1},
  };
  for (const Case &c : cases)
    EXPECT_EQ(sv_os_threads_for_busy(c.busy, c.cores, c.most), c.want)
        << c.busy << " of " << c.cores << " cores busy, at most " << c.most;

  // A new probe knows nothing yet: no one else counts as busy, and a second
  // look within 50 ms keeps that figure rather than dividing by no time.
  sv_os_load probe = {};
  EXPECT_EQ(sv_os_others_busy(&probe), 0.0);
  EXPECT_EQ(sv_os_others_busy(&probe), 0.0);
  EXPECT_GT(probe.at, 0.0);
}

TEST(OsCpuFeatures, FirstLackingFeatureAndHiding) {
  const char *dp_i8mm[] = {"asimddp", "i8mm", nullptr};
  const char *sve[] = {"sve", nullptr};
  const char *dp[] = {"asimddp", nullptr};
  const char *none[] = {nullptr};
  EXPECT_STREQ(sv_os_cpu_lacks(sve), "sve");
  EXPECT_EQ(sv_os_cpu_lacks(none), nullptr);
#if defined(__x86_64__)
  // The emulated NEON has the dot product and lacks the int8 matrix feature.
  EXPECT_STREQ(sv_os_cpu_lacks(dp_i8mm), "i8mm");
  EXPECT_EQ(sv_os_cpu_lacks(dp), nullptr);
#endif
  if (sv_os_cpu_lacks(dp) == nullptr) {
    sv_os_test_hide_features("sve,asimddp");
    EXPECT_STREQ(sv_os_cpu_lacks(dp), "asimddp");
    EXPECT_STREQ(sv_os_cpu_lacks(dp_i8mm), "asimddp");
    sv_os_test_hide_features(nullptr);
    EXPECT_EQ(sv_os_cpu_lacks(dp), nullptr);

    setenv("SORVAT_HIDE_CPU_FEATURES", "i8mm,asimddp", 1);
    EXPECT_STREQ(sv_os_cpu_lacks(dp), "asimddp");
    setenv("SORVAT_HIDE_CPU_FEATURES", "asimd", 1);  // whole names only
    EXPECT_EQ(sv_os_cpu_lacks(dp), nullptr);
    unsetenv("SORVAT_HIDE_CPU_FEATURES");
  }
}

TEST(OsClockAndBracket, ClockAdvancesAndJobsRunOnTheCaller) {
  double a = sv_os_now();
  usleep(2000);
  double b = sv_os_now();
  EXPECT_GT(b - a, 0.001);
  EXPECT_LT(b - a, 5.0);

  struct Seen {
    int thread = -1, threads = -1;
  } seen;
  sv_os_on_fast_cores(
      [](void *arg, int t, int n) {
        static_cast<Seen *>(arg)->thread = t;
        static_cast<Seen *>(arg)->threads = n;
      },
      &seen);
  EXPECT_EQ(seen.thread, 0);
  EXPECT_EQ(seen.threads, 1);

  sv_throttle t = sv_os_unthrottle();
  EXPECT_EQ(t.w[0], nullptr);
  sv_os_rethrottle(t);
}
