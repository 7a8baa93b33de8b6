#include "probe_speech.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "recognizer/asr.h"
#include "recognizer/runners.h"
#include "sorvat.h"
#include "speech_io.h"

namespace {

struct Args {
  const char *model = nullptr, *input = nullptr, *out = nullptr, *spans = nullptr;
  int threads = 0;
};

// A whole decimal integer, optionally negative, that fits in 64 bits; *end
// is left after its last digit. A number out of range is refused rather than
// saturated.
bool parse_i64(const char *p, const char **end, long long &value) {
  if (!((*p >= '0' && *p <= '9') || (*p == '-' && p[1] >= '0' && p[1] <= '9'))) return false;
  char *e;
  errno = 0;
  value = std::strtoll(p, &e, 10);
  *end = e;
  return errno == 0;
}

bool parse(int argc, char **argv, const char *cmd, Args &a) {
  // argv holds the arguments after the sub-command.
  for (int i = 0; i < argc; i++) {
    if (!std::strcmp(argv[i], "--out") && i + 1 < argc) {
      a.out = argv[++i];
    } else if (!std::strcmp(argv[i], "--spans") && i + 1 < argc) {
      a.spans = argv[++i];
    } else if (!std::strcmp(argv[i], "--threads") && i + 1 < argc) {
      const char *end;
      long long n;
      if (!parse_i64(argv[++i], &end, n) || *end || n < 0 || n > INT_MAX) {
        std::fprintf(stderr, "svprobe: --threads takes a whole number from 0 (all cores) to %d\n", INT_MAX);
        return false;
      }
      a.threads = (int)n;
    } else if (!a.model) {
      a.model = argv[i];
    } else if (!a.input) {
      a.input = argv[i];
    } else {
      a.model = nullptr;
      break;
    }
  }
  if (!a.model || !a.input) {
    std::fprintf(stderr, "usage: svprobe %s MODEL INPUT [--out FILE] [--threads N]%s\n", cmd,
                 std::strcmp(cmd, "chunks") == 0 ? " --spans A:B,C:D,..." : "");
    return false;
  }
  return true;
}

// The whole input runs as one span, so it is held in memory: this much and no
// more, so that an endless source (a device, a pipe) is refused rather than
// read until memory runs out.
constexpr double kMaxInputSeconds = 600;
constexpr size_t kBlock = 65536;  // frames per read

bool ends_with(const char *s, const char *tail) {
  const size_t n = std::strlen(s), k = std::strlen(tail);
  return n >= k && std::strcmp(s + n - k, tail) == 0;
}

// Reads mono audio at the model's rate through the engine's own reader (WAV,
// RF64, AIFF, AIFF-C, or standard input for "-"), or by the ".f32" suffix raw
// float32 in the machine's byte order, in blocks and up to the limit above.
bool read_input(const char *path, uint32_t rate, std::vector<float> &out, std::string &why) {
  const size_t most = (size_t)(kMaxInputSeconds * rate);
  const std::string too_long = std::string(path) + ": longer than " + std::to_string((int)kMaxInputSeconds / 60) +
                               " minutes; svprobe runs the whole input as one span and reads no more";
  out.clear();
  if (ends_with(path, ".f32")) {
    FILE *f = std::fopen(path, "rb");
    if (!f) {
      why = std::string(path) + ": " + std::strerror(errno);
      return false;
    }
    size_t got;
    do {
      out.resize(out.size() + kBlock);
      got = std::fread(out.data() + out.size() - kBlock, sizeof(float), kBlock, f);
      out.resize(out.size() - kBlock + got);
    } while (got == kBlock && out.size() <= most);
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) why = std::string(path) + ": a read error";
    if (out.size() > most) why = too_long;
    return why.empty();
  }
  char err[512];
  sv_wav_info info;
  sv_wav *w = sv_wav_open(path, &info, err, sizeof err);
  if (!w) {
    why = err;
    return false;
  }
  if (info.channels != 1 || info.sample_rate != rate) {
    why = std::string(path) + ": " + std::to_string(info.sample_rate) + " Hz, " + std::to_string(info.channels) +
          " channels; svprobe takes mono audio at " + std::to_string(rate) + " Hz (or raw *.f32)";
  } else {
    size_t got;
    do {
      out.resize(out.size() + kBlock);
      got = sv_wav_read_frames(w, out.data() + out.size() - kBlock, kBlock);
      out.resize(out.size() - kBlock + got);
    } while (got == kBlock && out.size() <= most);
    if (out.size() > most)
      why = too_long;
    else if (sv_wav_status(w, err, sizeof err) != 0)
      why = std::string(path) + ": " + err;
  }
  sv_wav_close(w);
  return why.empty();
}

