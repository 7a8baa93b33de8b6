// The recognizer: a speech model bound to a thread pool, a scratch arena for
// the longest span asked for, and the decoder's state. One span of samples
// becomes encoder frames and joint frames through sv_chunk_run.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "recognizer/asr.h"
#include "core/message.h"
#include "core/os.h"

namespace {

// Rounds up to a multiple of 16, so 17 becomes 32, 16 stays 16 and 0 stays 0; the panel widths Tp
// and PR are built with it.
inline size_t up16(size_t v) { return (v + 15) & ~(size_t)15; }

// Lays the arena's pieces out one after another, each 64-byte aligned. Run
// once with base 0 to measure, then on the block to carve.
struct Carver {
  // The next free address, or the running offset when measuring from base 0; after the last take
  // it marks the end of the layout.
  uintptr_t at;
  template <class T>
  T *take(size_t count) {
    // Each piece starts on a 64-byte boundary, so 70 becomes 128. With base 0 the padding is
    // counted too, and the measured size holds for any block whose base is 64-aligned.
    at = (at + 63) & ~(uintptr_t)63;
    T *p = (T *)at;
    at += count * sizeof(T);
    return p;
  }
};

// Everything the arena holds for F mel frames; with base 0 only the end
// matters.
void carve(sv_asr *a, Carver &cv, uint32_t F) {
  const sv_model *m = a->model;
  // Guarding T = 0 keeps 2T - 1 from wrapping around in size_t. For example, F = 800 gives T = 100
  // (800, 400, 200, 100) and T2m1 = 199.
  const size_t T = sv_enc_frames(F), T2m1 = T ? 2 * T - 1 : 0;
  const size_t d = m->d_model, S = m->sub_channels, nm = m->n_mels, ff = m->ff_dim;
  // For T = 100, Tp = 112 and PR = up16(199) + 16 = 224. These are the panel widths
  // sv_attention_job indexes with.
  const size_t h = d / m->n_heads, C3 = nm / 8, Tp = up16(T), PR = up16(T2m1) + 16;
  // qa first holds the subsampled rows (S x C3 values each) and later the d-wide encoder rows, so
  // it is sized for the wider of the two.
  const size_t wide = std::max(d, S * C3);
  a->padded = cv.take<float>(sv_mel_scratch(m, F));
  a->feat = cv.take<float>((size_t)F * nm);
  a->frame_tab = cv.take<const float *>(F);
  a->sub = cv.take<float>(T * S * C3);
  a->x = cv.take<float>(T * d);
  a->conv = cv.take<float>(T * d);
  a->expand = cv.take<float>(T * std::max(ff, 2 * d));
  a->q = cv.take<float>(T * d);
  a->k = cv.take<float>(T * d);
  a->relpos = cv.take<float>(T2m1 * d);
  a->projpos = cv.take<float>(T2m1 * d);
  a->kpan = cv.take<float>(d * Tp);
  a->vpan = cv.take<float>(T * d);
  a->ppan = cv.take<float>(d * PR);
  a->qa.data = cv.take<int8_t>(T * wide);
  a->qa.scales = cv.take<float>(T * wide / 32);
  a->qpos.data = cv.take<int8_t>(T2m1 * d);
  a->qpos.scales = cv.take<float>(T2m1 * d / 32);
  a->qb.data = cv.take<int8_t>(T * ff);
  a->qb.scales = cv.take<float>(T * ff / 32);
  a->joint[0] = cv.take<float>(T * m->joint_hidden);
  a->joint[1] = cv.take<float>(T * m->joint_hidden);
  // The mel axis halved once and then twice, rounded up, matching SubJob's C1 and C2.
  const size_t C1 = (nm + 1) / 2, C2 = (C1 + 1) / 2;
  // One scratch set for each of the n_threads participants, so two jobs running at once never
  // write the same buffers.
  for (uint32_t p = 0; p < a->n_threads; p++) {
    sv_asr_part *sc = &a->parts[p];
    sc->c0 = cv.take<float>(3 * C1 * S);
    sc->d1 = cv.take<float>(C2 * S);
    sc->p1 = cv.take<float>(3 * C2 * S);
    sc->d2 = cv.take<float>(nm * S);
    sc->q8 = cv.take<int8_t>(nm * S);
    sc->q8s = cv.take<float>(nm * S / 32);
    sc->qu = cv.take<float>(16 * h);
    sc->qv = cv.take<float>(16 * h);
    sc->score = cv.take<float>(16 * Tp);
    sc->pscore = cv.take<float>(16 * (Tp + 32));
    sc->mel = cv.take<float>(sv_mel_thread_scratch(m));
    sc->row = cv.take<float>(std::max(ff, d));
  }
}

}  // namespace

