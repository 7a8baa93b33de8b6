#include "file_io.h"

#include "library/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sorvat::store::io {

std::string errno_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

std::optional<std::string> read_file(const fs::path &path) {
  files::ReadResult r = files::read_small_file(path);
  if (auto *bytes = std::get_if<std::string>(&r)) return std::move(*bytes);
  return std::nullopt;
}

std::optional<std::string> write_file_replacing(const fs::path &path, std::string_view bytes) {
  if (int err = files::replace_file(path, bytes, files::FifoWait::fail)) return errno_text(err);
  return std::nullopt;
}

bool is_regular(const fs::path &path) { return files::is_regular(path); }

bool exists(const fs::path &path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

void remove_file_quietly(const fs::path &path) { ::unlink(path.c_str()); }

void remove_tree_quietly(const fs::path &path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

std::optional<std::string> make_folders(const fs::path &path) {
  std::error_code ec;
  fs::create_directories(path, ec);  // mode 0777 before the umask
  if (ec) return errno_text(ec.value());
  return std::nullopt;
}

}  // namespace sorvat::store::io
