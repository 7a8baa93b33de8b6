// The operating-system layer on Linux: POSIX files and mappings, core counts
// from /sys, the raw monotonic clock and processor features from the
// auxiliary vector (arm64) or the NEON emulation's fixed set (x86-64).
#include "core/os.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <signal.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#if defined(__aarch64__)
#include <sys/auxv.h>  // getauxval and the HWCAP bits
#endif

#include "core/message.h"

extern "C" FILE *sv_os_fopen(const char *path, const char *mode) { return std::fopen(path, mode); }

// ---- Model mappings that survive their file changing --------------------
//
// A model is mapped, not read, so a file truncated under the mapping (a copy
// written over it in place, `truncate`) turns every later read of a page past
// the new end into SIGBUS, and a file rewritten in place changes the weights
// under a running recognizer. Each mapping keeps its descriptor and what the
// file looked like when it was mapped; a SIGBUS inside a mapping puts
// anonymous zero pages in its place (the run goes on with nonsense and is
// failed by whoever asks sv_map_changed), and any other SIGBUS goes to the
// handler that was there before. Replacing the file by rename leaves the
// mapped file itself untouched, so it is never a change.

namespace {

struct MapGuard {
  std::atomic<uintptr_t> base{0};
  std::atomic<size_t> len{0};
  std::atomic<int> lost{0};  // the handler replaced the pages
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime = {};
};

// Few models are mapped at once (a recognizer, a diarizer, a test's handful);
// a mapping beyond the table still works, unguarded.
constexpr int kMapGuards = 64;
MapGuard g_guards[kMapGuards];
std::mutex g_guards_mutex;
struct sigaction g_previous_bus;
std::once_flag g_bus_once;

void chain_bus(int sig, siginfo_t *info, void *context) {
  const struct sigaction &prev = g_previous_bus;
  if ((prev.sa_flags & SA_SIGINFO) && prev.sa_sigaction) {
    prev.sa_sigaction(sig, info, context);
    return;
  }
  if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN) {
    prev.sa_handler(sig);
    return;
  }
  // The default action: returning re-runs the faulting access, which now
  // ends the process as it would have without us.
  signal(SIGBUS, SIG_DFL);
}

void on_bus(int sig, siginfo_t *info, void *context) {
  const int saved = errno;
  const uintptr_t at = reinterpret_cast<uintptr_t>(info ? info->si_addr : nullptr);
  for (MapGuard &g : g_guards) {
    const uintptr_t base = g.base.load(std::memory_order_acquire);
    const size_t len = g.len.load(std::memory_order_acquire);
    if (!base || at < base || at - base >= len) continue;
    void *r = mmap(reinterpret_cast<void *>(base), len, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
                   -1, 0);
    if (r != MAP_FAILED) {
      g.lost.store(1, std::memory_order_release);
      errno = saved;
      return;
    }
    break;
  }
  errno = saved;
  chain_bus(sig, info, context);
}

void install_bus_handler() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = on_bus;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGBUS, &sa, &g_previous_bus);
}

void guard_mapping(void *addr, size_t len, int fd, const struct stat &st) {
  std::call_once(g_bus_once, install_bus_handler);
  std::lock_guard<std::mutex> lock(g_guards_mutex);
  for (MapGuard &g : g_guards) {
    if (g.base.load(std::memory_order_relaxed)) continue;
    g.fd = fd;
    g.dev = st.st_dev;
    g.ino = st.st_ino;
    g.size = st.st_size;
    g.mtime = st.st_mtim;
    g.lost.store(0, std::memory_order_relaxed);
    g.len.store(len, std::memory_order_release);
    g.base.store(reinterpret_cast<uintptr_t>(addr), std::memory_order_release);
    return;
  }
  close(fd);
}

}  // namespace

extern "C" void *sv_map_file(const char *path, size_t *out_len, char *err, size_t err_size) {
  // Non-blocking, so a FIFO named as a model is refused at once instead of
  // waiting for a writer.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    sv_format_error(err, err_size, "%s", std::strerror(errno));
    return nullptr;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    sv_format_error(err, err_size, "cannot tell its size");
    return nullptr;
  }
  if (st.st_size <= 0) {
    close(fd);
    sv_format_error(err, err_size, "empty file");
    return nullptr;
  }
  size_t len = (size_t)st.st_size;
  void *addr = mmap(nullptr, len, PROT_READ, MAP_PRIVATE, fd, 0);
  int map_errno = errno;
  if (addr == MAP_FAILED) {
    close(fd);
    sv_format_error(err, err_size, "mmap: %s", std::strerror(map_errno));
    return nullptr;
  }
  // The descriptor stays with the guard, to tell a change of this very file.
  guard_mapping(addr, len, fd, st);
  if (out_len) *out_len = len;
  return addr;
}