// Loads the model and audio and runs the front end (and the encoder when
// asked); the recognizer holds the results.
struct Session {
  sv_model *model = nullptr;
  sv_asr *asr = nullptr;
  std::vector<float> audio;
  size_t frames = 0;
  uint32_t enc_frames = 0;
  ~Session() {
    sv_asr_free(asr);
    sv_model_free(model);
  }
  bool open(const Args &a) {
    char err[512];
    model = sv_model_load(a.model, err, sizeof err);
    if (!model) {
      std::fprintf(stderr, "svprobe: %s\n", err);
      return false;
    }
    std::string why;
    if (!read_input(a.input, sv_model_rate(model), audio, why)) {
      std::fprintf(stderr, "svprobe: %s\n", why.c_str());
      return false;
    }
    asr = sv_asr_new_err(model, a.threads, err, sizeof err);
    if (!asr) {
      std::fprintf(stderr, "svprobe: cannot make a recognizer: %s\n", err);
      return false;
    }
    frames = sv_mel_frames(model, audio.size());
    if (frames >= (1u << 30) || sv_asr_reserve(asr, (uint32_t)frames) != 0 ||
        sv_asr_reserve_samples(asr, audio.size()) != 0) {
      std::fprintf(stderr, "svprobe: out of memory\n");
      return false;
    }
    return true;
  }
  bool mel() {
    sv_mel(asr, audio.data(), audio.size());
    return true;
  }
  bool encode() {
    mel();
    enc_frames = frames ? sv_encode(asr, (uint32_t)frames) : 0;
    if (frames && !enc_frames) {
      std::fprintf(stderr, "svprobe: the model has no encoder that can take this input\n");
      return false;
    }
    return true;
  }
  int64_t decode() {
    sv_audio src = sv_audio_floats(audio.data(), audio.size());
    int64_t T = sv_chunk_run(asr, &src, 0, (int64_t)audio.size(), asr->joint[0]);
    if (T < 0) {
      std::fprintf(stderr, "svprobe: the span could not be encoded\n");
      return -1;
    }
    int64_t n = sv_decode(asr, (uint32_t)T, asr->joint[0], 1);
    if (n < 0) std::fprintf(stderr, "svprobe: out of memory while decoding\n");
    return n;
  }
};

int write_matrix(const Args &a, const char *what, const float *data, size_t rows, size_t cols) {
  if (!a.out) {
    std::printf("%s %zu x %zu\n", what, rows, cols);
    return 0;
  }
  if (!svt::write_npy(a.out, data, rows, cols)) {
    std::fprintf(stderr, "svprobe: cannot write %s\n", a.out);
    return 1;
  }
  return 0;
}

FILE *open_out(const Args &a) {
  if (!a.out) return stdout;
  FILE *f = std::fopen(a.out, "wb");
  if (!f) std::fprintf(stderr, "svprobe: cannot write %s\n", a.out);
  return f;
}

int close_out(const Args &a, FILE *f) {
  if (f == stdout) return std::fflush(f) == 0 ? 0 : 1;
  return std::fclose(f) == 0 ? 0 : 1;
}

}  // namespace

int svprobe_mel(int argc, char **argv) {
  Args a;
  Session s;
  if (!parse(argc, argv, "mel", a) || !s.open(a) || !s.mel()) return 1;
  return write_matrix(a, "mel", s.asr->feat, s.frames, s.model->n_mels);
}

int svprobe_encode(int argc, char **argv) {
  Args a;
  Session s;
  if (!parse(argc, argv, "encode", a) || !s.open(a) || !s.encode()) return 1;
  return write_matrix(a, "encode", s.asr->x, s.enc_frames, s.model->d_model);
}

