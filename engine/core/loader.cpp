// Model loading: maps a .svf file, validates it, and binds every parameter and
// tensor of its kind into the model record, pointing into the mapping. A file
// that holds anything the binder did not ask for is refused, so a file and
// this loader always agree exactly. The recognizer kind is bound here; the
// diarizer kind in model_diarizer.cpp with the same getters.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/bind.h"
#include "core/format.h"
#include "kernels/kernels.h"
#include "core/message.h"
#include "core/model.h"
#include "core/os.h"

// ---- Getters ---------------------------------------------------------------

static const char *param_key(const sv_binder *b, uint32_t i) {
  return reinterpret_cast<const char *>(b->params + (size_t)i * SV_SVF_PARAM_RECORD + SV_P_KEY);
}

static const uint8_t *tensor_rec(const sv_binder *b, uint32_t i) {
  return b->tensors + (size_t)i * SV_SVF_TENSOR_RECORD;
}

int sv_param_find(const sv_binder *b, const char *name) {
  for (uint32_t i = 0; i < b->n_params; i++)
    if (std::strcmp(param_key(b, i), name) == 0) return (int)i;
  return -1;
}

int sv_param_uint(sv_binder *b, const char *name, uint32_t lowest, uint32_t highest, uint32_t *dst) {
  int i = sv_param_find(b, name);
  if (i < 0) {
    sv_format_error(b->err, SV_BIND_ERR, "no param %s", name);
    return -1;
  }
  b->param_used[i] = 1;  // consumed even when its value is then refused
  const uint8_t *r = b->params + (size_t)i * SV_SVF_PARAM_RECORD;
  uint32_t v = sv_rd32(r + SV_P_VALUE);
  if (sv_rd32(r + SV_P_KIND) != SV_KIND_UINT || v < lowest || v > highest) {
    sv_format_error(b->err, SV_BIND_ERR, "param %s is not a whole number in [%u, %u]", name, lowest, highest);
    return -1;
  }
  *dst = v;
  return 0;
}

int sv_param_float(sv_binder *b, const char *name, float lowest, float highest, float *dst) {
  int i = sv_param_find(b, name);
  if (i < 0) {
    sv_format_error(b->err, SV_BIND_ERR, "no param %s", name);
    return -1;
  }
  b->param_used[i] = 1;
  const uint8_t *r = b->params + (size_t)i * SV_SVF_PARAM_RECORD;
  float v = sv_rdf32(r + SV_P_VALUE);
  // Written so that a NaN is never within the bounds.
  if (sv_rd32(r + SV_P_KIND) != SV_KIND_FLOAT || !(v >= lowest && v <= highest)) {
    sv_format_error(b->err, SV_BIND_ERR, "param %s is not a number in [%g, %g]", name, (double)lowest,
                    (double)highest);
    return -1;
  }
  *dst = v;
  return 0;
}

// The record of the named tensor (marked consumed), or NULL with "no tensor %s".
static const uint8_t *find_tensor(sv_binder *b, const char *name) {
  for (uint32_t i = 0; i < b->n_tensors; i++) {
    const uint8_t *r = tensor_rec(b, i);
    if (std::strcmp(reinterpret_cast<const char *>(r + SV_T_NAME), name) == 0) {
      b->tensor_used[i] = 1;
      return r;
    }
  }
  sv_format_error(b->err, SV_BIND_ERR, "no tensor %s", name);
  return nullptr;
}

static const char *type_name(uint32_t type) { return type == SV_TYPE_F32 ? "f32" : "q8"; }

