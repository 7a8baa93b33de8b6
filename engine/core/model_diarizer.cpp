// Binding of the speaker diarizer kind ("sortformer"): its parameters, shape
// rules, rotary position table and transformer layers, with the same getters
// and messages as the recognizer.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/bind.h"
#include "core/message.h"
#include "core/model.h"

// Binds layer l's weights by name, with row and column counts taken from the model's d_model and
// ff_dim, so it may run only after those are bound and checked. The up projection has ff rows over
// d columns, and the down projection has d rows over ff.
static void sv_diar_layer_bind(sv_bind_seq &s, uint32_t l, sv_diar_layer *L) {
  uint32_t d = s.b->m->d_model, ff = s.b->m->ff_dim;
  s.f32("l%u.att.norm.w", l, d, 1, &L->att_norm_w);
  s.f32("l%u.att.norm.b", l, d, 1, &L->att_norm_b);
  s.q8("l%u.att.q", l, d, d, &L->att_q);
  s.q8("l%u.att.k", l, d, d, &L->att_k);
  s.q8("l%u.att.v", l, d, d, &L->att_v);
  s.q8("l%u.att.o", l, d, d, &L->att_o);
  s.f32("l%u.att.o.b", l, d, 1, &L->att_o_b);
  s.f32("l%u.ff.norm.w", l, d, 1, &L->ff_norm_w);
  s.f32("l%u.ff.norm.b", l, d, 1, &L->ff_norm_b);
  s.q8("l%u.ff.up", l, ff, d, &L->ff_up);
  s.f32("l%u.ff.up.b", l, ff, 1, &L->ff_up_b);
  s.q8("l%u.ff.down", l, d, ff, &L->ff_down);
  s.f32("l%u.ff.down.b", l, d, 1, &L->ff_down_b);
}

// rope.freq[i] must be theta^(-i/n) to within two units in the last place.
static int sv_check_rope(sv_binder *b, const float *freq, uint32_t n, float theta) {
  // Checks each of the n entries against a reference computed in double and then rounded to float.
  for (uint32_t i = 0; i < n; i++) {
    float v = freq[i];
    float ref = (float)std::pow((double)theta, -(double)i / (double)n);
    // One unit in the last place at the reference, measured as the gap to the next float above it.
    float ulp = std::nextafter(ref, INFINITY) - ref;
    // The conditions are negated so that a NaN fails both of them. An entry must also lie in (0,
    // 1], which holds for theta of at least 2, since i/n stays below 1.
    if (!(v > 0.0f && v <= 1.0f) || !(std::fabs((double)v - (double)ref) <= 2.0 * (double)ulp)) {
      sv_format_error(b->err, SV_BIND_ERR, "rope.freq: element %u is not theta^(-%u/%u)", i, i, n);
      return -1;
    }
  }
  return 0;
}