int svprobe_decode(int argc, char **argv) {
  Args a;
  Session s;
  if (!parse(argc, argv, "decode", a) || !s.open(a)) return 1;
  int64_t n = s.decode();
  if (n < 0) return 1;
  FILE *f = open_out(a);
  if (!f) return 1;
  for (int64_t i = 0; i < n; i++) {
    const sv_token &t = s.asr->tokens[i];
    std::fprintf(f, "{\"id\":%u,\"frame\":%u,\"duration\":%u}\n", t.id, t.frame, t.duration);
  }
  return close_out(a, f);
}

int svprobe_text(int argc, char **argv) {
  Args a;
  Session s;
  if (!parse(argc, argv, "text", a) || !s.open(a)) return 1;
  int64_t n = s.decode();
  if (n < 0) return 1;
  size_t len = sv_text(s.model, s.asr->tokens, (size_t)n, nullptr, 0);
  std::vector<char> buf(len + 1);
  sv_text(s.model, s.asr->tokens, (size_t)n, buf.data(), buf.size());
  FILE *f = open_out(a);
  if (!f) return 1;
  std::fprintf(f, "%s\n", buf.data());
  return close_out(a, f);
}

namespace {

struct ChunkOut {
  FILE *f;
  const std::vector<sv_span> *spans;
  static int fn(void *user, size_t index, const sv_token *t, size_t n, float *joint) {
    ChunkOut *o = (ChunkOut *)user;
    const sv_span &s = (*o->spans)[index];
    std::fprintf(o->f, "{\"span\":%zu,\"start\":%lld,\"end\":%lld,\"tokens\":[", index, (long long)s.start,
                 (long long)s.end);
    for (size_t i = 0; i < n; i++)
      std::fprintf(o->f, "%s{\"id\":%u,\"frame\":%u,\"duration\":%u}", i ? "," : "", t[i].id, t[i].frame,
                   t[i].duration);
    std::fprintf(o->f, "]}\n");
    return 0;
  }
};

// START:END pairs separated by single commas, nothing else: an empty item,
// a stray character or a number out of range refuses the whole list, and so
// does a span whose length does not fit in 64 bits.
bool parse_spans(const char *text, std::vector<sv_span> &spans) {
  const char *p = text, *end;
  bool ok = p && *p;
  while (ok) {
    long long x, y;
    ok = parse_i64(p, &end, x) && *end == ':' && parse_i64(end + 1, &end, y) && (*end == ',' || !*end);
    if (!ok) break;
    if (y > x && (unsigned long long)y - (unsigned long long)x > (unsigned long long)INT64_MAX) {
      std::fprintf(stderr, "svprobe: --spans: the span %lld:%lld is longer than any input can be\n", x, y);
      return false;
    }
    spans.push_back({x, y});
    if (!*end) return true;
    p = end + 1;
  }
  std::fprintf(stderr,
               "svprobe: --spans takes START:END pairs of sample positions separated by commas, such as "
               "0:8000,8000:16000 (got \"%s\")\n",
               text ? text : "");
  return false;
}

}  // namespace

int svprobe_chunks(int argc, char **argv) {
  Args a;
  Session s;
  if (!parse(argc, argv, "chunks", a)) return 1;
  std::vector<sv_span> spans;
  if (!parse_spans(a.spans, spans)) return 1;
  if (!s.open(a)) return 1;
  sv_audio src = sv_audio_floats(s.audio.data(), s.audio.size());
  FILE *f = open_out(a);
  if (!f) return 1;
  ChunkOut out{f, &spans};
  int r = sv_run_chunks_with(s.asr, &src, spans.data(), spans.size(), ChunkOut::fn, &out);
  int rc = close_out(a, f);
  if (r != 0) {
    std::fprintf(stderr, "svprobe: the run failed (%d)\n", r);
    return 1;
  }
  return rc;
}

bool svprobe_read_input(const char *path, uint32_t rate, std::vector<float> &out, std::string &why) {
  return read_input(path, rate, out, why);
}
