#include "core/pool.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "core/message.h"
#include "core/os.h"

namespace {

constexpr int kMaxThreads = 65535;  // the participant count lives in 16 bits
constexpr uint64_t kGenStep = 0x10000;
constexpr uint64_t kCountMask = 0xFFFF;

// How long a thread watches for work (a worker between runs) or for the
// others to finish (the caller of a run) before it sleeps. Runs come in quick
// succession, so a spinning worker takes the next one without touching the
// mutex; but on a shared computer a spinning thread holds a core that another
// process (or a preempted participant of the same run) could use, and the
// scheduler then ranks the whole pool as a processor hog. A bound in time
// rather than in steps keeps the window the same on every processor.
constexpr double kSpinSeconds = 100e-6;

using Clock = std::chrono::steady_clock;

// One step of a spin: the processor's spin-wait hint only. A system call per
// step costs more than the wait it fills, and a yield does not hand the core
// to another process's thread in any case.
inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  __asm__ __volatile__("yield");
#endif
}

// Spins until done() holds or the spin window has passed; true when done.
// The clock is read every 32 steps only.
template <class Done>
bool spin_until(Done done) {
  const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(kSpinSeconds));
  for (unsigned step = 1;; step++) {
    if (done()) return true;
    relax();
    if ((step & 31) == 0 && Clock::now() >= end) return done();
  }
}

}  // namespace

struct sv_pool {
  int threads = 1;  // written only by the owner (and before workers read it)
  std::atomic<int> active{1};

  // High 48 bits count runs, low 16 bits hold the running participant count.
  // The release store of a new word publishes job, arg and n below.
  std::atomic<uint64_t> gen{0};
  // The run. Indices are claimed from one word that carries the run's number
  // (high 32 bits) beside the next index (low 32 bits): a participant that
  // arrives after the run has ended, or after a new one began, cannot claim
  // an index that is not its run's. The run ends when every index has
  // returned (done = n), not when every participant has checked in, so a
  // participant that the system has not scheduled yet holds nobody up: the
  // ones that are running take its share.
  std::atomic<sv_pool_fn> job{nullptr};
  std::atomic<void *> arg{nullptr};
  std::atomic<int> n{0};
  std::atomic<uint64_t> claim{0};
  std::atomic<int> done{0};
  std::atomic<int> caller_asleep{0};  // the caller waits on `done` rather than spinning

  void (*side_fn)(void *) = nullptr;
  void *side_arg = nullptr;
  std::atomic<int> side{0};
  std::atomic<int> joiner_asleep{0};  // the owner waits on `side` in sv_pool_join rather than spinning

  std::atomic<int> stop{0};
  std::mutex mu;
  std::condition_variable run_cv;   // workers below active, waiting for a run
  std::condition_variable park_cv;  // workers at or above active
  int sleepers = 0;                 // under mu

  std::thread *handles = nullptr;
};

namespace {

// Claims indices of run `number` one at a time until none are left, so jobs of
// uneven cost balance themselves over the participants. The job, argument and
// count are read after the claim word shows the run and before the claim is
// made. The owner closes the old run's word before it writes the next run's
// fields (see sv_pool_run), and those are acquire loads: a participant that
// reads a newer run's field also sees the closed word, so its claim fails,
// and a successful claim proves the fields were its run's.
void take_indices(sv_pool *p, uint32_t number, int participant) {
  uint64_t c = p->claim.load(std::memory_order_acquire);
  for (;;) {
    if (static_cast<uint32_t>(c >> 32) != number) return;
    const int n = p->n.load(std::memory_order_acquire);
    const uint32_t i = static_cast<uint32_t>(c);
    if (i >= static_cast<uint32_t>(n)) return;
    sv_pool_fn job = p->job.load(std::memory_order_acquire);
    void *arg = p->arg.load(std::memory_order_acquire);
    if (!p->claim.compare_exchange_weak(c, c + 1, std::memory_order_acq_rel, std::memory_order_acquire)) continue;
    job(arg, static_cast<int>(i), participant);
    c = p->claim.load(std::memory_order_acquire);
    // The one that completes the run wakes its caller if it went to sleep.
    if (p->done.fetch_add(1, std::memory_order_seq_cst) + 1 == n &&
        p->caller_asleep.load(std::memory_order_seq_cst))
      p->done.notify_one();
  }
}

void worker_main(sv_pool *p, int i, int last) {
  sv_os_unthrottle();  // opened for the thread's whole life, never closed
  uint64_t seen = 0;
  // A new worker sleeps until its first run or side job instead of spinning:
  // workers spinning while the pool is still starting the others would take
  // the processors from the thread that starts them, and a pool of thousands
  // of threads would take minutes to start, or to fail when the system
  // refuses one.
  bool spin = false;
  for (;;) {
    uint64_t g = p->gen.load(std::memory_order_acquire);
    if (g == seen && spin) {
      spin_until([&] {
        if (i >= p->active.load(std::memory_order_relaxed)) return true;
        if (i == last && p->side.load(std::memory_order_acquire)) return true;
        g = p->gen.load(std::memory_order_acquire);
        return g != seen;
      });
    }
    if (g == seen && !(i == last && p->side.load(std::memory_order_acquire))) {
      // Every wake-up condition is checked under the mutex before waiting: the
      // owner changes them under the same mutex before it broadcasts.
      std::unique_lock<std::mutex> lk(p->mu);
      for (;;) {
        if (p->stop.load(std::memory_order_acquire)) break;
        if (i == last && p->side.load(std::memory_order_acquire)) break;
        bool below = i < p->active.load(std::memory_order_relaxed);
        g = p->gen.load(std::memory_order_acquire);
        if (below && g != seen) break;
        p->sleepers++;
        (below ? p->run_cv : p->park_cv).wait(lk);
        p->sleepers--;
      }
    }
    if (p->stop.load(std::memory_order_acquire)) return;
    if (i == last && p->side.load(std::memory_order_acquire)) {
      p->side_fn(p->side_arg);
      // Runs started while the side job was pending left this worker out;
      // marking the current word as seen skips them.
      seen = p->gen.load(std::memory_order_acquire);
      // Sequentially consistent with the owner's own pair in sv_pool_join:
      // either it sees the side job done, or this sees it asleep and wakes it.
      p->side.store(0, std::memory_order_seq_cst);
      if (p->joiner_asleep.load(std::memory_order_seq_cst)) p->side.notify_all();
      spin = true;
      continue;
    }
    if (g != seen && static_cast<uint64_t>(i) < (g & kCountMask)) {
      // The run's number is the generation's run count, as the caller set it.
      take_indices(p, static_cast<uint32_t>(g >> 16), i);
      spin = true;
    }
    seen = g;
  }
}

}  // namespace

