// The process-wide kernel choice and the thirteen dispatchers. The picked
// table is published once through an atomic pointer and never changes, so
// every thread computes with the same backend for the life of the process.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "kernels/kernels.h"
#include "kernels/kernels_internal.h"
#include "core/message.h"
#include "core/os.h"

// In order of preference; the first the processor can run is the choice.
const sv_kernels *const sv_kernels_built[] = {
#if defined(__x86_64__)
    &sv_kernels_avx512_vnni, &sv_kernels_avx_vnni, &sv_kernels_avx2,
#endif
    &sv_kernels_neon_dp,     &sv_kernels_neon,     &sv_kernels_ref,  nullptr};

namespace {

std::atomic<const sv_kernels *> g_picked{nullptr};
std::atomic<int> g_choosing{0};

constexpr uint32_t kMaxCandidates = 8;

// The timing inputs: 128 activation rows of 1024 int8 values against 64
// weight rows, from a fixed generator so every run times the same work.
constexpr uint32_t kActRows = 128, kK = 1024, kGroup = 32, kWRows = 64;

struct Lcg {
  uint32_t x;
  int8_t next() {
    x = x * 1664525u + 1013904223u;
    uint32_t top = x >> 24;
    return top == 255 ? (int8_t)-127 : (int8_t)((int32_t)top - 127);
  }
};

class Barrier {
 public:
  void wait(int threads) {
    std::unique_lock<std::mutex> lock(m_);
    unsigned gen = generation_;
    if (++arrived_ >= threads) {
      arrived_ = 0;
      generation_++;
      cv_.notify_all();
      return;
    }
    cv_.wait(lock, [&] { return generation_ != gen; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int arrived_ = 0;
  unsigned generation_ = 0;
};

struct Timing {
  const sv_kernels *baseline;
  const sv_kernels *const *contenders;
  uint32_t n_contenders;
  sv_qact act;
  Barrier barrier;
  std::atomic<bool> failed{false};
  uint32_t reps = 1;
  // Per contender, one figure per thread. Fixed arrays: this runs inside the
  // C entries that load a model, where nothing may throw; figures from threads
  // past the cap are left out of the median.
  static constexpr uint32_t kMaxFigures = 256;
  std::mutex figures_mutex;
  double figures[kMaxCandidates][kMaxFigures];
  uint32_t n_figures[kMaxCandidates] = {};
};

double median(double *v, uint32_t n) {
  std::sort(v, v + n);
  if (n == 0) return INFINITY;
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

void timing_job(void *arg, int thread, int threads) {
  Timing *t = static_cast<Timing *>(arg);
  int8_t *w = static_cast<int8_t *>(malloc((size_t)kWRows * kK));
  float *w_scales = static_cast<float *>(malloc(kWRows * sizeof(float)));
  float *out = static_cast<float *>(malloc((size_t)kActRows * kWRows * sizeof(float)));
  if (!w || !w_scales || !out) {
    t->failed.store(true);
  } else {
    Lcg g{(uint32_t)thread - 1640531527u};
    for (size_t i = 0; i < (size_t)kWRows * kK; i++) w[i] = g.next();
    for (uint32_t i = 0; i < kWRows; i++) w_scales[i] = 1.0f / 64.0f;
  }
  auto run = [&](const sv_kernels *k, uint32_t reps) {
    double start = sv_os_now();
    for (uint32_t r = 0; r < reps; r++) k->gemm_q8(out, kWRows, w, w_scales, nullptr, kWRows, &t->act, 0);
    return sv_os_now() - start;
  };

  t->barrier.wait(threads);
  if (t->failed.load()) goto done;
  if (thread == 0) {
    double once = run(t->baseline, 1);
    t->reps = once > 0.0 && once < 50e-6 ? 1 + (uint32_t)floor(0.00005 / once) : 1;
  }
  for (uint32_t c = 0; c < t->n_contenders; c++) {
    t->barrier.wait(threads);
    double ratios[5];
    for (int round = 0; round < 5; round++) {
      double b1 = run(t->baseline, t->reps);
      double c1 = run(t->contenders[c], t->reps);
      double c2 = run(t->contenders[c], t->reps);
      double b2 = run(t->baseline, t->reps);
      ratios[round] = (c1 + c2) / (b1 + b2);
    }
    std::sort(ratios, ratios + 5);
    std::lock_guard<std::mutex> lock(t->figures_mutex);
    if (t->n_figures[c] < Timing::kMaxFigures) t->figures[c][t->n_figures[c]++] = ratios[2];
  }
done:
  free(w);
  free(w_scales);
  free(out);
}

const sv_kernels *timing_choice(const sv_kernels *const *cand, uint32_t count) {
  Timing t;
  t.baseline = cand[count - 1];
  t.contenders = cand;
  t.n_contenders = count - 1;
  t.act.stride = kK;
  t.act.group = kGroup;
  t.act.rows = kActRows;
  t.act.data = static_cast<int8_t *>(malloc((size_t)kActRows * kK));
  t.act.scales = static_cast<float *>(malloc((size_t)kActRows * (kK / kGroup) * sizeof(float)));
  const sv_kernels *choice = t.baseline;
  if (t.act.data && t.act.scales) {
    Lcg g{0x7F4A7C15u};
    for (size_t i = 0; i < (size_t)kActRows * kK; i++) t.act.data[i] = g.next();
    for (size_t i = 0; i < (size_t)kActRows * (kK / kGroup); i++) t.act.scales[i] = 1.0f / 127.0f;
    sv_os_on_fast_cores(timing_job, &t);
    if (!t.failed.load()) {
      double best = 1.0;
      for (uint32_t c = 0; c < t.n_contenders; c++) {
        double m = median(t.figures[c], t.n_figures[c]);
        if (m < best) {
          best = m;
          choice = cand[c];
        }
      }
      if (!(best < 0.99)) choice = t.baseline;
    }
  }
  free(t.act.data);
  free(t.act.scales);
  return choice;
}

const sv_kernels *first_runnable() {
  for (const sv_kernels *const *k = sv_kernels_built; *k; k++)
    if (!sv_os_cpu_lacks((*k)->needs)) return *k;
  return &sv_kernels_ref;
}

const sv_kernels *publish(const sv_kernels *table) {
  const sv_kernels *expected = nullptr;
  if (g_picked.compare_exchange_strong(expected, table, std::memory_order_seq_cst)) return table;
  return expected;
}

// The table every dispatcher calls: the picked one, or (with a bad variable)
// the first the processor can run, published so the choice stays fixed.
inline const sv_kernels *table() {
  const sv_kernels *k = g_picked.load(std::memory_order_acquire);
  if (k) return k;
  k = sv_kernels_pick(nullptr, 0);
  if (!k) k = publish(first_runnable());
  return k;
}

}  // namespace

extern "C" uint32_t sv_kernels_candidates(const sv_kernels *const *list, const sv_kernels **out) {
  uint32_t count = 0;
  for (const sv_kernels *const *k = list; *k && count < kMaxCandidates; k++) {
    if (sv_os_cpu_lacks((*k)->needs)) continue;
    out[count++] = *k;
    if ((*k)->compare == 0) break;
  }
  return count;
}

extern "C" const sv_kernels *sv_kernels_choose(const sv_kernels *const *list) {
  const sv_kernels *cand[kMaxCandidates];
  uint32_t count = sv_kernels_candidates(list, cand);
  if (count == 0) return &sv_kernels_ref;  // only a list without a runnable table
  if (count == 1) return cand[0];
  return timing_choice(cand, count);
}

extern "C" const sv_kernels *sv_kernels_pick(char *err, size_t err_size) {
  const char *var = getenv("SORVAT_KERNELS");
  const sv_kernels *picked = g_picked.load(std::memory_order_acquire);
  const bool named = var && var[0];
  if (picked && !named) return picked;

  if (named) {
    // Validated on every call (model loads refuse a bad name even after a
    // table was picked), but it chooses only when nothing was picked before.
    const sv_kernels *match = nullptr;
    for (const sv_kernels *const *k = sv_kernels_built; *k; k++)
      if (strcmp((*k)->name, var) == 0) {
        match = *k;
        break;
      }
    if (!match) {
      if (err && err_size) sv_format_error(err, err_size, "SORVAT_KERNELS=%s is not among this build's backends", var);
      return nullptr;
    }
    if (const char *lacks = sv_os_cpu_lacks(match->needs)) {
      if (err && err_size)
        sv_format_error(err, err_size, "SORVAT_KERNELS=%s uses %s, which this CPU does not have", var, lacks);
      return nullptr;
    }
    return publish(match);
  }

  int expected = 0;
  if (!g_choosing.compare_exchange_strong(expected, 1)) {
    const sv_kernels *k;
    while (!(k = g_picked.load(std::memory_order_acquire))) {
    }
    return k;
  }
  return publish(sv_kernels_choose(sv_kernels_built));
}

extern "C" const char *sv_backend(void) { return table()->description; }

#define SV_KERNEL_DISPATCH(name, params, args) \
  extern "C" void sv_k_##name params { table()->name args; }
SV_KERNEL_SLOTS(SV_KERNEL_DISPATCH)
#undef SV_KERNEL_DISPATCH
