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

// A chunk's summary: its span in seconds and the words it added.
struct ChunkInfo {
  double start = 0, end = 0;
  uint64_t words = 0;
  int32_t retried = 0;
};

// How a console run shows itself.
struct ConsoleRun {
  bool quiet = false;  // nothing printed when set
  std::FILE *out = stdout;
  // Speakers found while transcribing when given; the context outlives the run.
  SpeakerContext *speakers = nullptr;
  // The fraction done, after each chunk's first delivery and once more when
  // the run's last sentence closes (never after a rebuild).
  std::function<void(double)> progress;
};

// What a console run keeps.
struct ConsoleTranscript {
  std::vector<Segment> segments;
  std::vector<ChunkInfo> chunks;
};

// The console run: each sentence printed as it becomes final unless quiet.
std::variant<ConsoleTranscript, std::string> transcribe_console(ModelRef model, RecognizerRef recognizer,
                                                               std::span<const float> samples,
                                                               const ConsoleRun &how);

// The console run without speakers or progress: the sentences.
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
