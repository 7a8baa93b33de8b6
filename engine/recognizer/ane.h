// The Core ML encoder's interface, as the recognizer uses it. On systems
// without Core ML opening always fails, so the CPU encoder runs.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "sorvat.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sv_ane sv_ane;

sv_ane *sv_ane_open(const char *path, const sv_model *model, char *err, size_t err_size);
int sv_ane_warm(sv_ane *ane, char *err, size_t err_size);
// Largest compiled length in mel frames; 0 when there is none.
uint32_t sv_ane_frames(const sv_ane *ane);
// Encodes frames mel frames (frame-major) into out; the encoder frame count,
// or 0 when the request is not handled.
uint32_t sv_ane_encode(sv_ane *ane, const float *mel, uint32_t frames, float *out);
uint32_t sv_ane_encode_in(sv_ane *ane, uint32_t slot, const float *mel, uint32_t frames, float *out);
void sv_ane_free(sv_ane *ane);

#ifdef __cplusplus
}
#endif
