// The record of refused editions, "refusals.json" in the models folder: an
// edition that fits on paper but could not run here is skipped until the
// system's version, the application's version or the encoder's build changes.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "store/catalog.h"

namespace sorvat::store {

struct Refusal {
  std::string model;    // catalog model id
  std::string edition;  // edition name, e.g. "coreml"
  std::string encoder;  // catalog digest of the edition's encoder file
  std::string here;     // machine identity at the time
  std::string why;      // the reason given
  bool operator==(const Refusal &) const = default;
};

// For readers: never fails; a missing, unreadable or malformed file reads as
// no refusals.
std::vector<Refusal> read_refusals(const std::filesystem::path &models_folder);
// The one way to change the record: under "refusals.lock" beside it the file
// is read afresh, `change` applied and the result written by rename (nothing
// when nothing changed). A malformed file is first kept beside as
// "refusals.json.damaged-{ms}". A lock that cannot be taken, a file that is
// there but cannot be read just now or a failed write leaves the file as it
// was: the error text. Two writers at once never lose each other's change.
std::optional<std::string> update_refusals(const std::filesystem::path &models_folder,
                                           const std::function<void(std::vector<Refusal> &)> &change);
// Writes `list` whole, under the same lock and by the same rules.
std::optional<std::string> write_refusals(const std::vector<Refusal> &list,
                                          const std::filesystem::path &models_folder);
// The text written for a list (pretty, two-space indentation, no newline at the end).
std::string refusals_json(const std::vector<Refusal> &list);

std::optional<std::string> find_refusal(const std::vector<Refusal> &refusals, const CatalogModel &model,
                                        const Edition &edition, std::string_view here);
// These change the record through `update_refusals` and delete the files as
// they say whatever became of the record: the record's error text, which the
// caller may report; a refusal that could not be recorded only means the
// edition is tried once more.
std::optional<std::string> record_refusal(const std::filesystem::path &models_folder, const CatalogModel &model,
                                          const Edition &edition, std::string_view here, std::string_view why);
std::optional<std::string> confirm_edition(const std::filesystem::path &models_folder, const CatalogModel &model,
                                           const Edition &edition, const std::filesystem::path &used);

}  // namespace sorvat::store
