// The download workers against a server on 127.0.0.1: whole models fetched,
// verified and put in place; retries with their waits on a clock that does
// not wait; pause, resume and cancel; damaged files; files already there;
// and two downloads kept out of one ".part" file.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "download_env.h"
#include "download_fakes.h"
#include "hostile_servers.h"
#include "loopback_server.h"
#include "store/download_worker.h"
#include "store/editions.h"
#include "store/paths.h"
#include "store/settings.h"
#include "store_fixture.h"

using namespace store_test;

namespace {

std::string content(size_t n, char salt = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = char('a' + (i * 7 + i / 13 + size_t(salt)) % 26);
  return s;
}

const char *const SVF = "parakeet-tdt-0.6b-v2.svf";
const uint64_t SIZE = 600000;  // a few blocks

struct WorkerTest : ::testing::Test {
  DownloadEnv env;
  Scratch scratch{"worker"};
  fs::path data = scratch.dir, folder = scratch.dir / "models";
  LoopbackServer server;
  std::string body = content(SIZE);
  // Lives for the whole process: the preload thread a worker starts may read
  // the model after the test has ended.
  const CatalogModel &model = [] {
    static TestCatalog catalog{{{SVF, {sha256_hex(content(SIZE)), SIZE}}}};
    return std::cref(catalog.model(0));
  }();
  const HostPlatform host = linux_host();
  std::string path = "/" + sha256_hex(body).substr(0, 12) + "/" + SVF;
  FakeClock clock;
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>(data);

  WorkerTest() {
    env.set("SORVAT_MODEL_BASE", server.origin());
    fs::create_directories(folder);
  }
  fs::path at(const std::string &name) const { return folder / name; }

