// A stand-in for the engine that the library's tests script: models whose
// vocabulary is a list of pieces, a recognizer that delivers the chunks it
// is given (in any order, repeated, with gaps, or failing), and a diarizer
// whose speaker in each 80 ms frame is written down in advance.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "library/engine.h"

namespace sorvat::testing {

// A word starts at every piece beginning with "_" (the double's word mark).
struct DoubleModel {
  std::string name = "double-asr";
  uint32_t rate = 16000;
  double frame_seconds = 0.08;
  int speakers = 0;                 // > 0 for a speaker model
  std::vector<std::string> pieces;  // token id -> piece
};

struct Delivery {
  int64_t index = 0;
  int64_t count = 0;
  int64_t start = 0, end = 0;
  std::vector<sv_token> tokens;
  int32_t retried = 0;
  int64_t done = 0, total = 0;
  int32_t provisional = 0;
};

struct DoubleDiarizer {
  int n_spk = 4;
  // Diarizer speaker index talking in each frame (-1 nobody).
  std::vector<int> speaker_at_frame;
  uint64_t received = 0, emitted = 0;
  // Frames held back until more audio comes (the real one's right context).
  uint64_t lag_frames = 0;
  std::vector<std::pair<uint64_t, uint64_t>> feeds;  // sample ranges fed
  int finishes = 0, resets = 0;
  int64_t fail_feed_at = -1;  // the feed call number that fails
  // Called in each feed before its frames come out (as if while its steps run).
  std::function<void()> on_feed;
};

class EngineDouble : public Engine {
 public:
  std::vector<Delivery> deliveries;
  int fail_rc = 0;              // nonzero: transcribe returns it after the deliveries
  std::string fail_message;     // the engine's reason for that failure
  int delivered = 0;            // deliveries actually made
  // Whether the stop question is asked while each chunk is worked out, as
  // the real engine does, before its delivery; off, a stop is seen only by
  // the closure at a delivery.
  bool asks_stop = true;
  std::vector<std::string> languages_asked;
  std::string language_answer;  // empty: no language
  bool sentences_fail = false;

  // Handles made by the double (never dereferenced by the library).
  const sv_model *model(DoubleModel &m) { return reinterpret_cast<const sv_model *>(&m); }
  sv_asr *asr() { return reinterpret_cast<sv_asr *>(this); }
  sv_diar *diar(DoubleDiarizer &d) { return reinterpret_cast<sv_diar *>(&d); }
  ModelRef ref(DoubleModel &m) { return {this, model(m)}; }

  // Tokens from a text: each space-separated word becomes "_word" pieces,
  // one token per word, one frame each unless told otherwise.
  static std::vector<sv_token> tokens(DoubleModel &m, const std::vector<std::pair<std::string, uint32_t>> &words,
                                      uint32_t duration = 2);

  const char *model_name(const sv_model *m) const override;
  uint32_t model_rate(const sv_model *m) const override;
  double model_frame_seconds(const sv_model *m) const override;
  int model_speakers(const sv_model *m) const override;
  size_t text(const sv_model *m, const sv_token *t, size_t n, char *buf, size_t size) const override;
  size_t words(const sv_model *m, const sv_token *t, size_t n, sv_word *out) const override;
  int64_t sentences(const sv_model *m, const sv_token *t, size_t n, const int32_t *speakers,
                const char *language, int keep_tail, sv_sentence *out) const override;
  const char *language(const sv_caption_word *words, size_t n) const override;
  int transcribe(sv_asr *asr, std::span<const float> samples, sv_transcribe_fn fn, void *user,
                 sv_stop_fn stop, void *stop_user, std::string &message) override;
  void diar_reset(sv_diar *d) override;
  int diar_feed(sv_diar *d, const float *s, size_t n, sv_diar_fn fn, void *user) override;
  int diar_finish(sv_diar *d, sv_diar_fn fn, void *user) override;
  size_t speaker_segments(const sv_model *m, const float *p, size_t frames,
                          sv_speaker_segment *out) const override;
  void speakers(const sv_model *m, const float *p, size_t frames, uint32_t block,
                const sv_span *spans, size_t n, int32_t *out) const override;

 private:
  mutable std::vector<std::string> language_texts_;
};

}  // namespace sorvat::testing