int sv_tensor_f32(sv_binder *b, const char *name, uint32_t rows, uint32_t cols, const float **dst) {
  const uint8_t *r = find_tensor(b, name);
  if (!r) return -1;
  uint32_t type = sv_rd32(r + SV_T_TYPE), ndim = sv_rd32(r + SV_T_NDIM);
  uint32_t srows = sv_rd32(r + SV_T_ROWS), scols = sv_rd32(r + SV_T_COLS);
  if (type != SV_TYPE_F32 || srows != rows || scols != cols || ndim != (cols == 1 ? 1u : 2u)) {
    sv_format_error(b->err, SV_BIND_ERR, "tensor %s is %s %ux%u; the model's is f32 %ux%u", name,
                    type_name(type), srows, scols, rows, cols);
    return -1;
  }
  // Validation proved offset + rows x cols x 4 inside the mapping, and the
  // offset is 64-byte aligned in a page-aligned mapping.
  const uint8_t *data = b->m->map + sv_rd64(r + SV_T_OFFSET);
  const uint32_t *bits = reinterpret_cast<const uint32_t *>(data);
  uint64_t n = (uint64_t)rows * cols;
  for (uint64_t i = 0; i < n; i++) {
    if ((bits[i] & 0x7F800000u) == 0x7F800000u) {
      sv_format_error(b->err, SV_BIND_ERR, "tensor %s: element %llu is not finite", name, (unsigned long long)i);
      return -1;
    }
  }
  *dst = reinterpret_cast<const float *>(data);
  return 0;
}

int sv_tensor_q8(sv_binder *b, const char *name, uint32_t rows, uint32_t cols, sv_q8_matrix *dst) {
  const uint8_t *r = find_tensor(b, name);
  if (!r) return -1;
  uint32_t type = sv_rd32(r + SV_T_TYPE), ndim = sv_rd32(r + SV_T_NDIM);
  uint32_t srows = sv_rd32(r + SV_T_ROWS), scols = sv_rd32(r + SV_T_COLS);
  if (type != SV_TYPE_Q8 || ndim != 2 || srows != rows || scols != cols) {
    sv_format_error(b->err, SV_BIND_ERR, "tensor %s is %s %ux%u; the model's is q8 %ux%u", name,
                    type_name(type), srows, scols, rows, cols);
    return -1;
  }
  if (cols > 16384 || rows % 16 != 0 || cols % 32 != 0) {
    sv_format_error(b->err, SV_BIND_ERR,
                    "tensor %s: a q8 matrix is 16 rows by 32 columns at a time, and at most %d columns", name,
                    16384);
    return -1;
  }
  char scale_name[64];
  std::snprintf(scale_name, sizeof scale_name, "%s.scale", name);
  const float *scales;
  if (sv_tensor_f32(b, scale_name, rows, 1, &scales) != 0) return -1;
  dst->data = reinterpret_cast<const int8_t *>(b->m->map + sv_rd64(r + SV_T_OFFSET));
  dst->scales = scales;
  dst->rows = rows;
  dst->cols = cols;
  return 0;
}

// ---- Tables ------------------------------------------------------------------

int sv_check_twiddles(char *err, const char *what, const float *cos_t, const float *sin_t, uint32_t n) {
  for (uint32_t i = 0; i < n / 2; i++) {
    double a = 2.0 * M_PI * (double)i / (double)n;
    if (std::fabs((double)cos_t[i] - std::cos(a)) > 1e-6 || std::fabs((double)sin_t[i] - std::sin(a)) > 1e-6) {
      sv_format_error(err, SV_BIND_ERR, "%s: FFT twiddle %u is wrong", what, i);
      return -1;
    }
  }
  return 0;
}

void sv_bitrev_table(uint16_t *table, uint32_t n) {
  uint32_t bits = 0;
  while ((1u << bits) < n) bits++;
  for (uint32_t j = 0; j < n; j++) {
    uint32_t r = 0;
    for (uint32_t k = 0; k < bits; k++)
      if (j & (1u << k)) r |= 1u << (bits - 1 - k);
    table[j] = (uint16_t)r;
  }
}

