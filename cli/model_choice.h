// Which model files the tool loads: the speech model from -m or from the
// app's choice, where its encoder runs, and the speaker model for --speakers.
// The app's data folder and settings are shared with the app.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "library/bindings.h"
#include "store/catalog.h"

namespace sorvat::cli {

namespace fs = std::filesystem;

inline constexpr std::string_view kCpuLabel = "CPU";
inline constexpr std::string_view kNeuralEngineLabel = "Neural Engine";

template <class T>
using OrFailure = std::variant<T, std::string>;

// The data folder, or none on a system without a home folder.
std::optional<fs::path> data_folder();

// By id, the English/Multilingual word in any ASCII case, or the short
// name; else "no model NAME (sorvat-cli models shows the list)".
OrFailure<const store::CatalogModel *> find_catalog_model(std::string_view name);

bool cpu_edition_complete(const fs::path &models, const store::CatalogModel &model);
const store::Edition *neural_engine_edition(const store::CatalogModel &model);
bool neural_engine_edition_present(const fs::path &models, const store::CatalogModel &model);
bool neural_engine_usable();
fs::path encoder_dir_path(const fs::path &folder, const store::CatalogModel &model);

OrFailure<fs::path> resolve_model_path(const std::optional<std::string> &model);
// Where the encoder runs: kCpuLabel or kNeuralEngineLabel.
struct Encoder {
  std::string label;
};
// After the recognizer is made for the loaded model.
OrFailure<Encoder> choose_encoder(sv_asr *asr, ModelRef model, const fs::path &model_path,
                                      bool quiet, bool cpu);

OrFailure<fs::path> resolve_diarizer_path(const std::optional<std::string> &diarizer);

}  // namespace sorvat::cli