extern "C" void sv_unmap(void *addr, size_t len) {
  if (!addr) return;
  {
    std::lock_guard<std::mutex> lock(g_guards_mutex);
    for (MapGuard &g : g_guards) {
      if (g.base.load(std::memory_order_relaxed) != reinterpret_cast<uintptr_t>(addr)) continue;
      g.base.store(0, std::memory_order_release);
      g.len.store(0, std::memory_order_release);
      close(g.fd);
      g.fd = -1;
      break;
    }
  }
  munmap(addr, len);
}

extern "C" int sv_map_changed(const void *addr) {
  if (!addr) return 0;
  std::lock_guard<std::mutex> lock(g_guards_mutex);
  for (MapGuard &g : g_guards) {
    if (g.base.load(std::memory_order_relaxed) != reinterpret_cast<uintptr_t>(addr)) continue;
    if (g.lost.load(std::memory_order_acquire)) return 1;
    struct stat st;
    if (fstat(g.fd, &st) != 0) return 1;
    return st.st_dev != g.dev || st.st_ino != g.ino || st.st_size != g.size ||
           st.st_mtim.tv_sec != g.mtime.tv_sec || st.st_mtim.tv_nsec != g.mtime.tv_nsec;
  }
  return 0;
}

namespace {

// Everything below is reached from C entries (sv_asr_new asks for the core
// counts), so nothing here allocates or can throw: fixed buffers, the
// kernel's cpu numbers as bits, and a plain mutex.

// Reads a small text file into buf (NUL-terminated, cut at size - 1 bytes).
bool read_text(const char *path, char *buf, size_t size) {
  FILE *f = std::fopen(path, "re");
  if (!f) return false;
  size_t got = std::fread(buf, 1, size - 1, f);
  buf[got] = '\0';
  std::fclose(f);
  return true;
}

bool read_long(const char *path, long &value) {
  char text[64];
  if (!read_text(path, text, sizeof text)) return false;
  char *end = nullptr;
  errno = 0;
  value = std::strtol(text, &end, 10);
  return errno == 0 && end != text;
}

// Parses a kernel cpu list such as "0-3,8,10-11" into set; numbers past the
// set's size are left out.
void parse_cpu_list(const char *text, cpu_set_t &set) {
  CPU_ZERO(&set);
  const char *p = text;
  while (*p) {
    char *end;
    long a = std::strtol(p, &end, 10);
    if (end == p) break;
    long b = a;
    p = end;
    if (*p == '-') {
      b = std::strtol(p + 1, &end, 10);
      if (end == p + 1) break;
      p = end;
    }
    for (long c = a < 0 ? 0 : a; c <= b && c < CPU_SETSIZE; c++) CPU_SET((int)c, &set);
    if (*p == ',') p++;
    else break;
  }
}

struct CpuInfo {
  int cpu;
  long package;
  long core;
  long capacity;  // -1 when the kernel reports none
};

// The processors this thread may run on that report a topology, at most
// CPU_SETSIZE of them; returns how many were written.
int cpu_topology(CpuInfo *out) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  int n = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
    if (!CPU_ISSET(cpu, &set)) continue;
    char path[96];
    CpuInfo info{cpu, 0, 0, -1};
    std::snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu%d/topology/physical_package_id", cpu);
    if (!read_long(path, info.package)) continue;
    std::snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu%d/topology/core_id", cpu);
    if (!read_long(path, info.core)) continue;
    std::snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu%d/cpu_capacity", cpu);
    if (!read_long(path, info.capacity)) info.capacity = -1;
    out[n++] = info;
  }
  return n;
}

// Distinct (package, core) pairs among the cpus that keep(c) accepts.
template <typename Keep>
int distinct_cores(const CpuInfo *cpus, int n, Keep keep) {
  int count = 0;
  for (int i = 0; i < n; i++) {
    if (!keep(cpus[i])) continue;
    bool seen = false;
    for (int j = 0; j < i && !seen; j++)
      seen = keep(cpus[j]) && cpus[j].package == cpus[i].package && cpus[j].core == cpus[i].core;
    if (!seen) count++;
  }
  return count;
}

