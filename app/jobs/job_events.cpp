#include "app/jobs/job_events.h"

#include <cmath>
#include <limits>

#include "app/records/page_json.h"
#include "sorvat_text.h"

namespace sorvat::app {

std::string job_event_json(const JobEvent &e) {
  RecordWriter w;
  w.integer("id", e.id);
  w.text("step", e.step);
  w.time("done", e.done);
  w.time("eta", e.eta);
  w.time("duration", e.duration);
  w.field_segments(e.segments);
  w.field_peaks(e.peaks);
  w.raw("audio", e.audio ? text::json_quoted(*e.audio) : "null");
  w.time("fps", e.fps);
  w.boolean("speakers", e.speakers);
  w.time("took", e.took);
  w.time("transcribed", e.transcribed);
  w.text("model", e.model);
  w.raw("recent", e.recent ? text::json_quoted(*e.recent) : "null");
  w.field_stretches(e.stretches);
  w.text("diarizer", e.diarizer);
  w.problem_field(e.problem);
  if (e.notice) w.text("notice", *e.notice);
  return w.finish();
}

void emit_job_event(AppHandle &app, const JobEvent &event) {
  try {
    std::string payload = job_event_json(event);
    (void)app.emit("job", payload);  // a lost event is not repeated
  } catch (...) {
  }
}

void emit_job_error(AppHandle &app, uint32_t job_id, Problem problem) {
  JobEvent e;
  e.id = job_id;
  e.step = "error";
  e.problem = std::move(problem);
  emit_job_event(app, e);
}

Problem problem_key_for(const char *key, const std::string &text) {
  return Problem{text.find("memory") != std::string::npos ? "problem.memory" : key, {}, text};
}

std::vector<uint8_t> waveform_outline(std::span<const float> samples) {
  std::vector<uint8_t> out(kOutlineLevels, 0);
  uint64_t n = samples.size();
  if (n == 0) return out;
  std::vector<double> levels(kOutlineLevels);
  double top = std::numeric_limits<double>::lowest();
  bool sound = false;
  for (uint64_t i = 0; i < kOutlineLevels; i++) {
    uint64_t from = i * n / kOutlineLevels;
    uint64_t to = std::max((i + 1) * n / kOutlineLevels, from + 1);
    double sum = 0;
    for (uint64_t k = from; k < to; k++) sum += static_cast<double>(samples[k]) * static_cast<double>(samples[k]);
    if (sum > 0) sound = true;
    levels[i] = 10.0 * std::log10(sum / static_cast<double>(to - from) + 1e-12);
    if (!std::isnan(levels[i]) && levels[i] > top) top = levels[i];
  }
  // Digital silence has no loudest slice to scale from: it draws flat.
  if (!sound) return out;
  double floor = top - 48.0;
  for (size_t i = 0; i < kOutlineLevels; i++) {
    double v = (levels[i] - floor) / 48.0;
    if (std::isnan(v)) continue;
    v = std::clamp(v, 0.0, 1.0);
    double b = std::round(v * 255.0);
    out[i] = static_cast<uint8_t>(std::min(b, 255.0));
  }
  return out;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  auto d = std::chrono::steady_clock::now() - start;
  if (d.count() < 0) return 0;
  return std::chrono::duration<double>(d).count();
}

uint32_t JobServices::stop_id() const { return app_.state().stop.load(std::memory_order_relaxed); }
uint32_t JobServices::quiet_id() const { return app_.state().quiet.load(std::memory_order_relaxed); }

void JobServices::report_job_progress(const ProgressContext &progress, std::span<const Segment> segments,
                                      double fraction) {
  double elapsed = seconds_since(progress.started);
  double eta = 0;
  if (fraction < 1) eta = (1 - fraction) * (elapsed / fraction);  // x = 0 gives null
  if (std::isnan(fraction)) eta = 0;
  JobEvent e;
  e.id = progress.job_id;
  e.step = "transcribing";
  e.done = fraction;
  e.eta = eta;
  e.duration = duration_;
  e.segments.assign(segments.begin(), segments.end());
  e.transcribed = elapsed;
  emit_job_event(app_, e);
}

bool JobServices::emit(std::string_view event, const std::string &payload) {
  return !app_.emit(event, payload).has_value();
}

std::variant<std::filesystem::path, std::string> JobServices::app_data_dir() {
  FolderLookup f = app_.app_data_dir();
  if (auto *p = std::get_if<fs::path>(&f)) return *p;
  return std::get<std::string>(f);
}

}  // namespace sorvat::app
