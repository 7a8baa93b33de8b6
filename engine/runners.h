// The chunk runners' insides: the state a recognizer keeps for them (the
// sub-recognizers and outer pool of the parallel runner, the slot buffers of
// the pipelined one) and the runner bodies, which tests call directly to
// force a width or a slot count.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "asr.h"
#include "sorvat.h"

// At most min(64, N) / 4 runners.
#define SV_MAX_RUNNERS 16
#define SV_ANE_SLOTS 4

struct sv_runs {
  // Entry 0 stands for the recognizer itself; 1 and up are sub-recognizers,
  // made on first use with the largest thread share they can ever get.
  sv_asr *sub[SV_MAX_RUNNERS];
  sv_pool *outer;  // one participant per runner
  // The pipelined runner's per-slot buffers, for slot_frames mel frames.
  float *slot_mel[SV_ANE_SLOTS];  // slot_frames x n_mels
  float *slot_enc[SV_ANE_SLOTS];  // encoder frames of slot_frames x d_model
  uint32_t slot_frames;
};

// Spans from a list, or from a planner when planner is set.
typedef struct sv_spans {
  const sv_span *list;
  size_t n;
  const sv_span_source *planner;
} sv_spans;

#ifdef __cplusplus
extern "C" {
#endif

// Frees the runners' state (NULL-safe); called by sv_asr_free.
void sv_runs_free(sv_asr *asr);

// Re-runs n samples in memory: mel, encoder, joint frames into joint and the
// decode (with the pool limit). The token count (tokens in the recognizer's
// array), 0 below one hop, -1 on failure or when the span does not fit the
// reserved arena (which must not move while a run holds its buffers).
int64_t sv_retry_run(sv_asr *asr, const float *samples, size_t n, float *joint);

// Core ML predictions to keep in flight: 2 when SORVAT_ANE_INFLIGHT is unset,
// else its value, at least 1 and at most 4.
int sv_ane_inflight(void);
// How many spans to run at once: the width with the smallest estimated
// makespan (ties keep the smaller).
int sv_run_width(const sv_asr *asr, const sv_span *spans, size_t n);
// Threads of runner k when w runners share N threads.
uint32_t sv_run_share(uint32_t N, uint32_t w, uint32_t k);

// The runner bodies. F and L are the largest span in mel frames and in
// samples; the recognizer's arena and sample buffer must already fit them.
// width 1 (or a recognizer without runners) runs the sequential runner.
int sv_run_parallel(sv_asr *asr, const sv_audio *source, const sv_spans *spans, uint32_t F, size_t L, int width,
                    sv_tokens_fn fn, void *user);
// Needs an attached Core ML encoder; slots 1 to 4.
int sv_run_pipelined(sv_asr *asr, const sv_audio *source, const sv_spans *spans, uint32_t F, int slots,
                     sv_tokens_fn fn, void *user);

#ifdef __cplusplus
}
#endif
