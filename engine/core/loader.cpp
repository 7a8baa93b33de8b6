// Model loading: maps a .svf file, validates it, and binds every parameter and
// tensor of its kind into the model record, pointing into the mapping. A file
// that holds anything the binder did not ask for is refused, so a file and
// this loader always agree exactly. The recognizer kind is bound here; the
// diarizer kind in model_diarizer.cpp; both with the getters of bind.cpp.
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
  // A file cut short or rewritten while it was being checked reads as
  // damaged, or passes with parts of two files: either way it is told as
  // what happened.
  if (sv_model_bind(m, why) || sv_map_changed(m->map)) {
    sv_format_error(err, err_size, "%s: %s", path, sv_map_changed(m->map) ? SV_MODEL_CHANGED : why);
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

extern "C" int sv_model_changed(const sv_model *m) { return m && m->map ? sv_map_changed(m->map) : 0; }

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
