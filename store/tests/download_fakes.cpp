#include "download_fakes.h"

#include <thread>

#include "download_internal.h"

namespace store_test {

bool FakeApp::emit_download(const DownloadProgress &progress) {
  if (on_event) on_event(progress);
  std::lock_guard lock(mutex_);
  events_.push_back(progress);
  return true;
}

std::variant<std::filesystem::path, std::string> FakeApp::app_data_dir() {
  if (data_.empty()) return std::string("no data folder in this test");
  return data_;
}

void FakeApp::ready(const CatalogModel &model) {
  std::lock_guard lock(mutex_);
  ready_ = std::string(model.id);
  cv_.notify_all();
}

std::vector<DownloadProgress> FakeApp::events() {
  std::lock_guard lock(mutex_);
  return events_;
}

std::string FakeApp::wait_ready(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, limit, [&] { return !ready_.empty(); });
  return ready_;
}

ShortStallWindow::ShortStallWindow(std::chrono::milliseconds window)
    : before_(sorvat::store::internal::stall_window_ms().exchange(window.count())) {}

ShortStallWindow::~ShortStallWindow() { sorvat::store::internal::stall_window_ms().store(before_); }

FakeClock::Instant FakeClock::now() { return Instant(std::chrono::milliseconds(1000000 + ms_.load())); }

void FakeClock::sleep_for(std::chrono::milliseconds span) {
  ms_ += span.count();
  std::this_thread::yield();
}

void FakeClock::advance(std::chrono::milliseconds span) { ms_ += span.count(); }

double FakeClock::seconds() const { return double(ms_.load()) / 1000.0; }

}  // namespace store_test
