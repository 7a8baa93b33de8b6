#include "store/download.h"

#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "ca_roots.h"
#include "download_internal.h"
#include "file_io.h"
#include "library/files.h"
#include "store/proxy.h"
#include "sorvat_text.h"

namespace sorvat::store {

std::atomic<int64_t> &internal::stall_window_ms() {
  static std::atomic<int64_t> ms{READ_TIMEOUT_SECONDS * 1000};
  return ms;
}

namespace {

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}


// The authority of an address: [start, end) after "://" up to the next "/".
std::pair<size_t, size_t> authority(std::string_view url) {
  size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  size_t end = url.find('/', start);
  return {start, end == std::string_view::npos ? url.size() : end};
}

// Cuts a file to `length` bytes, repeating a cut that a signal interrupted.
int cut(int fd, uint64_t length) {
  while (::ftruncate(fd, off_t(length)) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

void curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlFree {
  void operator()(CURL *c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist *l) const { curl_slist_free_all(l); }
};

enum class Verdict : uint8_t { undecided, body, refetch, failed, paused, cancelled, complete_early };

using Steady = std::chrono::steady_clock;

// "30" for whole seconds, "0.5" for a shortened window.
std::string seconds_text(int64_t ms) {
  std::string s = std::to_string(ms / 1000);
  if (ms % 1000) {
    std::string frac = std::to_string(1000 + ms % 1000).substr(1);
    while (frac.back() == '0') frac.pop_back();
    s += "." + frac;
  }
  return s;
}

// Failures that no later attempt can cure: the address itself is wrong.
bool address_refused(CURLcode rc) {
  return rc == CURLE_UNSUPPORTED_PROTOCOL || rc == CURLE_URL_MALFORMAT || rc == CURLE_NOT_BUILT_IN;
}

// The client gives up on an answer whose header lines pass its limit, and
// names it as running out of memory (older versions) or as a receive error
// (newer ones): the request went out, and the answer was too large, not the
// network unreachable.
bool answer_head_too_large(CURL *c, CURLcode rc, const char *errbuf) {
  curl_off_t sent_at = 0;
  curl_easy_getinfo(c, CURLINFO_PRETRANSFER_TIME_T, &sent_at);
  if (sent_at <= 0) return false;
  if (rc == CURLE_OUT_OF_MEMORY) return true;
  return rc == CURLE_RECV_ERROR && std::string_view(errbuf).find("Too large response headers") != std::string_view::npos;
}

// What one transfer has learnt so far; the callbacks fill it.
struct Transfer {
  const DownloadItem *item = nullptr;
  const fs::path *part = nullptr;
  int fd = -1;
  uint64_t asked = 0;  // the offset the request asked for
  uint64_t have = 0;   // bytes in the file
  StopFlags flags;
  const FetchProgress *progress = nullptr;
  CURL *curl = nullptr;

  // The stall rule: each window (the read time-out) from the request, and
  // then from the start of the body, must bring the answer's head, then at
  // least the floor's bytes. Measured over the whole window, so a trickle
  // of single bytes, each soon enough for any one read, still fails.
  int64_t window_ms = 0;
  Steady::time_point window_start;
  uint64_t window_have = 0;  // `have` when the window began

  std::string status_line;    // of the latest answer
  std::string content_range;  // of the latest answer
  Verdict verdict = Verdict::undecided;
  std::optional<FetchFailed> failure;

  std::string request_lines(std::string_view first) const { return describe_request(asked, item->url, first); }

  void fail(Problem p, bool retryable) {
    failure = FetchFailed{std::move(p), retryable};
    verdict = Verdict::failed;
  }

  void start_window() {
    window_start = Steady::now();
    window_have = have;
  }

  // True when the transfer has stalled (the failure is recorded).
  bool stalled() {
    if (verdict != Verdict::undecided && verdict != Verdict::body) return false;
    const auto now = Steady::now();
    if (now - window_start < std::chrono::milliseconds(window_ms)) return false;
    if (verdict == Verdict::undecided && status_line.empty()) {
      fail({.key = "download.cant_reach",
            .args = {{"host", url_host(item->url)}},
            .detail = request_lines("no answer in " + seconds_text(window_ms) + " seconds")},
           true);
      failure->stalled = true;
      return true;
    }
    const uint64_t floor = STALL_FLOOR_BYTES_PER_SECOND * uint64_t(window_ms) / 1000;
    if (have < window_have + floor) {
      fail({.key = "download.connection_lost",
            .args = {},
            .detail = request_lines("less than " + std::to_string(floor) + " bytes came in " +
                                    seconds_text(window_ms) + " seconds")},
           true);
      failure->stalled = true;
      return true;
    }
    start_window();
    return false;
  }

  bool stop_requested() {
    if (flags.cancel && flags.cancel->load()) {
      verdict = Verdict::cancelled;
      return true;
    }
    if (flags.pause && flags.pause->load()) {
      verdict = Verdict::paused;
      return true;
    }
    return false;
  }

  // "HTTP 404 Not Found": what the server answered, its status and reason
  // phrase. The headline of a 503 is that the host "isn't answering"; the
  // detail says it did answer, and with what.
  std::string status_text(long status) const {
    std::string_view line = trim(status_line);
    std::string reason;
    // "HTTP/1.1 404 Not Found": the reason follows the second blank.
    size_t a = line.find(' ');
    if (a != std::string_view::npos) {
      size_t b = line.find(' ', a + 1);
      if (b != std::string_view::npos) reason = std::string(trim(line.substr(b + 1)));
    }
    std::string s = "HTTP " + std::to_string(status);
    if (!reason.empty()) s += " " + reason;
    return s;
  }

  // Why a partial answer cannot be written at the offset asked for: its
  // Content-Range names other bytes than "asked-", or its length disagrees
  // with the range it names. None when it is the tail that was asked for.
  std::optional<std::string> wrong_range() const {
    const std::string_view range = trim(content_range);
    const std::string shown = "Content-Range: " + (range.empty() ? std::string("(none)") : std::string(range));
    uint64_t first = 0, last = 0;
    const char *p = range.data(), *end = range.data() + range.size();
    auto number = [&](uint64_t &out) {
      const char *start = p;
      auto [next, ec] = std::from_chars(p, end, out);
      p = next;
      return ec == std::errc() && next != start;
    };
    auto literal = [&](char c) { return p < end && *p++ == c; };
    if (!text::starts_with_ascii_nocase(range, "bytes ")) return "206 with " + shown;
    p += 6;
    if (!number(first) || !literal('-') || !number(last) || !literal('/') || last < first) return "206 with " + shown;
    if (first != asked) return "206 with " + shown + ", not the bytes from " + std::to_string(asked);
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length >= 0 && uint64_t(length) != last - first + 1)
      return "206 with " + shown + " and " + std::to_string(length) + " bytes";
    return std::nullopt;
  }

  // Sorts the answer once its headers are in; true when its body is wanted.
  bool decide() {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    const std::string host = url_host(item->url);
    if (status == 206) {
      // A part that is not the one asked for is never written: put at the
      // offset (or at 0) it would leave the wrong bytes in the file, and a
      // server that mislabels its ranges would have every later attempt
      // undo the one before. The attempt fails and the file stays as it was.
      if (auto why = wrong_range()) {
        fail({.key = "download.connection_lost", .args = {}, .detail = request_lines(*why)}, true);
        return false;
      }
      if (int err = cut(fd, asked)) {
        fail(save_error_problem(err, *part), false);
        return false;
      }
      have = asked;
    } else if (status == 200) {
      // The whole file comes (a server that ignores the range): start again
      // from the first byte, but only when the answer can be the file. A
      // length the server announces that is not the file's (an error page,
      // a portal's login page, the tail alone) is no reason to throw away
      // the bytes we hold: the attempt fails and the file stays as it was.
      curl_off_t length = -1;
      curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      if (length >= 0 && uint64_t(length) != item->size) {
        fail({.key = "download.not_answering",
              .args = {{"host", host}},
              .detail = request_lines(status_text(status) + " with " + std::to_string(length) + " bytes, not the file's " +
                                      std::to_string(item->size))},
             true);
        return false;
      }
      if (int err = cut(fd, 0)) {
        fail(save_error_problem(err, *part), false);
        return false;
      }
      have = 0;
    } else if (status < 400) {
      // Any other final answer below 400 (204, 304, a redirect without a
      // place to go) carries no file: whatever body it has is not model
      // bytes, and the bytes we hold are kept for the next attempt.
      fail({.key = "download.not_answering",
            .args = {{"host", host}},
            .detail = request_lines(status_text(status) + ", not the file")},
           true);
      return false;
    } else if (status == 416 && asked > 0) {
      verdict = Verdict::refetch;
      return false;
    } else if (status == 429 || status >= 500) {
      fail({.key = "download.not_answering", .args = {{"host", host}}, .detail = request_lines(status_text(status))},
           true);
      return false;
    } else {
      fail({.key = "download.not_found", .args = {}, .detail = request_lines(status_text(status))}, false);
      return false;
    }
    verdict = Verdict::body;
    start_window();  // the body gets windows of its own
    return true;
  }

  size_t take(const char *data, size_t n) {
    if (verdict == Verdict::undecided && !decide()) return CURL_WRITEFUNC_ERROR;
    if (verdict != Verdict::body) return CURL_WRITEFUNC_ERROR;
    if (stop_requested()) return CURL_WRITEFUNC_ERROR;
    if (have + n > item->size) {
      if (int err = cut(fd, 0)) {
        fail(save_error_problem(err, *part), false);
      } else {
        fail({.key = "download.too_much",
              .args = {{"host", url_host(item->url)}},
              .detail = request_lines("\nmore than " + std::to_string(item->size) + " bytes")},
             false);
      }
      return CURL_WRITEFUNC_ERROR;
    }
    if (int err = files::pwrite_all(fd, std::string_view(data, n), off_t(have))) {
      fail(save_error_problem(err, *part), false);
      return CURL_WRITEFUNC_ERROR;
    }
    have += n;
    if (*progress) (*progress)(have, false);
    return n;
  }
};

size_t on_body(char *data, size_t size, size_t count, void *user) {
  return static_cast<Transfer *>(user)->take(data, size * count);
}

size_t on_header(char *data, size_t size, size_t count, void *user) {
  auto *t = static_cast<Transfer *>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new answer (after a redirect or an interim one): forget the last.
    t->status_line = std::string(line);
    t->content_range.clear();
  } else if (text::starts_with_ascii_nocase(line, "content-range:")) {
    t->content_range = std::string(trim(line.substr(14)));
  }
  return size * count;
}

// Called by the client about once a second even while nothing arrives, so a
// stalled transfer still notices pause and cancel.
int on_tick(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto *t = static_cast<Transfer *>(user);
  if (t->verdict == Verdict::failed || t->verdict == Verdict::refetch) return 1;
  if (t->stop_requested()) return 1;
  return t->stalled() ? 1 : 0;
}

void set_proxy(CURL *c, const std::string &url) {
  // Always set both, so the client never reads the environment itself.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "");
  auto proxy = proxy_from_env(url);
  if (!proxy) {
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    return;
  }
  curl_easy_setopt(c, CURLOPT_PROXY, proxy->host.c_str());
  curl_easy_setopt(c, CURLOPT_PROXYPORT, long(proxy->port));
  long type = CURLPROXY_HTTP;
  switch (proxy->kind) {
    case Proxy::Kind::http: type = CURLPROXY_HTTP; break;
    case Proxy::Kind::socks4: type = CURLPROXY_SOCKS4; break;
    case Proxy::Kind::socks4a: type = CURLPROXY_SOCKS4A; break;
    case Proxy::Kind::socks5: type = CURLPROXY_SOCKS5; break;
  }
  curl_easy_setopt(c, CURLOPT_PROXYTYPE, type);
  if (proxy->user && proxy->password) {
    curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, proxy->user->c_str());
    curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, proxy->password->c_str());
  }
}