int sv_mel_bind(sv_binder *b) {
  sv_model *m = b->m;
  uint32_t half = m->n_fft / 2, bins = half + 1;
  sv_bind_seq s{b};
  s.f32("mel.fb", m->n_mels, bins, &m->mel_fb);
  s.f32("mel.window", m->win_length, 1, &m->mel_window);
  s.f32("mel.fft.cos", half, 1, &m->mel_fft_cos);
  s.f32("mel.fft.sin", half, 1, &m->mel_fft_sin);
  if (s.rc) return -1;
  if (sv_check_twiddles(b->err, "the features", m->mel_fft_cos, m->mel_fft_sin, m->n_fft)) return -1;
  m->mel_window_padded = static_cast<float *>(std::calloc(m->n_fft, sizeof(float)));
  m->mel_rev = static_cast<uint16_t *>(std::calloc(half, sizeof(uint16_t)));
  m->mel_first = static_cast<uint32_t *>(std::calloc(m->n_mels, sizeof(uint32_t)));
  m->mel_len = static_cast<uint32_t *>(std::calloc(m->n_mels, sizeof(uint32_t)));
  if (!m->mel_window_padded || !m->mel_rev || !m->mel_first || !m->mel_len) {
    sv_format_error(b->err, SV_BIND_ERR, "out of memory");
    return -1;
  }
  std::memcpy(m->mel_window_padded + (m->n_fft - m->win_length) / 2, m->mel_window,
              (size_t)m->win_length * sizeof(float));
  sv_bitrev_table(m->mel_rev, half);
  m->mel_plan.n_fft = m->n_fft;
  m->mel_plan.window = m->mel_window_padded;
  m->mel_plan.cos = m->mel_fft_cos;
  m->mel_plan.sin = m->mel_fft_sin;
  m->mel_plan.rev = m->mel_rev;
  for (uint32_t band = 0; band < m->n_mels; band++) {
    const float *row = m->mel_fb + (size_t)band * bins;
    uint32_t first = bins, last = 0;
    for (uint32_t k = 0; k < bins; k++) {
      if (row[k] != 0.0f) {
        if (first == bins) first = k;
        last = k;
      }
    }
    m->mel_first[band] = first;
    m->mel_len[band] = first == bins ? 0 : last + 1 - first;
  }
  return 0;
}

int sv_vad_bind(sv_binder *b) {
  sv_model *m = b->m;
  sv_bind_seq s{b};
  s.f32("vad.stft.window", 256, 1, &m->vad_stft_window);
  s.f32("vad.fft.cos", 128, 1, &m->vad_fft_cos);
  s.f32("vad.fft.sin", 128, 1, &m->vad_fft_sin);
  s.f32("vad.conv1.w", 387, 128, &m->vad_conv1_w);
  s.f32("vad.conv1.b", 128, 1, &m->vad_conv1_b);
  s.f32("vad.conv2.w", 384, 64, &m->vad_conv2_w);
  s.f32("vad.conv2.b", 64, 1, &m->vad_conv2_b);
  s.f32("vad.conv3.w", 192, 64, &m->vad_conv3_w);
  s.f32("vad.conv3.b", 64, 1, &m->vad_conv3_b);
  s.f32("vad.conv4.w", 192, 128, &m->vad_conv4_w);
  s.f32("vad.conv4.b", 128, 1, &m->vad_conv4_b);
  s.f32("vad.lstm.wx", 128, 512, &m->vad_lstm_wx);
  s.f32("vad.lstm.wh", 128, 512, &m->vad_lstm_wh);
  s.f32("vad.lstm.b", 512, 1, &m->vad_lstm_b);
  s.f32("vad.head.w", 128, 1, &m->vad_head_w);
  s.f32("vad.head.b", 1, 1, &m->vad_head_b);
  if (s.rc) return -1;
  if (sv_check_twiddles(b->err, "the VAD", m->vad_fft_cos, m->vad_fft_sin, 256)) return -1;
  for (uint32_t i = 0; i < 256; i++) {
    double hann = 0.5 - 0.5 * std::cos(2.0 * M_PI * (double)i / 256.0);
    if (std::fabs((double)m->vad_stft_window[i] - hann) > 1e-6) {
      sv_format_error(b->err, SV_BIND_ERR, "the VAD's window is not Hann at %u", i);
      return -1;
    }
  }
  sv_bitrev_table(m->vad_rev, 128);
  m->vad_plan.n_fft = 256;
  m->vad_plan.window = m->vad_stft_window;
  m->vad_plan.cos = m->vad_fft_cos;
  m->vad_plan.sin = m->vad_fft_sin;
  m->vad_plan.rev = m->vad_rev;
  return 0;
}

int sv_model_unused_check(sv_binder *b) {
  for (uint32_t i = 0; i < b->n_params; i++) {
    if (!b->param_used[i]) {
      char key[32];
      sv_format_error(b->err, SV_BIND_ERR, "param %s is not one this model has",
                      sv_shown(key, sizeof key, param_key(b, i), 32));
      return -1;
    }
  }
  for (uint32_t i = 0; i < b->n_tensors; i++) {
    if (!b->tensor_used[i]) {
      char name[48];
      sv_format_error(b->err, SV_BIND_ERR, "tensor %s is not part of the model",
                      sv_shown(name, sizeof name, tensor_rec(b, i) + SV_T_NAME, 48));
      return -1;
    }
  }
  return 0;
}

