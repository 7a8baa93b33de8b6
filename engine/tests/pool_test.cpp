#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <ctime>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "core/pool.h"

namespace {

using Clock = std::chrono::steady_clock;

// Every index's run count, and which participants ran anything.
struct Tally {
  explicit Tally(int n) : count(n > 0 ? n : 0) {}
  std::vector<std::atomic<int>> count;
  std::atomic<uint64_t> participants{0};
  std::atomic<int> bad_participant{0};
  std::atomic<int> spin{0};
  int limit = 64;
};

void tally_job(void *arg, int index, int participant) {
  auto *t = static_cast<Tally *>(arg);
  t->count[index].fetch_add(1);
  if (participant < 0 || participant >= t->limit) t->bad_participant.fetch_add(1);
  else t->participants.fetch_or(uint64_t{1} << participant);
  // A little work, so that workers have a chance to claim indices.
  for (int i = 0; i < 200; i++) t->spin.fetch_add(1, std::memory_order_relaxed);
}

// Each index blocks until `need` distinct participants hold an index at the
// same time: a run of `need` indices finishes without a timeout only if that
// many participants really take part.
struct Gate {
  int need = 0;
  std::atomic<uint64_t> seen{0};
  std::atomic<int> timeouts{0};
};

void gate_job(void *arg, int, int participant) {
  auto *g = static_cast<Gate *>(arg);
  g->seen.fetch_or(uint64_t{1} << participant);
  auto deadline = Clock::now() + std::chrono::seconds(20);
  while (__builtin_popcountll(g->seen.load()) < g->need) {
    if (Clock::now() > deadline) {
      g->timeouts.fetch_add(1);
      return;
    }
    std::this_thread::yield();
  }
}

uint64_t run_gate(sv_pool *pool, int need) {
  Gate g;
  g.need = need;
  sv_pool_run(pool, gate_job, &g, need);
  EXPECT_EQ(g.timeouts.load(), 0) << need << " participants never met";
  return g.seen.load();
}

double cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// Waits (bounded) until `want` workers sleep on a condition.
bool wait_for_sleepers(sv_pool *pool, int want) {
  auto deadline = Clock::now() + std::chrono::seconds(60);
  while (sv_pool_test_sleepers(pool) != want) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace

TEST(Pool, ClampsParticipantCounts) {
  // The upper clamp is checked on the function sv_pool_new uses rather than by
  // starting 65,534 real threads.
  const int cases[][2] = {{INT_MIN, 1}, {-5, 1}, {0, 1}, {1, 1}, {2, 2}, {8, 8},
                          {65535, 65535}, {65536, 65535}, {70000, 65535}, {INT_MAX, 65535}};
  for (auto &c : cases) EXPECT_EQ(sv_pool_clamp(c[0]), c[1]) << "request " << c[0];

  for (int n : {0, -5, 1}) {
    sv_pool *p = sv_pool_new(n);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(sv_pool_threads(p), 1) << "request " << n;
    EXPECT_EQ(sv_pool_active(p), 1);
    sv_pool_free(p);
  }

  sv_pool *p = sv_pool_new(5);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(sv_pool_threads(p), 5);
  EXPECT_EQ(sv_pool_active(p), 5);
  const int active[][2] = {{3, 3}, {0, 1}, {-7, 1}, {9, 5}, {5, 5}, {1, 1}};
  for (auto &c : active) {
    sv_pool_set_active(p, c[0]);
    EXPECT_EQ(sv_pool_active(p), c[1]) << "set_active " << c[0];
  }
  sv_pool_free(p);
  sv_pool_free(nullptr);
}

TEST(Pool, RunsEveryIndexExactlyOnce) {
  for (int threads : {1, 2, 3, 8}) {
    sv_pool *p = sv_pool_new(threads);
    ASSERT_NE(p, nullptr);
    for (int n : {-3, 0, 1, 2, 7, 1000}) {
      Tally t(n);
      t.limit = threads;
      sv_pool_run(p, tally_job, &t, n);
      for (int i = 0; i < n; i++)
        ASSERT_EQ(t.count[i].load(), 1) << threads << " threads, n " << n << ", index " << i;
      EXPECT_EQ(t.bad_participant.load(), 0) << threads << " threads, n " << n;
    }
    sv_pool_free(p);
  }
}

// Lists sharing one run: every index of every list reaches its own job once,
// numbered from 0 within its list; empty and negative counts hold none.
TEST(Pool, PartsRunEveryIndexOfEveryListOnce) {
  for (int threads : {1, 3, 8}) {
    sv_pool *p = sv_pool_new(threads);
    ASSERT_NE(p, nullptr);
    const int counts[] = {5, 0, 1, -4, 300, 2};
    std::vector<std::unique_ptr<Tally>> tallies;
    std::vector<sv_pool_part> parts;
    for (int n : counts) {
      tallies.push_back(std::make_unique<Tally>(n));
      tallies.back()->limit = threads;
      parts.push_back({tally_job, tallies.back().get(), n});
    }
    sv_pool_run_parts(p, parts.data(), (int)parts.size());
    for (size_t l = 0; l < parts.size(); l++) {
      for (int i = 0; i < counts[l]; i++)
        ASSERT_EQ(tallies[l]->count[i].load(), 1) << threads << " threads, list " << l << ", index " << i;
      EXPECT_EQ(tallies[l]->bad_participant.load(), 0);
    }
    sv_pool_run_parts(p, parts.data(), 0);  // no lists: nothing runs
    sv_pool_free(p);
  }
}

TEST(Pool, SmallRunsAndOneParticipantStayOnTheCaller) {
  struct Rec {
    std::thread::id caller = std::this_thread::get_id();
    std::vector<int> order;
    int foreign = 0;
  };
  auto job = [](void *arg, int index, int participant) {
    auto *r = static_cast<Rec *>(arg);
    if (participant != 0 || std::this_thread::get_id() != r->caller) r->foreign++;
    r->order.push_back(index);
  };

  sv_pool *big = sv_pool_new(8);
  ASSERT_NE(big, nullptr);
  Rec one;
  sv_pool_run(big, job, &one, 1);
  EXPECT_EQ(one.foreign, 0);
  EXPECT_EQ(one.order, std::vector<int>({0}));

  // One active participant: everything on the caller, in index order.
  sv_pool_set_active(big, 1);
  Rec many;
  sv_pool_run(big, job, &many, 50);
  EXPECT_EQ(many.foreign, 0);
  ASSERT_EQ(many.order.size(), 50u);
  for (int i = 0; i < 50; i++) EXPECT_EQ(many.order[i], i);
  sv_pool_free(big);

  sv_pool *single = sv_pool_new(1);
  ASSERT_NE(single, nullptr);
  Rec solo;
  sv_pool_run(single, job, &solo, 20);
  EXPECT_EQ(solo.foreign, 0);
  EXPECT_EQ(solo.order.size(), 20u);
  sv_pool_free(single);
}

TEST(Pool, ActiveCountLimitsParticipantsAndRaisingItWakesParkedWorkers) {
  sv_pool *p = sv_pool_new(8);
  ASSERT_NE(p, nullptr);
  sv_pool_set_active(p, 2);
  for (int round = 0; round < 20; round++) {
    Tally t(300);
    sv_pool_run(p, tally_job, &t, 300);
    EXPECT_EQ(t.participants.load() & ~uint64_t{3}, 0u) << "round " << round;
  }
  EXPECT_EQ(run_gate(p, 2), 3u);

  // Let the six outside the count park, then bring them all back.
  ASSERT_TRUE(wait_for_sleepers(p, 7));
  sv_pool_set_active(p, 8);
  EXPECT_EQ(run_gate(p, 8), 0xFFu);

  sv_pool_set_active(p, 3);
  EXPECT_EQ(run_gate(p, 3), 7u);
  sv_pool_free(p);
}

TEST(Pool, SideJobOnAOneThreadPoolRunsOnceAtJoin) {
  sv_pool *p = sv_pool_new(1);
  ASSERT_NE(p, nullptr);
  int calls = 0;
  sv_pool_aside(p, [](void *arg) { ++*static_cast<int *>(arg); }, &calls);
  Tally t(10);
  sv_pool_run(p, tally_job, &t, 10);
  EXPECT_EQ(calls, 0);
  sv_pool_join(p);
  EXPECT_EQ(calls, 1);
  sv_pool_join(p);
  EXPECT_EQ(calls, 1);
  sv_pool_free(p);

  // Without a pool there is nowhere to keep it: it runs at once, on the caller.
  calls = 0;
  sv_pool_aside(nullptr, [](void *arg) { ++*static_cast<int *>(arg); }, &calls);
  EXPECT_EQ(calls, 1);
  sv_pool_join(nullptr);
  EXPECT_EQ(calls, 1);
}

TEST(Pool, SideJobBorrowsTheLastWorkerUntilItEnds) {
  struct Side {
    std::atomic<int> release{0};
    std::atomic<int> started{0};
    std::thread::id where;
    int result = 0;  // plain: read by the owner only after join
  } side;
  auto side_fn = [](void *arg) {
    auto *s = static_cast<Side *>(arg);
    s->where = std::this_thread::get_id();
    s->started.store(1);
    while (!s->release.load()) std::this_thread::yield();
    s->result = 42;
  };

  sv_pool *p = sv_pool_new(4);
  ASSERT_NE(p, nullptr);
  sv_pool_aside(p, side_fn, &side);
  // Runs while the side job is pending use participants 0 to 2 only.
  EXPECT_EQ(run_gate(p, 3), 7u);
  for (int round = 0; round < 10; round++) {
    Tally t(200);
    sv_pool_run(p, tally_job, &t, 200);
    EXPECT_EQ(t.participants.load() & ~uint64_t{7}, 0u) << "round " << round;
  }
  side.release.store(1);
  sv_pool_join(p);
  EXPECT_EQ(side.started.load(), 1);
  EXPECT_NE(side.where, std::this_thread::get_id());
  EXPECT_EQ(side.result, 42);
  // The last worker is back.
  EXPECT_EQ(run_gate(p, 4), 15u);

  // A side job also reaches the last worker while it is parked.
  sv_pool_set_active(p, 2);
  ASSERT_TRUE(wait_for_sleepers(p, 3));
  side.release.store(1);
  side.result = 0;
  sv_pool_aside(p, side_fn, &side);
  sv_pool_join(p);
  EXPECT_EQ(side.result, 42);
  sv_pool_free(p);
}

// Idle workers spin for a while after each run and then sleep; once asleep the
// pool must cost no processor time, and freeing it must wake and end them.
TEST(Pool, IdlePoolSleepsAtNoCostAndFreesWhileAsleep) {
  sv_pool *p = sv_pool_new(8);
  ASSERT_NE(p, nullptr);
  sv_pool_set_active(p, 5);
  Tally t(500);
  sv_pool_run(p, tally_job, &t, 500);
  ASSERT_TRUE(wait_for_sleepers(p, 7)) << "workers kept spinning";

  // The best of a few windows, so that a stray scheduler hiccup cannot fail
  // it; a single spinning worker would burn nearly the whole window.
  double best = 1e9;
  for (int w = 0; w < 5 && best > 0.02; w++) {
    double c0 = cpu_seconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    best = std::min(best, cpu_seconds() - c0);
  }
  EXPECT_LT(best, 0.02) << "an idle pool used " << best << " s of CPU in 0.2 s";
  EXPECT_EQ(sv_pool_test_sleepers(p), 7);
  sv_pool_free(p);  // returns only once every worker has ended
}

// A caller whose own indices are done waits for the others without holding
// a core: on a computer whose cores are all busy, a spinning caller takes the
// processor time that the participant it waits for may need.
struct LongJob {
  std::atomic<int> worker_started{0};
};

// The caller's index waits (sleeping) until a worker holds the other one,
// which then takes 0.3 s.
void long_job(void *arg, int, int participant) {
  auto *j = static_cast<LongJob *>(arg);
  if (participant != 0) {
    j->worker_started.store(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return;
  }
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!j->worker_started.load() && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(Pool, WaitingForAWorkersLongJobCostsNoProcessorTime) {
  for (int threads : {2, 8}) {
    sv_pool *p = sv_pool_new(threads);
    ASSERT_NE(p, nullptr);
    // The best of a few tries, so that a stray scheduler hiccup cannot fail
    // it; a caller spinning through the wait burns most of 0.3 s.
    double best = 1e9;
    for (int attempt = 0; attempt < 3 && best > 0.1; attempt++) {
      LongJob j;
      double c0 = cpu_seconds();
      sv_pool_run(p, long_job, &j, 2);
      best = std::min(best, cpu_seconds() - c0);
      ASSERT_EQ(j.worker_started.load(), 1) << "no worker took an index";
    }
    EXPECT_LT(best, 0.1) << threads << " threads: waiting for a worker's 0.3 s job used " << best << " s of CPU";
    sv_pool_free(p);
  }
}

// Threads of this process right now, from the kernel's own count.
int process_threads() {
  FILE *f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  int n = -1;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "Threads: %d", &n) == 1) break;
  std::fclose(f);
  return n;
}

// The count once it has settled on `want`, or whatever it is after two
// seconds. A joined thread can still be counted for a moment: the kernel
// wakes the joiner as the thread lets go of its memory, before it leaves the
// process's thread list, and on a loaded machine that gap is visible.
int process_threads_settling_on(int want) {
  int n = process_threads();
  for (int i = 0; i < 200 && n != want; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    n = process_threads();
  }
  return n;
}

// A thread the system refuses fails the pool with the reason, after the
// workers already started have been stopped and joined; a new worker sleeps
// until its first run instead of spinning while the others start.
TEST(Pool, RefusedThreadFailsThePoolWithTheReasonAndLeavesNoThread) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer starts a thread of its own with the program's first one
  // and keeps it: have it running before the count is taken.
  std::thread([] {}).join();
#endif
  const int before = process_threads();
  struct Case {
    int n, fail_at;
    const char *want;
  } cases[] = {
      {16, 5, "could not start 16 threads: Resource temporarily unavailable (the system refused thread 6)"},
      {3, 1, "could not start 3 threads: Resource temporarily unavailable (the system refused thread 2)"},
      {40, 39, "could not start 40 threads: Resource temporarily unavailable (the system refused thread 40)"},
  };
  for (const Case &c : cases) {
    sv_pool_test_fail_thread(c.fail_at);
    char err[160] = "";
    EXPECT_EQ(sv_pool_new_err(c.n, err, sizeof err), nullptr) << c.n;
    EXPECT_STREQ(err, c.want);
    EXPECT_EQ(sv_pool_new(c.n), nullptr) << c.n;
    EXPECT_EQ(process_threads_settling_on(before), before) << c.n << ": workers left running";
  }
  sv_pool_test_fail_thread(0);
  sv_pool *p = sv_pool_new(16);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(process_threads_settling_on(before + 15), before + 15);
  ASSERT_TRUE(wait_for_sleepers(p, 15)) << "a new pool's workers sleep until the first run";
  Tally t(300);
  sv_pool_run(p, tally_job, &t, 300);
  for (int i = 0; i < 300; i++) ASSERT_EQ(t.count[i].load(), 1) << i;
  sv_pool_free(p);
}

// The same with a real refusal: a child process under a small process limit
// (as an unprivileged user, since the limit does not bind root) asks for more
// threads than it may have. A count above the limit fails before any thread
// starts.
TEST(Pool, ThreadLimitOfTheSystemFailsThePoolWithTheReason) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "fork from a threaded process under ThreadSanitizer";
#endif
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    const struct rlimit lim = {24, 24};
    if (setrlimit(RLIMIT_NPROC, &lim) != 0) _exit(3);
    // 200 is refused before any thread starts; 24 passes that check and meets
    // the limit part way, as the threads of a first pool count too.
    sv_pool *first = sv_pool_new(8);
    if (!first) _exit(3);
    int made = 0;
    for (int n : {200, 24}) {
      char err[160] = "";
      sv_pool *p = sv_pool_new_err(n, err, sizeof err);
      made += p != nullptr;
      if (write(fds[1], err, std::strlen(err)) < 0 || write(fds[1], "\n", 1) < 0) _exit(3);
    }
    sv_pool_free(first);
    _exit(made ? 1 : 0);
  }
  close(fds[1]);
  std::string said;
  char buf[160];
  ssize_t got;
  while ((got = read(fds[0], buf, sizeof buf)) > 0) said.append(buf, (size_t)got);
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "cannot lower the process limit here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a pool was made past the limit";
  const size_t line = said.find('\n');
  EXPECT_EQ(said.substr(0, line), "could not start 200 threads: the system allows at most 24");
  EXPECT_EQ(said.compare(line + 1, 74, "could not start 24 threads: Resource temporarily unavailable (the system r"), 0)
      << said;
}

