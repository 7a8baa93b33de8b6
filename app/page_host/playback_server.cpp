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
#include <list>
#include <string_view>
#include <system_error>
#include <thread>

#include "app/page_host/content_types.h"
#include "app/page_host/http_request.h"

namespace fs = std::filesystem;

namespace sorvat::app {
namespace {

constexpr std::size_t max_head_bytes = 16 * 1024;
constexpr std::size_t max_connections = 64;
constexpr int idle_seconds = 30;

struct Connection {
  int fd = -1;
  std::thread thread;
  std::atomic<bool> done{false};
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

bool send_status(int fd, std::string_view status, bool close, std::string_view extra = {}) {
  std::string r = "HTTP/1.1 ";
  r += status;
  r += "\r\nContent-Length: 0\r\n";
  r += extra;
  r += close ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
  return send_text(fd, r);
}

// Reads up to the end of one request head; what follows stays in `buffer`.
// False when the peer went away, was idle too long, or sent too much.
bool read_head(int fd, std::string &buffer, std::string &head) {
  while (true) {
    auto end = buffer.find("\r\n\r\n");
    if (end != std::string::npos) {
      head = buffer.substr(0, end);
      buffer.erase(0, end + 4);
      return true;
    }
    if (buffer.size() > max_head_bytes) return false;
    char chunk[4096];
    ssize_t k = ::recv(fd, chunk, sizeof chunk, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(k));
  }
}

}  // namespace

struct PlaybackServer::Impl {
  fs::path folder;
  std::string token;
  int listen_fd = -1, wake_fd = -1;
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

    int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat st {};
    if (in < 0 || ::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
      if (in >= 0) ::close(in);
      return send_status(fd, "404 Not Found", close) && !close;
    }
    uint64_t size = static_cast<uint64_t>(st.st_size);
    ByteRange range{0, size ? size - 1 : 0};
    RangeAnswer kind = req.range ? answer_range(*req.range, size, range) : RangeAnswer::whole;
    if (kind == RangeAnswer::unsatisfiable) {
      ::close(in);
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
        ssize_t k = ::pread(in, buf.data(), std::min<uint64_t>(buf.size(), length), static_cast<off_t>(offset));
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
    ::close(in);
    return ok && !close;
  }

  void serve(Connection &c) const {
    std::string buffer, head;
    while (read_head(c.fd, buffer, head)) {
      auto req = parse_request_head(head);
      if (!req) {
        send_status(c.fd, "400 Bad Request", true);
        break;
      }
      if (!answer(c.fd, *req)) break;
    }
    ::shutdown(c.fd, SHUT_RDWR);
    c.done = true;
  }

  void reap(bool all) {
    for (auto it = connections.begin(); it != connections.end();) {
      if (!all && !it->done) {
        ++it;
        continue;
      }
      if (all) ::shutdown(it->fd, SHUT_RDWR);
      it->thread.join();
      ::close(it->fd);
      it = connections.erase(it);
    }
  }

  void accept_loop() {
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    while (true) {
      int n = ::poll(fds, 2, 1000);
      if (n < 0 && errno != EINTR) break;
      if (fds[1].revents) break;
      reap(false);
      if (n <= 0 || !(fds[0].revents & POLLIN)) continue;
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      if (connections.size() >= max_connections) {
        send_status(fd, "503 Service Unavailable", true);
        ::close(fd);
        continue;
      }
      timeval idle{.tv_sec = idle_seconds, .tv_usec = 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &idle, sizeof idle);
      Connection &c = connections.emplace_back();
      c.fd = fd;
      try {
        c.thread = std::thread([this, &c] { serve(c); });
      } catch (const std::system_error &) {
        ::close(fd);
        connections.pop_back();
      }
    }
  }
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

  s.listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  s.wake_fd = ::eventfd(0, EFD_CLOEXEC);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  bool ok = s.listen_fd >= 0 && s.wake_fd >= 0 &&
            ::bind(s.listen_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
            ::listen(s.listen_fd, 64) == 0 &&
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
