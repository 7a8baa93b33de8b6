// The Core ML encoder's calls. The work is shared (ane_tables.cpp); the
// platform's part is Core ML on Apple systems (ane_coreml.mm). Elsewhere
// there is none, so every open fails and the recognizer encodes on the CPU.
#include <atomic>

#include "recognizer/ane_core.h"

#ifdef __APPLE__
extern const sv_ane_platform sv_ane_coreml;
static const sv_ane_platform *const kBuiltIn = &sv_ane_coreml;
#else
static const sv_ane_platform *const kBuiltIn = nullptr;
#endif

static std::atomic<const sv_ane_platform *> g_platform{kBuiltIn};

void sv_ane_use_platform(const sv_ane_platform *platform) { g_platform.store(platform ? platform : kBuiltIn); }

const sv_ane_platform *sv_ane_platform_in_use(void) { return g_platform.load(); }

extern "C" sv_ane *sv_ane_open(const char *path, const sv_model *model, char *err, size_t err_size) {
  return sv_ane_open_on(g_platform.load(), path, model, err, err_size);
}

extern "C" int sv_ane_warm(sv_ane *ane, char *err, size_t err_size) { return sv_ane_warm_on(ane, err, err_size); }

extern "C" uint32_t sv_ane_frames(const sv_ane *ane) { return sv_ane_frames_of(ane); }

extern "C" uint32_t sv_ane_encode(sv_ane *ane, const float *mel, uint32_t frames, float *out) {
  return sv_ane_encode_on(ane, 4, mel, frames, out);
}

extern "C" uint32_t sv_ane_encode_in(sv_ane *ane, uint32_t slot, const float *mel, uint32_t frames, float *out) {
  return slot < 4 ? sv_ane_encode_on(ane, slot, mel, frames, out) : 0;
}

extern "C" void sv_ane_free(sv_ane *ane) { sv_ane_free_on(ane); }
