// A small HTTP/1.1 server on 127.0.0.1 (port chosen by the system) for the
// download tests and the download benchmark: it serves files with ranges,
// chosen statuses, bodies cut short or too long, hostile answers (cut off,
// a false length, a trickle), redirects, answers requests
// in absolute form as an HTTP proxy would (recording the request line), and
// speaks TLS with a given certificate. It stops when destroyed, and by itself
// after a minute at the latest.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace store_test {

// A file the server holds at a path.
struct Served {
  std::string bytes;              // the content, or
  std::string from_file;          // a file on disk to send (large bodies)
  bool ignore_range = false;      // answer a range request with 200 and everything
  int64_t range_shift = 0;        // 206 whose Content-Range starts this far off
  bool label_from_start = false;  // 206 with the asked tail, labelled as if it were the file's start
  uint64_t hold_after = 0;        // after this many body bytes, wait `hold_ms`
  int hold_ms = 0;
  // Hostile servers:
  uint64_t cut_after = 0;         // close the connection after this many body bytes
  uint64_t content_length = 0;    // announce this length instead of the true one
  int trickle_ms = 0;             // send the body a byte at a time, this far apart
};

// A fixed answer.
struct Reply {
  int status = 200;
  std::string reason;  // empty: the usual phrase
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  uint64_t announce = 0;  // announce this length, send the body, close: a body cut short
};

struct SeenRequest {
  std::string line;                            // "GET /x HTTP/1.1"
  std::string path;                            // "/x", also for absolute-form lines
  std::map<std::string, std::string> headers;  // names in lower case
};

class LoopbackServer {
 public:
  struct Tls {
    std::string cert_pem;
    std::string key_pem;
  };
  explicit LoopbackServer(std::optional<Tls> tls = std::nullopt);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer &) = delete;

  uint16_t port() const { return port_; }
  std::string origin() const;  // "http://127.0.0.1:PORT" (https with TLS)

  void serve(const std::string &path, Served file);
  void reply(const std::string &path, Reply reply);       // every time
  void reply_once(const std::string &path, Reply reply);  // before anything else, once each, in order
  // "/r/N" redirects to "/r/N-1", ..., "/r/0" to `target`.
  void redirect_chain(int length, const std::string &target);

  std::vector<SeenRequest> requests();
  void forget_requests();

 private:
  struct Conn;
  void accept_loop();
  void handle(int fd);
  bool answer(Conn &conn, const SeenRequest &request);

  std::optional<Tls> tls_;
  void *ssl_ctx_ = nullptr;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::map<std::string, Served> files_;
  std::map<std::string, Reply> replies_;
  std::map<std::string, std::deque<Reply>> once_;
  std::vector<SeenRequest> seen_;
};

}  // namespace store_test
