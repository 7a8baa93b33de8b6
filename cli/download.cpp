#include "cli/download.h"
#include "cli/output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include "cli/download_internal.h"
#include "cli/model_choice.h"
#include "library/files.h"
#include "library/problem.h"
#include "store/catalog.h"
#include "store/download_worker.h"
#include "store/models_folder.h"
#include "store/paths.h"
#include "store/settings.h"
#include "sorvat_text.h"

namespace sorvat::cli {

std::atomic<store::DownloadClock *> internal::download_clock_override{nullptr};

namespace {

std::optional<std::string> make_folder(const fs::path &folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);  // mode 0777 before the umask
  if (ec) return "couldn't make " + folder.string() + ": " + std::strerror(ec.value());
  return std::nullopt;
}

// In place and holding the catalog's build, by the download worker's rule: a
// plain file of the catalog size without a digest beside it is hashed first
// (and its digest recorded), so other bytes of the right length never pass.
bool current(const fs::path &folder, const store::CatalogFile &file) {
  if (store::file_state(folder, file).kind != store::FileState::current) return false;
  const fs::path installed = store::installed_path(folder, file);
  if (store::is_archive(file.file) || store::read_sidecar(installed)) return true;  // the digest decided
  auto held = store::holds_catalog_build(installed, file);
  return std::holds_alternative<bool>(held) && std::get<bool>(held);
}

// The model file of the first edition that carries an encoder: the slim file.
const store::Edition *slim_edition(const store::CatalogModel &model) {
  for (const store::Edition &e : model.editions)
    if (e.encoder) return &e;
  return nullptr;
}

std::optional<std::string> unpack_encoder_with_progress(const fs::path &archive, const fs::path &folder) {
  ProgressLine line(stderr_is_terminal());
  line.show("unpacking the Neural Engine's encoder");
  auto failure = store::unpack_coreml_archive(archive, folder);
  line.clear();
  return failure;
}

struct Args {
  std::optional<std::string> name;
  std::optional<fs::path> to;
  bool cpu = false;
};

std::variant<Args, std::string> parse_download_args(const std::vector<std::string> &args) {
  Args a;
  bool to_without_folder = false;
  for (size_t i = 0; i < args.size(); i++) {
    if (args[i] == "--to") {
      if (i + 1 == args.size()) {
        to_without_folder = true;
        break;
      }
      a.to = fs::path(args[++i]);
    } else if (args[i] == "--cpu") {
      a.cpu = true;
    } else {
      a.name = args[i];  // an unknown option is a name too; the last one wins
    }
  }
  if (!a.name) return std::string("download needs a model name (see sorvat-cli models)");
  if (to_without_folder) return std::string("--to needs a folder");
  return a;
}

// The speaker model, into the target folder.
Outcome download_speaker(const fs::path &target) {
  store::DownloadItem item = store::speaker_download_item(target, store::active_catalog().speaker);
  if (!current(target, store::active_catalog().speaker.file)) {
    if (auto failure = make_folder(target)) return *failure;
    auto got = run_download(item);
    if (auto *failure = std::get_if<std::string>(&got)) return std::move(*failure);
  }
  std::string line = item.target.string() + "\n";
  if (int err = write_stdout(line)) return stdout_failure(err);
  return 0;
}

// The files of the chosen edition that are not current yet, fetched and put
// in place; the encoder archive unpacked beside them.
std::optional<std::string> fetch_edition(const fs::path &target, const store::CatalogModel &model,
                                         const store::Edition &edition) {
  if (auto failure = make_folder(target)) return failure;
  auto fetch = [&](const store::CatalogFile &file) -> std::optional<std::string> {
    auto got = run_download(store::download_item(target, model.id, file));
    if (auto *failure = std::get_if<std::string>(&got)) return std::move(*failure);
    return std::nullopt;
  };
  if (!current(target, edition.model))
    if (auto failure = fetch(edition.model)) return failure;
  if (edition.requirement.kind != store::Requirement::Kind::none) {
    if (!edition.encoder) return std::string("a Neural Engine edition without its encoder");
    if (!current(target, *edition.encoder)) {
      if (auto failure = fetch(*edition.encoder)) return failure;
      auto item = store::download_item(target, model.id, *edition.encoder);
      if (auto failure = unpack_encoder_with_progress(item.target, encoder_dir_path(target, model))) return failure;
    }
  }
  return store::promote_next(target, model);
}

Outcome download_catalog_model(const Args &args, const store::CatalogModel &model, const fs::path &data) {
  const fs::path target = args.to.value_or(store::models_folder(data));

  const store::Edition *edition = &store::cpu_edition(model);
  fs::path report = target / (std::string(model.id) + ".svf");
  bool complete;
  if (!args.cpu && neural_engine_usable()) {
    edition = neural_engine_edition(model);
    if (!edition) return std::string(model.id) + " has no Neural Engine edition";
    const store::Edition *slim = slim_edition(model);
    report = target / std::string(slim ? slim->model.file : edition->model.file);
    complete = current(target, edition->model) && edition->encoder && current(target, *edition->encoder);
  } else {
    complete = current(target, edition->model);
  }
  if (!complete)
    if (auto failure = fetch_edition(target, model, *edition)) return std::move(*failure);

  if (!args.to) {
    // The model is downloaded whatever happens to the app's settings.
    if (auto failure = adopt_downloaded_model(data, model.id)) {
      std::string note = "sorvat-cli: " + text::terminal_safe(*failure) +
                         ", so the app's choice of model was left as it is\n";
      std::fwrite(note.data(), 1, note.size(), stderr);
    }
  }
  std::string line = report.string() + "\n";
  if (int err = write_stdout(line)) return stdout_failure(err);
  return 0;
}

}  // namespace

