// Saving transcripts beside the original or into a chosen folder. The page
// renders the text; here it is only given a free name and written. Names
// are taken with exclusive creation, so two saves at once never pick the
// same file.
#include <cstring>

#include "app/commands/commands.h"
#include "app/records/page_json.h"
#include "app/records/page_path.h"
#include "library/files.h"
#include "library/names.h"
#include "library/strings.h"

namespace sorvat::app {

namespace {

struct Export {
  fs::path original;
  std::string ext, text;
};

// The file the user chose in the Save panel (who agreed to replace it):
// replaced whole, so a failed write keeps the old file; a link is followed
// and a FIFO or device written as it is, with no wait for a FIFO's reader.
std::optional<std::string> write_whole(const fs::path &path, std::string_view text) {
  if (int err = files::replace_file(path, text, files::FifoWait::fail)) return std::string(std::strerror(err));
  return std::nullopt;
}

std::optional<fs::path> parent_of(const fs::path &path) {
  if (!path.has_filename() || path.parent_path().empty() || path == path.root_path()) {
    if (path.has_filename() && path.parent_path().empty() && !path.empty()) return fs::path();
    return std::nullopt;
  }
  return path.parent_path();
}

const char *filter_key(std::string_view ext) {
  if (ext == "md") return "dialog.markdown";
  if (ext == "srt" || ext == "vtt") return "dialog.subtitles";
  if (ext == "json") return "dialog.json";
  return "dialog.text";
}

Problem save_failed(std::string name, std::string detail) {
  return Problem{"save.failed", {{"name", std::move(name)}}, std::move(detail)};
}

// One Export: an object of three texts (other keys ignored, none twice) or
// an array of exactly three.
Export read_export(const nlohmann::json &e) {
  const nlohmann::json *original = nullptr, *ext = nullptr, *text = nullptr;
  if (e.is_object()) {
    refuse_duplicates(e);
    auto get = [&](const char *key) {
      const nlohmann::json *value = field(e, key);
      if (!value) missing_field(key);
      return value;
    };
    original = get("original");
    ext = get("ext");
    text = get("text");
  } else if (e.is_array()) {
    if (e.size() < 3)
      throw RecordError("invalid length " + std::to_string(e.size()) + ", expected struct Export with 3 elements");
    if (e.size() > 3) throw RecordError("trailing characters: fewer elements in array");
    original = &e[0];
    ext = &e[1];
    text = &e[2];
  } else {
    throw RecordError("invalid type: " + unexpected_of(e) + ", expected struct Export");
  }
  Export out{read_path(*original), read_string(*ext), read_string(*text)};
  if (!safe_extension(out.ext)) throw RecordError("invalid value: `ext` must be letters and digits");
  return out;
}

std::vector<Export> read_exports(const Args &args) {
  const nlohmann::json &files = args.value("files");
  if (!files.is_array())
    args.refuse("files", "invalid type: " + unexpected_of(files) + ", expected a sequence");
  std::vector<Export> out;
  out.reserve(files.size());
  try {
    for (const nlohmann::json &e : files) out.push_back(read_export(e));
  } catch (const RecordError &e) {
    args.refuse("files", e.reason);
  }
  return out;
}

}  // namespace

Outcome save_text_command(CommandCall &call) {
  fs::path original = call.args.path("original");
  std::string ext = call.args.extension("ext");
  std::string text = call.args.text("text");
  bool next_to = call.args.boolean("nextTo");
  std::string stem = save_stem(original);
  std::optional<fs::path> parent = parent_of(original);
  if (next_to && parent) {
    auto saved = save_free_file(*parent, stem, ext, text);
    if (auto *path = std::get_if<fs::path>(&saved)) {
      RecordWriter w;
      w.field_path(*path);
      w.boolean("beside", true);
      return JsonText{w.finish()};
    }
  }
  DialogRequest request;
  request.kind = DialogRequest::Kind::save;
  request.file_name = stem + "." + ext;
  request.filters = {{tr(filter_key(ext)), {ext}}};
  std::error_code ec;
  if (parent && !parent->empty() && fs::is_directory(*parent, ec)) request.directory = *parent;
  DialogAnswer answer = call.app.show_dialog(request);
  if (answer.empty()) return json_null();
  const fs::path &chosen = answer.front();
  if (chosen.empty() || !chosen.has_filename()) return unexpected_problem("the chosen location is not a file");
  if (auto error = write_whole(chosen, text)) return save_failed(save_stem(chosen), *error);
  RecordWriter w;
  w.field_path(chosen);
  w.boolean("beside", false);
  return JsonText{w.finish()};
}

// All or nothing: when a file cannot be written, the ones this call wrote
// before it are taken away again, so that the failure's answer (which names
// only the file that failed) leaves the folders as they were and a retry
// writes the same names. Each was created new by this call, so removing it
// takes nothing that was there before.
Outcome save_many_command(CommandCall &call) {
  std::optional<fs::path> dir = call.args.opt_path("dir");
  std::vector<Export> files = read_exports(call.args);
  std::vector<fs::path> written;
  for (const Export &e : files) {
    fs::path folder = dir ? *dir : parent_of(e.original).value_or(fs::path());
    auto saved = save_free_file(folder, save_stem(e.original), e.ext, e.text);
    if (auto *why = std::get_if<std::string>(&saved)) {
      std::error_code ignored;
      for (const fs::path &path : written) fs::remove(path, ignored);
      return save_failed(free_file_name(folder, save_stem(e.original), e.ext).filename().string(), *why);
    }
    written.push_back(std::get<fs::path>(saved));
  }
  std::string answer = "[";
  for (size_t i = 0; i < written.size(); i++) answer += (i ? "," : "") + path_json(written[i]);
  return JsonText{answer + "]"};
}

}  // namespace sorvat::app
