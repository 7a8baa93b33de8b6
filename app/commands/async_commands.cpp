// The task bodies that read their arguments and hand the work to a blocking
// job, waiting for it without doing any of it themselves.
#include "app/commands/commands.h"
#include "app/jobs/jobs.h"

namespace sorvat::app {

namespace {

Outcome as_outcome(std::variant<std::string, Problem> result) {
  if (auto *json = std::get_if<std::string>(&result)) return JsonText{std::move(*json)};
  return std::get<Problem>(std::move(result));
}

}  // namespace

Outcome transcribe_command(CommandCall &call) {
  uint32_t id = call.args.u32("id");
  // 0 stands for "no job" in the stop and quiet ids: a job numbered 0 would
  // stop at once whenever nothing was asked to stop.
  if (id == 0) call.args.refuse("id", "invalid value: integer `0`, expected a job id from 1");
  std::filesystem::path path = call.args.path("path");
  AppHandle &app = call.app;
  // Transcribed, stopped or failed: the answer is null all the same; the
  // outcome reaches the page as the job's events.
  return as_outcome(app.runtime().run_blocking<std::string>([&app, id, path]() -> std::variant<std::string, Problem> {
    run_transcription_job(app, id, path);
    return std::string("null");
  }));
}

Outcome reload_audio_command(CommandCall &call) {
  std::string id = call.args.text("id");
  AppHandle &app = call.app;
  return as_outcome(app.runtime().run_blocking<std::string>([&app, id] { return reload_audio_job(app, id); }));
}

Outcome find_speakers_command(CommandCall &call) {
  std::string id = call.args.text("id");
  AppHandle &app = call.app;
  return as_outcome(app.runtime().run_blocking<std::string>([&app, id] { return find_speakers_job(app, id); }));
}

Outcome install_cli_command(CommandCall &call) {
  return as_outcome(call.app.runtime().run_blocking<std::string>([] { return install_cli_job(); }));
}

}  // namespace sorvat::app
