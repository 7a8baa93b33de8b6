// The down-mixer behind every decoder: interleaved frames of up to 32
// channels are folded to mono by channel role, resampled to the output rate
// and collected in a growing buffer.
#include "audio/mixer.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "audio/resample.h"
#include "core/sample.h"

struct svapp_mix {
  int32_t out_rate;
  int32_t in_rate;     // 0 before the first format
  uint32_t channels;   // 0 before the first format
  float weight[SV_MIX_MAX_CHANNELS];
  sv_resampler *rs;    // none when in_rate == out_rate
  float *mono;
  size_t mono_cap;
  float *out;
  size_t out_len, out_cap;
  bool closed;         // take or end ran: the stream is over
};

namespace {

constexpr size_t kFirstCapacity = 65536;

const float kRoleWeight[4] = {1.0f, 1.4142135f, 0.0f, 0.70710677f};

float role_weight(uint8_t role) { return role < 4 ? kRoleWeight[role] : 1.0f; }

// Capacity for at least `need` floats: 65,536, doubled until it fits. False
// when no such size exists or the allocation fails; the buffer then stays
// as it was.
bool grow(float **buf, size_t *cap, size_t need) {
  if (need <= *cap) return true;
  size_t c = *cap ? *cap : kFirstCapacity;
  while (c < need) {
    if (c > SIZE_MAX / 2 / sizeof(float)) return false;
    c *= 2;
  }
  if (c > SIZE_MAX / sizeof(float)) return false;
  float *p = (float *)std::realloc(*buf, c * sizeof(float));
  if (!p) return false;
  *buf = p;
  *cap = c;
  return true;
}

// Writes the resampler's tail into the output and drops the resampler.
int flush(svapp_mix *m) {
  if (!m->rs) return 0;
  size_t room = sv_resample_room(m->rs, 0);
  if (room > SIZE_MAX - m->out_len || !grow(&m->out, &m->out_cap, m->out_len + room)) return -1;
  m->out_len += sv_resample_flush(m->rs, m->out + m->out_len);
  sv_resampler_free(m->rs);
  m->rs = nullptr;
  return 0;
}

}  // namespace

extern "C" void sv_mix_weights(uint32_t channels, const uint8_t *roles, float *weights) {
  if (roles) {
    for (uint32_t c = 0; c < channels; c++) weights[c] = role_weight(roles[c]);
  } else if (channels == 1) {
    weights[0] = kRoleWeight[1];
  } else if (channels == 6 || channels == 8) {
    // The usual 5.1 and 7.1 orders: left, right, centre, LFE, then the rest.
    weights[0] = 1.0f;
    weights[1] = 1.0f;
    weights[2] = kRoleWeight[1];
    weights[3] = 0.0f;
    for (uint32_t c = 4; c < channels; c++) weights[c] = kRoleWeight[3];
  } else {
    for (uint32_t c = 0; c < channels; c++) weights[c] = 1.0f;
  }
  float sum = 0.0f;
  for (uint32_t c = 0; c < channels; c++) sum += weights[c];
  if (sum > 0.0f) {
    for (uint32_t c = 0; c < channels; c++) weights[c] /= sum;
  } else {
    for (uint32_t c = 0; c < channels; c++) weights[c] = 1.0f / (float)channels;
  }
}

extern "C" uint32_t sv_mix_wave_roles(uint32_t channels, uint32_t mask, uint8_t *roles) {
  uint32_t want = channels < SV_MIX_MAX_CHANNELS ? channels : SV_MIX_MAX_CHANNELS;
  uint32_t made = 0;
  for (uint32_t bit = 0; bit < 32 && made < want; bit++) {
    uint32_t b = UINT32_C(1) << bit;
    if (!(mask & b)) continue;
    if (b == 0x4) {
      roles[made++] = 1;
    } else if (b == 0x8) {
      roles[made++] = 2;
    } else if (b == 0x1 || b == 0x2 || b == 0x40 || b == 0x80) {
      roles[made++] = 0;
    } else {
      roles[made++] = 3;
    }
  }
  return made;
}

