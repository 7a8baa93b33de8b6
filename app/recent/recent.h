// The recent transcripts: `recent/index.json` (newest first, at most 50
// items) and one `recent/<id>.json` per transcript in the data folder.
// Nothing is kept in memory between calls. Every file is written through a
// unique temporary name, synced and renamed, so a crash leaves either the
// old or the new file. A `StoreLock` serialises the read-modify-write steps
// of every writer (the job's save, speaker edits and finding, forget, clear,
// new ids): the one lock of stored files, `files::FileLock`, on
// `recent/lock`, among threads and across processes (two instances may
// share a data folder).
// Reads take regular files of bounded size only, without blocking, so a
// FIFO put in the folder never hangs the main thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "library/files.h"
#include "library/problem.h"
#include "library/records.h"

namespace sorvat::app {

namespace fs = std::filesystem;

inline constexpr size_t kRecentLimit = 50;

struct RecentItem {
  std::string id, path, name;
  double duration = 0;
  uint64_t finished = 0;
  double took = 0, transcribed = 0;
  std::string model;
  double fps = 0;
  uint64_t size = 0, modified = 0;
  // A catalog key for what the user was warned of while the recording was
  // read (it ends before it says it should); empty when there was nothing.
  // Optional in the stored item: a reader that does not know it skips it.
  std::string notice;
  bool operator==(const RecentItem &) const = default;
};

struct Transcript : RecentItem {
  std::vector<uint8_t> peaks;
  std::vector<Segment> segments;
  std::vector<std::string> names;
  std::vector<Stretch> stretches;
  std::string diarizer;
  bool hidden = false;
};

// Held around every read-modify-write of the store: the store's
// `files::FileLock` on `recent/lock`. The lock file is never replaced or
// deleted while the store is in use, so every process locks the same file;
// the record of ids in use lives beside it in `recent/in-use`.
class StoreLock {
 public:
  // The lock, or the error's text when it cannot be taken (out of
  // descriptors, a read-only folder, `lock` not a file): a writer then
  // fails. Without `create`, a missing folder `recent` gives a lock that
  // holds nothing and says so (`exists()` false): there is no store to
  // guard.
  static std::variant<StoreLock, std::string> take(const fs::path &data_folder, bool create = false);
  StoreLock(StoreLock &&) = default;
  StoreLock(const StoreLock &) = delete;
  StoreLock &operator=(const StoreLock &) = delete;
  bool exists() const { return held_.has_value(); }
  // The proof of the lock for the writers of the store's files (only when
  // `exists()`).
  const files::FileLock &file_lock() const { return *held_; }
  const fs::path &data_folder() const { return data_folder_; }

 private:
  StoreLock(const fs::path &data_folder, std::optional<files::FileLock> held)
      : data_folder_(data_folder), held_(std::move(held)) {}
  fs::path data_folder_;
  std::optional<files::FileLock> held_;
};

// A new recent id: the current time in milliseconds since the Unix epoch,
// or the next millisecond after it that no listed transcript, no
// transcript file and no id given out before (by this process or another
// on the same data folder) holds. The id counts as in use until
// `release_recent_id`, so the start-up sweep keeps its playback copy while
// the job runs. Without a data folder the process's own record alone keeps
// ids apart. `problem.unexpected` when the store's lock, its index or its
// record of ids cannot be used right now (a taken id could then be given
// out again).
std::variant<std::string, Problem> new_recent_id(const std::optional<fs::path> &data_folder);
void release_recent_id(const std::optional<fs::path> &data_folder, const std::string &id);
// The ids given out and not yet released, by this process and by other
// live processes on the same data folder; the error's text when the record
// cannot be read right now.
std::variant<std::set<std::string>, std::string> recent_ids_in_use(const StoreLock &lock);

// The start-up tidy of the store (under the lock): a transcript file that
// the index does not list is adopted into the index when a job that has
// ended (killed mid-save) wrote it whole, kept while a live process may
// still write it or a kept damaged index names it, and deleted otherwise
// (the leftover of a forget or a drop that was cut short).
void tidy_recent_store(const StoreLock &lock);

// Clears the list under the lock: the index goes first (a failure is the
// error's text, and nothing else has changed), then every other file of
// the store but the lock and the record of ids in use.
std::optional<std::string> clear_recent_store(const StoreLock &lock);

bool valid_recent_id(std::string_view id);
fs::path recent_folder(const fs::path &data_folder);

std::variant<Transcript, Problem> open_transcript(const fs::path &data_folder, std::string_view id);
// The transcript, or the reader's message with " at line L column C".
std::variant<Transcript, std::string> deserialize_transcript(std::string_view json);
std::string write_recent_transcript(const Transcript &transcript);
std::string item_json(const RecentItem &item);

// Never fails: a missing, damaged or unreadable index reads as empty, and
// an item that breaks a reading rule is left out while the rest are kept.
std::vector<RecentItem> read_index(const fs::path &data_folder);
struct IndexRead {
  std::vector<RecentItem> items;
  // The file was read whole but not all of it reads (too large to be ours,
  // not JSON, or some item left out): a writer keeps it beside the new
  // index as `index.json.damaged-<milliseconds>` before replacing it.
  bool damaged = false;
  // The file could not be read right now (out of descriptors or memory, no
  // permission, an I/O error, something that is not a file in its place):
  // nothing is known of it, so no writer may replace it; the error's text.
  std::optional<std::string> error;
};
IndexRead read_index_checked(const fs::path &data_folder);
// The read-change-write of the index for a writer holding the store's lock
// (`lock` is the proof), by the one rule of stored files: read afresh,
// `change` edits the items, nothing is written when they did not change, a
// damaged index is kept beside first, and one that cannot be read right now
// fails the change and stays as it was.
std::optional<std::string> update_index(const StoreLock &lock,
                                        const std::function<void(std::vector<RecentItem> &)> &change);
std::optional<std::string> write_index(const fs::path &data_folder, const std::vector<RecentItem> &items);
// The ids of the transcripts it dropped, or the error's text. Takes the
// store's lock itself.
std::variant<std::vector<std::string>, std::string> save_transcript(const fs::path &data_folder,
                                                                   const Transcript &transcript);
// Writes <id>.json (the caller holds the store's lock).
std::optional<Problem> rewrite_transcript(const fs::path &data_folder, const Transcript &transcript);

// Times read from stored or page records are held to [0, kLongestTime]
// seconds (NaN reads as 0), so that every later sum and conversion to
// milliseconds in the writers and the caption layout fits.
inline constexpr double kLongestTime = 1e9;
double clamp_time(double seconds);
void clamp_times(std::vector<Segment> &segments);
void clamp_times(std::vector<Stretch> &stretches);

// Components equal after dropping empty and "." ones; no link resolved.
bool same_source(std::string_view a, std::string_view b);

uint64_t time_now_seconds();
std::pair<uint64_t, uint64_t> file_size_and_mtime(const fs::path &path);

// Writes the bytes to a unique temporary file beside `path` (beside its
// target when `path` is a symbolic link), syncs it, renames it over `path`
// and syncs the folder; something that is not a regular file is never
// replaced (a FIFO without a reader fails at once). The error's text on
// failure.
std::optional<std::string> write_file_durably(const fs::path &path, std::string_view bytes);

// Tests only: when set, called with a step name ("transcript written",
// "index about to be written", "index written") during a save, so a test
// can end the process there.
extern void (*recent_save_hook)(const char *step);

}  // namespace sorvat::app
