// The front end and one conformer layer checked against a plain, independent
// computation in double precision over the generated model's logical weights
// (the generator's row-major values, not the file's panels).
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "speech_fixture.h"
#include "speech_io.h"

using namespace speech_test;

namespace {

using Mat = std::vector<double>;  // row-major

// ---- Front end -------------------------------------------------------------

// Log-mel energies of every frame (unnormalised), by a direct DFT.
Mat ref_logmel(svfgen::Blueprint &s, const sv_model *m, const std::vector<float> &x) {
  const size_t N = m->n_fft, hop = m->hop_length, nm = m->n_mels, bins = N / 2 + 1;
  const size_t F = x.size() / hop;
  const std::vector<float> &win = f32_of(s, "mel.window");
  const std::vector<float> &fb = f32_of(s, "mel.fb");
  std::vector<double> w(N, 0.0);
  for (size_t i = 0; i < win.size(); i++) w[(N - win.size()) / 2 + i] = win[i];
  // Pre-emphasised signal; frame f is centred on sample f * hop.
  std::vector<double> y(x.size());
  for (size_t i = 0; i < x.size(); i++) {
    double cur = std::isfinite(x[i]) ? x[i] : 0.0;
    double prev = i > 0 && std::isfinite(x[i - 1]) ? x[i - 1] : 0.0;
    y[i] = i == 0 ? cur : cur - (double)m->preemph * prev;
  }
  std::vector<double> cs(N), sn(N);
  for (size_t i = 0; i < N; i++) {
    cs[i] = std::cos(2 * M_PI * (double)i / (double)N);
    sn[i] = std::sin(2 * M_PI * (double)i / (double)N);
  }
  Mat out(F * nm);
  std::vector<double> frame(N), power(bins);
  for (size_t f = 0; f < F; f++) {
    for (size_t n = 0; n < N; n++) {
      long t = (long)(f * hop + n) - (long)(N / 2);
      frame[n] = t >= 0 && t < (long)x.size() ? y[(size_t)t] * w[n] : 0.0;
    }
    for (size_t k = 0; k < bins; k++) {
      double re = 0, im = 0;
      for (size_t n = 0; n < N; n++) {
        re += frame[n] * cs[(k * n) % N];
        im -= frame[n] * sn[(k * n) % N];
      }
      power[k] = re * re + im * im;
    }
    for (size_t r = 0; r < nm; r++) {
      double e = 0;
      for (size_t k = 0; k < bins; k++) e += fb[r * bins + k] * power[k];
      out[f * nm + r] = std::log(e + (double)m->log_guard);
    }
  }
  return out;
}

TEST(MelReference, LogMelAndNormalisationAgreeWithADirectComputation) {
  auto mf = load(tiny_with_layers(2), "ref-mel");
  ASSERT_TRUE(mf->model);
  const sv_model *m = mf->model;
  sv_asr *a = sv_asr_new(m, 3);
  ASSERT_TRUE(a);
  const size_t hop = m->hop_length, nm = m->n_mels;
  struct Case {
    const char *name;
    std::vector<float> x;
  } cases[] = {
      {"tone", svt::tone(65 * hop + 7, 440)},
      {"chirp", svt::chirp(40 * hop, 100, 6000)},
      {"noise", svt::noise(30 * hop + 159, 7)},
      {"two frames", svt::noise(2 * hop, 3)},
  };
  for (auto &c : cases) {
    const size_t F = c.x.size() / hop;
    ASSERT_EQ(sv_asr_reserve(a, (uint32_t)F), 0);
    sv_mel(a, c.x.data(), c.x.size());
    Mat ref = ref_logmel(mf->blueprint, m, c.x);
    // Unnormalised energies: the engine's own frames through sv_mel_block.
    std::vector<float> mine(F * nm), scratch(sv_mel_thread_scratch(m));
    for (size_t f0 = 0; f0 < F; f0 += 64) {
      uint32_t n = (uint32_t)std::min<size_t>(64, F - f0);
      sv_mel_block(m, a->frame_tab + f0, n, mine.data() + f0 * nm, scratch.data());
    }
    // The float FFT's rounding error is absolute: about log2(n_fft) steps of
    // 2^-24 of the frame's largest power (1e-6 at 512 points). In the log
    // domain it weighs by the band's own energy. (Measured: a few 1e-7.)
    for (size_t f = 0; f < F; f++) {
      double emax = 0;
      for (size_t r = 0; r < nm; r++) emax = std::max(emax, std::exp(ref[f * nm + r]));
      for (size_t r = 0; r < nm; r++) {
        double e = std::exp(ref[f * nm + r]);
        double tol = 2e-6 + 1e-6 * emax / e;
        double err = std::fabs(mine[f * nm + r] - ref[f * nm + r]);
        ASSERT_LE(err, tol) << c.name << " frame " << f << " band " << r;
      }
    }
    // Normalisation, in double, of the engine's own energies.
    for (size_t r = 0; r < nm; r++) {
      double mean = 0, ss = 0;
      for (size_t f = 0; f < F; f++) mean += mine[f * nm + r];
      mean /= (double)F;
      for (size_t f = 0; f < F; f++) ss += (mine[f * nm + r] - mean) * (mine[f * nm + r] - mean);
      double sd = F > 1 ? std::sqrt(ss / (double)(F - 1)) : 0.0;
      for (size_t f = 0; f < F; f++) {
        double want = (mine[f * nm + r] - mean) / (sd + (double)m->norm_eps);
        // The engine subtracts a single-precision mean: one rounding of the
        // mean and one of the difference, each up to 2^-24 of the values, then
        // divided by the deviation.
        double tol = 1e-5 * (1 + std::fabs(want)) +
                     0x1p-23 * (std::fabs(mean) + std::fabs(mine[f * nm + r])) / (sd + (double)m->norm_eps);
        ASSERT_NEAR(a->feat[f * nm + r], want, tol) << c.name << " frame " << f << " band " << r;
      }
    }
  }
  sv_asr_free(a);
}

// ---- Encoder ---------------------------------------------------------------

struct Q8 {
  std::vector<double> w;  // logical weights, dequantised
  uint32_t rows = 0, cols = 0;
};

Q8 q8(svfgen::Blueprint &s, const std::string &name) {
  svfgen::Tensor *t = s.tensor(name);
  const std::vector<int8_t> &v = q8_of(s, name);
  const std::vector<float> &sc = f32_of(s, name + ".scale");
  Q8 q;
  q.rows = t->rows;
  q.cols = t->cols;
  q.w.resize((size_t)q.rows * q.cols);
  for (size_t j = 0; j < q.rows; j++)
    for (size_t k = 0; k < q.cols; k++) q.w[j * q.cols + k] = v[j * q.cols + k] * (double)sc[j];
  return q;
}

std::vector<double> vec(svfgen::Blueprint &s, const std::string &name) {
  const std::vector<float> &v = f32_of(s, name);
  return std::vector<double>(v.begin(), v.end());
}

// The int8 round trip of activations in groups of 32: what the engine's
// products see. Rounding to nearest, ties to even.
void quant(Mat &x, size_t cols, size_t group = 32) {
  for (size_t i = 0; i < x.size(); i += group) {
    if (i % cols + group > cols) continue;
    double mx = 0;
    for (size_t l = 0; l < group; l++) mx = std::max(mx, std::fabs(x[i + l]));
    for (size_t l = 0; l < group; l++)
      x[i + l] = mx < 0x1p-121 ? 0.0 : std::nearbyint(x[i + l] * 127.0 / mx) * (mx / 127.0);
  }
}

// out (rows x W.rows) = q(x) W^T (+ bias)
Mat linear(Mat x, size_t rows, const Q8 &W, const std::vector<double> *bias, size_t group = 32) {
  quant(x, W.cols, group);
  Mat out(rows * W.rows);
  for (size_t i = 0; i < rows; i++)
    for (size_t j = 0; j < W.rows; j++) {
      double acc = bias ? (*bias)[j] : 0.0;
      for (size_t k = 0; k < W.cols; k++) acc += x[i * W.cols + k] * W.w[j * W.cols + k];
      out[i * W.rows + j] = acc;
    }
  return out;
}

Mat layernorm(const Mat &x, size_t rows, size_t d, const std::vector<double> &g, const std::vector<double> &b,
              double eps) {
  Mat out(x.size());
  for (size_t i = 0; i < rows; i++) {
    double mean = 0, var = 0;
    for (size_t c = 0; c < d; c++) mean += x[i * d + c];
    mean /= (double)d;
    for (size_t c = 0; c < d; c++) var += (x[i * d + c] - mean) * (x[i * d + c] - mean);
    var /= (double)d;
    for (size_t c = 0; c < d; c++) out[i * d + c] = b[c] + g[c] * (x[i * d + c] - mean) / std::sqrt(eps + var);
  }
  return out;
}

double sigm(double v) { return 1 / (1 + std::exp(-v)); }

// 3x3 stride-2 convolution with one zero of padding; in is rows x cols x ch
// (ch = 1 for the first, shared by every output channel).
Mat conv3x3(const Mat &in, size_t rows, size_t cols, size_t ch_in, size_t S, const std::vector<double> &w,
            const std::vector<double> &b, bool relu, size_t &orows, size_t &ocols) {
  orows = (rows + 1) / 2;
  ocols = (cols + 1) / 2;
  Mat out(orows * ocols * S);
  for (size_t y = 0; y < orows; y++)
    for (size_t x = 0; x < ocols; x++)
      for (size_t c = 0; c < S; c++) {
        double acc = b[c];
        for (int dr = -1; dr <= 1; dr++)
          for (int dc = -1; dc <= 1; dc++) {
            long r = 2 * (long)y + dr, q = 2 * (long)x + dc;
            if (r < 0 || r >= (long)rows || q < 0 || q >= (long)cols) continue;
            double v = in[((size_t)r * cols + (size_t)q) * ch_in + (ch_in == 1 ? 0 : c)];
            acc += w[c * 9 + (size_t)(dr + 1) * 3 + (size_t)(dc + 1)] * v;
          }
        out[(y * ocols + x) * S + c] = relu ? std::max(acc, 0.0) : acc;
      }
  return out;
}

Mat ref_encoder(svfgen::Blueprint &s, const sv_model *m, const float *feat, size_t F, size_t &T) {
  const size_t nm = m->n_mels, S = m->sub_channels, d = m->d_model, H = m->n_heads, h = d / H;
  const size_t ff = m->ff_dim, K = m->conv_kernel;
  const double eps = m->ln_eps;
  Mat in(feat, feat + F * nm);
  size_t r1, c1, r2, c2, r3, c3;
  Mat a = conv3x3(in, F, nm, 1, S, vec(s, "sub.conv0.w"), vec(s, "sub.conv0.b"), true, r1, c1);
  Mat b = conv3x3(a, r1, c1, S, S, vec(s, "sub.dw1.w"), vec(s, "sub.dw1.b"), false, r2, c2);
  std::vector<double> pw1b = vec(s, "sub.pw1.b"), pw2b = vec(s, "sub.pw2.b"), outb = vec(s, "sub.out.b");
  b = linear(b, r2 * c2, q8(s, "sub.pw1.w"), &pw1b);
  for (double &v : b) v = std::max(v, 0.0);
  Mat c = conv3x3(b, r2, c2, S, S, vec(s, "sub.dw2.w"), vec(s, "sub.dw2.b"), false, r3, c3);
  c = linear(c, r3 * c3, q8(s, "sub.pw2.w"), &pw2b);
  for (double &v : c) v = std::max(v, 0.0);
  T = r3;
  Mat x = linear(c, T, q8(s, "sub.out.w"), &outb);  // rows of c3 positions x S channels

  const std::vector<float> &freq = f32_of(s, "pos.freq");
  const size_t R = 2 * T - 1;
  Mat table(R * d);
  for (size_t i = 0; i < R; i++)
    for (size_t k = 0; k < d / 2; k++) {
      double ang = ((double)T - 1 - (double)i) * freq[k];
      table[i * d + 2 * k] = std::sin(ang);
      table[i * d + 2 * k + 1] = std::cos(ang);
    }

  auto ffmod = [&](const std::string &pre) {
    Mat n = layernorm(x, T, d, vec(s, pre + ".norm.w"), vec(s, pre + ".norm.b"), eps);
    Mat u = linear(n, T, q8(s, pre + ".up"), nullptr);
    for (double &v : u) v = v * sigm(v);
    Mat dn = linear(u, T, q8(s, pre + ".down"), nullptr);
    for (size_t i = 0; i < x.size(); i++) x[i] += dn[i];
  };
  ffmod("l0.ff1");

  {
    Mat n = layernorm(x, T, d, vec(s, "l0.att.norm.w"), vec(s, "l0.att.norm.b"), eps);
    Mat Q = linear(n, T, q8(s, "l0.att.q"), nullptr), Kx = linear(n, T, q8(s, "l0.att.k"), nullptr);
    Mat V = linear(n, T, q8(s, "l0.att.v"), nullptr), P = linear(table, R, q8(s, "l0.att.pos"), nullptr);
    std::vector<double> bu = vec(s, "l0.att.bias_u"), bv = vec(s, "l0.att.bias_v");
    Mat att(T * d);
    std::vector<double> sc(T);
    for (size_t o = 0; o < H; o++)
      for (size_t r = 0; r < T; r++) {
        double mx = -1e300;
        for (size_t j = 0; j < T; j++) {
          double cs = 0, ps = 0;
          for (size_t c = 0; c < h; c++) {
            size_t col = o * h + c;
            cs += (Q[r * d + col] + bu[col]) * Kx[j * d + col];
            ps += (Q[r * d + col] + bv[col]) * P[(T - 1 - r + j) * d + col];
          }
          sc[j] = (cs + ps) / std::sqrt((double)h);
          mx = std::max(mx, sc[j]);
        }
        double sum = 0;
        for (size_t j = 0; j < T; j++) sum += sc[j] = std::exp(sc[j] - mx);
        for (size_t c = 0; c < h; c++) {
          double acc = 0;
          for (size_t j = 0; j < T; j++) acc += sc[j] / sum * V[j * d + o * h + c];
          att[r * d + o * h + c] = acc;
        }
      }
    Mat o = linear(att, T, q8(s, "l0.att.o"), nullptr);
    for (size_t i = 0; i < x.size(); i++) x[i] += o[i];
  }

  {
    Mat n = layernorm(x, T, d, vec(s, "l0.conv.norm.w"), vec(s, "l0.conv.norm.b"), eps);
    Mat E = linear(n, T, q8(s, "l0.conv.pw1"), nullptr);
    Mat G(T * d), D(T * d);
    for (size_t t = 0; t < T; t++)
      for (size_t c = 0; c < d; c++) G[t * d + c] = E[t * 2 * d + c] * sigm(E[t * 2 * d + d + c]);
    std::vector<double> w = vec(s, "l0.conv.dw"), bias = vec(s, "l0.conv.dw_b");
    for (size_t t = 0; t < T; t++)
      for (size_t c = 0; c < d; c++) {
        double acc = bias[c];
        for (size_t k = 0; k < K; k++) {
          long r = (long)t - (long)(K / 2) + (long)k;
          if (r >= 0 && r < (long)T) acc += w[c * K + k] * G[(size_t)r * d + c];
        }
        D[t * d + c] = acc * sigm(acc);
      }
    Mat o = linear(D, T, q8(s, "l0.conv.pw2"), nullptr);
    for (size_t i = 0; i < x.size(); i++) x[i] += o[i];
  }
  ffmod("l0.ff2");
  (void)ff;
  return layernorm(x, T, d, vec(s, "l0.out.norm.w"), vec(s, "l0.out.norm.b"), eps);
}

TEST(EncoderReference, OneConformerLayerAgreesWithADirectComputation) {
  auto mf = load(tiny_with_layers(1), "ref-enc");
  ASSERT_TRUE(mf->model);
  const sv_model *m = mf->model;
  sv_asr *a = sv_asr_new(m, 4);
  ASSERT_TRUE(a);
  // 300 mel frames give T = 38: query blocks past the first whose position
  // scores start at a table row above 0.
  for (size_t frames : {9u, 57u, 150u, 300u}) {
    std::vector<float> x = svt::chirp(frames * m->hop_length + 3, 200, 3000);
    std::vector<float> n = svt::noise(x.size(), (uint32_t)frames, 0.05);
    for (size_t i = 0; i < x.size(); i++) x[i] += n[i];
    ASSERT_EQ(sv_asr_reserve(a, (uint32_t)frames), 0);
    sv_mel(a, x.data(), x.size());
    uint32_t T = sv_encode(a, (uint32_t)frames);
    size_t Tref = 0;
    Mat ref = ref_encoder(mf->blueprint, m, a->feat, frames, Tref);
    ASSERT_EQ(T, Tref);
    // The reference quantises activations at the same places; its inputs to
    // each rounding differ from the engine's by float rounding only (about
    // 1e-7 relative: the measured worst difference is below 1e-6), but an
    // int8 value right at a rounding tie may flip by one step. One step is
    // 1/127 of its group's largest magnitude and meets weights of about
    // 1/sqrt(fan-in), some 1e-3 of the unit-scale output at most. A wrong
    // order, index or missing term moves outputs by O(0.1) or more.
    double worst = 0, rms = 0;
    for (size_t i = 0; i < ref.size(); i++) {
      worst = std::max(worst, std::fabs(a->x[i] - ref[i]));
      rms += ref[i] * ref[i];
    }
    rms = std::sqrt(rms / (double)ref.size());
    EXPECT_LT(worst, 2e-3) << frames << " frames (output rms " << rms << ")";
    EXPECT_GT(rms, 0.1) << "the check needs outputs of some size";
  }
  sv_asr_free(a);
}

}  // namespace