  // Runs the model worker to its end on this thread.
  std::shared_ptr<DownloadShared> run_model(bool first_download = true) {
    auto shared = download_progress_for(folder, model, host);
    if (!shared) return nullptr;
    shared->running = true;
    download_model_worker(folder, shared, model, first_download, app, host, &clock);
    return shared;
  }
  std::vector<std::string> steps() {
    std::vector<std::string> out;
    for (auto &e : app->events())
      if (out.empty() || out.back() != e.step) out.push_back(e.step);
    return out;
  }
};

TEST_F(WorkerTest, AModelIsFetchedVerifiedPutInPlaceChosenAndPreloaded) {
  server.serve(path, {.bytes = body});
  auto shared = run_model();
  ASSERT_TRUE(shared);
  EXPECT_FALSE(shared->running);
  EXPECT_EQ(read_text(at(SVF)), body);
  EXPECT_EQ(read_text(at(std::string(SVF) + ".sha256")), sha256_hex(body) + "\n");
  EXPECT_FALSE(fs::exists(at(std::string(SVF) + ".part")));
  EXPECT_EQ(steps(), (std::vector<std::string>{"downloading", "checking", "done"}));
  auto last = app->events().back();
  EXPECT_EQ(last.got, SIZE);
  EXPECT_EQ(last.total, SIZE);
  EXPECT_EQ(last.name, "parakeet-tdt-0.6b-v2");
  EXPECT_EQ(last.host, "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(read_settings(data).model, std::optional<std::string>("parakeet-tdt-0.6b-v2"));
  EXPECT_EQ(app->wait_ready(), "parakeet-tdt-0.6b-v2");
  EXPECT_FALSE(download_progress_for(folder, model, host)) << "nothing is left to fetch";
}

TEST_F(WorkerTest, RetriesWaitLongerUntilProgressOrAResumeAndStopAtThirtySeconds) {
  // 503 twice, a body cut short (bytes arrive), 503 four times with a resume
  // at the start of the 16 s wait, then the rest of the file.
  const fs::path part = at(std::string(SVF) + ".part");
  for (int i = 0; i < 2; i++) server.reply_once(path, {.status = 503});
  server.reply_once(path, {.status = 200, .body = body.substr(0, 1000), .announce = body.size()});
  for (int i = 0; i < 4; i++) server.reply_once(path, {.status = 503});
  server.serve(path, {.bytes = body});
  auto shared = download_progress_for(folder, model, host);
  int failures = 0;
  std::vector<double> failed_at, tried_at;
  app->on_event = [&](const DownloadProgress &p) {
    if (p.step == "failed" && p.retry && !p.trying) {
      failed_at.push_back(clock.seconds());
      if (failures < 2) {
        EXPECT_FALSE(fs::exists(part)) << "an empty .part is removed before the wait";
      }
      if (++failures == 6) shared->resume = true;
    }
    if (p.step == "failed" && p.trying) tried_at.push_back(clock.seconds());
  };
  shared->running = true;
  download_model_worker(folder, shared, model, true, app, host, &clock);

  ASSERT_EQ(failed_at.size(), 7u);
  ASSERT_EQ(tried_at.size(), 7u);
  std::vector<double> waits;
  for (size_t i = 0; i < 7; i++) waits.push_back(tried_at[i] - failed_at[i]);
  EXPECT_EQ(waits, (std::vector<double>{2, 4, 2, 4, 8, 0, 30}));
  EXPECT_EQ(read_text(at(SVF)), body);
  EXPECT_EQ(app->events().back().step, "done");
  EXPECT_EQ(server.requests().back().headers["range"], "bytes=1000-") << "the bytes of the cut attempt are kept";
  for (auto &e : app->events()) {
    if (e.step != "failed") continue;
    ASSERT_TRUE(e.problem);
    EXPECT_TRUE(e.problem->key == "download.not_answering" || e.problem->key == "download.connection_lost")
        << e.problem->key;
  }
}

TEST_F(WorkerTest, AnswersThatLeaveTheFileNoLongerAreFailuresInARowWithGrowingWaits) {
  // Bytes arrive on every attempt, but the file never grows past what it
  // held before (or only by a stalled trickle): the count goes on and the
  // waits grow. The test pauses the worker at the fifth failure, as the
  // command-line tool does.
  ShortStallWindow window{std::chrono::milliseconds(kHostileStallWindowMs)};
  const fs::path part = at(std::string(SVF) + ".part");
  for (const Hostile &h : hostile_servers(body)) {
    fs::remove(part);
    server.forget_requests();
    server.serve(path, h.how);
    auto shared = download_progress_for(folder, model, host);
    std::vector<uint32_t> counts;
    std::vector<double> failed_at, tried_at;
    app->on_event = [&](const DownloadProgress &p) {
      if (p.step == "failed" && p.trying) tried_at.push_back(clock.seconds());
      if (p.step != "failed" || !p.retry || p.trying) return;
      failed_at.push_back(clock.seconds());
      counts.push_back(shared->failures_in_a_row.load());
      if (counts.back() >= 5 || counts.size() >= 8) shared->pause = true;
    };
    shared->running = true;
    download_model_worker(folder, shared, model, true, app, host, &clock);
    EXPECT_EQ(counts, (std::vector<uint32_t>{1, 2, 3, 4, 5})) << h.what;
    EXPECT_EQ(download_snapshot(*shared).step, "paused") << h.what;
    EXPECT_EQ(server.requests().size(), 5u) << h.what;
    std::vector<double> waits;
    for (size_t i = 0; i < tried_at.size(); i++) waits.push_back(tried_at[i] - failed_at[i]);
    EXPECT_EQ(waits, (std::vector<double>{2, 4, 8, 16})) << h.what;
  }
  app->on_event = nullptr;
}

TEST_F(WorkerTest, AServerThatMislabelsItsRangesEndsWithinTheGiveUpCount) {
  // The first answer breaks off at 100,000 bytes; every resume then gets the
  // asked tail labelled as the file's start. Written at 0 its bytes would be
  // wrong, and the file's length would swing between the two sizes for ever,
  // each swing up looking like progress.
  const fs::path part = at(std::string(SVF) + ".part");
  server.reply_once(path, {.status = 200, .body = body.substr(0, 100000), .announce = body.size()});
  server.serve(path, {.bytes = body, .label_from_start = true});
  auto shared = download_progress_for(folder, model, host);
  std::vector<uint32_t> counts;
  app->on_event = [&](const DownloadProgress &p) {
    if (p.step != "failed" || !p.retry || p.trying) return;
    counts.push_back(shared->failures_in_a_row.load());
    if (counts.back() >= 5 || counts.size() >= 12) shared->pause = true;
  };
  shared->running = true;
  download_model_worker(folder, shared, model, true, app, host, &clock);
  app->on_event = nullptr;
  EXPECT_EQ(counts, (std::vector<uint32_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(server.requests().size(), 5u);
  EXPECT_EQ(read_text(part), body.substr(0, 100000)) << "the file keeps only the bytes that are right";
  auto last = download_snapshot(*shared);
  EXPECT_EQ(last.step, "paused");
  ASSERT_TRUE(last.problem);
  EXPECT_EQ(last.problem->key, "download.connection_lost");
  EXPECT_NE(last.problem->detail.find("Content-Range: bytes 0-499999/600000"), std::string::npos)
      << last.problem->detail;
}

TEST_F(WorkerTest, PauseKeepsThePartFileAndTheNextStartResumesIt) {
  const fs::path part = at(std::string(SVF) + ".part");
  server.serve(path, {.bytes = body, .hold_after = 300000, .hold_ms = 300});
  auto first = download_progress_for(folder, model, host);
  app->on_event = [&](const DownloadProgress &p) {
    if (p.step == "downloading" && p.got > 0) first->pause = true;
  };
  first->running = true;
  download_model_worker(folder, first, model, true, app, host, &clock);
  EXPECT_EQ(download_snapshot(*first).step, "paused");
  EXPECT_EQ(download_snapshot(*first).speed, 0);
  const uint64_t kept = fs::file_size(part);
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, SIZE);

  app->on_event = nullptr;
  auto second = download_progress_for(folder, model, host);
  EXPECT_EQ(download_snapshot(*second).got, kept);
  second->running = true;
  download_model_worker(folder, second, model, true, app, host, &clock);
  EXPECT_EQ(download_snapshot(*second).step, "done");
  EXPECT_EQ(server.requests().back().headers["range"], "bytes=" + std::to_string(kept) + "-");
  EXPECT_EQ(read_text(at(SVF)), body);
}

TEST_F(WorkerTest, CancelRemovesThePartFileDuringATransferOrARetryWait) {
  const fs::path part = at(std::string(SVF) + ".part");
  server.serve(path, {.bytes = body, .hold_after = 300000, .hold_ms = 300});
  auto during = download_progress_for(folder, model, host);
  app->on_event = [&](const DownloadProgress &p) {
    if (p.step == "downloading" && p.got > 0) during->cancel = true;
  };
  during->running = true;
  download_model_worker(folder, during, model, true, app, host, &clock);
  EXPECT_EQ(download_snapshot(*during).step, "cancelled");
  EXPECT_FALSE(fs::exists(part));

  write_text(part, body.substr(0, 5000));
  server.reply(path, {.status = 500});
  auto waiting = download_progress_for(folder, model, host);
  app->on_event = [&](const DownloadProgress &p) {
    if (p.step == "failed") waiting->cancel = true;
  };
  waiting->running = true;
  download_model_worker(folder, waiting, model, true, app, host, &clock);
  EXPECT_EQ(download_snapshot(*waiting).step, "cancelled");
  EXPECT_EQ(app->events().back().step, "cancelled");
  EXPECT_FALSE(fs::exists(part));
  EXPECT_FALSE(waiting->running);
}

TEST_F(WorkerTest, ADamagedFileFailsWithBothDigestsAndIsFetchedAfreshNextTime) {
  const std::string wrong = content(SIZE, 3);
  server.serve(path, {.bytes = wrong});
  auto shared = run_model();
  DownloadProgress last = download_snapshot(*shared);
  EXPECT_EQ(last.step, "failed");
  EXPECT_FALSE(last.retry);
  ASSERT_TRUE(last.problem);
  EXPECT_EQ(last.problem->key, "download.damaged");
  EXPECT_EQ(last.problem->detail, "SHA-256 " + sha256_hex(wrong) + "\n\nexpected " + sha256_hex(body));
  EXPECT_FALSE(fs::exists(at(std::string(SVF) + ".part")));
  EXPECT_FALSE(fs::exists(at(SVF)));
  EXPECT_EQ(app->wait_ready(std::chrono::milliseconds(200)), "") << "no preload after a failure";
}

TEST_F(WorkerTest, APartFileLongerThanTheFileIsFetchedFromTheStart) {
  write_text(at(std::string(SVF) + ".part"), body + "extra");
  server.serve(path, {.bytes = body});
  run_model();
  EXPECT_EQ(read_text(at(SVF)), body);
  EXPECT_EQ(server.requests().at(0).headers.count("range"), 0u);
}

TEST_F(WorkerTest, AFileAtItsSizeCountsAsDoneOnlyWhenItsDigestMatches) {
  // The command-line tool's one-file download over a target already there:
  // right bytes without a sidecar are hashed and kept; wrong bytes of the
  // right length are fetched again.
  server.serve(path, {.bytes = body});
  DownloadItem item = download_item(folder, model.id, model.editions[0].model);
  for (bool right : {true, false}) {
    server.forget_requests();
    fs::remove(sidecar_path(item.target));
    write_text(item.target, right ? body : content(SIZE, 5));
    auto shared = new_download_shared(item);
    auto channel = std::make_shared<OneShot<fs::path>>();
    shared->running = true;
    download_file_console(item, shared, nullptr, channel, &clock);
    EXPECT_EQ(channel->take(), std::optional<fs::path>(item.target)) << right;
    EXPECT_EQ(read_text(item.target), body) << right;
    EXPECT_EQ(read_text(sidecar_path(item.target)), sha256_hex(body) + "\n") << right;
    EXPECT_EQ(server.requests().size(), right ? 0u : 1u) << right;
  }
}

TEST_F(WorkerTest, TheConsoleWorkerHandsOverThePathBeforeItEnds) {
  server.serve(path, {.bytes = body});
  auto shared = download_progress_for(folder, model, host);
  auto channel = std::make_shared<OneShot<fs::path>>();
  start_download_thread(*shared, [=, this] {
    download_model_console(folder, shared, model, channel, [](const Problem &p) { return p.key; }, host, &clock);
  });
  for (int i = 0; i < 200 && shared->running.load(std::memory_order_acquire); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_FALSE(shared->running);
  EXPECT_EQ(channel->take(), std::optional<fs::path>(at(SVF)));
}

TEST_F(WorkerTest, TheSpeakerModelIsFetchedWhateverIsOnDisk) {
  const std::string speaker = content(4000, 9);
  TestCatalog c{{{"nemotron-3-diarization.svf", {sha256_hex(speaker), 4000}}}};
  DownloadItem item = speaker_download_item(folder, c.catalog().speaker);
  server.serve("/" + sha256_hex(speaker).substr(0, 12) + "/nemotron-3-diarization.svf", {.bytes = speaker});
  write_text(item.target, speaker);  // not looked for
  auto shared = new_download_shared(item);
  shared->running = true;
  download_speaker_model(item, shared, app, &clock);
  EXPECT_EQ(download_snapshot(*shared).step, "done");
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(read_text(item.target), speaker);
}

TEST_F(WorkerTest, ARestartRightAfterACancelWaitsForTheCancelledWorker) {
  server.serve(path, {.bytes = body, .hold_after = 300000, .hold_ms = 300});
  auto first = download_progress_for(folder, model, host);
  std::shared_ptr<DownloadShared> second;
  auto other_app = std::make_shared<FakeApp>(data);
  std::thread restarted;
  app->on_event = [&](const DownloadProgress &p) {
    if (p.step != "downloading" || p.got == 0 || second) return;
    first->cancel = true;
    second = download_progress_for(folder, model, host);
    second->running = true;
    restarted = std::thread([&] { download_model_worker(folder, second, model, true, other_app, host, &clock); });
  };
  first->running = true;
  download_model_worker(folder, first, model, true, app, host, &clock);
  restarted.join();
  EXPECT_EQ(download_snapshot(*first).step, "cancelled");
  EXPECT_EQ(download_snapshot(*second).step, "done");
  EXPECT_EQ(read_text(at(SVF)), body);
}

TEST_F(WorkerTest, APartFileLockedByAnotherProcessIsLeftAloneUntilItIsFree) {
  const fs::path part = at(std::string(SVF) + ".part");
  write_text(part, body.substr(0, 1000));
  int held = ::open(part.c_str(), O_RDWR);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  server.serve(path, {.bytes = body});
  auto shared = download_progress_for(folder, model, host);
  start_download_thread(*shared, [=, this] { download_model_worker(folder, shared, model, true, app, host, &clock); });
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_TRUE(server.requests().empty()) << "nothing is fetched while another process writes the file";
  ::close(held);
  for (int i = 0; i < 200 && shared->running.load(std::memory_order_acquire); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(download_snapshot(*shared).step, "done");
  EXPECT_EQ(server.requests().at(0).headers["range"], "bytes=1000-");
  EXPECT_EQ(read_text(at(SVF)), body);
}

}  // namespace
