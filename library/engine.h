// The engine as the library reaches it: one object whose methods are the
// engine calls the library makes. The real one forwards to the public
// header; tests put a double in its place to drive the library through
// chunks, repeats and failures the real recognizer would rarely produce.
#pragma once

#include <span>
#include <string>

#include "sorvat.h"

namespace sorvat {

class Engine {
 public:
  virtual ~Engine() = default;

  virtual const char *model_name(const sv_model *model) const = 0;
  virtual uint32_t model_rate(const sv_model *model) const = 0;
  virtual double model_frame_seconds(const sv_model *model) const = 0;
  // Speakers of a diarizer model; 0 for a recognizer.
  virtual int model_speakers(const sv_model *model) const = 0;
  // True once the model's file was cut short or written in place while
  // loaded: every later run over it fails.
  virtual bool model_changed(const sv_model *model) const { return false; }

  virtual size_t text(const sv_model *model, const sv_token *tokens, size_t n, char *buf,
                      size_t size) const = 0;
  virtual size_t words(const sv_model *model, const sv_token *tokens, size_t n,
                       sv_word *out) const = 0;
  virtual int64_t sentences(const sv_model *model, const sv_token *tokens, size_t n,
                        const int32_t *speakers, const char *language, int keep_tail,
                        sv_sentence *out) const = 0;
  virtual const char *language(const sv_caption_word *words, size_t n) const = 0;

  // 0 finished, 1 stopped by fn or by stop, negative on failure; on failure
  // `message` holds the engine's reason when it gave one and stays empty
  // otherwise. stop (NULL: none) is asked all through the run, from the
  // engine's threads too, and ends it as soon as it answers nonzero.
  virtual int transcribe(sv_asr *asr, std::span<const float> samples, sv_transcribe_fn fn,
                         void *user, sv_stop_fn stop, void *stop_user, std::string &message) = 0;

  virtual void diar_reset(sv_diar *diar) = 0;
  virtual int diar_feed(sv_diar *diar, const float *samples, size_t n, sv_diar_fn fn,
                        void *user) = 0;
  virtual int diar_finish(sv_diar *diar, sv_diar_fn fn, void *user) = 0;
  virtual size_t speaker_segments(const sv_model *model, const float *probs, size_t frames,
                                  sv_speaker_segment *out) const = 0;
  virtual void speakers(const sv_model *model, const float *probs, size_t frames,
                        uint32_t block, const sv_span *spans, size_t n,
                        int32_t *out) const = 0;
};

// The engine behind the public header; lives for the process.
Engine &real_engine();

// A loaded model as the library passes it around: the handle and the engine
// that made it. Borrowed; the owner frees the handle.
struct ModelRef {
  Engine *engine = nullptr;
  const sv_model *handle = nullptr;
};

// A recognizer as the driver runs it. Borrowed.
struct RecognizerRef {
  Engine *engine = nullptr;
  sv_asr *handle = nullptr;
};

}  // namespace sorvat