TEST(Lock, ExcludesOtherThreads) {
  sv_lock *l = sv_lock_new();
  ASSERT_NE(l, nullptr);
  long counter = 0;  // plain: only touched under the lock
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++)
    ts.emplace_back([&] {
      for (int i = 0; i < 20000; i++) {
        sv_lock_take(l);
        counter++;
        sv_lock_give(l);
      }
    });
  for (auto &t : ts) t.join();
  EXPECT_EQ(counter, 80000);
  sv_lock_free(l);
  sv_lock_free(nullptr);
}

namespace {

struct StressRun {
  int out[64];
};

void stress_job(void *arg, int index, int) {
  static_cast<StressRun *>(arg)->out[index] += index + 1;  // plain, disjoint writes
}

struct StressSide {
  long sum = 0;  // plain: published to the owner by join
  int calls = 0;
};

void stress_side(void *arg) {
  auto *s = static_cast<StressSide *>(arg);
  for (int i = 0; i < 2000; i++) s->sum += i;
  s->calls++;
}

// One owner driving one pool through many short runs, active-count changes
// and side jobs; the results are checked after every run.
void stress_owner(int threads, unsigned seed, int iterations, int *failures) {
  sv_pool *p = sv_pool_new(threads);
  if (!p) {
    ++*failures;
    return;
  }
  std::mt19937 rng(seed);
  StressRun run{};
  StressSide side;
  int asides = 0;
  bool pending = false;
  for (int it = 0; it < iterations; it++) {
    if (it % 7 == 3) sv_pool_set_active(p, static_cast<int>(rng() % (threads + 3)) - 1);
    if (it % 40 == 5 && !pending) {
      sv_pool_aside(p, stress_side, &side);
      pending = true;
      asides++;
    }
    if (it % 40 == 25 && pending) {
      sv_pool_join(p);
      pending = false;
      if (side.calls != asides) ++*failures;
    }
    int n = static_cast<int>(rng() % 65);
    for (int i = 0; i < 64; i++) run.out[i] = 0;
    sv_pool_run(p, stress_job, &run, n);
    for (int i = 0; i < 64; i++)
      if (run.out[i] != (i < n ? i + 1 : 0)) ++*failures;
  }
  if (pending) sv_pool_join(p);
  if (side.calls != asides || side.sum != asides * (1999L * 2000 / 2)) ++*failures;
  sv_pool_free(p);
}

}  // namespace

TEST(PoolStress, ManyShortRunsActiveChangesAndSideJobsOnSeveralPools) {
  const int owners[][2] = {{8, 1}, {3, 2}, {2, 3}, {1, 4}};
  int failures[4] = {};
  std::vector<std::thread> ts;
  for (int o = 0; o < 4; o++)
    ts.emplace_back(stress_owner, owners[o][0], owners[o][1], 10000, &failures[o]);
  for (auto &t : ts) t.join();
  for (int o = 0; o < 4; o++) EXPECT_EQ(failures[o], 0) << owners[o][0] << "-thread pool";
}
