// The speaker diarizer's insides: its pool, the stream of samples, the FIFO
// and speaker cache, and the buffers of one network step, all carved from one
// arena sized at creation. One thread drives a diarizer at a time.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "core/model.h"
#include "core/os.h"
#include "core/pool.h"
#include "kernels/kernels.h"
#include "sorvat.h"

// Scratch of one pool participant; a job picks it by its participant number.
typedef struct sv_diar_part {
  float *score;         // attention scores: 16 x Lp
  float *row;           // max(d_model, 256)
  float *mel;           // sv_mel_thread_scratch floats
  const float **frames; // 64 frame pointers
} sv_diar_part;

struct sv_diar {
  const sv_model *model;
  sv_pool *pool;
  uint32_t n_threads;
  sv_diar_part *parts;  // n_threads records, in the arena
  // Without a chosen count, each step runs on the cores other processes
  // leave free while at least half of n_threads are, otherwise on all of
  // them (sv_os_threads_for_load); the probe measures what other processes use.
  int adapt;
  sv_os_load load;

  // Derived sizes (stacked frames unless said otherwise).
  uint32_t S;       // n_spk rounded up to 16
  uint32_t hd;      // head width
  uint32_t W;       // chunk_left + chunk_len + chunk_right
  uint32_t L;       // cache_len + fifo_len + W: the longest sequence
  uint32_t Lp;      // L rounded up to 16
  uint32_t cache_cap;  // cache_len + fifo_len + chunk_len: the cache before compression

  void *arena;
  size_t arena_bytes;

  // The stream.
  float *buf;        // samples held
  size_t buf_cap;
  size_t held;       // samples in buf
  int64_t first;     // absolute index of buf[0]
  int64_t received;  // H: samples received since the reset
  int64_t mel_pos;   // c: first mel frame of the next chunk

  // Speaker cache and FIFO (embeddings before normalisation).
  uint32_t cache_n;
  float *cache_emb;    // cache_cap x d
  float *cache_prob;   // cache_cap x n_spk
  int cache_probs;     // 1 once the cache stores probabilities
  uint32_t fifo_n;
  float *fifo_emb;     // max(fifo_len, 1) x d

  // Rotary tables: L x hd/2 each.
  float *rope_cos, *rope_sin;

  // One step.
  float *pre;        // pre-emphasised window samples
  float *feat;       // stack x W mel frames x n_mels
  float *E;          // L x d
  float *X;          // L x d
  float *Q, *K;      // L x d each
  float *kpan;       // Lp x d
  float *vpan;       // L x d
  float *att;        // L x d
  float *ffb;        // L x ff
  float *Z;          // L x p
  float *up;         // L x u x p
  float *hid;        // (L x u) x p
  float *logit;      // (L x u) x S
  float *sub;        // (L x u) x n_spk
  float *prob;       // L x n_spk
  sv_qact qa;        // L x max(d, stack x n_mels)
  sv_qact qb;        // L x ff
  sv_qact qz;        // L x p
  sv_qact qup;       // L x 3p
  sv_qact qsub;      // (L x u) x p

  // Cache compression.
  float *cmp_score;   // n_spk x (cache_cap + sil_frames)
  uint32_t *cmp_idx;  // n_spk x (cache_cap + sil_frames)
  uint32_t *cmp_tmp;  // the merge sort's other half, as large
  float *cmp_emb;     // cache_len x d
  float *cmp_prob;    // cache_len x n_spk
};

#ifdef __cplusplus
extern "C" {
#endif

// One network step over [A cache frames | B FIFO frames | N new stacked
// frames] whose features are in d->feat: fills E, sub and prob for T = A + B + N.
void sv_diar_step(sv_diar *d, uint32_t A, uint32_t B, uint32_t N);
// The rotary tables for positions 0 .. L-1.
void sv_diar_rope_tables(sv_diar *d);
// Shrinks a cache of J > cache_len frames back to cache_len frames.
void sv_speaker_cache_compress(sv_diar *d);

#ifdef __cplusplus
}
#endif