uint32_t DownloadConsole::failures() const { return shared_->failures_in_a_row.load(); }

void DownloadConsole::operator()(const store::DownloadProgress &p) {
  if (p.step == "failed") {
    // Only a failed attempt that the worker will retry by itself counts; the
    // start of that retry is reported as "failed" too, with `trying` set.
    // The worker keeps the count: bytes that arrive without making the file
    // grow (a server that breaks off at the same place) start no new one.
    if (p.retry && !p.trying) {
      if (failures() >= kFailuresInARow) {
        // The worker stops at its next wait; the command says why.
        shared_->pause.store(true);
        return;
      }
      line_.clear();
      std::string text = (p.problem ? text::terminal_safe(problem_message(*p.problem)) : std::string()) +
                         " (trying again)\n";
      std::fwrite(text.data(), 1, text.size(), out_);
      std::fflush(out_);
    }
    return;
  }
  line_.show(p.step + " " + text::terminal_safe(p.name) + ": " + std::to_string(p.got / 1000000) + " of " +
             std::to_string(p.total / 1000000) + " MB");
}

std::variant<fs::path, std::string> run_download(const store::DownloadItem &item) {
  std::shared_ptr<store::DownloadShared> shared = store::new_download_shared(item);
  shared->pause.store(false);
  auto console = std::make_shared<DownloadConsole>(shared, stderr_is_terminal());
  auto channel = std::make_shared<store::OneShot<fs::path>>();
  store::DownloadClock *clock = internal::download_clock_override.load(std::memory_order_acquire);
  try {
    store::start_download_thread(*shared, [item, shared, console, channel, clock] {
      store::download_file_console(
          item, shared, [console](const store::DownloadProgress &p) { (*console)(p); }, channel, clock);
    });
  } catch (const std::system_error &e) {
    shared->running.store(false);
    return std::string("the download could not start: ") + e.what();
  }
  while (shared->running.load(std::memory_order_acquire)) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  console->clear_line();
  if (auto path = channel->take()) return *path;
  store::DownloadProgress last = store::download_snapshot(*shared);
  std::string text = last.problem ? problem_message(*last.problem) : std::string();
  if (console->failures() >= kFailuresInARow)
    text += "\n" + std::to_string(kFailuresInARow) + " tries in a row failed; `sorvat-cli download " + item.model +
            "` again goes on from where this stopped";
  return text;
}

std::optional<std::string> adopt_downloaded_model(const fs::path &data, std::string_view id) {
  return store::update_settings(data, [&](store::Settings &settings) {
    if (!settings.model && !settings.model_file) settings.model = std::string(id);
  });
}

Outcome download_command(const std::vector<std::string> &raw) {
  auto parsed = parse_download_args(raw);
  if (auto *failure = std::get_if<std::string>(&parsed)) return std::move(*failure);
  const Args &args = std::get<Args>(parsed);
  // The data folder must exist even with --to.
  auto data = data_folder();
  if (text::equal_ascii_nocase(*args.name, kSpeakerModelName)) {
    if (!data) return std::string("no data folder for the app on this system");
    return download_speaker(args.to.value_or(store::models_folder(*data)));
  }
  auto found = find_catalog_model(*args.name);
  if (auto *failure = std::get_if<std::string>(&found)) return std::move(*failure);
  if (!data) return std::string("no data folder for the app on this system");
  return download_catalog_model(args, *std::get<const store::CatalogModel *>(found), *data);
}

}  // namespace sorvat::cli
