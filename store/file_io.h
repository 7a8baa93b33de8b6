// Small file-system helpers shared by the store's modules.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

bool is_regular(const fs::path &path);  // follows links
bool exists(const fs::path &path);      // any kind of entry, links not followed
void remove_file_quietly(const fs::path &path);
void remove_tree_quietly(const fs::path &path);
// mkdir -p with mode 0777 before the umask; the error text on failure.
std::optional<std::string> make_folders(const fs::path &path);

std::string errno_text(int err);  // "No such file or directory (os error 2)"

}  // namespace sorvat::store::io
