// The transcription job over generated recordings and the designed tiny
// models: the events the page sees, stop and quiet, the stored transcript.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "app/jobs/jobs.h"
#include "app/records/page_path.h"
#include "app/recent/playback_cache.h"
#include "app/recent/recent.h"
#include "bursts.h"
#include "headless.h"
#include "store/catalog.h"
#include "store/settings.h"
#include "svfgen_diar.h"

namespace sorvat::app {
namespace {

using nlohmann::json;

struct JobFixture : ::testing::Test {
  fs::path root = fs::temp_directory_path() / ("sorvat-job-" + std::to_string(getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  HeadlessApp app;
  fs::path media;

  void SetUp() override {
    fs::remove_all(root);
    fs::create_directories(root);
    app.data_dir = root / "data";
    app.cache_dir = root / "cache" / "audio";
    fs::path model = root / "bursts.svf";
    ASSERT_EQ(svfgen::write_file(svfgen::burst_recognizer(), model.string()), "");
    store::Settings settings;
    settings.model_file = model;
    settings.prefs.speakers = false;
    fs::create_directories(root / "data");
    ASSERT_FALSE(store::write_settings(root / "data", settings));
  }
  void TearDown() override { fs::remove_all(root); }

  void recording(const std::vector<float> &samples) {
    auto wav = write_playback_wav(root, "media", samples);
    ASSERT_TRUE(std::holds_alternative<fs::path>(wav));
    media = std::get<fs::path>(wav);
  }

  std::vector<json> job_events() {
    std::vector<json> out;
    for (auto &e : app.events_named("job")) out.push_back(json::parse(e.payload));
    return out;
  }
  std::vector<std::string> steps() {
    std::vector<std::string> out;
    for (auto &e : job_events()) out.push_back(e["step"]);
    return out;
  }
};

std::string all_text(const std::vector<json> &events) {
  std::string text;
  for (auto &e : events)
    for (auto &s : e["segments"]) text += s["text"].get<std::string>() + " ";
  return text;
}

TEST_F(JobFixture, EventsOfAFinishedJobAndTheStoredTranscript) {
  bursts::Take take = bursts::render(bursts::speech(24, 0.35, 0.35, 3));
  recording(take.samples);
  run_transcription_job(app, 7, media);
  auto events = job_events();
  auto s = steps();
  ASSERT_GE(s.size(), 5u);
  EXPECT_EQ(s[0], "reading");
  EXPECT_EQ(s[1], "loading");
  EXPECT_EQ(s[2], "transcribing");
  EXPECT_EQ(s.back(), "done");
  for (auto &e : events) EXPECT_EQ(e["id"], 7);
  EXPECT_EQ(std::count(s.begin(), s.end(), "done"), 1);
  EXPECT_EQ(events[1]["peaks"].size(), 2400u);
  EXPECT_TRUE(events[1]["audio"].is_string());
  EXPECT_TRUE(events[2]["peaks"].empty());
  EXPECT_TRUE(events[0]["eta"] == -1.0);
  // Every word reaches the page, in order, during the run.
  std::string text = all_text(events);
  size_t at = 0;
  for (int w : take.words) {
    at = text.find(bursts::word(w), at);
    ASSERT_NE(at, std::string::npos) << bursts::word(w);
  }
  const json &done = events.back();
  EXPECT_EQ(done["done"], 1.0);
  ASSERT_TRUE(done["recent"].is_string());
  EXPECT_TRUE(done["problem"].is_null());
  EXPECT_TRUE(done["peaks"].empty());
  auto stored = open_transcript(root / "data", done["recent"].get<std::string>());
  ASSERT_TRUE(std::holds_alternative<Transcript>(stored));
  const Transcript &t = std::get<Transcript>(stored);
  EXPECT_EQ(t.path, media.string());
  EXPECT_EQ(t.name, "media.wav");
  EXPECT_EQ(t.peaks.size(), 2400u);
  EXPECT_FALSE(t.segments.empty());
  EXPECT_TRUE(fs::exists(root / "cache" / "audio" / (t.id + ".wav")));
  EXPECT_EQ(read_index(root / "data").size(), 1u);

  // The same model again: no loading step.
  app.clear_events();
  run_transcription_job(app, 8, media);
  s = steps();
  ASSERT_GE(s.size(), 3u);
  EXPECT_EQ(s[1], "transcribing");
  EXPECT_EQ(std::count(s.begin(), s.end(), "loading"), 0);
  EXPECT_EQ(s.back(), "done");
  // The newer transcript of the same file replaced the older one.
  auto index = read_index(root / "data");
  ASSERT_EQ(index.size(), 1u);
  EXPECT_FALSE(fs::exists(root / "cache" / "audio" / (t.id + ".wav")));
}

// A recording cut short is transcribed to the cut, and the job's first
// event after reading says so once; a whole one says nothing. The stored
// transcript and its item in the list keep the warning; a whole recording
// of the same file transcribed again replaces it with one that has none.
TEST_F(JobFixture, ARecordingCutShortCarriesANotice) {
  bursts::Take take = bursts::render(bursts::speech(8, 0.35, 0.35, 5));
  for (bool cut : {false, true, false}) {
    app.clear_events();
    recording(take.samples);
    if (cut) fs::resize_file(media, fs::file_size(media) / 2);
    run_transcription_job(app, 9, media);
    auto events = job_events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["step"], "done") << "cut " << cut;
    std::vector<std::string> notices;
    for (auto &e : events)
      if (e.contains("notice")) notices.push_back(e["notice"]);
    EXPECT_EQ(notices, cut ? std::vector<std::string>{"decode.cut_short"} : std::vector<std::string>{});
    EXPECT_NE(all_text(events).find(bursts::word(take.words[0])), std::string::npos) << "cut " << cut;
    const std::string warned = cut ? "decode.cut_short" : "";
    auto stored = open_transcript(root / "data", events.back()["recent"].get<std::string>());
    ASSERT_TRUE(std::holds_alternative<Transcript>(stored)) << "cut " << cut;
    EXPECT_EQ(std::get<Transcript>(stored).notice, warned) << "cut " << cut;
    auto index = read_index(root / "data");
    ASSERT_EQ(index.size(), 1u) << "cut " << cut;
    EXPECT_EQ(index[0].notice, warned) << "cut " << cut;
  }
}

TEST_F(JobFixture, StopBeforeTheRunAndDuringIt) {
  bursts::Take take = bursts::render(bursts::speech(100, 0.35, 0.35, 4));
  recording(take.samples);
  // A stop stored before the job began (the page asks before the job's
  // thread starts) stops it all the same, and is cleared when it ends.
  app.state().stop = 3;
  run_transcription_job(app, 3, media);
  EXPECT_EQ(steps().back(), "stopped");
  EXPECT_EQ(app.state().stop.load(), 0u);
  // A stop for another id, or none, leaves the job alone.
  for (uint32_t other : {0u, 2u}) {
    app.clear_events();
    app.state().stop = other;
    run_transcription_job(app, 3, media);
    EXPECT_EQ(steps().back(), "done") << other;
    EXPECT_EQ(app.state().stop.load(), other);
  }
  app.state().stop = 0;
  // A stop that came after its job ended is cleared when the next one
  // begins, and does not stop it.
  app.clear_events();
  app.state().stop = 3;
  run_transcription_job(app, 7, media);
  EXPECT_EQ(steps().back(), "done");
  EXPECT_EQ(app.state().stop.load(), 0u);
  // A job whose file cannot be read, asked to stop meanwhile, ends as
  // stopped (what was asked) and clears its own stop.
  app.clear_events();
  app.state().stop = 6;
  run_transcription_job(app, 6, root / "missing.wav");
  EXPECT_EQ(steps().back(), "stopped");
  EXPECT_EQ(app.state().stop.load(), 0u);

  // A stop that comes while the file is read ends the job once the decoder
  // heeds it: no playback copy, no model loaded, "stopped", nothing stored.
  app.clear_events();
  size_t before = read_index(root / "data").size();
  auto copies = [this] {
    size_t n = 0;
    const fs::path folder = root / "cache" / "audio";
    if (fs::exists(folder))
      for (auto &entry : fs::directory_iterator(folder)) n += entry.path().extension() == ".wav";
    return n;
  };
  const size_t copies_before = copies();
  app.on_event = [this](const RecordedEvent &e) {
    if (e.payload.find("\"step\":\"reading\"") != std::string::npos) app.state().stop = 4;
  };
  run_transcription_job(app, 4, media);
  auto s = steps();
  EXPECT_EQ(s, (std::vector<std::string>{"reading", "stopped"}));
  EXPECT_EQ(copies(), copies_before);
  EXPECT_EQ(read_index(root / "data").size(), before);
  EXPECT_EQ(app.state().stop.load(), 0u);

  // A stop that comes while the model loads: no run, "stopped", nothing stored.
  app.clear_events();
  app.on_event = [this](const RecordedEvent &e) {
    if (e.payload.find("\"peaks\":[") != std::string::npos && e.payload.find("\"peaks\":[]") == std::string::npos)
      app.state().stop = 6;
  };
  run_transcription_job(app, 6, media);
  s = steps();
  EXPECT_EQ(s.back(), "stopped");
  EXPECT_EQ(std::count(s.begin(), s.end(), "stopped"), 1);
  EXPECT_EQ(read_index(root / "data").size(), before);
  EXPECT_EQ(app.state().stop.load(), 0u);

  // A stop after the first progress event: the recognizer hears it while it
  // works out the next chunk, so no later chunk comes; the pending sentence
  // still does (at the first chunk's fraction), then "stopped".
  app.clear_events();
  app.on_event = [this](const RecordedEvent &e) {
    if (e.payload.find("\"step\":\"transcribing\"") != std::string::npos &&
        e.payload.find("\"done\":0.0") == std::string::npos)
      app.state().stop = 5;
  };
  run_transcription_job(app, 5, media);
  s = steps();
  EXPECT_EQ(s.back(), "stopped");
  auto events = job_events();
  std::vector<double> fractions;
  for (auto &e : events)
    if (e["step"] == "transcribing" && e["done"].get<double>() > 0) fractions.push_back(e["done"]);
  ASSERT_FALSE(fractions.empty());
  EXPECT_LT(fractions[0], 0.9);
  for (double f : fractions) EXPECT_EQ(f, fractions[0]) << "a chunk came after the stop";
  size_t words = 0;
  for (auto &e : events)
    for (auto &seg : e["segments"]) words += seg["words"].size();
  EXPECT_GT(words, 0u);
  EXPECT_LT(words, take.words.size());  // not every word came
  EXPECT_EQ(app.state().stop.load(), 0u);
}

TEST_F(JobFixture, SpeakersAndQuiet) {
  fs::path diar = root / "data" / "speakers.svf";
  ASSERT_EQ(svfgen::write_file(svfgen::two_speaker_diarizer(), diar.string()), "");
  store::Settings settings = store::read_settings(root / "data");
  settings.prefs.speakers = true;
  ASSERT_FALSE(store::write_settings(root / "data", settings));
  // Without the speaker model installed where the store looks, the job
  // goes without speakers.
  recording(svfgen::two_voices(svfgen::two_voice_turns(), svfgen::two_voice_seconds));
  run_transcription_job(app, 9, media);
  auto events = job_events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[1]["speakers"], false);
  EXPECT_EQ(events.back()["step"], "done");
  EXPECT_EQ(events.back()["diarizer"], "");

