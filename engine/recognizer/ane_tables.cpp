// The Core ML encoder's shared part (see ane_core.h): function and length
// tables, the choice of length, lazy loading of parts, inputs in half
// precision, the run of the parts and the copy of the output.
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <new>

#include "core/message.h"
#include "core/model.h"
#include "recognizer/ane_core.h"

namespace {

// Slot 4 serves sv_ane_encode and warming; slots 0 to 3 serve sv_ane_encode_in.
constexpr uint32_t kMaxFunctions = 16, kMaxLengths = 16, kMaxParts = 8, kSlots = 5;
// A length used last is kept while it exceeds the smallest fitting length by fewer than this many
// frames.
constexpr uint32_t kKeepLastWithin = 1536;

// One function of the compiled model; pe marks a function that takes the three positional inputs.
struct Function {
  std::string name;
  void *model = nullptr;  // loaded on first use
  bool pe = false;
};

// Each slot has its own half-precision input arrays, so encodes in different slots fill separate
// buffers.
struct Slot {
  std::vector<uint16_t> mel, mask;
};

// One compiled length in mel frames, with the function for each of its parts and the arrays built
// by prepare.
struct Length {
  uint32_t L = 0;
  uint32_t parts = 0;
  uint32_t fn[kMaxParts] = {};  // 1-based into the function table, 0 = missing
  // Set once prepare has loaded every part and sized the arrays; guarded by the handle's lock.
  bool prepared = false;
  Slot slot[kSlots];
  // True when any part takes pe; the positional arrays are built only then.
  bool positional = false;
  std::vector<uint16_t> pe, turn_cos, turn_sin;
};

// Halves L three times, rounding up each time, which equals ceil(L / 8): 100 gives 50, 25, then
// 13.
uint32_t sub8(uint32_t L) { return (((L + 1) / 2 + 1) / 2 + 1) / 2; }

}  // namespace

// The handle: the platform and asset, copies of the model's sizes and frequencies, and the tables
// built at open and filled on first use.
struct sv_ane {
  const sv_ane_platform *platform;
  void *asset = nullptr;
  std::string path;
  uint32_t n_mels = 0, d_model = 0;
  // The model's d_model / 2 positional frequencies, copied so the handle does not read the model
  // after open.
  std::vector<float> freq;
  std::vector<Function> fns;
  std::vector<Length> lengths;  // ascending
  std::vector<uint32_t> length_list;  // lengths[i].L, made once at open for the length choice
  std::atomic<int> last{0};     // 1-based, 0 = none; a hint only
  std::mutex lock;              // guards the preparation of lengths

  // Releases every loaded part before the asset they were loaded from.
  ~sv_ane() {
    for (Function &f : fns)
      if (f.model) platform->release_model(f.model);
    if (asset) platform->release_asset(asset);
  }
};

// ---- Trace and error chain ------------------------------------------------

