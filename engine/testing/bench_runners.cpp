#include "bench_runners.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "os.h"
#include "runners.h"
#include "sorvat.h"
#include "speech_io.h"

namespace {

struct Tokens {
  std::vector<std::vector<sv_token>> spans;
  static int keep(void *user, size_t index, const sv_token *t, size_t n, float *) {
    Tokens *k = (Tokens *)user;
    if (k->spans.size() <= index) k->spans.resize(index + 1);
    k->spans[index].assign(t, t + n);
    return 0;
  }
};

bool same(const Tokens &a, const Tokens &b) {
  if (a.spans.size() != b.spans.size()) return false;
  for (size_t i = 0; i < a.spans.size(); i++) {
    if (a.spans[i].size() != b.spans[i].size()) return false;
    if (std::memcmp(a.spans[i].data(), b.spans[i].data(), a.spans[i].size() * sizeof(sv_token)) != 0) return false;
  }
  return true;
}

}  // namespace

int svbench_runners(const char *path, int threads, int n_spans, double seconds, int runs) {
  char err[512];
  sv_model *m = sv_model_load(path, err, sizeof err);
  if (!m) {
    std::fprintf(stderr, "svbench: %s\n", err);
    return 1;
  }
  sv_asr *a = sv_asr_new(m, threads);
  if (!a) {
    std::fprintf(stderr, "svbench: cannot make a recognizer for this model\n");
    sv_model_free(m);
    return 1;
  }
  const size_t len = (size_t)(seconds * 16000 + 0.5);
  // Every span its own stretch of audio, so no two spans decode alike.
  std::vector<float> x = svt::chirp(len * (size_t)n_spans, 120, 3500, 0.3);
  std::vector<float> noise = svt::noise(x.size(), 7, 0.05);
  for (size_t i = 0; i < x.size(); i++) x[i] += noise[i];
  std::vector<sv_span> spans;
  for (int i = 0; i < n_spans; i++) spans.push_back({(int64_t)(len * (size_t)i), (int64_t)(len * (size_t)(i + 1))});
  sv_audio src = sv_audio_floats(x.data(), x.size());
  const size_t F = sv_mel_frames(m, len);
  if (F >= (1u << 30) || sv_asr_reserve(a, (uint32_t)F) != 0 || sv_asr_reserve_samples(a, len) != 0) {
    std::fprintf(stderr, "svbench: cannot reserve room for %zu mel frames\n", F);
    return 1;
  }
  const uint32_t chosen = sv_run_width(a, spans.data(), spans.size());
  std::printf("model %s, kernels %s, %d threads, %u runners, %d spans of %.2f s; the width estimate picks %u\n",
              sv_model_name(m), sv_backend(), sv_asr_threads(a), a->n_runners, n_spans, seconds, chosen);
  const double audio = seconds * n_spans;
  double seq_best = 0;
  Tokens first;
  int rc = 0;
  for (uint32_t w = 1; w <= std::max(1u, std::min<uint32_t>(a->n_runners, (uint32_t)n_spans)); w++) {
    double best = 1e30;
    for (int r = 0; r < runs; r++) {
      Tokens got;
      const double t0 = sv_os_now();
      const int res =
          sv_run_parallel(a, &src, spans.data(), spans.size(), nullptr, (uint32_t)F, len, w, Tokens::keep, &got);
      const double dt = sv_os_now() - t0;
      if (res != 0) {
        std::fprintf(stderr, "svbench: the run at width %u failed\n", w);
        rc = 1;
        break;
      }
      if (w == 1 && r == 0) first = got;
      else if (!same(first, got)) {
        std::fprintf(stderr, "svbench: width %u gave other tokens than the sequential runner\n", w);
        rc = 1;
      }
      best = std::min(best, dt);
    }
    if (rc) break;
    if (w == 1) seq_best = best;
    std::printf("%-10s width %u: %8.2f s for %.2f s of audio, %6.2f x real time, %5.2f x the sequential runner\n",
                w == 1 ? "sequential" : "parallel", w, best, audio, audio / best, seq_best / best);
    std::fflush(stdout);
  }
  sv_asr_free(a);
  sv_model_free(m);
  return rc;
}