  // Installed: the first events say so and the end carries the speakers.
  fs::create_directories(root / "data" / "models");
  fs::rename(diar, root / "data" / "models" / std::string(store::active_catalog().speaker.file.file));
  app.clear_events();
  run_transcription_job(app, 10, media);
  events = job_events();
  EXPECT_EQ(events[1]["step"], "loading");
  EXPECT_EQ(events[1]["speakers"], true);
  ASSERT_EQ(events.back()["step"], "done");
  // The burst recognizer hears no words in the voices, so no speaker is
  // numbered and the stretches stay empty; the speaker finding completed.
  EXPECT_NE(events.back()["diarizer"], "");

  // Quiet asked during the job: no speakers anywhere, and the next job is
  // not affected.
  app.clear_events();
  app.on_event = [this](const RecordedEvent &e) {
    if (e.payload.find("\"step\":\"reading\"") != std::string::npos) app.state().quiet = 11;
  };
  run_transcription_job(app, 11, media);
  events = job_events();
  ASSERT_EQ(events.back()["step"], "done");
  EXPECT_EQ(events.back()["diarizer"], "");
  EXPECT_TRUE(events.back()["stretches"].empty());
  EXPECT_EQ(app.state().quiet.load(), 0u);
  auto stored = open_transcript(root / "data", events.back()["recent"].get<std::string>());
  ASSERT_TRUE(std::holds_alternative<Transcript>(stored));
  for (const Segment &seg : std::get<Transcript>(stored).segments) EXPECT_FALSE(seg.speaker);
}

TEST_F(JobFixture, FailuresAreErrorEvents) {
  // Not media at all.
  fs::path junk = root / "junk.wav";
  {
    std::ofstream(junk) << "not audio";
  }
  run_transcription_job(app, 11, junk);
  auto events = job_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["step"], "error");
  EXPECT_EQ(events[1]["duration"], 0.0);
  EXPECT_TRUE(events[1]["problem"]["key"].get<std::string>().rfind("decode.", 0) == 0 ||
              events[1]["problem"]["key"] == "problem.memory");

