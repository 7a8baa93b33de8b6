// Binding of the speaker diarizer kind ("sortformer"): its parameters, shape
// rules, rotary position table and transformer layers, with the same getters
// and messages as the recognizer.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bind.h"
#include "message.h"
#include "model.h"

// Formats the layer number into the tensor name (up to 63 characters) and binds a float tensor of
// rows by cols; its result is sv_tensor_f32's, nonzero on failure.
static int f32(sv_binder *b, const char *fmt, uint32_t l, uint32_t rows, uint32_t cols, const float **dst) {
  char name[64];
  std::snprintf(name, sizeof name, fmt, l);
  return sv_tensor_f32(b, name, rows, cols, dst);
}

// Same as f32 but binds a q8 matrix, so layer names such as "l3.att.q" come from one pattern.
static int q8(sv_binder *b, const char *fmt, uint32_t l, uint32_t rows, uint32_t cols, sv_q8_matrix *dst) {
  char name[64];
  std::snprintf(name, sizeof name, fmt, l);
  return sv_tensor_q8(b, name, rows, cols, dst);
}

// Binds the 13 tensors of layer l in a fixed order; the || chain stops at the first failing bind,
// so only that tensor's message is left in the binder's error.
static int sv_diar_layer_bind(sv_binder *b, uint32_t l, sv_diar_layer *L) {
  uint32_t d = b->m->d_model, ff = b->m->ff_dim;
  // Shapes: norms and biases have d rows, q, k, v and o are d by d, ff.up is ff_dim by d and
  // ff.down is d by ff_dim.
  return f32(b, "l%u.att.norm.w", l, d, 1, &L->att_norm_w) || f32(b, "l%u.att.norm.b", l, d, 1, &L->att_norm_b) ||
                 q8(b, "l%u.att.q", l, d, d, &L->att_q) || q8(b, "l%u.att.k", l, d, d, &L->att_k) ||
                 q8(b, "l%u.att.v", l, d, d, &L->att_v) || q8(b, "l%u.att.o", l, d, d, &L->att_o) ||
                 f32(b, "l%u.att.o.b", l, d, 1, &L->att_o_b) || f32(b, "l%u.ff.norm.w", l, d, 1, &L->ff_norm_w) ||
                 f32(b, "l%u.ff.norm.b", l, d, 1, &L->ff_norm_b) || q8(b, "l%u.ff.up", l, ff, d, &L->ff_up) ||
                 f32(b, "l%u.ff.up.b", l, ff, 1, &L->ff_up_b) || q8(b, "l%u.ff.down", l, d, ff, &L->ff_down) ||
                 f32(b, "l%u.ff.down.b", l, d, 1, &L->ff_down_b)
             ? -1
             : 0;
}

// rope.freq[i] must be theta^(-i/n) to within two units in the last place.
static int sv_check_rope(sv_binder *b, const float *freq, uint32_t n, float theta) {
  // Example: n = 32 and theta = 10000 give, for i = 16, ref = 10000^-0.5 = 0.01, and v must lie
  // within two float steps of it.
  for (uint32_t i = 0; i < n; i++) {
    float v = freq[i];
    // Computed in double and rounded once to float, so the reference is the nearest float to the
    // exact power.
    float ref = (float)std::pow((double)theta, -(double)i / (double)n);
    // The gap from ref to the next float above it, used as the unit of tolerance.
    float ulp = std::nextafter(ref, INFINITY) - ref;
    // Both tests are negated comparisons, so a NaN in v fails them and is rejected.
    if (!(v > 0.0f && v <= 1.0f) || !(std::fabs((double)v - (double)ref) <= 2.0 * (double)ulp)) {
      sv_format_error(b->err, SV_BIND_ERR, "rope.freq: element %u is not theta^(-%u/%u)", i, i, n);
      return -1;
    }
  }
  return 0;
}