extern "C" svapp_mix *svapp_mix_new(int32_t out_rate) {
  svapp_mix *m = (svapp_mix *)std::calloc(1, sizeof(svapp_mix));
  if (m) m->out_rate = out_rate;
  return m;
}

extern "C" int svapp_mix_format(svapp_mix *m, int32_t in_rate, uint32_t channels, const uint8_t *roles) {
  if (!m || m->closed || in_rate < SV_MIX_MIN_RATE || channels < 1 || channels > SV_MIX_MAX_CHANNELS) return -1;
  if (in_rate != m->in_rate) {
    // A new rate is a new stream for the resampler: the old one's tail
    // belongs before anything at the new rate.
    if (flush(m) != 0) return -1;
    m->in_rate = in_rate;
    if (in_rate != m->out_rate) {
      m->rs = sv_resampler_new((uint32_t)in_rate, (uint32_t)m->out_rate);
      if (!m->rs) {
        // Refuse pushes: there is no way to reach the output rate. Forgetting
        // the rate makes a repeated format call at it try (and fail) again
        // instead of finding the rate unchanged and passing samples through.
        m->channels = 0;
        m->in_rate = 0;
        return -1;
      }
    }
  }
  // At an unchanged rate the resampler keeps its buffered input: a layout
  // change inside one stream leaves no seam.
  sv_mix_weights(channels, roles, m->weight);
  m->channels = channels;
  return 0;
}

extern "C" int svapp_mix_format_wave(svapp_mix *m, int32_t in_rate, uint32_t channels, uint32_t channel_mask) {
  uint8_t roles[SV_MIX_MAX_CHANNELS];
  uint32_t made = sv_mix_wave_roles(channels, channel_mask, roles);
  return svapp_mix_format(m, in_rate, channels, made == channels ? roles : nullptr);
}

extern "C" int svapp_mix_push(svapp_mix *m, const float *frames, size_t n) {
  if (!m || m->closed || m->channels == 0) return -1;
  if (n == 0) return 0;
  if (!grow(&m->mono, &m->mono_cap, n)) return -1;
  const uint32_t ch = m->channels;
  const float *w = m->weight;
  for (size_t i = 0; i < n; i++) {
    const float *f = frames + i * ch;
    float acc = 0.0f;
    // Bounded before weighting: an infinite sample on a channel of weight
    // 0 would otherwise make NaN, and huge ones could sum to infinity.
    for (uint32_t c = 0; c < ch; c++) acc += w[c] * sv_sample_bound(f[c]);
    m->mono[i] = acc;
  }
  size_t room = m->rs ? sv_resample_room(m->rs, n) : n;
  if (room > SIZE_MAX - m->out_len || !grow(&m->out, &m->out_cap, m->out_len + room)) return -1;
  if (m->rs) {
    m->out_len += sv_resample(m->rs, m->mono, n, m->out + m->out_len);
  } else {
    std::memcpy(m->out + m->out_len, m->mono, n * sizeof(float));
    m->out_len += n;
  }
  return 0;
}

extern "C" int svapp_mix_take(svapp_mix *m, float **out, size_t *n) {
  *out = nullptr;
  *n = 0;
  if (!m) return -1;
  if (flush(m) != 0) return -1;
  m->closed = true;
  if (m->out_len == 0) {
    std::free(m->out);
  } else {
    *out = m->out;
    *n = m->out_len;
  }
  m->out = nullptr;
  m->out_len = 0;
  m->out_cap = 0;
  return 0;
}

extern "C" void svapp_mix_drain(svapp_mix *m, float **out, size_t *n) {
  *out = m && m->out_len ? m->out : nullptr;
  *n = m ? m->out_len : 0;
  if (m) m->out_len = 0;
}

extern "C" int svapp_mix_end(svapp_mix *m) {
  if (!m) return -1;
  if (flush(m) != 0) return -1;
  m->closed = true;
  return 0;
}

extern "C" void svapp_mix_free(svapp_mix *m) {
  if (!m) return;
  sv_resampler_free(m->rs);
  std::free(m->mono);
  std::free(m->out);
  std::free(m);
}
