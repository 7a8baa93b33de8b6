// The recognizer's insides: its pool, thread counts, scratch arena and the
// decoder's state, and the internal functions of the front end, encoder and
// decoder that run on it. One caller uses a recognizer at a time.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "recognizer/ane.h"
#include "kernels/kernels.h"
#include "core/model.h"
#include "core/os.h"
#include "core/pool.h"
#include "recognizer/stop.h"
#include "sorvat.h"

// Scratch of one pool participant, carved from the arena. A job indexes it by
// the participant that runs it, so jobs never share scratch.
typedef struct sv_asr_part {
  float *c0;       // 3 rows of the first convolution: 3 x (n_mels/2) x S
  float *d1;       // one row of the first depthwise convolution: (n_mels/4) x S
  float *p1;       // 3 rows of the first pointwise product: 3 x (n_mels/4) x S
  float *d2;       // up to 8 rows of the second depthwise convolution: n_mels x S
  int8_t *q8;      // int8 copy of a pointwise product's input: n_mels x S
  float *q8s;      // its scales, one per 32
  float *qu, *qv;  // the biased query blocks: 16 x h each
  float *score;    // 16 x (T rounded up to 16)
  float *pscore;   // 16 x (T rounded up to 16, plus 32)
  float *mel;      // sv_mel_thread_scratch floats
  float *row;      // max(ff_dim, d_model)
} sv_asr_part;

struct sv_asr {
  const sv_model *model;
  sv_pool *pool;
  uint32_t n_threads;    // N: the pool's participants
  uint32_t fast;         // P: performance cores (N when the caller chose the count)
  uint32_t cur_threads;  // the count in force; tuning may lower it to P
  uint32_t countdown;    // qualifying encodings until tuning; 0 = never
  // Without a chosen count, each encoding runs on the cores other processes
  // leave free while at least half of cur_threads are, otherwise on all of
  // them (sv_os_threads_for_load); the probe measures what other processes use.
  int adapt;
  sv_os_load load;
  uint32_t enc_threads;  // the participants the last CPU encoding ran on
  uint32_t n_runners;    // parallel chunk runners (0 when N <= 7)

  sv_ane *ane;  // attached Core ML encoder, or NULL
  // The pipelined runner's slot buffers: mel frames in and encoder frames out,
  // made for slot_frames mel frames.
  float *slot_mel[4];
  float *slot_out[4];
  uint32_t slot_frames;

  // Parallel chunk runners: entry 0 stands for this recognizer, entries 1 and
  // up are sub-recognizers made on first use; the outer pool runs one job per
  // runner.
  sv_asr **runners;
  sv_pool *outer;

  // The stop request of the run in progress (shared with the runners for a
  // parallel run), or NULL.
  sv_stop *stop;

  // Long-form transcription: the voice-activity network (made on first use)
  // and why the last transcription failed.
  sv_vad *vad;
  char error[160];
  // Wall seconds the last transcription spent on the voice-activity scan and
  // planning, and on stitching and re-runs (for benchmarks).
  double lf_scan_seconds, lf_stitch_seconds;

  // Arena, sized for arena_frames mel frames.
  void *arena;
  size_t arena_bytes;
  uint32_t arena_frames;
  float *samples;  // span samples
  size_t samples_cap;
  sv_asr_part *parts;  // n_threads records

  // Pieces of the arena (see sv_asr_reserve).
  float *padded;        // sv_mel_scratch(F)
  float *feat;          // F x n_mels
  const float **frame_tab;  // F
  float *sub;           // T x S x n_mels/8
  float *x;             // T x d: the stream, the encoder's output
  float *conv;          // T x d
  float *expand;        // T x max(ff, 2d)
  float *q;             // T x d
  float *k;             // T x d, later the attention output
  float *relpos;        // (2T - 1) x d
  float *projpos;       // (2T - 1) x d
  float *kpan;          // d x (T rounded up to 16)
  float *vpan;          // T x d
  float *ppan;          // d x ((2T - 1) rounded up to 16, plus 16)
  sv_qact qa;           // T x max(d, S x n_mels/8)
  sv_qact qpos;         // (2T - 1) x d
  sv_qact qb;           // T x ff
  float *joint[2];      // T x joint_hidden each

  // Decoder state.
  float *h, *c;    // pred_layers x pred_hidden each
  float *gates;    // 4 x pred_hidden
  float *proj;     // joint_hidden
  float *jhid;     // joint_hidden
  float *scores;   // J
  sv_qact qvec;    // one row, one scale: max(pred_hidden, joint_hidden)
  int dec_limit;   // the running decode may use the pool for large products
  sv_token *tokens;
  size_t n_tokens, tokens_cap;
};

#ifdef __cplusplus
extern "C" {
#endif

// sv_asr_new_err without its check of the model: for a model already known
// to be a speech model (the runners' extra recognizers over their own
// recognizer's model). The reason for a NULL is written to err (NULL: none).
sv_asr *sv_asr_new_unchecked(const sv_model *model, int threads, char *err, size_t err_size);
// Grows the sample buffer to at least n floats; 0 or -1.
int sv_asr_reserve_samples(sv_asr *asr, size_t n);
// Reads [start, end) of the source, runs the front end, the encoder and the
// joint's encoder side into joint_out. Encoder frames, 0 for a span shorter
// than one hop, -1 on failure.
int64_t sv_chunk_run(sv_asr *asr, const sv_audio *source, int64_t start, int64_t end, float *joint_out);

// Encoder frames for F mel frames: three halvings rounded up.
uint32_t sv_enc_frames(uint32_t mel_frames);

// Front end.
size_t sv_mel_frames(const sv_model *model, size_t samples);
size_t sv_mel_scratch(const sv_model *model, size_t frames);
size_t sv_mel_thread_scratch(const sv_model *model);
void sv_mel_block(const sv_model *model, const float *const *frames, uint32_t n, float *out, float *scratch);
// sv_mel_block over frames f0 .. f1 - 1 of a signal whose frame f starts at
// signal + f x hop_length: their pointers go into tab[0 .. f1 - f0), their
// features to out + f0 x n_mels.
void sv_mel_range(const sv_model *model, const float *signal, uint32_t f0, uint32_t f1, const float **tab, float *out,
                  float *scratch);
void sv_mel(sv_asr *asr, const float *x, size_t n);

// Planner on the recognizer's pool.
void sv_quantize(sv_asr *asr, sv_qact *act, const float *values, uint32_t cols, uint32_t rows, size_t stride,
                 uint32_t group);
void sv_gemm(sv_asr *asr, float *out, size_t ldo, const sv_q8_matrix *w, const float *bias, const sv_qact *act,
             int accumulate);

// Encoder.
uint32_t sv_encode(sv_asr *asr, uint32_t mel_frames);
void sv_conformer_layer_run(sv_asr *asr, uint32_t layer, uint32_t T);

// Decoder.
void sv_joint_frames(sv_asr *asr, uint32_t T, float *out);
int64_t sv_decode(sv_asr *asr, uint32_t T, const float *enc, int limit);
void sv_pred_step(sv_asr *asr, uint32_t id);

#ifdef __cplusplus
}
#endif
