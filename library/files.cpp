#include "library/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "library/temporaries.h"
#include "sorvat_text.h"

namespace sorvat::files {

Fd &Fd::operator=(Fd &&other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void Fd::reset(int fd) {
  close();
  fd_ = fd;
}

int Fd::close() {
  if (fd_ < 0) return 0;
  // Linux releases the descriptor even when close is interrupted: never
  // close it twice.
  int rc = ::close(std::exchange(fd_, -1));
  return rc == 0 || errno == EINTR ? 0 : errno;
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

int pwrite_all(int fd, std::string_view bytes, off_t offset) {
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return 0;
}

int sync_fd(int fd) {
  int rc;
  do rc = ::fsync(fd);
  while (rc != 0 && errno == EINTR);
  if (rc == 0 || errno == EINVAL || errno == ENOTSUP || errno == EROFS) return 0;
  return errno;
}

mode_t new_file_mode() {
  static const mode_t mask = [] {
    mode_t m = 022;
    ReadResult status = read_small_file("/proc/self/status", 1 << 16);
    if (auto *text = std::get_if<std::string>(&status)) {
      size_t at = text->find("Umask:");
      if (at != std::string::npos) m = mode_t(std::strtoul(text->c_str() + at + 6, nullptr, 8));
    }
    return m;
  }();
  return 0666 & ~mask;
}

size_t name_max(const fs::path &folder) {
  long n = ::pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
  return n > 0 ? static_cast<size_t>(n) : 255;
}

std::string cut_utf8(std::string_view name, size_t limit) {
  if (name.size() <= limit) return std::string(name);
  // The character the cut falls in is dropped when it does not fit whole.
  return std::string(name.substr(0, text::character_start(name, limit)));
}

namespace {

bool in_proc(const fs::path &path) {
  auto part = path.begin();
  return path.is_absolute() && part != path.end() && ++part != path.end() && *part == "proc";
}

// follow_links, telling also whether some link on the way lay in /proc
// (/dev/stdout is a link to /proc/self/fd/1).
std::variant<fs::path, int> follow(const fs::path &path, bool &through_proc) {
  fs::path at = path;
  through_proc = false;
  for (int hops = 0; hops <= 40; hops++) {
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
    through_proc = through_proc || in_proc(at);
    std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    ssize_t n;
    while ((n = ::readlink(at.c_str(), buf.data(), buf.size())) >= 0 && static_cast<size_t>(n) == buf.size())
      buf.resize(buf.size() * 2);
    if (n < 0) return errno;
    fs::path target(std::string(buf.data(), static_cast<size_t>(n)));
    at = target.is_absolute() ? target : at.parent_path() / target;
  }
  return ELOOP;
}

}  // namespace

std::variant<fs::path, int> follow_links(const fs::path &path) {
  bool through_proc;
  return follow(path, through_proc);
}

bool is_regular(const fs::path &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string_view kind_of(mode_t mode) {
  if (S_ISREG(mode)) return "";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

std::string not_a_file(mode_t mode) { return std::string(kind_of(mode)) + ", not a file"; }

namespace {

fs::path folder_of(const fs::path &path) {
  fs::path folder = path.parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

// Writes into what is there without replacing it: an entry that is not a
// regular file (a FIFO, a device), or the open file a descriptor's link in
// /proc stands for (/dev/stdout), which is appended to as a shell's ">>"
// would, so a file the caller opened keeps what it already holds.
int write_through(const fs::path &path, std::string_view bytes, FifoWait fifo, bool append) {
  int flags = O_WRONLY | O_NOCTTY | O_CLOEXEC | (append ? O_APPEND : 0);
  if (fifo == FifoWait::fail) flags |= O_NONBLOCK;
  Fd fd(::open(path.c_str(), flags));
  if (!fd) return errno;
  if (fifo == FifoWait::fail) {
    int fl = ::fcntl(fd.get(), F_GETFL);
    if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  }
  int err = write_all(fd.get(), bytes);
  int closed = fd.close();
  return err ? err : closed;
}

}  // namespace

int sync_folder_of(const fs::path &path) {
  Fd dir(::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return errno;
  return sync_fd(dir.get());
}

std::variant<Landing, int> landing_of(const fs::path &path) {
  Landing l;
  // What the name finally stands for, every link followed by the system.
  struct stat st;
  l.exists = ::stat(path.c_str(), &st) == 0;
  if (!l.exists && errno != ENOENT) return errno;
  if (l.exists) {
    l.mode = st.st_mode;
    l.uid = st.st_uid;
    l.gid = st.st_gid;
  }
  if (l.exists && !S_ISREG(st.st_mode)) {
    l.in_place = true;
    l.target = path;
    return l;
  }
  // The name to rename over: links followed one by one, so a dangling link
  // gets its target created and a link stays a link.
  bool through_proc;
  auto followed = follow(path, through_proc);
  if (auto *err = std::get_if<int>(&followed)) return *err;
  l.target = std::get<fs::path>(followed);
  if (l.exists) {
    // A link in /proc names an open file, not a place in the tree (and a
    // deleted file's link names nothing that could be renamed over).
    struct stat named;
    bool same = ::lstat(l.target.c_str(), &named) == 0 && named.st_dev == st.st_dev && named.st_ino == st.st_ino;
    if (!same || through_proc) {
      l.in_place = l.append = true;
      l.target = path;
    }
  }
  return l;
}

int may_replace(const Landing &l) {
  if (!l.exists || l.in_place) return 0;
  return ::faccessat(AT_FDCWD, l.target.c_str(), W_OK, AT_EACCESS) == 0 ? 0 : errno;
}

int replace_file(const fs::path &path, std::string_view bytes, FifoWait fifo, bool sync_folder) {
  auto landing = landing_of(path);
  if (auto *err = std::get_if<int>(&landing)) return *err;
  const Landing &l = std::get<Landing>(landing);
  if (l.in_place) return write_through(l.target, bytes, fifo, l.append);
  if (int err = may_replace(l)) return err;
  // A replaced file keeps its permissions (and, where allowed, its owner);
  // a new one gets the usual mode for new files.
  auto made = TempFile::create(folder_of(l.target), l.target.filename().native(),
                               l.exists ? (l.mode & 07777) : new_file_mode());
  if (auto *err = std::get_if<int>(&made)) return *err;
  TempFile &temp = std::get<TempFile>(made);
  if (l.exists && (l.uid != ::geteuid() || l.gid != ::getegid())) (void)!::fchown(temp.fd(), l.uid, l.gid);
  if (int err = temp.finish(bytes)) return err;
  if (int err = temp.replace(l.target)) return err;
  if (sync_folder) sync_folder_of(l.target);
  return 0;
}

std::variant<TempFile, int> TempFile::create(const fs::path &folder, std::string_view name) {
  return create(folder, name, new_file_mode());
}

std::variant<TempFile, int> TempFile::create(const fs::path &folder, std::string_view name, mode_t mode) {
  // ".{name}.XXXXXX", the name cut so the whole fits the file system.
  const size_t room = name_max(folder);
  std::string base = "." + cut_utf8(name, room > 8 ? room - 8 : 0) + ".XXXXXX";
  std::string temp = (folder / base).native();
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return errno;
  note_temporary(temp.c_str());
  // mkstemp makes the file 0600.
  ::fchmod(fd, mode);
  return TempFile(fs::path(std::move(temp)), Fd(fd));
}

TempFile &TempFile::operator=(TempFile &&other) noexcept {
  std::swap(path_, other.path_);
  std::swap(fd_, other.fd_);
  std::swap(published_, other.published_);
  return *this;
}

TempFile::~TempFile() {
  fd_.close();
  if (path_.empty()) return;
  if (!published_) ::unlink(path_.c_str());
  forget_temporary(path_.c_str());
}

int TempFile::finish(std::string_view bytes) {
  int err = write_all(fd_.get(), bytes);
  if (!err) err = sync_fd(fd_.get());
  int closed = fd_.close();
  return err ? err : closed;
}

int TempFile::replace(const fs::path &target) {
  if (::rename(path_.c_str(), target.c_str()) != 0) return errno;
  published_ = true;
  return 0;
}

int TempFile::publish_new(const fs::path &target) {
#ifdef RENAME_NOREPLACE
  if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
    published_ = true;
    return 0;
  }
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
#endif
  // A hard link is never made over an existing name either.
  if (::link(path_.c_str(), target.c_str()) == 0) {
    ::unlink(path_.c_str());
    published_ = true;
    return 0;
  }
  if (errno == EPERM || errno == ENOTSUP || errno == EOPNOTSUPP || errno == ENOSYS) return ENOTSUP;
  return errno;
}

std::variant<fs::path, NewFileFailure> write_new_file(const fs::path &folder,
                                                      const std::function<std::string(uint64_t)> &name_for,
                                                      std::string_view bytes) {
  const fs::path dir = folder.empty() ? fs::path(".") : folder;
  auto made = TempFile::create(dir, name_for(1));
  if (auto *err = std::get_if<int>(&made)) return NewFileFailure{*err, folder / name_for(1)};
  TempFile &temp = std::get<TempFile>(made);
  if (int err = temp.finish(bytes)) return NewFileFailure{err, folder / name_for(1)};
  for (uint64_t n = 1;; n++) {
    fs::path candidate = folder / name_for(n);
    int err = temp.publish_new(candidate);
    if (err == 0) return candidate;
    if (err == EEXIST) continue;
    if (err != ENOTSUP) return NewFileFailure{err, candidate};
    break;
  }
  // This file system publishes no other way: take the name exclusively and
  // write in place. O_EXCL also refuses a symbolic link in the name's place.
  for (uint64_t n = 1;; n++) {
    fs::path candidate = folder / name_for(n);
    Fd fd(::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666));
    if (!fd) {
      if (errno == EEXIST) continue;
      return NewFileFailure{errno, candidate};
    }
    // Partly written, it is a temporary until it is whole.
    note_temporary(candidate.c_str());
    int err = write_all(fd.get(), bytes);
    if (!err) err = sync_fd(fd.get());
    int closed = fd.close();
    if (!err) err = closed;
    forget_temporary(candidate.c_str());
    if (err) {
      ::unlink(candidate.c_str());
      return NewFileFailure{err, candidate};
    }
    return candidate;
  }
}

std::string ReadFailure::text() const {
  switch (kind) {
    case Kind::not_a_file: return not_a_file(mode);
    case Kind::too_big: return "too large (" + std::to_string(size) + " bytes)";
    case Kind::system: break;
  }
  return std::strerror(err);
}

ReadResult read_small_file(const fs::path &path, size_t limit) {
  // A device is not even opened (opening some has effects of its own); the
  // type is checked again on the open descriptor, which is what counts.
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return ReadFailure{ReadFailure::Kind::not_a_file, 0, st.st_mode};
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return ReadFailure{ReadFailure::Kind::system, errno};
  if (::fstat(fd.get(), &st) != 0) return ReadFailure{ReadFailure::Kind::system, errno};
  if (!S_ISREG(st.st_mode)) return ReadFailure{ReadFailure::Kind::not_a_file, 0, st.st_mode};
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > limit)
    return ReadFailure{ReadFailure::Kind::too_big, 0, 0, static_cast<uint64_t>(st.st_size)};
  std::string out;
  out.resize(static_cast<size_t>(st.st_size));
  size_t have = 0;
  while (true) {
    // One byte of room past the size seen, to notice a file that grew.
    if (have == out.size()) {
      if (out.size() > limit) return ReadFailure{ReadFailure::Kind::too_big, 0, 0, out.size()};
      out.resize(std::min(limit + 1, std::max<size_t>(out.size() * 2, out.size() + 4096)));
    }
    ssize_t n = ::read(fd.get(), out.data() + have, out.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ReadFailure{ReadFailure::Kind::system, errno};
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  if (have > limit) return ReadFailure{ReadFailure::Kind::too_big, 0, 0, have};
  out.resize(have);
  return out;
}

}  // namespace sorvat::files