// ---- Sequences of getters ---------------------------------------------------

void sv_bind_seq::whole(const char *name, uint32_t lowest, uint32_t highest, uint32_t *dst) {
  if (!rc) rc = sv_param_uint(b, name, lowest, highest, dst);
}

void sv_bind_seq::number(const char *name, float lowest, float highest, float *dst) {
  if (!rc) rc = sv_param_float(b, name, lowest, highest, dst);
}

void sv_bind_seq::f32(const char *name, uint32_t rows, uint32_t cols, const float **dst) {
  if (!rc) rc = sv_tensor_f32(b, name, rows, cols, dst);
}

void sv_bind_seq::q8(const char *name, uint32_t rows, uint32_t cols, sv_q8_matrix *dst) {
  if (!rc) rc = sv_tensor_q8(b, name, rows, cols, dst);
}

void sv_bind_seq::f32(const char *fmt, uint32_t layer, uint32_t rows, uint32_t cols, const float **dst) {
  char name[64];
  std::snprintf(name, sizeof name, fmt, layer);
  f32(name, rows, cols, dst);
}

void sv_bind_seq::q8(const char *fmt, uint32_t layer, uint32_t rows, uint32_t cols, sv_q8_matrix *dst) {
  char name[64];
  std::snprintf(name, sizeof name, fmt, layer);
  q8(name, rows, cols, dst);
}

// ---- The recognizer kind -----------------------------------------------------

static bool pow2(uint32_t v) { return v && (v & (v - 1)) == 0; }

static void conformer_layer_bind(sv_bind_seq &s, uint32_t l, sv_conformer_layer *L) {
  uint32_t d = s.b->m->d_model, ff = s.b->m->ff_dim, k = s.b->m->conv_kernel;
  s.f32("l%u.ff1.norm.w", l, d, 1, &L->ff1_norm_w);
  s.f32("l%u.ff1.norm.b", l, d, 1, &L->ff1_norm_b);
  s.q8("l%u.ff1.up", l, ff, d, &L->ff1_up);
  s.q8("l%u.ff1.down", l, d, ff, &L->ff1_down);
  s.f32("l%u.att.norm.w", l, d, 1, &L->att_norm_w);
  s.f32("l%u.att.norm.b", l, d, 1, &L->att_norm_b);
  s.q8("l%u.att.q", l, d, d, &L->att_q);
  s.q8("l%u.att.k", l, d, d, &L->att_k);
  s.q8("l%u.att.v", l, d, d, &L->att_v);
  s.q8("l%u.att.pos", l, d, d, &L->att_pos);
  s.q8("l%u.att.o", l, d, d, &L->att_o);
  s.f32("l%u.att.bias_u", l, d, 1, &L->att_bias_u);
  s.f32("l%u.att.bias_v", l, d, 1, &L->att_bias_v);
  s.f32("l%u.conv.norm.w", l, d, 1, &L->conv_norm_w);
  s.f32("l%u.conv.norm.b", l, d, 1, &L->conv_norm_b);
  s.q8("l%u.conv.pw1", l, 2 * d, d, &L->conv_pw1);
  s.f32("l%u.conv.dw", l, d, k, &L->conv_dw);
  s.f32("l%u.conv.dw_b", l, d, 1, &L->conv_dw_b);
  s.q8("l%u.conv.pw2", l, d, d, &L->conv_pw2);
  s.f32("l%u.ff2.norm.w", l, d, 1, &L->ff2_norm_w);
  s.f32("l%u.ff2.norm.b", l, d, 1, &L->ff2_norm_b);
  s.q8("l%u.ff2.up", l, ff, d, &L->ff2_up);
  s.q8("l%u.ff2.down", l, d, ff, &L->ff2_down);
  s.f32("l%u.out.norm.w", l, d, 1, &L->out_norm_w);
  s.f32("l%u.out.norm.b", l, d, 1, &L->out_norm_b);
}

