// One model file fetched over HTTP(S) into its ".part" file, resuming from
// the bytes already there: the download address of a catalog file, the item
// that names the file's paths, the request, the reading of the answer and the
// body, and every failure sorted into a catalog key with a detail that names
// the request. Digests, renaming, retries and progress are the workers'.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "store/catalog.h"
#include "store/models_folder.h"
#include "store/problem.h"

namespace sorvat::store {

namespace fs = std::filesystem;

// The built-in model server; SORVAT_MODEL_BASE replaces it.
inline constexpr std::string_view BUILT_IN_MODEL_BASE = "https://models.sorvat.app/";
inline constexpr std::string_view USER_AGENT = "sorvat/0.9.8 (macOS; arm64)";
inline constexpr long CONNECT_TIMEOUT_SECONDS = 15;
inline constexpr long READ_TIMEOUT_SECONDS = 30;
// A body stalls when a whole read time-out brings less than this many bytes
// a second on average: a byte now and then keeps no read waiting 30 s, yet
// would take years over a model file.
inline constexpr uint64_t STALL_FLOOR_BYTES_PER_SECOND = 1024;
inline constexpr long MAX_REDIRECTS = 5;
inline constexpr size_t BODY_BLOCK = 262144;

struct DownloadItem {
  std::string model;   // catalog id, or the speaker model's name
  std::string url;     // may carry a user and password; never shown as is
  fs::path part;       // where the bytes arrive
  fs::path target;     // where the verified file goes
  std::string sha256;  // expected digest
  uint64_t size = 0;   // expected length
  bool operator==(const DownloadItem &) const = default;
};

// base + the first 12 digits of the digest + "/" + the file name.
std::string model_url(const CatalogFile &file);
DownloadItem download_item(const fs::path &folder, std::string_view model_id, const CatalogFile &file);
DownloadItem speaker_download_item(const fs::path &folder, const SpeakerModelInfo &speaker);

// "host[:port]" of an address; a user and password in it are dropped, so a
// host shown to the user never carries them.
std::string url_host(std::string_view url);
// The address with any "user:password@" taken out of its authority.
std::string url_without_user(std::string_view url);
fs::path path_with_suffix(const fs::path &path, std::string_view suffix);
// first + "\nGET " + the address (without its user part) + the Range line
// when the request carried one.
std::string describe_request(uint64_t offset, std::string_view url, std::string_view first);

struct FetchComplete {
  uint64_t bytes = 0;
};
struct FetchPaused {};
struct FetchCancelled {};
struct FetchFailed {
  Problem problem;
  bool retryable = false;
  // The answer or its body stalled (see STALL_FLOOR_BYTES_PER_SECOND): the
  // few bytes that came are no progress.
  bool stalled = false;
};
using FetchOutcome = std::variant<FetchComplete, FetchPaused, FetchCancelled, FetchFailed>;

// (bytes in the file so far, checking)
using FetchProgress = std::function<void(uint64_t, bool)>;

// Fetches the item into the open ".part" file `fd` from `offset` on. The file
// stays open; the flags are only read.
FetchOutcome fetch_model_file(const DownloadItem &item, const fs::path &part, int fd, uint64_t offset,
                              StopFlags flags, const FetchProgress &progress);

}  // namespace sorvat::store
