// Installed editions and model management: which edition of a model is
// installed and usable, what a download must fetch, which model file to load
// and which Core ML encoder goes with it, and the actions behind the page's
// buttons (a model worked, discard a download's leftovers, delete a model).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "store/catalog.h"
#include "store/refusals.h"
#include "store/settings.h"

namespace sorvat::store {

namespace fs = std::filesystem;

struct EditionPaths {
  fs::path model_path;
  std::optional<fs::path> encoder_path;  // the unpacked folder for Core ML, none for the CPU edition
  const Edition *edition = nullptr;      // into the catalog
  CatalogFile model_file;                // the catalog file at model_path
};

struct DownloadPlan {
  enum Kind : uint8_t { first = 0, faster = 1, update = 2 };
  std::vector<CatalogFile> files;
  uint64_t total = 0;    // sum of their catalog sizes
  uint64_t partial = 0;  // bytes on hand in their ".part" files
  uint8_t kind = first;
};

std::optional<EditionPaths> edition_paths(const fs::path &folder, const CatalogModel &model, const Edition &edition);
std::optional<EditionPaths> usable_edition(const fs::path &folder, const CatalogModel &model,
                                           const std::vector<Refusal> &refusals,
                                           const HostPlatform &host = host_platform());
std::optional<EditionPaths> usable_edition_paths(const fs::path &folder, const CatalogModel &model,
                                                 const HostPlatform &host = host_platform());
bool has_usable_edition(const fs::path &folder, const CatalogModel &model, const HostPlatform &host = host_platform());
// The edition a download aims for: the best one not refused, else the CPU edition.
const Edition &target_edition(const CatalogModel &model, const std::vector<Refusal> &refusals,
                              const HostPlatform &host = host_platform());
std::optional<DownloadPlan> plan_download(const fs::path &folder, const CatalogModel &model,
                                          const std::vector<Refusal> &refusals,
                                          const HostPlatform &host = host_platform());

std::optional<fs::path> chosen_model_file(const fs::path &data_folder, const Settings &settings,
                                          const Catalog &catalog = active_catalog(),
                                          const HostPlatform &host = host_platform());
std::optional<fs::path> encoder_for_model_file(const fs::path &data_folder, const fs::path &model_file,
                                               const Catalog &catalog = active_catalog(),
                                               const HostPlatform &host = host_platform());
const CatalogModel *catalog_model_of_file(const fs::path &data_folder, const fs::path &path,
                                          const Catalog &catalog = active_catalog());
// The refusals record's error text when it could not be changed.
std::optional<std::string> note_model_worked(const fs::path &data_folder, const fs::path &used,
                                             const Catalog &catalog = active_catalog(),
                                             const HostPlatform &host = host_platform());
std::optional<std::string> discard_model_leftovers(const fs::path &folder, const CatalogModel &model,
                                                   const HostPlatform &host = host_platform());

// The catalog model now chosen (none when the choice did not move to one or
// a model file of the user's own is chosen), or the failure text.
struct DeleteFailure {
  std::string text;
};
using DeleteResult = std::variant<const CatalogModel *, DeleteFailure>;
DeleteResult delete_model_files(const fs::path &data_folder, const CatalogModel &model,
                                const Catalog &catalog = active_catalog(), const HostPlatform &host = host_platform());

}  // namespace sorvat::store
