// Core ML exists only on Apple systems. Here every open fails with a plain
// reason, so a recognizer never has an encoder attached and encodes on the CPU.
// Tests may put a stand-in table in front (sv_ane_test_set_ops).
#include "ane.h"

#include <atomic>

#include "message.h"

namespace {
std::atomic<const sv_ane_ops *> g_ops{nullptr};
inline const sv_ane_ops *ops() { return g_ops.load(std::memory_order_acquire); }
}  // namespace

extern "C" void sv_ane_test_set_ops(const sv_ane_ops *o) { g_ops.store(o, std::memory_order_release); }

extern "C" sv_ane *sv_ane_open(const char *path, const sv_model *model, char *err, size_t errsize) {
  if (const sv_ane_ops *o = ops()) return o->open(path, model, err, errsize);
  sv_format_error(err, errsize, "the Neural Engine's encoder needs Core ML, which this system does not have");
  return nullptr;
}

extern "C" int sv_ane_warm(sv_ane *ane, char *err, size_t errsize) {
  if (const sv_ane_ops *o = ops()) return o->warm(ane, err, errsize);
  sv_format_error(err, errsize, "the Neural Engine's encoder needs Core ML, which this system does not have");
  return -1;
}

extern "C" uint32_t sv_ane_frames(const sv_ane *ane) {
  if (const sv_ane_ops *o = ops()) return o->frames(ane);
  return 0;
}

extern "C" uint32_t sv_ane_encode(sv_ane *ane, const float *mel, uint32_t frames, float *out) {
  if (const sv_ane_ops *o = ops()) return o->encode(ane, mel, frames, out);
  return 0;
}

extern "C" uint32_t sv_ane_encode_in(sv_ane *ane, uint32_t slot, const float *mel, uint32_t frames, float *out) {
  if (const sv_ane_ops *o = ops()) return o->encode_in(ane, slot, mel, frames, out);
  return 0;
}

extern "C" void sv_ane_free(sv_ane *ane) {
  if (const sv_ane_ops *o = ops()) o->free(ane);
}
