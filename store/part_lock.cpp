#include "part_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "file_io.h"

namespace sorvat::store::part_lock {

namespace {

constexpr auto POLL = std::chrono::milliseconds(100);

struct Registry {
  std::mutex mutex;
  std::condition_variable freed;
  std::set<std::string> held;
};

Registry &registry() {
  static Registry r;
  return r;
}

std::optional<Interrupted> interrupted(StopFlags flags) {
  if (flags.cancel && flags.cancel->load()) return Interrupted::cancelled;
  if (flags.pause && flags.pause->load()) return Interrupted::paused;
  return std::nullopt;
}

// The descriptor still names the file at the path (a holder that finished may
// have renamed or removed the one we locked).
bool same_inode(int fd, const fs::path &path) {
  struct stat a, b;
  return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

Claim::~Claim() {
  if (paths_.empty()) return;
  Registry &r = registry();
  {
    std::lock_guard lock(r.mutex);
    for (const std::string &p : paths_) r.held.erase(p);
  }
  r.freed.notify_all();
}

std::variant<Claim, Interrupted> claim(const std::vector<fs::path> &parts, StopFlags flags) {
  std::set<std::string> wanted;
  for (const fs::path &p : parts) wanted.insert(p.lexically_normal().string());
  Registry &r = registry();
  std::unique_lock lock(r.mutex);
  while (true) {
    bool busy = false;
    for (const std::string &p : wanted) busy = busy || r.held.count(p) > 0;
    if (!busy) break;
    if (auto why = interrupted(flags)) return *why;
    r.freed.wait_for(lock, POLL);
  }
  r.held.insert(wanted.begin(), wanted.end());
  return Claim(std::move(wanted));
}

std::variant<Opened, Interrupted, Problem> open_locked(const fs::path &part, StopFlags flags) {
  Opened out;
  while (true) {
    files::Fd fd(::open(part.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (!fd) return save_error_problem(errno, part);
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
      if (same_inode(fd.get(), part)) {
        out.fd = std::move(fd);
        return out;
      }
      continue;  // the holder put its file in place or removed it: open afresh
    }
    int err = errno;
    fd.close();
    if (err != EWOULDBLOCK && err != EINTR) {
      // No locking on this file system: go on without it.
      if (err == ENOLCK || err == EOPNOTSUPP || err == ENOSYS) {
        fd.reset(::open(part.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
        if (!fd) return save_error_problem(errno, part);
        out.fd = std::move(fd);
        return out;
      }
      return save_error_problem(err, part);
    }
    out.waited = true;
    if (auto why = interrupted(flags)) return *why;
    std::this_thread::sleep_for(POLL);
  }
}

int remove_if_free(const fs::path &part) {
  files::Fd owner(::open(part.c_str(), O_RDWR | O_CLOEXEC));
  const int fd = owner.get();
  if (!owner) return errno == ENOENT || errno == ENOTDIR ? 0 : errno;
  auto remove = [&] { return ::unlink(part.c_str()) == 0 || errno == ENOENT ? 0 : errno; };
  int out = EWOULDBLOCK;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    // The holder may have put its file in place or removed it meanwhile:
    // only the file still at the path is ours to remove.
    struct stat at;
    if (::stat(part.c_str(), &at) != 0)
      out = errno == ENOENT ? 0 : errno;
    else if (same_inode(fd, part))
      out = remove();
  } else if (errno == ENOLCK || errno == EOPNOTSUPP || errno == ENOSYS) {
    out = remove();  // no locking on this file system: nothing tells a writer apart
  } else if (errno != EWOULDBLOCK && errno != EINTR) {
    out = errno;
  }
  return out;
}

}  // namespace sorvat::store::part_lock
