// Files of the native side: one owner of a file descriptor, one loop that
// writes every byte, one safe whole-file replacement, exclusive publishing of
// new files, and bounded reads of our own small files.
//
// The rules every writer here keeps:
// - how a name is replaced is decided from the name itself, never by
//   comparing two looks at it that another writer can race: a link in /proc
//   stands for a file someone already opened (/dev/stdout) and is written
//   through; otherwise links are followed to the final name, and that name,
//   when it holds a FIFO, a device or anything else that is not a regular
//   file, is opened and written as it is; a regular or missing file is always
//   replaced by rename (the temporary file goes beside the target, so a link
//   stays a link);
// - a regular file is replaced whole or not at all: a failed or killed write
//   leaves the old content under the name;
// - temporary names are unique (several processes may write beside each
//   other) and fit the file system's name limit; a temporary file is held
//   under an advisory lock while it lives, so a tidy at start-up can tell
//   the leftovers of a killed writer from a file being written.
// Reads of our own small files (settings, refusals, digest sidecars,
// references) open without blocking and take only a regular file of bounded
// size: a FIFO never hangs the caller and a link to /dev/zero never fills the
// memory.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace sorvat::files {

namespace fs = std::filesystem;

// Owns one file descriptor and closes it once.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd &operator=(Fd &&other) noexcept;
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  ~Fd() { close(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);
  // Closes now: 0, or the errno of a close that failed (a late write error).
  int close();

 private:
  int fd_ = -1;
};

// Writes every byte, retrying short and interrupted writes: 0 or the errno.
int write_all(int fd, std::string_view bytes);
// The same at `offset`, leaving the descriptor's own offset where it is.
int pwrite_all(int fd, std::string_view bytes, off_t offset);

// fsync that retries interruptions; file systems that cannot sync (EINVAL,
// ENOTSUP on pipes and some devices) count as synced. 0 or the errno.
int sync_fd(int fd);

// Syncs the folder that holds `path`, so a rename into it lasts: 0 or the
// errno.
int sync_folder_of(const fs::path &path);

// The mode a plain create gives a new file (0666 less the umask), read
// without changing the process's umask, which would race with other threads.
mode_t new_file_mode();

// The longest file name, in bytes, the folder's file system takes (255 where
// it cannot be asked).
size_t name_max(const fs::path &folder);

// `name` cut to at most `limit` bytes without splitting a UTF-8 sequence.
std::string cut_utf8(std::string_view name, size_t limit);

// Where a write to `path` lands: symbolic links followed to their final
// target, which may be missing. ELOOP after 40 links.
std::variant<fs::path, int> follow_links(const fs::path &path);

// A regular file is there (links followed).
bool is_regular(const fs::path &path);

// What an existing entry that is not a regular file is, in words: "a folder",
// "a FIFO", "a device", "a socket"; empty for a regular file.
std::string_view kind_of(mode_t mode);
// "a folder, not a file": what is said of such an entry where a file was due.
std::string not_a_file(mode_t mode);

// A FIFO with no reader: wait for one (a name the user gave, as a shell's
// redirection would) or fail at once with ENXIO (our own files).
enum class FifoWait { wait, fail };

// Where a whole-file write to `path` lands.
struct Landing {
  // Written in place, nothing replaced: an existing entry that is not a
  // regular file (a FIFO, a device, a folder, which refuses the write), or
  // the open file that a link in /proc stands for (/dev/stdout), which is
  // appended to as a shell's ">>" would. Only a name that reaches /proc
  // through a link is appended to.
  bool in_place = false;
  bool append = false;
  // The name written (in place) or renamed over (links followed: a link
  // stays a link and a dangling one gets its target).
  fs::path target;
  // Something is there already; its mode, owner and group.
  bool exists = false;
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};
std::variant<Landing, int> landing_of(const fs::path &path);

// Whether the regular file at a landing may be replaced: 0 when there is none
// yet or we may write to it, else the errno (EACCES for a write-protected
// file, EROFS). Renaming over it needs only the folder, but a file made
// read-only is refused, as a shell's ">" refuses it.
int may_replace(const Landing &landing);

// Replaces the content of `path` by `bytes` by the rules above, durably: the
// new file is synced before the rename and its folder after it, so a power
// loss leaves the old content or the new, never an empty file or a change
// that reverts. `before_replace`, when given, runs with the name about to be
// renamed over once the new file is written whole (a damaged file is set
// aside there, so a write that fails first leaves it in place); its errno
// stops the replacement. 0 or the errno.
int replace_file(const fs::path &path, std::string_view bytes, FifoWait fifo = FifoWait::wait,
                 const std::function<int(const fs::path &target)> &before_replace = {});

// A temporary file beside where it will be published, removed with the
// object unless it was published.
class TempFile {
 public:
  // A new empty file in `folder` with a unique hidden name made from `name`,
  // mode `mode` (the usual mode of new files by default).
  static std::variant<TempFile, int> create(const fs::path &folder, std::string_view name);
  static std::variant<TempFile, int> create(const fs::path &folder, std::string_view name, mode_t mode);

  TempFile(TempFile &&other) noexcept
      : path_(std::exchange(other.path_, fs::path())),
        fd_(std::move(other.fd_)),
        hold_(std::move(other.hold_)),
        published_(std::exchange(other.published_, true)) {}
  TempFile &operator=(TempFile &&other) noexcept;
  TempFile(const TempFile &) = delete;
  TempFile &operator=(const TempFile &) = delete;
  ~TempFile();

