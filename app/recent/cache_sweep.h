// The start-up sweep of the playback cache: every file that is not the copy
// of a listed transcript goes (leftover temporary files, copies of
// forgotten transcripts), then the cache is trimmed. It lists and deletes
// files, so the window starts it on a thread of its own.
#pragma once

#include <filesystem>

#include "app/core/handle.h"

namespace sorvat::app {

void sweep_playback_cache(const std::filesystem::path &data_folder, const std::filesystem::path &cache_folder);
// Runs the sweep off the calling thread when both folders are known; false
// when it did not start.
bool start_cache_sweep(AppHandle &app);

}  // namespace sorvat::app
