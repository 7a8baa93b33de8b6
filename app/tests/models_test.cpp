// The model commands as the page calls them: status of a data folder with
// files of catalog size, downloads against a loopback model server (failed
// digest, pause and resume, cancel, busy), deleting models in and out of use,
// and installing the command-line tool with stand-ins for ln and pkexec.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/commands/install_cli.h"
#include "app/jobs/jobs.h"
#include "app/recent/playback_cache.h"
#include "download_env.h"
#include "headless.h"
#include "library/bindings.h"
#include "loopback_server.h"
#include "store/catalog_override.h"
#include "store/download_state.h"
#include "store/settings.h"
#include "store/models_folder.h"
#include "store_fixture.h"
#include "bursts.h"
#include "svfgen.h"

using namespace sorvat::app;
using nlohmann::json;
using store_test::Scratch;
namespace fs = std::filesystem;

namespace {

// Catalog names of the two speech models; the download tests spell out their file names as these
// names plus ".svf" (SVF2, SVF3).
const char *const V2 = "parakeet-tdt-0.6b-v2";
const char *const V3 = "parakeet-tdt-0.6b-v3";

// A success gives an empty key; a failure's JSON is parsed and its "key" read, or "" when it has
// none, so tests compare problem keys as plain strings.
std::string problem_key(const CallResult &r) { return r.ok ? "" : json::parse(r.json).value("key", ""); }

// Each test gets its own HeadlessApp whose data folder is a fresh scratch folder holding an empty
// models subfolder.
struct ModelsApp : ::testing::Test {
  Scratch scratch{"app-models"};
  // Declared after `scratch` and in this order because each initializer uses the member before it:
  // data lies under the scratch folder and models under data.
  fs::path data = scratch.dir / "data", models = data / "models";
  HeadlessApp app;
  // The models folder exists before any command runs, so status sees an empty folder rather than a
  // missing one.
  ModelsApp() {
    app.data_dir = data;
    fs::create_directories(models);
  }
  // A failed status call is recorded as a non-fatal failure and its JSON is still parsed and
  // returned, so the test goes on and fails on its later checks.
  json status() {
    CallResult r = app.call("status");
    EXPECT_TRUE(r.ok) << r.json;
    return json::parse(r.json);
  }
  // Linear search of the "catalog" array by name; json null comes back when no entry has that
  // name.
  static json entry(const json &s, const std::string &name) {
    for (const json &e : s["catalog"])
      if (e["name"] == name) return e;
    return nullptr;
  }
  // An installed file of catalog size (sparse) whose sidecar names `digest`.
  void installed(const std::string &file, uint64_t size, const std::string &digest) {
    store_test::sparse_file(models / file, size);
    store_test::sidecar(models / file, digest);
  }
  // Waits for a "download" event with the step; its payload.
  json wait_download(const std::string &step, std::chrono::seconds limit = std::chrono::seconds(10)) {
    // Polls every 10 ms until the deadline, rescanning every recorded "download" event from the
    // first each time. An event from before the wait is found too, which is why tests clear events
    // before waiting a second time for the same step.
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      for (const RecordedEvent &e : app.events_named("download")) {
        json p = json::parse(e.payload);
        if (p["step"] == step) return p;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // On timeout the failure is recorded and null returned; the test goes on rather than stopping
    // here.
    ADD_FAILURE() << "no download event with step " << step;
    return nullptr;
  }
  // Waits until the slot's download thread has ended.
  void wait_stopped() {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      {
        // The slot's lock is held only while the record is read and is released before the sleep,
        // so the worker can update the record meanwhile. An empty slot counts as stopped.
        std::lock_guard guard(app.state().download.lock);
        auto &r = app.state().download.value;
        if (!r || !r->running.load()) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the download did not stop";
  }
};

// Dereferences the lookup without a check; the tests pass only V2 and V3, which the built-in
// catalog has.
const sorvat::store::CatalogModel &built_in(const char *id) { return *sorvat::store::catalog_model(id, sorvat::store::built_in_catalog()); }

// ---- status ----------------------------------------------------------------

#include "expected_empty_status.inc"

TEST_F(ModelsApp, StatusOfAnEmptyFolder) {
  // The empty-folder status is compared byte for byte with the included text, after its
  // "@BACKEND@" placeholder (9 characters, hence the 9) is replaced with the running backend's
  // name.
  CallResult r = app.call("status");
  ASSERT_TRUE(r.ok) << r.json;
  std::string expected = EXPECTED_EMPTY_STATUS;
  expected.replace(expected.find("@BACKEND@"), 9, sorvat::backend_name());
  EXPECT_EQ(r.json, expected);
}

TEST_F(ModelsApp, StatusShowsEachModelsStateOnDisk) {
  const auto &v2 = built_in(V2);
  const auto &v3 = built_in(V3);
  const auto &v2_file = v2.editions[0].model;
  const auto &v3_file = v3.editions[0].model;
  // v2 installed and current; v3 has 10 MB of a first download.
  installed(std::string(v2_file.file), v2_file.size, std::string(v2_file.sha256));
  // A .part file of 10,000,000 bytes beside no finished file: status reports it as "partial" while
  // "bytes" stays the catalog size.
  store_test::sparse_file(models / (std::string(v3_file.file) + ".part"), 10'000'000);
  json s = status();
  json e2 = entry(s, V2), e3 = entry(s, V3);
  EXPECT_EQ(e2["have"], true);
  EXPECT_EQ(e2["bytes"], v2_file.size);
  EXPECT_EQ(e2["partial"], 0);
  EXPECT_EQ(e2["faster"], nullptr);  // no Neural Engine here
  EXPECT_EQ(e2["update"], nullptr);
  EXPECT_EQ(e3["have"], false);
  EXPECT_EQ(e3["bytes"], v3_file.size);
  EXPECT_EQ(e3["partial"], 10'000'000);
  EXPECT_EQ(s["neural"], false);
  EXPECT_EQ(s["ready"], false);  // nothing chosen yet

  // A newer build of v2 is published: the installed file is outdated.
  store_test::sidecar(models / std::string(v2_file.file), std::string(64, '0'));
  e2 = entry(status(), V2);
  EXPECT_EQ(e2["have"], true);
  // With the sidecar digest no longer matching the catalog's, "update" carries the size of the
  // file to fetch, here the catalog size, while "have" stays true.
  EXPECT_EQ(e2["update"], v2_file.size);
  EXPECT_EQ(e2["partial"], 0);
}

TEST_F(ModelsApp, StatusForgetsAGoneModelFileAndKeepsOneItCannotExamine) {
  sorvat::store::Settings settings;
  settings.model_file = scratch.dir / "gone.svf";
  // write_settings gives back a false value on success, hence ASSERT_FALSE around each write.
  ASSERT_FALSE(sorvat::store::write_settings(data, settings));
  json s = status();
  EXPECT_EQ(s["model_file"], nullptr);
  // Status forgets a choice whose file is gone by writing the settings back, as rereading them
  // from disk shows.
  EXPECT_FALSE(sorvat::store::read_settings(data).model_file);

  // Under a file instead of a folder: ENOTDIR, gone as well.
  store_test::write_text(scratch.dir / "plain", "x");
  settings.model_file = scratch.dir / "plain" / "m.svf";
  ASSERT_FALSE(sorvat::store::write_settings(data, settings));
  EXPECT_EQ(status()["model_file"], nullptr);

  // A path too long to look at is not known to be gone: it stays chosen and
  // the status says no model can be loaded.
  settings.model_file = scratch.dir / std::string(300, 'a');
  ASSERT_FALSE(sorvat::store::write_settings(data, settings));
  s = status();
  EXPECT_EQ(s["model_file"], settings.model_file->string());
  EXPECT_EQ(s["ready"], false);
  EXPECT_TRUE(sorvat::store::read_settings(data).model_file);
}

TEST_F(ModelsApp, StatusOffersTheSpeakerModelWithWhatAPausedDownloadKept) {
  store_test::sparse_file(models / "nemotron-3-diarization.svf.part", 1234);
  std::string text = app.call("status").json;
  // "kept" is the size of the paused .part file (1234 bytes), and the diarizer object ends the
  // status text.
  EXPECT_TRUE(text.ends_with(R"("diarizer":{"name":"nemotron-3-diarization","license":"OpenMDW-1.1","bytes":100498048,"kept":1234,"have":false}})")) << text;
}

TEST_F(ModelsApp, ChoosingAModelThatIsNotThere) {
  // A catalog model that is not on disk is refused with its own key; a name outside the catalog
  // ("parakeet", a prefix of real names) is an unexpected problem whose detail says no such model.
  EXPECT_EQ(problem_key(app.call("choose_model", {{"name", V2}})), "choose.not_downloaded");
  CallResult r = app.call("choose_model", {{"name", "parakeet"}});
  EXPECT_EQ(problem_key(r), "problem.unexpected");
  EXPECT_NE(r.json.find("no such model"), std::string::npos);
}

// ---- loading -----------------------------------------------------------------

std::string file_bytes(const fs::path &p) {
  // The whole file in binary; an empty string if it cannot be opened.
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(ModelsApp, AVerifiedNewerBuildIsPutInPlaceBeforeLoading) {
  // The loaded file lives in the models folder under V2's file name; `next` is the same path plus
  // ".next", where a fetched newer build waits.
  fs::path file = models / (std::string(V2) + ".svf"), next = file.string() + ".next";
  // write_file gives an empty string on success.
  ASSERT_EQ(svfgen::write_file(svfgen::tiny_recognizer(1), file.string()), "");
  ASSERT_TRUE(app.call("open_model", {{"path", file.string()}}).ok);
  std::string old_name = model_name(app.state().speech_model.value->recognizer.model_ref());

  // A newer build, fetched and verified, waits beside the loaded file.
  ASSERT_EQ(svfgen::write_file(svfgen::burst_recognizer(), next.string()), "");
  std::string newer = file_bytes(next), digest = store_test::sha256_hex(newer);
  // The newer build's name comes from loading the .next file directly. The two builds must have
  // different names, or the later checks could not tell which one was loaded.
  std::string newer_name = model_name(std::get<sorvat::LoadedModel>(sorvat::model_load(next)).ref());
  ASSERT_NE(newer_name, old_name);
  store_test::sidecar(next, digest);
  // A catalog that publishes the newer bytes' digest and size under the loaded file's name, so the
  // waiting build counts as verified.
  store_test::TestCatalog test{{{file.filename().string(), {digest, newer.size()}}}};
  // The override is set only around the call and cleared at once, so later lookups in this test
  // use the built-in catalog again.
  sorvat::store::set_catalog_override(&test.catalog());
  CallResult r = app.call("open_model", {{"path", file.string()}});
  sorvat::store::set_catalog_override(nullptr);
  ASSERT_TRUE(r.ok) << r.json;

  // In place, with its digest, and loaded from there rather than reused.
  EXPECT_FALSE(fs::exists(next));
  EXPECT_EQ(file_bytes(file), newer);
  EXPECT_EQ(sorvat::store::read_sidecar(file), digest);
  ASSERT_TRUE(app.state().speech_model.value);
  auto &loaded = *app.state().speech_model.value;
  EXPECT_EQ(model_name(loaded.recognizer.model_ref()), newer_name);

  // A job finds the next build waiting as well: it says it is loading, and
  // transcribes with that build.
  ASSERT_EQ(svfgen::write_file(svfgen::tiny_recognizer(1), next.string()), "");
  std::string third = file_bytes(next), third_digest = store_test::sha256_hex(third);
  store_test::sidecar(next, third_digest);
  store_test::TestCatalog later{{{file.filename().string(), {third_digest, third.size()}}}};
  sorvat::store::Settings settings;
  settings.model_file = file;
  // Speaker labelling is off for this job.
  settings.prefs.speakers = false;
  ASSERT_FALSE(sorvat::store::write_settings(data, settings));
  // Three bursts of speech rendered into a WAV in the scratch folder, as the job's media.
  auto media = write_playback_wav(scratch.dir, "media", bursts::render(bursts::speech(3, 0.35, 0.35, 2)).samples);
  ASSERT_TRUE(std::holds_alternative<fs::path>(media));
  sorvat::store::set_catalog_override(&later.catalog());
  run_transcription_job(app, 9, std::get<fs::path>(media));
  sorvat::store::set_catalog_override(nullptr);
  std::vector<json> events;
  for (const RecordedEvent &e : app.events_named("job")) events.push_back(json::parse(e.payload));
  ASSERT_GE(events.size(), 3u);
  // Events[0] is whatever the job reports first; the second must be "loading" because a newer
  // build had to be put in place.
  EXPECT_EQ(events[1]["step"], "loading");
  EXPECT_EQ(events.back()["step"], "done") << events.back().dump();
  EXPECT_EQ(events.back()["model"], old_name);
  EXPECT_EQ(file_bytes(file), third);
}

// ---- downloads ---------------------------------------------------------------

std::string content(size_t n, char salt = 0) {
  std::string s(n, '\0');
  // Deterministic letters from the index and a salt. For salt 1, i=0 gives (0+0+1)%26=1, 'b'; i=1
  // gives (7+0+1)%26=8, 'i'. Different salts give different bodies and so different digests.
  for (size_t i = 0; i < n; i++) s[i] = char('a' + (i * 7 + i / 13 + size_t(salt)) % 26);
  return s;
}

// Each served file is 600,000 bytes, small enough to fetch quickly over loopback.
const uint64_t SIZE = 600000;
const char *const SVF2 = "parakeet-tdt-0.6b-v2.svf";
const char *const SVF3 = "parakeet-tdt-0.6b-v3.svf";
const char *const SPEAKER = "nemotron-3-diarization.svf";

// A catalog whose v2, v3 and speaker files are small and served locally.
struct Downloads : ModelsApp {
  store_test::DownloadEnv env;
  store_test::LoopbackServer server;
  // Salts 1, 2 and 3 match the digests in the catalog below; salt 9 is used elsewhere for a body
  // that fails its digest.
  std::string body2 = content(SIZE, 1), body3 = content(SIZE, 2), speaker = content(SIZE, 3);
  const sorvat::store::Catalog &catalog = [this] {
    // Built once per process in a static, from content() rather than from the members, so it
    // depends on no single fixture instance and the reference stays valid for every test.
    static store_test::TestCatalog test{{{SVF2, {store_test::sha256_hex(content(SIZE, 1)), SIZE}},
                                         {SVF3, {store_test::sha256_hex(content(SIZE, 2)), SIZE}},
                                         {SPEAKER, {store_test::sha256_hex(content(SIZE, 3)), SIZE}}}};
    return std::cref(test.catalog());
  }();

  Downloads() {
    sorvat::store::set_catalog_override(&catalog);
    // Downloads go to the loopback server, and their digests and sizes come from the small
    // catalog.
    env.set("SORVAT_MODEL_BASE", server.origin());
  }
  ~Downloads() override {
    // Workers hold the handle: none may outlive the test.
    {
      std::lock_guard guard(app.state().download.lock);
      // Any running worker is told to cancel, then awaited; the catalog override is cleared only
      // after the worker has stopped.
      if (app.state().download.value) app.state().download.value->cancel.store(true);
    }
    wait_stopped();
    sorvat::store::set_catalog_override(nullptr);
  }
  // Serves the file; `slow` holds each answer after its first block.
  void serve(const std::string &name, const std::string &bytes, const std::string &digest_of, bool slow = false) {
    // Unless `slow` is set, the server answers at once with the whole body.
    store_test::Served s{.bytes = bytes};
    if (slow) {
      s.hold_after = 1;
      s.hold_ms = 1000;
    }
    // The served path is the first 12 hex digits of the sha256 of `digest_of`, a slash and the
    // file name. Serving other bytes at the path of body2's digest, as the damaged-file test does,
    // gives a download whose content fails its digest.
    server.serve("/" + store_test::sha256_hex(digest_of).substr(0, 12) + "/" + name, s);
  }
};

TEST_F(Downloads, AFileThatFailsItsDigestIsReportedAndNotInstalled) {
  serve(SVF2, content(SIZE, 9), body2);
  // download_model answers "null" at once; the outcome arrives later as download events.
  EXPECT_EQ(app.call("download_model", {{"name", V2}}).json, "null");
  json failed = wait_download("failed");
  EXPECT_EQ(failed["problem"]["key"], "download.damaged");
  wait_stopped();
  EXPECT_FALSE(fs::exists(models / SVF2));
  EXPECT_EQ(entry(status(), V2)["have"], false);
}

TEST_F(Downloads, PausedThenResumedFromItsPartialFile) {
  // Served slowly, so the download is still running when the pause arrives.
  serve(SVF2, body2, body2, true);
  ASSERT_EQ(app.call("download_model", {{"name", V2}}).json, "null");
  // Wait until bytes arrived, then pause.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Waits up to 5 s for the .part file to hold at least one byte, so the pause has something to
  // keep.
  while (std::chrono::steady_clock::now() < end &&
         !(fs::exists(models / (std::string(SVF2) + ".part")) && fs::file_size(models / (std::string(SVF2) + ".part")) > 0))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(app.call("pause_download").json, "null");
  wait_download("paused");
  wait_stopped();
  EXPECT_GT(entry(status(), V2)["partial"].get<uint64_t>(), 0u);

  serve(SVF2, body2, body2);  // fast now
  // Requests and events are cleared so that the checks below see only the resumed download.
  server.forget_requests();
  app.clear_events();
  ASSERT_EQ(app.call("download_model", {{"name", V2}}).json, "null");
  wait_download("done");
  wait_stopped();
  EXPECT_EQ(store_test::read_text(models / SVF2), body2);
  auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  // The first request of the resumed download must carry a Range header; the message describes the
  // failure case.
  EXPECT_TRUE(requests[0].headers.count("range")) << "the resumed download starts over";
  EXPECT_EQ(entry(status(), V2)["have"], true);
  // Nothing left to fetch: no thread, no event.
  app.clear_events();
  EXPECT_EQ(app.call("download_model", {{"name", V2}}).json, "null");
  EXPECT_TRUE(app.events_named("download").empty());
}

TEST_F(Downloads, CancelledRunningDownloadLeavesNothingAndCanStartAgainAtOnce) {
  // The server holds the first answer for 4 s after its first byte, so a
  // command that waited for the cancelled worker would take seconds.
  store_test::Served held{.bytes = body2};
  held.hold_after = 1;
  held.hold_ms = 4000;
  // Served by hand, rather than through serve(), to hold the first answer for 4000 ms instead of
  // 1000 ms.
  server.serve("/" + store_test::sha256_hex(body2).substr(0, 12) + "/" + SVF2, held);
  ASSERT_EQ(app.call("download_model", {{"name", V2}}).json, "null");
  EXPECT_EQ(app.call("cancel_download").json, "null");
  // Started again before the cancelled worker has stopped: the command
  // answers at once and the new worker waits for the old one's files.
  auto before = std::chrono::steady_clock::now();
  serve(SVF2, body2, body2);
  ASSERT_EQ(app.call("download_model", {{"name", V2}}).json, "null");
  // 2500 ms is well below the 4 s hold, so the command cannot have waited for the cancelled
  // worker.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(2500));
  // Both outcomes arrive: the old worker's "cancelled" and the new one's "done".
  wait_download("cancelled");
  wait_download("done");
  wait_stopped();
  EXPECT_EQ(store_test::read_text(models / SVF2), body2);
  EXPECT_FALSE(fs::exists(models / (std::string(SVF2) + ".part")));
}

TEST_F(Downloads, AnotherDownloadWhileOneRunsIsBusy) {
  serve(SVF2, body2, body2, true);
  ASSERT_EQ(app.call("download_model", {{"name", V2}}).json, "null");
  // A different model and the speaker model are both refused while V2 runs, and the refusal names
  // the running download in args.name.
  for (auto [command, args] : {std::pair{"download_model", json{{"name", V3}}}, std::pair{"download_diarizer", json::object()}}) {
    CallResult r = app.call(command, args);
    EXPECT_EQ(problem_key(r), "download.busy") << command;
    EXPECT_EQ(json::parse(r.json)["args"]["name"], V2) << command;
  }
  // The same model again is no second download.
  EXPECT_EQ(app.call("download_model", {{"name", V2}}).json, "null");
  // A name outside the catalog fails even while another download is busy.
  EXPECT_EQ(app.call("download_model", {{"name", "parakeet"}}).ok, false);
}

TEST_F(Downloads, CancellingAPausedSpeakerModelDownloadRemovesWhatItKept) {
  serve(SPEAKER, speaker, speaker, true);
  ASSERT_EQ(app.call("download_diarizer").json, "null");
  fs::path part = models / (std::string(SPEAKER) + ".part");
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < end && !(fs::exists(part) && fs::file_size(part) > 0))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Paused first, so the cancel below finds no running thread and has to remove the kept .part
  // itself.
  app.call("pause_download");
  wait_download("paused");
  wait_stopped();
  ASSERT_TRUE(fs::exists(part));
  app.clear_events();
  EXPECT_EQ(app.call("cancel_download").json, "null");
  EXPECT_FALSE(fs::exists(part));
  auto events = app.events_named("download");
  // Exactly one event follows the cancel, and "kept" in status drops to 0.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(json::parse(events[0].payload)["step"], "cancelled");
  EXPECT_EQ(status()["diarizer"]["kept"], 0);
}

// ---- deleting models ---------------------------------------------------------

struct Deleting : ModelsApp {
  // Both models are installed at catalog size with matching digests, and the settings choose V2.
  const sorvat::store::CatalogFile &v2 = built_in(V2).editions[0].model;
  const sorvat::store::CatalogFile &v3 = built_in(V3).editions[0].model;
  Deleting() {
    installed(std::string(v2.file), v2.size, std::string(v2.sha256));
    installed(std::string(v3.file), v3.size, std::string(v3.sha256));
    sorvat::store::Settings settings;
    settings.model = V2;
    EXPECT_FALSE(sorvat::store::write_settings(data, settings));
  }
  CallResult remove(const std::string &name, bool part = false) {
    // With `part` true only the .part file goes and the finished file stays, as the speaker-model
    // test shows.
    return app.call("delete_model", {{"name", name}, {"part", part}});
  }
};

TEST_F(Deleting, TheModelOfTheRunningTranscriptionIsRefused) {
  // Naming the v2 file as the running job's model marks it in use; only that model is refused.
  app.state().job_model.value = (models / std::string(v2.file)).string();
  EXPECT_EQ(problem_key(remove(V2)), "manage.busy");
  EXPECT_TRUE(fs::exists(models / std::string(v2.file)));
  // The other model may go while the transcription runs.
  EXPECT_EQ(remove(V3).json, "null");
  EXPECT_FALSE(fs::exists(models / std::string(v3.file)));
}

TEST_F(Deleting, TheChosenLoadedModelIsUnloadedAndTheChoiceMoves) {
  // A loaded model is faked with just its path set to the v2 file.
  app.state().speech_model.value.emplace().path = (models / std::string(v2.file)).string();
  CallResult r = remove(V2);
  // Deleting the chosen model answers with the name of the model the choice moved to, as a JSON
  // string; deleting the last one answers null and status is no longer ready.
  EXPECT_EQ(r.json, "\"parakeet-tdt-0.6b-v3\"");
  EXPECT_FALSE(app.state().speech_model.value);
  EXPECT_FALSE(fs::exists(models / std::string(v2.file)));
  json s = status();
  EXPECT_EQ(s["model"], V3);
  EXPECT_EQ(entry(s, V2)["have"], false);
  EXPECT_EQ(remove(V3).json, "null");
  EXPECT_EQ(status()["ready"], false);
}

TEST_F(Deleting, AModelBeingLoadedIsNotDeletedUnderTheLoad) {
  // A preload holds the speech model's slot while no transcription runs.
  std::mutex m;
  std::condition_variable cv;
  bool held = false, release = false;
  // The loader takes the speech model slot's lock and keeps it until `release` is set. The flags
  // under `m` make sure the delete below runs only while the lock is held.
  std::thread loader([&] {
    std::lock_guard slot(app.state().speech_model.lock);
    std::unique_lock l(m);
    held = true;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
  });
  {
    std::unique_lock l(m);
    cv.wait(l, [&] { return held; });
  }
  // delete_model must refuse at once: the loader lets go of the slot only after this call returns,
  // so a delete that waited for the lock would never return.
  EXPECT_EQ(problem_key(remove(V2)), "manage.busy");
  EXPECT_TRUE(fs::exists(models / std::string(v2.file)));
  {
    std::lock_guard l(m);
    release = true;
  }
  cv.notify_all();
  loader.join();
  // Once the slot is free the delete goes through and the choice moves to V3.
  EXPECT_EQ(remove(V2).json, "\"parakeet-tdt-0.6b-v3\"");
}

TEST_F(Deleting, SpeakerModelAndNamesOutsideTheCatalog) {
  store_test::sparse_file(models / "nemotron-3-diarization.svf", 100);
  store_test::sparse_file(models / "nemotron-3-diarization.svf.part", 100);
  // The speaker model is deleted by its name even though no speech-model entry has it.
  EXPECT_EQ(remove("nemotron-3-diarization", true).json, "null");
  EXPECT_FALSE(fs::exists(models / "nemotron-3-diarization.svf.part"));
  EXPECT_TRUE(fs::exists(models / "nemotron-3-diarization.svf"));
  EXPECT_EQ(remove("nemotron-3-diarization").json, "null");
  EXPECT_FALSE(fs::exists(models / "nemotron-3-diarization.svf"));
  CallResult r = remove("parakeet");
  EXPECT_EQ(problem_key(r), "problem.unexpected");
  EXPECT_NE(r.json.find("no such model"), std::string::npos);
}

// ---- installing the command-line tool ----------------------------------------

struct InstallCli : ::testing::Test {
  // The tool is a one-line script in a fake bundle; install places its link in `links`, and the
  // checks read the link back.
  Scratch scratch{"install-cli"};
  fs::path bin = scratch.dir / "fakebin", bundle = scratch.dir / "bundle", links = scratch.dir / "links";
  fs::path tool = bundle / "sorvat-cli", log = scratch.dir / "log";
  store_test::DownloadEnv env;  // restores PATH
  HeadlessApp app;

  InstallCli() {
    fs::create_directories(bin);
    fs::create_directories(bundle);
    store_test::write_text(tool, "#!/bin/sh\n");
    // The tool is expected beside the given executable, as sorvat-cli in the same bundle folder.
    set_cli_install_places_for_tests(CliInstallPlaces{.executable = bundle / "sorvat", .link_folder = links});
    env.set("PATH", bin.string());
  }
  // Puts back the real install places so later tests are not affected.
  ~InstallCli() override { set_cli_install_places_for_tests(std::nullopt); }
  // A stand-in program: logs its name and arguments, then runs `body`.
  void program(const std::string &name, const std::string &body) {
    store_test::write_text(bin / name, "#!/bin/sh\necho " + name + " \"$@\" >> '" + log.string() + "'\n" + body + "\n");
    // Owner read, write and execute, so the script can be run through PATH.
    fs::permissions(bin / name, fs::perms::owner_all);
  }
  std::string install() {
    CallResult r = app.call("install_cli");
    // Failures get a "problem " prefix so one string compares against either outcome.
    return r.ok ? r.json : "problem " + r.json;
  }
};

TEST_F(InstallCli, EachOutcome) {
  const std::string ln_works = "exec /bin/ln \"$@\"";
  const std::string ln_refused = "echo 'ln: Permission denied' >&2; exit 1";
  struct Case {
    const char *what;
    std::string ln, pkexec;  // empty pkexec: none on PATH
    std::string answer;
  } cases[] = {
      {"ln alone", ln_works, "exit 99", "\"Installed sorvat-cli in /usr/local/bin\""},
      {"through the prompt", ln_refused, "shift; exec /bin/ln \"$@\"", "\"Installed sorvat-cli in /usr/local/bin\""},
      {"prompt dismissed", ln_refused, "exit 126", "\"\""},
      {"not authorised", ln_refused, "echo '  Not authorized  ' >&2; exit 127",
       R"(problem {"key":"cli.failed","args":{},"detail":"Not authorized"})"},
      {"no pkexec", ln_refused, "", R"(problem {"key":"cli.failed","args":{},"detail":"No such file or directory"})"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(links);
    fs::remove(bin / "pkexec");
    program("ln", c.ln);
    if (!c.pkexec.empty()) program("pkexec", c.pkexec);
    EXPECT_EQ(install(), c.answer);
    if (c.answer.find("Installed") != std::string::npos) EXPECT_EQ(fs::read_symlink(links / "sorvat-cli"), tool);
  }
}

TEST_F(InstallCli, AlreadyInstalledRunsNothingAndALinkElsewhereIsReplaced) {
  program("ln", "exec /bin/ln \"$@\"");
  fs::create_directories(links);
  // A link that points elsewhere is replaced by one to the bundle's tool.
  fs::create_symlink(scratch.dir / "old-copy" / "sorvat-cli", links / "sorvat-cli");
  EXPECT_EQ(install(), "\"Installed sorvat-cli in /usr/local/bin\"");
  EXPECT_EQ(fs::read_symlink(links / "sorvat-cli"), tool);
  fs::remove(log);
  EXPECT_EQ(install(), "\"sorvat-cli is installed already\"");
  EXPECT_FALSE(fs::exists(log));
}

TEST_F(InstallCli, AnApplicationWithoutTheTool) {
  fs::remove(tool);
  program("ln", "exit 0");
  // A bundle without the tool fails with cli.missing and the tool's path as detail, before any
  // program runs or the link folder is made.
  EXPECT_EQ(install(), R"(problem {"key":"cli.missing","args":{},"detail":")" + tool.string() + "\"}");
  EXPECT_FALSE(fs::exists(links));
  EXPECT_FALSE(fs::exists(log));
}

}  // namespace
