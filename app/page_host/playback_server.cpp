#include "app/page_host/playback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <list>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "app/page_host/content_types.h"
#include "app/page_host/http_request.h"
#include "library/files.h"

namespace fs = std::filesystem;

namespace sorvat::app {
namespace {

constexpr std::size_t max_head_bytes = 16 * 1024;
// Connections that have shown the token, each served on a thread of its own.
constexpr std::size_t max_connections = 64;
// Connections still sending their first request head: the acceptor reads
// them itself, without a thread; past this many the oldest is dropped.
constexpr std::size_t max_waiting = 256;
// A request head must arrive whole within this time of its first byte (of
// connecting, for a connection's first request), however slowly it trickles.
constexpr int head_seconds = 5;
// How long a kept connection may wait for its next request, and a send for room.
constexpr int idle_seconds = 30;
// How long accepting rests after the system gave no descriptor for a
// connection (the process or the system is out of them).
constexpr auto accept_pause = std::chrono::milliseconds(250);

using Clock = std::chrono::steady_clock;

struct Connection {
  files::Fd fd;
  RequestHead first;   // the request that showed the token
  std::string buffer;  // what came after its head
  std::thread thread;
  std::atomic<bool> done{false};
};

// A connection whose first request head is still arriving.
struct Waiting {
  files::Fd fd;
  std::string buffer;
  Clock::time_point deadline;
};

bool send_all(int fd, const char *p, std::size_t n) {
  while (n > 0) {
    ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

bool send_text(int fd, std::string_view s) { return send_all(fd, s.data(), s.size()); }

std::string status_text(std::string_view status, bool close, std::string_view extra = {}) {
  std::string r = "HTTP/1.1 ";
  r += status;
  r += "\r\nContent-Length: 0\r\n";
  r += extra;
  r += close ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
  return r;
}

bool send_status(int fd, std::string_view status, bool close, std::string_view extra = {}) {
  return send_text(fd, status_text(status, close, extra));
}

// A last word to a connection about to be closed, never waiting for room.
void send_final(int fd, std::string_view status, std::string_view extra = {}) {
  std::string r = status_text(status, true, extra);
  while (::send(fd, r.data(), r.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno == EINTR) {
  }
}

int millis_until(Clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
  return ms <= 0 ? 0 : static_cast<int>(std::min<long long>(ms, 60 * 1000));
}

// Cuts one request head off the front of `buffer` into `head`, if it is all there.
bool take_head(std::string &buffer, std::string &head) {
  auto end = buffer.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  head = buffer.substr(0, end);
  buffer.erase(0, end + 4);
  return true;
}

// Reads up to the end of the next request head on a kept connection; what
// follows stays in `buffer`. False when the peer went away, sent nothing for
// idle_seconds, took more than head_seconds over one head, or sent too much.
bool read_head(int fd, std::string &buffer, std::string &head) {
  std::optional<Clock::time_point> deadline;
  if (!buffer.empty()) deadline = Clock::now() + std::chrono::seconds(head_seconds);
  while (!take_head(buffer, head)) {
    if (buffer.size() > max_head_bytes) return false;
    int wait = deadline ? millis_until(*deadline) : idle_seconds * 1000;
    if (wait == 0) return false;
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, wait);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    char chunk[4096];
    ssize_t k = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (k < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (k <= 0) return false;
    if (!deadline) deadline = Clock::now() + std::chrono::seconds(head_seconds);
    buffer.append(chunk, static_cast<std::size_t>(k));
  }
  return true;
}

}  // namespace

struct PlaybackServer::Impl {
  fs::path folder;
  std::string token;
  int listen_fd = -1, wake_fd = -1;
  bool accept_failing = false;  // said so on standard error; the acceptor's own
  // A descriptor held in reserve: when the process is out of them, giving it
  // up lets the acceptor take a pending connection off the queue and close
  // it, instead of leaving it there to wake every poll at once.
  files::Fd spare;
  uint16_t port = 0;
  std::thread acceptor;
  std::list<Connection> connections;  // touched by the acceptor, then by stop() after joining it

  // The file a request's path names, when its real path lies inside the
  // folder; the status to answer otherwise.
  std::string_view resolve(const std::vector<std::string> &segments, fs::path &file) const {
    if (segments.size() < 2 || segments[0] != token) return "404 Not Found";
    std::error_code ec;
    fs::path root = fs::canonical(folder, ec);
    if (ec) return "404 Not Found";
    fs::path wanted = root;
    for (std::size_t i = 1; i < segments.size(); ++i) wanted /= segments[i];
    fs::path real = fs::canonical(wanted, ec);
    if (ec) return "404 Not Found";
    auto rel = real.lexically_relative(root);
    if (rel.empty() || *rel.begin() == ".." || rel == ".") return "403 Forbidden";
    file = real;
    return {};
  }

  // Answers one request; false when the connection should end.
  bool answer(int fd, const RequestHead &req) const {
    bool close = req.close || req.has_body;  // a body is never read: end after answering
    bool head_only = req.method == "HEAD";
    if (req.method != "GET" && !head_only) {
      send_status(fd, "405 Method Not Allowed", true, "Allow: GET, HEAD\r\n");
      return false;
    }
    auto segments = target_segments(req.target);
    if (!segments) return send_status(fd, "403 Forbidden", close) && !close;
    fs::path file;
    if (auto refusal = resolve(*segments, file); !refusal.empty()) return send_status(fd, refusal, close) && !close;

    // Without blocking: a FIFO or a device in the folder would otherwise
    // hold this thread (and stop()) until a writer came. Only regular files.
    files::Fd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat st {};
    if (!in || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return send_status(fd, "404 Not Found", close) && !close;
    uint64_t size = static_cast<uint64_t>(st.st_size);
    ByteRange range{0, size ? size - 1 : 0};
    RangeAnswer kind = req.range ? answer_range(*req.range, size, range) : RangeAnswer::whole;
    if (kind == RangeAnswer::unsatisfiable) {
      return send_status(fd, "416 Range Not Satisfiable", close, "Content-Range: bytes */" + std::to_string(size) + "\r\n") &&
             !close;
    }
    uint64_t length = kind == RangeAnswer::partial ? range.last - range.first + 1 : size;
    uint64_t offset = kind == RangeAnswer::partial ? range.first : 0;
    std::string h = kind == RangeAnswer::partial ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
    h += "Content-Type: ";
    h += content_type_for(file.filename().string());
    h += "\r\nContent-Length: " + std::to_string(length) + "\r\nAccept-Ranges: bytes\r\nCache-Control: no-cache\r\n";
    if (kind == RangeAnswer::partial)
      h += "Content-Range: bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" +
           std::to_string(size) + "\r\n";
    h += close ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
    bool ok = send_text(fd, h);
    if (!head_only) {
      std::string buf(64 * 1024, '\0');
      while (ok && length > 0) {
        ssize_t k = ::pread(in.get(), buf.data(), std::min<uint64_t>(buf.size(), length), static_cast<off_t>(offset));
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) {  // the file shrank under us: the promised length cannot be kept
          ok = false;
          break;
        }
        ok = send_all(fd, buf.data(), static_cast<std::size_t>(k));
        offset += static_cast<uint64_t>(k);
        length -= static_cast<uint64_t>(k);
      }
    }
    return ok && !close;
  }

  void serve(Connection &c) const {
    std::string head;
    const int fd = c.fd.get();
    bool more = answer(fd, c.first);
    while (more && read_head(fd, c.buffer, head)) {
      auto req = parse_request_head(head);
      if (!req) {
        send_status(fd, "400 Bad Request", true);
        break;
      }
      more = answer(fd, *req);
    }
    ::shutdown(fd, SHUT_RDWR);
    c.done = true;
  }

  void reap(bool all) {
    for (auto it = connections.begin(); it != connections.end();) {
      if (!all && !it->done) {
        ++it;
        continue;
      }
      if (all) ::shutdown(it->fd.get(), SHUT_RDWR);
      it->thread.join();
      it = connections.erase(it);  // closes the connection
    }
  }

  // A first request head has arrived whole. A request that shows the token
  // gets a thread (a slot) of its own, and the connection moves to it; any
  // other is answered here and closed as it leaves the waiting list, so
  // connections that do not know the token never hold a slot.
  void admit(Waiting &w) {
    std::string head;
    take_head(w.buffer, head);
    auto req = parse_request_head(head);
    if (!req) {
      send_final(w.fd.get(), "400 Bad Request");
      return;
    }
    auto segments = target_segments(req->target);
    bool shows_token = segments && !segments->empty() && (*segments)[0] == token;
    if (!shows_token) {
      if (req->method != "GET" && req->method != "HEAD") send_final(w.fd.get(), "405 Method Not Allowed", "Allow: GET, HEAD\r\n");
      else send_final(w.fd.get(), segments ? "404 Not Found" : "403 Forbidden");
      return;
    }
    if (connections.size() >= max_connections) {
      send_final(w.fd.get(), "503 Service Unavailable");
      return;
    }
    // The thread's sends block (bounded by the send time-out); reads poll.
    int flags = ::fcntl(w.fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(w.fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    timeval idle{.tv_sec = idle_seconds, .tv_usec = 0};
    ::setsockopt(w.fd.get(), SOL_SOCKET, SO_SNDTIMEO, &idle, sizeof idle);
    Connection &c = connections.emplace_back();
    c.fd = std::move(w.fd);
    c.first = std::move(*req);
    c.buffer = std::move(w.buffer);
    try {
      c.thread = std::thread([this, &c] { serve(c); });
    } catch (const std::system_error &) {
      connections.pop_back();  // closes the connection
    }
  }

  // Reads what a waiting connection sent; false when it is finished with
  // (admitted, answered or gone) and must leave the waiting list, which
  // closes it unless it was admitted.
  bool read_waiting(Waiting &w) {
    char chunk[4096];
    ssize_t k = ::recv(w.fd.get(), chunk, sizeof chunk, MSG_DONTWAIT);
    if (k < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (k <= 0) return false;
    w.buffer.append(chunk, static_cast<std::size_t>(k));
    if (w.buffer.find("\r\n\r\n") != std::string::npos) {
      admit(w);
      return false;
    }
    if (w.buffer.size() > max_head_bytes) {
      send_final(w.fd.get(), "431 Request Header Fields Too Large");
      return false;
    }
    return true;
  }

  static files::Fd open_spare() { return files::Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }

  // Takes every pending connection onto the waiting list. False when the
  // system would give no descriptor for one: the connection was shed (or
  // stays queued) and accepting pauses for a moment, since the listening
  // socket stays readable and polling it again at once would only spin.
  bool accept_pending(std::list<Waiting> &waiting) {
    while (true) {
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        if (waiting.size() >= max_waiting) waiting.pop_front();  // closes the oldest
        waiting.push_back({files::Fd(fd), {}, Clock::now() + std::chrono::seconds(head_seconds)});
        continue;
      }
      const int err = errno;
      if (err == EINTR || err == ECONNABORTED) continue;
      if (err != EMFILE && err != ENFILE && err != ENOBUFS && err != ENOMEM) return true;  // EAGAIN: all taken
      if (!accept_failing) {
        std::fprintf(stderr, "sorvat: the playback server cannot take a connection (%s); shedding it\n",
                     std::strerror(err));
        accept_failing = true;
      }
      if (spare) {
        spare.close();
        int shed = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (shed >= 0) ::close(shed);
        spare = open_spare();
      }
      return false;
    }
  }

  void accept_loop() {
    std::list<Waiting> waiting;  // oldest first
    std::vector<pollfd> fds;
    // While accepting fails for want of descriptors, the listening socket
    // is left out of the poll until this time.
    std::optional<Clock::time_point> accept_again;
    while (true) {
      if (accept_again && Clock::now() >= *accept_again) accept_again.reset();
      // A listening socket that is not polled this round stands aside as -1.
      fds.assign({{accept_again ? -1 : listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}});
      int wait = accept_again ? millis_until(*accept_again) : 1000;
      for (const Waiting &w : waiting) {
        fds.push_back({w.fd.get(), POLLIN, 0});
        wait = std::min(wait, millis_until(w.deadline));
      }
      int n = ::poll(fds.data(), fds.size(), wait);
      if (n < 0 && errno != EINTR) break;
      if (n > 0 && fds[1].revents) break;
      reap(false);
      auto now = Clock::now();
      std::size_t i = 2;
      for (auto it = waiting.begin(); it != waiting.end(); ++i) {
        bool keep = true;
        if (n > 0 && fds[i].revents) keep = read_waiting(*it);
        if (keep && now >= it->deadline) {
          // A connection that sent nothing is closed as an idle one is: a
          // client that just then sends its request takes the close as a
          // reason to try again, not as the answer to it.
          if (!it->buffer.empty()) send_final(it->fd.get(), "408 Request Timeout");
          keep = false;
        }
        it = keep ? std::next(it) : waiting.erase(it);
      }
      if (n <= 0 || !(fds[0].revents & POLLIN)) continue;
      if (accept_pending(waiting)) {
        if (accept_failing) std::fprintf(stderr, "sorvat: the playback server takes connections again\n");
        accept_failing = false;
      } else {
        accept_again = Clock::now() + accept_pause;
      }
    }
  }  // the connections still waiting close with the list
};

PlaybackServer::PlaybackServer(fs::path audio_folder) : impl_(std::make_unique<Impl>()) {
  impl_->folder = std::move(audio_folder);
}

PlaybackServer::~PlaybackServer() { stop(); }

bool PlaybackServer::start() {
  Impl &s = *impl_;
  if (s.acceptor.joinable()) return true;
  unsigned char random[16];
  for (std::size_t got = 0; got < sizeof random;) {
    ssize_t k = ::getrandom(random + got, sizeof random - got, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return false;
    got += static_cast<std::size_t>(k);
  }
  static constexpr char digits[] = "0123456789abcdef";
  s.token.clear();
  for (unsigned char b : random) {
    s.token += digits[b >> 4];
    s.token += digits[b & 15];
  }

  s.spare = Impl::open_spare();
  s.listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  s.wake_fd = ::eventfd(0, EFD_CLOEXEC);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  bool ok = s.listen_fd >= 0 && s.wake_fd >= 0 &&
            ::bind(s.listen_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
            ::listen(s.listen_fd, SOMAXCONN) == 0 &&
            ::getsockname(s.listen_fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0;
  if (ok) {
    s.port = ntohs(addr.sin_port);
    try {
      s.acceptor = std::thread([&s] { s.accept_loop(); });
    } catch (const std::system_error &) {
      ok = false;
    }
  }
  if (!ok) {
    if (s.listen_fd >= 0) ::close(s.listen_fd);
    if (s.wake_fd >= 0) ::close(s.wake_fd);
    s.listen_fd = s.wake_fd = -1;
    s.port = 0;
    s.token.clear();
  }
  return ok;
}

void PlaybackServer::stop() {
  Impl &s = *impl_;
  if (!s.acceptor.joinable()) return;
  uint64_t one = 1;
  while (::write(s.wake_fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
  s.acceptor.join();
  s.reap(true);
  ::close(s.listen_fd);
  ::close(s.wake_fd);
  s.listen_fd = s.wake_fd = -1;
  s.port = 0;
  s.token.clear();
}

std::string PlaybackServer::url_for(const fs::path &file) const {
  const Impl &s = *impl_;
  if (s.port == 0) return "";
  std::error_code ec;
  fs::path root = fs::canonical(s.folder, ec);
  if (ec) return "";
  fs::path real = fs::weakly_canonical(fs::absolute(file, ec), ec);
  if (ec) return "";
  fs::path rel = real.lexically_relative(root);
  if (rel.empty() || rel == "." || *rel.begin() == "..") return "";
  std::string url = "http://127.0.0.1:" + std::to_string(s.port) + "/" + s.token;
  for (const fs::path &part : rel) url += "/" + percent_encode(part.string());
  return url;
}

}  // namespace sorvat::app
