#include <gtest/gtest.h>
#include <sched.h>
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
