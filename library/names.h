// Names of saved transcripts: the stem of the original's file name and the
// first free "stem.ext", "stem 2.ext", "stem 3.ext", ... in a folder. Where
// the folder's file system takes no name that long, the stem is cut short
// (never inside a character); the number and the extension stay.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace sorvat {

// The file name without its last extension, as UTF-8; "transcript" for a
// path without a file name.
std::string save_stem(const std::filesystem::path &path);

// The first candidate that no entry of the folder holds (a dangling
// symbolic link holds its name too). A proposal only: nothing is created,
// and an unreadable folder gives the first candidate.
std::filesystem::path free_file_name(const std::filesystem::path &folder, std::string_view stem,
                                     std::string_view extension);

// A file created by `create_free_file`, open for writing; closed with the
// object.
class FreeFile {
 public:
  FreeFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  FreeFile(FreeFile &&other) noexcept;
  FreeFile &operator=(FreeFile &&other) noexcept;
  FreeFile(const FreeFile &) = delete;
  FreeFile &operator=(const FreeFile &) = delete;
  ~FreeFile();
  const std::filesystem::path &path() const { return path_; }
  int fd() const { return fd_; }
  // Closes now: 0, or the errno of a write that failed late.
  int close();

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

// Creates the first free candidate exclusively, so a file that appears
// between the check and the write is never overwritten: a name taken in
// between moves on to the next number. The reason when the folder takes no
// new file.
std::variant<FreeFile, std::string> create_free_file(const std::filesystem::path &folder,
                                                     std::string_view stem,
                                                     std::string_view extension);

// Writes `text` under a free name and gives its path: the text goes to a
// temporary file first and the whole file then takes the first free name,
// never replacing anything, so a write that fails or is killed never leaves
// a partial transcript under the name. The reason on a failure.
std::variant<std::filesystem::path, std::string> save_free_file(
    const std::filesystem::path &folder, std::string_view stem, std::string_view extension,
    std::string_view text);

}  // namespace sorvat
