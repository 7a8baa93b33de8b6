#include "library/recognizer.h"

#include <string_view>
#include "sorvat_text.h"

namespace sorvat {

int Recognizer::threads() const { return asr_ ? sv_asr_threads(asr_.get()) : 0; }

std::variant<Recognizer, std::string> Recognizer::start(const std::filesystem::path &path,
                                                        std::optional<int> threads) {
  auto loaded = model_load(path);
  if (auto *why = std::get_if<std::string>(&loaded)) return std::move(*why);
  Recognizer out;
  out.model_ = std::move(std::get<LoadedModel>(loaded));
  // The engine refuses a speaker model here as it would a lack of memory;
  // the user chose the wrong file, so say that.
  if (sv_model_speakers(out.model_.get()) > 0)
    return text::repaired(path.native()) + ": a speaker model, not a speech model";
  char reason[256] = {0};
  out.asr_.reset(sv_asr_new_err(out.model_.get(), usable_threads(threads.value_or(thread_count())), reason, sizeof reason));
  if (out.asr_) return out;
  std::string_view why = reason;
  if (why.empty() || why == "out of memory") return std::string(kNoMemoryForRecognizer);
  return text::repaired(why);
}

std::variant<Diarizer, std::string> Diarizer::start(const std::filesystem::path &path,
                                                    std::optional<int> threads) {
  auto loaded = model_load(path);
  if (auto *why = std::get_if<std::string>(&loaded)) return std::move(*why);
  Diarizer out;
  out.model_ = std::move(std::get<LoadedModel>(loaded));
  out.speakers_ = sv_model_speakers(out.model_.get());
  if (out.speakers_ <= 0) return model_name(out.model_ref()) + " says what is said, not who speaks when";
  out.diar_.reset(sv_diar_new(out.model_.get(), usable_threads(threads.value_or(thread_count()))));
  if (!out.diar_) return std::string(kNoMemoryForDiarizer);
  return out;
}

}  // namespace sorvat
