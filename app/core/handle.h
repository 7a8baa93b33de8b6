// The application handle: what the core asks of the window shell. The window
// shell implements it; tests use a headless one that records every event and
// answers dialogs from a script.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/core/runtime.h"
#include "app/core/state.h"

namespace sorvat::app {

namespace fs = std::filesystem;

// A file or folder panel, shown modally; the task that asks waits for it.
struct DialogRequest {
  enum class Kind { open_files, open_file, folder, save };
  Kind kind = Kind::open_files;
  std::string title;
  // Named filters: a label and the extensions (without dots) it accepts.
  std::vector<std::pair<std::string, std::vector<std::string>>> filters;
  std::optional<fs::path> directory;  // where the panel starts
  std::string file_name;              // save: the proposed name
};

// The chosen paths; empty when the user cancelled.
using DialogAnswer = std::vector<fs::path>;

// A folder, or the shell's text about why it is unknown.
using FolderLookup = std::variant<fs::path, std::string>;

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  virtual AppState &state() = 0;
  virtual AsyncRuntime &runtime() = 0;

  // Sends the event with its JSON payload to every window of the
  // application; the shell's error text when it could not.
  virtual std::optional<std::string> emit(std::string_view event, const std::string &payload) = 0;

  // The data folder and the playback cache folder: computed, not created.
  virtual FolderLookup app_data_dir() = 0;
  virtual FolderLookup audio_cache_dir() = 0;
  // The folder of the files shipped with the program; none when unknown.
  virtual std::optional<fs::path> resource_dir() = 0;
  // The program's arguments after its own name, as given (bytes).
  virtual std::vector<std::string> launch_args() = 0;

  virtual DialogAnswer show_dialog(const DialogRequest &request) = 0;
};

// The two folders as every part of the application computes them (the
// store's XDG rule under the bundle id); the shell and the tests' handle
// both use these unless told otherwise.
FolderLookup default_app_data_dir();
FolderLookup default_audio_cache_dir();

}  // namespace sorvat::app