  // No model chosen.
  app.clear_events();
  recording(std::vector<float>(16000, 0.0f));
  ASSERT_FALSE(store::write_settings(root / "data", store::Settings{}));
  run_transcription_job(app, 12, media);
  events = job_events();
  EXPECT_EQ(events.back()["step"], "error");
  EXPECT_EQ(events.back()["problem"]["key"], "transcribe.no_model");

  // Settings that cannot be read just now are named, not taken for "no
  // model chosen", and stay as they are.
  for (bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "a FIFO" : "a folder");
    fs::path data = root / (fifo ? "fifo-data" : "folder-data");
    fs::create_directories(data);
    if (fifo) ASSERT_EQ(::mkfifo((data / "settings.json").c_str(), 0644), 0);
    else fs::create_directories(data / "settings.json");
    HeadlessApp other;
    other.data_dir = data;
    other.cache_dir = root / "cache";
    run_transcription_job(other, 13, media);
    auto said = json::parse(other.events_named("job").back().payload);
    EXPECT_EQ(said["step"], "error");
    EXPECT_NE(said["problem"]["key"], "transcribe.no_model");
    EXPECT_NE(said["problem"]["detail"].get<std::string>().find("settings.json"), std::string::npos) << said;
    EXPECT_EQ(fs::is_directory(data / "settings.json"), !fifo);
  }

