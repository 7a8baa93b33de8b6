// The transcription driver: samples to the engine's long-form recognizer,
// chunk results to timed sentences (with speakers when asked), progress
// after every chunk. A chunk the engine delivers again only replaces its
// stored result; a finished run that saw repeats is rebuilt from the last
// deliveries.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "library/bindings.h"
#include "library/records.h"
#include "library/sentences.h"
#include "library/services.h"
#include "library/speakers.h"

namespace sorvat {

inline constexpr const char *kTranscribeOutOfMemory = "out of memory while transcribing";
inline constexpr const char *kChunkMissing = "a chunk did not come";

// The last delivery of one chunk index.
struct ChunkResult {
  std::vector<sv_token> tokens;
  int64_t start = 0, end = 0;  // samples
  int32_t retried = 0;
  uint32_t first_frame = 0;
};

// A chunk's summary: its span in seconds and the words it added.
struct ChunkInfo {
  double start = 0, end = 0;
  uint64_t words = 0;
  int32_t retried = 0;
};

// finished (true) or stopped by the closure (false), or the error text.
using RunOutcome = std::variant<bool, std::string>;

// Runs the recognizer over the samples, calling the closure once per
// delivery on this thread. An exception thrown by the closure stops the
// engine and is rethrown here once the engine has returned.
RunOutcome run_recognizer(RecognizerRef recognizer, std::span<const float> samples,
                          std::function<int(const ChunkView &)> closure);

// The state of one run, reached from its per-chunk closure.
struct TranscriptionRun {
  ModelRef model;
  std::span<const float> samples;
  double rate = 16000;

  std::vector<std::optional<ChunkResult>> slots;
  bool repeated = false;
  SentenceAccumulator accumulator;
  std::optional<DiarizationState> diarization;
  bool drop_speakers = false;
  std::optional<std::string> error;
  std::vector<ChunkInfo> chunks;
  double fraction = 0;
  std::vector<Segment> segments;

  // The job closure's.
  AppServices *services = nullptr;
  ProgressContext progress;
  // The console closure's: nothing printed when set.
  bool quiet = false;
  std::FILE *console = stdout;

  TranscriptionRun(ModelRef m, std::span<const float> s);
};

int on_chunk_job(TranscriptionRun &run, const ChunkView &chunk);
int on_chunk_console(TranscriptionRun &run, const ChunkView &chunk);

// The end of a run after run_recognizer: the last sentence, the speakers'
// end, or the rebuild from stored chunks. The error text on failure.
std::optional<std::string> finish_run(TranscriptionRun &run, bool finished, bool console);

// The console run: no speakers, each sentence printed as it becomes final
// unless quiet.
std::variant<std::vector<Segment>, std::string> transcribe_samples(ModelRef model,
                                                                   RecognizerRef recognizer,
                                                                   std::span<const float> samples,
                                                                   bool quiet,
                                                                   std::FILE *out = stdout);

// What the application's transcription job keeps of a run.
struct JobTranscript {
  std::vector<Segment> segments;
  std::vector<ChunkInfo> chunks;
  std::optional<std::string> language;
  bool finished = false;
  // A finished run that saw a chunk twice: its segments were rebuilt from
  // the last deliveries and differ from those the progress reports carried.
  bool rebuilt = false;
  std::vector<Stretch> stretches;  // the speaker context's, when it found them
};

// The application's transcription job: the job closure, progress through
// the services, speakers when a context is given (its quit check installed
// by the caller with with_quit_check). A stop for this job asked before the
// start ends the run stopped without starting the recognizer.
std::variant<JobTranscript, std::string> transcribe_job(AppServices &services,
                                                        ProgressContext progress, ModelRef model,
                                                        RecognizerRef recognizer,
                                                        std::span<const float> samples,
                                                        SpeakerContext *speakers);

}  // namespace sorvat
