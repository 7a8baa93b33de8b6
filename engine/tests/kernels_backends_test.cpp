// Every backend gives the reference's bits: each slot of every built table
// (and the dispatchers) against "ref" on random accepted shapes, with NaN,
// infinities, zeros and values around the exponential's clamp. A table the
// processor cannot run is skipped, by name.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "kernels/kernels.h"
#include "kernels/kernels_internal.h"
#include "kernels/kernels_math.h"
#include "core/os.h"

namespace {

// Every built table but the reference, each a test instance of its own.
std::vector<const sv_kernels *> contenders() {
  std::vector<const sv_kernels *> v;
  for (const sv_kernels *const *k = sv_kernels_built; *k; k++)
    if (*k != &sv_kernels_ref) v.push_back(*k);
  return v;
}

struct Gen {
  std::mt19937 rng;
  explicit Gen(uint32_t seed) : rng(seed) {}
  uint32_t below(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); }
  float normal(float s = 1.0f) { return std::normal_distribution<float>(0.0f, s)(rng); }
  // Mostly ordinary values, sometimes the ones that decide the last bits.
  float value(float s = 2.0f) {
    static const float special[] = {NAN, -NAN, INFINITY, -INFINITY, 0.0f, -0.0f, 87.0f, -87.0f, 88.0f, -88.0f,
                                    87.5f, -87.5f, 88.7f, -88.7f, 200.0f, -200.0f, 1e30f, -1e30f, 1e-38f, 0.625f,
                                    -0.625f, 1.0f, -1.0f, 4.0f, -4.0f};
    if (below(12) == 0) return special[below(sizeof special / sizeof special[0])];
    return normal(s);
  }
  std::vector<float> values(size_t n, float s = 2.0f, bool specials = true) {
    std::vector<float> v(n);
    for (float &x : v) x = specials ? value(s) : normal(s);
    return v;
  }
};

