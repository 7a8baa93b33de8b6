// The chunk runners: a list of spans (or a planner's spans) of one source,
// transcribed and handed to a callback strictly in span order. Sequential
// (decode of span i beside the encoding of span i + 1), parallel (several
// spans at once on sub-recognizers sharing the threads) and pipelined (Core
// ML predictions in flight while the CPU prepares and decodes).
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "recognizer/asr.h"
#include "core/pool.h"

#ifdef __cplusplus
extern "C" {
#endif

// A source read one read at a time through a lock, for runners that share it.
typedef struct sv_turns {
  sv_audio source;
  sv_lock *lock;
} sv_turns;

int sv_audio_turns(sv_turns *turns, const sv_audio *source, sv_audio *out);
void sv_audio_turns_free(sv_turns *turns);

// 0 when every span was delivered, the callback's nonzero value when it
// stopped the run, -1 on failure.
int sv_run_chunks_with(sv_asr *asr, const sv_audio *source, const sv_span *spans, size_t n, sv_tokens_fn fn,
                       void *user);
int sv_run_source_with(sv_asr *asr, const sv_audio *source, const sv_span_source *planner, int64_t longest,
                       sv_tokens_fn fn, void *user);

// Core ML predictions to keep in flight (SORVAT_ANE_INFLIGHT; 2 when unset).
uint32_t sv_ane_inflight(void);
// How many spans to run at once, by the makespan estimate.
uint32_t sv_run_width(const sv_asr *asr, const sv_span *spans, size_t n);

// The runner bodies with a chosen width (1: sequential) or Core ML slot count
// (1 to 4; needs an attached encoder), over a list (planner NULL) or a
// planner's spans. F and L: the largest span in mel frames and in samples,
// which the recognizer's arena and sample buffer must already fit (checked in
// the debug and sanitizer builds).
int sv_run_parallel(sv_asr *asr, const sv_audio *source, const sv_span *spans, size_t n,
                    const sv_span_source *planner, uint32_t F, size_t L, uint32_t width, sv_tokens_fn fn,
                    void *user);
int sv_run_pipelined(sv_asr *asr, const sv_audio *source, const sv_span *spans, size_t n,
                     const sv_span_source *planner, uint32_t F, uint32_t slots, sv_tokens_fn fn, void *user);

// Mel, encoder, joint frames and decode of n samples in memory: the token
// count (tokens in the recognizer's array), or -1.
int64_t sv_retry_run(sv_asr *asr, const float *samples, size_t n, float *joint);

#ifdef __cplusplus
}
#endif
