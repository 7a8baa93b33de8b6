#include "store/download_worker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>

#include "file_io.h"
#include "library/files.h"
#include "part_lock.h"
#include "store/editions.h"
#include "store/settings.h"

namespace sorvat::store {

namespace {

// The TLS library keeps state for each thread that used it, freed as the
// thread ends. A starter that sees the worker end may end the process at
// once, before that happens: the worker lets go of it before saying so.
void release_thread_state() { OPENSSL_thread_stop(); }

constexpr auto POLL = std::chrono::milliseconds(100);
constexpr uint64_t FIRST_DELAY = 2, LONGEST_DELAY = 30;

enum class FileEnd { done, paused, cancelled, failed };

uint64_t length_capped(const fs::path &path, uint64_t size) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return std::min<uint64_t>(uint64_t(st.st_size), size);
}

// The digest and size to check an item's target against.
CatalogFile catalog_file_of(const DownloadItem &item) { return {{}, item.sha256, item.size}; }

// Whether a failed attempt moved the download on: the file holds more than
// it ever did before. Bytes that only replaced what was there (a server that
// ignores the range and breaks off, and then does it again) are no progress,
// however the length went down and up again on the way, and neither is a
// stalled body's trickle.
bool made_progress(uint64_t furthest, uint64_t held_after, const FetchFailed &failed) {
  return held_after > furthest && !failed.stalled;
}

class Worker {
 public:
  explicit Worker(DownloadJob &job)
      : job_(job),
        shared_(*job.shared),
        clock_(job.clock ? *job.clock : steady_download_clock()),
        reporter_(shared_, job.sink, clock_) {}

  void run() {
    std::vector<fs::path> parts;
    for (const DownloadItem &item : job_.items) parts.push_back(item.part);
    auto claimed = part_lock::claim(parts, shared_.stop_flags());
    if (auto *why = std::get_if<part_lock::Interrupted>(&claimed)) {
      // Another worker of this process still has these files: leave them to it.
      set_step(*why == part_lock::Interrupted::cancelled ? "cancelled" : "paused");
      return finish();
    }
    uint64_t before = 0;
    for (const DownloadItem &item : job_.items) {
      if (job_.skip_complete) {
        auto held = holds_catalog_build(item.target, catalog_file_of(item), {.pause = nullptr, .cancel = &shared_.cancel});
        if (std::holds_alternative<Stopped>(held)) {
          set_step("cancelled");
          return finish();
        }
        if (auto *problem = std::get_if<Problem>(&held)) {
          fail_final(*problem, before);
          return finish();
        }
        if (std::get<bool>(held)) {
          before += item.size;
          continue;
        }
      }
      shared_.finished_bytes = before;
      if (run_file(item) != FileEnd::done) return finish();
      before += item.size;
    }
    if (job_.after_last) job_.after_last(reporter_);
    finish();
  }

 private:
  void set_step(const char *step) {
    std::lock_guard lock(shared_.lock);
    shared_.progress.step = step;
  }

  void fail_final(const Problem &problem, uint64_t got) {
    std::lock_guard lock(shared_.lock);
    DownloadProgress &p = shared_.progress;
    p.step = "failed";
    p.got = got;
    p.speed = 0;
    p.retry = false;
    p.trying = false;
    p.problem = problem;
  }

  // A worker that never held a ".part" file's lock (stopped while another
  // worker or process had it, or before its first file) owns no leftovers:
  // what lies in the folder is someone else's.
  void finish() {
    bool cancelled;
    {
      std::lock_guard lock(shared_.lock);
      cancelled = shared_.progress.step == "cancelled";
    }
    if (cancelled && held_a_part_ && job_.on_cancel) job_.on_cancel();
    reporter_.report();
    release_thread_state();
    shared_.running.store(false, std::memory_order_release);
  }

