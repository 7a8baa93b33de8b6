#include "library/names.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "library/bindings.h"
#include "library/files.h"
#include "sorvat_text.h"

namespace sorvat {

namespace fs = std::filesystem;

std::string save_stem(const fs::path &path) {
  // The last named component; "." components and trailing separators name
  // nothing, and a path that ends in ".." (or is a root) has no file name.
  std::string_view p = path.native();
  std::string_view name;
  while (!p.empty()) {
    size_t slash = p.find_last_of('/');
    std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
    p = slash == std::string_view::npos ? std::string_view() : p.substr(0, slash);
    if (last.empty() || last == ".") continue;
    if (last != "..") name = last;
    break;
  }
  if (name.empty()) return "transcript";
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  return text::repaired(name);
}

namespace {

// A stem is one file name: a separator or NUL inside it would point the
// file elsewhere. The stem is cut (on a character boundary) where the whole
// name would pass the folder's file system's limit, so a long input name
// still gets its transcript beside it; the number and extension stay.
std::string candidate(std::string_view stem, uint64_t n, std::string_view extension, size_t name_max) {
  std::string tail;
  if (n > 1) tail += " " + std::to_string(n);
  tail += '.';
  for (char c : extension) tail += (c == '/' || c == '\0') ? '_' : c;
  std::string name;
  for (char c : stem) name += (c == '/' || c == '\0') ? '_' : c;
  if (name.size() + tail.size() > name_max)
    name = files::cut_utf8(name, name_max > tail.size() ? name_max - tail.size() : 0);
  return name + tail;
}

bool entry_exists(const fs::path &path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

fs::path free_file_name(const fs::path &folder, std::string_view stem, std::string_view extension) {
  const size_t limit = files::name_max(folder);
  for (uint64_t n = 1;; n++) {
    fs::path p = folder / candidate(stem, n, extension, limit);
    if (!entry_exists(p)) return p;
  }
}

FreeFile::FreeFile(FreeFile &&other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

FreeFile &FreeFile::operator=(FreeFile &&other) noexcept {
  std::swap(path_, other.path_);
  std::swap(fd_, other.fd_);
  return *this;
}

FreeFile::~FreeFile() { close(); }

int FreeFile::close() {
  if (fd_ < 0) return 0;
  return files::Fd(std::exchange(fd_, -1)).close();
}

std::variant<FreeFile, std::string> create_free_file(const fs::path &folder, std::string_view stem,
                                                     std::string_view extension) {
  const size_t limit = files::name_max(folder);
  for (uint64_t n = 1;; n++) {
    fs::path p = folder / candidate(stem, n, extension, limit);
    // O_EXCL also refuses any symbolic link in the name's place, dangling
    // or not, so nothing is written through one.
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return FreeFile(std::move(p), fd);
    if (errno == EEXIST) continue;
    return text::repaired(p.native()) + ": " + std::strerror(errno);
  }
}

std::variant<fs::path, std::string> save_free_file(const fs::path &folder, std::string_view stem,
                                                   std::string_view extension,
                                                   std::string_view text) {
  const size_t limit = files::name_max(folder);
  auto written = files::write_new_file(
      folder, [&](uint64_t n) { return candidate(stem, n, extension, limit); }, text);
  if (auto *failure = std::get_if<files::NewFileFailure>(&written))
    return text::repaired(failure->path.native()) + ": " + std::strerror(failure->err);
  return std::get<fs::path>(written);
}

}  // namespace sorvat
