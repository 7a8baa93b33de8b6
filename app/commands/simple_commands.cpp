// The short commands that run to their end inside the dispatcher, and the
// two that only read (a transcript rendered, the recent list) on a task.
#include <sys/stat.h>


#include "app/commands/commands.h"
#include "app/commands/credits.h"
#include "app/commands/launch.h"
#include "app/records/page_json.h"
#include "app/records/page_path.h"
#include "app/recent/recent.h"
#include "library/files.h"
#include "library/render.h"
#include "store/catalog.h"
#include "store/editions.h"
#include "store/paths.h"
#include "store/settings.h"
#include "sorvat_text.h"

namespace sorvat::app {

namespace {

// Joins the texts as a JSON array of quoted strings; an empty list gives "[]".
std::string text_list_json(const std::vector<std::string> &texts) {
  std::string out = "[";
  for (size_t i = 0; i < texts.size(); i++) {
    if (i) out += ',';
    out += text::json_quoted(texts[i]);
  }
  return out + "]";
}

// A file's whole content when it is valid UTF-8 text.
std::optional<std::string> read_text_file(const fs::path &path) {
  files::ReadResult read = files::read_small_file(path);
  auto *text = std::get_if<std::string>(&read);
  // Any failed read or invalid UTF-8 text yields nullopt, so a caller treats both cases alike.
  if (!text || !text::valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

std::string trimmed(std::string_view text) {
  const char *space = " \t\n\r\f\v";
  size_t first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return "";
  size_t last = text.find_last_not_of(space);
  // "  1.2\n" gives first=2 and last=4, so three characters, "1.2"; text made only of spaces gives
  // "".
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace

Outcome stop_command(CommandCall &call) {
  uint32_t id = call.args.u32("id");
  // Only the id is stored, with no ordering; a later stop overwrites an earlier one.
  call.app.state().stop.store(id, std::memory_order_relaxed);
  return json_null();
}

Outcome quiet_command(CommandCall &call) {
  uint32_t id = call.args.u32("id");
  call.app.state().quiet.store(id, std::memory_order_relaxed);
  return json_null();
}

Outcome reveal_command(CommandCall &call) {
  fs::path path = call.args.path("path");
  if (auto problem = reveal_in_finder(path)) return *problem;
  return json_null();
}

// CREDITS_JSON is sent back as a single quoted JSON string, not inserted as raw JSON.
Outcome credits_command(CommandCall &call) { return JsonText{text::json_quoted(CREDITS_JSON)}; }

Outcome text_of_command(CommandCall &call) {
  const Args &args = call.args;
  std::string ext = args.text("ext");
  std::string name = args.text("name");
  // Absurd times from the page are held where every later sum fits.
  double duration = clamp_time(args.number("duration"));
  std::optional<std::string> model = args.opt_text("model");
  std::vector<Segment> segments = args.segments();
  clamp_times(segments);
  bool times = args.boolean("times");
  std::optional<std::vector<std::string>> names = args.opt_text_list("names");
  std::optional<std::string> diarizer = args.opt_text("diarizer");

  TranscriptView view{.name = name, .segments = segments, .duration = duration};
  if (model) view.model = *model;
  if (names) view.names = std::span<const std::string>(*names);
  if (diarizer) view.diarizer = *diarizer;
  // A render Problem is passed on unchanged; otherwise the rendered text goes back as one JSON
  // string.
  auto rendered = render_transcript(view, ext, times);
  if (auto *problem = std::get_if<Problem>(&rendered)) return *problem;
  return JsonText{text::json_quoted(std::get<std::string>(rendered))};
}

Outcome existing_command(CommandCall &call) {
  std::vector<std::string> paths = call.args.text_list("paths");
  // checked[i] belongs to paths[i] because both come from the same argument; the page gets back
  // its own texts, not re-encoded paths, for the entries that name regular files.
  std::vector<fs::path> checked = call.args.path_list("paths");  // the same, each checked as a path
  std::vector<std::string> kept;
  for (size_t i = 0; i < paths.size(); i++) {
    if (files::is_regular(checked[i])) kept.push_back(paths[i]);
  }
  return JsonText{text_list_json(kept)};
}

Outcome set_prefs_command(CommandCall &call) {
  store::Prefs prefs = call.args.prefs("prefs");
  auto folder = data_folder(call.app);
  if (auto *problem = std::get_if<Problem>(&folder)) return *problem;
  const fs::path &data = std::get<fs::path>(folder);
  // The prefs are replaced whole; the other settings stay as update_settings reads them.
  if (auto error = store::update_settings(data, [&](store::Settings &s) { s.prefs = prefs; }))
    return unexpected_problem(*error);
  return json_null();
}

// Answers null when there is no resource folder or no readable version file; otherwise ["version",
// [[file, text], …]], with only the notices that read as valid UTF-8.
Outcome npu_notice_command(CommandCall &call) {
  std::optional<fs::path> resources = call.app.resource_dir();
  if (!resources) return json_null();
  fs::path licenses = *resources / "licenses";
  std::optional<std::string> version = read_text_file(licenses / "QNN_VERSION.txt");
  if (!version) return json_null();
  std::string pairs = "[";
  for (const char *file : {"QNN_NOTICE.txt", "QNN_NOTICE_WINDOWS.txt"}) {
    std::optional<std::string> text = read_text_file(licenses / file);
    if (!text) continue;
    // pairs starts as "[", so a comma goes in only once a pair is already there.
    if (pairs.size() > 1) pairs += ',';
    pairs += "[" + text::json_quoted(file) + "," + text::json_quoted(*text) + "]";
  }
  pairs += "]";
  return JsonText{"[" + text::json_quoted(trimmed(*version)) + "," + pairs + "]"};
}

Outcome recent_list_command(CommandCall &call) {
  auto folder = data_folder(call.app);
  if (auto *problem = std::get_if<Problem>(&folder)) return *problem;
  auto items = recent_list_json(std::get<fs::path>(folder));
  if (auto *problem = std::get_if<Problem>(&items)) return *problem;
  return JsonText{std::get<std::string>(std::move(items))};
}

Outcome choose_model_command(CommandCall &call) {
  std::string name = call.args.text("name");
  const store::CatalogModel *model = store::catalog_model(name);
  if (!model) return no_such_model();
  auto folder = data_folder(call.app);
  if (auto *problem = std::get_if<Problem>(&folder)) return *problem;
  const fs::path &data = std::get<fs::path>(folder);
  // An unknown name gives no_such_model and a known one without a usable edition gives
  // "choose.not_downloaded"; only then do the settings change.
  if (!store::has_usable_edition(store::models_folder(data), *model)) return Problem{.key = "choose.not_downloaded", .args = {}, .detail = {}};
  auto error = store::update_settings(data, [&](store::Settings &s) {
    s.model = name;
    s.model_file.reset();  // an own model file chosen before no longer counts
  });
  if (error) return unexpected_problem(*error);
  return json_null();
}

Outcome reveal_model_command(CommandCall &call) {
  auto folder = data_folder(call.app);
  if (auto *problem = std::get_if<Problem>(&folder)) return *problem;
  const fs::path &data = std::get<fs::path>(folder);
  store::Settings settings = store::read_settings(data);
  fs::path target;
  if (auto chosen = store::chosen_model_file(data, settings)) {
    target = *chosen;
  } else {
    // reveal_in_finder opens the target's parent, so here the folder above the models folder
    // opens; the models folder is created first so that it is there to be seen.
    target = store::models_folder(data);
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) return unexpected_problem(ec.message());
  }
  if (auto problem = reveal_in_finder(target)) return *problem;
  return json_null();
}

Outcome initial_files_command(CommandCall &call) {
  std::vector<std::string> files;
  for (const std::string &arg : call.app.launch_args()) {
    // Launch arguments that look like options, and any that do not name a regular file, are left
    // out; relative ones are made absolute against the current folder.
    if (arg.starts_with("-")) continue;
    if (!sorvat::files::is_regular(fs::path(arg))) continue;
    files.push_back(page_path_text(absolute_kept(fs::path(arg))));
  }
  AppState &state = call.app.state();
  {
    // Draining pending and setting page_ready happen under one hold of pending's lock, so no path
    // added under that lock can fall between the drain and the flag.
    std::lock_guard guard(state.pending.lock);
    for (std::string &path : state.pending.value) files.push_back(page_path_text(std::string_view(path)));
    state.pending.value.clear();
    // The release store pairs with an acquire load of page_ready, so whoever reads it as true also
    // sees the cleared pending list.
    state.page_ready.store(true, std::memory_order_release);
  }
  return JsonText{text_list_json(files)};
}

}  // namespace sorvat::app
