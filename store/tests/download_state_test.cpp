// The shared record: its start from the files on disk, its JSON and console
// forms, and the reporter's pace and speed.
#include <gtest/gtest.h>

#include <cmath>

#include "download_env.h"
#include "download_fakes.h"
#include "store/download_reporter.h"
#include "store/download_state.h"
#include "store/models_folder.h"
#include "store_fixture.h"

using namespace store_test;

namespace {

TEST(DownloadState, ARecordStartsFromTheFilesAlreadyOnDisk) {
  DownloadEnv env;
  Scratch s{"state"};
  // On macOS 15 the Core ML edition is fetched: its slim file and encoder.
  TestCatalog c{{{"parakeet-tdt-0.6b-v2-slim.svf", {std::string(64, 'a'), 3000}},
                 {"parakeet-tdt-0.6b-v2-encoder.mlmodelc.aar", {std::string(64, 'b'), 2000}}}};
  const CatalogModel &m = c.model(0);
  const HostPlatform mac = macos(15, 0);
  sparse_file(s.dir / "parakeet-tdt-0.6b-v2-slim.svf.next", 3000);
  sidecar(s.dir / "parakeet-tdt-0.6b-v2-slim.svf.next", "x");
  sparse_file(s.dir / "parakeet-tdt-0.6b-v2-slim.svf", 3000);
  sidecar(s.dir / "parakeet-tdt-0.6b-v2-slim.svf", "old");
  sparse_file(s.dir / "parakeet-tdt-0.6b-v2-encoder.mlmodelc.aar.part", 1000);
  auto items = download_items(s.dir, m, mac);
  ASSERT_EQ(items.size(), 2u);
  auto shared = download_progress_for(s.dir, m, mac);
  ASSERT_TRUE(shared);
  DownloadProgress p = download_snapshot(*shared);
  EXPECT_EQ(p.total, 5000u);
  EXPECT_EQ(p.got, 3000u + 1000u);
  EXPECT_EQ(p.step, "downloading");
  EXPECT_EQ(p.name, "parakeet-tdt-0.6b-v2");
  EXPECT_EQ(downloading_name(*shared), "parakeet-tdt-0.6b-v2");

  sparse_file(items[1].part, 9999);  // longer than the file: capped
  EXPECT_EQ(download_snapshot(*new_download_shared(items[1])).got, 2000u);
}

TEST(DownloadState, JsonAndConsoleForms) {
  DownloadProgress p{.name = "m\"1", .step = "downloading", .got = 624480196, .total = 647552644, .speed = 1.5,
                     .host = "h:1", .problem = std::nullopt, .retry = false, .trying = true};
  EXPECT_EQ(download_progress_json(p),
            "{\"name\":\"m\\\"1\",\"step\":\"downloading\",\"got\":624480196,\"total\":647552644,\"speed\":1.5,"
            "\"host\":\"h:1\",\"problem\":null,\"retry\":false,\"trying\":true}");
  auto text = [](const Problem &pr) { return "text of " + pr.key + " (" + pr.detail + ")"; };
  EXPECT_EQ(download_console_text(p, text), "\rdownloading 624 of 647 MB   ");

  p.speed = NAN;
  p.step = "failed";
  p.retry = true;
  p.problem = Problem{.key = "download.cant_reach", .args = {{"z", "1"}, {"host", "h"}}, .detail = "x\ny"};
  EXPECT_EQ(download_progress_json(p),
            "{\"name\":\"m\\\"1\",\"step\":\"failed\",\"got\":624480196,\"total\":647552644,\"speed\":null,"
            "\"host\":\"h:1\",\"problem\":{\"key\":\"download.cant_reach\",\"args\":{\"host\":\"h\",\"z\":\"1\"},"
            "\"detail\":\"x\\ny\"},\"retry\":true,\"trying\":true}");
  EXPECT_EQ(download_console_text(p, text), "\ntext of download.cant_reach (x\ny) (trying again)\n");
  p.retry = false;
  p.problem.reset();
  EXPECT_EQ(download_console_text(p, text), "\n\n");
}

TEST(DownloadState, TheReporterPacesReportsAndSmoothsTheSpeed) {
  DownloadShared shared;
  shared.finished_bytes = 1000;
  FakeClock clock;
  std::vector<DownloadProgress> seen;
  ProgressReporter reporter(shared, [&](const DownloadProgress &p) { seen.push_back(p); }, clock);
  {
    std::lock_guard lock(shared.lock);
    shared.progress.step = "failed";
    shared.progress.retry = shared.progress.trying = true;
  }
  reporter.start_attempt(1000);
  reporter(100, false);  // the first block is reported at once
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].step, "downloading");
  EXPECT_EQ(seen[0].got, 1100u);
  EXPECT_FALSE(seen[0].retry || seen[0].trying);
  clock.advance(std::chrono::milliseconds(50));
  reporter(200, false);
  EXPECT_EQ(seen.size(), 1u) << "held back: 50 ms since the last";
  reporter(200, true);
  EXPECT_EQ(seen.size(), 2u) << "checking is never held back";
  EXPECT_EQ(seen[1].step, "checking");
  clock.advance(std::chrono::milliseconds(950));  // one second after the attempt began
  reporter(2000, false);
  EXPECT_DOUBLE_EQ(download_snapshot(shared).speed, 2000.0);
  clock.advance(std::chrono::milliseconds(1000));
  reporter(3000, false);
  EXPECT_DOUBLE_EQ(download_snapshot(shared).speed, 0.7 * 2000 + 0.3 * 1000);
  EXPECT_EQ(seen.size(), 4u);
}

}  // namespace

namespace {

// Every key a download failure carries is in the message catalog, with the
// placeholders its arguments fill.
TEST(DownloadState, FailureKeysAreInTheMessageCatalog) {
  const std::string catalog = read_text(SORVAT_MESSAGE_CATALOG);
  ASSERT_FALSE(catalog.empty());
  struct Key {
    const char *key;
    bool host;
  } keys[] = {{"download.cant_reach", true},      {"download.not_answering", true}, {"download.too_much", true},
              {"download.not_found", false},      {"download.connection_lost", false},
              {"download.damaged", false},        {"download.cant_check", false},
              {"download.disk_full", false},      {"download.cant_save", false}};
  for (const Key &k : keys) {
    size_t at = catalog.find("\"" + std::string(k.key) + "\":");
    ASSERT_NE(at, std::string::npos) << k.key;
    std::string line = catalog.substr(at, catalog.find('\n', at) - at);
    EXPECT_EQ(line.find("{host}") != std::string::npos, k.host) << line;
  }
}

}  // namespace