extern "C" int sv_pool_clamp(int n) {
  if (n < 2) return 1;
  return n > kMaxThreads ? kMaxThreads : n;
}

namespace {
std::atomic<int> g_fail_thread{0};  // test hook: the worker whose start fails
}  // namespace

extern "C" sv_pool *sv_pool_new(int n) { return sv_pool_new_err(n, nullptr, 0); }

extern "C" sv_pool *sv_pool_new_err(int n, char *err, size_t err_size) {
  n = sv_pool_clamp(n);
  // A count the system can never grant fails at once: starting threads until
  // it refuses one can take minutes at such counts.
  const int most = n > 1 ? sv_os_thread_limit() : INT_MAX;
  if (n - 1 >= most) {
    sv_format_error(err, err_size, "could not start %d threads: the system allows at most %d", n, most);
    return nullptr;
  }
  sv_pool *p = new (std::nothrow) sv_pool;
  if (!p) {
    sv_format_error(err, err_size, "out of memory");
    return nullptr;
  }
  p->threads = n;
  p->active.store(n, std::memory_order_relaxed);
  p->handles = new (std::nothrow) std::thread[n];
  if (!p->handles) {
    delete p;
    sv_format_error(err, err_size, "out of memory");
    return nullptr;
  }
  for (int i = 1; i < n; i++) {
    int code = 0;
    try {
      if (i == g_fail_thread.load(std::memory_order_relaxed)) throw std::system_error(EAGAIN, std::generic_category());
      p->handles[i] = std::thread(worker_main, p, i, n - 1);
    } catch (const std::system_error &e) {
      code = e.code().value();
    } catch (...) {
      code = ENOMEM;
    }
    if (code) {
      // Keep the workers made so far countable, so that free stops and joins
      // exactly those.
      p->threads = i;
      sv_pool_free(p);
      sv_format_error(err, err_size, "could not start %d threads: %s (the system refused thread %d)", n,
                      std::strerror(code), i + 1);
      return nullptr;
    }
  }
  return p;
}

extern "C" void sv_pool_test_fail_thread(int i) { g_fail_thread.store(i > 0 ? i : 0, std::memory_order_relaxed); }

extern "C" void sv_pool_free(sv_pool *p) {
  if (!p) return;
  {
    std::lock_guard<std::mutex> lk(p->mu);
    p->stop.store(1, std::memory_order_seq_cst);
    // A new word takes spinning workers out of their spin; they then see stop.
    p->gen.fetch_add(kGenStep, std::memory_order_seq_cst);
    p->run_cv.notify_all();
    p->park_cv.notify_all();
  }
  for (int i = 1; i < p->threads; i++)
    if (p->handles[i].joinable()) p->handles[i].join();
  delete[] p->handles;
  delete p;
}

extern "C" int sv_pool_threads(const sv_pool *p) { return p ? p->threads : 1; }

extern "C" int sv_pool_active(const sv_pool *p) {
  return p ? p->active.load(std::memory_order_relaxed) : 1;
}

extern "C" void sv_pool_set_active(sv_pool *p, int n) {
  if (!p) return;
  n = n <= 0 ? 1 : (n < p->threads ? n : p->threads);
  std::lock_guard<std::mutex> lk(p->mu);
  int old = p->active.load(std::memory_order_relaxed);
  p->active.store(n, std::memory_order_relaxed);
  if (n > old) p->park_cv.notify_all();
}