  // One file, through as many attempts as it takes.
  FileEnd run_file(const DownloadItem &item) {
    const StopFlags flags = shared_.stop_flags();
    uint64_t delay = FIRST_DELAY;
    shared_.failures_in_a_row.store(0);
    std::optional<uint64_t> furthest;  // the longest the file has been, from the first attempt on
    while (true) {
      uint64_t got_at_start;
      {
        std::lock_guard lock(shared_.lock);
        got_at_start = shared_.progress.got;
      }
      reporter_.start_attempt(got_at_start);
      {
        std::lock_guard lock(shared_.lock);
        if (shared_.progress.step == "failed")
          shared_.progress.trying = true;
        else
          shared_.progress.step = "downloading";
      }
      reporter_.report();

      std::error_code made;
      fs::create_directories(item.part.parent_path(), made);  // mode 0777 before the umask
      if (made) {
        fail_final(save_error_problem(made.value(), item.part), shared_.finished_bytes);
        return FileEnd::failed;
      }
      auto opened = part_lock::open_locked(item.part, flags);
      if (auto *why = std::get_if<part_lock::Interrupted>(&opened)) {
        // Another process is writing this file: its bytes stay.
        set_step(*why == part_lock::Interrupted::cancelled ? "cancelled" : "paused");
        return *why == part_lock::Interrupted::cancelled ? FileEnd::cancelled : FileEnd::paused;
      }
      if (auto *problem = std::get_if<Problem>(&opened)) {
        fail_final(*problem, shared_.finished_bytes + length_capped(item.part, item.size));
        return FileEnd::failed;
      }
      files::Fd part = std::move(std::get<part_lock::Opened>(opened).fd);
      const int fd = part.get();
      held_a_part_ = true;
      if (std::get<part_lock::Opened>(opened).waited) {
        // Another process had the file; it may have finished it meanwhile.
        auto held = holds_catalog_build(item.target, catalog_file_of(item), {.pause = nullptr, .cancel = &shared_.cancel});
        if (std::holds_alternative<bool>(held) && std::get<bool>(held)) {
          struct stat st;
          if (::fstat(fd, &st) == 0 && st.st_size == 0) ::unlink(item.part.c_str());
          part.close();
          set_step("done");
          return FileEnd::done;
        }
      }

      struct stat st;
      if (::fstat(fd, &st) != 0) {
        int err = errno;
        part.close();
        fail_final(save_error_problem(err, item.part), shared_.finished_bytes);
        return FileEnd::failed;
      }
      const uint64_t length = uint64_t(st.st_size);
      const uint64_t offset = length > item.size ? 0 : length;
      if (!furthest || offset > *furthest) furthest = offset;
      FetchOutcome outcome = offset == item.size
                                 ? FetchOutcome{FetchComplete{item.size}}
                                 : fetch_model_file(item, item.part, fd, offset, flags, std::ref(reporter_));

      if (std::holds_alternative<FetchComplete>(outcome)) return check_and_place(item, std::move(part));

      // The lock is still ours: leave nothing a later start could trip on.
      if (::fstat(fd, &st) == 0 && st.st_size == 0) ::unlink(item.part.c_str());
      if (std::holds_alternative<FetchCancelled>(outcome)) {
        ::unlink(item.part.c_str());
        part.close();
        set_step("cancelled");
        return FileEnd::cancelled;
      }
      part.close();
      if (std::holds_alternative<FetchPaused>(outcome)) {
        std::lock_guard lock(shared_.lock);
        shared_.progress.step = "paused";
        shared_.progress.speed = 0;
        return FileEnd::paused;
      }
      const FetchFailed &failed = std::get<FetchFailed>(outcome);
      const uint64_t held = length_capped(item.part, item.size);
      const uint64_t got = shared_.finished_bytes + held;
      if (!failed.retryable) {
        fail_final(failed.problem, got);
        return FileEnd::failed;
      }

      // Retry after a wait: short again when this attempt moved the file on.
      const bool progressed = made_progress(*furthest, held, failed);
      if (progressed) furthest = held;
      const uint64_t wait = progressed ? FIRST_DELAY : delay;
      if (progressed)
        shared_.failures_in_a_row.store(1);
      else
        shared_.failures_in_a_row.fetch_add(1);
      {
        std::lock_guard lock(shared_.lock);
        DownloadProgress &p = shared_.progress;
        p.step = "failed";
        p.got = got;
        p.speed = 0;
        p.retry = true;
        p.trying = false;
        p.problem = failed.problem;
      }
      reporter_.report();
      const auto deadline = clock_.now() + std::chrono::seconds(wait);
      while (true) {
        if (clock_.now() >= deadline) break;
        if (shared_.resume.exchange(false)) break;
        if (shared_.cancel.load()) {
          (void)part_lock::remove_if_free(item.part);  // someone else's by now: it stays
          set_step("cancelled");
          return FileEnd::cancelled;
        }
        if (shared_.pause.load()) {
          set_step("paused");
          return FileEnd::paused;
        }
        clock_.sleep_for(POLL);
      }
      delay = std::min(wait * 2, LONGEST_DELAY);
    }
  }

