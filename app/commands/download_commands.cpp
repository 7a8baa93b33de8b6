// Starting, pausing and cancelling model downloads. One download runs at a
// time; the commands only decide and start a worker thread, which reports to
// the page through "download" events. They never wait for a worker: a new
// download of files a cancelled worker still holds waits inside its own
// thread until that worker has let go of them.
#include "app/commands/commands.h"
#include "app/models/download_control.h"
#include "store/download.h"
#include "store/download_worker.h"
#include "store/editions.h"
#include "store/paths.h"

namespace sorvat::app {

namespace {

using SharedRecord = std::shared_ptr<store::DownloadShared>;

// The busy rule. None: go on and start (a record that is not running, or a
// cancelled one, simply makes room). Otherwise the answer of the command.
std::optional<Outcome> busy_rule(const SharedRecord &current, std::string_view name, bool speaker) {
  if (!current || !current->running.load(std::memory_order_acquire)) return std::nullopt;
  if (current->cancel.load(std::memory_order_acquire)) return std::nullopt;
  std::string running = store::downloading_name(*current);
  if (running == name) {
    current->pause.store(false, std::memory_order_release);
    current->resume.store(true, std::memory_order_release);
    return json_null();
  }
  if (speaker && store::download_snapshot(*current).step == "done") return std::nullopt;
  return with_arg(Problem{.key = "download.busy", .args = {}, .detail = {}}, "name", running);
}

// Puts the record in the slot and starts its worker. The slot is locked.
// The worker reports through the handle, so it runs as one of the run time's
// tasks: the handle waits for it (after pausing it) before it goes.
std::optional<Problem> start_worker(AppHandle &app, SharedRecord &slot, SharedRecord record,
                                    std::function<void()> body) {
  record->pause.store(false, std::memory_order_relaxed);
  record->running.store(true, std::memory_order_release);
  if (!app.runtime().spawn(std::move(body))) {
    record->running.store(false, std::memory_order_release);
    return unexpected_problem("the download could not start: no thread could be made");
  }
  slot = std::move(record);
  return std::nullopt;
}

bool same_name(std::string_view a, std::string_view b) { return a == b; }

}  // namespace

std::optional<Problem> cancel_download_step(AppHandle &app, store::DownloadShared &shared) {
  if (shared.running.load(std::memory_order_acquire)) {
    shared.cancel.store(true, std::memory_order_release);
    return std::nullopt;
  }
  std::string name = store::downloading_name(shared);
  const store::Catalog &catalog = store::active_catalog();
  const store::CatalogModel *model = store::catalog_model(name, catalog);
  bool speaker = same_name(name, catalog.speaker.name);
  if (!model && !speaker) return no_such_model();
  auto folder = data_folder(app);
  if (auto *problem = std::get_if<Problem>(&folder)) return *problem;
  fs::path models = store::models_folder(std::get<fs::path>(folder));
  if (model)
    (void)store::discard_model_leftovers(models, *model);
  else
    (void)store::delete_speaker_model(models, true, catalog);
  {
    std::lock_guard guard(shared.lock);
    shared.progress.step = "cancelled";
  }
  (void)app.emit("download", store::download_progress_json(store::download_snapshot(shared)));
  return std::nullopt;
}

Outcome download_model_command(CommandCall &call) {
  std::string name = call.args.text("name");
  const store::CatalogModel *model = store::catalog_model(name);
  if (!model) return no_such_model();
  auto folder = data_folder(call.app);
  if (auto *problem = std::get_if<Problem>(&folder)) return *problem;
  fs::path models = store::models_folder(std::get<fs::path>(folder));

  auto &slot = call.app.state().download;
  std::lock_guard guard(slot.lock);
  if (auto answer = busy_rule(slot.value, name, false)) return *answer;
  bool first_download = !store::usable_edition_paths(models, *model).has_value();
  SharedRecord record = store::download_progress_for(models, *model);
  if (!record) return json_null();
  auto services = download_services(call.app);
  auto body = [models, record, model, first_download, services] {
    store::download_model_worker(models, record, *model, first_download, services);
  };
  if (auto problem = start_worker(call.app, slot.value, record, std::move(body))) return *problem;
  return json_null();
}

Outcome download_diarizer_command(CommandCall &call) {
  auto folder = data_folder(call.app);
  if (auto *problem = std::get_if<Problem>(&folder)) return *problem;
  fs::path models = store::models_folder(std::get<fs::path>(folder));
  const store::SpeakerModelInfo &speaker = store::active_catalog().speaker;

  auto &slot = call.app.state().download;
  std::lock_guard guard(slot.lock);
  if (auto answer = busy_rule(slot.value, speaker.name, true)) return *answer;
  std::error_code ec;
  fs::create_directories(models, ec);
  if (ec) return unexpected_problem(ec.message());
  store::DownloadItem item = store::speaker_download_item(models, speaker);
  SharedRecord record = store::new_download_shared(item);
  auto services = download_services(call.app);
  auto body = [item, record, services] { store::download_speaker_model(item, record, services); };
  if (auto problem = start_worker(call.app, slot.value, record, std::move(body))) return *problem;
  return json_null();
}

Outcome pause_download_command(CommandCall &call) {
  auto &slot = call.app.state().download;
  std::lock_guard guard(slot.lock);
  if (slot.value) slot.value->pause.store(true, std::memory_order_release);
  return json_null();
}

Outcome cancel_download_command(CommandCall &call) {
  auto &slot = call.app.state().download;
  std::lock_guard guard(slot.lock);
  if (!slot.value) return json_null();
  if (auto problem = cancel_download_step(call.app, *slot.value)) return *problem;
  return json_null();
}

}  // namespace sorvat::app
