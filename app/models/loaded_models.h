// Loading the speech and speaker models into AppState's slots; the caller
// holds the slot's lock. A slot holding the same file is reused as it is.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "app/core/state.h"

namespace sorvat::app {

// Paths compared component by component.
bool same_model_path(const std::string &a, const std::string &b);

// The slot holds the model at the path as load_asr_model would leave it (no
// newer build of it waits to be put in place), so loading it takes no time.
bool asr_model_loaded(const std::optional<LoadedRecognizer> &slot, const std::filesystem::path &data_folder,
                      const std::filesystem::path &model_path);

// The loaded recognizer, or the failure text; the slot is empty on failure.
// A catalog model's file in the data folder's models folder whose verified
// newer build waits beside it (".next") is first put in place, the slot
// emptied before, so the load reads the newer build.
std::variant<LoadedRecognizer *, std::string> load_asr_model(std::optional<LoadedRecognizer> &slot,
                                                             const std::filesystem::path &data_folder,
                                                             const std::filesystem::path &model_path);
std::variant<LoadedDiarizer *, std::string> load_diarizer(std::optional<LoadedDiarizer> &slot,
                                                          const std::filesystem::path &model_path);

}  // namespace sorvat::app
