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

}  // namespace sorvat::app