  // The whole body is in: digest, then into place. Closes the file.
  FileEnd check_and_place(const DownloadItem &item, files::Fd part) {
    const int fd = part.get();
    reporter_(item.size, true);
    if (int err = files::sync_fd(fd)) {
      part.close();
      fail_final(save_error_problem(err, item.part), shared_.finished_bytes + item.size);
      return FileEnd::failed;
    }
    HashResult digest = sha256_of_file(fd, {.pause = nullptr, .cancel = &shared_.cancel});
    if (std::holds_alternative<Stopped>(digest)) {
      ::unlink(item.part.c_str());
      part.close();
      set_step("cancelled");
      return FileEnd::cancelled;
    }
    if (auto *problem = std::get_if<Problem>(&digest)) {
      part.close();
      fail_final(*problem, shared_.finished_bytes + item.size);
      return FileEnd::failed;
    }
    const std::string &found = std::get<std::string>(digest);
    if (found != item.sha256) {
      // Damaged: the next start fetches the file from its first byte.
      ::unlink(item.part.c_str());
      part.close();
      fail_final({.key = "download.damaged", .args = {}, .detail = "SHA-256 " + found + "\n\nexpected " + item.sha256},
                 shared_.finished_bytes);
      return FileEnd::failed;
    }
    // Renamed while the lock is held, so no other process opens the old name
    // in between and writes into the file now in place; the lock stays on
    // the file under its new name until its digest is beside it, so a
    // clean-up elsewhere takes it for no leftover.
    if (::rename(item.part.c_str(), item.target.c_str()) != 0) {
      int err = errno;
      part.close();
      fail_final(save_error_problem(err, item.target), shared_.finished_bytes + item.size);
      return FileEnd::failed;
    }
    write_sidecar(item.target, found);
    part.close();
    set_step("done");
    return FileEnd::done;
  }

  DownloadJob &job_;
  DownloadShared &shared_;
  DownloadClock &clock_;
  ProgressReporter reporter_;
  bool held_a_part_ = false;
};

// The model and console workers' step after their last file: unpack the
// verified Core ML archives, then the installed edition's paths (none when
// the unpacking failed or no edition is usable).
std::optional<EditionPaths> settle_model(const fs::path &folder, DownloadShared &shared, ProgressReporter &reporter,
                                         const CatalogModel &model, const HostPlatform &host) {
  shared.finished_bytes = 0;
  bool waiting = false;
  for (const CatalogFile &f : catalog_files(model)) waiting = waiting || pending_verified(folder, f);
  if (waiting) {
    {
      std::lock_guard lock(shared.lock);
      shared.progress.step = "checking";
    }
    reporter.report();
    if (auto e = unpack_missing_archives(folder, model)) {
      std::lock_guard lock(shared.lock);
      DownloadProgress &p = shared.progress;
      p.step = "failed";
      p.speed = 0;
      p.retry = false;
      p.trying = false;
      p.problem = Problem{.key = "download.damaged", .args = {}, .detail = *e};
      return std::nullopt;
    }
    std::lock_guard lock(shared.lock);
    shared.progress.step = "done";
  }
  return usable_edition_paths(folder, model, host);
}

}  // namespace

