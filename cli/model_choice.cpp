#include "cli/model_choice.h"

#include <sys/stat.h>

#include <cerrno>

#include "cli/terminal.h"
#include "library/files.h"
#include "store/editions.h"
#include "store/models_folder.h"
#include "store/paths.h"
#include "store/settings.h"
#include "sorvat_text.h"

namespace sorvat::cli {

namespace {

// The part of the id after its last "-": "v2", "v3".
std::string_view short_name(std::string_view id) {
  size_t dash = id.rfind('-');
  return dash == std::string_view::npos ? id : id.substr(dash + 1);
}

// The model file of the first edition that has an encoder: the slim file.
const store::Edition *slim_edition(const store::CatalogModel &model) {
  for (const store::Edition &e : model.editions)
    if (e.encoder) return &e;
  return nullptr;
}

// Whether `name` is something in the file system, whatever it is: an entry
// (a dangling or looping link included), or a path the system refuses for
// another reason than its absence.
bool names_an_entry(const std::string &name) {
  struct stat st;
  if (::lstat(name.c_str(), &st) == 0) return true;
  return errno != ENOENT && errno != ENOTDIR;
}

std::string hint_for(const store::CatalogModel &model) {
  return "sorvat-cli download " + std::string(model.id) + " --cpu downloads the one for the CPU";
}

}  // namespace

std::optional<fs::path> data_folder() { return store::app_data_dir_fallback(); }

OrFailure<const store::CatalogModel *> find_catalog_model(std::string_view name) {
  for (const store::CatalogModel &m : store::active_catalog().models)
    if (name == m.id || text::equal_ascii_nocase(name, m.key) || name == short_name(m.id)) return &m;
  return "no model " + std::string(name) + " (sorvat-cli models shows the list)";
}

bool cpu_edition_complete(const fs::path &models, const store::CatalogModel &model) {
  const store::Edition &cpu = store::cpu_edition(model);
  std::error_code ec;
  fs::path file = models / (std::string(model.id) + ".svf");
  auto size = fs::file_size(file, ec);
  return !ec && size == cpu.model.size;
}

const store::Edition *neural_engine_edition(const store::CatalogModel &model) {
  for (const store::Edition &e : model.editions)
    if (e.requirement.kind == store::Requirement::Kind::apple) return &e;
  return nullptr;
}

bool neural_engine_edition_present(const fs::path &models, const store::CatalogModel &model) {
  const store::Edition *e = neural_engine_edition(model);
  return e && store::edition_paths(models, model, *e).has_value();
}

bool neural_engine_usable() {
  for (const store::CatalogModel &m : store::active_catalog().models) {
    const store::Edition *e = neural_engine_edition(m);
    if (e && store::edition_fits(e->requirement) != 0) return true;
  }
  return false;
}

fs::path encoder_dir_path(const fs::path &folder, const store::CatalogModel &model) {
  return folder / (std::string(model.id) + "-encoder.mlmodelc");
}

OrFailure<fs::path> resolve_model_path(const std::optional<std::string> &model) {
  auto data = data_folder();
  if (!data) return std::string("no data folder for the app on this system");
  fs::path models = store::models_folder(*data);
  if (model) {
    if (files::is_regular(*model)) return fs::path(*model);
    auto found = find_catalog_model(*model);
    if (auto *failure = std::get_if<std::string>(&found)) {
      // A name that is there but cannot be a model file (a FIFO, a folder,
      // a link loop, a folder we may not enter) gets the reason a speaker
      // model named the same way gets, not a hint to a list it isn't in.
      if (names_an_entry(*model))
        if (auto why = check_model_file(*model)) return std::move(*why);
      return std::move(*failure);
    }
    const store::CatalogModel &m = *std::get<const store::CatalogModel *>(found);
    if (cpu_edition_complete(models, m)) return models / (std::string(m.id) + ".svf");
    if (neural_engine_usable() && neural_engine_edition_present(models, m))
      if (const store::Edition *slim = slim_edition(m)) return models / std::string(slim->model.file);
    return std::string(m.id) + " isn't downloaded: sorvat-cli download " + std::string(m.id);
  }
  auto loaded = store::load_settings(*data);
  if (auto *why = std::get_if<std::string>(&loaded)) return std::move(*why);
  const store::Settings &settings = std::get<store::SettingsRead>(loaded).settings;
  if (auto chosen = store::chosen_model_file(*data, settings)) return *chosen;
  if (settings.model && neural_engine_usable()) {
    if (const store::CatalogModel *m = store::catalog_model(*settings.model))
      if (neural_engine_edition_present(models, *m))
        if (const store::Edition *slim = slim_edition(*m)) return models / std::string(slim->model.file);
  }
  return std::string("no model yet: choose one in the app, or sorvat-cli download parakeet-tdt-0.6b-v2");
}

OrFailure<Encoder> choose_encoder(sv_asr *asr, ModelRef model, const fs::path &model_path,
                                      bool quiet, bool cpu) {
  bool own = sv_model_has_encoder(model.handle) != 0;
  fs::path folder = model_path.parent_path();
  if (folder.empty()) folder = ".";
  const store::CatalogModel *catalog = nullptr;
  for (const store::CatalogModel &m : store::active_catalog().models) {
    std::string id(m.id);
    if (store::same_file(model_path, folder / (id + ".svf")) ||
        store::same_file(model_path, folder / (id + "-slim.svf"))) {
      catalog = &m;
      break;
    }
  }
  if (!catalog) {
    if (own) return Encoder{std::string(kCpuLabel)};
    return model_path.string() + " has no encoder of its own and isn't a catalog model's";
  }
  std::string id(catalog->id);
  std::string hint = hint_for(*catalog);
  if (cpu) {
    if (own) return Encoder{std::string(kCpuLabel)};
    return id + " here is the Neural Engine's edition, with no encoder for the CPU: " + hint;
  }
  if (!neural_engine_usable()) {
    if (own) return Encoder{std::string(kCpuLabel)};
    return "the Neural Engine's edition needs macOS 15 or later: " + hint;
  }
  fs::path encoder = encoder_dir_path(folder, *catalog);
  if (!files::is_regular(encoder / "model.mil")) {
    if (own) return Encoder{std::string(kCpuLabel)};
    return id + "'s Core ML encoder isn't here: sorvat-cli download " + id;
  }
  ProgressLine line(!quiet && stderr_is_terminal());
  line.show("loading the Neural Engine's encoder (the first time, Core ML compiles it for this Mac)");
  auto failure = use_neural_engine(asr, encoder);
  line.clear();
  if (!failure) return Encoder{std::string(kNeuralEngineLabel)};
  use_neural_engine(asr, std::nullopt);
  if (own) {
    std::string warning = "sorvat-cli: the Neural Engine can't run the encoder here (" + text::terminal_safe(*failure) +
                          "); using the CPU\n";
    std::fwrite(warning.data(), 1, warning.size(), stderr);
    return Encoder{std::string(kCpuLabel)};
  }
  return "the Neural Engine can't run the encoder here (" + *failure + "): " + hint;
}

OrFailure<fs::path> resolve_diarizer_path(const std::optional<std::string> &diarizer) {
  if (diarizer) return fs::path(*diarizer);
  auto data = data_folder();
  if (!data) return std::string("no folder for the app's data");
  const store::SpeakerModelInfo &speaker = store::active_catalog().speaker;
  fs::path file = store::models_folder(*data) / std::string(speaker.file.file);
  if (files::is_regular(file)) return file;
  return "the speaker model isn't downloaded: sorvat-cli download " + std::string(speaker.name) +
         " downloads it, or name one with --diarizer";
}

}  // namespace sorvat::cli
