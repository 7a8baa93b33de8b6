// `sorvat-cli download [--cpu] [--to DIR] MODEL`: fetches a speech model's
// edition or the speaker model, one file at a time through the store's
// resumable, verified download, with a progress line on a terminal and a stop
// after five failures in a row; adopts the model as the app's choice when the
// app has none yet, and prints the installed model file's path.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/options.h"
#include "cli/terminal.h"
#include "store/download.h"
#include "store/download_reporter.h"
#include "store/download_state.h"

namespace sorvat::cli {

namespace fs = std::filesystem;

inline constexpr std::string_view kSpeakerModelName = "nemotron-3-diarization";
// Failures in a row after which the command stops.
inline constexpr uint32_t kFailuresInARow = 5;

// The arguments after "download".
Outcome download_command(const std::vector<std::string> &args);

// What the download thread reports through: draws the progress line, writes
// one "(trying again)" line per failed attempt, and pauses the download at
// the fifth failure in a row (the worker's count: only an attempt that made
// the file grow starts it afresh). Shared by the command and the download thread.
class DownloadConsole {
 public:
  DownloadConsole(std::shared_ptr<store::DownloadShared> shared, bool terminal, std::FILE *out = stderr)
      : shared_(std::move(shared)), line_(terminal, out), out_(out) {}
  void operator()(const store::DownloadProgress &progress);
  // Failed attempts in a row, as the download worker counts them.
  uint32_t failures() const;
  void clear_line() { line_.clear(); }

 private:
  std::shared_ptr<store::DownloadShared> shared_;
  ProgressLine line_;
  std::FILE *out_;
};

// One file: the path where it now is, or the failure text.
std::variant<fs::path, std::string> run_download(const store::DownloadItem &item);

// After a download into the app's models folder: names the model in the
// settings when they name neither a model nor a model file. Settings that
// exist but cannot be read just now are left exactly as they are: the error.
std::optional<std::string> adopt_downloaded_model(const fs::path &data_folder, std::string_view id);

}  // namespace sorvat::cli
