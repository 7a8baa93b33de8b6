// The Core ML encoder stand-in (see ane_standin.h). Its sv_ane_* definitions
// take the place of the engine's in this test binary.
#include "ane_standin.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "recognizer/ane.h"
#include "recognizer/asr.h"
#include "core/message.h"

namespace ane_standin {

// Each accessor returns a function-local static, made on first use. All slots, threads and tests
// therefore share one Config and one set of counters.
Config &config() {
  static Config c;
  return c;
}
std::atomic<int> &calls() {
  static std::atomic<int> n{0};
  return n;
}
std::atomic<int> &single_calls() {
  static std::atomic<int> n{0};
  return n;
}
std::atomic<int> &in_flight() {
  static std::atomic<int> n{0};
  return n;
}
std::atomic<int> &most_in_flight() {
  static std::atomic<int> n{0};
  return n;
}
// Put between tests, so a fail_call, delay or count left by one test does not reach the next.
void reset() {
  config() = Config();
  calls() = 0;
  single_calls() = 0;
  in_flight() = 0;
  most_in_flight() = 0;
}

}  // namespace ane_standin

using namespace ane_standin;

// Five recognizers, one per slot. sv_ane_encode always uses slot 4, and sv_ane_encode_in uses
// whichever slot its caller names. So concurrent encodes on different slots do not share buffers.
struct sv_ane {
  const sv_model *model;
  uint32_t frames;
  sv_asr *slot[5];
};

extern "C" sv_ane *sv_ane_open(const char *path, const sv_model *model, char *err, size_t err_size) {
  if (!config().enabled) {
    sv_format_error(err, err_size, "the Neural Engine's encoder needs macOS 15 or iOS 18, or later");
    return nullptr;
  }
  // The largest length is copied from the config at open. Changing config().frames later does not
  // change an open handle's limit.
  sv_ane *e = new sv_ane{model, config().frames, {}};
  for (auto &s : e->slot) {
    s = sv_asr_new(model, 1);
    // Each slot is reserved for the full compiled length before use. On failure sv_ane_free frees
    // the slots made so far; later slots are still null from the {} initializer.
    if (!s || sv_asr_reserve(s, e->frames) != 0) {
      sv_ane_free(e);
      sv_format_error(err, err_size, "out of memory");
      return nullptr;
    }
  }
  return e;
}

// No prediction runs here: the result is whatever warm_result holds, and the message is written
// only when it is nonzero.
extern "C" int sv_ane_warm(sv_ane *ane, char *err, size_t err_size) {
  if (config().warm_result) sv_format_error(err, err_size, "the Core ML model's prediction failed");
  return config().warm_result;
}

extern "C" uint32_t sv_ane_frames(const sv_ane *ane) { return ane ? ane->frames : 0; }

extern "C" uint32_t sv_ane_encode_in(sv_ane *ane, uint32_t slot, const float *mel, uint32_t frames, float *out) {
  // The call number is taken first, so fail_call counts every call, including those that will
  // return 0 for their length.
  const int call = calls().fetch_add(1);
  int now = in_flight().fetch_add(1) + 1;
  // Raises most_in_flight to `now` unless another thread has already stored more. On a lost race,
  // compare_exchange_weak reloads `seen` and the loop checks again. Example: seen 1, now 2 stores
  // 2; seen 3, now 2 stops at once.
  int seen = most_in_flight().load();
  while (now > seen && !most_in_flight().compare_exchange_weak(seen, now)) {
  }
  // Polls every 200 µs until the wanted overlap has been seen. It gives up after 2 s, so a test on
  // a machine that never overlaps still finishes.
  if (config().await_overlap > 1) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (most_in_flight().load() < config().await_overlap && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  if (config().delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(config().delay_ms));
  uint32_t T = 0;
  // Returns 0 for the chosen failing call, for zero frames, and for more frames than were
  // compiled. For example, with frames 3000, a call for 3001 gives 0.
  if (call != config().fail_call && frames > 0 && frames <= ane->frames) {
    sv_asr *a = ane->slot[slot];
    // The recognizer reads frames × n_mels floats from feat. Its result in x is T × d_model
    // floats, copied out as they are.
    std::memcpy(a->feat, mel, (size_t)frames * ane->model->n_mels * sizeof(float));
    T = sv_encode(a, frames);
    std::memcpy(out, a->x, (size_t)T * ane->model->d_model * sizeof(float));
  }
  // Decremented on every path, failures included, so in_flight returns to 0 once all calls have
  // ended.
  in_flight().fetch_sub(1);
  return T;
}

extern "C" uint32_t sv_ane_encode(sv_ane *ane, const float *mel, uint32_t frames, float *out) {
  // Counted here, before delegating, so single_calls is the share of calls() that came through
  // this entry.
  single_calls().fetch_add(1);
  return sv_ane_encode_in(ane, 4, mel, frames, out);
}

extern "C" void sv_ane_free(sv_ane *ane) {
  if (!ane) return;
  for (auto s : ane->slot) sv_asr_free(s);
  delete ane;
}
