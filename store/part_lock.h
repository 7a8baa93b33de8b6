// Keeps two downloads out of one ".part" file. Inside the process a worker
// claims its files' ".part" paths and a later worker on any of them waits
// until the earlier one has ended (a quick cancel and restart must not let
// the cancelled worker's clean-up delete the new one's bytes). Across
// processes (the application and the command-line tool) an advisory lock on
// the open ".part" file does the same.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "store/models_folder.h"
#include "store/problem.h"
#include "library/files.h"

namespace sorvat::store::part_lock {

namespace fs = std::filesystem;

enum class Interrupted { paused, cancelled };

class Claim {
 public:
  explicit Claim(std::set<std::string> paths) : paths_(std::move(paths)) {}
  Claim(Claim &&other) noexcept : paths_(std::move(other.paths_)) { other.paths_.clear(); }
  Claim(const Claim &) = delete;
  ~Claim();

 private:
  std::set<std::string> paths_;
};

// Waits (polling the flags every 100 ms) until no other worker of this
// process holds any of the paths, then holds them until the claim ends.
std::variant<Claim, Interrupted> claim(const std::vector<fs::path> &parts, StopFlags flags);

struct Opened {
  files::Fd fd;
  bool waited = false;  // another process held the file first
};
// Opens (creating, never truncating) the ".part" file and takes its lock,
// waiting while another process holds it. The lock goes with the descriptor.
std::variant<Opened, Interrupted, Problem> open_locked(const fs::path &part, StopFlags flags);

// Removes a ".part" file that no other worker or process is writing, under
// its lock (so no one can take it up in between). 0 when the file is gone
// (or was never there), EWOULDBLOCK when someone holds it, else the error
// that kept it. The same for a ".next" file: the writer renames its locked
// ".part" to it, and the lock goes with the file until the writer is done.
int remove_if_free(const fs::path &part);

}  // namespace sorvat::store::part_lock