  const fs::path &path() const { return path_; }
  int fd() const { return fd_.get(); }
  // Writes, syncs and closes: 0 or the errno.
  int finish(std::string_view bytes);
  // Renames over `target` (which must be missing or a regular file).
  int replace(const fs::path &target);
  // Moves to `target` only when that name is free: EEXIST when anything
  // holds it (a dangling link included). ENOTSUP when the file system can
  // neither rename without replacing nor make hard links.
  int publish_new(const fs::path &target);

 private:
  TempFile(fs::path path, Fd fd, Fd hold) : path_(std::move(path)), fd_(std::move(fd)), hold_(std::move(hold)) {}
  fs::path path_;
  Fd fd_;
  // A second descriptor of the file that keeps its advisory lock after
  // `finish` closed the first, until the file is published or removed.
  Fd hold_;
  bool published_ = false;
};

// The part of a temporary file's name that TempFile made from the final
// name ("settings.json" of ".settings.json.Ab3dEf"); none for any other name.
std::optional<std::string> temporary_of(std::string_view name);

// Removes from `folder` the temporary files TempFile left there whose final
// name `ours` accepts and that no live writer holds: a writer killed between
// creating its temporary and publishing it leaves one behind. Only regular
// files are removed, each under its own lock, so a writer that is still
// running keeps its file. The names removed.
std::vector<std::string> remove_stale_temporaries(const fs::path &folder,
                                                  const std::function<bool(std::string_view)> &ours);

// One writer at a time for a stored file's read-change-write, among the
// threads of this process and among processes: a mutex of this process for
// the lock file's name, then an advisory lock (flock) on the lock file. The
// lock file is created when missing and never removed or replaced; a lock
// file that another process deleted or replaced while this one waited locks
// nothing, so the name is opened again. Every stored file's lock is one of
// these.
//
// Another process may hold the lock for as long as it likes (a paused or
// hung instance, a lock on a network file system), so it is waited for a
// bounded time only: a writer that cannot have it in time fails and says so
// rather than holding up its caller, and the window's calls behind it.
inline constexpr std::chrono::milliseconds kLockWait{5000};

class FileLock {
 public:
  // Waits at most `wait` for the lock, in this process and from others.
  // When the lock file cannot be opened or locked (out of descriptors, a
  // read-only folder, something else in its place) the text "couldn't lock
  // {path}: {reason}", and when it stays held past the wait "couldn't lock
  // {path}: another sorvat is holding it; try again in a moment": a writer
  // that cannot lock must not write, and never goes on with the mutex alone.
  static std::variant<FileLock, std::string> take(const fs::path &lock_file,
                                                  std::chrono::milliseconds wait = kLockWait);

  FileLock(FileLock &&) noexcept = default;
  FileLock &operator=(FileLock &&) noexcept = default;
  ~FileLock();

  // This process's hold on the lock file's name, given back as it goes.
  struct NameGate;
  struct GiveBack {
    void operator()(NameGate *gate) const;
  };

 private:
  FileLock(std::unique_ptr<NameGate, GiveBack> guard, Fd fd) : guard_(std::move(guard)), fd_(std::move(fd)) {}
  // Declared first so it is let go last: the file's lock goes before the
  // process's hold on the name.
  std::unique_ptr<NameGate, GiveBack> guard_;
  Fd fd_;
};

// Moves a stored file that could not be read out of the way, beside it as
// "{name}.damaged-{milliseconds}" (a number added when that is taken), so
// that what it held is kept before a new file is written. The name it now
// has, or the errno.
std::variant<fs::path, int> set_aside_damaged(const fs::path &path);
// The same, 0 or the errno.
int keep_damaged(const fs::path &path);

// Writes `bytes` under the first free name of `name_for(1)`, `name_for(2)`,
// ... in `folder`, never replacing anything: the bytes go to a temporary file
// first and the finished file takes the free name in one step, so no name
// ever holds a partial file. On a file system that cannot publish that way
// the free name is created exclusively and written in place (removed again on
// a failure). The path written, or the errno and the name it concerns.
struct NewFileFailure {
  int err = 0;
  fs::path path;
};
std::variant<fs::path, NewFileFailure> write_new_file(const fs::path &folder,
                                                      const std::function<std::string(uint64_t)> &name_for,
                                                      std::string_view bytes);

// Bounded reads of small files.
constexpr size_t small_file_limit = 16u << 20;  // settings, refusals, sidecars

struct ReadFailure {
  enum class Kind { system, not_a_file, too_big } kind = Kind::system;
  int err = 0;      // the errno for `system`
  mode_t mode = 0;  // the entry's type for `not_a_file`
  uint64_t size = 0;  // for `too_big`
  // "No such file or directory", "a folder, not a file", "too large (N bytes)"
  std::string text() const;
};
using ReadResult = std::variant<std::string, ReadFailure>;

// The whole content of a regular file of at most `limit` bytes. Opens
// without blocking and without taking a terminal, checks the type on the
// open descriptor, and never reads past the limit.
ReadResult read_small_file(const fs::path &path, size_t limit = small_file_limit);

}  // namespace sorvat::files
