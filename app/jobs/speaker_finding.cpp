// Finding the speakers of a stored transcript afterwards, from its playback
// copy (or its source file), with "finding" events as the search goes.
#include <cmath>

#include "app/jobs/job_events.h"
#include "app/jobs/jobs.h"
#include "app/models/loaded_models.h"
#include "app/records/page_json.h"
#include "app/records/page_path.h"
#include "app/recent/recent.h"
#include "library/decode.h"
#include "library/files.h"
#include "library/finding.h"
#include "library/keepawake.h"
#include "store/models_folder.h"
#include "sorvat.h"

namespace sorvat::app {

namespace {

struct AssertionGuard {
  Assertion assertion;
  ~AssertionGuard() { release_idle_sleep(std::move(assertion)); }
};

}  // namespace

std::variant<std::string, Problem> find_speakers_job(AppHandle &app, std::string id) {
  AssertionGuard keep_awake{prevent_idle_sleep("sorvat is finding the speakers")};
  FolderLookup data = app.app_data_dir();
  if (auto *why = std::get_if<std::string>(&data)) return unexpected_problem(*why);
  const fs::path data_folder = std::get<fs::path>(data);
  std::optional<fs::path> model_path = store::speaker_model_path(data_folder);
  if (!model_path) return Problem{"speakers.no_model", {}, {}};
  auto opened = open_transcript(data_folder, id);
  if (auto *problem = std::get_if<Problem>(&opened)) return *problem;
  const Transcript &t = std::get<Transcript>(opened);
  FolderLookup cache = app.audio_cache_dir();
  if (auto *why = std::get_if<std::string>(&cache)) return unexpected_problem(*why);
  fs::path copy = std::get<fs::path>(cache) / (t.id + ".wav");
  DecodeResult decoded = decode_file(files::is_regular(copy) ? copy : path_from_page(t.path));
  if (auto *failure = std::get_if<std::optional<DecodeError>>(&decoded)) return decode_problem(*failure);
  const auto &samples = std::get<std::vector<float>>(decoded);
  // A source file that changed since the transcript was made would give
  // speakers at the wrong times: refuse it as reloading does.
  if (std::fabs(static_cast<double>(samples.size()) / SV_SAMPLE_RATE - t.duration) > 0.1)
    return Problem{"play.changed", {}, {}};

  JobServices services(app, t.duration);
  FoundSpeakers found;
  std::string diarizer;
  {
    std::lock_guard<std::mutex> guard(app.state().speaker_model.lock);
    auto loaded = load_diarizer(app.state().speaker_model.value, *model_path);
    if (auto *why = std::get_if<std::string>(&loaded)) return unexpected_problem(*why);
    LoadedDiarizer &d = *std::get<LoadedDiarizer *>(loaded);
    diarizer = model_name(d.diarizer.model_ref());
    FindingProgress progress;
    progress.services = &services;
    progress.recent = t.id;
    auto pass = find_speakers_pass(d.diarizer.model_ref(), d.diarizer.handle(), d.diarizer.speakers(), samples,
                                   t.segments, progress);
    if (auto *why = std::get_if<std::string>(&pass)) return unexpected_problem(*why);
    found = std::move(std::get<FoundSpeakers>(pass));
  }

  {
    // Read again under the store's lock: a speaker edit made meanwhile is
    // not overwritten with the state from before the search.
    auto lock = StoreLock::take(data_folder);
    if (auto *error = std::get_if<std::string>(&lock)) return unexpected_problem(*error);
    auto current = open_transcript(data_folder, id);
    if (auto *problem = std::get_if<Problem>(&current)) return *problem;
    Transcript stored = std::move(std::get<Transcript>(current));
    stored.segments = found.segments;
    stored.stretches = found.stretches;
    stored.diarizer = diarizer;
    stored.names.clear();
    stored.hidden = false;
    if (auto problem = rewrite_transcript(data_folder, stored)) return *problem;
  }
  RecordWriter w;
  w.field_segments(found.segments);
  w.field_stretches(found.stretches);
  w.text("diarizer", diarizer);
  return w.finish();
}

}  // namespace sorvat::app
