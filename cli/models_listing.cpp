#include "cli/models_listing.h"
#include "cli/output.h"

#include <fmt/core.h>
#include <sys/stat.h>

#include <cmath>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/model_choice.h"
#include "library/files.h"
#include "store/editions.h"
#include "store/models_folder.h"
#include "store/paths.h"
#include "store/settings.h"

namespace sorvat::cli {

namespace {

std::string row(std::string_view id, std::string_view label, std::string_view about, uint64_t bytes,
                std::string_view state) {
  // Megabytes rounded half away from zero.
  uint64_t mb = (bytes + 500000) / 1000000;
  return fmt::format("{:<24}{:<14}{:<24}{:>4} MB  {}\n", id, label, about, mb, state);
}

bool exists_with_size(const fs::path &path, uint64_t size) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) == size;
}

}  // namespace

Outcome list_models() {
  auto data = data_folder();
  if (!data) return std::string("no data folder for the app on this system");
  store::Settings settings = store::read_settings(*data);
  std::optional<fs::path> chosen = store::chosen_model_file(*data, settings);
  fs::path models = store::models_folder(*data);
  bool chosen_exists = chosen && ::access(chosen->c_str(), F_OK) == 0;
  bool engine_usable = neural_engine_usable();

  std::string out;
  const store::Catalog &catalog = store::active_catalog();
  for (const store::CatalogModel &m : catalog.models) {
    std::string id(m.id);
    bool cpu = cpu_edition_complete(models, m);
    bool ne = engine_usable && neural_engine_edition_present(models, m);
    const char *suffix = cpu && ne ? " (Neural Engine and CPU)" : cpu ? " (CPU)" : ne ? " (Neural Engine)" : "";
    bool downloaded = cpu || ne;
    std::string state;
    if (chosen_exists) {
      bool this_one = store::same_file(*chosen, models / (id + ".svf"));
      for (const store::Edition &e : m.editions)
        if (e.encoder) {
          this_one = this_one || store::same_file(*chosen, models / std::string(e.model.file));
          break;
        }
      state = !downloaded ? "not downloaded" : std::string(this_one ? "in use" : "downloaded") + suffix;
    } else if (ne) {
      state = std::string(settings.model && *settings.model == m.id ? "in use" : "downloaded") + suffix;
    } else {
      state = cpu ? std::string("downloaded") + suffix : "not downloaded";
    }
    out += row(m.id, m.label, m.about, store::cpu_edition(m).model.size, state);
  }
  if (settings.model_file && files::is_regular(*settings.model_file))
    out += fmt::format("{:<24}{}  in use\n", "your own file", settings.model_file->string());
  const store::SpeakerModelInfo &speaker = catalog.speaker;
  std::string_view name = speaker.file.file;
  if (name.ends_with(".svf")) name.remove_suffix(4);
  bool speaker_here = exists_with_size(models / std::string(speaker.file.file), speaker.file.size);
  // The speaker model's size is shown as the fixed figure the catalog page uses.
  out += fmt::format("{:<24}{:<14}{:<24}{:>4} MB  {}\n", name, "Speakers", "for --speakers", 100,
                     speaker_here ? "downloaded" : "not downloaded");
  if (int err = write_stdout(out)) return std::string("couldn't write the list: ") + std::strerror(err);
  return 0;
}

}  // namespace sorvat::cli
