#include "library/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <thread>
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
#ifdef F_FULLFSYNC
  // Where the system has it, only this reaches past the drive's own cache.
  do rc = ::fcntl(fd, F_FULLFSYNC);
  while (rc != 0 && errno == EINTR);
  if (rc == 0) return 0;
#endif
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
// A regular file found there after all (one was renamed over the name since
// it was looked at) is not written into: `now_regular`, and it is replaced
// instead.
constexpr int now_regular = -1;
int write_through(const fs::path &path, std::string_view bytes, FifoWait fifo, bool append) {
  int flags = O_WRONLY | O_NOCTTY | O_CLOEXEC | (append ? O_APPEND : O_NOFOLLOW);
  if (fifo == FifoWait::fail) flags |= O_NONBLOCK;
  Fd fd(::open(path.c_str(), flags));
  if (!fd) return errno;
  struct stat st;
  if (!append && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) return now_regular;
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
  // The links are followed one by one, so a dangling link gets its target
  // created and a link stays a link. A link in /proc stands for a file
  // someone opened (/dev/stdout, a descriptor handed over), not for a place
  // in the tree: the name itself is written through, as a shell's ">>"
  // would. Nothing else is ever appended to.
  bool through_proc;
  auto followed = follow(path, through_proc);
  if (auto *err = std::get_if<int>(&followed)) return *err;
  struct stat st;
  if (through_proc) {
    l.in_place = l.append = true;
    l.target = path;
    l.exists = ::stat(path.c_str(), &st) == 0;
  } else {
    l.target = std::get<fs::path>(std::move(followed));
    // One look at the final name decides: a regular or missing file is
    // renamed over (whatever another writer renames there meanwhile), an
    // entry of another kind is written as it is.
    l.exists = ::lstat(l.target.c_str(), &st) == 0;
    if (!l.exists && errno != ENOENT) return errno;
    l.in_place = l.exists && !S_ISREG(st.st_mode);
  }
  if (l.exists) {
    l.mode = st.st_mode;
    l.uid = st.st_uid;
    l.gid = st.st_gid;
  }
  return l;
}

int may_replace(const Landing &l) {
  if (!l.exists || l.in_place) return 0;
  return ::faccessat(AT_FDCWD, l.target.c_str(), W_OK, AT_EACCESS) == 0 ? 0 : errno;
}

int replace_file(const fs::path &path, std::string_view bytes, FifoWait fifo,
                 const std::function<int(const fs::path &target)> &before_replace) {
  auto landing = landing_of(path);
  if (auto *err = std::get_if<int>(&landing)) return *err;
  Landing &l = std::get<Landing>(landing);
  if (l.in_place) {
    if (before_replace)
      if (int err = before_replace(l.target)) return err;
    int err = write_through(l.target, bytes, fifo, l.append);
    if (err != now_regular) return err;
    l.exists = false;  // a regular file now: replaced with the usual mode
  }
  if (int err = may_replace(l)) return err;
  // A replaced file keeps its permissions (and, where allowed, its owner);
  // a new one gets the usual mode for new files.
  auto made = TempFile::create(folder_of(l.target), l.target.filename().native(),
                               l.exists ? (l.mode & 07777) : new_file_mode());
  if (auto *err = std::get_if<int>(&made)) return *err;
  TempFile &temp = std::get<TempFile>(made);
  if (l.exists && (l.uid != ::geteuid() || l.gid != ::getegid())) (void)!::fchown(temp.fd(), l.uid, l.gid);
  if (int err = temp.finish(bytes)) return err;
  if (before_replace)
    if (int err = before_replace(l.target)) return err;
  if (int err = temp.replace(l.target)) return err;
  // The rename is done and the old content gone: a folder that cannot be
  // synced only leaves the change less sure to outlast a power loss.
  (void)sync_folder_of(l.target);
  return 0;
}

