// The .svf writer for tests and benchmarks, and the models it makes.
#include "svfgen.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cmath>
#include <cstring>

namespace svfgen {

// ---- Blueprint editing --------------------------------------------------------------

float Param::as_float() const {
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

Param *Blueprint::param(const std::string &key) {
  for (auto &p : params)
    if (p.key == key) return &p;
  return nullptr;
}

Tensor *Blueprint::tensor(const std::string &n) {
  for (auto &t : tensors)
    if (t.name == n) return &t;
  return nullptr;
}

int Blueprint::tensor_index(const std::string &n) const {
  for (size_t i = 0; i < tensors.size(); i++)
    if (tensors[i].name == n) return (int)i;
  return -1;
}

void Blueprint::set_uint(const std::string &key, uint32_t v) {
  Param *p = param(key);
  if (!p) {
    params.push_back({key, KIND_UINT, 0});
    p = &params.back();
  }
  p->kind = KIND_UINT;
  p->bits = v;
}

void Blueprint::set_float(const std::string &key, float v) {
  Param *p = param(key);
  if (!p) {
    params.push_back({key, KIND_FLOAT, 0});
    p = &params.back();
  }
  p->kind = KIND_FLOAT;
  std::memcpy(&p->bits, &v, 4);
}

void Blueprint::remove_param(const std::string &key) {
  params.erase(std::remove_if(params.begin(), params.end(), [&](const Param &p) { return p.key == key; }),
               params.end());
}

void Blueprint::remove_tensor(const std::string &n) {
  tensors.erase(std::remove_if(tensors.begin(), tensors.end(), [&](const Tensor &t) { return t.name == n; }),
                tensors.end());
}

Tensor &Blueprint::add_f32(const std::string &n, uint32_t rows, uint32_t cols, std::vector<float> values) {
  Tensor t;
  t.name = n;
  t.type = F32;
  t.ndim = cols == 1 ? 1 : 2;
  t.rows = rows;
  t.cols = cols;
  t.f32 = std::move(values);
  tensors.push_back(std::move(t));
  return tensors.back();
}

void Blueprint::add_q8(const std::string &n, uint32_t rows, uint32_t cols, std::vector<int8_t> values,
                  std::vector<float> scales) {
  Tensor t;
  t.name = n;
  t.type = Q8;
  t.ndim = 2;
  t.rows = rows;
  t.cols = cols;
  t.q8 = std::move(values);
  tensors.push_back(std::move(t));
  add_f32(n + ".scale", rows, 1, std::move(scales));
}

// ---- Layout and writing ----------------------------------------------------------

static uint64_t round64(uint64_t v) { return (v + 63) / 64 * 64; }

static uint64_t data_bytes(const Tensor &t) { return (uint64_t)t.rows * t.cols * (t.type == F32 ? 4 : 1); }

Layout layout(const Blueprint &s) {
  Layout l;
  l.tensor_table = 256 + 40 * (uint64_t)s.params.size();
  l.vocab = l.tensor_table + 96 * (uint64_t)s.tensors.size();
  l.vocab_size = s.vocab.size();
  l.meta = l.vocab + l.vocab_size;
  l.meta_size = s.meta.size();
  l.data = round64(l.meta + l.meta_size);
  uint64_t at = l.data;
  for (const Tensor &t : s.tensors) {
    at = round64(at);
    l.tensor_offset.push_back(at);
    at += data_bytes(t);
  }
  l.file_size = at;
  return l;
}

static void put(uint8_t *p, const void *v, size_t n) { std::memcpy(p, v, n); }

void put_u32(std::vector<uint8_t> &b, uint64_t at, uint32_t v) { put(b.data() + at, &v, 4); }
void put_u64(std::vector<uint8_t> &b, uint64_t at, uint64_t v) { put(b.data() + at, &v, 8); }
void put_f32(std::vector<uint8_t> &b, uint64_t at, float v) { put(b.data() + at, &v, 4); }

static void put_fixed(uint8_t *p, const std::string &s, size_t width) {
  std::memcpy(p, s.data(), std::min(s.size(), width));
}

// Header, tables, vocabulary, metadata and padding: everything before the data.
static std::vector<uint8_t> head_bytes(const Blueprint &s, const Layout &l) {
  std::vector<uint8_t> b(l.data, 0);
  uint8_t *h = b.data();
  std::memcpy(h, "SVF\x01", 4);
  uint32_t u32;
  uint64_t u64;
  u32 = 1, put(h + 4, &u32, 4);
  put_fixed(h + 8, s.architecture, 32);
  put_fixed(h + 40, s.name, 64);
  u32 = (uint32_t)s.params.size(), put(h + 104, &u32, 4);
  u32 = (uint32_t)s.tensors.size(), put(h + 108, &u32, 4);
  u64 = l.param_table, put(h + 112, &u64, 8);
  u64 = l.tensor_table, put(h + 120, &u64, 8);
  u64 = l.vocab, put(h + 128, &u64, 8);
  u64 = l.vocab_size, put(h + 136, &u64, 8);
  u64 = l.meta, put(h + 144, &u64, 8);
  u64 = l.meta_size, put(h + 152, &u64, 8);
  u64 = l.data, put(h + 160, &u64, 8);
  u64 = l.file_size, put(h + 168, &u64, 8);
  put_fixed(h + 176, "svfgen 1", 32);  // the reader ignores bytes 176..207
  for (size_t i = 0; i < s.params.size(); i++) {
    uint8_t *r = h + l.param_record(i);
    put_fixed(r, s.params[i].key, 32);
    put(r + 32, &s.params[i].kind, 4);
    put(r + 36, &s.params[i].bits, 4);
  }
  for (size_t i = 0; i < s.tensors.size(); i++) {
    const Tensor &t = s.tensors[i];
    uint8_t *r = h + l.tensor_record(i);
    put_fixed(r, t.name, 48);
    put(r + 48, &t.type, 4);
    put(r + 52, &t.ndim, 4);
    put(r + 56, &t.rows, 4);
    put(r + 60, &t.cols, 4);
    u64 = l.tensor_offset[i], put(r + 64, &u64, 8);
    u64 = data_bytes(t), put(r + 72, &u64, 8);
    put(r + 80, t.reserved, 16);
  }
  if (!s.vocab.empty()) std::memcpy(h + l.vocab, s.vocab.data(), s.vocab.size());
  if (!s.meta.empty()) std::memcpy(h + l.meta, s.meta.data(), s.meta.size());
  return b;
}

// A tensor's stored bytes: f32 row after row; q8 in panels of 16 rows where
// each group of 4 columns holds the 16 rows' 4 values, row after row.
static void tensor_data(const Tensor &t, std::vector<uint8_t> &out) {
  uint64_t n = (uint64_t)t.rows * t.cols;
  out.assign(data_bytes(t), 0);
  std::vector<float> f;
  std::vector<int8_t> q;
  const std::vector<float> *fv = &t.f32;
  const std::vector<int8_t> *qv = &t.q8;
  if (t.f32.empty() && t.q8.empty() && t.fill) {
    t.fill(f, q);
    fv = &f;
    qv = &q;
  }
  if (t.type == F32) {
    std::memcpy(out.data(), fv->data(), 4 * std::min<uint64_t>(n, fv->size()));
    return;
  }
  uint32_t rows = t.rows, cols = t.cols;
  bool panels = rows % 16 == 0 && cols % 4 == 0;
  for (uint64_t i = 0; i < std::min<uint64_t>(n, qv->size()); i++) {
    uint64_t j = i / cols, k = i % cols;
    uint64_t at = panels ? (j / 16) * 16 * cols + (k / 4) * 64 + (j % 16) * 4 + (k % 4) : i;
    out[at] = (uint8_t)(*qv)[i];
  }
}

std::vector<uint8_t> build(const Blueprint &s) {
  Layout l = layout(s);
  std::vector<uint8_t> b = head_bytes(s, l);
  b.resize(l.file_size, 0);
  std::vector<uint8_t> d;
  for (size_t i = 0; i < s.tensors.size(); i++) {
    tensor_data(s.tensors[i], d);
    if (!d.empty()) std::memcpy(b.data() + l.tensor_offset[i], d.data(), d.size());
  }
  return b;
}

static std::string pwrite_all(int fd, const uint8_t *p, size_t n, uint64_t at) {
  while (n) {
    ssize_t w = pwrite(fd, p, n, (off_t)at);
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::strerror(errno);
    }
    p += w, n -= (size_t)w, at += (uint64_t)w;
  }
  return "";
}

std::string write_file(const Blueprint &s, const std::string &path) {
  Layout l = layout(s);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::strerror(errno);
  std::string why;
  if (ftruncate(fd, (off_t)l.file_size) != 0) why = std::strerror(errno);
  std::vector<uint8_t> b = head_bytes(s, l);
  if (why.empty()) why = pwrite_all(fd, b.data(), b.size(), 0);
  for (size_t i = 0; why.empty() && i < s.tensors.size(); i++) {
    tensor_data(s.tensors[i], b);
    why = pwrite_all(fd, b.data(), b.size(), l.tensor_offset[i]);
  }
  if (close(fd) != 0 && why.empty()) why = std::strerror(errno);
  return why;
}

std::string write_bytes(const std::vector<uint8_t> &bytes, const std::string &path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::strerror(errno);
  std::string why = pwrite_all(fd, bytes.data(), bytes.size(), 0);
  if (close(fd) != 0 && why.empty()) why = std::strerror(errno);
  return why;
}

// ---- Blocks --------------------------------------------------------------------------

static void append_u32(std::vector<uint8_t> &b, uint32_t v) {
  uint8_t x[4];
  std::memcpy(x, &v, 4);
  b.insert(b.end(), x, x + 4);
}

std::vector<uint8_t> vocab_block(const std::vector<Piece> &pieces, const std::string &punct) {
  std::vector<uint8_t> b;
  append_u32(b, (uint32_t)pieces.size());
  uint32_t off = 0;
  append_u32(b, 0);
  for (const Piece &p : pieces) append_u32(b, off += (uint32_t)p.text.size());
  for (const Piece &p : pieces) b.push_back(p.type);
  for (const Piece &p : pieces) b.insert(b.end(), p.text.begin(), p.text.end());
  append_u32(b, (uint32_t)punct.size());
  b.insert(b.end(), punct.begin(), punct.end());
  return b;
}

std::vector<uint8_t> meta_block(const std::vector<std::pair<std::string, std::string>> &pairs) {
  std::vector<uint8_t> b;
  for (const auto &[k, v] : pairs) {
    b.insert(b.end(), k.begin(), k.end());
    b.push_back(0);
    b.insert(b.end(), v.begin(), v.end());
    b.push_back(0);
  }
  return b;
}

// ---- Tables ----------------------------------------------------------------------------

std::vector<float> twiddles_cos(uint32_t n_fft) {
  std::vector<float> v(n_fft / 2);
  for (uint32_t i = 0; i < n_fft / 2; i++) v[i] = (float)std::cos(2.0 * M_PI * i / n_fft);
  return v;
}

std::vector<float> twiddles_sin(uint32_t n_fft) {
  std::vector<float> v(n_fft / 2);
  for (uint32_t i = 0; i < n_fft / 2; i++) v[i] = (float)std::sin(2.0 * M_PI * i / n_fft);
  return v;
}

std::vector<float> hann_periodic(uint32_t n) {
  std::vector<float> v(n);
  for (uint32_t i = 0; i < n; i++) v[i] = (float)(0.5 - 0.5 * std::cos(2.0 * M_PI * i / n));
  return v;
}

static std::vector<float> hann_symmetric(uint32_t n) {
  std::vector<float> v(n, 1.0f);
  if (n > 1)
    for (uint32_t i = 0; i < n; i++) v[i] = (float)(0.5 - 0.5 * std::cos(2.0 * M_PI * i / (n - 1)));
  return v;
}

// Slaney's mel scale: linear below 1 kHz, logarithmic above.
static double hz_to_mel(double f) {
  const double f_sp = 200.0 / 3, min_log_hz = 1000.0, min_log_mel = min_log_hz / f_sp;
  const double logstep = std::log(6.4) / 27.0;
  return f < min_log_hz ? f / f_sp : min_log_mel + std::log(f / min_log_hz) / logstep;
}

static double mel_to_hz(double m) {
  const double f_sp = 200.0 / 3, min_log_hz = 1000.0, min_log_mel = min_log_hz / f_sp;
  const double logstep = std::log(6.4) / 27.0;
  return m < min_log_mel ? m * f_sp : min_log_hz * std::exp(logstep * (m - min_log_mel));
}

// Triangular filters evenly spaced in mel from 0 Hz to Nyquist, each scaled to
// unit area (the "slaney" normalisation).
std::vector<float> mel_filterbank(uint32_t n_mels, uint32_t n_fft, uint32_t rate) {
  uint32_t bins = n_fft / 2 + 1;
  std::vector<float> fb((size_t)n_mels * bins, 0.0f);
  double top = hz_to_mel(rate / 2.0);
  std::vector<double> edge(n_mels + 2);
  for (uint32_t i = 0; i < n_mels + 2; i++) edge[i] = mel_to_hz(top * i / (n_mels + 1));
  for (uint32_t m = 0; m < n_mels; m++) {
    double lo = edge[m], mid = edge[m + 1], hi = edge[m + 2];
    double norm = 2.0 / (hi - lo);
    for (uint32_t k = 0; k < bins; k++) {
      double f = (double)k * rate / n_fft;
      double w = std::max(0.0, std::min((f - lo) / (mid - lo), (hi - f) / (hi - mid)));
      fb[(size_t)m * bins + k] = (float)(w * norm);
    }
  }
  return fb;
}

std::vector<float> rope_freq(uint32_t n, float theta) {
  std::vector<float> v(n);
  for (uint32_t i = 0; i < n; i++) v[i] = (float)std::pow((double)theta, -(double)i / n);
  return v;
}

// ---- Random weights ------------------------------------------------------------------

static uint64_t splitmix(uint64_t &s) {
  uint64_t z = (s += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Each tensor draws from its own stream (seed and name), so editing one
// tensor of a model leaves every other tensor's values unchanged.
static uint64_t stream(uint64_t seed, const std::string &name) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
  return h ^ (seed * 0x9E3779B97F4A7C15ull);
}

static void uniform(std::vector<float> &v, uint64_t n, uint64_t st, float amp) {
  v.resize(n);
  for (uint64_t i = 0; i < n; i++) {
    double u = (double)(splitmix(st) >> 11) * (1.0 / 9007199254740992.0);  // [0, 1)
    v[i] = (float)((2.0 * u - 1.0) * amp);
  }
}

static void q8_uniform(std::vector<int8_t> &v, uint64_t n, uint64_t st) {
  v.resize(n);
  for (uint64_t i = 0; i < n; i += 8) {
    uint64_t r = splitmix(st);
    for (uint64_t k = 0; k < 8 && i + k < n; k++) v[i + k] = (int8_t)((int)((r >> (8 * k)) & 0xFF) % 255 - 127);
  }
}

namespace {

// Adds tensors to a Blueprint; lazy tensors produce their values while written.
struct Gen {
  Blueprint &s;
  uint64_t seed;
  bool lazy;

  void f32(const std::string &name, uint32_t rows, uint32_t cols, float amp) {
    uint64_t st = stream(seed, name), n = (uint64_t)rows * cols;
    Tensor &t = s.add_f32(name, rows, cols, {});
    if (lazy)
      t.fill = [n, st, amp](std::vector<float> &f, std::vector<int8_t> &) { uniform(f, n, st, amp); };
    else
      uniform(t.f32, n, st, amp);
  }
  void fixed(const std::string &name, uint32_t rows, uint32_t cols, std::vector<float> v) {
    s.add_f32(name, rows, cols, std::move(v));
  }
  void ones(const std::string &name, uint32_t n) { fixed(name, n, 1, std::vector<float>(n, 1.0f)); }
  void zeros(const std::string &name, uint32_t n) { fixed(name, n, 1, std::vector<float>(n, 0.0f)); }
  void bias(const std::string &name, uint32_t n) { f32(name, n, 1, 0.02f); }
  void norm(const std::string &prefix, uint32_t n) {
    ones(prefix + ".w", n);
    zeros(prefix + ".b", n);
  }
  // A q8 matrix whose real weights are uniform in +-1/sqrt(cols), so a
  // product keeps its input's scale within a small factor.
  void q8(const std::string &name, uint32_t rows, uint32_t cols) {
    uint64_t st = stream(seed, name), n = (uint64_t)rows * cols;
    std::vector<float> scales(rows, (float)(1.0 / (127.0 * std::sqrt((double)cols))));
    s.add_q8(name, rows, cols, {}, std::move(scales));
    Tensor &t = s.tensors[s.tensors.size() - 2];
    if (lazy)
      t.fill = [n, st](std::vector<float> &, std::vector<int8_t> &q) { q8_uniform(q, n, st); };
    else
      q8_uniform(t.q8, n, st);
  }
};

std::string fmt(const char *f, uint32_t i) {
  char b[64];
  std::snprintf(b, sizeof b, f, i);
  return b;
}

// SentencePiece-like pieces: "▁" (U+2581) starts a word; type 2 is the
// unknown piece, 3 a control piece, 4 user-defined, 5 unused.
std::vector<Piece> recognizer_pieces(uint32_t n) {
  static const Piece base[] = {
      {"<unk>", 2},  {"<s>", 3},      {"▁the", 1},   {"▁a", 1},       {"s", 1},      {"▁to", 1},
      {"▁and", 1},   {"ing", 1},      {"▁of", 1},    {"ed", 1},       {"▁in", 1},    {"▁is", 1},
      {"▁it", 1},    {"▁speech", 1},  {"▁text", 1},  {"▁hello", 1},   {"▁world", 1}, {"er", 1},
      {"▁I", 1},     {"'", 1},        {"t", 1},      {"▁you", 1},     {"▁that", 1},  {"ly", 1},
      {"▁we", 1},    {"▁café", 1},    {"▁über", 1},  {"é", 1},        {"▁", 1},      {".", 1},
      {",", 1},      {"?", 1},        {"!", 1},      {"▁-", 1},       {"<pad>", 3},  {"<|nospeech|>", 4},
      {"<unused>", 5}, {"▁—", 1},     {"…", 1},      {"▁ok", 1},
  };
  std::vector<Piece> v;
  for (uint32_t i = 0; i < n; i++) {
    if (i < sizeof base / sizeof base[0])
      v.push_back(base[i]);
    else
      v.push_back({fmt("\xE2\x96\x81w%u", i), 1});
  }
  return v;
}

// The front-end parameters both kinds open with.
void front_end_params(Blueprint &s, uint32_t n_fft, uint32_t win, uint32_t hop, uint32_t n_mels) {
  s.set_uint("sample_rate", 16000);
  s.set_uint("n_fft", n_fft);
  s.set_uint("win_length", win);
  s.set_uint("hop_length", hop);
  s.set_uint("n_mels", n_mels);
  s.set_float("preemph", 0.97f);
  s.set_float("log_guard", 5.9604645e-08f);  // 2^-24
}

}  // namespace

Blueprint recognizer(const RecognizerDims &m, uint64_t seed, const std::string &name) {
  Blueprint s;
  s.architecture = "parakeet-tdt";
  s.name = name;
  front_end_params(s, m.n_fft, m.win, m.hop, m.n_mels);
  s.set_float("norm_eps", 1e-5f);
  s.set_uint("n_layers", m.layers);
  s.set_uint("d_model", m.d);
  s.set_uint("n_heads", m.heads);
  s.set_uint("ff_dim", m.ff);
  s.set_uint("conv_kernel", m.kernel);
  s.set_uint("sub_channels", m.c);
  s.set_float("ln_eps", 1e-5f);
  s.set_uint("vocab", m.vocab);
  s.set_uint("pred_hidden", m.ph);
  s.set_uint("pred_layers", m.pred_layers);
  s.set_uint("joint_hidden", m.jh);
  s.set_uint("n_durations", m.n_dur);
  s.set_uint("max_symbols", 10);
  for (uint32_t i = 0; i < m.n_dur; i++) s.set_uint(fmt("dur%u", i), i);
  if (m.coreml) s.set_uint("encoder_coreml", 1);

  Gen g{s, seed, m.lazy};
  uint32_t d = m.d, c = m.c, ff = m.ff, ph = m.ph, jh = m.jh;
  g.fixed("mel.fb", m.n_mels, m.n_fft / 2 + 1, mel_filterbank(m.n_mels, m.n_fft, 16000));
  g.fixed("mel.window", m.win, 1, hann_symmetric(m.win));
  g.fixed("mel.fft.cos", m.n_fft / 2, 1, twiddles_cos(m.n_fft));
  g.fixed("mel.fft.sin", m.n_fft / 2, 1, twiddles_sin(m.n_fft));
  g.fixed("pos.freq", d / 2, 1, rope_freq(d / 2, 10000.0f));
  if (!m.coreml) {
    g.f32("sub.conv0.w", c, 9, 1.0f / 3);
    g.bias("sub.conv0.b", c);
    g.f32("sub.dw1.w", c, 9, 1.0f / 3);
    g.bias("sub.dw1.b", c);
    g.q8("sub.pw1.w", c, c);
    g.bias("sub.pw1.b", c);
    g.f32("sub.dw2.w", c, 9, 1.0f / 3);
    g.bias("sub.dw2.b", c);
    g.q8("sub.pw2.w", c, c);
    g.bias("sub.pw2.b", c);
    g.q8("sub.out.w", d, c * m.n_mels / 8);
    g.bias("sub.out.b", d);
    for (uint32_t l = 0; l < m.layers; l++) {
      auto n = [&](const char *f) { return fmt(f, l); };
      g.norm(n("l%u.ff1.norm"), d);
      g.q8(n("l%u.ff1.up"), ff, d);
      g.q8(n("l%u.ff1.down"), d, ff);
      g.norm(n("l%u.att.norm"), d);
      g.q8(n("l%u.att.q"), d, d);
      g.q8(n("l%u.att.k"), d, d);
      g.q8(n("l%u.att.v"), d, d);
      g.q8(n("l%u.att.pos"), d, d);
      g.q8(n("l%u.att.o"), d, d);
      g.bias(n("l%u.att.bias_u"), d);
      g.bias(n("l%u.att.bias_v"), d);
      g.norm(n("l%u.conv.norm"), d);
      g.q8(n("l%u.conv.pw1"), 2 * d, d);
      g.f32(n("l%u.conv.dw"), d, m.kernel, (float)(1.0 / std::sqrt((double)m.kernel)));
      g.bias(n("l%u.conv.dw_b"), d);
      g.q8(n("l%u.conv.pw2"), d, d);
      g.norm(n("l%u.ff2.norm"), d);
      g.q8(n("l%u.ff2.up"), ff, d);
      g.q8(n("l%u.ff2.down"), d, ff);
      g.norm(n("l%u.out.norm"), d);
    }
  }
  g.f32("dec.embed", m.vocab + 1, ph, 0.5f);
  for (uint32_t k = 0; k < m.pred_layers; k++) {
    g.q8(fmt("dec.l%u.wx", k), 4 * ph, ph);
    g.q8(fmt("dec.l%u.wh", k), 4 * ph, ph);
    g.bias(fmt("dec.l%u.b", k), 4 * ph);
  }
  uint32_t j = (m.vocab + 1 + m.n_dur + 15) / 16 * 16;
  g.q8("joint.enc.w", jh, d);
  g.bias("joint.enc.b", jh);
  g.q8("joint.pred.w", jh, ph);
  g.bias("joint.pred.b", jh);
  g.q8("joint.out.w", j, jh);
  g.f32("joint.out.b", j, 1, 0.5f);
  g.fixed("vad.stft.window", 256, 1, hann_periodic(256));
  g.fixed("vad.fft.cos", 128, 1, twiddles_cos(256));
  g.fixed("vad.fft.sin", 128, 1, twiddles_sin(256));
  const uint32_t vad_conv[4][2] = {{387, 128}, {384, 64}, {192, 64}, {192, 128}};
  for (uint32_t i = 0; i < 4; i++) {
    g.f32(fmt("vad.conv%u.w", i + 1), vad_conv[i][0], vad_conv[i][1],
          (float)(1.0 / std::sqrt((double)vad_conv[i][0])));
    g.bias(fmt("vad.conv%u.b", i + 1), vad_conv[i][1]);
  }
  g.f32("vad.lstm.wx", 128, 512, 1.0f / std::sqrt(128.0f));
  g.f32("vad.lstm.wh", 128, 512, 1.0f / std::sqrt(128.0f));
  g.bias("vad.lstm.b", 512);
  g.f32("vad.head.w", 128, 1, 1.0f / std::sqrt(128.0f));
  g.zeros("vad.head.b", 1);

  s.vocab = vocab_block(recognizer_pieces(m.pieces), ".,?!;:…");
  std::vector<std::pair<std::string, std::string>> meta = {
      {"description", "svfgen test recognizer"},
      {"language", "en"},
      {"seed", std::to_string(seed)},
  };
  if (m.coreml) meta.push_back({"source_sha256", std::string(64, '0')});
  s.meta = meta_block(meta);
  return s;
}

Blueprint diarizer(const DiarizerDims &m, uint64_t seed, const std::string &name) {
  Blueprint s;
  s.architecture = "sortformer";
  s.name = name;
  front_end_params(s, m.n_fft, m.win, m.hop, m.n_mels);
  s.set_uint("n_layers", m.layers);
  s.set_uint("d_model", m.d);
  s.set_uint("n_heads", m.heads);
  s.set_uint("ff_dim", m.ff);
  s.set_float("ln_eps", 1e-5f);
  s.set_float("rope_theta", 10000.0f);
  s.set_uint("stack", m.stack);
  s.set_uint("proj_dim", m.p);
  s.set_uint("upsample", m.up);
  s.set_uint("n_spk", m.n_spk);
  s.set_uint("chunk_len", 16);
  s.set_uint("chunk_left", 4);
  s.set_uint("chunk_right", 2);
  s.set_uint("fifo_len", 16);
  s.set_uint("cache_len", m.cache_len);
  s.set_uint("update_period", 8);
  s.set_uint("sil_frames", m.sil_frames);
  s.set_float("score_threshold", 0.5f);
  s.set_float("boost_latest", 0.05f);
  s.set_float("strong_boost", 0.3f);
  s.set_float("weak_boost", 0.7f);
  s.set_float("min_pos_scores", 0.5f);

  Gen g{s, seed, false};
  uint32_t d = m.d, ff = m.ff, p = m.p, hd = m.d / m.heads, sp = (m.n_spk + 15) / 16 * 16;
  g.fixed("mel.fb", m.n_mels, m.n_fft / 2 + 1, mel_filterbank(m.n_mels, m.n_fft, 16000));
  g.fixed("mel.window", m.win, 1, hann_symmetric(m.win));
  g.fixed("mel.fft.cos", m.n_fft / 2, 1, twiddles_cos(m.n_fft));
  g.fixed("mel.fft.sin", m.n_fft / 2, 1, twiddles_sin(m.n_fft));
  g.fixed("rope.freq", hd / 2, 1, rope_freq(hd / 2, 10000.0f));
  g.q8("stack", d, m.stack * m.n_mels);
  g.norm("embed_norm", d);
  for (uint32_t l = 0; l < m.layers; l++) {
    auto n = [&](const char *f) { return fmt(f, l); };
    g.norm(n("l%u.att.norm"), d);
    g.q8(n("l%u.att.q"), d, d);
    g.q8(n("l%u.att.k"), d, d);
    g.q8(n("l%u.att.v"), d, d);
    g.q8(n("l%u.att.o"), d, d);
    g.bias(n("l%u.att.o.b"), d);
    g.norm(n("l%u.ff.norm"), d);
    g.q8(n("l%u.ff.up"), ff, d);
    g.bias(n("l%u.ff.up.b"), ff);
    g.q8(n("l%u.ff.down"), d, ff);
    g.bias(n("l%u.ff.down.b"), d);
  }
  g.norm("final_norm", d);
  g.q8("proj", p, d);
  g.bias("proj.b", p);
  g.q8("up", m.up * p, 3 * p);
  g.f32("up.b", m.up, p, 0.02f);  // a bias row of p per sub-frame
  g.q8("head.hidden", p, p);
  g.bias("head.hidden.b", p);
  g.q8("head.out", sp, p);
  g.bias("head.out.b", sp);
  g.f32("sil", d, 1, 0.1f);
  s.meta = meta_block({{"description", "svfgen test diarizer"}, {"seed", std::to_string(seed)}});
  return s;
}

Blueprint tiny_recognizer(uint64_t seed) { return recognizer(RecognizerDims{}, seed, "svfgen-tiny"); }

Blueprint tiny_recognizer_coreml(uint64_t seed) {
  RecognizerDims m;
  m.coreml = true;
  return recognizer(m, seed, "svfgen-tiny-coreml");
}

Blueprint tiny_diarizer(uint64_t seed) { return diarizer(DiarizerDims{}, seed, "svfgen-tiny-diarizer"); }

Blueprint full_recognizer(uint64_t seed) {
  RecognizerDims m;
  m.lazy = true;
  m.n_mels = 128, m.d = 1024, m.heads = 8, m.ff = 4096, m.kernel = 9, m.c = 256, m.layers = 24;
  m.vocab = m.pieces = 1024, m.ph = 640, m.pred_layers = 2, m.jh = 640, m.n_dur = 5;
  return recognizer(m, seed, "svfgen-full");
}

// ---- Damaged files ---------------------------------------------------------------------

namespace {

using Bytes = std::vector<uint8_t>;

std::string str(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string str(const char *f, ...) {
  char b[512];
  va_list ap;
  va_start(ap, f);
  std::vsnprintf(b, sizeof b, f, ap);
  va_end(ap);
  return b;
}

// Edits of the tiny recognizer's Blueprint or of its built bytes.
Bytes rec_with(const std::function<void(Blueprint &)> &edit) {
  Blueprint s = tiny_recognizer(1);
  edit(s);
  return build(s);
}

Bytes rec_patched(const std::function<void(Bytes &, const Layout &, const Blueprint &)> &patch) {
  Blueprint s = tiny_recognizer(1);
  Layout l = layout(s);
  Bytes b = build(s);
  patch(b, l, s);
  return b;
}

Bytes diar_with(const std::function<void(Blueprint &)> &edit) {
  Blueprint s = tiny_diarizer(1);
  edit(s);
  return build(s);
}

// The vocabulary block of the tiny recognizer, edited in place.
Bytes vocab_patched(const std::function<void(Bytes &vocab, uint32_t n)> &patch) {
  return rec_with([&](Blueprint &s) {
    uint32_t n;
    std::memcpy(&n, s.vocab.data(), 4);
    patch(s.vocab, n);
  });
}

uint32_t rd32(const Bytes &b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

void set_elem(Blueprint &s, const std::string &tensor, size_t i, float v) { s.tensor(tensor)->f32.at(i) = v; }

std::vector<Damaged> make_damaged() {
  Blueprint base = tiny_recognizer(1);
  Layout L = layout(base);
  const uint64_t size = L.file_size;
  const int last = (int)base.tensors.size() - 1;
  const std::string last_name = base.tensors[last].name;
  uint32_t n_pieces;
  std::memcpy(&n_pieces, base.vocab.data(), 4);
  const uint64_t vocab_r = base.vocab.size() - (5ull * n_pieces + 8);
  const uint64_t vocab_l = rd32(base.vocab, 4 + 4ull * n_pieces);
  const uint64_t punct_left = vocab_r - vocab_l - 4;
  const float nan = std::nanf("");

  std::vector<Damaged> d;
  auto add = [&](std::string name, std::string message, std::function<Bytes()> bytes) {
    d.push_back({std::move(name), std::move(message), std::move(bytes)});
  };
  auto rec_param = [&](std::string name, std::string message, std::function<void(Blueprint &)> edit) {
    add(std::move(name), std::move(message), [edit] { return rec_with(edit); });
  };

  // ---- The header ----
  add("short-file", "100 bytes is shorter than a header", [] {
    Bytes b = build(tiny_recognizer(1));
    b.resize(100);
    return b;
  });
  add("header-only", "the vocabulary is misplaced or runs past the end of the file", [] {
    // 256 bytes whose header is otherwise sound: counts of 1, offsets as required.
    Bytes b(256, 0);
    std::memcpy(b.data(), "SVF\x01", 4);
    put_u32(b, 4, 1);
    std::memcpy(b.data() + 8, "parakeet-tdt", 12);
    std::memcpy(b.data() + 40, "header-only", 11);
    put_u32(b, 104, 1);
    put_u32(b, 108, 1);
    put_u64(b, 112, 256);
    put_u64(b, 120, 296);
    put_u64(b, 128, 392);
    put_u64(b, 144, 392);
    put_u64(b, 160, 448);
    put_u64(b, 168, 256);
    return b;
  });
  add("bad-magic", "not a sorvat model file (magic 02465653)", [] {
    return rec_patched([](Bytes &b, const Layout &, const Blueprint &) { b[3] = 0x02; });
  });
  add("bad-version", "model file version 2; this build reads 1",
      [] { return rec_patched([](Bytes &b, const Layout &, const Blueprint &) { put_u32(b, 4, 2); }); });
  add("wrong-file-size",
      str("the header says %llu bytes and there are %llu", (unsigned long long)size + 1, (unsigned long long)size),
      [] { return rec_patched([](Bytes &b, const Layout &, const Blueprint &) { put_u64(b, 168, b.size() + 1); }); });
  rec_param("unknown-architecture", "the architecture is neither parakeet-tdt nor sortformer",
            [](Blueprint &s) { s.architecture = "no-such-architecture"; });
  add("architecture-stray-byte", "the architecture is neither parakeet-tdt nor sortformer",
      [] { return rec_patched([](Bytes &b, const Layout &, const Blueprint &) { b[8 + 13] = 'x'; }); });
  rec_param("empty-name", "the model's name is empty or not terminated", [](Blueprint &s) { s.name = ""; });
  rec_param("unterminated-name", "the model's name is empty or not terminated",
            [](Blueprint &s) { s.name = std::string(64, 'n'); });
  rec_param("name-not-utf8", "the model's name is not UTF-8", [](Blueprint &s) { s.name = "model\xff\xfe"; });
  rec_param("name-with-escape", "the model's name holds a control character",
            [](Blueprint &s) { s.name = "model\x1b]0;title\x07\x1b[2J"; });
  add("reserved-byte-208", "reserved header byte 0 is not zero",
      [] { return rec_patched([](Bytes &b, const Layout &, const Blueprint &) { b[208] = 1; }); });
  add("reserved-byte-255", "reserved header byte 47 is not zero",
      [] { return rec_patched([](Bytes &b, const Layout &, const Blueprint &) { b[255] = 0x80; }); });
  for (uint32_t p : {0u, 257u})
    add(str("params-%u", p), str("%u params", p),
        [p] { return rec_patched([p](Bytes &b, const Layout &, const Blueprint &) { put_u32(b, 104, p); }); });
  for (uint32_t t : {0u, 4097u})
    add(str("tensors-%u", t), str("%u tensors", t),
        [t] { return rec_patched([t](Bytes &b, const Layout &, const Blueprint &) { put_u32(b, 108, t); }); });
  add("param-table-offset", "the params do not follow the header",
      [] { return rec_patched([](Bytes &b, const Layout &, const Blueprint &) { put_u64(b, 112, 264); }); });
  add("tensor-table-offset", "the tensor table does not follow the params", [] {
    return rec_patched([](Bytes &b, const Layout &l, const Blueprint &) { put_u64(b, 120, l.tensor_table + 8); });
  });
  add("vocabulary-offset", "the vocabulary is misplaced or runs past the end of the file",
      [] { return rec_patched([](Bytes &b, const Layout &l, const Blueprint &) { put_u64(b, 128, l.vocab + 8); }); });
  add("vocabulary-size", "the vocabulary is misplaced or runs past the end of the file", [] {
    return rec_patched([](Bytes &b, const Layout &l, const Blueprint &) { put_u64(b, 136, b.size() - l.vocab + 1); });
  });
  add("metadata-offset", "the metadata is misplaced or runs past the end of the file",
      [] { return rec_patched([](Bytes &b, const Layout &l, const Blueprint &) { put_u64(b, 144, l.meta + 1); }); });
  add("metadata-size", "the metadata is misplaced or runs past the end of the file", [] {
    return rec_patched([](Bytes &b, const Layout &l, const Blueprint &) { put_u64(b, 152, b.size() - l.meta + 1); });
  });
  add("data-offset", "the tensor data does not start after the tables",
      [] { return rec_patched([](Bytes &b, const Layout &l, const Blueprint &) { put_u64(b, 160, l.data + 64); }); });
  // The tiny recognizer's metadata ends short of a multiple of 64 (checked by its test).
  add("padding-byte", str("padding byte %llu is not zero", (unsigned long long)(L.meta + L.meta_size + 1)), [] {
    return rec_patched([](Bytes &b, const Layout &l, const Blueprint &) { b[l.meta + l.meta_size + 1] = 7; });
  });

  // ---- Parameters ----
  add("param-key-empty", "param 3: the key is empty or not terminated", [] {
    return rec_patched([](Bytes &b, const Layout &l, const Blueprint &) { b[l.param_record(3)] = 0; });
  });
  rec_param("param-kind-3", "param n_fft: kind 3", [](Blueprint &s) { s.param("n_fft")->kind = 3; });
  rec_param("param-twice", "param n_mels appears twice", [](Blueprint &s) { s.params.push_back(*s.param("n_mels")); });

  // ---- Vocabulary ----
  add("diarizer-with-vocabulary", "a diarizer's file with a vocabulary",
      [] { return diar_with([](Blueprint &s) { s.vocab = tiny_recognizer(1).vocab; }); });
  rec_param("vocabulary-empty", "the vocabulary is shorter than its count", [](Blueprint &s) { s.vocab.clear(); });
  rec_param("vocabulary-no-pieces", "a vocabulary of 0 pieces", [](Blueprint &s) { s.vocab = vocab_block({}, "."); });
  add("vocabulary-too-many-pieces", "a vocabulary of 1048577 pieces",
      [] { return vocab_patched([](Bytes &v, uint32_t) { put_u32(v, 0, 1048577); }); });
  add("vocabulary-tables-past-end", "the vocabulary's tables run past its end",
      [] { return vocab_patched([](Bytes &v, uint32_t) { put_u32(v, 0, (uint32_t)v.size() / 5); }); });
  add("vocabulary-first-offset", "the vocabulary's first offset is not 0",
      [] { return vocab_patched([](Bytes &v, uint32_t) { put_u32(v, 4, 1); }); });
  add("vocabulary-offsets-backward", "the vocabulary's offsets go backward at piece 5",
      [] { return vocab_patched([](Bytes &v, uint32_t) { put_u32(v, 4 + 4 * 6, rd32(v, 4 + 4 * 5) - 1); }); });
  add("vocabulary-text-past-end", "the vocabulary's text runs past its end", [] {
    return vocab_patched([](Bytes &v, uint32_t n) { put_u32(v, 4 + 4 * n, (uint32_t)(v.size() - (5 * n + 8))); });
  });
  for (uint8_t type : {0, 6})
    add(str("piece-type-%u", type), str("piece 7 has type %u", type),
        [type] { return vocab_patched([type](Bytes &v, uint32_t n) { v[4 * n + 8 + 7] = type; }); });
  add("piece-not-utf8", "piece 9 is not UTF-8 text", [] {
    return rec_with([](Blueprint &s) {
      auto p = recognizer_pieces(40);
      p[9].text = "\xC0\xAF";  // an overlong '/'
      s.vocab = vocab_block(p, ".,");
    });
  });
  add("piece-with-nul", "piece 9 is not UTF-8 text", [] {
    return rec_with([](Blueprint &s) {
      auto p = recognizer_pieces(40);
      p[9].text = std::string("a\0b", 3);
      s.vocab = vocab_block(p, ".,");
    });
  });
  // Pieces reach transcripts and terminals as they stand: no control
  // character (an escape sequence, a line break, a C1 control) either.
  for (const auto &[name, text] : {std::pair<const char *, const char *>{"piece-with-escape", "\x1b[2J"},
                                   {"piece-with-newline", "a\nb"},
                                   {"piece-with-c1", "a\xC2\x9B" "b"}})
    add(name, "piece 9 holds a control character", [text] {
      return rec_with([text](Blueprint &s) {
        auto p = recognizer_pieces(40);
        p[9].text = text;
        s.vocab = vocab_block(p, ".,");
      });
    });
  rec_param("punctuation-control", "the punctuation holds a control character",
            [](Blueprint &s) { s.vocab = vocab_block(recognizer_pieces(40), ".\x7f"); });
  add("punctuation-length",
      str("the vocabulary's punctuation is %llu bytes where %llu are left", (unsigned long long)punct_left + 1,
          (unsigned long long)punct_left),
      [] {
        return vocab_patched([](Bytes &v, uint32_t n) {
          size_t at = 5 * n + 8 + rd32(v, 4 + 4 * n);
          put_u32(v, at, rd32(v, at) + 1);
        });
      });
  rec_param("punctuation-not-utf8", "the punctuation is not UTF-8 text",
            [](Blueprint &s) { s.vocab = vocab_block(recognizer_pieces(40), ".\xFF"); });

  // ---- Metadata ----
  rec_param("metadata-unterminated", "the metadata's last string is not terminated",
            [](Blueprint &s) { s.meta.back() = 'x'; });
  rec_param("metadata-empty-key", "an empty metadata key",
            [](Blueprint &s) { s.meta = meta_block({{"language", "en"}, {"", "value"}}); });
  rec_param("metadata-not-utf8", "a metadata string is not UTF-8",
            [](Blueprint &s) { s.meta = meta_block({{"language", "\xED\xA0\x80"}}); });  // a surrogate
  rec_param("metadata-key-without-value", "a metadata key with no value", [](Blueprint &s) {
    s.meta = meta_block({{"language", "en"}});
    for (char c : std::string("orphan")) s.meta.push_back((uint8_t)c);
    s.meta.push_back(0);
  });

  // ---- Tensor records ----
  auto rec_tensor = [&](std::string name, std::string message, int index,
                        std::function<void(Bytes &, uint64_t record, const Layout &)> patch) {
    add(std::move(name), std::move(message), [index, patch] {
      return rec_patched([&](Bytes &b, const Layout &l, const Blueprint &) { patch(b, l.tensor_record(index), l); });
    });
  };
  rec_tensor("tensor-name-empty", "tensor 2: the name is empty or not terminated", 2,
             [](Bytes &b, uint64_t r, const Layout &) { b[r] = 0; });
  rec_tensor("tensor-type-2", "tensor mel.fb: type 2", 0,
             [](Bytes &b, uint64_t r, const Layout &) { put_u32(b, r + 48, 2); });
  rec_tensor("tensor-three-dimensions", "tensor mel.fb: shape 32x257 in 3 dimensions", 0,
             [](Bytes &b, uint64_t r, const Layout &) { put_u32(b, r + 52, 3); });
  rec_tensor("tensor-zero-rows", "tensor mel.fb: shape 0x257 in 2 dimensions", 0,
             [](Bytes &b, uint64_t r, const Layout &) { put_u32(b, r + 56, 0); });
  rec_tensor("tensor-vector-with-columns", "tensor pos.freq: shape 32x2 in 1 dimensions", 4,
             [](Bytes &b, uint64_t r, const Layout &) { put_u32(b, r + 60, 2); });
  rec_tensor("tensor-misaligned",
             str("tensor mel.window: offset %llu is misaligned or inside the tables",
                 (unsigned long long)L.tensor_offset[1] + 4),
             1, [](Bytes &b, uint64_t r, const Layout &l) { put_u64(b, r + 64, l.tensor_offset[1] + 4); });
  rec_tensor("tensor-inside-tables",
             str("tensor mel.fb: offset %llu is misaligned or inside the tables", (unsigned long long)L.data - 64),
             0, [](Bytes &b, uint64_t r, const Layout &l) { put_u64(b, r + 64, l.data - 64); });
  rec_tensor("tensor-past-end", "tensor " + last_name + " runs past the end of the file", last,
             [](Bytes &b, uint64_t r, const Layout &) { put_u64(b, r + 72, 8); });
  rec_tensor("tensor-offset-past-end", "tensor " + last_name + " runs past the end of the file", last,
             [](Bytes &b, uint64_t r, const Layout &) { put_u64(b, r + 64, (b.size() + 127) / 64 * 64); });
  rec_tensor("tensor-byte-size", "tensor mel.window: 1596 bytes for 400x1", 1,
             [](Bytes &b, uint64_t r, const Layout &) { put_u64(b, r + 72, 1596); });
  // rows x cols x 4 = 2^64 would wrap to 0 in 64 bits and match a size of 0.
  rec_tensor("tensor-byte-size-wraps", "tensor mel.window: 0 bytes for 2147483648x2147483648", 1,
             [](Bytes &b, uint64_t r, const Layout &) {
               put_u32(b, r + 52, 2);
               put_u32(b, r + 56, 0x80000000u);
               put_u32(b, r + 60, 0x80000000u);
               put_u64(b, r + 72, 0);
             });
  rec_tensor("tensor-reserved", "tensor mel.window: reserved bytes are not zero", 1,
             [](Bytes &b, uint64_t r, const Layout &) { b[r + 88] = 1; });
  rec_tensor("tensors-overlap", "tensors mel.fb and mel.window overlap", 1,
             [](Bytes &b, uint64_t r, const Layout &l) { put_u64(b, r + 64, l.tensor_offset[0]); });
  rec_param("tensor-twice", "tensor mel.window appears twice",
            [](Blueprint &s) { s.add_f32("mel.window", 400, 1, s.tensor("mel.window")->f32); });

  // ---- Recognizer parameters ----
  rec_param("missing-param", "no param max_symbols", [](Blueprint &s) { s.remove_param("max_symbols"); });
  rec_param("missing-duration", "no param dur4", [](Blueprint &s) { s.remove_param("dur4"); });
  rec_param("sample-rate", "param sample_rate is not a whole number in [16000, 16000]",
            [](Blueprint &s) { s.set_uint("sample_rate", 22050); });
  rec_param("whole-param-out-of-range", "param n_layers is not a whole number in [1, 256]",
            [](Blueprint &s) { s.set_uint("n_layers", 0); });
  rec_param("window-longer-than-fft", "param win_length is not a whole number in [1, 512]",
            [](Blueprint &s) { s.set_uint("win_length", 513); });
  rec_param("whole-param-kind-1", "param n_fft is not a whole number in [64, 4096]",
            [](Blueprint &s) { s.param("n_fft")->kind = KIND_ODD; });
  rec_param("whole-param-as-number", "param vocab is not a whole number in [1, 1048576]",
            [](Blueprint &s) { s.set_float("vocab", 40.0f); });
  rec_param("number-param-out-of-range", "param preemph is not a number in [0, 1]",
            [](Blueprint &s) { s.set_float("preemph", 1.5f); });
  rec_param("number-param-nan", "param ln_eps is not a number in [1e-30, 1]",
            [nan](Blueprint &s) { s.set_float("ln_eps", nan); });
  rec_param("number-param-kind-1", "param log_guard is not a number in [1e-30, 1]",
            [](Blueprint &s) { s.param("log_guard")->kind = KIND_ODD; });
  rec_param("number-param-as-whole", "param norm_eps is not a number in [1e-30, 1]",
            [](Blueprint &s) { s.set_uint("norm_eps", 0); });
  rec_param("odd-kind-unknown-param", "param beam is not one this model has",
            [](Blueprint &s) { s.params.push_back({"beam", KIND_ODD, 4}); });
  const char *shapes = "the model's shapes are not ones sorvat's kernels take";
  rec_param("shapes-n-fft", shapes, [](Blueprint &s) { s.set_uint("n_fft", 500); });
  rec_param("shapes-n-mels", shapes, [](Blueprint &s) { s.set_uint("n_mels", 36); });
  rec_param("shapes-d-model", shapes, [](Blueprint &s) { s.set_uint("d_model", 48); });
  rec_param("shapes-head-width", shapes, [](Blueprint &s) { s.set_uint("n_heads", 8); });  // 64 / 8 = 8
  rec_param("shapes-n-heads", shapes, [](Blueprint &s) { s.set_uint("n_heads", 3); });
  rec_param("shapes-conv-kernel", shapes, [](Blueprint &s) { s.set_uint("conv_kernel", 8); });
  rec_param("shapes-joint-hidden", shapes, [](Blueprint &s) { s.set_uint("joint_hidden", 40); });
  rec_param("encoder-coreml-2", "param encoder_coreml is not 1", [](Blueprint &s) { s.set_uint("encoder_coreml", 2); });
  rec_param("encoder-coreml-number", "param encoder_coreml is not 1",
            [](Blueprint &s) { s.set_float("encoder_coreml", 1.0f); });
  add("coreml-with-layer-tensor", "tensor l0.att.q is not part of the model", [] {
    Blueprint s = tiny_recognizer_coreml(1);
    s.add_q8("l0.att.q", 64, 64, std::vector<int8_t>(64 * 64, 1), std::vector<float>(64, 0.01f));
    return build(s);
  });
  rec_param("unused-param", "param beam_size is not one this model has", [](Blueprint &s) { s.set_uint("beam_size", 4); });
  rec_param("unused-tensor", "tensor extra.w is not part of the model",
            [](Blueprint &s) { s.add_f32("extra.w", 4, 1, {1, 2, 3, 4}); });

  // ---- Recognizer tensors ----
  rec_param("missing-tensor", "no tensor joint.pred.b", [](Blueprint &s) { s.remove_tensor("joint.pred.b"); });
  rec_param("f32-wrong-shape", "tensor mel.window is f32 399x1; the model's is f32 400x1",
            [](Blueprint &s) { s.tensor("mel.window")->rows = 399; });
  rec_param("f32-stored-as-q8", "tensor pos.freq is q8 32x1; the model's is f32 32x1", [](Blueprint &s) {
    Tensor *t = s.tensor("pos.freq");
    t->type = Q8;
    t->q8.assign(32, 1);
  });
  rec_param("f32-vector-in-two-dimensions", "tensor pos.freq is f32 32x1; the model's is f32 32x1",
            [](Blueprint &s) { s.tensor("pos.freq")->ndim = 2; });
  rec_param("not-finite-nan", "tensor l1.att.bias_u: element 7 is not finite",
            [nan](Blueprint &s) { set_elem(s, "l1.att.bias_u", 7, nan); });
  rec_param("not-finite-infinity", "tensor dec.embed: element 100 is not finite",
            [](Blueprint &s) { set_elem(s, "dec.embed", 100, INFINITY); });
  rec_param("q8-wrong-shape", "tensor joint.enc.w is q8 48x64; the model's is q8 32x64", [](Blueprint &s) {
    s.tensor("joint.enc.w")->rows = 48;
    s.tensor("joint.enc.w.scale")->rows = 48;
  });
  rec_param("q8-stored-as-f32", "tensor sub.pw1.w is f32 32x32; the model's is q8 32x32", [](Blueprint &s) {
    Tensor *t = s.tensor("sub.pw1.w");
    t->type = F32;
    t->f32.assign(32 * 32, 0.0f);
  });
  add("q8-too-wide", "tensor l0.ff1.down: a q8 matrix is 16 rows by 32 columns at a time, and at most 16384 columns",
      [] {
        RecognizerDims m;
        m.ff = 16416;
        m.layers = 1;
        return build(recognizer(m, 1, "too-wide"));
      });
  rec_param("q8-scale-missing", "no tensor joint.out.w.scale", [](Blueprint &s) { s.remove_tensor("joint.out.w.scale"); });
  rec_param("q8-scale-wrong-length", "tensor joint.out.w.scale is f32 47x1; the model's is f32 48x1",
            [](Blueprint &s) { s.tensor("joint.out.w.scale")->rows = 47; });
  rec_param("features-twiddle", "the features: FFT twiddle 5 is wrong",
            [](Blueprint &s) { s.tensor("mel.fft.cos")->f32[5] += 2e-6f; });
  rec_param("vad-twiddle", "the VAD: FFT twiddle 9 is wrong", [](Blueprint &s) { s.tensor("vad.fft.sin")->f32[9] -= 2e-6f; });
  rec_param("pos-freq-zero", "pos.freq: element 4 is not in (0, 1]", [](Blueprint &s) { set_elem(s, "pos.freq", 4, 0.0f); });
  rec_param("pos-freq-above-one", "pos.freq: element 6 is not in (0, 1]",
            [](Blueprint &s) { set_elem(s, "pos.freq", 6, 1.0001f); });
  rec_param("vad-window", "the VAD's window is not Hann at 10",
            [](Blueprint &s) { s.tensor("vad.stft.window")->f32[10] += 1e-5f; });
  add("piece-count", "40 pieces for a vocabulary of 39", [] {
    RecognizerDims m;
    m.vocab = 39;
    return build(recognizer(m, 1, "piece-count"));
  });

  // ---- Diarizer ----
  auto diar = [&](std::string name, std::string message, std::function<void(Blueprint &)> edit) {
    add(std::move(name), std::move(message), [edit] { return diar_with(edit); });
  };
  diar("diarizer-head-out-rows", "tensor head.out is q8 4x32; the model's is q8 16x32", [](Blueprint &s) {
    s.tensor("head.out")->rows = 4;
    s.tensor("head.out.scale")->rows = 4;
  });
  diar("diarizer-upsample", "an upsampling of 3 that does not divide 1280 samples",
       [](Blueprint &s) { s.set_uint("upsample", 3); });
  diar("diarizer-cache", "a speaker cache of 15 frames for 4 speakers and 3 silence frames each",
       [](Blueprint &s) { s.set_uint("cache_len", 15); });
  diar("diarizer-rope", "rope.freq: element 3 is not theta^(-3/16)",
       [](Blueprint &s) { s.tensor("rope.freq")->f32[3] *= 1.001f; });
  diar("diarizer-shapes", shapes, [](Blueprint &s) { s.set_uint("stack", 3); });
  diar("diarizer-recognizer-param", "param norm_eps is not one this model has",
       [](Blueprint &s) { s.set_float("norm_eps", 1e-5f); });
  diar("diarizer-missing-tensor", "no tensor sil", [](Blueprint &s) { s.remove_tensor("sil"); });
  diar("diarizer-param-range", "param rope_theta is not a number in [2, 1e+09]",
       [](Blueprint &s) { s.set_float("rope_theta", 1.0f); });
  return d;
}

}  // namespace

const std::vector<Damaged> &damaged_files() {
  static const std::vector<Damaged> all = make_damaged();
  return all;
}

const Damaged *find_damaged(const std::string &name) {
  for (const Damaged &d : damaged_files())
    if (d.name == name) return &d;
  return nullptr;
}

}  // namespace svfgen
