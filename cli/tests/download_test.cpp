// `sorvat-cli download` run as a program against a server on 127.0.0.1 that
// the test starts: what it fetches and prints, the retries and the stop after
// five failures in a row, damaged and cut bodies, and what it does to the
// app's settings.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "download_env.h"
#include "download_fakes.h"
#include "hostile_servers.h"
#include "loopback_server.h"
#include "run_program.h"
#include "store/download_worker.h"
#include "store/settings.h"
#include "store_fixture.h"

namespace {

using clitest::Home;
using clitest::Ran;
namespace fs = std::filesystem;

const std::string kV2 = "parakeet-tdt-0.6b-v2";
const std::string kSvf = kV2 + ".svf";
const std::string kSpeakerSvf = "nemotron-3-diarization.svf";

std::string content(size_t n, char salt) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = char('a' + (i * 7 + i / 13 + size_t(salt)) % 26);
  return s;
}

void sparse_file(const fs::path &path, uint64_t size) {
  fs::create_directories(path.parent_path());
  { std::ofstream touch(path); }
  fs::resize_file(path, size);
}

// The lines of standard error that end in "(trying again)".
std::vector<std::string> retry_lines(const std::string &err) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < err.size()) {
    size_t end = err.find('\n', at);
    if (end == std::string::npos) end = err.size();
    std::string line = err.substr(at, end - at);
    if (line.ends_with(" (trying again)")) out.push_back(line);
    at = end + 1;
  }
  return out;
}

struct DownloadTest : ::testing::Test {
  Home home;
  store_test::LoopbackServer server;
  // Small stand-ins for the v2 CPU file and the speaker model.
  std::string model_body = content(300000, 1);
  std::string speaker_body = content(70000, 2);
  std::string model_digest = store_test::sha256_hex(model_body);
  std::string speaker_digest = store_test::sha256_hex(speaker_body);
  std::string model_url = "/" + model_digest.substr(0, 12) + "/" + kSvf;
  std::string speaker_url = "/" + speaker_digest.substr(0, 12) + "/" + kSpeakerSvf;
  fs::path catalog = home.path() / "catalog.txt";

  DownloadTest() {
    home.write(catalog, kSvf + " " + model_digest + " " + std::to_string(model_body.size()) + "\n" + kSpeakerSvf +
                            " " + speaker_digest + " " + std::to_string(speaker_body.size()) + "\n");
  }

  using Env = std::vector<std::pair<std::string, std::string>>;
  Env env() const {
    Env e{{"SORVAT_MODEL_BASE", server.origin()},
          {"SORVAT_TEST_CATALOG", catalog.string()},
          {"SORVAT_TEST_INSTANT_WAITS", "1"}};
    for (const char *n : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
      e.emplace_back(n, "");
    return e;
  }
  // The tool with the small catalog and waits that pass at once; `changes`
  // replace or add variables.
  Ran download(std::vector<std::string> args, bool terminal = false, const Env &changes = {}) const {
    args.insert(args.begin(), "download");
    Env e = env();
    for (const auto &[name, value] : changes) {
      auto same = [&](const auto &kv) { return kv.first == name; };
      if (auto it = std::find_if(e.begin(), e.end(), same); it != e.end())
        it->second = value;
      else
        e.emplace_back(name, value);
    }
    return home.run(SORVAT_CLI_HOOKED, args, {}, e, terminal);
  }
  // The tool as shipped (its own catalog), against the same server.
  Ran shipped(std::vector<std::string> args) const {
    args.insert(args.begin(), "download");
    auto e = env();
    e.resize(1);
    return home.run(SORVAT_CLI, args, {}, e);
  }
  fs::path settings() const { return home.data() / "settings.json"; }
};

TEST_F(DownloadTest, ArgumentsThatNameNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, "download needs a model name (see sorvat-cli models)"},
      {{"--cpu", "--to", "/tmp"}, "download needs a model name (see sorvat-cli models)"},
      {{"english", "--to"}, "--to needs a folder"},
      {{"english", "nope"}, "no model nope (sorvat-cli models shows the list)"},
      {{"--nope"}, "no model --nope (sorvat-cli models shows the list)"},
  };
  for (const Case &c : cases) {
    Ran r = shipped(c.args);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.out, "") << c.err;
    EXPECT_EQ(r.err, "sorvat-cli: " + c.err + "\n");
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(fs::exists(home.data()));
}