int online_processors() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? (int)n : 1;
}

pthread_mutex_t g_test_mutex = PTHREAD_MUTEX_INITIALIZER;
char g_hidden_features[256];  // comma-separated, from sv_os_test_hide_features
int g_fast_cores_override = 0;

struct TestLock {
  TestLock() { pthread_mutex_lock(&g_test_mutex); }
  ~TestLock() { pthread_mutex_unlock(&g_test_mutex); }
};

bool listed(const char *list, const char *name) {
  if (!list) return false;
  size_t len = std::strlen(name);
  const char *p = list;
  while (*p) {
    const char *end = std::strchr(p, ',');
    size_t n = end ? (size_t)(end - p) : std::strlen(p);
    if (n == len && std::strncmp(p, name, len) == 0) return true;
    if (!end) break;
    p = end + 1;
  }
  return false;
}

bool hidden(const char *name) {
  // The variable is read on every call so that a test process started with it
  // sees the machine without the feature from its first kernel choice.
  if (listed(std::getenv("SORVAT_HIDE_CPU_FEATURES"), name)) return true;
  TestLock lock;
  return listed(g_hidden_features, name);
}

bool has_feature(const char *name) {
#if defined(__aarch64__)
#ifdef HWCAP_ASIMDDP
  if (std::strcmp(name, "asimddp") == 0) return (getauxval(AT_HWCAP) & HWCAP_ASIMDDP) != 0;
#endif
#ifdef HWCAP2_I8MM
  if (std::strcmp(name, "i8mm") == 0) return (getauxval(AT_HWCAP2) & HWCAP2_I8MM) != 0;
#endif
  return false;
#elif defined(__x86_64__)
  // The NEON backends run through an emulation that provides the dot-product
  // instructions but not the int8 matrix ones.
  if (std::strcmp(name, "asimddp") == 0) return true;
  // The native tables' needs, by the names of the processor's flags list. The
  // compiler's check also asks whether the system saves the wide registers.
  __builtin_cpu_init();
  if (std::strcmp(name, "avx2") == 0) return __builtin_cpu_supports("avx2");
  if (std::strcmp(name, "fma") == 0) return __builtin_cpu_supports("fma");
  if (std::strcmp(name, "avx512f") == 0) return __builtin_cpu_supports("avx512f");
  if (std::strcmp(name, "avx512bw") == 0) return __builtin_cpu_supports("avx512bw");
  if (std::strcmp(name, "avx512_vnni") == 0) return __builtin_cpu_supports("avx512vnni");
  if (std::strcmp(name, "avx_vnni") == 0) return __builtin_cpu_supports("avxvnni");
  return false;
#else
  (void)name;
  return false;
#endif
}

int fast_cores(const CpuInfo *cpus, int n) {
  if (n == 0) return online_processors();
  auto all = [](const CpuInfo &) { return true; };
  // A hybrid machine reports it one of two ways: Intel lists its performance
  // cores under /sys/devices/cpu_core, arm64 gives the cores unequal capacities.
  char core_list[4096];
  if (read_text("/sys/devices/cpu_core/cpus", core_list, sizeof core_list)) {
    cpu_set_t perf;
    parse_cpu_list(core_list, perf);
    int fast = distinct_cores(cpus, n, [&](const CpuInfo &c) { return CPU_ISSET(c.cpu, &perf) != 0; });
    if (fast > 0) return fast;
  }
  long top = -1;
  bool unequal = false;
  for (int i = 0; i < n; i++) {
    if (cpus[i].capacity < 0) continue;
    if (top >= 0 && cpus[i].capacity != top) unequal = true;
    if (cpus[i].capacity > top) top = cpus[i].capacity;
  }
  if (unequal) {
    int fast = distinct_cores(cpus, n, [&](const CpuInfo &c) { return c.capacity == top; });
    if (fast > 0) return fast;
  }
  return distinct_cores(cpus, n, all);
}

}  // namespace

extern "C" int sv_os_cores(void) {
  static CpuInfo cpus[CPU_SETSIZE];  // too large for a stack; only read here
  static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
  pthread_mutex_lock(&mu);
  const int n = distinct_cores(cpus, cpu_topology(cpus), [](const CpuInfo &) { return true; });
  pthread_mutex_unlock(&mu);
  return n > 0 ? n : online_processors();
}

