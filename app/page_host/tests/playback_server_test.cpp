/*
 * Runs a real PlaybackServer over a temporary folder and talks to it through raw loopback sockets.
 * SetUp builds an audio folder with nested, spaced and empty files and symbolic links that lead
 * inside and outside it. It then starts the server and recovers the port and token from url_for.
 * Requests go out as literal bytes, and take_reply cuts each response apart by its Content-Length,
 * so the tests see exact statuses, headers and bodies. Beyond ranges and refusals, the tests cover
 * kept connections, concurrent clients, stop and restart, FIFOs, stalling clients and running out
 * of descriptors.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include "app/page_host/playback_server.h"

namespace fs = std::filesystem;

namespace sorvat::app {
namespace {

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// A connection to the server whose reads give up after 15 s, so that a
// server which hangs fails the test instead of stalling it.
int connect_to(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  // SO_RCVTIMEO makes recv fail with EAGAIN or EWOULDBLOCK once 15 s pass without data.
  timeval limit{.tv_sec = 15, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// True when the server ended the connection (whatever it said last); false
// when it still held it open when the read gave up.
bool ended_by_server(int fd) {
  char buf[512];
  while (true) {
    ssize_t k = ::recv(fd, buf, sizeof buf, 0);
    if (k == 0) return true;
    // A timeout means the server still held the connection; any other error, such as a reset,
    // counts as the server ending it.
    if (k < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

// One raw exchange: sends `request` as it is and reads to the server's close.
std::string round_trip(uint16_t port, const std::string &request) {
  int fd = connect_to(port);
  // MSG_NOSIGNAL keeps a peer that has closed from raising SIGPIPE, which would kill the test
  // process.
  EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
  std::string got;
  char buf[65536];
  // The read runs until the server closes or the timeout hits, so each request must lead the
  // server to close.
  for (ssize_t k; (k = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, size_t(k));
  ::close(fd);
  return got;
}

// Splits off one response from the front of `raw`.
Reply take_reply(std::string &raw, bool head_only = false) {
  Reply r;
  auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  std::string head = raw.substr(0, end);
  raw.erase(0, end + 4);
  // The status is the number after the first space of the status line; atoi stops at the space
  // that follows it.
  r.status = std::atoi(head.c_str() + head.find(' ') + 1);
  for (size_t p = head.find("\r\n"); p != std::string::npos;) {
    size_t q = head.find("\r\n", p + 2);
    std::string line = head.substr(p + 2, q == std::string::npos ? std::string::npos : q - p - 2);
    auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (char &c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    // The value starts two characters past the colon, which assumes exactly one space after it.
    r.headers[name] = line.substr(colon + 2);
    p = q;
  }
  // A HEAD reply states the body's length but sends no body, so head_only takes nothing. Otherwise
  // a missing content-length gives "" and stoul throws.
  size_t length = head_only ? 0 : std::stoul(r.headers["content-length"]);
  r.body = raw.substr(0, length);
  raw.erase(0, length);
  return r;
}

class PlaybackServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, so pattern then names the created folder.
    char pattern[] = "/tmp/sorvat-playback-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root = pattern;
    audio = root / "audio";
    fs::create_directories(audio / "sub");
    fs::create_directories(root / "other");
    // The 300000 bytes vary with position, so bytes served from a wrong offset are unlikely to
    // match.
    for (size_t i = 0; i < 300000; ++i) content += char((i * 7919 + i / 251) & 0xff);
    write(audio / "a.wav", content);
    write(audio / "sub" / "b b.wav", "nested");
    write(audio / "empty.wav", "");
    write(root / "other" / "secret.wav", "secret");
    // audio-not.wav lies outside the folder, yet its path begins with the folder's path as a
    // string.
    write(root / "audio-not.wav", "beside");
    // out.wav and outdir lead outside the folder; in.wav stays inside it.
    fs::create_symlink(root / "other" / "secret.wav", audio / "out.wav");
    fs::create_symlink(root / "other", audio / "outdir");
    fs::create_symlink(audio / "a.wav", audio / "in.wav");
    server = std::make_unique<PlaybackServer>(audio);
    ASSERT_TRUE(server->start());
    std::string url = server->url_for(audio / "a.wav");
    ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
    port = uint16_t(std::stoi(url.substr(17)));
    auto slash = url.find('/', 17);
    token = url.substr(slash + 1, url.rfind('/') - slash - 1);
  }
  void TearDown() override {
    if (server) server->stop();
    fs::remove_all(root);
  }
  static void write(const fs::path &p, const std::string &s) { std::ofstream(p, std::ios::binary) << s; }

  Reply get(const std::string &target, const std::string &extra = "", const std::string &method = "GET") {
    std::string raw = round_trip(port, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra +
                                         "Connection: close\r\n\r\n");
    return take_reply(raw, method == "HEAD");
  }

  fs::path root, audio;
  std::string content, token;
  uint16_t port = 0;
  std::unique_ptr<PlaybackServer> server;
};

TEST_F(PlaybackServerTest, RangesAreByteExact) {
  const std::string size = std::to_string(content.size());
  struct Case { std::string range; int status; size_t first, count; std::string content_range; };
  // A multi-range header is treated as no range and gets a full 200. For example, "bytes=-16" on
  // 300000 bytes gives 299984-299999.
  const Case cases[] = {
      {"", 200, 0, content.size(), ""},
      {"bytes=0-0", 206, 0, 1, "bytes 0-0/" + size},
      {"bytes=1000-70999", 206, 1000, 70000, "bytes 1000-70999/" + size},
      {"bytes=299990-", 206, 299990, 10, "bytes 299990-299999/" + size},
      {"bytes=-16", 206, content.size() - 16, 16, "bytes 299984-299999/" + size},
      {"bytes=-999999", 206, 0, content.size(), "bytes 0-299999/" + size},
      {"bytes=299999-400000", 206, 299999, 1, "bytes 299999-299999/" + size},
      {"bytes=300000-", 416, 0, 0, "bytes */" + size},
      {"bytes=0-1,3-4", 200, 0, content.size(), ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.range);
    Reply r = get("/" + token + "/a.wav", c.range.empty() ? "" : "Range: " + c.range + "\r\n");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, content.substr(c.first, c.count));
    EXPECT_EQ(r.headers["content-length"], std::to_string(c.count));
    if (c.content_range.empty()) EXPECT_EQ(r.headers.count("content-range"), 0u);
    else EXPECT_EQ(r.headers["content-range"], c.content_range);
    if (c.status != 416) {
      EXPECT_EQ(r.headers["content-type"], "audio/wav");
      EXPECT_EQ(r.headers["accept-ranges"], "bytes");
    }
  }
  // An empty file has no byte 0, so any range gets 416.
  EXPECT_EQ(get("/" + token + "/empty.wav", "Range: bytes=0-\r\n").status, 416);
  Reply head = get("/" + token + "/a.wav", "Range: bytes=10-19\r\n", "HEAD");
  EXPECT_EQ(head.status, 206);
  // HEAD gives the length the GET would send: 19 - 10 + 1 = 10.
  EXPECT_EQ(head.headers["content-length"], "10");
}