// Takes every occurrence of the address's "user:password@" out of a text.
std::string scrub(std::string text, std::string_view url) {
  auto [start, end] = authority(url);
  std::string_view auth = url.substr(start, end - start);
  size_t at = auth.rfind('@');
  if (at == std::string_view::npos || at == 0) return text;
  std::string login(auth.substr(0, at));
  for (size_t p; (p = text.find(login)) != std::string::npos;) text.erase(p, login.size());
  return text;
}

FetchOutcome fetch_once(const DownloadItem &item, const fs::path &part, int fd, uint64_t offset, StopFlags flags,
                        const FetchProgress &progress, bool *refetch) {
  curl_once();
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  const std::string host = url_host(item.url);
  if (!curl)
    return FetchFailed{
        {.key = "download.cant_reach", .args = {{"host", host}}, .detail = describe_request(offset, item.url, "out of memory")},
        true};
  CURL *c = curl.get();

  Transfer t;
  t.item = &item;
  t.part = &part;
  t.fd = fd;
  t.asked = offset;
  t.have = offset;
  t.flags = flags;
  t.progress = &progress;
  t.curl = c;
  t.window_ms = std::max<int64_t>(1, internal::stall_window_ms().load());
  t.start_window();

  char errbuf[CURL_ERROR_SIZE] = {0};
  const std::string user_agent(USER_AGENT);
  curl_easy_setopt(c, CURLOPT_URL, item.url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, CONNECT_TIMEOUT_SECONDS);
  // No byte for the read time-out: the transfer fails (the client's own
  // check; the stall rule in the progress callback is the stricter one).
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, READ_TIMEOUT_SECONDS);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, long(BODY_BLOCK));
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, nullptr);
  if (offset > 0) {
    const std::string range = std::to_string(offset) + "-";
    curl_easy_setopt(c, CURLOPT_RANGE, range.c_str());  // copied by the client
  }
  set_proxy(c, item.url);

  // Only the program's own roots: no file or folder of the system's.
  curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  std::string roots;
  curl_blob blob{};
  const std::string extra = ca_roots::extra();
  if (extra.empty()) {
    std::string_view b = ca_roots::built_in();
    blob = {const_cast<char *>(b.data()), b.size(), CURL_BLOB_NOCOPY};
  } else {
    roots = std::string(ca_roots::built_in()) + "\n" + extra;
    blob = {roots.data(), roots.size(), CURL_BLOB_COPY};
  }
  curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);

  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_tick);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

  const CURLcode rc = curl_easy_perform(c);

  switch (t.verdict) {
    case Verdict::failed: return *t.failure;
    case Verdict::paused: return FetchPaused{};
    case Verdict::cancelled: return FetchCancelled{};
    case Verdict::refetch: *refetch = true; return FetchCancelled{};
    default: break;
  }
  if (rc != CURLE_OK) {
    if (t.verdict == Verdict::body) {
      // The answer came, its body broke off. The bytes written are the
      // file's (its length or range was checked) and stay for the retry.
      if (rc == CURLE_PARTIAL_FILE)
        return FetchFailed{{.key = "download.connection_lost",
                            .args = {},
                            .detail = t.request_lines("it ended at " + std::to_string(t.have) + " of " +
                                                      std::to_string(item.size) + " bytes")},
                           true};
      std::string first = errbuf[0] ? errbuf : curl_easy_strerror(rc);
      return FetchFailed{{.key = "download.connection_lost", .args = {}, .detail = scrub(t.request_lines(first), item.url)},
                         true};
    }
    if (t.verdict == Verdict::undecided && answer_head_too_large(c, rc, errbuf))
      return FetchFailed{{.key = "download.too_much",
                          .args = {{"host", host}},
                          .detail = t.request_lines("\nits answer's header was too large to read")},
                         true};
    std::string first = curl_easy_strerror(rc);
    if (errbuf[0] && std::string_view(errbuf) != first) first += std::string(": ") + errbuf;
    long os_errno = 0;
    curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &os_errno);
    if (os_errno != 0) first += ": " + io::errno_text(int(os_errno));
    return FetchFailed{
        {.key = "download.cant_reach", .args = {{"host", host}}, .detail = scrub(t.request_lines(first), item.url)},
        !address_refused(rc)};
  }
  // An answer without a body never reached the body callback.
  if (t.verdict == Verdict::undecided && !t.decide()) {
    if (t.verdict == Verdict::refetch) {
      *refetch = true;
      return FetchCancelled{};
    }
    return *t.failure;
  }
  if (t.have >= item.size) return FetchComplete{t.have};
  return FetchFailed{{.key = "download.connection_lost",
                      .args = {},
                      .detail = t.request_lines("it ended at " + std::to_string(t.have) + " of " + std::to_string(item.size) +
                                      " bytes")},
                     true};
}

}  // namespace

