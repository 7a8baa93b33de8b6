#include "library/engine.h"

namespace sorvat {
namespace {

// Each call goes to the public header's function of that name.
class RealEngine final : public Engine {
 public:
  const char *model_name(const sv_model *m) const override { return sv_model_name(m); }
  uint32_t model_rate(const sv_model *m) const override { return sv_model_rate(m); }
  double model_frame_seconds(const sv_model *m) const override {
    return sv_model_frame_seconds(m);
  }
  int model_speakers(const sv_model *m) const override {
    return sv_model_speakers(m);
  }
  bool model_changed(const sv_model *m) const override { return sv_model_changed(m) != 0; }
  size_t text(const sv_model *m, const sv_token *t, size_t n, char *buf,
              size_t size) const override {
    return sv_text(m, t, n, buf, size);
  }
  size_t words(const sv_model *m, const sv_token *t, size_t n, sv_word *out) const override {
    return sv_words(m, t, n, out);
  }
  int64_t sentences(const sv_model *m, const sv_token *t, size_t n, const int32_t *speakers,
                const char *language, int keep_tail, sv_sentence *out) const override {
    return sv_sentences(m, t, n, speakers, language, keep_tail, out);
  }
  const char *language(const sv_caption_word *words, size_t n) const override {
    return sv_language(words, n);
  }
  int transcribe(sv_asr *asr, std::span<const float> samples, sv_transcribe_fn fn, void *user,
                 sv_stop_fn stop, void *stop_user, std::string &message) override {
    sv_audio source = sv_audio_floats(samples.data(), samples.size());
    int rc = sv_asr_transcribe_until(asr, &source, nullptr, fn, user, stop, stop_user);
    if (rc < 0) {
      const char *why = sv_asr_error(asr);
      if (why) message = why;
    }
    return rc;
  }
  void diar_reset(sv_diar *d) override {
    sv_diar_reset(d);
  }
  int diar_feed(sv_diar *d, const float *s, size_t n, sv_diar_fn fn, void *user) override {
    return sv_diar_feed(d, s, n, fn, user);
  }
  int diar_finish(sv_diar *d, sv_diar_fn fn, void *user) override {
    return sv_diar_finish(d, fn, user);
  }
  size_t speaker_segments(const sv_model *m, const float *p, size_t frames,
                          sv_speaker_segment *out) const override {
    return sv_speaker_segments(m, p, frames, out);
  }
  void speakers(const sv_model *m, const float *p, size_t frames, uint32_t block,
                const sv_span *spans, size_t n, int32_t *out) const override {
    sv_speakers(m, p, frames, block, spans, n, out);
  }
};

}  // namespace

Engine &real_engine() {
  static RealEngine engine;
  return engine;
}

}  // namespace sorvat
