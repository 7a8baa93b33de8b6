// The application's side of the download workers.
#include "app/models/download_control.h"

namespace sorvat::app {

namespace {

class HandleServices final : public store::AppServices {
 public:
  explicit HandleServices(AppHandle &app) : app_(app) {}

  bool emit_download(const store::DownloadProgress &progress) override {
    return !app_.emit("download", store::download_progress_json(progress)).has_value();
  }

  std::variant<std::filesystem::path, std::string> app_data_dir() override {
    FolderLookup folder = app_.app_data_dir();
    if (auto *path = std::get_if<fs::path>(&folder)) return *path;
    return std::get<std::string>(folder);
  }

  // A freshly downloaded model is loaded when the page first transcribes
  // with it; nothing is loaded ahead here.
  void ready(const store::CatalogModel &) override {}

 private:
  AppHandle &app_;
};

}  // namespace

std::shared_ptr<store::AppServices> download_services(AppHandle &app) {
  return std::make_shared<HandleServices>(app);
}

void end_tasks(AppHandle &app) {
  {
    auto &slot = app.state().download;
    std::lock_guard guard(slot.lock);
    // Only the latest download can be running unasked: an earlier one still
    // running was cancelled and is ending by itself.
    if (slot.value && slot.value->running.load(std::memory_order_acquire))
      slot.value->pause.store(true, std::memory_order_release);
  }
  app.runtime().wait_idle();
}

}  // namespace sorvat::app
