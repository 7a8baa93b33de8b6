// A headless application for tests: an AppHandle without a window that
// records every event, answers file panels from a script and lets a test
// call commands by name with JSON arguments, as the page's bridge would.
#pragma once

#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/commands/dispatch.h"
#include "app/core/handle.h"

namespace sorvat::app {

// One call's answer as the page would see it.
struct CallResult {
  bool ok = false;
  std::string json;  // the answer, a Problem object, or a refusal as a JSON string
  bool operator==(const CallResult &) const = default;
};

struct RecordedEvent {
  std::string name;
  std::string payload;
};

class HeadlessApp : public AppHandle {
 public:
  HeadlessApp();
  ~HeadlessApp() override;

  // Folders and launch arguments as a test wants them.
  FolderLookup data_dir = default_app_data_dir();
  FolderLookup cache_dir = default_audio_cache_dir();
  std::optional<fs::path> resources;
  std::vector<std::string> arguments;
  // When set, sending an event fails with this text.
  std::optional<std::string> emit_failure;
  // Called (on the emitting thread) for every event, after it is recorded.
  std::function<void(const RecordedEvent &)> on_event;

  AppState &state() override { return state_; }
  AsyncRuntime &runtime() override { return runtime_; }
  std::optional<std::string> emit(std::string_view event, const std::string &payload) override;
  FolderLookup app_data_dir() override { return data_dir; }
  FolderLookup audio_cache_dir() override { return cache_dir; }
  std::optional<fs::path> resource_dir() override { return resources; }
  std::vector<std::string> launch_args() override { return arguments; }
  DialogAnswer show_dialog(const DialogRequest &request) override;

  // The next panel's answer (empty: the user cancels). Panels without a
  // scripted answer are cancelled.
  void script_dialog(DialogAnswer answer);
  std::vector<DialogRequest> dialogs() const;

  // Calls a command; the answer comes when the command gives it. A name
  // that is no command is refused with the shell's text.
  std::shared_future<CallResult> call_async(std::string name, nlohmann::json args = nlohmann::json::object(),
                                            bool from_window = true);
  // The same from the argument text (as the bridge gets it).
  std::shared_future<CallResult> call_text(std::string name, std::string_view args_json, bool from_window = true);
  CallResult call(std::string name, nlohmann::json args = nlohmann::json::object(), bool from_window = true);

  std::vector<RecordedEvent> events() const;
  std::vector<RecordedEvent> events_named(std::string_view name) const;
  void clear_events();

 private:
  AppState state_;
  AsyncRuntime runtime_;
  mutable std::mutex lock_;
  std::vector<RecordedEvent> events_;
  std::deque<DialogAnswer> script_;
  std::vector<DialogRequest> dialogs_;
};

}  // namespace sorvat::app