TEST_F(DownloadTest, FilesAlreadyCompleteAreReportedWithoutARequest) {
  // Without a digest beside them: hashed once (the digest is recorded), and
  // complete because the bytes are the catalog's.
  home.write(home.models() / kSvf, model_body);
  home.write(home.models() / kSpeakerSvf, speaker_body);
  struct Case {
    std::vector<std::string> args;
    fs::path printed;
  } cases[] = {
      {{"v2"}, home.models() / kSvf},
      {{"--cpu", "ENGLISH"}, home.models() / kSvf},
      {{"NEMOTRON-3-Diarization"}, home.models() / kSpeakerSvf},
  };
  for (const Case &c : cases) {
    Ran r = download(c.args);
    EXPECT_EQ(r.status, 0) << c.args.back() << ": " << r.err;
    EXPECT_EQ(r.out, c.printed.string() + "\n");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(store_test::read_text(home.models() / (kSvf + ".sha256")), model_digest + "\n");
  EXPECT_EQ(store_test::read_text(home.models() / (kSpeakerSvf + ".sha256")), speaker_digest + "\n");
  // A complete model is still adopted by an app that has none.
  EXPECT_EQ(sorvat::store::read_settings(home.data()).model, std::optional<std::string>(kV2));
}

TEST_F(DownloadTest, AFileOfTheRightSizeWithOtherBytesAndNoDigestIsFetchedAgain) {
  server.serve(model_url, {.bytes = model_body});
  server.serve(speaker_url, {.bytes = speaker_body});
  struct Case {
    std::string name, file, body, url;
  } cases[] = {
      {"english", kSvf, model_body, model_url},
      {"nemotron-3-diarization", kSpeakerSvf, speaker_body, speaker_url},
  };
  for (const Case &c : cases) {
    const fs::path file = home.models() / c.file;
    home.write(file, content(c.body.size(), 9));
    server.forget_requests();
    Ran r = download({c.name});
    ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, file.string() + "\n") << c.name;
    ASSERT_EQ(server.requests().size(), 1u) << c.name;
    EXPECT_EQ(server.requests()[0].path, c.url) << c.name;
    EXPECT_EQ(store_test::read_text(file), c.body) << c.name;
    EXPECT_EQ(store_test::read_text(file.string() + ".sha256"), store_test::sha256_hex(c.body) + "\n") << c.name;
    EXPECT_FALSE(fs::exists(file.string() + ".next")) << c.name;
  }
}