int sv_diarizer_bind(sv_binder *b) {
  sv_model *m = b->m;
  sv_bind_seq s{b};
  sv_front_end_params(s);
  s.whole("n_layers", 1, 256, &m->n_layers);
  s.whole("d_model", 32, 16384, &m->d_model);
  s.whole("n_heads", 1, 256, &m->n_heads);
  s.whole("ff_dim", 32, 65536, &m->ff_dim);
  s.number("ln_eps", 1e-30f, 1.0f, &m->ln_eps);
  s.number("rope_theta", 2.0f, 1e9f, &m->rope_theta);
  s.whole("stack", 1, 64, &m->stack);
  s.whole("proj_dim", 32, 16384, &m->proj_dim);
  s.whole("upsample", 1, 64, &m->upsample);
  s.whole("n_spk", 1, 16, &m->n_spk);
  s.whole("chunk_len", 1, 2048, &m->chunk_len);
  s.whole("chunk_left", 0, 512, &m->chunk_left);
  s.whole("chunk_right", 0, 512, &m->chunk_right);
  s.whole("fifo_len", 0, 2048, &m->fifo_len);
  s.whole("cache_len", 1, 2048, &m->cache_len);
  s.whole("update_period", 1, 4096, &m->update_period);
  s.whole("sil_frames", 0, 64, &m->sil_frames);
  s.number("score_threshold", 1e-6f, 1.0f, &m->score_threshold);
  s.number("boost_latest", 0.0f, 100.0f, &m->boost_latest);
  s.number("strong_boost", 0.0f, 100.0f, &m->strong_boost);
  s.number("weak_boost", 0.0f, 100.0f, &m->weak_boost);
  s.number("min_pos_scores", 0.0f, 1.0f, &m->min_pos_scores);
  // The shape checks and every tensor size below depend on these values, so no tensor is bound
  // while any of them failed.
  if (s.rc) return -1;
  uint32_t n_fft = m->n_fft, d = m->d_model;
  // With d = 512 and n_heads = 8, the head size is 64, a multiple of 16. An n_fft such as 400
  // fails, because n_fft & (n_fft - 1) is zero only when at most one bit is set.
  if (d % 32 || (n_fft & (n_fft - 1)) || m->ff_dim % 32 || d % m->n_heads || m->proj_dim % 32 ||
      (d / m->n_heads) % 16 || (m->stack * m->n_mels) % 32) {
    sv_format_error(b->err, SV_BIND_ERR, "the model's shapes are not ones sorvat's kernels take");
    return -1;
  }
  uint32_t samples = m->stack * m->hop_length;  // input samples per stacked frame
  // With stack 8 and hop_length 160, there are 1280 samples, so upsample 4 gives 320 samples per
  // sub-frame, while upsample 3 is refused.
  if (samples % m->upsample) {
    sv_format_error(b->err, SV_BIND_ERR, "an upsampling of %u that does not divide %u samples", m->upsample,
                    samples);
    return -1;
  }
  // Each speaker needs one frame plus sil_frames frames of silence: 4 speakers with 3 silence
  // frames each need a cache of at least 16 frames.
  if (m->cache_len < m->n_spk + m->n_spk * m->sil_frames) {
    sv_format_error(b->err, SV_BIND_ERR, "a speaker cache of %u frames for %u speakers and %u silence frames each",
                    m->cache_len, m->n_spk, m->sil_frames);
    return -1;
  }
  if (sv_mel_bind(b)) return -1;
  uint32_t hd = d / m->n_heads, p = m->proj_dim, u = m->upsample;
  // Rounds up to a multiple of 16, so 4 speakers give 16 rows and 17 give 32. The extra rows of
  // head.out are bound with the rest.
  m->n_spk_padded = (m->n_spk + 15) / 16 * 16;
  s.f32("rope.freq", hd / 2, 1, &m->rope_freq);
  // The binding result is tested first, so the check never reads a table that failed to bind.
  if (s.rc || sv_check_rope(b, m->rope_freq, hd / 2, m->rope_theta)) return -1;
  s.q8("stack", d, m->stack * m->n_mels, &m->stack_w);
  s.f32("embed_norm.w", d, 1, &m->embed_norm_w);
  s.f32("embed_norm.b", d, 1, &m->embed_norm_b);
  if (s.rc) return -1;
  // n_layers is at least 1 by its range, and calloc leaves every pointer of a layer that is never
  // bound at zero.
  m->diar_layers = static_cast<sv_diar_layer *>(std::calloc(m->n_layers, sizeof(sv_diar_layer)));
  if (!m->diar_layers) {
    sv_format_error(b->err, SV_BIND_ERR, "out of memory");
    return -1;
  }
  for (uint32_t l = 0; l < m->n_layers; l++) sv_diar_layer_bind(s, l, &m->diar_layers[l]);
  uint32_t sp = m->n_spk_padded;
  s.f32("final_norm.w", d, 1, &m->final_norm_w);
  s.f32("final_norm.b", d, 1, &m->final_norm_b);
  s.q8("proj", p, d, &m->proj);
  s.f32("proj.b", p, 1, &m->proj_b);
  // The input has 3p columns, and the output holds u sub-frames of p values each.
  s.q8("up", u * p, 3 * p, &m->up);
  s.f32("up.b", u, p, &m->up_b);  // u rows of p: one bias row per sub-frame
  s.q8("head.hidden", p, p, &m->head_hidden);
  s.f32("head.hidden.b", p, 1, &m->head_hidden_b);
  s.q8("head.out", sp, p, &m->head_out);
  s.f32("head.out.b", sp, 1, &m->head_out_b);
  s.f32("sil", d, 1, &m->sil);
  // A failure in any layer or in the tensors after the layers reaches the caller only through this
  // value.
  return s.rc;
}
