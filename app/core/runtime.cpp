#include "app/core/runtime.h"

#include <system_error>

namespace sorvat::app {

AsyncRuntime::~AsyncRuntime() { wait_idle(); }

void AsyncRuntime::started() {
  std::lock_guard guard(lock_);
  running_++;
}

void AsyncRuntime::ended() {
  std::lock_guard guard(lock_);
  if (--running_ == 0) idle_.notify_all();
}

bool AsyncRuntime::spawn(std::function<void()> task) {
  started();
  try {
    std::thread([this, task = std::move(task)] {
      try {
        task();
      } catch (...) {
        // A task answers its own call; what escapes it has nowhere to go.
      }
      ended();
    }).detach();
    return true;
  } catch (const std::system_error &) {
    ended();
    return false;
  }
}

void AsyncRuntime::wait_idle() {
  std::unique_lock guard(lock_);
  idle_.wait(guard, [&] { return running_ == 0; });
}

size_t AsyncRuntime::running() const {
  std::lock_guard guard(lock_);
  return running_;
}

std::string failed_job_text(const std::exception_ptr &error) {
  if (!error) return "the blocking job ended without a result";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception &e) {
    return std::string("the blocking job failed: ") + e.what();
  } catch (...) {
    return "the blocking job failed";
  }
}

}  // namespace sorvat::app