TEST_F(PlaybackServerTest, OnlyFilesInsideTheFolderWithTheToken) {
  std::string wrong = token;
  // Changing one character keeps the token's length but breaks the match.
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  struct Case { std::string target; int status; std::string body; };
  // A wrong, shortened or missing token is answered 404, like a missing file. A target that breaks
  // the segment rules, or a link leading out, gets 403.
  const Case cases[] = {
      {"/" + token + "/sub/b%20b.wav", 200, "nested"},
      {"/" + token + "/in.wav", 200, content},  // a link that stays inside
      {"/" + wrong + "/a.wav", 404, ""},
      {"/" + token.substr(1) + "/a.wav", 404, ""},
      {"/a.wav", 404, ""},
      {"/" + token, 404, ""},
      {"/" + token + "/", 403, ""},
      {"/" + token + "/missing.wav", 404, ""},
      {"/" + token + "/sub", 404, ""},  // a folder is not a file
      {"/" + token + "/../other/secret.wav", 403, ""},
      {"/" + token + "/%2e%2e/other/secret.wav", 403, ""},
      {"/" + token + "/sub/%2E%2E/%2E%2E/other/secret.wav", 403, ""},
      {"/" + token + "/..%2fother%2fsecret.wav", 403, ""},
      {"/" + token + "/out.wav", 403, ""},           // a link to a file elsewhere
      {"/" + token + "/outdir/secret.wav", 403, ""}, // through a linked folder
      {"/" + token + "/a.wav?x", 403, ""},
  };
  for (const Case &c : cases) {
    Reply r = get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
  EXPECT_EQ(get("/" + token + "/a.wav", "", "POST").status, 405);
  // A line that is not method, target and version gets a 400 reply rather than a silent close.
  std::string raw = round_trip(port, "nonsense\r\n\r\n");
  EXPECT_EQ(take_reply(raw).status, 400);
}

TEST_F(PlaybackServerTest, UrlsOnlyForFilesInside) {
  std::string base = "http://127.0.0.1:" + std::to_string(port) + "/" + token + "/";
  // url_for percent-encodes each segment and resolves ".." before its check, so a path that leaves
  // and re-enters the folder still gets a URL.
  EXPECT_EQ(server->url_for(audio / "sub" / "b b.wav"), base + "sub/b%20b.wav");
  EXPECT_EQ(server->url_for(audio / "sub" / ".." / "a.wav"), base + "a.wav");
  for (const fs::path &p : {root / "other" / "secret.wav", audio / "out.wav", root / "audio-not.wav", audio,
                            audio / ".." / "other" / "secret.wav", fs::path("/etc/passwd")})
    EXPECT_EQ(server->url_for(p), "") << p;
  PlaybackServer idle(audio);
  EXPECT_EQ(idle.url_for(audio / "a.wav"), "") << "no URL before the server runs";
  PlaybackServer again(audio);
  ASSERT_TRUE(again.start());
  EXPECT_NE(again.url_for(audio / "a.wav"), server->url_for(audio / "a.wav")) << "each run has its own port and token";
}

TEST_F(PlaybackServerTest, KeepsTheConnectionForTheNextRequest) {
  std::string t = "/" + token + "/a.wav";
  // Three requests go out pipelined in one send. The server must answer them in order on one
  // connection and close only after the third asks it to.
  std::string raw = round_trip(port, "GET " + t + " HTTP/1.1\r\nRange: bytes=0-3\r\n\r\n" + "HEAD " + t +
                                       " HTTP/1.1\r\n\r\n" + "GET " + t +
                                       " HTTP/1.1\r\nRange: bytes=4-7\r\nConnection: close\r\n\r\n");
  Reply a = take_reply(raw), b = take_reply(raw, true), c = take_reply(raw);
  EXPECT_EQ(a.body, content.substr(0, 4));
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(c.body, content.substr(4, 4));
  // Nothing follows the third reply, so no stray bytes were sent.
  EXPECT_TRUE(raw.empty());
}

TEST_F(PlaybackServerTest, ConcurrentFetchesEachGetTheirBytes) {
  std::vector<std::thread> clients;
  std::atomic<int> wrong{0};
  for (int i = 0; i < 8; ++i)
    clients.emplace_back([&, i] {
      for (int k = 0; k < 6; ++k) {
        // The ranges are inclusive, so each asks for 40001 bytes. The highest start is 7 * 30000 +
        // 5 * 997 = 214985, so every range ends inside the file.
        size_t first = size_t(i * 30000 + k * 997);
        std::string raw = round_trip(port, "GET /" + token + "/a.wav HTTP/1.1\r\nRange: bytes=" +
                                             std::to_string(first) + "-" + std::to_string(first + 40000) +
                                             "\r\nConnection: close\r\n\r\n");
        Reply r = take_reply(raw);
        if (r.status != 206 || r.body != content.substr(first, 40001)) ++wrong;
      }
    });
  for (auto &t : clients) t.join();
  EXPECT_EQ(wrong, 0);
}

TEST_F(PlaybackServerTest, StopEndsIdleConnectionsPromptly) {
  int fd = connect_to(port);
  ::send(fd, "GET /", 5, MSG_NOSIGNAL);  // a request left half-sent
  // The pause lets the server accept the connection before stop begins.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto t0 = std::chrono::steady_clock::now();
  server->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  char c;
  // A return of 0 is an orderly close by the server, not the 15 s timeout.
  EXPECT_EQ(::recv(fd, &c, 1, 0), 0) << "the connection was ended";
  ::close(fd);
  EXPECT_EQ(server->url_for(audio / "a.wav"), "");
  server->stop();  // twice is harmless
  ASSERT_TRUE(server->start()) << "it starts again";
  EXPECT_NE(server->url_for(audio / "a.wav"), "");
}

TEST_F(PlaybackServerTest, FifosAreRefusedWithoutWaitingForAWriter) {
  const fs::path fifo = audio / "pipe.wav";
  // Opening a FIFO for reading blocks until a writer appears. The server must see that it is not a
  // regular file, also through a link, and answer 404.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(fifo, audio / "to-pipe.wav");
  for (const std::string name : {"pipe.wav", "to-pipe.wav"}) {
    Reply r = get("/" + token + "/" + name);
    EXPECT_EQ(r.status, 404) << name;
    if (r.status != 404) {  // the server sits in open(): be its writer so the test can end
      // A non-blocking open for writing succeeds only while a reader has the FIFO open, and it
      // frees a server blocked in open.
      int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (w >= 0) ::close(w);
    }
  }
  auto t0 = std::chrono::steady_clock::now();
  server->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
}

TEST_F(PlaybackServerTest, TricklingClientsNeitherHoldPlaybackUpNorStay) {
  // More connections than there are serving slots, and than the server keeps
  // waiting for: each sends the start of a request and then nothing, as one
  // sending a byte now and then would. Some know the token, some do not,
  // some send nothing at all.
  std::vector<int> slow;
  for (int i = 0; i < 300; ++i) {
    int fd = connect_to(port);
    // Every third connection sends a request line with the token but never ends the head, every
    // third sends only "G", and the rest send nothing.
    std::string start = i % 3 == 0 ? "GET /" + token + "/a.wav HTTP/1.1\r\n" : i % 3 == 1 ? "G" : "";
    if (!start.empty()) ::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
    slow.push_back(fd);
  }
  Reply r = get("/" + token + "/a.wav", "Range: bytes=0-3\r\n");
  EXPECT_EQ(r.status, 206) << "playback is served while they wait";
  EXPECT_EQ(r.body, content.substr(0, 4));

  // A kept connection whose next request head stalls half-way is ended too.
  int kept = connect_to(port);
  // The first request completes with byte 0, then a second head begins and never ends.
  std::string first = "GET /" + token + "/a.wav HTTP/1.1\r\nRange: bytes=0-0\r\n\r\nGET /";
  ::send(kept, first.data(), first.size(), MSG_NOSIGNAL);
  slow.push_back(kept);

  int stayed = 0;
  // Each read waits up to 15 s, and a connection still open by then counts as having stayed.
  for (int fd : slow) {
    if (!ended_by_server(fd)) ++stayed;
    ::close(fd);
  }
  EXPECT_EQ(stayed, 0) << "a request head gets a few seconds in all, not per byte";
}

// The process's CPU time so far, in seconds.
double cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

TEST_F(PlaybackServerTest, OutOfDescriptorsTheServerShedsTheConnectionWithoutSpinning) {
  // The process gets a low descriptor limit and every descriptor under it is
  // taken, but for one the client's connection takes: the server then has
  // none to accept it with.
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  int highest = 0;
  // The highest open descriptor is found in /proc/self/fd, and the limit is set 32 above it unless
  // it is already lower.
  for (const auto &entry : fs::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::atoi(entry.path().filename().c_str()));
  }
  rlimit low = before;
  low.rlim_cur = std::min<rlim_t>(before.rlim_cur, rlim_t(highest) + 32);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  // /dev/null is opened until open fails, which takes every free descriptor under the limit.
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  ASSERT_FALSE(fillers.empty());
  ::close(fillers.back());
  fillers.pop_back();
  int client = connect_to(port);
  std::string request = "GET /" + token + "/a.wav HTTP/1.1\r\n\r\n";
  ::send(client, request.data(), request.size(), MSG_NOSIGNAL);

  const double cpu_at_start = cpu_seconds();
  // CPU time for the whole process is measured over 1.5 s; an acceptor retrying in a loop would
  // use far more than a quarter second.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const double cpu = cpu_seconds() - cpu_at_start;
  EXPECT_LT(cpu, 0.25) << "the acceptor waits instead of polling a socket it cannot take from";
  EXPECT_TRUE(ended_by_server(client)) << "the connection it could not take is shed, not left waiting";
  ::close(client);

  // Once the descriptors and the limit are back, the server must accept again.
  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  Reply r = get("/" + token + "/a.wav", "Range: bytes=0-3\r\n");
  EXPECT_EQ(r.status, 206) << "with descriptors again, the server takes connections again";
}

}  // namespace
}  // namespace sorvat::app
