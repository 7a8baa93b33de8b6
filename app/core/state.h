// The window application's one shared state: the models kept loaded between
// jobs, the latest download, the model of the running transcription, the
// paths opened before the page was ready and the page's steering flags.
//
// Lock order (every mutex is an ordinary one): speech_model before
// speaker_model; job_model never together with another; download before a
// download record's own lock; pending before the window shell's event locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "library/recognizer.h"

namespace sorvat::store {
struct DownloadShared;  // the downloads code's shared record
}

namespace sorvat::app {

// The speech model slot's value: the recognizer with its model.
struct LoadedRecognizer {
  std::string path;  // the model file that was loaded (bytes)
  Recognizer recognizer;
  bool neural = false;  // the encoder runs on the Neural Engine
};

// The speaker model slot's value: the diarizer with its model.
struct LoadedDiarizer {
  std::string path;
  Diarizer diarizer;
};

template <class T>
struct Guarded {
  std::mutex lock;
  T value{};
};

struct AppState {
  Guarded<std::optional<LoadedRecognizer>> speech_model;
  Guarded<std::optional<LoadedDiarizer>> speaker_model;
  Guarded<std::shared_ptr<store::DownloadShared>> download;  // null until the first download
  Guarded<std::optional<std::string>> job_model;             // set while a transcription runs
  Guarded<std::vector<std::string>> pending;                 // opened before the page was ready

  // Job ids the page asked to stop / to go without speakers; 0 is no job.
  // Relaxed: each is a single value that the job compares with its own id.
  std::atomic<uint32_t> stop{0};
  std::atomic<uint32_t> quiet{0};
  // Written and read under the pending lock (release / acquire besides).
  std::atomic<bool> page_ready{false};
};

// The job's reset of stop and quiet when it ends (never at its start: a stop
// that came before the job's thread did is still the page's word): only
// while the field still holds the job's own id, so a newer request for
// another job survives.
void clear_if_own(std::atomic<uint32_t> &field, uint32_t job_id);

}  // namespace sorvat::app