extern "C" int sv_os_fast_cores(void) {
  {
    TestLock lock;
    if (g_fast_cores_override > 0) return g_fast_cores_override;
  }
  static CpuInfo cpus[CPU_SETSIZE];
  static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
  pthread_mutex_lock(&mu);
  const int n = fast_cores(cpus, cpu_topology(cpus));
  pthread_mutex_unlock(&mu);
  return n;
}

extern "C" int sv_os_thread_limit(void) {
  // The kernel hands out one id per thread from below pid_max and at most
  // threads-max threads in all; an unprivileged user also stops at its
  // process limit, which counts every thread the user runs.
  long limit = INT_MAX, v;
  if (read_long("/proc/sys/kernel/pid_max", v) && v > 1 && v - 1 < limit) limit = v - 1;
  if (read_long("/proc/sys/kernel/threads-max", v) && v > 0 && v < limit) limit = v;
  struct rlimit r;
  if (geteuid() != 0 && getrlimit(RLIMIT_NPROC, &r) == 0 && r.rlim_cur != RLIM_INFINITY &&
      r.rlim_cur < (rlim_t)limit)
    limit = (long)r.rlim_cur;
  return (int)limit;
}

extern "C" void sv_os_on_fast_cores(sv_os_job job, void *arg) { job(arg, 0, 1); }

extern "C" double sv_os_now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

namespace {

// All processors' busy seconds from /proc/stat's first line (user, nice,
// system, irq, softirq and steal: everything but idle and waiting); false
// when it cannot be read.
bool busy_seconds(double &out) {
  char buf[512];
  int fd = open("/proc/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return false;
  buf[n] = 0;
  unsigned long long v[8] = {};
  if (std::sscanf(buf, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
                  &v[6], &v[7]) < 4)
    return false;
  const long hz = sysconf(_SC_CLK_TCK);
  out = (double)(v[0] + v[1] + v[2] + v[5] + v[6] + v[7]) / (double)(hz > 0 ? hz : 100);
  return true;
}

double self_seconds() {
  struct rusage ru;
  if (getrusage(RUSAGE_SELF, &ru) != 0) return 0;
  return (double)ru.ru_utime.tv_sec + ru.ru_utime.tv_usec * 1e-6 + (double)ru.ru_stime.tv_sec +
         ru.ru_stime.tv_usec * 1e-6;
}

}  // namespace

extern "C" double sv_os_others_busy(sv_os_load *probe) {
  const double now = sv_os_now();
  if (probe->at > 0 && now - probe->at < 0.05) return probe->others;
  double busy;
  if (!busy_seconds(busy)) return probe->others = 0;
  const double self = self_seconds();
  if (probe->at > 0) {
    const double others = ((busy - probe->busy) - (self - probe->self)) / (now - probe->at);
    probe->others = others > 0 ? others : 0;
  }
  probe->at = now;
  probe->busy = busy;
  probe->self = self;
  return probe->others;
}

extern "C" int sv_os_threads_for_busy(double busy_cores, int cores, int most) {
  if (most <= 2) return most < 1 ? 1 : most;
  const int spare = cores - (int)(busy_cores + 0.5);
  // Below half the pool free, every participant shares a core whatever the
  // count, and each one more is one more fair share of the computer.
  const int half = most / 2 > 2 ? most / 2 : 2;
  return spare < half ? most : (spare > most ? most : spare);
}

extern "C" int sv_os_threads_for_load(sv_os_load *probe, int most) {
  if (most <= 2) return most < 1 ? 1 : most;
  // The busy figure counts logical processors; the pools count cores.
  const int cores = sv_os_cores();
  return sv_os_threads_for_busy(sv_os_others_busy(probe) * cores / online_processors(), cores, most);
}

extern "C" sv_throttle sv_os_unthrottle(void) {
  sv_throttle t;
  t.w[0] = t.w[1] = t.w[2] = nullptr;
  return t;
}

extern "C" void sv_os_rethrottle(sv_throttle token) { (void)token; }

extern "C" const char *sv_os_cpu_lacks(const char *const *features) {
  if (!features) return nullptr;
  for (const char *const *f = features; *f; f++) {
    if (hidden(*f) || !has_feature(*f)) return *f;
  }
  return nullptr;
}

extern "C" void sv_os_test_hide_features(const char *names) {
  TestLock lock;
  std::snprintf(g_hidden_features, sizeof g_hidden_features, "%s", names ? names : "");
}

extern "C" void sv_os_test_set_fast_cores(int n) {
  TestLock lock;
  g_fast_cores_override = n > 0 ? n : 0;
}