// Reads every parameter, checks the shape rules, then binds the mel front end, the rope table, the
// input stack, each layer and the output head, in that order; any failure returns -1 with the
// message set.
int sv_diarizer_bind(sv_binder *b) {
  sv_model *m = b->m;
  // win_length's limit is the n_fft read just before it, so these reads must stay in this order;
  // the chain stops at the first failing read.
  if (sv_param_uint(b, "sample_rate", 16000, 16000, &m->sample_rate) ||
      sv_param_uint(b, "n_fft", 64, 4096, &m->n_fft) ||
      sv_param_uint(b, "win_length", 1, m->n_fft, &m->win_length) ||
      sv_param_uint(b, "hop_length", 1, 4096, &m->hop_length) || sv_param_uint(b, "n_mels", 8, 1024, &m->n_mels) ||
      sv_param_float(b, "preemph", 0.0f, 1.0f, &m->preemph) ||
      sv_param_float(b, "log_guard", 1e-30f, 1.0f, &m->log_guard) ||
      sv_param_uint(b, "n_layers", 1, 256, &m->n_layers) || sv_param_uint(b, "d_model", 32, 16384, &m->d_model) ||
      sv_param_uint(b, "n_heads", 1, 256, &m->n_heads) || sv_param_uint(b, "ff_dim", 32, 65536, &m->ff_dim) ||
      sv_param_float(b, "ln_eps", 1e-30f, 1.0f, &m->ln_eps) ||
      sv_param_float(b, "rope_theta", 2.0f, 1e9f, &m->rope_theta) || sv_param_uint(b, "stack", 1, 64, &m->stack) ||
      sv_param_uint(b, "proj_dim", 32, 16384, &m->proj_dim) || sv_param_uint(b, "upsample", 1, 64, &m->upsample) ||
      sv_param_uint(b, "n_spk", 1, 16, &m->n_spk) || sv_param_uint(b, "chunk_len", 1, 2048, &m->chunk_len) ||
      sv_param_uint(b, "chunk_left", 0, 512, &m->chunk_left) ||
      sv_param_uint(b, "chunk_right", 0, 512, &m->chunk_right) ||
      sv_param_uint(b, "fifo_len", 0, 2048, &m->fifo_len) || sv_param_uint(b, "cache_len", 1, 2048, &m->cache_len) ||
      sv_param_uint(b, "update_period", 1, 4096, &m->update_period) ||
      sv_param_uint(b, "sil_frames", 0, 64, &m->sil_frames) ||
      sv_param_float(b, "score_threshold", 1e-6f, 1.0f, &m->score_threshold) ||
      sv_param_float(b, "boost_latest", 0.0f, 100.0f, &m->boost_latest) ||
      sv_param_float(b, "strong_boost", 0.0f, 100.0f, &m->strong_boost) ||
      sv_param_float(b, "weak_boost", 0.0f, 100.0f, &m->weak_boost) ||
      sv_param_float(b, "min_pos_scores", 0.0f, 1.0f, &m->min_pos_scores))
    return -1;
  uint32_t n_fft = m->n_fft, d = m->d_model;
  // n_fft & (n_fft - 1) is zero only for powers of two: 512 passes, 400 gives 384 and fails. With
  // d = 512 and 8 heads, the head size 64 is a multiple of 16 and passes.
  if (d % 32 || n_fft == 0 || (n_fft & (n_fft - 1)) || m->ff_dim % 32 || d % m->n_heads || m->proj_dim % 32 ||
      (d / m->n_heads) % 16 || (m->stack * m->n_mels) % 32) {
    sv_format_error(b->err, SV_BIND_ERR, "the model's shapes are not ones sorvat's kernels take");
    return -1;
  }
  // Example: stack 8 and hop 160 give 1280 samples, which an upsample of 4 divides and one of 3
  // does not.
  uint32_t samples = m->stack * m->hop_length;
  if (samples % m->upsample) {
    sv_format_error(b->err, SV_BIND_ERR, "an upsampling of %u that does not divide %u samples", m->upsample,
                    samples);
    return -1;
  }
  // The cache must hold one frame per speaker plus sil_frames each: 4 speakers with 3 silence
  // frames need 16.
  if (m->cache_len < m->n_spk + m->n_spk * m->sil_frames) {
    sv_format_error(b->err, SV_BIND_ERR, "a speaker cache of %u frames for %u speakers and %u silence frames each",
                    m->cache_len, m->n_spk, m->sil_frames);
    return -1;
  }
  // Bound only after the front-end parameters above have been read and checked.
  if (sv_mel_bind(b)) return -1;
  uint32_t hd = d / m->n_heads, p = m->proj_dim, u = m->upsample;
  // Rounds the speaker count up to a multiple of 16: 4 becomes 16 and 17 becomes 32; head.out's
  // rows use this padded count.
  m->n_spk_padded = (m->n_spk + 15) / 16 * 16;
  // The table has one frequency per pair of a head's dimensions; it must be bound before the check
  // reads it.
  if (sv_tensor_f32(b, "rope.freq", hd / 2, 1, &m->rope_freq) ||
      sv_check_rope(b, m->rope_freq, hd / 2, m->rope_theta))
    return -1;
  // The stacking weight maps stack x n_mels inputs to d outputs, the product the shape rules
  // required to be a multiple of 32.
  if (sv_tensor_q8(b, "stack", d, m->stack * m->n_mels, &m->stack_w) ||
      sv_tensor_f32(b, "embed_norm.w", d, 1, &m->embed_norm_w) ||
      sv_tensor_f32(b, "embed_norm.b", d, 1, &m->embed_norm_b))
    return -1;
  // Zero-filled so every layer record starts empty before its tensors are bound.
  m->diar_layers = static_cast<sv_diar_layer *>(std::calloc(m->n_layers, sizeof(sv_diar_layer)));
  if (!m->diar_layers) {
    sv_format_error(b->err, SV_BIND_ERR, "out of memory");
    return -1;
  }
  // Layers bind in index order; the first that fails ends the bind.
  for (uint32_t l = 0; l < m->n_layers; l++)
    if (sv_diar_layer_bind(b, l, &m->diar_layers[l])) return -1;
  uint32_t s = m->n_spk_padded;
  // up maps 3 x proj_dim inputs to upsample x proj_dim outputs, and head.out has the padded
  // speaker count of rows.
  if (sv_tensor_f32(b, "final_norm.w", d, 1, &m->final_norm_w) ||
      sv_tensor_f32(b, "final_norm.b", d, 1, &m->final_norm_b) || sv_tensor_q8(b, "proj", p, d, &m->proj) ||
      sv_tensor_f32(b, "proj.b", p, 1, &m->proj_b) || sv_tensor_q8(b, "up", u * p, 3 * p, &m->up) ||
      sv_tensor_f32(b, "up.b", u * p, 1, &m->up_b) || sv_tensor_q8(b, "head.hidden", p, p, &m->head_hidden) ||
      sv_tensor_f32(b, "head.hidden.b", p, 1, &m->head_hidden_b) || sv_tensor_q8(b, "head.out", s, p, &m->head_out) ||
      sv_tensor_f32(b, "head.out.b", s, 1, &m->head_out_b) || sv_tensor_f32(b, "sil", d, 1, &m->sil))
    return -1;
  return 0;
}
