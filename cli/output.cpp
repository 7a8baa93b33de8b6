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

// One file under two names: the same path, a link to it, or a hard link
// (the same device and inode). A name that is not there names nothing the
// run reads.
bool same_entry(const fs::path &a, const fs::path &b) {
  struct stat sa, sb;
  if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0)
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  return store::same_file(a, b);
}

std::string names_what_is_read(const std::string &output, std::string_view what) {
  return output + " is " + std::string(what) + ": -o names where the transcript goes";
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
    // Why the folder could not be made is kept: writing into it would only
    // say that it is missing.
    std::error_code ec;
    fs::create_directories(o, ec);
    ToFreeName to{o};
    if (ec && !is_directory(o)) to.unmade = ec.value();
    return to;
  }
  return ToFile{o};
}

std::optional<std::string> output_names_an_input(const std::optional<std::string> &output,
                                                 const std::vector<std::string> &files) {
  if (!output) return std::nullopt;
  for (const std::string &f : files)
    if (same_entry(*output, f)) return names_what_is_read(*output, "one of the files to transcribe");
  return std::nullopt;
}

std::optional<std::string> output_names_a_model(const std::optional<std::string> &output, const fs::path &model,
                                                std::string_view what) {
  if (output && same_entry(*output, model)) return names_what_is_read(*output, what);
  return std::nullopt;
}

int write_stdout(std::string_view text) {
  ::flockfile(stdout);
  size_t n = std::fwrite(text.data(), 1, text.size(), stdout);
  int err = n == text.size() ? 0 : errno;
  if (std::fflush(stdout) != 0 && !err) err = errno;
  ::funlockfile(stdout);
  // A failure that left no errno still failed.
  if (n != text.size() && !err) err = EIO;
  return err;
}

std::string stdout_failure(int err) { return "couldn't write to standard output: " + std::string(std::strerror(err)); }

std::optional<std::string> check_writable(const Placement &placement, const fs::path &input,
                                          std::string_view format) {
  if (std::holds_alternative<ToStdout>(placement)) return std::nullopt;
  if (auto *to = std::get_if<ToFile>(&placement)) {
    auto landing = files::landing_of(to->path);
    if (auto *err = std::get_if<int>(&landing)) return couldnt_write(to->path, *err);
    const files::Landing &l = std::get<files::Landing>(landing);
    if (l.in_place) return S_ISDIR(l.mode) ? std::optional(couldnt_write(to->path, EISDIR)) : std::nullopt;
    if (int err = files::may_replace(l)) return couldnt_write(to->path, err);
    fs::path folder = l.target.parent_path().empty() ? fs::path(".") : l.target.parent_path();
    if (!l.exists && l.target.filename().native().size() > files::name_max(folder))
      return couldnt_write(to->path, ENAMETOOLONG);
    auto temp = files::TempFile::create(folder, l.target.filename().native());
    if (auto *err = std::get_if<int>(&temp)) return couldnt_write(to->path, *err);
    return std::nullopt;
  }
  const ToFreeName &into = std::get<ToFreeName>(placement);
  const fs::path &folder = into.folder;
  fs::path name = free_file_name(folder, save_stem(input), format);
  if (into.unmade) return couldnt_write(name, into.unmade);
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
    if (int err = write_stdout(text)) return std::string(std::strerror(err));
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