namespace {

// Fills the trailing "XXXXXX" of `pattern` with letters and digits until the
// name is free, and creates the file there (0600, close-on-exec), noted as a
// temporary: mkstemp's names, but noted before the file exists.
int create_unique(std::string &pattern) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  const size_t at = pattern.size() - 6;
  for (int attempt = 0; attempt < 1000; attempt++) {
    unsigned char random[6];
    if (::getrandom(random, sizeof random, 0) != ssize_t(sizeof random)) {
      // No random bytes (an old kernel): a clock's and the process's bits.
      uint64_t mix = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) * 0x9E3779B97F4A7C15ull ^
                     (uint64_t(::getpid()) << 32) ^ uint64_t(attempt);
      for (unsigned char &r : random) r = static_cast<unsigned char>(mix >>= 8);
    }
    for (size_t i = 0; i < 6; i++) pattern[at + i] = kChars[random[i] % (sizeof kChars - 1)];
    int fd = create_noted(pattern.c_str(), O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

std::variant<TempFile, int> TempFile::create(const fs::path &folder, std::string_view name) {
  return create(folder, name, new_file_mode());
}

std::variant<TempFile, int> TempFile::create(const fs::path &folder, std::string_view name, mode_t mode) {
  // ".{name}.XXXXXX", the name cut so the whole fits the file system.
  const size_t room = name_max(folder);
  const std::string base = "." + cut_utf8(name, room > 8 ? room - 8 : 0) + ".XXXXXX";
  for (int attempt = 0;; attempt++) {
    std::string temp = (folder / base).native();
    // Noted before it exists under its name, so a stop from here on
    // removes it.
    Fd fd(create_unique(temp));
    if (!fd) return errno;
    // Held while the file lives. A tidy that took the lock between the
    // creation and this line may have removed the name: then a new one.
    Fd hold(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!hold) {
      int err = errno;
      ::unlink(temp.c_str());
      forget_temporary(temp.c_str());
      return err;
    }
    int r;
    do r = ::flock(hold.get(), LOCK_EX);
    while (r != 0 && errno == EINTR);
    struct stat held, named;
    bool still = ::fstat(fd.get(), &held) == 0 && ::lstat(temp.c_str(), &named) == 0 &&
                 held.st_ino == named.st_ino && held.st_dev == named.st_dev;
    if (!still) {
      // The name is gone (or another's now): not ours to remove.
      forget_temporary(temp.c_str());
      if (attempt < 10) continue;
      return ENOENT;
    }
    // Made 0600, as mkstemp makes them.
    ::fchmod(fd.get(), mode);
    return TempFile(fs::path(std::move(temp)), std::move(fd), std::move(hold));
  }
}

TempFile &TempFile::operator=(TempFile &&other) noexcept {
  std::swap(path_, other.path_);
  std::swap(fd_, other.fd_);
  std::swap(hold_, other.hold_);
  std::swap(published_, other.published_);
  return *this;
}

TempFile::~TempFile() {
  fd_.close();
  if (path_.empty()) {
    hold_.close();
    return;
  }
  // Removed while still locked, so no tidy can take a name that is reused.
  if (!published_) ::unlink(path_.c_str());
  forget_temporary(path_.c_str());
  hold_.close();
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
  hold_.close();
  return 0;
}

int TempFile::publish_new(const fs::path &target) {
#ifdef RENAME_NOREPLACE
  if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
    published_ = true;
    hold_.close();
    return 0;
  }
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
#endif
  // A hard link is never made over an existing name either.
  if (::link(path_.c_str(), target.c_str()) == 0) {
    ::unlink(path_.c_str());
    published_ = true;
    hold_.close();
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
    if (err == 0) {
      (void)sync_folder_of(candidate);
      return candidate;
    }
    if (err == EEXIST) continue;
    if (err != ENOTSUP) return NewFileFailure{err, candidate};
    break;
  }
  // This file system publishes no other way: take the name exclusively and
  // write in place. O_EXCL also refuses a symbolic link in the name's place.
  for (uint64_t n = 1;; n++) {
    fs::path candidate = folder / name_for(n);
    // Partly written, it is a temporary until it is whole.
    Fd fd(create_noted(candidate.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY, 0666));
    if (!fd) {
      if (errno == EEXIST) continue;
      return NewFileFailure{errno, candidate};
    }
    int err = write_all(fd.get(), bytes);
    if (!err) err = sync_fd(fd.get());
    int closed = fd.close();
    if (!err) err = closed;
    forget_temporary(candidate.c_str());
    if (err) {
      ::unlink(candidate.c_str());
      return NewFileFailure{err, candidate};
    }
    (void)sync_folder_of(candidate);
    return candidate;
  }
}

std::optional<std::string> temporary_of(std::string_view name) {
  // The six characters are letters and digits, as mkstemp's are.
  constexpr size_t tail = 7;  // ".XXXXXX"
  if (name.size() < 2 + tail || name[0] != '.' || name[name.size() - tail] != '.') return std::nullopt;
  for (char c : name.substr(name.size() - tail + 1))
    if (!std::isalnum(static_cast<unsigned char>(c))) return std::nullopt;
  return std::string(name.substr(1, name.size() - 1 - tail));
}

std::vector<std::string> remove_stale_temporaries(const fs::path &folder,
                                                  const std::function<bool(std::string_view)> &ours) {
  std::vector<std::string> removed;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    auto base = temporary_of(name);
    if (!base || !ours(*base)) continue;
    const fs::path path = folder / name;
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat held, named;
    if (!fd || ::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode)) continue;
    // A writer still at work holds its file's lock.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (::lstat(path.c_str(), &named) != 0 || named.st_ino != held.st_ino || named.st_dev != held.st_dev) continue;
    if (::unlink(path.c_str()) == 0) removed.push_back(name);
  }
  return removed;
}