void run_download_job(DownloadJob job) {
  // Whatever happens, the starter must see the worker end.
  struct Ending {
    DownloadShared &shared;
    ~Ending() {
      release_thread_state();
      shared.running.store(false, std::memory_order_release);
    }
  } ending{*job.shared};
  Worker(job).run();
}

void download_model_worker(const fs::path &folder, std::shared_ptr<DownloadShared> shared, const CatalogModel &model,
                           bool first_download, std::shared_ptr<AppServices> app, const HostPlatform &host,
                           DownloadClock *clock) {
  DownloadJob job{.shared = shared,
                  .items = download_items(folder, model, host),
                  .skip_complete = true,
                  .sink = progress_to_event(app),
                  .after_last = {},
                  .on_cancel = [&] { (void)discard_model_leftovers(folder, model, host); },
                  .clock = clock};
  job.after_last = [&](ProgressReporter &reporter) {
    if (!settle_model(folder, *shared, reporter, model, host)) return;
    if (first_download) {
      auto data = app->app_data_dir();
      if (auto *dir = std::get_if<fs::path>(&data)) {
        (void)update_settings(*dir, [&](Settings &s) {
          s.model = std::string(model.id);
          s.model_file.reset();
        });
      }
    }
    std::thread([app, m = &model] { app->ready(*m); }).detach();
  };
  run_download_job(std::move(job));
}

void download_speaker_model(const DownloadItem &item, std::shared_ptr<DownloadShared> shared,
                            std::shared_ptr<AppServices> app, DownloadClock *clock) {
  run_download_job({.shared = std::move(shared),
                    .items = {item},
                    .skip_complete = false,
                    .sink = progress_to_event(std::move(app)),
                    .after_last = {},
                    .on_cancel = {},
                    .clock = clock});
}

void download_model_console(const fs::path &folder, std::shared_ptr<DownloadShared> shared, const CatalogModel &model,
                            PathChannel channel, ProblemText problem_text, const HostPlatform &host,
                            DownloadClock *clock) {
  DownloadJob job{.shared = shared,
                  .items = download_items(folder, model, host),
                  .skip_complete = true,
                  .sink = progress_to_console(std::move(problem_text)),
                  .after_last = {},
                  .on_cancel = [&] { (void)discard_model_leftovers(folder, model, host); },
                  .clock = clock};
  job.after_last = [&](ProgressReporter &reporter) {
    if (auto paths = settle_model(folder, *shared, reporter, model, host)) channel->send(paths->model_path);
  };
  run_download_job(std::move(job));
}

void download_file_console(const DownloadItem &item, std::shared_ptr<DownloadShared> shared, ProgressSink sink,
                           PathChannel channel, DownloadClock *clock) {
  run_download_job({.shared = std::move(shared),
                    .items = {item},
                    .skip_complete = true,
                    .sink = std::move(sink),
                    .after_last = [&](ProgressReporter &) { channel->send(item.target); },
                    .on_cancel = {},
                    .clock = clock});
}

void model_download_entry(fs::path folder, std::shared_ptr<DownloadShared> shared, const CatalogModel *model,
                          bool first_download, std::shared_ptr<AppServices> app) {
  download_model_worker(folder, std::move(shared), *model, first_download, std::move(app));
}

void console_download_entry(fs::path folder, std::shared_ptr<DownloadShared> shared, const CatalogModel *model,
                            PathChannel channel, ProblemText problem_text) {
  download_model_console(folder, std::move(shared), *model, std::move(channel), std::move(problem_text));
}

}  // namespace sorvat::store