TEST_F(DownloadTest, AModelIsFetchedVerifiedAdoptedAndThenLeftAlone) {
  server.serve(model_url, {.bytes = model_body});
  Ran r = download({"english"}, /*terminal=*/true);
  ASSERT_EQ(r.status, 0) << r.out;
  const fs::path file = home.models() / kSvf;
  // On a terminal: the progress line, redrawn and cleared; then the path.
  EXPECT_NE(r.out.find("\rdownloading " + kV2 + ": 0 of 0 MB"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("\r" + std::string(79, ' ') + "\r" + file.string() + "\r\n")) << r.out;
  EXPECT_EQ(store_test::read_text(file), model_body);
  EXPECT_EQ(store_test::read_text(file.string() + ".sha256"), model_digest + "\n");
  EXPECT_FALSE(fs::exists(file.string() + ".part"));
  EXPECT_EQ(sorvat::store::read_settings(home.data()).model, std::optional<std::string>(kV2));

  // Again: nothing is fetched, the same path is printed.
  server.forget_requests();
  r = download({"v2", "--cpu"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, file.string() + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(DownloadTest, AnOlderCopyIsReplacedOnlyOnceTheNewOneIsVerified) {
  const fs::path file = home.models() / kSvf;
  home.write(file, "an older build");
  server.reply_once(model_url, {.status = 200, .body = content(300000, 9)});
  Ran r = download({"english"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(store_test::read_text(file), "an older build") << "a damaged download keeps the older copy";

  server.serve(model_url, {.bytes = model_body});
  r = download({"english"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, file.string() + "\n");
  EXPECT_EQ(store_test::read_text(file), model_body);
  EXPECT_EQ(store_test::read_text(file.string() + ".sha256"), model_digest + "\n");
  EXPECT_FALSE(fs::exists(file.string() + ".next"));
}

TEST_F(DownloadTest, TheSpeakerModelByItsNameInAnyCase) {
  server.serve(speaker_url, {.bytes = speaker_body});
  Ran r = download({"Nemotron-3-DIARIZATION"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, (home.models() / kSpeakerSvf).string() + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(store_test::read_text(home.models() / kSpeakerSvf), speaker_body);
  EXPECT_FALSE(fs::exists(settings())) << "the speaker model is never the app's speech model";
}

TEST_F(DownloadTest, IntoAFolderOfItsOwnTheSettingsStayUntouched) {
  const std::string before = "{\"prefs\": {\"times\": true}}";
  home.write(settings(), before);
  server.serve(model_url, {.bytes = model_body});
  server.serve(speaker_url, {.bytes = speaker_body});
  const fs::path to = home.path() / "elsewhere" / "deep";
  for (const std::string name : {"english", "nemotron-3-diarization"}) {
    Ran r = download({"--to", "/ignored", "--cpu", name, "--to", to.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, (to / (name == "english" ? kSvf : kSpeakerSvf)).string() + "\n");
  }
  EXPECT_EQ(store_test::read_text(to / kSvf), model_body);
  EXPECT_EQ(store_test::read_text(settings()), before);
  EXPECT_FALSE(fs::exists(home.models()));
}

TEST_F(DownloadTest, SettingsAreAdoptedOnlyWhenTheyNameNoModelAndCanBeRead) {
  server.serve(model_url, {.bytes = model_body});
  sparse_file(home.path() / "own.svf", 10);
  const std::string own = (home.path() / "own.svf").string();
  const std::string prefs = "\"prefs\": {\"fps\": 30}, \"window\": [800, 600]";
  struct Case {
    const char *what;
    std::string before;  // "" for no file; "/" for a folder in the file's place
    bool rewritten;
    bool note;         // the user is told the file was left alone
    bool kept_prefs;   // the preferences and the window are still there
    bool kept_beside;  // the damaged file is kept under another name
  } cases[] = {
      {"no settings yet", "", true, false, false, false},
      {"preferences only", "{" + prefs + "}", true, false, true, false},
      {"another model chosen", "{\"model\": \"parakeet-tdt-0.6b-v3\"}", false, false, false, false},
      {"a file of the user's own", "{\"model_file\": \"" + own + "\"}", false, false, false, false},
      {"a value of the wrong type", "{\"model\": 7, " + prefs + "}", true, false, true, false},
      {"damaged JSON", "{\"model\": null, \"prefs\": {\"times\": tru", true, false, false, true},
      {"a folder that cannot be read as a file", "/", false, true, false, false},
  };
  for (const Case &c : cases) {
    fs::create_directories(home.data());
    for (const auto &e : fs::directory_iterator(home.data()))
      if (e.path().filename().string().rfind("settings.json", 0) == 0) fs::remove_all(e.path());
    if (c.before == "/")
      fs::create_directories(settings());
    else if (!c.before.empty())
      home.write(settings(), c.before);
    Ran r = download({"v2"});
    ASSERT_EQ(r.status, 0) << c.what << ": " << r.err;
    EXPECT_EQ(r.out, (home.models() / kSvf).string() + "\n") << c.what;
    EXPECT_EQ(r.err.empty(), !c.note) << c.what << ": " << r.err;
    std::vector<std::string> beside;
    for (const auto &e : fs::directory_iterator(home.data()))
      if (e.path().filename().string().rfind("settings.json.damaged-", 0) == 0)
        beside.push_back(store_test::read_text(e.path()));
    EXPECT_EQ(beside, c.kept_beside ? std::vector<std::string>{c.before} : std::vector<std::string>{}) << c.what;
    if (!c.rewritten) {
      if (c.before == "/")
        EXPECT_TRUE(fs::is_directory(settings())) << c.what;
      else
        EXPECT_EQ(store_test::read_text(settings()), c.before) << c.what;
      continue;
    }
    auto after = sorvat::store::read_settings(home.data());
    EXPECT_EQ(after.model, std::optional<std::string>(kV2)) << c.what;
    if (c.kept_prefs) {
      EXPECT_EQ(after.prefs.fps, 30) << c.what;
      EXPECT_EQ(after.window, (std::optional<std::pair<double, double>>{{800, 600}})) << c.what;
    }
  }
}

TEST_F(DownloadTest, FailuresEndWithTheLastProblemAndKeepWhatArrived) {
  const fs::path part = home.models() / (kSvf + ".part");
  struct Case {
    const char *what;
    store_test::Reply reply;
    std::string err_start;
    bool part_stays;
  } cases[] = {
      {"not found", {.status = 404}, "sorvat-cli: Model not found (HTTP 404 Not Found; GET ", false},
      // The catalog's size, other bytes: found out by the digest.
      {"damaged", {.status = 200, .body = content(300000, 9)}, "sorvat-cli: The download was damaged (SHA-256 ", false},
  };
  for (const Case &c : cases) {
    server.reply(model_url, c.reply);
    Ran r = download({"english"});
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_TRUE(r.err.starts_with(c.err_start)) << c.what << ": " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.what << ": " << r.err;
    EXPECT_EQ(fs::exists(part), c.part_stays) << c.what;
    EXPECT_FALSE(fs::exists(home.models() / kSvf)) << c.what;
    EXPECT_FALSE(fs::exists(settings())) << c.what;
  }
}

TEST_F(DownloadTest, FiveFailuresInARowStopTheCommand) {
  server.reply(model_url, {.status = 503});
  Ran r = download({"english"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  auto retries = retry_lines(r.err);
  ASSERT_EQ(retries.size(), 4u) << r.err;
  const std::string problem = retries[0].substr(0, retries[0].size() - std::string(" (trying again)").size());
  EXPECT_NE(problem.find("503"), std::string::npos) << problem;
  for (const std::string &line : retries) EXPECT_EQ(line, retries[0]);
  EXPECT_TRUE(r.err.ends_with("sorvat-cli: " + problem + "\n5 tries in a row failed; `sorvat-cli download " + kV2 +
                              "` again goes on from where this stopped\n"))
      << r.err;
  EXPECT_EQ(server.requests().size(), 5u);
}

TEST_F(DownloadTest, ServersThatNeverLetTheFileGrowStopTheCommandAfterFive) {
  // Bytes arrive every time, yet the file is no longer afterwards (or only
  // by a stalled trickle): five failures in a row, then the command stops.
  const fs::path part = home.models() / (kSvf + ".part");
  for (const store_test::Hostile &h : store_test::hostile_servers(model_body)) {
    fs::remove(part);
    server.forget_requests();
    server.serve(model_url, h.how);
    Ran r = download({"english"}, false,
                     {{"SORVAT_TEST_STALL_WINDOW_MS", std::to_string(store_test::kHostileStallWindowMs)}});
    EXPECT_EQ(r.status, 1) << h.what;
    EXPECT_EQ(retry_lines(r.err).size(), 4u) << h.what << ": " << r.err;
    EXPECT_TRUE(r.err.ends_with("\n5 tries in a row failed; `sorvat-cli download " + kV2 +
                                "` again goes on from where this stopped\n"))
        << h.what << ": " << r.err;
    EXPECT_EQ(server.requests().size(), 5u) << h.what;
    EXPECT_FALSE(fs::exists(home.models() / kSvf)) << h.what;
  }
}

TEST_F(DownloadTest, AnAddressNoRetryCanMendEndsTheCommandAtOnce) {
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string base, err_start;
  } cases[] = {
      {"ftp://127.0.0.1:" + port, "sorvat-cli: Can't reach 127.0.0.1:" + port + " (Unsupported protocol"},
      {"http://127.0.0.1:99999", "sorvat-cli: Can't reach 127.0.0.1:99999 (URL using bad/illegal format"},
  };
  for (const Case &c : cases) {
    Ran r = download({"english"}, false, {{"SORVAT_MODEL_BASE", c.base}});
    EXPECT_EQ(r.status, 1) << c.base;
    EXPECT_TRUE(r.err.starts_with(c.err_start)) << r.err;
    EXPECT_TRUE(retry_lines(r.err).empty()) << r.err;
    EXPECT_EQ(r.err.find("tries in a row"), std::string::npos) << r.err;
  }
  EXPECT_TRUE(server.requests().empty());
}

// Whether another process holds the lock of the file (which must exist).
bool locked_elsewhere(const fs::path &path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

TEST_F(DownloadTest, CancellingTheAppsDownloadLeavesTheToolsFileAlone) {
  // The tool fetches from a slow server; the app's download of the same
  // model, cancelled while it waits for the tool's ".part" lock or while it
  // waits to retry, must not remove the tool's file.
  namespace st = sorvat::store;
  store_test::TestCatalog test_catalog(
      {{kSvf, {model_digest, model_body.size()}}, {kSpeakerSvf, {speaker_digest, speaker_body.size()}}});
  const st::CatalogModel &model = test_catalog.model(0);
  ASSERT_EQ(std::string(model.id), kV2);
  store_test::DownloadEnv in_process;
  in_process.set("SORVAT_MODEL_BASE", server.origin());
  const fs::path file = home.models() / kSvf, part = file.string() + ".part";
  for (bool in_retry_wait : {false, true}) {
    fs::remove_all(home.data());
    fs::create_directories(home.models());
    server.forget_requests();
    server.serve(model_url, {.bytes = model_body, .hold_after = 100000, .hold_ms = 1500});
    if (in_retry_wait) server.reply_once(model_url, {.status = 503});  // the app's first attempt
    Ran tool;
    std::thread tool_thread;
    auto start_tool = [&] {
      tool_thread = std::thread([&] { tool = download({"english"}); });
      for (int i = 0; i < 500 && !locked_elsewhere(part); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ASSERT_TRUE(locked_elsewhere(part)) << "the tool never took its file";
    };
    if (!in_retry_wait) start_tool();
    auto shared = st::download_progress_for(home.models(), model, store_test::linux_host());
    ASSERT_TRUE(shared);
    auto app = std::make_shared<store_test::FakeApp>(home.data());
    store_test::FakeClock clock;
    app->on_event = [&](const st::DownloadProgress &p) {
      if (shared->cancel) return;
      if (!in_retry_wait && p.step == "downloading") shared->cancel = true;
      if (in_retry_wait && p.step == "failed" && p.retry && !p.trying) {
        start_tool();
        shared->cancel = true;
      }
    };
    shared->running = true;
    st::download_model_worker(home.models(), shared, model, true, app, store_test::linux_host(), &clock);
    EXPECT_EQ(st::download_snapshot(*shared).step, "cancelled") << in_retry_wait;
    EXPECT_TRUE(fs::exists(part)) << in_retry_wait << ": the tool's bytes stay";
    if (tool_thread.joinable()) tool_thread.join();
    EXPECT_EQ(tool.status, 0) << in_retry_wait << ": " << tool.err;
    EXPECT_EQ(tool.out, file.string() + "\n") << in_retry_wait;
    EXPECT_EQ(store_test::read_text(file), model_body) << in_retry_wait;
    EXPECT_EQ(store_test::read_text(file.string() + ".sha256"), model_digest + "\n") << in_retry_wait;
    EXPECT_EQ(server.requests().size(), in_retry_wait ? 2u : 1u) << in_retry_wait;
  }
}

TEST_F(DownloadTest, BytesThatArriveStartTheCountAfreshAndTheRestComesWithARange) {
  // Three failures, a body cut short (the file grows), three more failures:
  // no five in a row, so the download goes on and resumes where the cut left
  // it.
  for (int i = 0; i < 3; i++) server.reply_once(model_url, {.status = 503});
  server.reply_once(model_url, {.status = 200, .body = model_body.substr(0, 120000), .announce = model_body.size()});
  for (int i = 0; i < 3; i++) server.reply_once(model_url, {.status = 503});
  server.serve(model_url, {.bytes = model_body});
  Ran r = download({"english"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(retry_lines(r.err).size(), 7u) << r.err;
  EXPECT_EQ(store_test::read_text(home.models() / kSvf), model_body);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 8u);
  EXPECT_EQ(seen[0].headers.count("range"), 0u);
  EXPECT_EQ(seen.back().headers["range"], "bytes=120000-");
}

// A server answering a resume with something that is not the file's tail
// (no content, a page of its own) stops the command after five tries with
// the held bytes intact, so running it again really goes on from there.
TEST_F(DownloadTest, AnswersWithoutTheFileKeepThePartForTheNextRun) {
  const fs::path part = home.models() / (kSvf + ".part");
  const std::string held = model_body.substr(0, 200000);
  struct Case {
    const char *what;
    store_test::Reply reply;
  } cases[] = {
      {"204", {.status = 204}},
      {"a short 200", {.status = 200, .body = "<html>Please log in</html>\n"}},
  };
  for (const Case &c : cases) {
    home.write(part, held);
    server.serve(model_url, {.bytes = model_body});
    for (int i = 0; i < 5; i++) server.reply_once(model_url, c.reply);
    Ran r = download({"english"});
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_TRUE(r.err.ends_with("` again goes on from where this stopped\n")) << c.what << ": " << r.err;
    EXPECT_EQ(store_test::read_text(part), held) << c.what;

    server.forget_requests();
    r = download({"english"});
    ASSERT_EQ(r.status, 0) << c.what << ": " << r.err;
    EXPECT_EQ(store_test::read_text(home.models() / kSvf), model_body) << c.what;
    EXPECT_EQ(server.requests().at(0).headers["range"], "bytes=200000-") << c.what;
    fs::remove(home.models() / kSvf);
    fs::remove(home.models() / (kSvf + ".sha256"));
  }
}

TEST_F(DownloadTest, APartLeftByAnEarlierRunIsResumed) {
  home.write(home.models() / (kSvf + ".part"), model_body.substr(0, 200000));
  server.serve(model_url, {.bytes = model_body});
  Ran r = download({"english"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(store_test::read_text(home.models() / kSvf), model_body);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].headers["range"], "bytes=200000-");
}

}  // namespace