void sv_front_end_params(sv_bind_seq &s) {
  sv_model *m = s.b->m;
  s.whole("sample_rate", SV_SAMPLE_RATE, SV_SAMPLE_RATE, &m->sample_rate);
  s.whole("n_fft", 64, 4096, &m->n_fft);
  s.whole("win_length", 1, m->n_fft, &m->win_length);
  s.whole("hop_length", 1, 4096, &m->hop_length);
  s.whole("n_mels", 8, 1024, &m->n_mels);
  s.number("preemph", 0.0f, 1.0f, &m->preemph);
  s.number("log_guard", 1e-30f, 1.0f, &m->log_guard);
}

int sv_recognizer_bind(sv_binder *b) {
  sv_model *m = b->m;
  sv_bind_seq s{b};
  sv_front_end_params(s);
  s.number("norm_eps", 1e-30f, 1.0f, &m->norm_eps);
  s.whole("n_layers", 1, 256, &m->n_layers);
  s.whole("d_model", 32, 16384, &m->d_model);
  s.whole("n_heads", 1, 256, &m->n_heads);
  s.whole("ff_dim", 32, 65536, &m->ff_dim);
  s.whole("conv_kernel", 1, 63, &m->conv_kernel);
  s.whole("sub_channels", 32, 4096, &m->sub_channels);
  s.number("ln_eps", 1e-30f, 1.0f, &m->ln_eps);
  s.whole("vocab", 1, 1048576, &m->vocab);
  s.whole("pred_hidden", 32, 16384, &m->pred_hidden);
  s.whole("pred_layers", 1, 16, &m->pred_layers);
  s.whole("joint_hidden", 32, 16384, &m->joint_hidden);
  s.whole("n_durations", 1, 16, &m->n_durations);
  s.whole("max_symbols", 1, 1000, &m->max_symbols);
  for (uint32_t i = 0; !s.rc && i < m->n_durations; i++) {
    char key[32];
    std::snprintf(key, sizeof key, "dur%u", i);
    s.whole(key, 0, 1000, &m->dur[i]);
  }
  if (s.rc) return -1;
  if (!pow2(m->n_fft) || m->n_mels % 8 || m->d_model % 32 || m->ff_dim % 32 || m->sub_channels % 32 ||
      m->pred_hidden % 32 || m->joint_hidden % 32 || m->d_model % m->n_heads || (m->d_model / m->n_heads) % 16 ||
      m->conv_kernel % 2 == 0) {
    sv_format_error(b->err, SV_BIND_ERR, "the model's shapes are not ones sorvat's kernels take");
    return -1;
  }
  int ci = sv_param_find(b, "encoder_coreml");
  if (ci >= 0) {
    b->param_used[ci] = 1;
    const uint8_t *r = b->params + (size_t)ci * SV_SVF_PARAM_RECORD;
    if (sv_rd32(r + SV_P_KIND) != SV_KIND_UINT || sv_rd32(r + SV_P_VALUE) != 1) {
      sv_format_error(b->err, SV_BIND_ERR, "param encoder_coreml is not 1");
      return -1;
    }
    m->encoder_coreml = 1;
  }
  m->blank = m->vocab;
  m->j0 = m->vocab + 1 + m->n_durations;
  m->j = (m->j0 + 15) / 16 * 16;

  uint32_t d = m->d_model, c = m->sub_channels, ph = m->pred_hidden, jh = m->joint_hidden;
  if (sv_mel_bind(b)) return -1;
  if (sv_tensor_f32(b, "pos.freq", d / 2, 1, &m->pos_freq)) return -1;
  for (uint32_t i = 0; i < d / 2; i++) {
    float v = m->pos_freq[i];
    if (!(v > 0.0f && v <= 1.0f)) {
      sv_format_error(b->err, SV_BIND_ERR, "pos.freq: element %u is not in (0, 1]", i);
      return -1;
    }
  }
  if (!m->encoder_coreml) {
    s.f32("sub.conv0.w", c, 9, &m->sub_conv0_w);
    s.f32("sub.conv0.b", c, 1, &m->sub_conv0_b);
    s.f32("sub.dw1.w", c, 9, &m->sub_dw1_w);
    s.f32("sub.dw1.b", c, 1, &m->sub_dw1_b);
    s.q8("sub.pw1.w", c, c, &m->sub_pw1_w);
    s.f32("sub.pw1.b", c, 1, &m->sub_pw1_b);
    s.f32("sub.dw2.w", c, 9, &m->sub_dw2_w);
    s.f32("sub.dw2.b", c, 1, &m->sub_dw2_b);
    s.q8("sub.pw2.w", c, c, &m->sub_pw2_w);
    s.f32("sub.pw2.b", c, 1, &m->sub_pw2_b);
    s.q8("sub.out.w", d, c * m->n_mels / 8, &m->sub_out_w);
    s.f32("sub.out.b", d, 1, &m->sub_out_b);
    if (s.rc) return -1;
    m->layers = static_cast<sv_conformer_layer *>(std::calloc(m->n_layers, sizeof(sv_conformer_layer)));
    if (!m->layers) {
      sv_format_error(b->err, SV_BIND_ERR, "out of memory");
      return -1;
    }
    for (uint32_t l = 0; l < m->n_layers; l++) conformer_layer_bind(s, l, &m->layers[l]);
  }
  s.f32("dec.embed", m->vocab + 1, ph, &m->dec_embed);
  if (s.rc) return -1;
  m->pred = static_cast<sv_pred_layer *>(std::calloc(m->pred_layers, sizeof(sv_pred_layer)));
  if (!m->pred) {
    sv_format_error(b->err, SV_BIND_ERR, "out of memory");
    return -1;
  }
  for (uint32_t k = 0; k < m->pred_layers; k++) {
    s.q8("dec.l%u.wx", k, 4 * ph, ph, &m->pred[k].wx);
    s.q8("dec.l%u.wh", k, 4 * ph, ph, &m->pred[k].wh);
    s.f32("dec.l%u.b", k, 4 * ph, 1, &m->pred[k].b);
  }
  s.q8("joint.enc.w", jh, d, &m->joint_enc_w);
  s.f32("joint.enc.b", jh, 1, &m->joint_enc_b);
  s.q8("joint.pred.w", jh, ph, &m->joint_pred_w);
  s.f32("joint.pred.b", jh, 1, &m->joint_pred_b);
  s.q8("joint.out.w", m->j, jh, &m->joint_out_w);
  s.f32("joint.out.b", m->j, 1, &m->joint_out_b);
  if (s.rc) return -1;
  if (sv_vad_bind(b)) return -1;

  // The vocabulary block was validated with the file; bind it in place.
  const uint8_t *h = m->map;
  const uint8_t *v = m->map + sv_rd64(h + SV_H_VOCAB_OFF);
  uint32_t n = sv_rd32(v);
  if (n != m->vocab) {
    sv_format_error(b->err, SV_BIND_ERR, "%u pieces for a vocabulary of %u", n, m->vocab);
    return -1;
  }
  m->n_pieces = n;
  m->piece_offsets = reinterpret_cast<const uint32_t *>(v + 4);  // the block starts 8-aligned
  m->piece_types = v + 4ull * n + 8;
  m->piece_text = reinterpret_cast<const char *>(v + 5ull * n + 8);
  uint32_t l = m->piece_offsets[n];
  m->punct_len = sv_rd32(v + 5ull * n + 8 + l);
  m->punct = reinterpret_cast<const char *>(v + 5ull * n + 12 + l);
  return 0;
}

