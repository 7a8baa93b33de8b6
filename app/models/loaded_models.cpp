#include "app/models/loaded_models.h"

#include <cstdio>

#include "app/recent/recent.h"
#include "store/editions.h"
#include "store/models_folder.h"
#include "store/paths.h"

namespace sorvat::app {

namespace {

// The catalog model whose file in the models folder this is, when a
// verified newer build of its files waits there.
const store::CatalogModel *waiting_update(const std::filesystem::path &data_folder,
                                          const std::filesystem::path &model_path) {
  const store::CatalogModel *model = store::catalog_model_of_file(data_folder, model_path);
  if (!model || !store::has_pending_update(store::models_folder(data_folder), *model)) return nullptr;
  return model;
}

// Newer builds first: a verified ".next" of the model's files goes in place
// before loading, with the slot emptied first so nothing maps the file
// being replaced. A failure is told and loading goes on with what is there.
void promote_waiting_builds(std::optional<LoadedRecognizer> &slot, const std::filesystem::path &data_folder,
                            const std::filesystem::path &model_path) {
  const store::CatalogModel *model = waiting_update(data_folder, model_path);
  if (!model) return;
  slot.reset();
  if (auto error = store::promote_next(store::models_folder(data_folder), *model))
    std::fprintf(stderr, "sorvat: %s\n", error->c_str());
}

// A loaded model is used again only while its file is the one it loaded:
// one cut short or written over in place is loaded afresh (the run that met
// the change has already failed and said so).
bool still_whole(ModelRef model) { return !model.engine || !model.engine->model_changed(model.handle); }

}  // namespace

bool same_model_path(const std::string &a, const std::string &b) { return same_source(a, b); }

bool asr_model_loaded(const std::optional<LoadedRecognizer> &slot, const std::filesystem::path &data_folder,
                      const std::filesystem::path &model_path) {
  return slot && same_model_path(slot->path, model_path.string()) && still_whole(slot->recognizer.model_ref()) &&
         !waiting_update(data_folder, model_path);
}

std::variant<LoadedRecognizer *, std::string> load_asr_model(std::optional<LoadedRecognizer> &slot,
                                                             const std::filesystem::path &data_folder,
                                                             const std::filesystem::path &model_path) {
  promote_waiting_builds(slot, data_folder, model_path);
  // This platform has no Neural Engine: a model runs on the CPU with its own
  // encoder, so reuse needs only the same path.
  if (slot && same_model_path(slot->path, model_path.string()) && still_whole(slot->recognizer.model_ref()))
    return &*slot;
  slot.reset();
  auto started = Recognizer::start(model_path);
  if (auto *why = std::get_if<std::string>(&started)) return std::move(*why);
  slot.emplace();
  slot->path = model_path.string();
  slot->recognizer = std::move(std::get<Recognizer>(started));
  slot->neural = false;
  return &*slot;
}

std::variant<LoadedDiarizer *, std::string> load_diarizer(std::optional<LoadedDiarizer> &slot,
                                                          const std::filesystem::path &model_path) {
  if (slot && same_model_path(slot->path, model_path.string()) && still_whole(slot->diarizer.model_ref()))
    return &*slot;
  slot.reset();
  auto started = Diarizer::start(model_path);
  if (auto *why = std::get_if<std::string>(&started)) return std::move(*why);
  slot.emplace();
  slot->path = model_path.string();
  slot->diarizer = std::move(std::get<Diarizer>(started));
  return &*slot;
}

}  // namespace sorvat::app
