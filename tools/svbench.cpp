// svbench: times the speech pipeline's stages on one span.
//   svbench MODEL [--threads N] [--seconds S] [--runs R] [--warmup W] [--spans K | --longform MINUTES]
//   svbench diar MODEL [--threads N] [--seconds S] [--runs R] [--feed N]   (svbench_diar.inc)
// A generated input of S seconds (30.72 by default: the longest chunk) goes
// through the front end, the encoder and the decoder (joint frames and the
// greedy decode) R times (3 by default) after W untimed warm-up runs (0 by
// default); the best time of each stage, its real-time factor (time / audio
// seconds), the median of the runs' totals (the figure to quote on a shared
// computer, where the best is luck) and the process's peak resident memory
// are printed for the kernel backend in use (set SORVAT_KERNELS to
// compare backends). With --spans K, K consecutive spans of S seconds go
// through the chunk runners instead, once on the sequential runner and once
// with the width the recognizer picks (parallel runners when it has them),
// and the best throughput of R runs of each is printed.
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "recognizer/asr.h"
#include "recognizer/runners.h"
#include "core/os.h"
#include "sorvat.h"
#include "speech_io.h"
#include "svbench_longform.inc"
#include "svbench_diar.inc"

namespace {

// The median (the mean of the middle two for an even count).
double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n == 0 ? 0 : (v[(n - 1) / 2] + v[n / 2]) / 2;
}

int count_tokens(void *user, size_t index, const sv_token *tokens, size_t n, float *joint) {
  *(size_t *)user += n;
  return 0;
}

