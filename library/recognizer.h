// The engine objects a transcription runs on, each owned together with the
// model it was made from: a speech model with its recognizer, a speaker
// model with its diarizer. Every program starts them here (the tool, its
// timing, the hidden modes and the window application's loaded models), so
// they are made, refused and freed the same way everywhere: the engine
// object first, then its model.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "library/bindings.h"

namespace sorvat {

inline constexpr const char *kNoMemoryForRecognizer = "not enough memory to start transcribing";
inline constexpr const char *kNoMemoryForDiarizer = "not enough memory to tell the speakers apart";

// An engine object freed with its engine function.
template <auto Free>
struct FreeWith {
  template <class T>
  void operator()(T *handle) const {
    Free(handle);
  }
};

// Members are freed in reverse order of declaration: the engine object,
// then the model it was made from.
class Recognizer {
 public:
  // Loads the speech model at `path` and starts a recognizer over it with
  // `threads` threads (none: `thread_count`, SORVAT_THREADS or every core).
  // The failure is the loader's text, "{path}: a speaker model, not a speech
  // model", or "not enough memory to start transcribing" (the engine's own
  // reason when it names another one).
  static std::variant<Recognizer, std::string> start(const std::filesystem::path &path,
                                                     std::optional<int> threads = std::nullopt);

  explicit operator bool() const { return asr_ != nullptr; }
  sv_model *model() const { return model_.get(); }
  sv_asr *handle() const { return asr_.get(); }
  ModelRef model_ref() const { return model_.ref(); }
  RecognizerRef ref() const { return {&real_engine(), asr_.get()}; }
  // The thread count in force.
  int threads() const;

 private:
  LoadedModel model_;
  std::unique_ptr<sv_asr, FreeWith<sv_asr_free>> asr_;
};

class Diarizer {
 public:
  // Loads the speaker model at `path` and starts a diarizer over it. The
  // failure is the loader's text, "{name} says what is said, not who speaks
  // when" for a speech model, or "not enough memory to tell the speakers
  // apart".
  static std::variant<Diarizer, std::string> start(const std::filesystem::path &path,
                                                   std::optional<int> threads = std::nullopt);

  explicit operator bool() const { return diar_ != nullptr; }
  sv_model *model() const { return model_.get(); }
  sv_diar *handle() const { return diar_.get(); }
  ModelRef model_ref() const { return model_.ref(); }
  // The speakers the model tells apart.
  int speakers() const { return speakers_; }

 private:
  LoadedModel model_;
  std::unique_ptr<sv_diar, FreeWith<sv_diar_free>> diar_;
  int speakers_ = 0;
};

}  // namespace sorvat
