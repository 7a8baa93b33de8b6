// Speakers found while transcribing: the diarizer is fed the same samples,
// just far enough ahead of the words that every word of a chunk has a
// speaker before the chunk's sentences are built. Speakers are numbered 1,
// 2, 3 ... in the order the words first meet them.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "library/bindings.h"
#include "library/recognizer.h"
#include "library/records.h"

namespace sorvat {

// The link between a transcription and the caller's loaded speaker model.
struct SpeakerContext {
  std::vector<Stretch> stretches;  // a finished run's result
  ModelRef model;                  // the speaker model
  sv_diar *diarizer = nullptr;
  int n_spk = 0;
  // Asked before each chunk's speakers; true drops speaker finding for the
  // rest of the run. Runs on the transcription's thread and must be cheap.
  std::function<bool()> quit;
  bool done = false;
};

SpeakerContext with_quit_check(SpeakerContext context, std::function<bool()> check);
// A context over the started diarizer, which outlives it.
SpeakerContext speaker_context(const Diarizer &diarizer);

// One run's diarization. Borrows its context, which outlives it.
struct DiarizationState {
  std::vector<float> probabilities;  // n_spk values a diarizer frame
  std::vector<uint32_t> numbering;   // per diarizer speaker: its number or 0
  SpeakerContext *context = nullptr;
  int64_t fed = 0;
  uint32_t last_number = 0;
  bool finished = false;
};

inline constexpr const char *kSpeakersOutOfMemory =
    "out of memory while telling the speakers apart";

// Why a diarizer step failed: its model's file changed under it, or else
// memory ran out (the diarizer's only other failure).
std::string speakers_failure(ModelRef model);

DiarizationState start_diarizer(SpeakerContext &context);

// words_with_speakers cut short by its stop question.
struct SpeakersStopped {};

// One speaker number per token of the chunk, or the error text. stop (none:
// never) is asked after each diarizer step: feeding far enough for a long
// chunk takes many steps, and a stop should not wait for all of them.
std::variant<std::vector<uint32_t>, std::string, SpeakersStopped> words_with_speakers(
    DiarizationState &state, ModelRef recognizer_model, std::span<const float> samples,
    const ChunkView &chunk, const std::function<bool()> &stop = {});

// Feeds the rest, finishes the diarizer and puts the stretches of numbered
// speakers into the context; the error text on failure. Consumes the state.
std::optional<std::string> finish_diarization(DiarizationState state,
                                              std::span<const float> samples);

// round(frame seconds x rate), half away from zero: samples per frame.
int64_t samples_per_frame(ModelRef model);

}  // namespace sorvat
