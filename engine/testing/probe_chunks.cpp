#include "probe_chunks.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runners.h"
#include "sorvat.h"
#include "speech_io.h"

namespace {

bool parse_spans(const char *text, std::vector<sv_span> &out) {
  const char *p = text;
  while (*p) {
    char *end;
    long long a = std::strtoll(p, &end, 10);
    if (end == p || *end != ':') return false;
    p = end + 1;
    long long b = std::strtoll(p, &end, 10);
    if (end == p || (*end != ',' && *end != '\0')) return false;
    out.push_back(sv_span{a, b});
    p = *end ? end + 1 : end;
  }
  return !out.empty();
}

std::string json_text(const std::string &s) {
  std::string o;
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      o += '\\';
      o += (char)c;
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      o += buf;
    } else {
      o += (char)c;
    }
  }
  return o;
}

struct Printer {
  FILE *f;
  const sv_model *model;
  const std::vector<sv_span> *spans;
  static int print(void *user, size_t index, const sv_token *t, size_t n, float *) {
    Printer *p = (Printer *)user;
    const sv_span &s = (*p->spans)[index];
    std::fprintf(p->f, "{\"span\":%zu,\"start\":%" PRId64 ",\"end\":%" PRId64 ",\"tokens\":[", index, s.start, s.end);
    for (size_t i = 0; i < n; i++) std::fprintf(p->f, "%s[%u,%u,%u]", i ? "," : "", t[i].id, t[i].frame, t[i].duration);
    std::string text(sv_text(p->model, t, n, nullptr, 0) + 1, '\0');
    sv_text(p->model, t, n, text.data(), text.size());
    text.resize(text.size() - 1);
    std::fprintf(p->f, "],\"text\":\"%s\"}\n", json_text(text).c_str());
    return 0;
  }
};

}  // namespace

int svprobe_chunks(int argc, char **argv) {
  const char *model_path = nullptr, *input = nullptr, *out = nullptr, *spans_arg = nullptr;
  int threads = 0;
  bool ok = true;
  for (int i = 0; i < argc && ok; i++) {
    if (!std::strcmp(argv[i], "--spans") && i + 1 < argc) spans_arg = argv[++i];
    else if (!std::strcmp(argv[i], "--threads") && i + 1 < argc) threads = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--out") && i + 1 < argc) out = argv[++i];
    else if (!model_path) model_path = argv[i];
    else if (!input) input = argv[i];
    else ok = false;
  }
  std::vector<sv_span> spans;
  if (!ok || !model_path || !input || !spans_arg || !parse_spans(spans_arg, spans)) {
    std::fprintf(stderr, "usage: svprobe chunks MODEL INPUT --spans A:B,C:D,... [--threads N] [--out FILE]\n");
    return 2;
  }
  char err[512];
  sv_model *model = sv_model_load(model_path, err, sizeof err);
  if (!model) {
    std::fprintf(stderr, "svprobe: %s\n", err);
    return 1;
  }
  std::vector<float> audio;
  std::string why;
  if (!svt::read_audio(input, audio, why)) {
    std::fprintf(stderr, "svprobe: %s\n", why.c_str());
    sv_model_free(model);
    return 1;
  }
  sv_asr *asr = sv_asr_new(model, threads);
  FILE *f = out ? std::fopen(out, "wb") : stdout;
  int rc = 1;
  if (!asr) {
    std::fprintf(stderr, "svprobe: cannot make a recognizer for this model\n");
  } else if (!f) {
    std::fprintf(stderr, "svprobe: cannot write %s\n", out);
  } else {
    sv_audio src = sv_audio_floats(audio.data(), audio.size());
    Printer p{f, model, &spans};
    const int r = sv_run_chunks_with(asr, &src, spans.data(), spans.size(), Printer::print, &p);
    if (r != 0) std::fprintf(stderr, "svprobe: a span could not be transcribed\n");
    rc = r == 0 ? 0 : 1;
  }
  if (f && f != stdout && std::fclose(f) != 0) rc = 1;
  if (f == stdout) std::fflush(stdout);
  sv_asr_free(asr);
  sv_model_free(model);
  return rc;
}
