// The status the page asks for after every change: the chosen model, the
// catalog with what is on disk and what may be fetched, the download under
// way, the preferences, the fixed facts of this build and the speaker model's
// offer. Before answering it forgets an own model file that has gone away and
// sets putting a verified newer build in place going when nothing uses it.
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <set>

#include "app/commands/commands.h"
#include "app/records/page_json.h"
#include "library/bindings.h"
#include "store/download.h"
#include "store/download_state.h"
#include "store/editions.h"
#include "store/paths.h"
#include "store/refusals.h"
#include "store/settings.h"
#include "sorvat_text.h"

namespace sorvat::app {

std::span<const std::string_view> media_extensions() {
  static constexpr std::string_view list[] = {"mp3", "mp4", "m4a", "m4v", "mov", "wav",  "aac",
                                              "aif", "aiff", "caf", "flac", "ogg", "opus", "webm",
                                              "mkv", "wma", "wmv", "avi", "3gp", "amr"};
  return list;
}

namespace {

constexpr std::string_view VERSION = "0.9.8";
// The extensions among the media ones that name video containers.
constexpr std::string_view VIDEO_EXTENSIONS[] = {"mp4", "m4v", "mov", "webm", "mkv", "wmv", "avi", "3gp"};

// No Neural Engine on this platform: Core ML editions fit nowhere here.
constexpr bool NEURAL_ENGINE = false;

// out starts as "[", so a size above 1 means an item is already written and needs a comma first.
template <class List>
std::string texts_json(const List &list) {
  std::string out = "[";
  for (const auto &item : list) {
    if (out.size() > 1) out += ',';
    out += text::json_quoted(item);
  }
  return out + "]";
}

std::string file_json(const store::CatalogFile &file) {
  RecordWriter w;
  w.integer("bytes", file.size);
  w.text("file", file.file);
  w.text("sha256", file.sha256);
  return w.finish();
}

// A version becomes a two-number array, so major 14 and minor 2 give "[14,2]".
std::string version_json(store::Version v) {
  return "[" + std::to_string(v.major) + "," + std::to_string(v.minor) + "]";
}

// Each requirement kind gets its own shape: none is "cpu" alone, apple is "coreml" with its ios
// and macos versions, npu is "qnn" with its chip and systems.
std::string runtime_json(const store::Requirement &req) {
  RecordWriter w;
  switch (req.kind) {
    case store::Requirement::Kind::none:
      w.text("kind", "cpu");
      break;
    case store::Requirement::Kind::apple:
      w.raw("ios", version_json(req.ios));
      w.text("kind", "coreml");
      w.raw("macos", version_json(req.macos));
      break;
    case store::Requirement::Kind::npu:
      w.text("chip", req.chip);
      w.text("kind", "qnn");
      w.raw("systems", texts_json(req.systems));
      break;
  }
  return w.finish();
}

std::string edition_json(const store::Edition &edition) {
  RecordWriter w;
  w.raw("encoder", edition.encoder ? file_json(*edition.encoder) : "null");
  w.text("id", edition.name);
  w.raw("model", file_json(edition.model));
  w.raw("runtime", runtime_json(edition.requirement));
  return w.finish();
}

// A missing value becomes JSON null, not 0.
std::string optional_integer(const std::optional<uint64_t> &value) {
  return value ? std::to_string(*value) : "null";
}

std::string catalog_entry_json(const fs::path &models, const store::CatalogModel &model) {
  const store::HostPlatform &host = store::host_platform();
  std::vector<store::Refusal> refusals = store::read_refusals(models);
  // offered is the edition a download would target, given the refusals recorded in the models
  // folder; best comes from a predicate that returns false for every edition, and the CPU edition
  // is used when there is none.
  const store::Edition &offered = store::target_edition(model, refusals, host);
  const store::Edition *best = store::best_edition(model, [](const store::Edition &) { return false; }, host);
  if (!best) best = &store::cpu_edition(model);
  // A refusal is looked up only for best on this host, and is sent as a quoted text or null.
  std::optional<std::string> refused = store::find_refusal(refusals, model, *best, host.here);
  bool have = store::usable_edition(models, model, refusals, host).has_value();

  uint64_t bytes = 0;
  // With a usable edition, bytes is the size of what is installed, each file name counted once
  // because editions may share files; without one, it is what the offered edition would fetch,
  // e.g. a 600 MB model plus a 200 MB encoder gives 800 MB.
  if (have) {
    std::set<std::string_view> seen;
    for (const store::CatalogFile &file : store::catalog_files(model)) {
      if (!seen.insert(file.file).second) continue;
      if (store::file_state(models, file).installed()) bytes += file.size;
    }
  } else {
    bytes = offered.model.size + (offered.encoder ? offered.encoder->size : 0);
  }

  uint64_t partial = 0;
  std::optional<uint64_t> faster, update;
  // Only the field that matches the plan's kind is set, so at most one of partial, faster and
  // update differs from 0 or null.
  if (auto plan = store::plan_download(models, model, refusals, host)) {
    if (plan->kind == store::DownloadPlan::first) partial = plan->partial;
    if (plan->kind == store::DownloadPlan::faster) faster = plan->total;
    if (plan->kind == store::DownloadPlan::update) update = plan->total;
  }

  std::string editions = "[";
  for (const store::Edition &edition : model.editions) {
    if (editions.size() > 1) editions += ',';
    editions += edition_json(edition);
  }
  editions += "]";

  RecordWriter w;
  w.text("about", model.about);
  w.text("accuracy", model.url);
  w.integer("bytes", bytes);
  w.raw("editions", editions);
  w.text("key", model.key);
  w.text("label", model.label);
  w.raw("languages", texts_json(model.languages));
  w.text("name", model.id);
  w.boolean("have", have);
  w.integer("partial", partial);
  w.raw("faster", optional_integer(faster));
  w.raw("update", optional_integer(update));
  w.raw("refused", refused ? text::json_quoted(*refused) : "null");
  return w.finish();
}

std::string prefs_json(const store::Prefs &p) {
  RecordWriter w;
  w.boolean("next_to_original", p.next_to_original);
  w.boolean("times", p.times);
  w.boolean("frames", p.frames);
  w.time("fps", p.fps);
  w.boolean("video_rate", p.video_rate);
  w.time("speed", p.speed);
  w.time("volume", p.volume);
  w.time("side", p.side);
  w.boolean("speakers", p.speakers);
  w.boolean("names", p.names);
  return w.finish();
}

std::string diarizer_json(const fs::path &data, const fs::path &models) {
  const store::SpeakerModelInfo &speaker = store::active_catalog().speaker;
  store::DownloadItem item = store::speaker_download_item(models, speaker);
  uint64_t kept = 0;
  struct stat st{};
  // stat fails when there is no partial file, so kept stays 0; a part larger than the full file is
  // capped, so 120 bytes against a 100-byte file report 100.
  if (::stat(item.part.c_str(), &st) == 0) kept = std::min<uint64_t>(uint64_t(st.st_size), speaker.file.size);
  RecordWriter w;
  w.text("name", speaker.name);
  w.text("license", speaker.license);
  w.integer("bytes", speaker.file.size);
  w.integer("kept", kept);
  w.boolean("have", store::speaker_model_path(data).has_value());
  return w.finish();
}

// Puts verified newer builds in place when no transcription, download or
// load uses the models. Promoting may unpack an archive, so it runs as a task
// of its own; the page sees the result in its next status.
std::atomic<bool> settling{false};

// Gives up at once when a job holds a model, a download is running, or the speech model lock is
// taken, so a status never waits on a load.
void settle_idle(AppHandle &app, const fs::path &data, const fs::path &models) {
  const store::Catalog &catalog = store::active_catalog();
  AppState &state = app.state();
  {
    std::lock_guard guard(state.job_model.lock);
    if (state.job_model.value) return;
  }
  {
    std::lock_guard guard(state.download.lock);
    if (state.download.value && state.download.value->running.load(std::memory_order_acquire)) return;
  }
  // try_to_lock keeps the speech lock for the whole loop, so no load can start while files are
  // promoted.
  std::unique_lock speech(state.speech_model.lock, std::try_to_lock);
  if (!speech.owns_lock()) return;
  for (const store::CatalogModel &model : catalog.models) {
    if (!store::has_pending_update(models, model)) continue;
    auto &loaded = state.speech_model.value;
    // A loaded speech model whose file belongs to the model being promoted is dropped first, so
    // the promotion never replaces files behind a loaded model.
    if (loaded && store::catalog_model_of_file(data, fs::path(loaded->path), catalog) == &model) loaded.reset();
    // A failed promotion is only printed to standard error; the loop goes on with the next model.
    if (auto error = store::promote_next(models, model)) std::fprintf(stderr, "sorvat: %s\n", error->c_str());
  }
}

void settle_idle_later(AppHandle &app, const fs::path &data, const fs::path &models) {
  bool pending = false;
  for (const store::CatalogModel &model : store::active_catalog().models)
    pending = pending || store::has_pending_update(models, model);
  // exchange(true) returns the old flag, so only one settle task runs at a time and the others
  // return here.
  if (!pending || settling.exchange(true)) return;
  // data and models are copied into the task because the caller's paths go away; app is captured
  // by reference and has to outlive the task.
  bool started = app.runtime().spawn([&app, data, models] {
    settle_idle(app, data, models);
    settling.store(false);
  });
  // When spawn refuses, the flag is cleared so that a later status can try again.
  if (!started) settling.store(false);
}

// An own model file that is gone (or is no file) is forgotten. One that
// cannot be looked at just now (a volume not mounted, no permission) stays
// chosen: `ready` then tells the page it cannot be used.
bool model_file_gone(const fs::path &file) {
  struct stat st{};
  // stat follows symbolic links, so a link to nothing fails with ENOENT and counts as gone, while
  // a folder or device counts as gone through S_ISREG.
  if (::stat(file.c_str(), &st) == 0) return !S_ISREG(st.st_mode);
  return errno == ENOENT || errno == ENOTDIR;
}

std::optional<Problem> forget_missing_model_file(const fs::path &data, store::Settings &settings) {
  // The check without the lock avoids a settings write in the common case where nothing is gone.
  if (!settings.model_file || !model_file_gone(*settings.model_file)) return std::nullopt;
  // Asked again of the settings as they are under the lock: another writer
  // may have chosen another file meanwhile.
  auto error = store::update_settings(data, [&](store::Settings &now) {
    if (now.model_file && model_file_gone(*now.model_file)) now.model_file.reset();
    // The caller's copy becomes what is stored now, including other writers' changes, even when
    // nothing was reset.
    settings = now;
  });
  if (error) return unexpected_problem(*error);
  return std::nullopt;
}

}  // namespace

Outcome status_command(CommandCall &call) {
  auto folder = data_folder(call.app);
  if (auto *problem = std::get_if<Problem>(&folder)) return *problem;
  const fs::path &data = std::get<fs::path>(folder);
  store::Settings settings = store::read_settings(data);
  // A vanished model file is forgotten before `ready` and `model_file` are worked out, so this
  // answer does not name it.
  if (auto problem = forget_missing_model_file(data, settings)) return *problem;
  fs::path models = store::models_folder(data);
  // Promotion only starts here on a task; the catalog below may still show the state from before
  // it.
  settle_idle_later(call.app, data, models);

  std::optional<store::DownloadProgress> download;
  {
    AppState &state = call.app.state();
    std::lock_guard guard(state.download.lock);
    // The snapshot is taken under the download's lock; the JSON is built afterwards without it.
    if (state.download.value) download = store::download_snapshot(*state.download.value);
  }
  // A download that is cancelled or done is reported as null, as if none were under way.
  if (download && (download->step == "cancelled" || download->step == "done")) download.reset();
  // ready is whether chosen_model_file finds a file for the current settings.
  bool ready = store::chosen_model_file(data, settings).has_value();

  std::string catalog = "[";
  for (const store::CatalogModel &model : store::active_catalog().models) {
    if (catalog.size() > 1) catalog += ',';
    catalog += catalog_entry_json(models, model);
  }
  catalog += "]";

  RecordWriter status;
  status.raw("model", settings.model ? text::json_quoted(*settings.model) : "null");
  status.raw("model_file", settings.model_file ? path_json(*settings.model_file) : "null");
  status.boolean("ready", ready);
  status.raw("catalog", catalog);
  status.raw("download", download ? store::download_progress_json(*download) : "null");
  status.raw("prefs", prefs_json(settings.prefs));
  status.text("version", VERSION);
  status.text("backend", backend_name());
  status.boolean("neural", NEURAL_ENGINE);
  // Fixed facts of this build: Linux, not from a store, data outside the package, revealing files
  // is supported.
  status.text("platform", "linux");
  status.boolean("store", false);
  status.boolean("data_in_package", false);
  status.boolean("reveal", true);
  status.raw("media", texts_json(media_extensions()));
  status.raw("video", texts_json(VIDEO_EXTENSIONS));
  status.raw("diarizer", diarizer_json(data, models));
  return JsonText{status.finish()};
}

}  // namespace sorvat::app
