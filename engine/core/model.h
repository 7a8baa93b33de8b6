// The loaded model record: what sv_model_load makes of a .svf file, shared
// read-only by every recognizer, voice-activity pass and diarizer that runs it.
//
// Ownership: the record is allocated zeroed and owns the file mapping and the
// few tables marked "owned" below (freed by sv_model_free). Every other
// pointer points into the read-only mapping and lives as long as the model.
// Weights are never copied: an f32 tensor is a pointer to its first value, a
// q8 matrix an sv_q8_matrix whose data is in the kernels' panel order.
//
// Fields are named after the parameter or tensor they hold, with '.' turned
// into '_' (tensor "l3.att.q" is layers[3].att_q, "joint.out.w" joint_out_w).
// Fields of the kind a model is not stay zero / NULL.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "kernels/kernels.h"
#include "sorvat.h"

// One conformer layer of the recognizer's encoder (tensors "l%u.*").
typedef struct sv_conformer_layer {
  // First half-step feed-forward module.
  const float *ff1_norm_w, *ff1_norm_b;  // [d] each
  sv_q8_matrix ff1_up;                   // ff x d
  sv_q8_matrix ff1_down;                 // d x ff
  // Relative-position self-attention.
  const float *att_norm_w, *att_norm_b;  // [d] each
  sv_q8_matrix att_q, att_k, att_v;      // d x d each
  sv_q8_matrix att_pos;                  // d x d
  sv_q8_matrix att_o;                    // d x d
  const float *att_bias_u, *att_bias_v;  // [d] each
  // Convolution module.
  const float *conv_norm_w, *conv_norm_b;  // [d] each
  sv_q8_matrix conv_pw1;                   // 2d x d (GLU input)
  const float *conv_dw;                    // d x conv_kernel, row per channel
  const float *conv_dw_b;                  // [d]
  sv_q8_matrix conv_pw2;                   // d x d
  // Second half-step feed-forward module.
  const float *ff2_norm_w, *ff2_norm_b;  // [d] each
  sv_q8_matrix ff2_up;                   // ff x d
  sv_q8_matrix ff2_down;                 // d x ff
  // Layer output norm.
  const float *out_norm_w, *out_norm_b;  // [d] each
} sv_conformer_layer;

// One LSTM layer of the prediction network (tensors "dec.l%u.*").
typedef struct sv_pred_layer {
  sv_q8_matrix wx;  // 4ph x ph, input weights
  sv_q8_matrix wh;  // 4ph x ph, recurrent weights
  const float *b;   // [4ph], gate bias
} sv_pred_layer;

// One transformer layer of the diarizer (tensors "l%u.*" of a sortformer file).
typedef struct sv_diar_layer {
  const float *att_norm_w, *att_norm_b;  // [d] each
  sv_q8_matrix att_q, att_k, att_v;      // d x d each
  sv_q8_matrix att_o;                    // d x d
  const float *att_o_b;                  // [d]
  const float *ff_norm_w, *ff_norm_b;    // [d] each
  sv_q8_matrix ff_up;                    // ff x d
  const float *ff_up_b;                  // [ff]
  sv_q8_matrix ff_down;                  // d x ff
  const float *ff_down_b;                // [d]
} sv_diar_layer;

struct sv_model {
  // ---- The file -------------------------------------------------------
  const uint8_t *map;  // read-only private mapping of the whole file (owned)
  size_t map_len;
  char name[64];       // copy of the header's name field, NUL-terminated
  uint32_t diarizer;   // 1 for "sortformer", 0 for "parakeet-tdt"

  // ---- Front end (both kinds) ------------------------------------------
  uint32_t sample_rate;  // always SV_SAMPLE_RATE
  uint32_t n_fft;        // power of two, 64..4096
  uint32_t win_length;   // 1..n_fft
  uint32_t hop_length;   // 1..4096
  uint32_t n_mels;       // 8..1024
  float preemph;
  float log_guard;
  const float *mel_fb;       // n_mels x (n_fft/2 + 1), one row per band
  const float *mel_window;   // [win_length], as stored
  const float *mel_fft_cos;  // [n_fft/2] twiddles
  const float *mel_fft_sin;  // [n_fft/2]
  uint32_t *mel_first;       // owned, [n_mels]: first non-zero bin (n_fft/2+1 when none)
  uint32_t *mel_len;         // owned, [n_mels]: run up to the last non-zero bin (0 when none)
  float *mel_window_padded;  // owned, [n_fft]: mel_window at (n_fft - win_length)/2, zeros around
  uint16_t *mel_rev;         // owned, [n_fft/2]: bit-reversal table
  sv_stft_plan mel_plan;     // {n_fft, mel_window_padded, mel_fft_cos, mel_fft_sin, mel_rev}

  // ---- Shared by recognizer encoder and diarizer transformer -----------
  uint32_t n_layers;
  uint32_t d_model;
  uint32_t n_heads;  // d_model / n_heads is a multiple of 16
  uint32_t ff_dim;
  float ln_eps;

  // ---- Recognizer parameters -------------------------------------------
  float norm_eps;
  uint32_t conv_kernel;   // odd, 1..63
  uint32_t sub_channels;  // c
  uint32_t vocab;         // piece count; also the blank's token id
  uint32_t pred_hidden;   // ph
  uint32_t pred_layers;
  uint32_t joint_hidden;  // jh
  uint32_t n_durations;   // 1..16
  uint32_t max_symbols;
  uint32_t dur[16];         // "dur%u": frame advance of each duration class
  uint32_t encoder_coreml;  // 1 when the file holds no CPU encoder weights

