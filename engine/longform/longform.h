// The long-form transcription plan: the voice-activity scan, the two
// segmenter/padder sets and their span lists, the chunk list, the current
// chunk's merge and re-run state and what stitching carries from one chunk to
// the next. One plan per sv_asr_transcribe call.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "core/pool.h"
#include "sorvat.h"

typedef struct sv_plan_job {
  size_t index;
  int retry;  // 1: a re-run of the current chunk
  sv_span span;
} sv_plan_job;

typedef struct sv_retry_cand {
  uint32_t first, end;  // frames from the chunk start
} sv_retry_cand;

typedef struct sv_chunk_slot {
  sv_token *raw;  // tokens of a chunk that arrived before its turn
  size_t n_raw;
  int have_raw;
  sv_token *kept;  // merged tokens kept for a final re-delivery
  size_t n_kept;
  uint32_t kept_f0;
  int provisional;
} sv_chunk_slot;

typedef struct sv_span_list {
  sv_span *v;
  size_t n, cap;
} sv_span_list;

enum { SV_TAIL_WORDS = 6, SV_TAIL_TOKENS = 64 };

typedef struct sv_steps {
  const sv_model *model;
  sv_asr *asr;
  sv_audio source;
  sv_avail_fn avail;
  void *avail_user;
  int growing;
  uint32_t rate;
  int64_t q;  // samples per encoder frame
  int64_t L, O;
  int retry;
  double chunk_seconds;

  // Scan.
  int64_t pos, end;
  int end_reached, complete, failed;
  float *vad_x, *vad_p;
  size_t vad_cap;
  sv_segs seg[2];
  sv_pads pads[2];
  sv_span_list list[2];

  // Chunks.
  sv_span *core, *padded;
  size_t n_chunks, chunk_cap;
  size_t next_unused;
  int64_t last_end;
  size_t next_hand;  // next chunk to hand out; SIZE_MAX disables it

  double level;
  int64_t budget, total, done;
  sv_chunk_slot *slots;
  size_t slot_cap;

  // The current chunk.
  size_t cur;
  sv_span cur_core, cur_pad;  // the current chunk's spans, copied when it became current
  int state;  // 0 waiting for tokens, 1 merged with re-runs pending, 2 ready
  sv_token *merged;
  size_t n_merged, merged_cap;
  sv_word *words;
  size_t words_cap;
  sv_retry_cand *cand;
  size_t n_cand, cand_cap, next_cand;
  int32_t retried;
  int retry_busy;
  int provisional;
  uint32_t f0;

  // Stitching state carried to the next chunk.
  sv_token tail[SV_TAIL_TOKENS];
  int64_t tail_pos[SV_TAIL_TOKENS];
  uint32_t tail_off[SV_TAIL_WORDS + 1];
  uint32_t n_tail_words;
  sv_token straddle[SV_TAIL_TOKENS];
  uint32_t n_straddle;
  int64_t straddle_end;

  double scan_seconds;  // wall time of the scan and the level

  float *buf;
  size_t buf_cap;
  char *text;
  size_t text_cap;
  sv_lock *lock;
} sv_steps;

#ifdef __cplusplus
extern "C" {
#endif

sv_steps *sv_steps_new(sv_asr *asr, const sv_audio *source, const sv_transcribe_options *options, char *err,
                       size_t err_size);
void sv_steps_free(sv_steps *plan);
int sv_steps_scan(sv_steps *plan, size_t wanted, sv_pool *pool);
int sv_steps_level(sv_steps *plan);
int sv_steps_job(sv_steps *plan, sv_plan_job *out);
int sv_steps_put(sv_steps *plan, const sv_plan_job *job, const sv_token *tokens, int64_t n);
int sv_steps_advance(sv_steps *plan);
void sv_steps_spans(sv_steps *plan, size_t index, sv_span *padded, sv_span *core);

int sv_chunk_at(const sv_span *spans, size_t n, int64_t next_start, int final, int64_t limit, size_t first,
                int64_t L, int64_t O, int64_t G, sv_span *core, sv_span *padded, size_t *last);
int64_t sv_gap_pieces(int64_t start, int64_t end, int64_t piece);
int sv_gap_chunks(const sv_audio *source, int64_t start, int64_t end, int64_t piece, sv_span **core,
                  sv_span **padded, size_t *count, size_t *cap);

// Stitching and re-runs (the current chunk of the plan).
int sv_steps_merge(sv_steps *plan, const sv_token *tokens, size_t n);
int sv_find_retries(sv_steps *plan, sv_span core, const sv_token *tokens, size_t n, uint32_t f0, int provisional,
                    int64_t limit);
int64_t sv_quiet_split(const float *samples, size_t n, uint32_t rate);
int sv_steps_next_retry(sv_steps *plan, sv_span *out);
int sv_steps_add_retry(sv_steps *plan, int64_t start, int64_t end, const sv_token *tokens, size_t n);

// Grows *p (of *cap elements of size sz) to hold at least want, from first by
// doubling; 0 or -1.
int sv_grow(void **p, size_t *cap, size_t want, size_t sz, size_t first);

#ifdef __cplusplus
}
#endif