extern "C" sv_asr *sv_asr_new_unchecked(const sv_model *m, int threads, char *err, size_t err_size) {
  // A positive count is used as given. Zero or less takes the core count and turns on load
  // adaptation.
  const bool chosen = threads > 0;
  if (!chosen) threads = sv_os_cores();
  sv_asr *a = (sv_asr *)calloc(1, sizeof(sv_asr));
  if (!a) {
    sv_format_error(err, err_size, "out of memory");
    return nullptr;
  }
  a->model = m;
  a->pool = sv_pool_new_err(threads, err, err_size);
  if (!a->pool) {
    free(a);
    return nullptr;
  }
  // The count is read back from the pool rather than taken from the request.
  const uint32_t N = (uint32_t)sv_pool_threads(a->pool);
  a->n_threads = N;
  sv_pool_set_active(a->pool, (int)N);
  a->cur_threads = N;
  // With a chosen count, P equals N, so tuning can never settle on fewer threads.
  a->fast = chosen ? N : (uint32_t)sv_os_fast_cores();
  // Tuning is armed only when the count was not chosen and the fast cores are a proper, nonzero
  // subset. It then fires on the second qualifying encoding. For example, N = 10 with 4 fast cores
  // gives 2, while 10 fast cores gives 0.
  a->countdown = !chosen && a->fast > 0 && a->fast < N ? 2 : 0;
  a->adapt = !chosen;
  if (a->adapt) sv_os_others_busy(&a->load);  // the first sample: encodings measure from here
  // N = 8 gives 2 runners, 16 gives 4, and anything past 64 is capped at 16.
  a->n_runners = N > 7 ? std::min(N, 64u) / 4 : 0;
  // quant_vec reuses qvec for both prediction and joint vectors, so it is sized for the larger
  // width.
  const size_t ph = m->pred_hidden, jh = m->joint_hidden, vec = std::max(ph, jh);
  if (a->n_runners) a->runners = (sv_asr **)calloc(a->n_runners, sizeof(sv_asr *));
  a->parts = (sv_asr_part *)calloc(N, sizeof(sv_asr_part));
  a->h = (float *)calloc((size_t)m->pred_layers * ph, sizeof(float));
  a->c = (float *)calloc((size_t)m->pred_layers * ph, sizeof(float));
  a->gates = (float *)malloc(4 * ph * sizeof(float));
  a->proj = (float *)malloc(jh * sizeof(float));
  a->jhid = (float *)malloc(jh * sizeof(float));
  a->scores = (float *)malloc((size_t)m->j * sizeof(float));
  a->qvec.data = (int8_t *)malloc(vec);
  a->qvec.scales = (float *)malloc(sizeof(float));
  // Any failed allocation releases the partly built recognizer through sv_asr_free.
  if ((a->n_runners && !a->runners) || !a->parts || !a->h || !a->c || !a->gates || !a->proj || !a->jhid || !a->scores || !a->qvec.data ||
      !a->qvec.scales) {
    sv_asr_free(a);
    sv_format_error(err, err_size, "out of memory");
    return nullptr;
  }
  return a;
}

extern "C" sv_asr *sv_asr_new(const sv_model *model, int threads) { return sv_asr_new_err(model, threads, nullptr, 0); }

extern "C" sv_asr *sv_asr_new_err(const sv_model *model, int threads, char *err, size_t err_size) {
  if (!model || model->diarizer) {
    sv_format_error(err, err_size, "%s", model ? "a diarizer model has no recognizer" : "no model");
    return nullptr;
  }
  return sv_asr_new_unchecked(model, threads, err, err_size);
}

extern "C" void sv_asr_free(sv_asr *a) {
  if (!a) return;
  sv_pool_free(a->outer);
  // Starts at 1 because entry 0 stands for this recognizer itself; freeing it here would free a
  // while it is being freed.
  for (uint32_t k = 1; a->runners && k < a->n_runners; k++) sv_asr_free(a->runners[k]);
  free(a->runners);
  sv_vad_free(a->vad);
  sv_pool_free(a->pool);
  sv_ane_free(a->ane);
  for (int i = 0; i < 4; i++) {
    free(a->slot_mel[i]);
    free(a->slot_out[i]);
  }
  free(a->arena);
  free(a->samples);
  free(a->parts);
  free(a->h);
  free(a->c);
  free(a->gates);
  free(a->proj);
  free(a->jhid);
  free(a->scores);
  free(a->qvec.data);
  free(a->qvec.scales);
  free(a->tokens);
  free(a);
}

extern "C" int sv_asr_use_ane(sv_asr *a, const char *path, char *err, size_t err_size) {
  // A NULL path detaches the current encoder.
  if (!path) {
    sv_ane_free(a->ane);
    a->ane = nullptr;
    return 0;
  }
  sv_ane *e = sv_ane_open(path, a->model, err, err_size);
  if (!e) return -1;  // the previous encoder stays attached
  sv_ane_free(a->ane);
  a->ane = e;
  return 0;
}

