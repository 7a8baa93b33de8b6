// The binding machinery every model kind shares: parameter and tensor getters
// that mark what they consume, the mel and VAD tables with their checks, the
// final check that nothing is left unasked, and the sequences of getters the
// kinds' tables are written in.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/bind.h"
#include "core/format.h"
#include "core/message.h"
#include "core/model.h"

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

// ---- The front end both kinds open with ------------------------------------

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
