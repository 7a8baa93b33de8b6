// The transcription job's "job" events, its progress reports, failure keys
// and the waveform outline.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/core/handle.h"
#include "library/problem.h"
#include "library/records.h"
#include "library/services.h"

namespace sorvat::app {

inline constexpr size_t kOutlineLevels = 2400;

struct JobEvent {
  uint32_t id = 0;
  std::string step;
  double done = 0, eta = 0, duration = 0;
  std::vector<Segment> segments;
  std::vector<uint8_t> peaks;
  std::optional<std::string> audio;
  double fps = 0;
  bool speakers = false;
  double took = 0, transcribed = 0;
  std::string model;
  std::optional<std::string> recent;
  std::vector<Stretch> stretches;
  std::string diarizer;
  std::optional<Problem> problem;
  // A catalog key for something the user should know that did not stop the
  // job (a recording cut short); only the job's first event carries it.
  std::optional<std::string> notice;
};

std::string job_event_json(const JobEvent &event);
void emit_job_event(AppHandle &app, const JobEvent &event);
void emit_job_error(AppHandle &app, uint32_t job_id, Problem problem);
// "problem.memory" when the text mentions memory, else the key.
Problem problem_key_for(const char *key, const std::string &text);

// 2400 levels on a 48 dB scale below the loudest slice; all 0 when the
// recording holds no sound at all.
std::vector<uint8_t> waveform_outline(std::span<const float> samples);

// Seconds since the instant; 0 when the clock went backwards.
double seconds_since(std::chrono::steady_clock::time_point start);

// The library's view of the application during a job.
class JobServices : public AppServices {
 public:
  JobServices(AppHandle &app, double duration) : app_(app), duration_(duration) {}
  uint32_t stop_id() const override;
  uint32_t quiet_id() const override;
  void report_job_progress(const ProgressContext &progress, std::span<const Segment> segments,
                           double fraction) override;
  bool emit(std::string_view event, const std::string &payload) override;
  std::variant<std::filesystem::path, std::string> app_data_dir() override;
  void ready(std::string_view) override {}

 private:
  AppHandle &app_;
  double duration_;
};

}  // namespace sorvat::app
