// Pool and planner figures: the cost of a short run, how long idle workers
// spin before they sleep, and int8 products of encoder-like shapes spread
// over 1 to 8 participants.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "kernels/kernels.h"
#include "core/planner.h"
#include "core/pool.h"

namespace {

void nothing(void *, int, int) {}

// A run of one index per participant: the synchronisation cost alone, with
// the workers still spinning from the previous run.
void BM_PoolShortRun(benchmark::State &state) {
  sv_pool *pool = sv_pool_new(static_cast<int>(state.range(0)));
  for (auto _ : state) sv_pool_run(pool, nothing, nullptr, static_cast<int>(state.range(0)));
  sv_pool_free(pool);
}
BENCHMARK(BM_PoolShortRun)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime();

// From the end of a run until every worker sleeps: the spin phase that idle
// pools pay after each run.
void BM_PoolSpinUntilAsleep(benchmark::State &state) {
  const int threads = static_cast<int>(state.range(0));
  sv_pool *pool = sv_pool_new(threads);
  for (auto _ : state) {
    sv_pool_run(pool, nothing, nullptr, threads);
    auto t0 = std::chrono::steady_clock::now();
    while (sv_pool_test_sleepers(pool) != threads - 1) std::this_thread::yield();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  sv_pool_free(pool);
}
BENCHMARK(BM_PoolSpinUntilAsleep)->Arg(2)->Arg(4)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond);

struct Product {
  Product(uint32_t m, uint32_t k, uint32_t n) : w8(size_t(n) * k), ws(n), a8(size_t(m) * k), as(size_t(m) * k / 32),
                                                out(size_t(m) * n) {
    std::mt19937 rng(1);
    for (auto &b : w8) b = static_cast<int8_t>(int(rng() % 255) - 127);
    for (auto &s : ws) s = 0.01f;
    std::vector<float> x(size_t(m) * k);
    for (auto &v : x) v = float(int(rng() % 2001) - 1000) / 250.0f;
    w = sv_q8_matrix{w8.data(), ws.data(), n, k};
    act = sv_qact{a8.data(), as.data(), k, 32, m};
    sv_k_quantize(&act, x.data(), k);
  }
  std::vector<int8_t> w8;
  std::vector<float> ws;
  std::vector<int8_t> a8;
  std::vector<float> as;
  std::vector<float> out;
  sv_q8_matrix w;
  sv_qact act;
};

// Args: participants, M (frames), K, N.
void BM_GemmOn(benchmark::State &state) {
  sv_pool *pool = sv_pool_new(static_cast<int>(state.range(0)));
  Product p(uint32_t(state.range(1)), uint32_t(state.range(2)), uint32_t(state.range(3)));
  for (auto _ : state)
    sv_gemm_on(pool, p.out.data(), p.w.rows, &p.w, nullptr, &p.act, 0, nullptr, nullptr);
  state.counters["GMAC/s"] = benchmark::Counter(double(state.range(1)) * state.range(2) * state.range(3) * 1e-9,
                                                benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel(sv_backend());
  sv_pool_free(pool);
}
BENCHMARK(BM_GemmOn)
    ->ArgsProduct({{1, 2, 4, 8}, {200}, {1024}, {1024}})
    ->ArgsProduct({{1, 2, 4, 8}, {96}, {1024}, {4096}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_QuantizeOn(benchmark::State &state) {
  sv_pool *pool = sv_pool_new(static_cast<int>(state.range(0)));
  const uint32_t m = 400, k = 1024;
  std::vector<float> x(size_t(m) * k, 0.5f);
  std::vector<int8_t> d(size_t(m) * k);
  std::vector<float> s(size_t(m) * k / 32);
  sv_qact act{d.data(), s.data(), 0, 0, 0};
  for (auto _ : state) sv_quantize_on(pool, &act, x.data(), k, m, k, 32);
  sv_pool_free(pool);
}
BENCHMARK(BM_QuantizeOn)->Arg(1)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