// ---- Binding and loading -------------------------------------------------------

extern "C" int sv_model_bind(sv_model *m, char *err) {
  if (sv_svf_validate(m->map, m->map_len, err, SV_BIND_ERR)) return -1;
  const uint8_t *h = m->map;
  sv_binder b;
  std::memset(&b, 0, sizeof b);
  b.m = m;
  b.err = err;
  b.params = h + SV_SVF_HEADER;
  b.n_params = sv_rd32(h + SV_H_NPARAMS);
  b.tensors = h + sv_rd64(h + SV_H_TENSOR_OFF);
  b.n_tensors = sv_rd32(h + SV_H_NTENSORS);
  b.tensor_used = static_cast<uint8_t *>(std::calloc(b.n_tensors, 1));
  if (!b.tensor_used) {
    sv_format_error(err, SV_BIND_ERR, "out of memory");
    return -1;
  }
  m->diarizer = std::strcmp(reinterpret_cast<const char *>(h + SV_H_ARCH), "sortformer") == 0;
  int rc = m->diarizer ? sv_diarizer_bind(&b) : sv_recognizer_bind(&b);
  if (rc == 0) {
    std::memcpy(m->name, h + SV_H_NAME, 64);
    uint64_t meta_size = sv_rd64(h + SV_H_META_SIZE);
    m->meta = meta_size ? reinterpret_cast<const char *>(h + sv_rd64(h + SV_H_META_OFF)) : nullptr;
    m->meta_size = (size_t)meta_size;
    rc = sv_model_unused_check(&b);
  }
  std::free(b.tensor_used);
  return rc;
}

