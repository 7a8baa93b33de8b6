// Worker threads are started on demand, one whenever more jobs wait than
// workers are idle, up to a fixed number, and then kept for the process's
// life. A counting semaphore counts the queued jobs; the queue itself is
// guarded by a mutex.
#include "executor.h"

#include <deque>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

namespace {

// More than the runners ever keep in flight (4), so queued predictions never
// wait for a worker.
constexpr size_t kMaxWorkers = 8;

struct Job {
  void (*fn)(void *);
  void *arg;
};

class Executor {
 public:
  ~Executor() {
    size_t n;
    {
      std::lock_guard<std::mutex> lk(mu_);
      stop_ = true;
      n = workers_.size();
    }
    jobs_.release((std::ptrdiff_t)n);
    for (std::thread &t : workers_) t.join();
  }

  void queue(Job job) {
    bool inline_run = false;
    {
      std::lock_guard<std::mutex> lk(mu_);
      try {
        queue_.push_back(job);
      } catch (...) {
        inline_run = true;
      }
      if (!inline_run && queue_.size() > idle_ && workers_.size() < kMaxWorkers) {
        try {
          workers_.emplace_back(&Executor::work, this);
          idle_++;  // counted at once, so a burst of jobs starts one worker each
        } catch (...) {
          if (workers_.empty()) {
            queue_.pop_back();
            inline_run = true;
          }
        }
      }
    }
    if (inline_run) {
      job.fn(job.arg);
      return;
    }
    jobs_.release();
  }

 private:
  void work() {
    for (;;) {
      jobs_.acquire();
      Job job;
      {
        std::lock_guard<std::mutex> lk(mu_);
        if (queue_.empty()) {  // only at stop: every release is one job otherwise
          if (stop_) return;
          continue;
        }
        job = queue_.front();
        queue_.pop_front();
        idle_--;
      }
      job.fn(job.arg);
      std::lock_guard<std::mutex> lk(mu_);
      idle_++;
    }
  }

  std::mutex mu_;
  std::deque<Job> queue_;
  std::counting_semaphore<> jobs_{0};
  std::vector<std::thread> workers_;
  size_t idle_ = 0;  // workers not running a job
  bool stop_ = false;
};

Executor &executor() {
  static Executor ex;
  return ex;
}

}  // namespace

extern "C" void sv_exec_async(void (*fn)(void *), void *arg) { executor().queue(Job{fn, arg}); }