  // The speaker model chosen as the speech model: said so, not a lack of memory.
  app.clear_events();
  fs::path speaker = root / "speaker.svf";
  ASSERT_EQ(svfgen::write_file(svfgen::two_speaker_diarizer(), speaker.string()), "");
  store::Settings settings;
  settings.model_file = speaker;
  ASSERT_FALSE(store::write_settings(root / "data", settings));
  run_transcription_job(app, 14, media);
  events = job_events();
  EXPECT_EQ(events.back()["step"], "error");
  EXPECT_EQ(events.back()["problem"]["key"], "transcribe.cant_load_model");
  EXPECT_EQ(events.back()["problem"]["detail"], speaker.string() + ": a speaker model, not a speech model");
}

TEST_F(JobFixture, AFailedSaveIsReported) {
  recording(bursts::render(bursts::speech(4, 0.35, 0.35, 2)).samples);
  // "recent" taken by a file: the store cannot be made.
  {
    std::ofstream(root / "data" / "recent") << "x";
  }
  run_transcription_job(app, 13, media);
  auto events = job_events();
  const json &done = events.back();
  EXPECT_EQ(done["step"], "done");
  EXPECT_TRUE(done["recent"].is_null());
  ASSERT_TRUE(done["problem"].is_object());
  EXPECT_EQ(done["problem"]["key"], "problem.unexpected");
}