void sv_ane_trace(const char *fmt, ...) {
  // The variable is read on each call, so tracing turns on or off without reopening.
  if (!getenv("SV_ANE_TRACE")) return;
  // Set on the first traced call; later times are seconds since then.
  static const double start = [] {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
  }();
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  char msg[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(msg, sizeof msg, fmt, ap);  // cut at 511 bytes
  va_end(ap);
  fprintf(stderr, "ane %7.2f s: %s\n", ts.tv_sec + ts.tv_nsec * 1e-9 - start, msg);
}

// Example: msg "m" with two items gives "m: d1r1 (D 5); under it, d2r2 (E 7)"; at most four items
// are added.
std::string sv_ane_chain(const std::string &msg, const sv_ane_error &err) {
  std::string s = msg;
  for (size_t i = 0; i < err.size() && i < 4; i++) {
    const sv_ane_error_item &e = err[i];
    s += i ? "; under it, " : ": ";
    s += e.description + e.reason + " (" + e.domain + " " + std::to_string(e.code) + ")";
  }
  return s;
}

namespace {

// Writes the message with its chain into err and traces it.
void fail(char *err, size_t err_size, const std::string &msg, const sv_ane_error &chain = {}) {
  // The same text goes to the trace and to err.
  std::string s = sv_ane_chain(msg, chain);
  sv_ane_trace("error: %s", s.c_str());
  sv_format_error(err, err_size, "%s", s.c_str());
}

// Gives "" for an empty chain; the pointer lives only as long as e.
const char *first_description(const sv_ane_error &e) { return e.empty() ? "" : e[0].description.c_str(); }

}  // namespace

// ---- Half precision -------------------------------------------------------

uint16_t sv_f16_from(float f) {
  uint32_t x;
  memcpy(&x, &f, 4);
  // Moves the float's sign bit to the half's top bit.
  const uint32_t sign = (x >> 16) & 0x8000;
  const uint32_t ax = x & 0x7fffffff;
  // Infinity stays infinity; a NaN gets a nonzero mantissa so it stays NaN.
  if (ax >= 0x7f800000) return (uint16_t)(sign | 0x7c00 | (ax > 0x7f800000 ? 0x200 : 0));
  if (ax >= 0x477ff000) return (uint16_t)(sign | 0x7c00);  // rounds past the largest half
  if (ax < 0x38800000) {
    // Subnormal half (or zero): scale so that the rounding of the float
    // addition does round-to-nearest-even on the half's last bit.
    float a;
    memcpy(&a, &ax, 4);
    // In 0.5 + a the float's last mantissa bit is worth 2^-24, the half's subnormal step: a =
    // 2^-24 gives bits 0x3f000001.
    a += 0.5f;
    uint32_t r;
    memcpy(&r, &a, 4);
    // Subtracting 0.5's bits leaves the count of 2^-24 steps; a rounding up to the smallest normal
    // half gives 0x400, its correct encoding.
    return (uint16_t)(sign | (r - 0x3f000000));
  }
  // The lowest bit that survives the shift, added below so that exact ties round to even.
  const uint32_t odd = (ax >> 13) & 1;
  // Adding 0xfff plus odd carries into bit 13 for anything past halfway, and for an exact tie only
  // when the kept bit is odd.
  const uint32_t r = ax + 0xc8000fff + odd;  // rebias exponent by -112 and round
  return (uint16_t)(sign | (r >> 13));
}

// Widens a half exactly; every half has a float of the same value.
float sv_f16_to(uint16_t h) {
  const uint32_t sign = (uint32_t)(h & 0x8000) << 16;
  const uint32_t e = (h >> 10) & 0x1f, m = h & 0x3ff;
  uint32_t x;
  if (e == 0) {
    float f = (float)m * (1.0f / 16777216.0f);  // m x 2^-24
    memcpy(&x, &f, 4);
    x |= sign;
  } else if (e == 31) {
    // Infinity or NaN, with the mantissa moved to the float's top bits.
    x = sign | 0x7f800000 | (m << 13);
  } else {
    // Rebias by 127 - 15 = 112: 1.0 as half has e = 15, giving float exponent 127.
    x = sign | ((e + 112) << 23) | (m << 13);
  }
  float f;
  memcpy(&f, &x, 4);
  return f;
}

// ---- Tables ---------------------------------------------------------------

uint32_t sv_ane_name_part(const std::string &name) {
  // "f" digits "p" digits, nothing else.
  size_t i = 0;
  // "f12p3" gives 3; "fp3", "f1p" and "f1p3x" give 0, so any name of another form counts as part
  // 0, like the default function "".
  if (name.size() < 4 || name[i++] != 'f') return 0;
  size_t d0 = i;
  while (i < name.size() && name[i] >= '0' && name[i] <= '9') i++;
  if (i == d0 || i >= name.size() || name[i++] != 'p') return 0;
  size_t d1 = i;
  uint64_t part = 0;
  while (i < name.size() && name[i] >= '0' && name[i] <= '9') {
    part = part * 10 + (uint64_t)(name[i++] - '0');
    // A part number past 32 bits gives 0 rather than wrapping.
    if (part > 0xffffffffu) return 0;
  }
  if (i == d1 || i != name.size()) return 0;
  return (uint32_t)part;
}

// Example with lengths {500, 1000, 3000} and 400 frames: the smallest fit is index 0; a last of 2
// (1000, 500 more) returns 1, a last of 3 (3000, 2500 more) returns 0.
int sv_ane_pick_length(const std::vector<uint32_t> &lengths, int last, uint32_t frames) {
  if (frames == 0) return -1;
  int small = -1;
  for (size_t i = 0; i < lengths.size(); i++)
    if (lengths[i] >= frames) {
      small = (int)i;
      break;
    }
  if (small < 0) return -1;
  // A last outside the table is ignored and the smallest fit is used.
  if (last > 0 && (size_t)last <= lengths.size()) {
    const uint32_t L = lengths[(size_t)last - 1];
    if (L >= frames && L - lengths[(size_t)small] < kKeepLastWithin) return last - 1;
  }
  return small;
}

std::vector<uint32_t> sv_ane_lengths(const sv_ane *ane) {
  std::vector<uint32_t> v;
  if (ane)
    for (const Length &l : ane->lengths) v.push_back(l.L);
  return v;
}

uint32_t sv_ane_parts(const sv_ane *ane, uint32_t length) {
  if (ane)
    for (const Length &l : ane->lengths)
      if (l.L == length) return l.parts;
  return 0;
}

uint32_t sv_ane_last_length(const sv_ane *ane) {
  // Relaxed load: last is a hint only and orders no other data.
  const int last = ane ? ane->last.load(std::memory_order_relaxed) : 0;
  return last > 0 ? ane->lengths[(size_t)last - 1].L : 0;
}

// ---- Positions and output -------------------------------------------------

void sv_ane_positions(const float *freq, uint32_t d, uint32_t L8, uint16_t *pe, uint16_t *turn_cos,
                      uint16_t *turn_sin) {
  // For frequency k, rows 2k and 2k+1 of each array: pe holds sin and cos minus their means over
  // the L8 positions, turn_cos holds -cos and cos, and turn_sin holds sin twice.
  for (uint32_t k = 0; k < d / 2; k++) {
    const double f = freq[k];
    double ms = 0, mc = 0;
    for (uint32_t t = 0; t < L8; t++) {
      ms += sin(f * t);
      mc += cos(f * t);
    }
    // Guards the mean against L8 = 0, when no position is written.
    ms /= L8 ? L8 : 1;
    mc /= L8 ? L8 : 1;
    uint16_t *p0 = pe + (size_t)2 * k * L8, *p1 = p0 + L8;
    uint16_t *c0 = turn_cos + (size_t)2 * k * L8, *c1 = c0 + L8;
    uint16_t *s0 = turn_sin + (size_t)2 * k * L8, *s1 = s0 + L8;
    for (uint32_t t = 0; t < L8; t++) {
      const double s = sin(f * t), c = cos(f * t);
      p0[t] = sv_f16_from((float)(s - ms));
      p1[t] = sv_f16_from((float)(c - mc));
      c0[t] = sv_f16_from((float)-c);
      c1[t] = sv_f16_from((float)c);
      s0[t] = s1[t] = sv_f16_from((float)s);
    }
  }
}

// Only strides 1 and 3 are used, so the array's dims 0 and 2 are taken at index 0. With contiguous
// shape [1, d, 1, T'], element c, t is read at c x T' + t, a transpose into frame-major out.
void sv_ane_copy_out(const sv_ane_array &a, uint32_t d, uint32_t T, float *out) {
  const int64_t sc = a.strides[1], st = a.strides[3];
  for (uint32_t t = 0; t < T; t++)
    for (uint32_t c = 0; c < d; c++) {
      const int64_t at = (int64_t)c * sc + (int64_t)t * st;
      out[(size_t)t * d + c] =
          a.half ? sv_f16_to(((const uint16_t *)a.data)[at]) : ((const float *)a.data)[at];
    }
}

// ---- Open -----------------------------------------------------------------

namespace {

const char kNeedsSystem[] = "the Neural Engine's encoder needs macOS 15 or iOS 18, or later";

bool rank4(const sv_ane_shape &s) { return s.dims.size() == 4; }

// Adds function fi (0-based) as the given part of every length it serves.
bool add_lengths(sv_ane *e, uint32_t fi, uint32_t part, const sv_ane_function_info &info, char *err,
                 size_t err_size) {
  const std::string &name = e->fns[fi].name;
  for (const sv_ane_shape &s : info.mask_shapes) {
    // A length must be rank 4 with a last dim from 1 to 2^32 - 1 so it fits the uint32 table.
    if (!rank4(s) || s.dims[3] < 1 || s.dims[3] > 0xffffffffLL) {
      fail(err, err_size, "function " + name + " of the Core ML model isn't this model's encoder");
      return false;
    }
    const uint32_t L = (uint32_t)s.dims[3];
    size_t at = 0;
    while (at < e->lengths.size() && e->lengths[at].L < L) at++;
    if (at == e->lengths.size() || e->lengths[at].L != L) {
      if (e->lengths.size() == kMaxLengths) {
        fail(err, err_size, "the Core ML model has more lengths than sorvat takes");
        return false;
      }
      Length fresh;
      fresh.L = L;
      e->lengths.insert(e->lengths.begin() + (ptrdiff_t)at, std::move(fresh));
    }
    Length &l = e->lengths[at];
    // Two functions for the same part of one length are refused.
    if (l.fn[part]) {
      fail(err, err_size, "function " + name + " of the Core ML model repeats a part");
      return false;
    }
    l.fn[part] = fi + 1;
    // parts grows to the highest part seen; gaps are caught after all functions are added.
    if (l.parts < part + 1) l.parts = part + 1;
  }
  return true;
}

}  // namespace

namespace {

// Releases the asset unless a handle took it over.
struct AssetHold {
  // Owns the asset until the handle takes it, so each early return releases it.
  const sv_ane_platform *pf;
  void *asset;
  ~AssetHold() {
    if (asset) pf->release_asset(asset);
  }
};

sv_ane *open_checked(const sv_ane_platform *pf, const char *path, const sv_model *model, char *err,
                     size_t err_size) {
  // No platform or an unavailable one fails before anything is opened.
  if (!pf || !pf->available()) {
    fail(err, err_size, pf ? kNeedsSystem : std::string(kNeedsSystem) + " (this system has no Core ML)");
    return nullptr;
  }
  sv_ane_trace("opening %s", path);
  sv_ane_error chain;
  AssetHold hold{pf, pf->open_asset(path, &chain)};
  if (!hold.asset) {
    sv_ane_trace("asset %s", first_description(chain));
    fail(err, err_size, "the Core ML model can't be read", chain);
    return nullptr;
  }
  sv_ane_trace("asset %s", "made");
  std::vector<std::string> names;
  const bool listed = pf->list_functions(hold.asset, &names, &chain);
  sv_ane_trace("functions: %lu", (unsigned long)names.size());
  if (!listed) {
    fail(err, err_size, "the Core ML model's functions can't be listed", chain);
    return nullptr;
  }
  // A model listing no functions is taken as one default function "", which counts as part 0.
  if (names.empty()) names.push_back("");

  std::unique_ptr<sv_ane> e(new sv_ane);
  e->platform = pf;
  e->asset = hold.asset;
  // The handle now owns the asset; its destructor releases it, and the unique_ptr frees the handle
  // on each refusal below.
  hold.asset = nullptr;
  void *asset = e->asset;
  e->path = path;
  e->n_mels = model->n_mels;
  e->d_model = model->d_model;
  // Copies d_model / 2 frequencies from the model's positional table.
  e->freq.assign(model->pos_freq, model->pos_freq + model->d_model / 2);
  const char *want = sv_model_meta(model, "source_sha256");
  // Reports msg with an optional chain and yields a null handle for returning.
  auto refuse = [&](const std::string &msg, const sv_ane_error &c = {}) {
    fail(err, err_size, msg, c);
    return nullptr;
  };

  for (const std::string &name : names) {
    sv_ane_function_info info;
    chain.clear();
    const bool described = pf->describe(asset, name, &info, &chain);
    sv_ane_trace("described %s", name.c_str());
    const uint32_t part = sv_ane_name_part(name);
    // Part 0 must take mel with n_mels in dim 2; later parts take the previous part's x with
    // d_model in dim 1; every part takes a rank-4 mask.
    const bool encoder = described && info.has_mask && rank4(info.mask) && part < kMaxParts &&
                         (part == 0 ? info.has_mel && rank4(info.mel) && info.mel.dims[2] == (int64_t)e->n_mels
                                    : info.has_x && rank4(info.x) && info.x.dims[1] == (int64_t)e->d_model);
    if (!encoder) return refuse("function " + name + " of the Core ML model isn't this model's encoder", chain);
    // Both sides must name a source and the names must match; a missing name on either side
    // refuses.
    if (!want || !info.has_source || info.source_sha256 != want)
      return refuse("the Core ML model was made from another checkpoint than the model file's (" +
                    (info.has_source ? info.source_sha256 : std::string("none named")) + "; the file's " +
                    (want ? want : "none named") + ")");
    if (e->fns.size() == kMaxFunctions) return refuse("the Core ML model has more functions than sorvat takes");
    e->fns.push_back(Function{name, nullptr, info.has_pe});
    if (!add_lengths(e.get(), (uint32_t)e->fns.size() - 1, part, info, err, err_size)) return nullptr;
  }
  // Example: functions f1p0 and f1p2 alone set parts to 3 and leave part 1 empty, which is refused
  // here.
  for (const Length &l : e->lengths)
    for (uint32_t p = 0; p < l.parts; p++)
      if (!l.fn[p]) {
        char msg[96];
        snprintf(msg, sizeof msg, "the Core ML model's %u frames lack part %u", l.L, p);
        return refuse(msg);
      }
  // Taken once so the length choice reads a plain vector without touching the tables.
  for (const Length &l : e->lengths) e->length_list.push_back(l.L);
  return e.release();
}

}  // namespace

// Nothing thrown leaves the encoder's calls: a name, table entry or message
// that cannot be had is "out of memory" here, and an encode that cannot run
// returns 0 so that the CPU encodes instead.
sv_ane *sv_ane_open_on(const sv_ane_platform *pf, const char *path, const sv_model *model, char *err,
                       size_t err_size) {
  // Every exception, including an allocation failure, becomes "out of memory" and no handle.
  try {
    return open_checked(pf, path, model, err, err_size);
  } catch (...) {
    sv_format_error(err, err_size, "out of memory");
    return nullptr;
  }
}

// ---- Predict --------------------------------------------------------------

namespace {

// Loads a length's parts and makes its arrays, once. False with the message.
bool prepare(sv_ane *e, Length &l, char *err, size_t err_size) {
  // The lock serializes preparation, and prepared is read under it, so each length is prepared
  // once.
  std::lock_guard<std::mutex> g(e->lock);
  if (l.prepared) return true;
  for (uint32_t p = 0; p < l.parts; p++) {
    Function &f = e->fns[l.fn[p] - 1];
    // A function serving several lengths is loaded once; a load that fails leaves prepared false,
    // so a later call retries.
    if (f.model) continue;
    sv_ane_trace("loading %s", f.name.c_str());
    sv_ane_error chain;
    f.model = e->platform->load(e->asset, e->path.c_str(), f.name, &chain);
    sv_ane_trace("loaded %s: %s", f.name.c_str(), f.model ? "ok" : first_description(chain));
    if (!f.model) {
      fail(err, err_size, "function " + f.name + " of the Core ML model can't be loaded", chain);
      return false;
    }
  }
  try {
    // Each slot gets n_mels x L mel values and L mask values, all zero.
    for (Slot &s : l.slot) {
      s.mel.assign((size_t)e->n_mels * l.L, 0);
      s.mask.assign(l.L, 0);
    }
    for (uint32_t p = 0; p < l.parts; p++) l.positional = l.positional || e->fns[l.fn[p] - 1].pe;
    if (l.positional) {
      // Each positional array has d_model rows of sub8(L) positions.
      const size_t n = (size_t)e->d_model * sub8(l.L);
      l.pe.resize(n);
      l.turn_cos.resize(n);
      l.turn_sin.resize(n);
      sv_ane_positions(e->freq.data(), e->d_model, sub8(l.L), l.pe.data(), l.turn_cos.data(), l.turn_sin.data());
    }
  } catch (...) {
    fail(err, err_size, "out of memory");
    return false;
  }
  l.prepared = true;
  return true;
}

uint32_t predict(sv_ane *e, int li, uint32_t s, const float *mel, uint32_t frames, float *out, char *err,
                 size_t err_size) {
  Length &l = e->lengths[(size_t)li];
  if (!prepare(e, l, err, err_size)) return 0;
  // Recorded as soon as the length is prepared, even if the run below fails.
  e->last.store(li + 1, std::memory_order_relaxed);
  // T is the encoder's frame count for the real frames: 1000 frames give 125.
  const uint32_t L = l.L, M = e->n_mels, d = e->d_model, T = sub8(frames);
  Slot &sl = l.slot[s];
  // Element [0, 0, m, t] at m x L + t.
  for (uint32_t m = 0; m < M; m++) {
    uint16_t *row = sl.mel.data() + (size_t)m * L;
    // Transposes frame-major input into mel rows; the tail from frames to L is zeroed, L being at
    // least frames as chosen.
    for (uint32_t t = 0; t < frames; t++) row[t] = sv_f16_from(mel[(size_t)t * M + m]);
    memset(row + frames, 0, (size_t)(L - frames) * 2);
  }
  const uint16_t one = sv_f16_from(1.0f);
  // Ones mark the recording's frames and zeros the padding.
  for (uint32_t t = 0; t < L; t++) sl.mask[t] = t < frames ? one : 0;
  const int64_t L8 = sub8(L);
  sv_ane_input in[5];
  sv_ane_output prev, cur;
  const sv_ane_platform *pf = e->platform;
  // The previous part's output is released when a later part throws.
  struct Held {
    const sv_ane_platform *pf;
    sv_ane_output &out;
    ~Held() {
      if (out.hold || out.x) pf->release_output(&out);
    }
  } held{pf, prev};
  uint32_t result = 0;
  for (uint32_t p = 0; p < l.parts; p++) {
    const Function &f = e->fns[l.fn[p] - 1];
    size_t n = 0;
    // Only part 0 takes mel; later parts get the previous part's x through predict's x_in.
    if (p == 0) in[n++] = {"mel", {1, 1, M, L}, sl.mel.data()};
    in[n++] = {"mask", {1, 1, 1, L}, sl.mask.data()};
    if (f.pe) {
      in[n++] = {"pe", {1, 1, d, L8}, l.pe.data()};
      in[n++] = {"turn_cos", {1, 1, d, L8}, l.turn_cos.data()};
      in[n++] = {"turn_sin", {1, 1, d, L8}, l.turn_sin.data()};
    }
    sv_ane_trace("predicting part %u of %u frames, %u of them the recording's", p, L, frames);
    sv_ane_error chain;
    cur = sv_ane_output();
    const bool ok = pf->predict(f.model, in, n, prev.x, &cur, &chain);
    sv_ane_trace("predicted: %s", ok ? "ok" : first_description(chain));
    // The previous output is released only after the next part has used its x.
    if (prev.hold || prev.x) pf->release_output(&prev);
    prev = sv_ane_output();
    const bool last = p + 1 == l.parts;
    // A middle part must give x and the last part must give enc; otherwise the run fails and
    // returns 0.
    if (!ok || (last ? !cur.has_enc : !cur.x)) {
      if (ok) pf->release_output(&cur);
      fail(err, err_size, "the Core ML model's prediction failed", chain);
      return 0;
    }
    // cur's values move to prev, and cur is reset before the next part runs.
    if (!last) prev = std::move(cur);
  }
  const sv_ane_array &a = cur.enc;
  // The output must be rank 4 with d channels in dim 1 and at least T frames in dim 3.
  const bool fits = a.shape.size() == 4 && a.strides.size() == 4 && a.shape[1] == (int64_t)d && a.shape[3] >= (int64_t)T;
  if (fits) {
    sv_ane_copy_out(a, d, T, out);
    result = T;
  }
  pf->release_output(&cur);  // before a message is made, which may throw
  if (!fits) fail(err, err_size, "the Core ML model's output isn't this model's encoder's");
  return result;
}

}  // namespace

// Any failure returns 0, so the caller encodes on the CPU; availability is checked on each call.
uint32_t sv_ane_encode_on(sv_ane *e, uint32_t slot, const float *mel, uint32_t frames, float *out) {
  if (!e || slot >= kSlots || !e->platform->available()) return 0;
  try {
    const int li = sv_ane_pick_length(e->length_list, e->last.load(std::memory_order_relaxed), frames);
    if (li < 0) return 0;
    return predict(e, li, slot, mel, frames, out, nullptr, 0);
  } catch (...) {
    return 0;
  }
}

// Runs every length once at its full length on zero input in slot 4, loading all parts; afterwards
// last points at the longest length.
int sv_ane_warm_on(sv_ane *e, char *err, size_t err_size) {
  // No handle or no lengths counts as warm.
  if (!e || e->lengths.empty()) return 0;
  const uint32_t L = e->lengths.back().L;
  std::vector<float> in, out;
  try {
    in.assign((size_t)L * e->n_mels, 0.0f);
    out.assign((size_t)e->d_model * sub8(L), 0.0f);
  } catch (...) {
    sv_format_error(err, err_size, "out of memory");
    return -1;
  }
  // On an unavailable system nothing runs and warming still succeeds.
  if (!e->platform->available()) return 0;
  try {
    for (size_t i = 0; i < e->lengths.size(); i++)
      if (!predict(e, (int)i, kSlots - 1, in.data(), e->lengths[i].L, out.data(), err, err_size)) return -1;
  } catch (...) {
    sv_format_error(err, err_size, "out of memory");
    return -1;
  }
  return 0;
}

// The longest compiled length, since lengths are ascending.
uint32_t sv_ane_frames_of(const sv_ane *e) { return e && !e->lengths.empty() ? e->lengths.back().L : 0; }

void sv_ane_free_on(sv_ane *e) { delete e; }
