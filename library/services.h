// What the library asks of the application that hosts it. The application
// implements this; tests use one that records what it is told.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "library/problem.h"
#include "library/records.h"

namespace sorvat {

// A JSON object written member by member from fixed pieces.
class JsonObjectWriter {
 public:
  // Starts a member: a comma when members precede it, the name and a colon.
  void key(std::string_view name);
  void raw(std::string_view json) { text_ += json; }
  void string(std::string_view value);
  void number(double value);
  // The object with its closing brace.
  std::string finish() const { return text_ + "}"; }

 private:
  std::string text_ = "{";
  bool members_ = false;
};

// The records' JSON of a list of stretches, [{"start": .., "end": ..,
// "speaker": ..}, ...], and of a problem, {"key": .., "args": {..},
// "detail": ..} (the argument names in byte order, as std::map keeps them).
std::string stretches_json(std::span<const Stretch> stretches);
std::string problem_json(const Problem &problem);

// Handed back with each progress report of a transcription job.
struct ProgressContext {
  uint32_t job_id = 0;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

class AppServices {
 public:
  virtual ~AppServices() = default;

  // The ids the stop and quiet commands set; read without a lock.
  virtual uint32_t stop_id() const = 0;
  virtual uint32_t quiet_id() const = 0;
  bool is_quiet_job(uint32_t job_id) const { return quiet_id() == job_id; }

  // Emits the job event: step "transcribing", the fraction done, the time
  // left and copies of the new segments. Failures are the application's.
  virtual void report_job_progress(const ProgressContext &progress,
                                   std::span<const Segment> segments, double fraction) = 0;

  // Sends a named event with a JSON payload to the page; false when the
  // window shell refused it.
  virtual bool emit(std::string_view event, const std::string &payload) = 0;
  bool emit_download(const std::string &payload) { return emit("download", payload); }

  // "name": [{"start": .., "end": .., "speaker": ..}, ...]; the writer's
  // failure, if any.
  virtual std::optional<std::string> serialize_stretches_field(JsonObjectWriter &writer,
                                                               std::string_view name,
                                                               std::span<const Stretch> stretches);
  // "problem": null, or {"key": .., "args": {..}, "detail": ..}.
  virtual std::optional<std::string> serialize_problem_field(JsonObjectWriter &writer,
                                                             const std::optional<Problem> &problem);

  // The application's data folder (not created), or why it is unknown.
  virtual std::variant<std::filesystem::path, std::string> app_data_dir() = 0;
  // Preloads the chosen model after a catalog model's download.
  virtual void ready(std::string_view catalog_model) = 0;
};

// The quit check a transcription job installs in its speaker context.
std::function<bool()> quiet_check(const AppServices &services, uint32_t job_id);

}  // namespace sorvat
