// Small file-system helpers shared by the store's modules.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "library/files.h"

namespace sorvat::store::io {

namespace fs = std::filesystem;

// Whole file as bytes; none when it cannot be read, is not a regular file
// (a FIFO never blocks the reader) or is larger than any file of ours.
std::optional<std::string> read_file(const fs::path &path);

// Writes `bytes` to a fresh file in the same folder and renames it over
// `path`, so readers see either the old content or the new, never a torn one.
// A symbolic link is followed and stays a link; a FIFO or device in the
// name's place is written, not replaced (a FIFO without a reader fails at
// once). Returns the system's error text on failure (nothing is left behind).
std::optional<std::string> write_file_replacing(const fs::path &path, std::string_view bytes);

// What one of the store's own files (settings, refusals) held when read.
struct Stored {
  // Damaged: too large to be ours, or (set by the reader's parser) bytes
  // that do not read.
  enum class State { missing, read, damaged } state = State::missing;
  std::string bytes;  // for `read`
};
// Reads the file: missing, its bytes, or damaged; the text "couldn't read
// {path}: {reason}" when it is there but could not be read just now (no
// permission, out of descriptors, something that is not a file in its
// place), which says nothing about what it holds.
std::variant<Stored, std::string> read_stored(const fs::path &path);

// The one read-change-write of such a file. Under the lock file `lock`
// beside it (the folder made first) the file is read afresh and `change`
// parses it, marks it damaged when it does not read, and gives the new
// text, or none when nothing changed: then nothing is written. The new
// text is written whole to a temporary file; a damaged file is then kept
// beside as "{name}.damaged-{ms}", and the new file takes the name by
// rename. A lock that cannot be taken (another instance holds it past
// `files::kLockWait`), a file that cannot be read, a damaged file that
// cannot be set aside or a failed write: the error text, and the file is
// left as it was.
std::optional<std::string> update_stored(const fs::path &path, const fs::path &lock,
                                         const std::function<std::optional<std::string>(Stored &)> &change);
// The same for a writer that already holds the file's lock for a larger
// change (a store of several files under one lock): `held` is the proof.
std::optional<std::string> update_stored(const fs::path &path, const files::FileLock &held,
                                         const std::function<std::optional<std::string>(Stored &)> &change);

bool is_regular(const fs::path &path);  // follows links
bool exists(const fs::path &path);      // any kind of entry, links not followed
void remove_file_quietly(const fs::path &path);
void remove_tree_quietly(const fs::path &path);
// mkdir -p with mode 0777 before the umask; the error text on failure.
std::optional<std::string> make_folders(const fs::path &path);

std::string errno_text(int err);  // "No such file or directory (os error 2)"

}  // namespace sorvat::store::io