// K spans of n samples through the runners: sequential, then the recognizer's
// own choice of width.
int run_spans(sv_model *m, sv_asr *a, size_t n, int k, int runs) {
  const size_t total = n * (size_t)k;
  std::vector<float> x = svt::chirp(total, 120, 3500, 0.3), noise = svt::noise(total, 1, 0.05);
  for (size_t i = 0; i < total; i++) x[i] += noise[i];
  std::vector<sv_span> spans;
  for (int i = 0; i < k; i++) spans.push_back({(int64_t)(n * (size_t)i), (int64_t)(n * (size_t)(i + 1))});
  sv_audio src = sv_audio_floats(x.data(), total);
  const double audio = (double)total / 16000;
  std::printf("backend: %s\nthreads: %d\nspans: %d x %.2f s\n", sv_backend(), sv_asr_threads(a), k,
              (double)n / 16000);
  const uint32_t runners = a->n_runners;
  for (int pass = 0; pass < 2; pass++) {
    // The sequential pass hides the runners, so the width is 1.
    a->n_runners = pass == 0 ? 0 : runners;
    uint32_t width = sv_run_width(a, spans.data(), spans.size());
    size_t tokens = 0;
    double t = 1e30;
    for (int run = 0; run < runs; run++) {
      tokens = 0;
      double t0 = sv_os_now();
      int r = sv_run_chunks_with(a, &src, spans.data(), spans.size(), count_tokens, &tokens);
      t = std::min(t, sv_os_now() - t0);
      if (r != 0) {
        std::fprintf(stderr, "svbench: the run failed (%d)\n", r);
        return 1;
      }
    }
    std::printf("%-10s width %u: %9.2f ms   RTF %.4f   %.1f s of audio per second   %zu tokens\n",
                pass == 0 ? "sequential" : "parallel", width, t * 1e3, t / audio, audio / t, tokens);
  }
  a->n_runners = runners;
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  std::printf("peak RSS: %.1f MB (model file %.1f MB)\n", ru.ru_maxrss / 1024.0, (double)m->map_len / (1 << 20));
  sv_asr_free(a);
  sv_model_free(m);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 1 && !std::strcmp(argv[1], "diar")) return svbench_diar(argc - 2, argv + 2);
  const char *path = nullptr;
  int threads = 0, runs = 3, warmup = 0, nspans = 0;
  double seconds = 30.72, minutes = 0;
  for (int i = 1; i < argc; i++) {
    if (!std::strcmp(argv[i], "--threads") && i + 1 < argc)
      threads = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc)
      seconds = std::atof(argv[++i]);
    else if (!std::strcmp(argv[i], "--spans") && i + 1 < argc)
      nspans = std::max(1, std::atoi(argv[++i]));
    else if (!std::strcmp(argv[i], "--longform") && i + 1 < argc)
      minutes = std::atof(argv[++i]);
    else if (!std::strcmp(argv[i], "--runs") && i + 1 < argc)
      runs = std::max(1, std::atoi(argv[++i]));
    else if (!std::strcmp(argv[i], "--warmup") && i + 1 < argc)
      warmup = std::max(0, std::atoi(argv[++i]));
    else if (!path)
      path = argv[i];
    else
      path = nullptr, i = argc;
  }
  if (!path || seconds <= 0) {
    std::fprintf(stderr,
                 "usage: svbench MODEL [--threads N] [--seconds S] [--runs R] [--warmup W] [--spans K | --longform "
                 "MINUTES]\n");
    return 2;
  }
  char err[512];
  sv_model *m = sv_model_load(path, err, sizeof err);
  if (!m) {
    std::fprintf(stderr, "svbench: %s\n", err);
    return 1;
  }
  sv_asr *a = sv_asr_new_err(m, threads, err, sizeof err);
  if (!a) {
    std::fprintf(stderr, "svbench: cannot make a recognizer: %s\n", err);
    return 1;
  }
  const size_t n = (size_t)(seconds * 16000 + 0.5);
  if (nspans > 0) return run_spans(m, a, n, nspans, runs);
  if (minutes > 0) return run_longform(m, a, minutes, runs);
  std::vector<float> x = svt::chirp(n, 120, 3500, 0.3), noise = svt::noise(n, 1, 0.05);
  for (size_t i = 0; i < n; i++) x[i] += noise[i];
  const size_t F = sv_mel_frames(m, n);
  if (F == 0 || F >= (1u << 30) || sv_asr_reserve(a, (uint32_t)F) != 0) {
    std::fprintf(stderr, "svbench: cannot reserve room for %zu mel frames\n", F);
    return 1;
  }
  double best[3] = {1e30, 1e30, 1e30};
  std::vector<double> totals, encoders;
  uint32_t T = 0;
  int64_t tokens = 0;
  for (int r = -warmup; r < runs; r++) {
    double t0 = sv_os_now();
    sv_mel(a, x.data(), n);
    double t1 = sv_os_now();
    T = sv_encode(a, (uint32_t)F);
    double t2 = sv_os_now();
    if (T == 0) {
      std::fprintf(stderr, "svbench: the model has no CPU encoder\n");
      return 1;
    }
    sv_joint_frames(a, T, a->joint[0]);
    tokens = sv_decode(a, T, a->joint[0], 1);
    double t3 = sv_os_now();
    if (r < 0) continue;
    totals.push_back(t3 - t0);
    encoders.push_back(t2 - t1);
    best[0] = std::min(best[0], t1 - t0);
    best[1] = std::min(best[1], t2 - t1);
    best[2] = std::min(best[2], t3 - t2);
  }
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  const double audio = (double)n / 16000;
  std::printf("backend: %s\n", sv_backend());
  std::printf("threads: %d", sv_asr_threads(a));
  // Without --threads the encoder runs on the cores other processes leave free.
  if (a->enc_threads != (uint32_t)sv_asr_threads(a)) std::printf(" (the last encoding ran on %u)", a->enc_threads);
  std::printf("\n");
  std::printf("input: %.2f s, %zu mel frames, %u encoder frames, %lld tokens\n", audio, F, T, (long long)tokens);
  const char *names[3] = {"front end", "encoder", "decoder"};
  for (int s = 0; s < 3; s++)
    std::printf("%-9s %9.2f ms   RTF %.4f\n", names[s], best[s] * 1e3, best[s] / audio);
  double total = best[0] + best[1] + best[2];
  std::printf("%-9s %9.2f ms   RTF %.4f\n", "total", total * 1e3, total / audio);
  std::printf("median of %d runs: total %.2f ms, encoder %.2f ms\n", runs, median_of(totals) * 1e3,
              median_of(encoders) * 1e3);
  std::printf("peak RSS: %.1f MB (model file %.1f MB, arena %.1f MB)\n", ru.ru_maxrss / 1024.0,
              (double)m->map_len / (1 << 20), (double)a->arena_bytes / (1 << 20));
  sv_asr_free(a);
  sv_model_free(m);
  return 0;
}
