// The backend choice. Each CTest entry is a fresh process, so the picked
// table starts empty in every test here; the SORVAT_KERNELS cases run from
// kernels.cmake with their environment set before the process starts.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kernels/kernels.h"
#include "kernels/kernels_internal.h"
#include "core/os.h"

namespace {

const char *const kNone[] = {nullptr};
const char *const kSve[] = {"sve", nullptr};

// Stand-ins whose gemm_q8 costs a fixed amount of work, for the timing choice.
void spin(unsigned iterations) {
  volatile unsigned x = 0;
  for (unsigned i = 0; i < iterations; i++) x = x + i;
}
void quick_gemm(float *, size_t, const int8_t *, const float *, const float *, uint32_t, const sv_qact *, int) {
  spin(20000);
}
void slow_gemm(float *, size_t, const int8_t *, const float *, const float *, uint32_t, const sv_qact *, int) {
  spin(200000);
}

sv_kernels fake(const char *name, const char *const *needs, uint32_t compare, sv_gemm_q8_fn gemm) {
  sv_kernels k = sv_kernels_ref;
  k.name = name;
  k.description = name;
  k.needs = needs;
  k.compare = compare;
  k.gemm_q8 = gemm;
  return k;
}

// Every built table takes no part in timing, so the choice is the first
// in preference order that the processor runs.
const sv_kernels *first_runnable() {
  for (const sv_kernels *const *k = sv_kernels_built; *k; k++)
    if (!sv_os_cpu_lacks((*k)->needs)) return *k;
  return &sv_kernels_ref;
}

std::string names(const sv_kernels *const *list, uint32_t n) {
  std::string s;
  for (uint32_t i = 0; i < n; i++) s += std::string(i ? " " : "") + list[i]->name;
  return s;
}

}  // namespace

TEST(KernelChoice, CandidatesStopAtTheFirstFinalTableAndAtEight) {
  sv_kernels a = fake("a", kNone, 1, quick_gemm), b = fake("b", kSve, 1, quick_gemm),
             c = fake("c", kNone, 0, quick_gemm), d = fake("d", kNone, 0, quick_gemm);
  const sv_kernels *list[] = {&a, &b, &c, &d, nullptr};
  const sv_kernels *out[8];
  EXPECT_EQ(names(out, sv_kernels_candidates(list, out)), "a c");

  std::vector<sv_kernels> many(10, fake("m", kNone, 1, quick_gemm));
  std::vector<const sv_kernels *> many_list;
  for (auto &k : many) many_list.push_back(&k);
  many_list.push_back(nullptr);
  EXPECT_EQ(sv_kernels_candidates(many_list.data(), out), 8u);

  EXPECT_EQ(names(out, sv_kernels_candidates(sv_kernels_built, out)), first_runnable()->name);
}

TEST(KernelChoice, TimingPrefersAClearlyFasterContenderOnly) {
  sv_kernels fast = fake("fast", kNone, 1, quick_gemm), slow = fake("slow", kNone, 1, slow_gemm),
             base_slow = fake("base", kNone, 0, slow_gemm), base_fast = fake("base", kNone, 0, quick_gemm),
             fast2 = fake("fast2", kNone, 1, quick_gemm);
  {
    const sv_kernels *list[] = {&fast, &slow, &base_slow, nullptr};
    EXPECT_EQ(sv_kernels_choose(list), &fast);
  }
  {
    // Of two contenders the faster wins, whichever comes first.
    const sv_kernels *list[] = {&slow, &fast2, &base_slow, nullptr};
    EXPECT_EQ(sv_kernels_choose(list), &fast2);
  }
  {
    const sv_kernels *list[] = {&slow, &base_fast, nullptr};
    EXPECT_EQ(sv_kernels_choose(list), &base_fast);
  }
  {
    // A contender the processor cannot run is not timed.
    sv_kernels unrunnable = fake("sve", kSve, 1, quick_gemm);
    const sv_kernels *list[] = {&unrunnable, &base_slow, nullptr};
    EXPECT_EQ(sv_kernels_choose(list), &base_slow);
  }
}