extern "C" void sv_pool_run(sv_pool *p, sv_pool_fn job, void *arg, int n) {
  int parts = p ? p->active.load(std::memory_order_relaxed) : 1;
  if (p && parts == p->threads && p->side.load(std::memory_order_acquire))
    parts = p->threads - 1;  // the last worker is busy with the side job
  if (n < 2 || parts == 1) {
    for (int i = 0; i < n; i++) job(arg, i, 0);
    return;
  }
  // Close the last run's claim word before its fields change (see
  // take_indices); a closed word claims nothing (its index is past any count).
  const uint64_t next_word = ((p->gen.load(std::memory_order_relaxed) & ~kCountMask) + kGenStep) |
                             static_cast<uint64_t>(parts);
  const uint32_t number = static_cast<uint32_t>(next_word >> 16);
  p->claim.store((static_cast<uint64_t>(number) << 32) | 0xFFFFFFFFu, std::memory_order_seq_cst);
  p->job.store(job, std::memory_order_release);
  p->arg.store(arg, std::memory_order_release);
  p->n.store(n, std::memory_order_release);
  p->done.store(0, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lk(p->mu);
    // The claim word opens the run for workers; the generation word wakes them.
    p->claim.store(static_cast<uint64_t>(number) << 32, std::memory_order_release);
    p->gen.store(next_word, std::memory_order_release);
    p->run_cv.notify_all();
  }
  take_indices(p, number, 0);
  // Wait for the indices others claimed: spin for a moment (they usually end
  // within it), then sleep until the last one returns, so that a participant
  // the system preempted gets this core back instead of watching it spin.
  auto finished = [&] { return p->done.load(std::memory_order_acquire) >= n; };
  if (!spin_until(finished)) {
    p->caller_asleep.store(1, std::memory_order_seq_cst);
    for (int d = p->done.load(std::memory_order_seq_cst); d < n; d = p->done.load(std::memory_order_seq_cst))
      p->done.wait(d, std::memory_order_seq_cst);
    p->caller_asleep.store(0, std::memory_order_relaxed);
  }
}

namespace {

struct Parts {
  const sv_pool_part *parts;
  int count;
};

int count_of(const sv_pool_part &part) { return part.n > 0 ? part.n : 0; }

void parts_job(void *arg, int index, int participant) {
  const Parts *p = static_cast<const Parts *>(arg);
  int i = 0;
  while (index >= count_of(p->parts[i])) index -= count_of(p->parts[i++]);
  p->parts[i].job(p->parts[i].arg, index, participant);
}

}  // namespace

extern "C" void sv_pool_run_parts(sv_pool *p, const sv_pool_part *parts, int count) {
  int total = 0;
  for (int i = 0; i < count; i++) total += count_of(parts[i]);
  Parts all{parts, count};
  sv_pool_run(p, parts_job, &all, total);
}

extern "C" void sv_pool_aside(sv_pool *p, void (*fn)(void *), void *arg) {
  if (!p) {
    // Runs are done on the caller without a pool; so is a side job, rather
    // than being lost for want of a place to keep it.
    if (fn) fn(arg);
    return;
  }
  p->side_fn = fn;
  p->side_arg = arg;
  if (p->threads == 1) return;
  std::lock_guard<std::mutex> lk(p->mu);
  p->side.store(1, std::memory_order_seq_cst);
  p->run_cv.notify_all();
  p->park_cv.notify_all();
}

extern "C" void sv_pool_join(sv_pool *p) {
  if (!p) return;
  if (p->threads == 1) {
    void (*fn)(void *) = p->side_fn;
    p->side_fn = nullptr;
    if (fn) fn(p->side_arg);
    return;
  }
  // As a run's caller waits: spin for a moment (a short side job ends within
  // it), then sleep until the worker marks it done. A side job is a whole
  // stage (a span's decoding beside the next encoding), and yielding in a
  // loop for all of it would keep a core busy that the side job's own
  // thread, or another process, could use.
  auto finished = [&] { return p->side.load(std::memory_order_acquire) == 0; };
  if (spin_until(finished)) return;
  p->joiner_asleep.store(1, std::memory_order_seq_cst);
  while (p->side.load(std::memory_order_seq_cst) != 0) p->side.wait(1, std::memory_order_seq_cst);
  p->joiner_asleep.store(0, std::memory_order_relaxed);
}

extern "C" int sv_pool_test_sleepers(sv_pool *p) {
  std::lock_guard<std::mutex> lk(p->mu);
  return p->sleepers;
}

struct sv_lock {
  pthread_mutex_t mu;
};

extern "C" sv_lock *sv_lock_new(void) {
  sv_lock *l = static_cast<sv_lock *>(std::malloc(sizeof(sv_lock)));
  if (!l) return nullptr;
  if (pthread_mutex_init(&l->mu, nullptr) != 0) {
    std::free(l);
    return nullptr;
  }
  return l;
}

extern "C" void sv_lock_take(sv_lock *l) { pthread_mutex_lock(&l->mu); }
extern "C" void sv_lock_give(sv_lock *l) { pthread_mutex_unlock(&l->mu); }

extern "C" void sv_lock_free(sv_lock *l) {
  if (!l) return;
  pthread_mutex_destroy(&l->mu);
  std::free(l);
}