std::string model_url(const CatalogFile &file) {
  std::string base(BUILT_IN_MODEL_BASE);
  if (const char *v = std::getenv("SORVAT_MODEL_BASE"); v && text::valid_utf8(v)) base = v;
  if (!base.ends_with('/')) base += '/';
  return base + std::string(file.sha256.substr(0, 12)) + "/" + std::string(file.file);
}

DownloadItem download_item(const fs::path &folder, std::string_view model_id, const CatalogFile &file) {
  return {.model = std::string(model_id),
          .url = model_url(file),
          .part = part_path(folder, file),
          .target = download_target_path(folder, file),
          .sha256 = std::string(file.sha256),
          .size = file.size};
}

DownloadItem speaker_download_item(const fs::path &folder, const SpeakerModelInfo &speaker) {
  return {.model = std::string(speaker.name),
          .url = model_url(speaker.file),
          .part = part_path(folder, speaker.file),
          .target = folder / std::string(speaker.file.file),
          .sha256 = std::string(speaker.file.sha256),
          .size = speaker.file.size};
}

std::string url_host(std::string_view url) {
  auto [start, end] = authority(url);
  std::string_view auth = url.substr(start, end - start);
  if (size_t at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
  return std::string(auth);
}

std::string url_without_user(std::string_view url) {
  auto [start, end] = authority(url);
  std::string_view auth = url.substr(start, end - start);
  size_t at = auth.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

fs::path path_with_suffix(const fs::path &path, std::string_view suffix) {
  fs::path out = path;
  out += std::string(suffix);
  return out;
}

std::string describe_request(uint64_t offset, std::string_view url, std::string_view first) {
  std::string out(first);
  out += "\nGET " + url_without_user(url);
  if (offset > 0) out += "\nRange: bytes=" + std::to_string(offset) + "-";
  return out;
}

FetchOutcome fetch_model_file(const DownloadItem &item, const fs::path &part, int fd, uint64_t offset,
                              StopFlags flags, const FetchProgress &progress) {
  bool refetch = false;
  FetchOutcome out = fetch_once(item, part, fd, offset, flags, progress, &refetch);
  if (!refetch) return out;
  // The server has no bytes past what we hold: the ".part" file is not a
  // prefix of this build. Start over with a plain request.
  if (int err = cut(fd, 0)) return FetchFailed{save_error_problem(err, part), false};
  refetch = false;
  out = fetch_once(item, part, fd, 0, flags, progress, &refetch);
  if (refetch)
    return FetchFailed{{.key = "download.not_found", .args = {}, .detail = describe_request(0, item.url, "HTTP 416")}, false};
  return out;
}

}  // namespace sorvat::store
