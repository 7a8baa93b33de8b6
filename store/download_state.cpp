/*
 * Builds the progress record a download worker shares with its watchers, and renders copies of it
 * for them. new_download_shared seeds a DownloadShared from one item, counting bytes already in
 * its ".part" file. download_progress_for does the same over every file a model still needs, so
 * resumed totals show before a worker starts. Readers take the name or a whole copy under the
 * shared lock, and a copy is rendered as JSON or as a console line.
 */
#include "store/download_state.h"

#include <sys/stat.h>

#include <cstdio>

#include "store/editions.h"
#include "store/refusals.h"
#include "sorvat_text.h"

namespace sorvat::store {

namespace {

// Bytes already in the item's ".part" file: zero when it can't be stat'ed, and capped at the
// item's size.
uint64_t part_bytes(const DownloadItem &item) {
  struct stat st;
  if (::stat(item.part.c_str(), &st) != 0) return 0;
  return std::min<uint64_t>(uint64_t(st.st_size), item.size);
}

// Complete means the target exists with exactly the catalog size; its digest is not checked here.
bool target_complete(const DownloadItem &item) {
  struct stat st;
  return ::stat(item.target.c_str(), &st) == 0 && uint64_t(st.st_size) == item.size;
}

}  // namespace

std::shared_ptr<DownloadShared> new_download_shared(const DownloadItem &item) {
  auto shared = std::make_shared<DownloadShared>();
  shared->progress = {.name = item.model,
                      .step = "downloading",
                      .got = part_bytes(item),
                      .total = item.size,
                      .speed = 0,
                      .host = url_host(item.url),
                      .problem = std::nullopt,
                      .retry = false,
                      .trying = false};
  return shared;
}

std::vector<DownloadItem> download_items(const fs::path &folder, const CatalogModel &model, const HostPlatform &host) {
  std::vector<DownloadItem> items;
  // No plan means nothing to fetch, which gives an empty list.
  auto plan = plan_download(folder, model, read_refusals(folder), host);
  if (!plan) return items;
  for (const CatalogFile &f : plan->files) items.push_back(download_item(folder, model.id, f));
  return items;
}

std::shared_ptr<DownloadShared> download_progress_for(const fs::path &folder, const CatalogModel &model,
                                                      const HostPlatform &host) {
  auto items = download_items(folder, model, host);
  if (items.empty()) return nullptr;
  // Name, host and step come from the first item; got and total are then replaced by sums over all
  // items.
  auto shared = new_download_shared(items.front());
  uint64_t total = 0, got = 0;
  for (const DownloadItem &item : items) {
    total += item.size;
    // Example: files of 100 and 50 bytes, the first complete and 20 bytes in the second's part,
    // give got 120 of 150.
    got += target_complete(item) ? item.size : part_bytes(item);
  }
  shared->progress.total = total;
  shared->progress.got = got;
  return shared;
}

std::string downloading_name(DownloadShared &shared) {
  std::lock_guard lock(shared.lock);
  return shared.progress.name;
}

DownloadProgress download_snapshot(DownloadShared &shared) {
  std::lock_guard lock(shared.lock);
  return shared.progress;
}

std::string download_progress_json(const DownloadProgress &p) {
  auto quoted = [](std::string_view s) { return text::json_quoted(s); };
  std::string out = "{\"name\":" + quoted(p.name) + ",\"step\":" + quoted(p.step) +
                    ",\"got\":" + std::to_string(p.got) + ",\"total\":" + std::to_string(p.total) + ",\"speed\":" +
                    text::json_number(p.speed) +
                    ",\"host\":" + quoted(p.host) + ",\"problem\":";
  if (!p.problem) {
    out += "null";
  } else {
    out += "{\"key\":" + quoted(p.problem->key) + ",\"args\":{";
    bool first = true;
    for (const auto &[name, value] : p.problem->args) {
      if (!first) out += ",";
      first = false;
      out += quoted(name) + ":" + quoted(value);
    }
    out += "},\"detail\":" + quoted(p.problem->detail) + "}";
  }
  out += std::string(",\"retry\":") + (p.retry ? "true" : "false") + ",\"trying\":" + (p.trying ? "true" : "false") + "}";
  return out;
}

std::string download_console_text(const DownloadProgress &p, const ProblemText &problem_text) {
  // A failure starts with a newline so it doesn't overwrite the carriage-return progress line.
  if (p.step == "failed") {
    std::string out = "\n";
    if (p.problem && problem_text) out += problem_text(*p.problem);
    if (p.retry) out += " (trying again)";
    return out + "\n";
  }
  // Whole megabytes of 1,000,000 bytes, truncated: 2,500,000 of 9,999,999 shows "2 of 9 MB"; the
  // trailing spaces cover a longer earlier line.
  return "\r" + p.step + " " + std::to_string(p.got / 1000000) + " of " + std::to_string(p.total / 1000000) + " MB   ";
}

void print_download_progress(const DownloadProgress &progress, const ProblemText &problem_text) {
  std::string text = download_console_text(progress, problem_text);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace sorvat::store
