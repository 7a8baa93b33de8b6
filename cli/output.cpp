#include "cli/output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "cli/terminal.h"
#include "library/files.h"
#include "library/names.h"
#include "store/models_folder.h"
#include "sorvat_text.h"

namespace sorvat::cli {

namespace {

bool is_directory(const fs::path &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string couldnt_write(const fs::path &path, int err) {
  return "couldn't write " + path.string() + ": " + std::strerror(err);
}

}  // namespace

Placement place(const std::optional<std::string> &output, const fs::path &input, size_t files) {
  if (!output) {
    if (files == 1) return ToStdout{};
    fs::path folder = input.parent_path();
    if (folder.empty()) return ToFreeName{".", true};
    return ToFreeName{folder};
  }
  const std::string &o = *output;
  if (files > 1 || is_directory(o) || (!o.empty() && (o.back() == '/' || o.back() == '\\'))) {
    std::error_code ec;
    fs::create_directories(o, ec);
    return ToFreeName{o};
  }
  return ToFile{o};
}

std::optional<std::string> output_names_an_input(const std::optional<std::string> &output,
                                                 const std::vector<std::string> &files) {
  if (!output) return std::nullopt;
  for (const std::string &f : files)
    if (store::same_file(*output, f))
      return *output + " is one of the files to transcribe: -o names where the transcript goes";
  return std::nullopt;
}

std::optional<std::string> check_writable(const Placement &placement, const fs::path &input,
                                          std::string_view format) {
  if (std::holds_alternative<ToStdout>(placement)) return std::nullopt;
  if (auto *to = std::get_if<ToFile>(&placement)) {
    auto landing = files::landing_of(to->path);
    if (auto *err = std::get_if<int>(&landing)) return couldnt_write(to->path, *err);
    const files::Landing &l = std::get<files::Landing>(landing);
    if (l.in_place) return S_ISDIR(l.mode) ? std::optional(couldnt_write(to->path, EISDIR)) : std::nullopt;
    fs::path folder = l.target.parent_path().empty() ? fs::path(".") : l.target.parent_path();
    if (!l.exists && l.target.filename().native().size() > files::name_max(folder))
      return couldnt_write(to->path, ENAMETOOLONG);
    auto temp = files::TempFile::create(folder, l.target.filename().native());
    if (auto *err = std::get_if<int>(&temp)) return couldnt_write(to->path, *err);
    return std::nullopt;
  }
  const fs::path &folder = std::get<ToFreeName>(placement).folder;
  fs::path name = free_file_name(folder, save_stem(input), format);
  auto temp = files::TempFile::create(folder, name.filename().native());
  if (auto *err = std::get_if<int>(&temp)) return couldnt_write(name, *err);
  return std::nullopt;
}

std::variant<fs::path, std::string> write_transcript(const Placement &placement, const fs::path &input,
                                                     std::string_view format, std::string_view text) {
  if (std::holds_alternative<ToStdout>(placement)) {
    // One write of the whole text under the stream's lock, then a flush.
    // On a terminal a transcript's stray control characters are shown, not
    // obeyed.
    std::string shown;
    if (::isatty(STDOUT_FILENO) == 1) {
      shown = text::terminal_safe(text, true);
      text = shown;
    }
    ::flockfile(stdout);
    size_t n = std::fwrite(text.data(), 1, text.size(), stdout);
    int err = n == text.size() ? 0 : errno;
    if (std::fflush(stdout) != 0 && !err) err = errno;
    ::funlockfile(stdout);
    if (err) return std::string(std::strerror(err));
    return fs::path();
  }
  if (auto *to = std::get_if<ToFile>(&placement)) {
    if (int err = files::replace_file(to->path, text)) return couldnt_write(to->path, err);
    return to->path;
  }
  const fs::path &folder = std::get<ToFreeName>(placement).folder;
  auto saved = save_free_file(folder, save_stem(input), format, text);
  if (auto *reason = std::get_if<std::string>(&saved)) return "couldn't write " + *reason;
  fs::path written = std::get<fs::path>(saved);
  // Beside a bare name the transcript is named bare too, as the user typed.
  if (std::get<ToFreeName>(placement).bare) return written.filename();
  return written;
}

}  // namespace sorvat::cli
