#include "loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace store_test {

namespace {

// After this long the acceptor sets `stop_`, so a hung test cannot keep the server's threads
// running indefinitely.
constexpr auto LIFETIME = std::chrono::seconds(60);

// ASCII-only lowercasing, used so header names and the Connection value compare without regard to
// case.
std::string lower(std::string s) {
  for (char &c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

// Strips spaces and tabs at both ends, and a trailing '\r' as well, from a header value.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Gives the reason phrase when a `Reply` leaves `reason` empty; any status not listed gets the
// word "Status".
const char *usual_reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

// One client connection, plain or TLS.
struct LoopbackServer::Conn {
  // Owned by `handle`, which closes it when the connection ends.
  int fd = -1;
  // Null on a plain link; every read and write branches on it.
  SSL *ssl = nullptr;
  // Points at the server's `stop_`, so that shutdown interrupts waits and writes.
  const std::atomic<bool> *stop = nullptr;

  // Waits for bytes, checking the stop flag; false at the end or on stop.
  bool wait_readable() {
    // TLS may already hold decrypted bytes that `poll` on the socket would not report, so these
    // are checked first.
    if (ssl && SSL_pending(ssl) > 0) return true;
    // 600 polls of 100 ms each come to about 60 s, and the stop flag is rechecked every 100 ms.
    for (int i = 0; i < 600; i++) {  // 60 s without a byte: give up
      if (stop->load()) return false;
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, 100);
      if (r > 0) return true;
      // EINTR just uses up one iteration; any other poll error ends the wait.
      if (r < 0 && errno != EINTR) return false;
    }
    return false;
  }
  ssize_t read_some(char *buf, size_t n) {
    if (!wait_readable()) return -1;
    if (ssl) {
      int r = SSL_read(ssl, buf, int(n));
      // End of stream and errors both come back as -1, and callers only test for `n <= 0`.
      return r > 0 ? r : -1;
    }
    ssize_t r = ::recv(fd, buf, n, 0);
    return r > 0 ? r : -1;
  }
  bool write_all(const char *data, size_t n) {
    while (n > 0) {
      if (stop->load()) return false;
      ssize_t w;
      if (ssl) {
        // `SSL_write` takes an int length, so writes go out in pieces of at most 1 MiB.
        int r = SSL_write(ssl, data, int(std::min<size_t>(n, 1 << 20)));
        w = r > 0 ? r : -1;
      } else {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
        // would kill the test process.
        w = ::send(fd, data, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
      }
      // A zero-byte write also counts as failure, so the loop cannot spin without making progress.
      if (w <= 0) return false;
      data += w;
      n -= size_t(w);
    }
    return true;
  }
  // Sends [from, from + n) of a file, through the kernel when the link is plain.
  bool send_file(int file, uint64_t from, uint64_t n) {
    // `sendfile` advances `at` itself, so the plain branch never adjusts it by hand.
    off_t at = off_t(from);
    if (!ssl) {
      while (n > 0) {
        if (stop->load()) return false;
        // Sends in pieces of at most 16 MiB, so the stop flag is checked between pieces.
        ssize_t w = ::sendfile(fd, file, &at, std::min<uint64_t>(n, 1 << 24));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        n -= uint64_t(w);
      }
      return true;
    }
    // TLS cannot use `sendfile`, so the bytes are read with `pread` (which leaves the file offset
    // alone) in 1 MiB pieces and encrypted through `write_all`.
    std::string buf(1 << 20, '\0');
    while (n > 0) {
      ssize_t r = ::pread(file, buf.data(), std::min<uint64_t>(n, buf.size()), at);
      // A file shorter than the range makes `pread` return 0, which ends the send as a failure.
      if (r <= 0) return false;
      if (!write_all(buf.data(), size_t(r))) return false;
      at += r;
      n -= uint64_t(r);
    }
    return true;
  }
};

LoopbackServer::LoopbackServer(std::optional<Tls> tls) : tls_(std::move(tls)) {
  if (tls_) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    // Wraps a PEM string in a read-only memory BIO for the PEM readers.
    auto load = [](const std::string &pem) {
      return BIO_new_mem_buf(pem.data(), int(pem.size()));
    };
    BIO *cb = load(tls_->cert_pem), *kb = load(tls_->key_pem);
    X509 *cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    EVP_PKEY *key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO_free(kb);
    if (!cert || !key || SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1)
      throw std::runtime_error("loopback server: bad certificate or key");
    // `SSL_CTX_use_certificate` and `SSL_CTX_use_PrivateKey` take their own references, so the
    // local ones can be released.
    X509_free(cert);
    EVP_PKEY_free(key);
    ssl_ctx_ = ctx;
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; `getsockname` then reads the chosen port back into
  // `port_`.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0)
    throw std::runtime_error("loopback server: cannot listen");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, after `port_` and `ssl_ctx_` are set, since workers use both.
  acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackServer::~LoopbackServer() {
  // Setting stop first makes the acceptor and every worker leave their 100 ms polls. The acceptor
  // is joined before the workers are taken, so that no worker can be added after the swap.
  stop_ = true;
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    // The workers are swapped out under the lock and joined outside it, because running workers
    // take `mutex_` to record and answer requests.
    workers.swap(workers_);
  }
  for (auto &t : workers) t.join();
  ::close(listen_fd_);
  // Freed only after every worker, each of which created its SSL object from this context, has
  // been joined.
  if (ssl_ctx_) SSL_CTX_free(static_cast<SSL_CTX *>(ssl_ctx_));
}

std::string LoopbackServer::origin() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void LoopbackServer::serve(const std::string &path, Served file) {
  std::lock_guard lock(mutex_);
  // Registering a path again replaces the earlier file; a `reply` or `reply_once` for the same
  // path takes precedence in `answer`.
  files_[path] = std::move(file);
}

void LoopbackServer::reply(const std::string &path, Reply r) {
  std::lock_guard lock(mutex_);
  replies_[path] = std::move(r);
}

void LoopbackServer::reply_once(const std::string &path, Reply r) {
  std::lock_guard lock(mutex_);
  // Queued per path: each request pops one reply, and once the queue is empty the path falls
  // through to `replies_` and then `files_`.
  once_[path].push_back(std::move(r));
}

void LoopbackServer::redirect_chain(int length, const std::string &target) {
  // Builds the chain back to front. With length 3, /r/2 points to /r/1, /r/1 to /r/0, and /r/0 to
  // the target, so a client that starts at /r/{length-1} follows length redirects.
  for (int i = length - 1; i >= 0; i--)
    reply("/r/" + std::to_string(i), {.status = 302, .headers = {{"Location", i == 0 ? target : "/r/" + std::to_string(i - 1)}}});
}

std::vector<SeenRequest> LoopbackServer::requests() {
  std::lock_guard lock(mutex_);
  // Returns a copy taken under the lock, so the caller can read it while workers keep appending.
  return seen_;
}

void LoopbackServer::forget_requests() {
  std::lock_guard lock(mutex_);
  seen_.clear();
}

void LoopbackServer::accept_loop() {
  const auto end = std::chrono::steady_clock::now() + LIFETIME;
  while (!stop_ && std::chrono::steady_clock::now() < end) {
    pollfd p{listen_fd_, POLLIN, 0};
    // A 100 ms poll lets the loop notice `stop_` and the end of the lifetime without blocking in
    // `accept4`.
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    // Each worker owns its fd, and `handle` closes it.
    workers_.emplace_back([this, fd] { handle(fd); });
  }
  stop_ = true;  // the lifetime is over: every connection ends too
}

void LoopbackServer::handle(int fd) {
  Conn conn{.fd = fd, .ssl = nullptr, .stop = &stop_};
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (ssl_ctx_) {
    // A 5 s receive timeout bounds the blocking `SSL_accept` when a client never completes the
    // handshake.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    conn.ssl = SSL_new(static_cast<SSL_CTX *>(ssl_ctx_));
    SSL_set_fd(conn.ssl, fd);
    if (SSL_accept(conn.ssl) != 1) {
      // Clears this thread's OpenSSL error queue so that a failed handshake leaves nothing behind
      // for later calls.
      ERR_clear_error();
      SSL_free(conn.ssl);
      ::close(fd);
      return;
    }
  }
  // Holds the bytes read past the current head. Only the head is consumed, so any bytes after it
  // are taken as the start of the next request.
  std::string pending;
  char buf[8192];
  bool keep = true;
  while (keep) {
    size_t end;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = conn.read_some(buf, sizeof buf);
      if (n <= 0) {
        keep = false;
        break;
      }
      pending.append(buf, size_t(n));
    }
    if (!keep) break;
    std::string head = pending.substr(0, end);
    // The extra 4 skips the blank line that ends the head.
    pending.erase(0, end + 4);
    SeenRequest req;
    size_t eol = head.find("\r\n");
    req.line = head.substr(0, eol);
    // `at` points at the CRLF that ends the previous line. For "GET / HTTP/1.1\r\nRange:
    // bytes=5-", eol is 14, and h becomes "Range: bytes=5-". Names are lowercased and values
    // trimmed, and a repeated header overwrites the earlier one.
    for (size_t at = eol; at != std::string::npos && at < head.size();) {
      size_t next = head.find("\r\n", at + 2);
      std::string h = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
      if (size_t colon = h.find(':'); colon != std::string::npos)
        req.headers[lower(h.substr(0, colon))] = std::string(trim(std::string_view(h).substr(colon + 1)));
      at = next;
    }
    // "GET /p HTTP/1.1", or "GET http://host:port/p HTTP/1.1" through a proxy.
    size_t a = req.line.find(' '), b = req.line.rfind(' ');
    // The target lies between the first and last spaces; a line without two distinct spaces falls
    // back to "/".
    std::string target = a != std::string::npos && b > a ? req.line.substr(a + 1, b - a - 1) : "/";
    if (size_t scheme = target.find("://"); scheme != std::string::npos) {
      size_t slash = target.find('/', scheme + 3);
      target = slash == std::string::npos ? "/" : target.substr(slash);
    }
    req.path = target;
    {
      std::lock_guard lock(mutex_);
      // The request is recorded before it is answered, so tests see it even when the answer breaks
      // off.
      seen_.push_back(req);
    }
    // The connection stays open only if the answer finished cleanly and the client did not send
    // "Connection: close".
    keep = answer(conn, req) && lower(req.headers["connection"]) != "close";
  }
  if (conn.ssl) {
    SSL_shutdown(conn.ssl);
    SSL_free(conn.ssl);
  }
  ::close(fd);
}

bool LoopbackServer::answer(Conn &conn, const SeenRequest &req) {
  std::optional<Reply> fixed;
  std::optional<Served> file;
  {
    std::lock_guard lock(mutex_);
    if (auto q = once_.find(req.path); q != once_.end() && !q->second.empty()) {
      fixed = q->second.front();
      q->second.pop_front();
    } else if (auto r = replies_.find(req.path); r != replies_.end()) {
      fixed = r->second;
    } else if (auto f = files_.find(req.path); f != files_.end()) {
      file = f->second;
    }
  }
  auto head = [](int status, const std::string &reason, uint64_t length,
                 const std::vector<std::pair<std::string, std::string>> &extra) {
    std::string h = "HTTP/1.1 " + std::to_string(status) + " " + (reason.empty() ? usual_reason(status) : reason) +
                    "\r\nContent-Length: " + std::to_string(length) + "\r\n";
    for (const auto &[k, v] : extra) h += k + ": " + v + "\r\n";
    return h + "\r\n";
  };
  if (!file) {
    // A path that matches no table gets a 404 carrying the body "no such file".
    Reply r = fixed.value_or(Reply{.status = 404, .body = "no such file"});
    std::string out = head(r.status, r.reason, r.announce ? r.announce : r.body.size(), r.headers) + r.body;
    // A nonzero `announce` is sent as the Content-Length while only the body follows, and
    // returning false closes the link, so the client sees the body end early.
    return conn.write_all(out.data(), out.size()) && !r.announce;
  }

  int disk = -1;
  uint64_t size = file->bytes.size();
  if (!file->from_file.empty()) {
    disk = ::open(file->from_file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    // If the file cannot be opened or stat'ed, the connection ends without an answer; a successful
    // open sets the size from disk instead of from `bytes`.
    if (disk < 0 || ::fstat(disk, &st) != 0) return false;
    size = uint64_t(st.st_size);
  }
  // Closes the disk file on every return below.
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{disk};

  uint64_t from = 0;
  int status = 200;
  std::vector<std::pair<std::string, std::string>> extra;
  if (auto range = req.headers.find("range"); range != req.headers.end() && !file->ignore_range) {
    // Skips "bytes=" and parses only the start, since `stoull` stops at the '-'; "bytes=100-"
    // gives from = 100.
    from = std::stoull(range->second.substr(6));  // "bytes=N-"
    if (from >= size) {
      std::string out = head(416, "", 0, {{"Content-Range", "bytes */" + std::to_string(size)}});
      return conn.write_all(out.data(), out.size());
    }
    status = 206;
    if (file->label_from_start)
      extra.push_back({"Content-Range", "bytes 0-" + std::to_string(size - from - 1) + "/" + std::to_string(size)});
    else
      extra.push_back({"Content-Range", "bytes " + std::to_string(int64_t(from) + file->range_shift) + "-" +
                                            std::to_string(size - 1) + "/" + std::to_string(size)});
  }
  // The shift also moves the bytes actually sent, with or without a Range header. With shift 7 and
  // from 100, bytes 107 to 999 go out under Content-Length 893.
  from = uint64_t(int64_t(from) + file->range_shift);  // the bytes its Content-Range names
  // A nonzero `content_length` replaces the true length, as in the hostile server that announces
  // 10 GB.
  std::string out = head(status, "", file->content_length ? file->content_length : size - from, extra);
  if (!conn.write_all(out.data(), out.size())) return false;
  auto send = [&](uint64_t at, uint64_t n) {
    if (n == 0) return true;
    if (disk >= 0) return conn.send_file(disk, at, n);
    return conn.write_all(file->bytes.data() + at, size_t(n));
  };
  // A cut or a trickle always closes the connection afterwards, since the result is false.
  if (file->cut_after > 0 || file->trickle_ms > 0) {
    uint64_t n = size - from;
    if (file->cut_after > 0) n = std::min(n, file->cut_after);
    if (file->trickle_ms == 0) {
      send(from, n);
      return false;  // and the connection closes
    }
    // Trickles one byte at a time, sleeping `trickle_ms` before every byte but the first, in 10 ms
    // steps so that stop can interrupt. At 900 ms that is 90 steps per byte.
    for (uint64_t i = 0; i < n; i++) {
      if (i > 0)
        for (int slept = 0; slept < file->trickle_ms; slept += 10) {
          if (stop_.load()) return false;
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      if (!send(from + i, 1)) return false;
    }
    return false;
  }
  // `hold_after` is an absolute offset, applied only when the start lies before it and it lies
  // inside the file. With hold_after 500 and from 200, 300 bytes go out, then the pause, then the
  // remaining size - 500.
  if (file->hold_after > 0 && from < file->hold_after && file->hold_after < size) {
    uint64_t first = file->hold_after - from;
    if (!send(from, first)) return false;
    // This pause does not check the stop flag.
    std::this_thread::sleep_for(std::chrono::milliseconds(file->hold_ms));
    return send(from + first, size - from - first);
  }
  // The plain case sends the rest of the file, and on success the connection can be kept alive.
  return send(from, size - from);
}

}  // namespace store_test
