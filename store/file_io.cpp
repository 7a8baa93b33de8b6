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

std::variant<Stored, std::string> read_stored(const fs::path &path) {
  files::ReadResult read = files::read_small_file(path);
  Stored out;
  if (auto *failure = std::get_if<files::ReadFailure>(&read)) {
    using Kind = files::ReadFailure::Kind;
    if (failure->kind == Kind::system && failure->err == ENOENT) return out;
    // A file too large to be ours is damaged; anything else that kept it
    // from being read says nothing about what it holds.
    if (failure->kind != Kind::too_big)
      return "couldn't read " + path.string() + ": " +
             (failure->kind == Kind::system ? errno_text(failure->err) : failure->text());
    out.state = Stored::State::damaged;
    return out;
  }
  out.state = Stored::State::read;
  out.bytes = std::move(std::get<std::string>(read));
  return out;
}

std::optional<std::string> update_stored(const fs::path &path, const fs::path &lock,
                                         const std::function<std::optional<std::string>(Stored &)> &change) {
  if (auto e = lock.has_parent_path() ? make_folders(lock.parent_path()) : std::nullopt) return "couldn't lock " + lock.string() + ": " + *e;
  auto held = files::FileLock::take(lock);
  if (auto *error = std::get_if<std::string>(&held)) return *error;
  return update_stored(path, std::get<files::FileLock>(held), change);
}

std::optional<std::string> update_stored(const fs::path &path, const files::FileLock &,
                                         const std::function<std::optional<std::string>(Stored &)> &change) {
  auto read = read_stored(path);
  if (auto *error = std::get_if<std::string>(&read)) return *error;
  Stored &stored = std::get<Stored>(read);
  std::optional<std::string> text = change(stored);
  if (!text) return std::nullopt;
  if (stored.state != Stored::State::damaged) return write_file_replacing(path, *text);
  // What could not be read is kept beside, never written over. It is set
  // aside only once the new file is written whole, so a write that fails
  // (out of descriptors, a full disk) leaves it under its name as it was.
  std::optional<fs::path> beside;
  int aside_err = 0;
  int err = files::replace_file(path, *text, files::FifoWait::fail, [&](const fs::path &target) {
    auto moved = files::set_aside_damaged(target);
    if (auto *name = std::get_if<fs::path>(&moved)) beside = std::move(*name);
    else if (int e = std::get<int>(moved); e != ENOENT) aside_err = e;
    return aside_err;
  });
  if (aside_err) return "couldn't set aside the damaged " + path.string() + ": " + errno_text(aside_err);
  if (err && beside) {
    // The rename failed after all: the damaged file goes back under its name.
    auto target = files::follow_links(path);
    if (auto *to = std::get_if<fs::path>(&target)) (void)::rename(beside->c_str(), to->c_str());
  }
  if (err) return errno_text(err);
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
