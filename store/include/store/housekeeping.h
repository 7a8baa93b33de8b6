// Tidying the models folder at start: finishes interrupted promotions of
// digest sidecars, clears or repairs interrupted Core ML unpackings, deletes
// obsolete "*.refused" files and records the digests of installed files that
// have none. Newer builds waiting as ".next" are left for the application to
// put in place when nothing uses the model. Reports nothing.
#pragma once

#include <filesystem>
#include <vector>

#include "store/catalog.h"

namespace sorvat::store {

void tidy_models_folder(const std::filesystem::path &data_folder, const Catalog &catalog = active_catalog());

// Removes the temporary files that writers stopped part-way left beside our
// stored files (".settings.json.Ab3dEf" and the like) in the data folder,
// its "recent" folder and the models folder: only temporaries of our own
// files, and only those no running writer holds. Downloads' ".part" and
// ".next" files have rules of their own and are never touched. The names
// removed, each with its folder.
std::vector<std::filesystem::path> tidy_temporaries(const std::filesystem::path &data_folder);

}