// Byte equality, except that any two NaNs match: which NaN an operation
// returns (its sign and payload) depends on operand order, which compilers
// may swap for commutative operations, and on the processor's default NaN.
template <typename T>
bool same_value(const T &a, const T &b) {
  if constexpr (std::is_floating_point_v<T>)
    if (a != a && b != b) return true;
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

template <typename T>
::testing::AssertionResult same_bits(const std::vector<T> &want, const std::vector<T> &got, const std::string &what) {
  if (want.size() != got.size()) return ::testing::AssertionFailure() << what << ": sizes differ";
  for (size_t i = 0; i < want.size(); i++)
    if (!same_value(want[i], got[i])) {
      std::ostringstream s;
      s << what << ": first difference at " << i << ": " << +want[i] << " vs " << +got[i];
      return ::testing::AssertionFailure() << s.str();
    }
  return ::testing::AssertionSuccess();
}

// The x with x * 0.70710677 exactly equal to z, if there is one near z / 0.70710677.
float gelu_input_for(float z) {
  float x = z / 0.70710677f;
  for (int i = 0; i < 64; i++) {
    if (x * 0.70710677f == z) return x;
    x = std::nextafter(x, x * 0.70710677f < z ? INFINITY : -INFINITY);
  }
  return z / 0.70710677f;
}

// kTables holds the reference first, then the table under test.
class KernelBackends : public ::testing::TestWithParam<const sv_kernels *> {
 protected:
  void SetUp() override {
    if (const char *lacks = sv_os_cpu_lacks(GetParam()->needs))
      GTEST_SKIP() << GetParam()->name << " needs " << lacks << ", which this processor does not have";
    kTables[1] = GetParam();
  }
  const sv_kernels *kTables[2] = {&sv_kernels_ref, nullptr};
};

std::string table_name(const ::testing::TestParamInfo<const sv_kernels *> &info) {
  std::string s = info.param->name;
  for (char &c : s)
    if (!isalnum((unsigned char)c)) c = '_';
  return s;
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Tables, KernelBackends, ::testing::ValuesIn(contenders()), table_name);

TEST_P(KernelBackends, QuantizeGroupsAgree) {
  Gen gen(11);
  struct Shape {
    uint32_t K, group;
  } shapes[] = {{64, 16}, {96, 32}, {128, 64}, {640, 640}, {1024, 1024}, {1024, 32}, {100, 32}, {16, 32}, {48, 16}};
  for (const Shape &s : shapes) {
    for (int trial = 0; trial < 4; trial++) {
      const uint32_t rows = 1 + gen.below(6);
      const size_t x_stride = s.K + gen.below(9);
      std::vector<float> x = gen.values(x_stride * rows, 1.0f + trial * 10.0f, trial != 0);
      if (trial == 3) {  // whole groups of zeros and of tiny values
        for (uint32_t c = 0; c < std::min(s.K, s.group); c++) x[c] = 0.0f;
        for (uint32_t c = 0; c < std::min(s.K, s.group) && rows > 1; c++) x[x_stride + c] = c ? 0.0f : 1e-38f;
      }
      const uint32_t groups = s.K / s.group;
      std::vector<int8_t> want_d;
      std::vector<float> want_s;
      for (const sv_kernels *t : kTables) {
        std::vector<int8_t> d((size_t)s.K * rows, 55);
        std::vector<float> sc((size_t)std::max(groups, 1u) * rows, -3.0f);
        sv_qact a{d.data(), sc.data(), s.K, s.group, rows};
        t->quantize(&a, x.data(), x_stride);
        std::string what = std::string(t->name) + " K " + std::to_string(s.K) + " group " + std::to_string(s.group);
        if (t == kTables[0]) {
          want_d = d;
          want_s = sc;
        } else {
          EXPECT_TRUE(same_bits(want_d, d, what + " bytes"));
          EXPECT_TRUE(same_bits(want_s, sc, what + " scales"));
        }
      }
    }
  }
}

TEST_P(KernelBackends, GemmQ8Agrees) {
  Gen gen(12);
  struct Shape {
    uint32_t rows, n, K, group;
    const char *why;
  } shapes[] = {
      {5, 32, 64, 32, "5 rows: 4 + 1 with SDOT, 3 + 2 with SMULL"},
      {100, 64, 2048, 32, "long-row plan, two chunks of 1024"},
      {100, 64, 2048, 64, "long-row plan, groups of 64"},
      {1, 64, 2048, 32, "one row: no long-row plan"},
      {50, 48, 3072, 32, "long-row plan, a second 48-row block"},
      {2, 16, 1056, 32, "long-row plan with a short last chunk"},
      {7, 128, 1024, 64, "short rows"},
      {13, 16, 640, 640, "a whole row as one group"},
      {3, 32, 1024, 1024, "a whole row of 1024"},
      {9, 32, 96, 16, "groups of 16"},
      {4, 16, 16, 32, "no whole group"},
      {12, 80, 160, 32, "twelve rows"},
      {70, 128, 128, 32, "several row blocks"},
      {6, 32, 72, 8, "groups of 8: one widening step per group"},
      {3, 16, 1040, 8, "long-row plan with groups of 8"},
      {5, 48, 144, 48, "groups of 48: the loops that are not unrolled"},
      {7, 32, 80, 32, "columns past the last whole group are ignored"},
      {8, 16, 36, 12, "groups of 12: three 4-value steps"},
      {6, 48, 1024, 1024, "extremes: int32 sums near their largest"},
      {193, 32, 1024, 64, "a second activation block on x86-64 (192 rows of 1024)"},
  };
  for (const Shape &s : shapes) {
    std::vector<int8_t> w((size_t)s.n * s.K), act((size_t)s.rows * s.K);
    for (auto &b : w) b = (int8_t)((int)gen.below(256) - 128);
    for (auto &b : act) b = (int8_t)((int)gen.below(255) - 127);
    if (std::string(s.why).rfind("extremes", 0) == 0) {
      // Every product 127 x -128 or -127 x -128 in long groups.
      for (auto &b : w) b = -128;
      for (size_t i = 0; i < act.size(); i++) act[i] = (i / s.K) % 2 ? -127 : 127;
    }
    const uint32_t groups = s.K / s.group;
    std::vector<float> a_scales((size_t)std::max(groups, 1u) * s.rows), w_scales(s.n), bias(s.n);
    for (float &v : a_scales) v = gen.below(10) == 0 ? 0.0f : std::fabs(gen.normal(0.01f));
    for (float &v : w_scales) v = std::fabs(gen.normal(0.02f));
    for (float &v : bias) v = gen.normal();
    sv_qact a{act.data(), a_scales.data(), s.K, s.group, s.rows};
    const size_t ldo = s.n + 8;
    std::vector<float> start = gen.values(s.rows * ldo, 1.0f, false);
    for (int accumulate : {0, 1})
      for (bool with_bias : {false, true}) {
        std::vector<float> want;
        for (const sv_kernels *t : kTables) {
          std::vector<float> out = start;
          t->gemm_q8(out.data(), ldo, w.data(), w_scales.data(), with_bias ? bias.data() : nullptr, s.n, &a,
                     accumulate);
          if (t == kTables[0]) want = out;
          else
            EXPECT_TRUE(same_bits(want, out, std::string(t->name) + " " + s.why + " acc " +
                                                  std::to_string(accumulate) + " bias " + std::to_string(with_bias)));
        }
      }
  }
}

TEST_P(KernelBackends, GemmF32Agrees) {
  Gen gen(13);
  for (int trial = 0; trial < 40; trial++) {
    uint32_t rows = 1 + gen.below(9), n = 16 * (1 + gen.below(8)), k = 1 + gen.below(40);
    if (trial % 5 == 0) {
      rows = 1;
      n = 64 * (1 + gen.below(2));
    }
    if (trial % 7 == 1) n += 8;  // a partial column group is not written
    const uint32_t panel_rows = k + gen.below(3);
    const size_t ldx = k + gen.below(4), ldo = n + gen.below(4);
    std::vector<float> w = gen.values((size_t)((n + 15) / 16) * panel_rows * 16, 1.0f);
    std::vector<float> x = gen.values(rows * ldx, 1.0f);
    const bool with_add = gen.below(2), row_add = gen.below(2);
    const size_t ld_add = row_add ? n + 2 : 0;
    std::vector<float> add = gen.values((row_add ? rows : 1) * (n + 2), 3.0f);
    const int relu = (int)gen.below(2);
    std::vector<float> want;
    for (const sv_kernels *t : kTables) {
      std::vector<float> out(rows * ldo, 42.0f);
      t->gemm_f32(out.data(), ldo, w.data(), panel_rows, n, k, x.data(), ldx, rows, with_add ? add.data() : nullptr,
                  ld_add, relu);
      if (t == kTables[0]) want = out;
      else
        EXPECT_TRUE(same_bits(want, out, std::string(t->name) + " trial " + std::to_string(trial)));
    }
  }
}

TEST_P(KernelBackends, RowKernelsAgree) {
  Gen gen(14);
  for (int trial = 0; trial < 30; trial++) {
    const std::string tag = " trial " + std::to_string(trial);
    // layernorm
    {
      const uint32_t rows = 1 + gen.below(5), cols = 16 * (1 + gen.below(70)) + (trial == 3 ? 5 : 0);
      const size_t ldi = cols + gen.below(3), ldo = cols + gen.below(3);
      std::vector<float> in = gen.values(rows * ldi, 1.0f + trial, trial % 4 == 0);
      std::vector<float> gamma = gen.values(cols, 1.0f, false), beta = gen.values(cols, 1.0f, false);
      std::vector<float> want;
      for (const sv_kernels *t : kTables) {
        std::vector<float> out(rows * ldo, 7.0f);
        t->layernorm(out.data(), ldo, in.data(), ldi, rows, cols, gamma.data(), beta.data(), 1e-5f);
        if (t == kTables[0]) want = out;
        else
          EXPECT_TRUE(same_bits(want, out, std::string(t->name) + " layernorm" + tag));
      }
    }
    // softmax, silu, gelu (in place)
    {
      const uint32_t n = trial == 0 ? 1 : gen.below(90);
      std::vector<float> x = gen.values(n, trial % 3 == 0 ? 40.0f : 3.0f, trial % 2 == 0);
      if (trial == 5 && n > 3) x[2] = NAN;  // NaN among numbers
      const float scale = trial % 4 == 1 ? 0.125f : 1.0f;
      std::vector<float> gx = x;
      if (trial == 6) {  // erf's branch edges exactly
        gx = {gelu_input_for(1.0f), gelu_input_for(-1.0f), gelu_input_for(4.0f), gelu_input_for(-4.0f),
              std::nextafter(gelu_input_for(1.0f), 0.0f), 100.0f, -100.0f, 0.0f, -0.0f};
      }
      std::vector<float> want_s, want_silu, want_gelu;
      for (const sv_kernels *t : kTables) {
        std::vector<float> s = x, si = x, g = gx;
        t->softmax(s.data(), (uint32_t)s.size(), scale);
        t->silu(si.data(), si.size());
        t->gelu(g.data(), g.size());
        if (t == kTables[0]) {
          want_s = s;
          want_silu = si;
          want_gelu = g;
        } else {
          EXPECT_TRUE(same_bits(want_s, s, std::string(t->name) + " softmax" + tag));
          EXPECT_TRUE(same_bits(want_silu, si, std::string(t->name) + " silu" + tag));
          EXPECT_TRUE(same_bits(want_gelu, g, std::string(t->name) + " gelu" + tag));
        }
      }
    }
    // glu
    {
      const uint32_t rows = 1 + gen.below(4), n = 4 * (1 + gen.below(20));
      const size_t ldi = 2 * n + gen.below(3), ldo = n + gen.below(3);
      std::vector<float> in = gen.values(rows * ldi, 10.0f);
      std::vector<float> want;
      for (const sv_kernels *t : kTables) {
        std::vector<float> out(rows * ldo, 9.0f);
        t->glu(out.data(), ldo, in.data(), ldi, rows, n);
        if (t == kTables[0]) want = out;
        else
          EXPECT_TRUE(same_bits(want, out, std::string(t->name) + " glu" + tag));
      }
    }
    // lstm
    {
      const uint32_t n = 4 * (1 + gen.below(40));
      std::vector<float> gates = gen.values(4 * n, trial % 2 ? 5.0f : 60.0f), c0 = gen.values(n, 2.0f);
      std::vector<float> want_h, want_c;
      for (const sv_kernels *t : kTables) {
        std::vector<float> h(n, 3.0f), c = c0;
        t->lstm(h.data(), c.data(), gates.data(), n);
        if (t == kTables[0]) {
          want_h = h;
          want_c = c;
        } else {
          EXPECT_TRUE(same_bits(want_h, h, std::string(t->name) + " lstm h" + tag));
          EXPECT_TRUE(same_bits(want_c, c, std::string(t->name) + " lstm c" + tag));
        }
      }
    }
  }
}

TEST_P(KernelBackends, ConvolutionsAgree) {
  Gen gen(15);
  for (int trial = 0; trial < 30; trial++) {
    const std::string tag = " trial " + std::to_string(trial);
    {
      const uint32_t rows = 1 + gen.below(24), channels = 4 * (1 + gen.below(40));
      const uint32_t taps = trial == 0 ? 63 : (trial == 1 ? 4 : 1 + gen.below(31));
      const size_t ldi = channels + 4 * gen.below(2), ldo = channels + gen.below(3);
      std::vector<float> in = gen.values(rows * ldi, 2.0f), w = gen.values(channels * taps, 0.5f),
                         bias = gen.values(channels, 0.5f);
      std::vector<float> want;
      for (const sv_kernels *t : kTables) {
        std::vector<float> out(rows * ldo, 5.0f);
        t->dwconv(out.data(), ldo, in.data(), ldi, rows, channels, w.data(), bias.data(), taps);
        if (t == kTables[0]) want = out;
        else
          EXPECT_TRUE(same_bits(want, out, std::string(t->name) + " dwconv taps " + std::to_string(taps) + tag));
      }
    }
    {
      // Every fifth trial past one block of 64 channels, in whole vectors of 8
      // and with a part block.
      const uint32_t in_rows = 1 + gen.below(12), in_cols = 1 + gen.below(20),
                     channels = trial % 5 == 4 ? 8 * (9 + gen.below(9)) : 4 * (1 + gen.below(6));
      const int depthwise = (int)gen.below(2);
      const uint32_t out_rows = (in_rows + 1) / 2, out_cols = (in_cols + 1) / 2;
      const uint32_t y0 = gen.below(out_rows), y1 = y0 + 1 + gen.below(out_rows - y0);
      const uint32_t in_row0 = y0 == 0 ? 0 : 2 * y0 - 1;  // the first input row the window needs
      const size_t per = depthwise ? channels : 1;
      std::vector<float> in = gen.values((in_rows - in_row0) * in_cols * per, 2.0f), w = gen.values(channels * 9, 1.0f),
                         bias = gen.values(channels, 1.0f);
      const uint32_t relu = gen.below(2);
      std::vector<float> want;
      for (const sv_kernels *t : kTables) {
        std::vector<float> out((y1 - y0) * out_cols * channels, 5.0f);
        t->conv3x3s2(out.data(), in.data(), in_row0, in_rows, in_cols, channels, depthwise, w.data(), bias.data(),
                     relu, y0, y1);
        if (t == kTables[0]) want = out;
        else
          EXPECT_TRUE(same_bits(want, out, std::string(t->name) + " conv3x3s2" + tag));
      }
    }
  }
}

TEST_P(KernelBackends, StftAndResampleAgree) {
  Gen gen(16);
  for (uint32_t N : {16u, 64u, 512u}) {
    const uint32_t M = N / 2;
    std::vector<float> window(N), cosv(M), sinv(M);
    std::vector<uint16_t> rev(M);
    uint32_t log_m = 0;
    while ((1u << log_m) < M) log_m++;
    for (uint32_t i = 0; i < N; i++) window[i] = (float)(0.5 - 0.5 * std::cos(2 * M_PI * i / N));
    for (uint32_t i = 0; i < M; i++) {
      cosv[i] = (float)std::cos(2 * M_PI * i / N);
      sinv[i] = (float)std::sin(2 * M_PI * i / N);
      uint32_t r = 0;
      for (uint32_t b = 0; b < log_m; b++)
        if (i & (1u << b)) r |= 1u << (log_m - 1 - b);
      rev[i] = (uint16_t)r;
    }
    sv_stft_plan plan{N, window.data(), cosv.data(), sinv.data(), rev.data()};
    for (uint32_t n_frames : {1u, 3u, 4u, 5u, 9u}) {
      std::vector<float> signal = gen.values(N * 12, 1.0f, false);
      std::vector<const float *> frames;
      for (uint32_t f = 0; f < n_frames; f++) frames.push_back(signal.data() + f * (N / 2));
      const size_t ldo = M + 1 + gen.below(3);
      std::vector<float> want;
      for (const sv_kernels *t : kTables) {
        std::vector<float> power(n_frames * ldo + 4, -1.0f), scratch(4 * N, 0.0f);
        t->stft(power.data(), ldo, frames.data(), n_frames, &plan, scratch.data());
        if (t == kTables[0]) want = power;
        else
          EXPECT_TRUE(same_bits(want, power, std::string(t->name) + " stft N " + std::to_string(N) + " frames " +
                                                 std::to_string(n_frames)));
      }
    }
  }
  for (int trial = 0; trial < 20; trial++) {
    const uint32_t rows = 1 + gen.below(9), n_out = 1 + gen.below(9), in_stride = 40 + gen.below(5);
    std::vector<uint64_t> tap_start(n_out);
    std::vector<uint32_t> in_start(n_out), tap_count(n_out);
    std::vector<float> taps = gen.values(200, 0.3f, false);
    for (uint32_t j = 0; j < n_out; j++) {
      tap_count[j] = gen.below(13);
      tap_start[j] = gen.below(180);
      in_start[j] = gen.below(in_stride - 12);
    }
    std::vector<float> in = gen.values(rows * in_stride, 1.0f);
    std::vector<float> want;
    for (const sv_kernels *t : kTables) {
      std::vector<float> out(rows * n_out, 8.0f);
      t->resample(out.data(), in.data(), rows, in_stride, n_out, taps.data(), tap_start.data(), in_start.data(),
                  tap_count.data());
      if (t == kTables[0]) want = out;
      else
        EXPECT_TRUE(same_bits(want, out, std::string(t->name) + " resample trial " + std::to_string(trial)));
    }
  }
}

TEST(KernelDispatch, DispatchersReachThePickedTable) {
  // Whichever table this process picks, the dispatchers give the reference's bits.
  Gen gen(17);
  std::vector<float> x = gen.values(64, 4.0f), a = x, b = x;
  sv_ref_gelu(a.data(), a.size());
  sv_k_gelu(b.data(), b.size());
  EXPECT_TRUE(same_bits(a, b, std::string("gelu via ") + sv_backend()));
  std::vector<int8_t> w(32 * 64), act(3 * 64);
  for (auto &v : w) v = (int8_t)((int)gen.below(256) - 128);
  for (auto &v : act) v = (int8_t)((int)gen.below(255) - 127);
  std::vector<float> sc(6, 0.01f), ws(32, 0.5f), o1(3 * 32), o2(3 * 32);
  sv_qact q{act.data(), sc.data(), 64, 32, 3};
  sv_ref_gemm_q8(o1.data(), 32, w.data(), ws.data(), nullptr, 32, &q, 0);
  sv_k_gemm_q8(o2.data(), 32, w.data(), ws.data(), nullptr, 32, &q, 0);
  EXPECT_TRUE(same_bits(o1, o2, std::string("gemm_q8 via ") + sv_backend()));
}

TEST(KernelScratch, LongRowScratchIsPrivateToEachThread) {
  // Threads running the long-row plan at once must not share partial sums,
  // nor the x86-64 tables their copies of the activations.
  const uint32_t rows = 60, n = 64, K = 2048, G = 32;
  Gen gen(18);
  std::vector<int8_t> w((size_t)n * K);
  for (auto &b : w) b = (int8_t)((int)gen.below(256) - 128);
  std::vector<float> w_scales(n, 0.03f);
  struct Job {
    std::vector<int8_t> act;
    std::vector<float> scales, want, got;
  };
  std::vector<Job> jobs(4);
  for (auto &j : jobs) {
    j.act.resize((size_t)rows * K);
    for (auto &b : j.act) b = (int8_t)((int)gen.below(255) - 127);
    j.scales.resize(rows * K / G);
    for (float &s : j.scales) s = std::fabs(gen.normal(0.01f));
    j.want.resize(rows * n);
    j.got.resize(rows * n);
    sv_qact a{j.act.data(), j.scales.data(), K, G, rows};
    sv_ref_gemm_q8(j.want.data(), n, w.data(), w_scales.data(), nullptr, n, &a, 0);
  }
  for (const sv_kernels *const *k = sv_kernels_built; *k; k++) {
    if (*k == &sv_kernels_ref || sv_os_cpu_lacks((*k)->needs)) continue;
    const sv_gemm_q8_fn gemm = (*k)->gemm_q8;
    std::vector<std::thread> threads;
    for (auto &j : jobs)
      threads.emplace_back([&] {
        sv_qact a{j.act.data(), j.scales.data(), K, G, rows};
        for (int rep = 0; rep < 3; rep++) gemm(j.got.data(), n, w.data(), w_scales.data(), nullptr, n, &a, 0);
      });
    for (auto &t : threads) t.join();
    for (size_t i = 0; i < jobs.size(); i++)
      EXPECT_TRUE(same_bits(jobs[i].want, jobs[i].got, std::string((*k)->name) + " thread " + std::to_string(i)));
  }
}

TEST_P(KernelBackends, SignallingNaNsCountAsNaNs) {
  // A negation keeps a signalling NaN signalling, so the sigmoid of a gate
  // hands one straight to the exponential's clamp, where the reference
  // prefers the number over any NaN. Arm's number-preferring maximum does
  // that only for quiet NaNs.
  auto snan = [](uint32_t payload, bool negative) {
    uint32_t u = 0x7F800000u | (payload & 0x3FFFFFu) | (negative ? 0x80000000u : 0u);
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
  };
  const float s1 = snan(1, false), s2 = snan(0x2345, true);
  const uint32_t n = 8;
  std::vector<float> glu_in(2 * n, 0.75f), gates(4 * n, 0.3f), x = {s1, 1.0f, -2.0f, s2, 3.0f, 0.0f, -0.0f, 5.0f, s1};
  glu_in[n] = s1;
  glu_in[n + 5] = s2;
  for (uint32_t j = 0; j < 4; j++) gates[j * n + 2 * j] = j % 2 ? s2 : s1;  // one per gate run
  std::vector<float> want_glu, want_h, want_c, want_silu, want_gelu, want_soft;
  for (const sv_kernels *t : kTables) {
    std::vector<float> glu(n), h(n), c(n, 0.25f), si = x, ge = x, so = x;
    t->glu(glu.data(), n, glu_in.data(), 2 * n, 1, n);
    t->lstm(h.data(), c.data(), gates.data(), n);
    t->silu(si.data(), si.size());
    t->gelu(ge.data(), ge.size());
    t->softmax(so.data(), (uint32_t)so.size(), 1.0f);
    if (t == kTables[0]) {
      want_glu = glu, want_h = h, want_c = c, want_silu = si, want_gelu = ge, want_soft = so;
      continue;
    }
    EXPECT_TRUE(same_bits(want_glu, glu, std::string(t->name) + " glu"));
    EXPECT_TRUE(same_bits(want_h, h, std::string(t->name) + " lstm h"));
    EXPECT_TRUE(same_bits(want_c, c, std::string(t->name) + " lstm c"));
    EXPECT_TRUE(same_bits(want_silu, si, std::string(t->name) + " silu"));
    EXPECT_TRUE(same_bits(want_gelu, ge, std::string(t->name) + " gelu"));
    EXPECT_TRUE(same_bits(want_soft, so, std::string(t->name) + " softmax"));
  }
}
