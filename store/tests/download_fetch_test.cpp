// One file over HTTP(S) against a server on 127.0.0.1: ranges, the sorting
// of statuses, body limits, redirects, proxies, certificates, and the user
// part of an address kept out of every text.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "download_env.h"
#include "download_fakes.h"
#include "loopback_server.h"
#include "store/ca_roots_override.h"
#include "store/download.h"
#include "store_fixture.h"
#include "test_pki.h"

using namespace store_test;

namespace {

const std::string PATH = "/0123456789ab/m.svf";

std::string content(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = char('a' + (i * 7 + i / 13) % 26);
  return s;
}

struct Fetched {
  FetchOutcome outcome;
  std::string file;
};

struct FetchTest : ::testing::Test {
  DownloadEnv env;
  Scratch scratch{"fetch"};
  LoopbackServer server;
  std::string body = content(1000);

  DownloadItem item(std::string url = "", uint64_t size = 1000) {
    return {.model = "m",
            .url = url.empty() ? server.origin() + PATH : url,
            .part = scratch.dir / "m.svf.part",
            .target = scratch.dir / "m.svf",
            .sha256 = sha256_hex(body),
            .size = size};
  }
  Fetched fetch(const DownloadItem &it, const std::string &part = "", StopFlags flags = {}) {
    write_text(it.part, part);
    int fd = ::open(it.part.c_str(), O_RDWR);
    FetchOutcome out = fetch_model_file(it, it.part, fd, part.size(), flags, [](uint64_t, bool) {});
    ::close(fd);
    return {out, read_text(it.part)};
  }
  std::string range_of(size_t i) {
    auto seen = server.requests();
    auto h = seen.at(i).headers.find("range");
    return h == seen.at(i).headers.end() ? "" : h->second;
  }
};

const FetchFailed &failed(const Fetched &f) {
  static const FetchFailed none{};
  auto *p = std::get_if<FetchFailed>(&f.outcome);
  EXPECT_TRUE(p) << "the fetch did not fail";
  return p ? *p : none;
}

// A port on 127.0.0.1 that nothing listens on.
uint16_t dead_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST_F(FetchTest, FirstFetchAsksForEverythingAndAResumeForTheRest) {
  server.serve(PATH, {.bytes = body});
  Fetched first = fetch(item());
  ASSERT_TRUE(std::holds_alternative<FetchComplete>(first.outcome));
  EXPECT_EQ(std::get<FetchComplete>(first.outcome).bytes, 1000u);
  EXPECT_EQ(first.file, body);
  EXPECT_EQ(range_of(0), "");
  EXPECT_EQ(server.requests()[0].headers["user-agent"], "sorvat/0.9.8 (macOS; arm64)");

  Fetched resumed = fetch(item(), body.substr(0, 400));
  ASSERT_TRUE(std::holds_alternative<FetchComplete>(resumed.outcome));
  EXPECT_EQ(resumed.file, body);
  EXPECT_EQ(range_of(1), "bytes=400-");
}

TEST_F(FetchTest, TheWholeFileInsteadOfTheRangeStartsAgainFromZero) {
  server.serve(PATH, {.bytes = body, .ignore_range = true});
  Fetched whole = fetch(item(), std::string(400, 'x'));
  ASSERT_TRUE(std::holds_alternative<FetchComplete>(whole.outcome));
  EXPECT_EQ(whole.file, body);
}

TEST_F(FetchTest, APartThatIsNotTheAskedOneIsAFailedAttemptThatWritesNothing) {
  // Written anywhere, these bodies would leave wrong bytes in the file.
  struct Case {
    const char *what;
    Served how;
    const char *says;
  } cases[] = {
      {"names a start one byte early", {.bytes = body, .range_shift = -1}, "Content-Range: bytes 399-999/1000"},
      {"names a start seven bytes late", {.bytes = body, .range_shift = 7}, "Content-Range: bytes 407-999/1000"},
      {"labels the tail as the file's start", {.bytes = body, .label_from_start = true},
       "Content-Range: bytes 0-599/1000"},
      {"announces another length than its range", {.bytes = body, .content_length = 300},
       "Content-Range: bytes 400-999/1000 and 300 bytes"},
  };
  for (const Case &c : cases) {
    server.serve(PATH, c.how);
    const std::string held = body.substr(0, 400);
    Fetched f = fetch(item(), held);
    const FetchFailed &fail = failed(f);
    EXPECT_EQ(fail.problem.key, "download.connection_lost") << c.what;
    EXPECT_TRUE(fail.retryable) << c.what;
    EXPECT_NE(fail.problem.detail.find(c.says), std::string::npos) << c.what << ": " << fail.problem.detail;
    EXPECT_EQ(f.file, held) << c.what;
  }
}

TEST_F(FetchTest, AResumeAnsweredWithoutTheFileKeepsThePartForTheNextAttempt) {
  // Final answers that cannot be the file, or its asked-for tail: each is a
  // failed attempt that leaves the held bytes as they were, and the next
  // good answer finishes the file from there.
  struct Case {
    const char *what;
    Reply answer;
    const char *key;
    const char *says;
  } cases[] = {
      {"204", {.status = 204}, "download.not_answering", "HTTP 204 No Content"},
      {"304", {.status = 304}, "download.not_answering", "HTTP 304 Not Modified"},
      {"a 301 without Location", {.status = 301, .body = "moved"}, "download.not_answering",
       "HTTP 301 Moved Permanently"},
      {"a 302 with an HTML body", {.status = 302, .body = "<html><body>Found</body></html>"}, "download.not_answering",
       "HTTP 302 Found"},
      {"a short 200", {.status = 200, .body = "<html>Please log in</html>\n"}, "download.not_answering",
       "HTTP 200 OK with 27 bytes, not the file's 1000"},
      {"a 200 carrying only the tail", {.status = 200, .body = body.substr(400)}, "download.not_answering",
       "HTTP 200 OK with 600 bytes, not the file's 1000"},
      {"a 200 longer than the file", {.status = 200, .body = body + "!"}, "download.not_answering",
       "HTTP 200 OK with 1001 bytes, not the file's 1000"},
      {"a 1 MB header", {.status = 206, .headers = {{"X-Padding", std::string(1 << 20, 'p')}}}, "download.too_much",
       "header was too large"},
  };
  server.serve(PATH, {.bytes = body});
  const std::string held = body.substr(0, 400);
  for (const Case &c : cases) {
    server.reply_once(PATH, c.answer);
    Fetched f = fetch(item(), held);
    const FetchFailed &fail = failed(f);
    EXPECT_EQ(fail.problem.key, c.key) << c.what;
    EXPECT_EQ(fail.problem.args.at("host"), "127.0.0.1:" + std::to_string(server.port())) << c.what;
    EXPECT_NE(fail.problem.detail.find(c.says), std::string::npos) << c.what << ": " << fail.problem.detail;
    EXPECT_NE(fail.problem.detail.find("\nRange: bytes=400-"), std::string::npos) << c.what;
    EXPECT_EQ(f.file, held) << c.what << ": the held bytes are kept as they were";

    Fetched next = fetch(item(), f.file);
    ASSERT_TRUE(std::holds_alternative<FetchComplete>(next.outcome)) << c.what;
    EXPECT_EQ(sha256_hex(next.file), item().sha256) << c.what;
  }
}

TEST_F(FetchTest, A416ToAResumeFetchesTheWholeFileAgain) {
  server.serve(PATH, {.bytes = body});
  server.reply_once(PATH, {.status = 416});
  Fetched f = fetch(item(), std::string(400, 'x'));
  ASSERT_TRUE(std::holds_alternative<FetchComplete>(f.outcome));
  EXPECT_EQ(f.file, body);
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(range_of(0), "bytes=400-");
  EXPECT_EQ(range_of(1), "");
}

TEST_F(FetchTest, StatusesAreSortedIntoFinalAndRetryableFailures) {
  struct Case {
    int status;
    uint64_t offset;
    const char *key;
    bool retryable;
    const char *first_line;
  } cases[] = {
      {403, 0, "download.not_found", false, "HTTP 403 Forbidden"},
      {404, 0, "download.not_found", false, "HTTP 404 Not Found"},
      {416, 0, "download.not_found", false, "HTTP 416 Range Not Satisfiable"},
      {429, 0, "download.not_answering", true, "HTTP 429 Too Many Requests"},
      {500, 0, "download.not_answering", true, "HTTP 500 Internal Server Error"},
      {503, 300, "download.not_answering", true, "HTTP 503 Service Unavailable"},
  };
  for (const Case &c : cases) {
    server.reply_once(PATH, {.status = c.status, .body = "<html>error page</html>"});
    Fetched f = fetch(item(), std::string(c.offset, 'x'));
    const FetchFailed &fail = failed(f);
    EXPECT_EQ(fail.problem.key, c.key) << c.status;
    EXPECT_EQ(fail.retryable, c.retryable) << c.status;
    std::string expected = std::string(c.first_line) + "\nGET " + server.origin() + PATH;
    if (c.offset) expected += "\nRange: bytes=" + std::to_string(c.offset) + "-";
    EXPECT_EQ(fail.problem.detail, expected) << c.status;
    if (c.retryable)
      EXPECT_EQ(fail.problem.args.at("host"), "127.0.0.1:" + std::to_string(server.port()));
    else
      EXPECT_TRUE(fail.problem.args.empty());
    EXPECT_EQ(f.file, std::string(c.offset, 'x')) << "an error page is never written";
  }
}

TEST_F(FetchTest, BodiesOneByteShortOrOneByteTooLong) {
  server.serve(PATH, {.bytes = body, .cut_after = 999});
  Fetched shorter = fetch(item());
  EXPECT_EQ(failed(shorter).problem.key, "download.connection_lost");
  EXPECT_TRUE(failed(shorter).retryable);
  EXPECT_EQ(failed(shorter).problem.detail, "it ended at 999 of 1000 bytes\nGET " + server.origin() + PATH);
  EXPECT_EQ(shorter.file.size(), 999u) << "the bytes that came are kept for the retry";

  server.serve(PATH, {.bytes = body + "!"});
  Fetched longer = fetch(item(), body.substr(0, 10));
  EXPECT_EQ(failed(longer).problem.key, "download.too_much");
  EXPECT_FALSE(failed(longer).retryable);
  EXPECT_EQ(failed(longer).problem.args.at("host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_TRUE(failed(longer).problem.detail.starts_with("\nmore than 1000 bytes\nGET "));
  EXPECT_EQ(longer.file, "") << "a file that grew past its size is emptied";
}

TEST_F(FetchTest, FiveRedirectsAreFollowedButNotSix) {
  server.serve(PATH, {.bytes = body});
  server.redirect_chain(6, PATH);  // /r/5 -> ... -> /r/0 -> PATH
  Fetched five = fetch(item(server.origin() + "/r/4"));
  EXPECT_TRUE(std::holds_alternative<FetchComplete>(five.outcome));
  Fetched six = fetch(item(server.origin() + "/r/5"));
  EXPECT_EQ(failed(six).problem.key, "download.cant_reach");
  EXPECT_TRUE(failed(six).retryable);
  EXPECT_NE(failed(six).problem.detail.find("\nGET " + server.origin() + "/r/5"), std::string::npos);
}

TEST_F(FetchTest, AnAddressNoRetryCanMendFailsFinallyWithoutARequest) {
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string base;
    const char *first_line;  // how the client names the fault
  } cases[] = {
      {"ftp://127.0.0.1:" + port + "/", "Unsupported protocol"},
      {"http://127.0.0.1:99999/", "URL using bad/illegal format or missing URL"},
      {"", "URL using bad/illegal format or missing URL"},
  };
  for (const Case &c : cases) {
    env.set("SORVAT_MODEL_BASE", c.base);
    Fetched f = fetch(item(model_url({"m.svf", "0123456789abcdef", 1000})));
    EXPECT_EQ(failed(f).problem.key, "download.cant_reach") << c.base;
    EXPECT_FALSE(failed(f).retryable) << c.base;
    EXPECT_TRUE(failed(f).problem.detail.starts_with(c.first_line)) << c.base << ": " << failed(f).problem.detail;
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(FetchTest, AnAnswerOrABodyThatStallsFailsAndSaysSo) {
  // Over a whole window (shortened here from the read time-out) the head
  // must come, then at least the floor of 1024 bytes a second: a byte every
  // 0.9 s keeps every single read short, yet fails.
  ShortStallWindow window(std::chrono::milliseconds(500));
  server.serve(PATH, {.bytes = body, .trickle_ms = 900});
  Fetched trickle = fetch(item(), "abc");
  EXPECT_EQ(failed(trickle).problem.key, "download.connection_lost");
  EXPECT_TRUE(failed(trickle).retryable);
  EXPECT_TRUE(failed(trickle).stalled);
  EXPECT_EQ(failed(trickle).problem.detail,
            "less than 512 bytes came in 0.5 seconds\nGET " + server.origin() + PATH + "\nRange: bytes=3-");
  EXPECT_TRUE(trickle.file.starts_with("abc" + body.substr(3, 1))) << "what came is kept";

  // A server that takes the connection and never answers.
  int mute = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(mute, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(mute, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(mute, reinterpret_cast<sockaddr *>(&a), &len);
  const std::string origin = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  Fetched silent = fetch(item(origin + PATH));
  ::close(mute);
  EXPECT_EQ(failed(silent).problem.key, "download.cant_reach");
  EXPECT_TRUE(failed(silent).retryable);
  EXPECT_TRUE(failed(silent).stalled);
  EXPECT_EQ(failed(silent).problem.detail, "no answer in 0.5 seconds\nGET " + origin + PATH);
}

TEST_F(FetchTest, AnHttpBaseGoesThroughHttpProxyWithItsAbsoluteAddress) {
  env.set("SORVAT_MODEL_BASE", "http://models.invalid:8080");
  env.set("HTTP_PROXY", "127.0.0.1:" + std::to_string(server.port()));
  env.set("HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(dead_port()));
  const std::string digest = sha256_hex(body);
  const std::string url = model_url({"m.svf", digest, 1000});
  ASSERT_EQ(url, "http://models.invalid:8080/" + digest.substr(0, 12) + "/m.svf");
  const std::string path = "/" + digest.substr(0, 12) + "/m.svf";
  server.serve(path, {.bytes = body});
  EXPECT_TRUE(std::holds_alternative<FetchComplete>(fetch(item(url)).outcome));
  EXPECT_EQ(server.requests().at(0).line, "GET " + url + " HTTP/1.1");

  server.reply_once(path, {.status = 503});
  EXPECT_EQ(failed(fetch(item(url))).problem.args.at("host"), "models.invalid:8080");
}

TEST_F(FetchTest, NoProxyExemptsTheHostFromADeadProxy) {
  server.serve(PATH, {.bytes = body});
  env.set("HTTP_PROXY", "http://127.0.0.1:" + std::to_string(dead_port()));
  EXPECT_EQ(failed(fetch(item())).problem.key, "download.cant_reach") << "the proxy is used";
  env.set("NO_PROXY", "example.com, .127.0.0.1");
  EXPECT_TRUE(std::holds_alternative<FetchComplete>(fetch(item()).outcome));
}

TEST_F(FetchTest, AUserAndPasswordAreNeverShown) {
  const std::string port = std::to_string(server.port());
  server.reply(PATH, {.status = 404});
  env.set("SORVAT_MODEL_BASE", "http://alice:s3cret@127.0.0.1:" + port + "/");
  const std::string url = model_url({"m.svf", "0123456789abcdef", 1000});
  EXPECT_EQ(url_host(url), "127.0.0.1:" + port);
  Fetched f = fetch(item(url), "abc");
  EXPECT_EQ(failed(f).problem.detail, "HTTP 404 Not Found\nGET http://127.0.0.1:" + port + PATH + "\nRange: bytes=3-");

  env.set("HTTP_PROXY", "http://bob:hunter2@127.0.0.1:" + std::to_string(dead_port()));
  Fetched unreachable = fetch(item(url));
  EXPECT_EQ(failed(unreachable).problem.key, "download.cant_reach");
  for (const char *secret : {"s3cret", "alice", "hunter2", "bob"}) {
    EXPECT_EQ(failed(unreachable).problem.detail.find(secret), std::string::npos) << secret;
    for (auto &[k, v] : failed(unreachable).problem.args) EXPECT_EQ(v.find(secret), std::string::npos) << secret;
  }
}

TEST_F(FetchTest, PauseAndCancelEndTheTransferBetweenBlocks) {
  server.serve(PATH, {.bytes = body});
  std::atomic<bool> pause{true}, cancel{false};
  Fetched paused = fetch(item(), "abc", {&pause, &cancel});
  EXPECT_TRUE(std::holds_alternative<FetchPaused>(paused.outcome));
  EXPECT_EQ(paused.file, "abc");
  cancel = true;
  EXPECT_TRUE(std::holds_alternative<FetchCancelled>(fetch(item(), "abc", {&pause, &cancel}).outcome));
}

TEST(FetchTls, OnlyTheProgramsOwnRootsAreTrusted) {
  DownloadEnv env;
  Scratch scratch{"fetch-tls"};
  TestPki pki = make_test_pki();
  LoopbackServer server(LoopbackServer::Tls{pki.cert_pem, pki.key_pem});
  const std::string body = content(5000);
  server.serve(PATH, {.bytes = body});
  DownloadItem it{.model = "m",
                  .url = server.origin() + PATH,
                  .part = scratch.dir / "m.svf.part",
                  .target = scratch.dir / "m.svf",
                  .sha256 = sha256_hex(body),
                  .size = body.size()};
  auto run = [&] {
    write_text(it.part, "");
    int fd = ::open(it.part.c_str(), O_RDWR);
    FetchOutcome out = fetch_model_file(it, it.part, fd, 0, {}, [](uint64_t, bool) {});
    ::close(fd);
    return out;
  };
  FetchOutcome refused = run();
  ASSERT_TRUE(std::holds_alternative<FetchFailed>(refused));
  EXPECT_EQ(std::get<FetchFailed>(refused).problem.key, "download.cant_reach");
  EXPECT_NE(std::get<FetchFailed>(refused).problem.detail.find("certificate"), std::string::npos)
      << std::get<FetchFailed>(refused).problem.detail;

  set_extra_root_for_tests(pki.ca_pem);
  FetchOutcome accepted = run();
  set_extra_root_for_tests("");
  ASSERT_TRUE(std::holds_alternative<FetchComplete>(accepted))
      << (std::holds_alternative<FetchFailed>(accepted) ? std::get<FetchFailed>(accepted).problem.detail : "");
  EXPECT_EQ(read_text(it.part), body);
}

}  // namespace
