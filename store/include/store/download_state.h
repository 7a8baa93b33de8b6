// What a download's thread shares with the commands that watch and steer it:
// the progress record under a mutex, the stop flags, how a record starts from
// the files already on disk, copies of it, its JSON form and its console line.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "store/catalog.h"
#include "store/download.h"
#include "store/host.h"
#include "store/problem.h"

namespace sorvat::store {

namespace fs = std::filesystem;

struct DownloadProgress {
  std::string name;  // catalog id, or the speaker model's name
  std::string step;  // "downloading", "checking", "done", "failed", "paused", "cancelled"
  uint64_t got = 0;
  uint64_t total = 0;
  double speed = 0;  // bytes per second, smoothed
  std::string host;
  std::optional<Problem> problem;  // kept until a later failure replaces it
  bool retry = false;              // the worker tries again by itself after a wait
  bool trying = false;             // a retry has begun and moved no block yet
  bool operator==(const DownloadProgress &) const = default;
};

struct DownloadShared {
  std::mutex lock;  // guards `progress` only; never held across I/O or a report
  DownloadProgress progress;
  uint64_t finished_bytes = 0;  // worker thread only
  std::atomic<bool> pause{false};
  std::atomic<bool> cancel{false};
  std::atomic<bool> resume{false};   // consumed by the worker with an exchange
  std::atomic<bool> running{false};  // release store by the worker at its end
  // Failed attempts at the current file since one last made it grow past
  // what it held (a stalled attempt never counts as growth). Set by the
  // worker before it reports a failure it will retry; the command-line tool
  // gives up at five.
  std::atomic<uint32_t> failures_in_a_row{0};

  StopFlags stop_flags() const { return {&pause, &cancel}; }
};

std::shared_ptr<DownloadShared> new_download_shared(const DownloadItem &item);
// The items of the files a download of the model must fetch, in plan order.
std::vector<DownloadItem> download_items(const fs::path &folder, const CatalogModel &model,
                                         const HostPlatform &host = host_platform());
// None when nothing is left to fetch.
std::shared_ptr<DownloadShared> download_progress_for(const fs::path &folder, const CatalogModel &model,
                                                      const HostPlatform &host = host_platform());
std::string downloading_name(DownloadShared &shared);
DownloadProgress download_snapshot(DownloadShared &shared);

// The compact JSON object of the "download" event and of the status answer.
std::string download_progress_json(const DownloadProgress &progress);

// The problem in its console form (catalog text, then the detail in
// parentheses); the application hands in the message catalog's.
using ProblemText = std::function<std::string(const Problem &)>;
// The console report: "\r{step} {got} of {total} MB   " while working, or a
// line with the problem when the step is "failed".
std::string download_console_text(const DownloadProgress &progress, const ProblemText &problem_text);
void print_download_progress(const DownloadProgress &progress, const ProblemText &problem_text);

}  // namespace sorvat::store
