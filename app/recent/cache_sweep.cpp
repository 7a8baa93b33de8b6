#include "app/recent/cache_sweep.h"

#include <unistd.h>

#include <set>

#include "app/recent/playback_cache.h"
#include "app/recent/recent.h"
#include "library/files.h"

namespace sorvat::app {

void sweep_playback_cache(const fs::path &data_folder, const fs::path &cache_folder) {
  // The store's lock is held from reading the index to the last deletion: a
  // job takes its id under the same lock before it writes its copy, so a
  // copy is either listed, in use by a running job, or not yet there. A lock
  // or a record that cannot be had keeps everything.
  auto taken = StoreLock::take(data_folder, true);
  if (!std::holds_alternative<StoreLock>(taken)) return;
  const StoreLock &lock = std::get<StoreLock>(taken);
  tidy_recent_store(lock);
  IndexRead index = read_index_checked(data_folder);
  if (index.error) return;
  auto in_use = recent_ids_in_use(lock);
  if (!std::holds_alternative<std::set<std::string>>(in_use)) return;
  std::vector<std::string> ids;
  std::set<std::string> keep;
  for (const RecentItem &item : index.items) {
    ids.push_back(item.id);
    keep.insert(item.id + ".wav");
  }
  for (const std::string &id : std::get<std::set<std::string>>(in_use)) keep.insert(id + ".wav");
  std::error_code ec;
  fs::directory_iterator it(cache_folder, ec);
  if (ec) return;  // a folder that cannot be listed keeps everything
  std::vector<fs::path> doomed;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    std::string name = it->path().filename().string();
    // A copy being written is a temporary file held under its writer's
    // lock; it goes below only when no live process holds it.
    if (files::temporary_of(name)) continue;
    if (!keep.count(name)) doomed.push_back(it->path());
  }
  // Each entry is deleted as a file: a sub-folder fails to go and stays.
  for (const fs::path &p : doomed) ::unlink(p.c_str());
  // The leftovers of copies whose writer was killed; a temporary of an id
  // that a live job still holds stays whatever its lock says.
  (void)files::remove_stale_temporaries(cache_folder, [&](std::string_view base) { return !keep.count(std::string(base)); });
  trim_playback_cache(cache_folder, ids);
}

bool start_cache_sweep(AppHandle &app) {
  FolderLookup data = app.app_data_dir(), cache = app.audio_cache_dir();
  auto *d = std::get_if<fs::path>(&data);
  auto *c = std::get_if<fs::path>(&cache);
  if (!d || !c) return false;
  return app.runtime().spawn([d = *d, c = *c] { sweep_playback_cache(d, c); });
}

}  // namespace sorvat::app