extern "C" int sv_asr_ane_warm(sv_asr *a, char *err, size_t err_size) {
  if (!a->ane) {
    sv_format_error(err, err_size, "no Core ML model given");
    return -1;
  }
  return sv_ane_warm(a->ane, err, err_size);
}

// A NULL recognizer gives 0.
extern "C" int sv_asr_threads(const sv_asr *a) { return a ? (int)a->cur_threads : 0; }

extern "C" int sv_asr_reserve(sv_asr *a, uint32_t F) {
  // The arena only grows; a reservation it already covers changes nothing.
  if (a->arena && F <= a->arena_frames) return 0;
  if (F == 0) F = 1;  // an arena always exists after a reservation
  Carver measure = {0};
  // carve writes every piece pointer, including those in parts, so measuring runs on a copy with
  // its own parts array and a's live pointers stay untouched.
  sv_asr probe = *a;
  probe.parts = (sv_asr_part *)malloc(a->n_threads * sizeof(sv_asr_part));
  if (!probe.parts) return -1;
  carve(&probe, measure, F);
  free(probe.parts);
  const size_t bytes = measure.at;
  // The extra 64 bytes leave room to round the block's start up to 64.
  void *block = malloc(bytes + 64);
  if (!block) return -1;
  // The old arena is freed only after the new block exists, so a failed reservation keeps the
  // previous layout usable.
  free(a->arena);
  a->arena = block;
  a->arena_bytes = bytes + 64;
  a->arena_frames = F;
  // The second pass at the aligned base sets the real pointers in a and its parts.
  Carver cv = {((uintptr_t)block + 63) & ~(uintptr_t)63};
  carve(a, cv, F);
  return 0;
}

extern "C" int sv_asr_reserve_samples(sv_asr *a, size_t n) {
  if (n <= a->samples_cap && a->samples) return 0;
  // A request for 0 still allocates one float, so the buffer is non-null, while samples_cap
  // records 0.
  float *s = (float *)malloc((n ? n : 1) * sizeof(float));
  if (!s) return -1;
  free(a->samples);
  a->samples = s;
  a->samples_cap = n;
  return 0;
}

extern "C" int64_t sv_chunk_run(sv_asr *a, const sv_audio *src, int64_t start, int64_t end, float *joint_out) {
  // The span must fit the sample buffer, so sv_asr_reserve_samples has to run first; end is
  // checked against start before the unsigned subtraction.
  if (start < 0 || end < start || (uint64_t)(end - start) > a->samples_cap) return -1;
  const size_t n = (size_t)(end - start);
  if (sv_audio_read(src, start, a->samples, n) != 0) return -1;
  const size_t F = sv_mel_frames(a->model, n);
  if (F == 0) return 0;
  // A span the arena was not reserved for would overrun it.
  if (!a->arena || F > a->arena_frames) return -1;
  sv_mel(a, a->samples, n);
  const uint32_t T = sv_encode(a, (uint32_t)F);
  // An encoding that yields nothing, whether stopped or with no CPU path, counts as failure here.
  if (T == 0) return -1;
  sv_joint_frames(a, T, joint_out);
  return T;
}

extern "C" int64_t sv_frame_of(const sv_model *model, int64_t sample) {
  // The number of samples per frame; for example, 0.08 s at 16000 Hz gives 1280.
  const int64_t q = (int64_t)llround(sv_model_frame_seconds(model) * sv_model_rate(model));
  if (q <= 0) return 0;
  // Adding half a frame rounds to the nearest frame: with q = 1280, sample 640 maps to 1 and
  // sample 639 maps to 0.
  const int64_t v = sample + q / 2;
  // For v = -1 and q = 1280 this gives -((1 + 1279) / 1280) = -1, a floor where C division would
  // give 0.
  return v >= 0 ? v / q : -((-v + q - 1) / q);  // rounded down
}

namespace {
int sv_floats_read(void *user, int64_t pos, float *dst, size_t n) {
  // user is the base of the float array and pos an offset into it; the bounds are checked
  // beforehand by sv_audio_read.
  memcpy(dst, (const float *)user + pos, n * sizeof(float));
  return 0;
}
}  // namespace

extern "C" sv_audio sv_audio_floats(const float *samples, size_t n) {
  return sv_audio{(int64_t)n, sv_floats_read, (void *)samples, nullptr};
}

extern "C" int sv_audio_read(const sv_audio *s, int64_t pos, float *dst, size_t n) {
  // The position is checked even for an empty read: a span past the end (or
  // any span of a source whose length is not known yet) is refused, not read
  // as nothing.
  if (pos < 0 || s->length < 0 || pos > s->length || n > (uint64_t)(s->length - pos)) return -1;
  // An empty read that passes the checks succeeds without calling the reader.
  if (n == 0) return 0;
  return s->read(s->user, pos, dst, n) != 0 ? -1 : 0;
}
