#include "app/core/handle.h"

#include "store/paths.h"

namespace sorvat::app {

FolderLookup default_app_data_dir() {
  if (auto folder = store::app_data_dir_fallback()) return *folder;
  return std::string("no home folder: neither XDG_DATA_HOME nor HOME is set");
}

FolderLookup default_audio_cache_dir() {
  if (auto folder = store::app_cache_dir_fallback()) return *folder / "audio";
  return std::string("no home folder: neither XDG_CACHE_HOME nor HOME is set");
}

}  // namespace sorvat::app