extern "C" sv_model *sv_model_load(const char *path, char *err, size_t err_size) {
  sv_throttle bracket = sv_os_unthrottle();
  sv_model *m = nullptr;
  char why[SV_BIND_ERR];
  if (!path) {
    sv_format_error(err, err_size, "no model path");
    goto out;
  }
  {
    char kerr[160];
    if (!sv_kernels_pick(kerr, sizeof kerr)) {
      sv_format_error(err, err_size, "%s", kerr);
      goto out;
    }
  }
  {
    size_t len = 0;
    void *map = sv_map_file(path, &len, why, sizeof why);
    if (!map) {
      sv_format_error(err, err_size, "%s: %s", path, why);
      goto out;
    }
    m = static_cast<sv_model *>(std::calloc(1, sizeof(sv_model)));
    if (!m) {
      sv_unmap(map, len);
      sv_format_error(err, err_size, "%s: out of memory", path);
      goto out;
    }
    m->map = static_cast<const uint8_t *>(map);
    m->map_len = len;
  }
  why[0] = 0;
  if (sv_model_bind(m, why)) {
    sv_format_error(err, err_size, "%s: %s", path, why);
    sv_model_free(m);
    m = nullptr;
  }
out:
  sv_os_rethrottle(bracket);
  return m;
}

extern "C" void sv_model_free(sv_model *m) {
  if (!m) return;
  std::free(m->mel_first);
  std::free(m->mel_len);
  std::free(m->mel_window_padded);
  std::free(m->mel_rev);
  std::free(m->layers);
  std::free(m->pred);
  std::free(m->diar_layers);
  if (m->map) sv_unmap(const_cast<uint8_t *>(m->map), m->map_len);
  std::free(m);
}

// ---- Public getters ------------------------------------------------------------

extern "C" const char *sv_model_name(const sv_model *m) { return m ? m->name : ""; }

extern "C" const char *sv_model_architecture(const sv_model *m) {
  if (!m) return "";
  return m->diarizer ? "sortformer" : "parakeet-tdt";
}

extern "C" int sv_model_has_encoder(const sv_model *m) {
  if (!m) return 0;
  return m->diarizer ? 1 : !m->encoder_coreml;
}

extern "C" uint32_t sv_model_rate(const sv_model *m) { return m ? m->sample_rate : 0; }

extern "C" double sv_model_frame_seconds(const sv_model *m) {
  if (!m) return 0.0;
  if (m->diarizer)
    return ((double)m->stack / (double)m->upsample) * (double)m->hop_length / (double)m->sample_rate;
  return (double)m->hop_length * 8.0 / (double)m->sample_rate;
}

extern "C" int sv_model_meta_at(const sv_model *m, size_t index, const char **key, const char **value) {
  if (!m || !m->meta) return 0;
  // The validator proved the block a whole number of NUL-terminated pairs.
  const char *p = m->meta, *end = m->meta + m->meta_size;
  for (size_t i = 0; p < end; i++) {
    const char *k = p;
    const char *v = k + std::strlen(k) + 1;
    p = v + std::strlen(v) + 1;
    if (i == index) {
      if (key) *key = k;
      if (value) *value = v;
      return 1;
    }
  }
  return 0;
}

extern "C" const char *sv_model_meta(const sv_model *m, const char *key) {
  if (!key) return nullptr;
  const char *k, *v;
  for (size_t i = 0; sv_model_meta_at(m, i, &k, &v); i++)
    if (std::strcmp(k, key) == 0) return v;
  return nullptr;
}