namespace {

// One gate for each lock file's name, for the life of the process: held by
// one FileLock at a time. A waiter wakes as soon as the holder gives it back,
// and gives up at its deadline.
std::mutex gates_lock;

}  // namespace

struct FileLock::NameGate {
  std::condition_variable given_back;
  bool held = false;  // under gates_lock
};

void FileLock::GiveBack::operator()(NameGate *gate) const {
  {
    std::lock_guard hold(gates_lock);
    gate->held = false;
  }
  gate->given_back.notify_one();
}

namespace {

FileLock::NameGate &gate_for(const fs::path &lock_file) {
  // Never destroyed: a detached thread may still give its gate back at exit.
  static auto &gates = *new std::map<std::string, std::unique_ptr<FileLock::NameGate>>();
  std::error_code ec;
  fs::path whole = fs::absolute(lock_file, ec);
  std::string key = (ec ? lock_file : whole).lexically_normal().native();
  std::lock_guard hold(gates_lock);
  auto &g = gates[key];
  if (!g) g = std::make_unique<FileLock::NameGate>();
  return *g;
}

}  // namespace

std::variant<FileLock, std::string> FileLock::take(const fs::path &lock_file, std::chrono::milliseconds wait) {
  using clock = std::chrono::steady_clock;
  auto failed = [&](std::string_view why) { return "couldn't lock " + lock_file.string() + ": " + std::string(why); };
  constexpr std::string_view held_elsewhere = "another sorvat is holding it; try again in a moment";
  // One deadline for both waits: a thread of ours that holds the name may
  // itself be waiting for another process.
  const auto deadline = clock::now() + wait;
  std::unique_ptr<NameGate, GiveBack> guard;
  {
    NameGate &gate = gate_for(lock_file);
    std::unique_lock hold(gates_lock);
    while (gate.held) {
      const auto now = clock::now();
      if (now >= deadline) return failed(held_elsewhere);
      // Waited on the wall clock in slices, the deadline kept on the steady one.
      gate.given_back.wait_until(hold, std::chrono::system_clock::now() +
                                           std::min<clock::duration>(deadline - now, std::chrono::milliseconds(50)));
    }
    gate.held = true;
    guard.reset(&gate);
  }
  // The other process's lock is tried, with pauses that grow to 50 ms, until
  // the deadline: never waited for in the kernel, where no deadline reaches,
  // so a holder that never lets go must not hold us.
  auto pause = std::chrono::milliseconds(1);
  for (int attempt = 0; attempt < 100; attempt++) {
    Fd fd(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0666));
    if (!fd) return failed(std::strerror(errno));
    struct stat held, named;
    if (::fstat(fd.get(), &held) != 0) return failed(std::strerror(errno));
    if (!S_ISREG(held.st_mode)) return failed(not_a_file(held.st_mode));
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) return failed(std::strerror(errno));
      const auto now = clock::now();
      if (now >= deadline) return failed(held_elsewhere);
      std::this_thread::sleep_for(std::min<clock::duration>(pause, deadline - now));
      pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    if (::lstat(lock_file.c_str(), &named) == 0 && named.st_ino == held.st_ino && named.st_dev == held.st_dev)
      return FileLock(std::move(guard), std::move(fd));
  }
  return failed(std::strerror(EAGAIN));
}

FileLock::~FileLock() = default;

std::variant<fs::path, int> set_aside_damaged(const fs::path &path) {
  using namespace std::chrono;
  const auto now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const std::string base = path.native() + ".damaged-" + std::to_string(now);
  for (int n = 0; n < 1000; n++) {
    std::string name = n == 0 ? base : base + "-" + std::to_string(n);
    struct stat st;
    if (::lstat(name.c_str(), &st) == 0) continue;
    if (::rename(path.c_str(), name.c_str()) != 0) return errno;
    return fs::path(std::move(name));
  }
  return EEXIST;
}

int keep_damaged(const fs::path &path) {
  auto moved = set_aside_damaged(path);
  return std::holds_alternative<int>(moved) ? std::get<int>(moved) : 0;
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