TEST(KernelChoice, AutomaticChoiceIsPublishedOnceForAllThreads) {
  if (const char *v = std::getenv("SORVAT_KERNELS"); v && *v) GTEST_SKIP() << "needs SORVAT_KERNELS empty";
  std::vector<std::thread> threads;
  std::atomic<const sv_kernels *> seen[8];
  for (int t = 0; t < 8; t++)
    threads.emplace_back([&, t] {
      char err[160];
      seen[t] = t % 2 ? sv_kernels_pick(err, sizeof err) : sv_kernels_pick(nullptr, 0);
    });
  for (auto &t : threads) t.join();
  const sv_kernels *want = first_runnable();
  for (auto &s : seen) EXPECT_EQ(s.load(), want);
  EXPECT_STREQ(sv_backend(), want->description);

  // Naming another backend later is validated but changes nothing.
  setenv("SORVAT_KERNELS", "ref", 1);
  char err[160] = "";
  EXPECT_EQ(sv_kernels_pick(err, sizeof err), want);
  setenv("SORVAT_KERNELS", "scalar", 1);
  EXPECT_EQ(sv_kernels_pick(err, sizeof err), nullptr);
  EXPECT_STREQ(err, "SORVAT_KERNELS=scalar is not among this build's backends");
  EXPECT_STREQ(sv_backend(), want->description);  // kernels keep running on the picked table
  unsetenv("SORVAT_KERNELS");
}

// Run by kernels.cmake in fresh processes: SORVAT_TEST_PICK names the table
// the process must end up with, SORVAT_TEST_PICK_ERROR the message the pick
// gives (empty when the named table is picked directly).
TEST(KernelChoiceFromEnvironment, PicksRefusesAndFallsBack) {
  const char *want = std::getenv("SORVAT_TEST_PICK");
  if (!want) GTEST_SKIP() << "run from kernels.cmake with its environment";
  if (const char *needs = std::getenv("SORVAT_TEST_NEEDS"); needs && *needs) {
    // What the real processor has, with nothing hidden.
    std::string hide = std::getenv("SORVAT_HIDE_CPU_FEATURES") ? std::getenv("SORVAT_HIDE_CPU_FEATURES") : "";
    unsetenv("SORVAT_HIDE_CPU_FEATURES");
    std::vector<std::string> names;
    std::stringstream list(needs);
    for (std::string f; std::getline(list, f, ',');) names.push_back(f);
    std::vector<const char *> ptrs;
    for (auto &n : names) ptrs.push_back(n.c_str());
    ptrs.push_back(nullptr);
    const char *lacks = sv_os_cpu_lacks(ptrs.data());
    setenv("SORVAT_HIDE_CPU_FEATURES", hide.c_str(), 1);
    if (lacks) GTEST_SKIP() << "this processor lacks " << lacks;
  }
  const char *want_err = std::getenv("SORVAT_TEST_PICK_ERROR");
  const sv_kernels *expected = nullptr;
  for (const sv_kernels *const *k = sv_kernels_built; *k; k++)
    if (std::strcmp((*k)->name, want) == 0) expected = *k;
  ASSERT_NE(expected, nullptr) << want;

  char err[160] = "";
  const sv_kernels *picked = sv_kernels_pick(err, sizeof err);
  if (want_err && *want_err) {
    EXPECT_EQ(picked, nullptr);
    EXPECT_STREQ(err, want_err);
    // No message without a buffer, and still a refusal on the next call.
    EXPECT_EQ(sv_kernels_pick(nullptr, 0), nullptr);
    // A dispatcher meanwhile falls back to the first runnable table.
    float x[3] = {0, 1, -1};
    sv_k_silu(x, 3);
    EXPECT_EQ(x[0], 0.0f);
    EXPECT_STREQ(sv_backend(), expected->description);
    EXPECT_EQ(sv_kernels_pick(err, sizeof err), nullptr);
  } else {
    EXPECT_EQ(picked, expected);
    EXPECT_STREQ(sv_backend(), expected->description);
    setenv("SORVAT_KERNELS", std::strcmp(want, "ref") ? "ref" : "neon", 1);
    EXPECT_EQ(sv_kernels_pick(err, sizeof err), expected);  // the first choice stays
  }
}
