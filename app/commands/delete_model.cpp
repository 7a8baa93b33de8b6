// Deleting a downloaded model, or what a stopped download of one kept. The
// model in use is never deleted: a transcription with it, a speaker finding,
// or a load under way makes the command refuse.
#include "app/commands/commands.h"
#include "app/models/download_control.h"
#include "app/records/page_json.h"
#include "store/download_state.h"
#include "store/editions.h"
#include "store/models_folder.h"
#include "store/paths.h"
#include "sorvat_text.h"

namespace sorvat::app {

namespace {

Problem plain(const char *key) { return Problem{.key = key, .args = {}, .detail = {}}; }

Problem cant_delete(std::string text) { return with_detail(plain("manage.cant_delete"), std::move(text)); }

struct ModelPaths {
  fs::path full, slim;
};

// The two model files a catalog model can be loaded from: "{id}.svf" and the
// model file of its first edition with an encoder.
ModelPaths model_paths(const fs::path &models, const store::CatalogModel &model) {
  ModelPaths paths{.full = store::svf_path(models, model), .slim = {}};
  for (const store::Edition &edition : model.editions)
    if (edition.encoder) {
      paths.slim = models / std::string(edition.model.file);
      break;
    }
  return paths;
}

bool same_model_path(const ModelPaths &paths, const fs::path &path) {
  if (store::same_file(paths.full, path)) return true;
  return !paths.slim.empty() && store::same_file(paths.slim, path);
}

Outcome delete_speaker(AppHandle &app, const fs::path &models, bool part) {
  AppState &state = app.state();
  const store::Catalog &catalog = store::active_catalog();
  if (!part) {
    std::unique_lock speaker(state.speaker_model.lock, std::try_to_lock);
    if (!speaker.owns_lock()) return plain("manage.speakers_busy");
    state.speaker_model.value.reset();
    if (auto error = store::delete_speaker_model(models, false, catalog)) return cant_delete(*error);
    return json_null();
  }
  {
    std::lock_guard guard(state.download.lock);
    auto &record = state.download.value;
    if (record && store::downloading_name(*record) == catalog.speaker.name &&
        record->running.load(std::memory_order_acquire)) {
      record->cancel.store(true, std::memory_order_release);
      return json_null();
    }
  }
  if (auto error = store::delete_speaker_model(models, true, catalog)) return cant_delete(*error);
  return json_null();
}

Outcome delete_catalog_model(AppHandle &app, const fs::path &data, const store::CatalogModel &model, bool part) {
  AppState &state = app.state();
  fs::path models = store::models_folder(data);
  if (part) {
    {
      std::lock_guard guard(state.download.lock);
      if (state.download.value && store::downloading_name(*state.download.value) == model.id) {
        if (auto problem = cancel_download_step(app, *state.download.value)) return *problem;
        return json_null();
      }
    }
    if (auto error = store::discard_model_leftovers(models, model)) return cant_delete(*error);
    return json_null();
  }

  ModelPaths paths = model_paths(models, model);
  std::optional<std::string> job;
  {
    std::lock_guard guard(state.job_model.lock);
    job = state.job_model.value;
  }
  if (job && same_model_path(paths, fs::path(*job))) return plain("manage.busy");

  std::unique_lock speech(state.speech_model.lock, std::try_to_lock);
  if (speech.owns_lock()) {
    auto &loaded = state.speech_model.value;
    if (loaded && same_model_path(paths, fs::path(loaded->path))) loaded.reset();
  } else if (!job) {
    // No transcription holds the slot, so a preload or an own model file is
    // being loaded, possibly from this model's file: deleting it now could
    // leave the slot holding a model whose file is gone.
    return plain("manage.busy");
  }
  auto result = store::delete_model_files(data, model);
  if (auto *failure = std::get_if<store::DeleteFailure>(&result)) return cant_delete(failure->text);
  const store::CatalogModel *now = std::get<const store::CatalogModel *>(result);
  return now ? JsonText{text::json_quoted(now->id)} : json_null();
}

}  // namespace

Outcome delete_model_command(CommandCall &call) {
  std::string name = call.args.text("name");
  bool part = call.args.boolean("part");
  const store::Catalog &catalog = store::active_catalog();
  const store::CatalogModel *model = store::catalog_model(name, catalog);
  if (!model && name != catalog.speaker.name) return no_such_model();
  auto folder = data_folder(call.app);
  if (auto *problem = std::get_if<Problem>(&folder)) return *problem;
  const fs::path &data = std::get<fs::path>(folder);
  if (!model) return delete_speaker(call.app, store::models_folder(data), part);
  return delete_catalog_model(call.app, data, *model, part);
}

}  // namespace sorvat::app
