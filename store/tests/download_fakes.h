// Stand-ins for the download tests: an application that records the events
// and calls it gets, a clock whose sleeps pass at once, and a shorter window
// for the stall rule of the fetch.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "store/app_services.h"
#include "store/download_reporter.h"
#include "store/download_state.h"

namespace store_test {

using namespace sorvat::store;

class FakeApp final : public AppServices {
 public:
  explicit FakeApp(std::filesystem::path data = {}) : data_(std::move(data)) {}
  bool emit_download(const DownloadProgress &progress) override;
  std::variant<std::filesystem::path, std::string> app_data_dir() override;
  void ready(const CatalogModel &model) override;

  std::vector<DownloadProgress> events();
  // Waits (up to `limit`) for the preload call; its model id, or "".
  std::string wait_ready(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Runs on the worker's thread with every event, before it is recorded.
  std::function<void(const DownloadProgress &)> on_event;

 private:
  std::filesystem::path data_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<DownloadProgress> events_;
  std::string ready_;
};

// For its lifetime the fetch judges a stalled body over `window` instead of
// the read time-out (at the same floor of bytes a second).
class ShortStallWindow {
 public:
  explicit ShortStallWindow(std::chrono::milliseconds window);
  ~ShortStallWindow();
  ShortStallWindow(const ShortStallWindow &) = delete;

 private:
  int64_t before_;
};

class FakeClock final : public DownloadClock {
 public:
  Instant now() override;
  void sleep_for(std::chrono::milliseconds span) override;
  void advance(std::chrono::milliseconds span);
  double seconds() const;  // since the clock was made

 private:
  std::atomic<int64_t> ms_{0};
};

}  // namespace store_test
