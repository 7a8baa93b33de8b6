// Stands in for the page host library in this test program until that
// library is part of the build: the policy text and a bare loopback file
// server with byte ranges, enough for the window check.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "app/page_host/page_files.h"
#include "app/page_host/playback_server.h"

namespace sorvat::app {

std::string_view content_security_policy() {
  return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
         "font-src 'self'; media-src 'self' http://127.0.0.1:*; connect-src 'self'";
}

// `fd` is the listening socket (-1 when closed), and `port` stays 0 until `start` succeeds, which
// `url_for` relies on.
struct PlaybackServer::Impl {
  std::filesystem::path folder;
  int fd = -1;
  int port = 0;
  std::thread thread;
};

PlaybackServer::PlaybackServer(std::filesystem::path audio_folder) : impl_(std::make_unique<Impl>()) {
  impl_->folder = std::move(audio_folder);
}
PlaybackServer::~PlaybackServer() { stop(); }

bool PlaybackServer::start() {
  impl_->fd = socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port 0, so the system picks a free one, read back by
  // `getsockname`.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(impl_->fd, reinterpret_cast<sockaddr *>(&addr), len) != 0 || listen(impl_->fd, 8) != 0) return false;
  getsockname(impl_->fd, reinterpret_cast<sockaddr *>(&addr), &len);
  impl_->port = ntohs(addr.sin_port);
  // The accept loop ends when `accept` fails, which happens once `stop` shuts down and closes the
  // listening socket.
  impl_->thread = std::thread([impl = impl_.get()] {
    for (;;) {
      int c = accept(impl->fd, nullptr, nullptr);
      if (c < 0) return;
      // Each connection gets its own detached thread, which answers requests on it one after
      // another until the peer closes or a write fails.
      std::thread([impl, c] {
        std::string request;
        char buf[4096];
        for (;;) {
          request.clear();
          // Reads until the blank line that ends the request headers.
          while (request.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = read(c, buf, sizeof buf);
            if (n <= 0) {
              close(c);
              return;
            }
            request.append(buf, size_t(n));
          }
          // The file name is the text after "/t/" up to the next space.
          size_t slash = request.find("/t/"), end = request.find(' ', slash);
          std::string name = slash == std::string::npos ? "" : request.substr(slash + 3, end - slash - 3);
          std::ifstream in(impl->folder / name, std::ios::binary);
          std::string body((std::istreambuf_iterator<char>(in)), {});
          size_t from = 0, to = body.empty() ? 0 : body.size() - 1;
          bool ranged = false;
          // The start comes from the Range header. The end changes only when a digit follows the
          // dash, so "bytes=100-" runs to the end: with a 1000-byte file that gives bytes 100 to
          // 999, Content-Length 900 and "Content-Range: bytes 100-999/1000".
          if (size_t r = request.find("Range: bytes="); r != std::string::npos) {
            ranged = true;
            from = std::stoul(request.substr(r + 13));
            size_t dash = request.find('-', r + 13);
            if (std::isdigit(static_cast<unsigned char>(request[dash + 1]))) to = std::stoul(request.substr(dash + 1));
          }
          std::string part = body.substr(from, to - from + 1);
          std::string head = std::string(ranged ? "HTTP/1.1 206 Partial Content" : "HTTP/1.1 200 OK") +
                             "\r\nContent-Type: audio/wav\r\nAccept-Ranges: bytes\r\nContent-Length: " +
                             std::to_string(part.size()) + "\r\n";
          if (ranged)
            head += "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" +
                    std::to_string(body.size()) + "\r\n";
          head += "\r\n";
          std::string out = head + part;
          if (write(c, out.data(), out.size()) < 0) break;
        }
        close(c);
      }).detach();
    }
  });
  return true;
}

// Can be called repeatedly, including from the destructor: `fd` is reset to -1, and the join
// happens only while the thread is joinable.
void PlaybackServer::stop() {
  if (impl_->fd >= 0) {
    shutdown(impl_->fd, SHUT_RDWR);
    close(impl_->fd);
    impl_->fd = -1;
  }
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string PlaybackServer::url_for(const std::filesystem::path &file) const {
  if (impl_->port == 0 || file.parent_path() != impl_->folder) return "";
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/t/" + file.filename().string();
}

}  // namespace sorvat::app
