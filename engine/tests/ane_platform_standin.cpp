#include "ane_platform_standin.h"

#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <new>
#include <nlohmann/json.hpp>
#include <thread>

#include "recognizer/asr.h"

using nlohmann::json;

namespace ane_platform_standin {

Control &control() {
  static Control c;
  return c;
}
std::atomic<int> &predictions() {
  static std::atomic<int> n{0};
  return n;
}
std::atomic<int> &loads() {
  static std::atomic<int> n{0};
  return n;
}
void reset() {
  control() = Control();
  predictions() = 0;
  loads() = 0;
}

namespace {

struct Asset {
  json desc;
};

struct Model {
  json fn;
  uint32_t d;
};

// One part's result: x or enc, owned here.
struct Result {
  std::vector<float> x;
  int64_t x_len = 0;  // L8 of x
  std::vector<float> enc32;
  std::vector<uint16_t> enc16;
};

void error_of(const json &j, sv_ane_error *err) {
  err->clear();
  for (const json &e : j)
    err->push_back({e.value("description", ""), e.value("reason", ""), e.value("domain", ""), e.value("code", 0L)});
}

bool available() { return control().available; }

void *open_asset(const char *path, sv_ane_error *err) {
  std::ifstream f(std::string(path) + "/standin.json");
  if (!f) {
    *err = {{"The file couldn't be opened.", "", "NSCocoaErrorDomain", 260}};
    return nullptr;
  }
  json j = json::parse(f, nullptr, false);
  if (j.is_discarded()) {
    *err = {{"The data couldn't be read.", "", "NSCocoaErrorDomain", 259}};
    return nullptr;
  }
  if (j.contains("open_error")) {
    error_of(j["open_error"], err);
    return nullptr;
  }
  return new Asset{j};
}

bool list_functions(void *asset, std::vector<std::string> *names, sv_ane_error *err) {
  const json &d = ((Asset *)asset)->desc;
  if (d.contains("list_error")) {
    error_of(d["list_error"], err);
    return false;
  }
  for (const json &f : d.value("functions", json::array())) {
    if (f.value("default", false)) continue;  // the model's default function is not listed
    names->push_back(f.value("name", ""));
  }
  return true;
}

const json *find(const json &d, const std::string &name) {
  for (const json &f : d["functions"])
    if (f.value("name", "") == name) return &f;
  return nullptr;
}

bool describe(void *asset, const std::string &name, sv_ane_function_info *info, sv_ane_error *err) {
  if (control().throw_describing) throw std::bad_alloc();
  const json &d = ((Asset *)asset)->desc;
  const json *f = find(d, name);
  if (!f) {
    *err = {{"No function of that name.", "", "com.apple.CoreML", 0}};
    return false;
  }
  if (f->contains("describe_error")) {
    error_of((*f)["describe_error"], err);
    return false;
  }
  const std::vector<int64_t> lengths = (*f)["lengths"].get<std::vector<int64_t>>();
  const int rank = f->value("mask_rank", 4);
  auto shape = [&](int64_t a, int64_t L) {
    sv_ane_shape s;
    s.dims = rank == 4 ? std::vector<int64_t>{1, 1, a, L} : std::vector<int64_t>{1, a, L};
    return s;
  };
  info->has_mask = true;
  info->mask = shape(1, lengths[0]);
  if (f->value("enumerated", lengths.size() > 1))
    for (int64_t L : lengths) info->mask_shapes.push_back(shape(1, L));
  else
    info->mask_shapes.push_back(info->mask);
  if (f->contains("mel")) {
    info->has_mel = true;
    info->mel.dims = {1, 1, (*f)["mel"].get<int64_t>(), lengths[0]};
  }
  if (f->contains("x")) {
    info->has_x = true;
    info->x.dims = {1, (*f)["x"].get<int64_t>(), 1, (lengths[0] + 7) / 8};
  }
  info->has_pe = f->value("pe", false);
  if (f->contains("source")) {
    info->has_source = true;
    info->source_sha256 = (*f)["source"].get<std::string>();
  }
  return true;
}

void *load(void *asset, const char *, const std::string &name, sv_ane_error *err) {
  loads()++;
  const json &d = ((Asset *)asset)->desc;
  const json *f = find(d, name);
  if (!f) return nullptr;
  if (f->contains("load_error")) {
    error_of((*f)["load_error"], err);
    return nullptr;
  }
  return new Model{*f, d.value("d", 0u)};
}

const sv_ane_input *input(const sv_ane_input *in, size_t n, const char *name) {
  for (size_t i = 0; i < n; i++)
    if (!strcmp(in[i].name, name)) return &in[i];
  return nullptr;
}

// The CPU encoder over the (half-precision) features of the recording's frames.
std::vector<float> cpu_encode(const sv_ane_input *mel, uint32_t frames, uint32_t d, int64_t L8) {
  static std::mutex lock;
  std::lock_guard<std::mutex> g(lock);
  const sv_model *m = control().model;
  std::vector<float> x((size_t)d * L8, 0.0f);
  sv_asr *a = sv_asr_new(m, 1);
  if (!a || sv_asr_reserve(a, frames) != 0) {
    sv_asr_free(a);
    return x;
  }
  const int64_t L = mel->shape[3], M = mel->shape[2];
  for (uint32_t t = 0; t < frames; t++)
    for (int64_t c = 0; c < M; c++) a->feat[(size_t)t * M + c] = sv_f16_to(mel->data[c * L + t]);
  const uint32_t T = sv_encode(a, frames);
  for (uint32_t t = 0; t < T; t++)
    for (uint32_t c = 0; c < d; c++) x[c * L8 + t] = a->x[(size_t)t * d + c];
  sv_asr_free(a);
  return x;
}

bool predict(void *model, const sv_ane_input *in, size_t n, void *x_in, sv_ane_output *out, sv_ane_error *err) {
  const Model *md = (const Model *)model;
  const json &f = md->fn;
  const int call = predictions()++;
  if (int ms = f.value("delay_ms", 0)) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  if (control().throw_predictions.count(call)) throw std::bad_alloc();
  if (control().fail_predictions.count(call)) {
    *err = {{"The prediction could not be run.", "", "com.apple.CoreML", 1},
            {"The Neural Engine is busy.", "", "com.apple.ane", 5}};
    return false;
  }
  const sv_ane_input *mask = input(in, n, "mask");
  const bool pe = f.value("pe", false);
  if (!mask || (!x_in && !input(in, n, "mel")) || (x_in && input(in, n, "mel")) ||
      pe != (input(in, n, "pe") != nullptr) || pe != (input(in, n, "turn_cos") != nullptr) ||
      pe != (input(in, n, "turn_sin") != nullptr)) {
    *err = {{"The inputs do not match the function.", "", "com.apple.CoreML", 2}};
    return false;
  }
  const uint32_t d = md->d;
  const int64_t L = mask->shape[3], L8 = (((L + 1) / 2 + 1) / 2 + 1) / 2;
  uint32_t frames = 0;
  while (frames < L && mask->data[frames]) frames++;
  Result *r = new Result;
  if (!x_in) {
    const sv_ane_input *mel = input(in, n, "mel");
    if (f.value("enc", "formula") == "cpu") {
      r->x = cpu_encode(mel, frames, d, L8);
    } else {
      const int64_t M = mel->shape[2];
      r->x.resize((size_t)d * L8);
      for (uint32_t c = 0; c < d; c++)
        for (int64_t t = 0; t < L8; t++) {
          float v = 0.001f * (float)(c + 1);
          if (8 * t < frames) v += sv_f16_to(mel->data[(c % M) * L + 8 * t]);
          r->x[c * L8 + t] = v;
        }
    }
  } else {
    const Result *prev = (const Result *)x_in;
    r->x = prev->x;
    for (float &v : r->x) v += 1.0f;
  }
  r->x_len = L8;
  out->hold = r;
  // Every part gives both outputs; the description can leave either out.
  if (!f.value("no_x", false)) out->x = r;
  if (!f.value("no_enc", false)) {
    // Frames of d channels each, padded to d + 3, two frames beyond L8.
    const int64_t T = L8 + 2, stride = d + 3;
    const bool half = f.value("half", true);
    if (half)
      r->enc16.assign((size_t)(T * stride), 0);
    else
      r->enc32.assign((size_t)(T * stride), 0.0f);
    for (int64_t t = 0; t < L8; t++)
      for (uint32_t c = 0; c < d; c++) {
        const float v = r->x[c * L8 + t];
        if (half)
          r->enc16[t * stride + c] = sv_f16_from(v);
        else
          r->enc32[t * stride + c] = v;
      }
    out->has_enc = true;
    out->enc.data = half ? (const void *)r->enc16.data() : (const void *)r->enc32.data();
    out->enc.half = half;
    out->enc.shape = {1, (int64_t)f.value("enc_d", d), 1, T};
    out->enc.strides = {T * stride, 1, T * stride, stride};
  }
  return true;
}

void release_output(sv_ane_output *out) {
  delete (Result *)out->hold;
  out->hold = out->x = nullptr;
}
void release_model(void *m) { delete (Model *)m; }
void release_asset(void *a) { delete (Asset *)a; }

}  // namespace

const sv_ane_platform platform = {
    "stand-in", available, open_asset, list_functions, describe, load, predict, release_output, release_model,
    release_asset,
};

}  // namespace ane_platform_standin
