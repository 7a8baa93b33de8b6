// The async run time: tasks for the commands that wait on the user or on
// files, and a pool for blocking work (decoding, transcribing, speaker
// finding, installing). Each task and each blocking job gets a thread of its
// own; the run time counts them so that a shell (or a test) can wait until
// everything started has ended.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include "library/problem.h"

namespace sorvat::app {

class AsyncRuntime {
 public:
  AsyncRuntime() = default;
  AsyncRuntime(const AsyncRuntime &) = delete;
  AsyncRuntime &operator=(const AsyncRuntime &) = delete;
  ~AsyncRuntime();

  // Starts the task on a thread of its own; false when no thread could be
  // made (the task then never runs).
  bool spawn(std::function<void()> task);

  // Runs the work on a blocking thread and waits for it. A job that ends
  // without a result (it threw, or no thread could be made) becomes
  // "problem.unexpected" with the run time's text as detail.
  template <class T>
  std::variant<T, Problem> run_blocking(std::function<std::variant<T, Problem>()> work);

  // Waits until every task and job started so far has ended.
  void wait_idle();
  size_t running() const;

 private:
  void started();
  void ended();
  mutable std::mutex lock_;
  std::condition_variable idle_;
  size_t running_ = 0;
};

// The run time's text about a job that failed without a result.
std::string failed_job_text(const std::exception_ptr &error);

template <class T>
std::variant<T, Problem> AsyncRuntime::run_blocking(std::function<std::variant<T, Problem>()> work) {
  std::optional<std::variant<T, Problem>> result;
  std::exception_ptr failure;
  try {
    std::thread worker([&] {
      try {
        result.emplace(work());
      } catch (...) {
        failure = std::current_exception();
      }
    });
    worker.join();
  } catch (const std::system_error &e) {
    return unexpected_problem("the blocking job could not start: " + std::string(e.what()));
  }
  if (result) return std::move(*result);
  return unexpected_problem(failed_job_text(failure));
}

}  // namespace sorvat::app