// Forty jobs sent at once through the command interface: each keeps its own
// transcript and its own playback copy under an id of its own.
TEST_F(JobFixture, JobsSentAtOnceKeepEveryTranscript) {
  recording(bursts::render(bursts::speech(3, 0.3, 0.3, 5)).samples);
  std::vector<std::shared_future<CallResult>> calls;
  for (int i = 1; i <= 40; i++) {
    fs::path copy = root / ("m" + std::to_string(i) + ".wav");
    fs::copy_file(media, copy);
    calls.push_back(app.call_async("transcribe", {{"id", i}, {"path", copy.string()}}));
  }
  for (auto &c : calls) EXPECT_TRUE(c.get().ok) << c.get().json;
  std::map<std::string, std::string> path_of;  // recent id -> source
  for (const json &e : job_events()) {
    if (e["step"] != "done") continue;
    ASSERT_TRUE(e["recent"].is_string()) << e.dump();
    path_of[e["recent"]] = "m" + std::to_string(e["id"].get<int>()) + ".wav";
  }
  EXPECT_EQ(path_of.size(), 40u);
  // Jobs take turns from decoding on: past "reading", one job's events
  // never interleave with another's, so a queued job holds no samples.
  std::vector<int> order;
  for (const json &e : job_events())
    if (e["step"] != "reading" && (order.empty() || order.back() != e["id"].get<int>())) order.push_back(e["id"]);
  EXPECT_EQ(order.size(), 40u);
  auto index = read_index(root / "data");
  EXPECT_EQ(index.size(), 40u);
  for (const RecentItem &item : index) {
    ASSERT_TRUE(path_of.count(item.id)) << item.id;
    EXPECT_EQ(item.name, path_of[item.id]);
    EXPECT_TRUE(fs::exists(root / "cache" / "audio" / (item.id + ".wav")));
  }
}

// A source whose name is not UTF-8 is stored in the page's form of its
// bytes: `existing` finds it, a second transcription replaces the first, and
// the copy is made again from the source.
TEST_F(JobFixture, ANameThatIsNotUtf8IsFoundAgain) {
  recording(bursts::render(bursts::speech(3, 0.3, 0.3, 6)).samples);
  fs::path odd = root / "caf\xe9.wav";
  fs::copy_file(media, odd);
  const std::string text = page_path_text(odd);
  ASSERT_TRUE(app.call("transcribe", {{"id", 1}, {"path", text}}).ok);
  json list = json::parse(app.call("recent_list").json);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["path"], text);
  EXPECT_EQ(json::parse(app.call("existing", {{"paths", {list[0]["path"]}}}).json), json::array({text}));
  ASSERT_TRUE(app.call("transcribe", {{"id", 2}, {"path", text}}).ok);
  list = json::parse(app.call("recent_list").json);
  ASSERT_EQ(list.size(), 1u);
  std::string id = list[0]["id"];
  fs::remove(root / "cache" / "audio" / (id + ".wav"));
  CallResult reloaded = app.call("reload_audio", {{"id", id}});
  ASSERT_TRUE(reloaded.ok) << reloaded.json;
  EXPECT_TRUE(fs::exists(root / "cache" / "audio" / (id + ".wav")));
  // An index written before kept the name with U+FFFD: it still reads.
  std::ofstream(root / "data" / "recent" / "index.json")
      << R"([{"id":"1","path":"/m/caf\ufffd.wav","name":"caf\ufffd.wav","duration":1,"finished":2,"took":3,"model":"m"}])";
  EXPECT_EQ(json::parse(app.call("recent_list").json)[0]["path"], "/m/caf\xef\xbf\xbd.wav");
}

}  // namespace
}  // namespace sorvat::app