  // ---- Recognizer derived values ---------------------------------------
  uint32_t blank;  // == vocab: the blank is the token after the last piece
  uint32_t j0;     // vocab + 1 + n_durations: meaningful joint outputs
  uint32_t j;      // j0 rounded up to 16: rows of joint_out_w

  // ---- Recognizer encoder (all NULL / zero when encoder_coreml) --------
  const float *pos_freq;  // [d/2], each in (0, 1] (bound in both editions)
  const float *sub_conv0_w, *sub_conv0_b;  // c x 9, [c]
  const float *sub_dw1_w, *sub_dw1_b;      // c x 9, [c]
  sv_q8_matrix sub_pw1_w;                  // c x c
  const float *sub_pw1_b;                  // [c]
  const float *sub_dw2_w, *sub_dw2_b;      // c x 9, [c]
  sv_q8_matrix sub_pw2_w;                  // c x c
  const float *sub_pw2_b;                  // [c]
  sv_q8_matrix sub_out_w;                  // d x (c * n_mels / 8)
  const float *sub_out_b;                  // [d]
  sv_conformer_layer *layers;              // owned, [n_layers]

  // ---- Recognizer decoder and joint ------------------------------------
  const float *dec_embed;   // (vocab + 1) x ph, blank row last
  sv_pred_layer *pred;      // owned, [pred_layers]
  sv_q8_matrix joint_enc_w; // jh x d
  const float *joint_enc_b; // [jh]
  sv_q8_matrix joint_pred_w;  // jh x ph
  const float *joint_pred_b;  // [jh]
  sv_q8_matrix joint_out_w;   // j x jh
  const float *joint_out_b;   // [j]

  // ---- Recognizer vocabulary (points into the vocabulary block) --------
  uint32_t n_pieces;             // == vocab
  const uint32_t *piece_offsets; // [n_pieces + 1]; piece k is text[off[k] .. off[k+1])
  const uint8_t *piece_types;    // [n_pieces], 1..5
  const char *piece_text;        // not NUL-terminated
  uint32_t punct_len;
  const char *punct;  // punct_len bytes of UTF-8: characters that take no space before them

  // ---- Metadata (key, value, ... NUL-terminated strings) ---------------
  const char *meta;  // NULL when the block is empty
  size_t meta_size;

  // ---- Voice-activity network (recognizer only; NULL in a diarizer) ----
  const float *vad_stft_window;              // [256], periodic Hann
  const float *vad_fft_cos, *vad_fft_sin;    // [128] each
  const float *vad_conv1_w, *vad_conv1_b;    // 387 x 128, [128]
  const float *vad_conv2_w, *vad_conv2_b;    // 384 x 64, [64]
  const float *vad_conv3_w, *vad_conv3_b;    // 192 x 64, [64]
  const float *vad_conv4_w, *vad_conv4_b;    // 192 x 128, [128]
  const float *vad_lstm_wx, *vad_lstm_wh;    // 128 x 512 each
  const float *vad_lstm_b;                   // [512]
  const float *vad_head_w, *vad_head_b;      // [128], [1]
  sv_stft_plan vad_plan;                     // {256, vad_stft_window, cos, sin, vad_rev}
  uint16_t vad_rev[128];                     // inline bit-reversal table

  // ---- Diarizer parameters ---------------------------------------------
  float rope_theta;
  uint32_t stack;  // mel frames stacked into one input frame
  uint32_t proj_dim;  // p
  uint32_t upsample;  // u
  uint32_t n_spk;
  uint32_t chunk_len;
  uint32_t chunk_left;
  uint32_t chunk_right;
  uint32_t fifo_len;
  uint32_t cache_len;
  uint32_t update_period;
  uint32_t sil_frames;
  float score_threshold;
  float boost_latest;
  float strong_boost;
  float weak_boost;
  float min_pos_scores;
  uint32_t n_spk_padded;  // n_spk rounded up to 16: rows of head_out

  // ---- Diarizer tensors ------------------------------------------------
  const float *rope_freq;          // [hd/2], theta^(-i/n)
  sv_q8_matrix stack_w;            // tensor "stack": d x (stack * n_mels)
  const float *embed_norm_w, *embed_norm_b;  // [d] each
  sv_diar_layer *diar_layers;      // owned, [n_layers]
  const float *final_norm_w, *final_norm_b;  // [d] each
  sv_q8_matrix proj;               // p x d
  const float *proj_b;             // [p]
  sv_q8_matrix up;                 // (u * p) x (3 * p)
  const float *up_b;               // [u x p], row after row
  sv_q8_matrix head_hidden;        // p x p
  const float *head_hidden_b;      // [p]
  sv_q8_matrix head_out;           // n_spk_padded x p
  const float *head_out_b;         // [n_spk_padded]
  const float *sil;                // [d], the silence embedding
};

#ifdef __cplusplus
extern "C" {
#endif

// Validation and binding of both kinds into a zeroed record whose map and
// map_len are set; 0, or -1 with a message in err (256 bytes). On failure the
// caller frees the record with sv_model_free.
int sv_model_bind(sv_model *m, char *err);

#ifdef __cplusplus
}
#endif
