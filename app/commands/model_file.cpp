// A model file of the user's own: chosen in a panel or opened by path. The
// file is loaded into the speech model slot first, which checks it whole;
// only then do the settings name it.
#include "app/commands/commands.h"
#include "app/models/loaded_models.h"
#include "app/models/model_file_key.h"
#include "app/records/page_json.h"
#include "library/strings.h"
#include "store/models_folder.h"
#include "store/paths.h"
#include "store/settings.h"
#include "sorvat_text.h"

namespace sorvat::app {

namespace {

std::optional<Problem> use_file(AppHandle &app, const fs::path &path) {
  AppState &state = app.state();
  {
    std::lock_guard<std::mutex> guard(state.speech_model.lock);
    auto data = data_folder(app);
    if (auto *problem = std::get_if<Problem>(&data)) return *problem;
    auto loaded = load_asr_model(state.speech_model.value, std::get<fs::path>(data), path);
    if (auto *why = std::get_if<std::string>(&loaded)) return model_file_problem(path, *why);
  }
  auto data = data_folder(app);
  if (auto *problem = std::get_if<Problem>(&data)) return *problem;
  const fs::path &folder = std::get<fs::path>(data);
  const char *catalog_id = nullptr;
  for (const char *id : {"parakeet-tdt-0.6b-v2", "parakeet-tdt-0.6b-v3"}) {
    if (store::same_file(path, store::models_folder(folder) / (std::string(id) + ".svf"))) {
      catalog_id = id;
      break;
    }
  }
  auto error = store::update_settings(folder, [&](store::Settings &settings) {
    if (catalog_id) {
      settings.model = catalog_id;
      settings.model_file.reset();
    } else {
      settings.model_file = path;
    }
    // Naming the catalog model behind an own copy only serves its Neural
    // Engine encoder, which this platform does not have.
    settings.model_file_is.reset();
  });
  if (error) return unexpected_problem(*error);
  return std::nullopt;
}

}  // namespace

Outcome use_model_file_command(CommandCall &call) {
  DialogRequest request;
  request.kind = DialogRequest::Kind::open_file;
  request.filters = {{tr("dialog.model_files"), {"svf"}}};
  DialogAnswer answer = call.app.show_dialog(request);
  if (answer.empty()) return JsonText{"false"};
  if (answer.front().empty()) return unexpected_problem("the chosen location is not a file");
  if (auto problem = use_file(call.app, answer.front())) return *problem;
  return JsonText{"true"};
}

Outcome open_model_command(CommandCall &call) {
  fs::path path = call.args.path("path");
  if (auto problem = use_file(call.app, path)) return *problem;
  std::string name = path.has_filename() && path.filename() != ".." && path.filename() != "." ? path.filename().string() : "";
  return JsonText{text::json_quoted(name)};
}

}  // namespace sorvat::app
