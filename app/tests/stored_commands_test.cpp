// The commands over stored transcripts through the headless application:
// reopen, forget, clear, speaker edits, finding speakers with its events,
// reloading the playback copy and saving beside the media.
#include <gtest/gtest.h>

#include <set>

#include <fstream>

#include <nlohmann/json.hpp>

#include "app/records/page_path.h"
#include "app/recent/playback_cache.h"
#include "app/recent/recent.h"
#include "headless.h"
#include "bursts.h"
#include "store/catalog.h"
#include "store/settings.h"
#include "svfgen.h"
#include "svfgen_diar.h"
#include "temp_folder.h"

namespace sorvat::app {
namespace {

using nlohmann::json;

// The whole file is read in binary mode. A file that fails to open gives an empty string, because
// the stream yields no characters. The extra parentheses keep the declaration from parsing as a
// function.
std::string read_file(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Each test gets a fresh temporary folder, with data and cache beneath it. SetUp points the app at
// both before the test body runs.
struct Stored : ::testing::Test {
  TempFolder t;
  HeadlessApp app;
  fs::path data() { return t.path() / "data"; }
  fs::path cache() { return t.path() / "cache"; }
  void SetUp() override {
    app.data_dir = data();
    app.cache_dir = cache();
  }
  // Builds a transcript with one three-word segment from 1 to 3 seconds and 2400 peaks, then saves
  // it under data(). The save must return the vector-of-strings alternative. The media path does
  // not need to exist for the save.
  Transcript stored(const std::string &id, const fs::path &media, double duration) {
    Transcript tr;
    tr.id = id;
    tr.path = media.string();
    tr.name = media.filename().string();
    tr.duration = duration;
    tr.model = "tiny";
    tr.peaks.assign(2400, 1);
    Segment s;
    s.text = "one two three";
    s.start = 1;
    s.end = 3;
    s.words = {{"one", 1, 1.5}, {"two", 1.6, 2}, {"three", 2.5, 3}};
    tr.segments = {s};
    EXPECT_TRUE(std::holds_alternative<std::vector<std::string>>(save_transcript(data(), tr)));
    return tr;
  }
};

TEST_F(Stored, OpenForgetClear) {
  stored("1", "/m/a.wav", 10);
  stored("2", "/m/b.wav", 10);
  CallResult r = app.call("open_recent", {{"id", "1"}});
  ASSERT_TRUE(r.ok) << r.json;
  json j = json::parse(r.json);
  // With no playback copy in the cache, audio is null and is the last key, and names is left out
  // because the transcript has none.
  EXPECT_TRUE(j["audio"].is_null());
  EXPECT_FALSE(j.contains("names"));
  EXPECT_TRUE(r.json.ends_with(",\"audio\":null}"));
  // A WAV named after the id in the cache makes open_recent report that file's path as audio.
  ASSERT_TRUE(std::holds_alternative<fs::path>(write_playback_wav(cache(), "1", std::vector<float>(10))));
  j = json::parse(app.call("open_recent", {{"id", "1"}}).json);
  EXPECT_EQ(j["audio"], (cache() / "1.wav").string());

  // Both "1a" and "9" fail because neither is a stored transcript. The test checks the detail for
  // one and the key for the other.
  r = app.call("open_recent", {{"id", "1a"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(json::parse(r.json)["detail"], "no such transcript");
  EXPECT_EQ(json::parse(app.call("open_recent", {{"id", "9"}}).json)["key"], "recent.gone");

  // forget_recent answers null and removes both the cached playback copy and the stored record.
  // The index drops from two entries to one.
  EXPECT_EQ(app.call("forget_recent", {{"id", "1"}}).json, "null");
  EXPECT_FALSE(fs::exists(cache() / "1.wav"));
  EXPECT_FALSE(fs::exists(data() / "recent" / "1.json"));
  ASSERT_EQ(read_index(data()).size(), 1u);
  EXPECT_EQ(json::parse(app.call("recent_list").json)[0]["id"], "2");

  EXPECT_EQ(app.call("clear_recent").json, "null");
  // Every transcript and the index go; the lock and the record of ids in
  // use that other instances rely on stay.
  std::set<std::string> left;
  // Everything left in the store folder is collected, so an extra leftover of any name fails the
  // check below.
  for (auto &e : fs::directory_iterator(data() / "recent")) left.insert(e.path().filename().string());
  EXPECT_TRUE(left.empty() || left == std::set<std::string>{"lock"} || left == (std::set<std::string>{"in-use", "lock"}))
      << left.size();
  EXPECT_EQ(app.call("recent_list").json, "[]");
  // With the store gone the index cannot be written.
  fs::remove_all(data() / "recent");
  r = app.call("forget_recent", {{"id", "2"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(json::parse(r.json)["key"], "problem.unexpected");
}

TEST_F(Stored, SpeakerEditsMustKeepEveryWord) {
  stored("3", "/m/c.wav", 10);
  // Splits the stored segment into two speakers while keeping every word's start, end and text as
  // stored.
  json cut = json::array({{{"start", 1}, {"end", 1.5}, {"text", "one"}, {"words", {{{"start", 1}, {"end", 1.5}, {"text", "one"}}}}, {"speaker", 1}},
                          {{"start", 1.6}, {"end", 3}, {"text", "two three"},
                           {"words", {{{"start", 1.6}, {"end", 2}, {"text", "two"}}, {{"start", 2.5}, {"end", 3}, {"text", "three"}}}},
                           {"speaker", 2}}});
  json args = {{"id", "3"}, {"segments", cut}, {"names", {"Ann", "Bo"}}, {"stretches", json::array()}, {"hidden", false}};
  CallResult r = app.call("set_speakers", args);
  ASSERT_TRUE(r.ok) << r.json;
  auto back = open_transcript(data(), "3");
  ASSERT_EQ(std::get<Transcript>(back).segments.size(), 2u);
  EXPECT_EQ(std::get<Transcript>(back).names, (std::vector<std::string>{"Ann", "Bo"}));

  std::string before = std::get<Transcript>(back).segments[1].text;
  json moved = cut;
  // Moving one word's start from 1.6 to 1.7 makes the words differ from the stored ones. The call
  // is refused and the stored text stays as it was.
  moved[1]["words"][0]["start"] = 1.7;
  args["segments"] = moved;
  r = app.call("set_speakers", args);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(json::parse(r.json)["detail"], "the speakers don't match the transcript");
  EXPECT_EQ(std::get<Transcript>(open_transcript(data(), "3")).segments[1].text, before);
}

TEST_F(Stored, FindingSpeakersSendsEventsAndRefusesAChangedRecording) {
  // The media file holds two generated voices, and record 4 claims the same duration, so that
  // record matches the file.
  std::vector<float> voices = svfgen::two_voices(svfgen::two_voice_turns(), svfgen::two_voice_seconds);
  auto media = write_playback_wav(t.path(), "media", voices);
  ASSERT_TRUE(std::holds_alternative<fs::path>(media));
  stored("4", std::get<fs::path>(media), svfgen::two_voice_seconds);
  // Record 5 claims 20 seconds for a byte copy of the same audio. The test expects play.changed
  // for it, and the copy is made only after the record is saved.
  stored("5", std::get<fs::path>(media).string() + ".other", 20);  // a file that no longer matches
  fs::copy_file(std::get<fs::path>(media), std::get<fs::path>(media).string() + ".other");

  // Until a speaker model is placed in data/models under the catalog's file name, find_speakers
  // fails with speakers.no_model.
  CallResult r = app.call("find_speakers", {{"id", "4"}});
  EXPECT_EQ(json::parse(r.json)["key"], "speakers.no_model");
  fs::create_directories(data() / "models");
  // svfgen::write_file returns an empty string on success, which the assertion requires.
  ASSERT_EQ(svfgen::write_file(svfgen::two_speaker_diarizer(),
                               (data() / "models" / std::string(store::active_catalog().speaker.file.file)).string()),
            "");

  r = app.call("find_speakers", {{"id", "4"}});
  ASSERT_TRUE(r.ok) << r.json;
  json answer = json::parse(r.json);
  EXPECT_NE(answer["diarizer"], "");
  EXPECT_FALSE(answer["stretches"].empty());
  // Every finding event names record 4, and its done value strictly increases from one event to
  // the next.
  auto events = app.events_named("finding");
  ASSERT_FALSE(events.empty());
  double done = 0;
  for (auto &e : events) {
    json f = json::parse(e.payload);
    EXPECT_EQ(f["recent"], "4");
    EXPECT_GT(f["done"].get<double>(), done);
    done = f["done"];
  }
  // Reopening from disk shows that the diarizer and stretches were saved as well as returned.
  auto reopened = open_transcript(data(), "4");
  const Transcript &after = std::get<Transcript>(reopened);
  EXPECT_EQ(after.diarizer, answer["diarizer"]);
  EXPECT_FALSE(after.stretches.empty());

  r = app.call("find_speakers", {{"id", "5"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(json::parse(r.json)["key"], "play.changed");

  // Reloading: the copy comes back while the file matches.
  r = app.call("reload_audio", {{"id", "4"}});
  ASSERT_TRUE(r.ok) << r.json;
  // A successful reload rewrites the playback copy as 4.wav in the cache.
  EXPECT_TRUE(fs::exists(cache() / "4.wav"));
  EXPECT_EQ(json::parse(app.call("reload_audio", {{"id", "5"}}).json)["key"], "play.changed");
}

// The media file itself is never created: only its folder and stem are used to place the text.
TEST_F(Stored, SavingBesideTheMediaTakesFreeNames) {
  fs::path media = t.path() / "talk.mp3";
  auto save = [&] {
    return app.call("save_text", {{"original", media.string()}, {"ext", "srt"}, {"text", "x"}, {"nextTo", true}});
  };
  CallResult r = save();
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(json::parse(r.json), json({{"path", (t.path() / "talk.srt").string()}, {"beside", true}}));
  // talk.srt now exists, so the second save takes the next free name, "talk 2.srt".
  EXPECT_EQ(json::parse(save().json)["path"], (t.path() / "talk 2.srt").string());

  // Not beside: the panel, cancelled, then answered.
  r = app.call("save_text", {{"original", media.string()}, {"ext", "vtt"}, {"text", "y"}, {"nextTo", false}});
  // With no scripted answer, the panel counts as cancelled and the call answers null. The panel is
  // still recorded, with talk.vtt as its suggested name.
  EXPECT_EQ(r.json, "null");
  ASSERT_EQ(app.dialogs().size(), 1u);
  EXPECT_EQ(app.dialogs()[0].file_name, "talk.vtt");
  // The scripted answer is used by the next save_text call, which writes there and reports beside
  // as false.
  app.script_dialog({t.path() / "chosen.vtt"});
  r = app.call("save_text", {{"original", media.string()}, {"ext", "vtt"}, {"text", "y"}, {"nextTo", false}});
  EXPECT_EQ(json::parse(r.json)["beside"], false);

  // With dir null each file goes beside its original. Entries may be triples or objects. Two
  // talk.txt saves in one batch take talk.txt and then "talk 2.txt".
  r = app.call("save_many", {{"dir", nullptr}, {"files", {{media.string(), "txt", "a"}, {{"original", media.string()}, {"ext", "txt"}, {"text", "b"}}}}});
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(json::parse(r.json), json({(t.path() / "talk.txt").string(), (t.path() / "talk 2.txt").string()}));
  // A folder that does not exist makes the batch fail with save.failed, naming the file that could
  // not be written.
  r = app.call("save_many", {{"dir", (t.path() / "none").string()}, {"files", {{media.string(), "txt", "a"}}}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(json::parse(r.json)["key"], "save.failed");
  EXPECT_EQ(json::parse(r.json)["args"]["name"], "talk.txt");
}

TEST_F(Stored, ABatchThatFailsPartWayLeavesNothingOfItBehind) {
  // one.txt exists beforehand, so the batch's first file must take "one 2.txt", and the original
  // must keep its contents.
  std::ofstream(t.path() / "one.txt") << "kept";  // there before: never touched
  auto batch = [&](const fs::path &third) {
    json files = json::array();
    for (const fs::path &p : {t.path() / "one.wav", t.path() / "two.wav", third}) files.push_back({p.string(), "txt", "x"});
    return app.call("save_many", {{"dir", nullptr}, {"files", files}});
  };
  // The third file's folder does not exist, so the batch fails on that entry after the first two
  // have been placed.
  CallResult r = batch(t.path() / "gone" / "three.wav");
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(json::parse(r.json)["key"], "save.failed");
  EXPECT_EQ(json::parse(r.json)["args"]["name"], "three.txt");
  EXPECT_FALSE(fs::exists(t.path() / "one 2.txt"));
  EXPECT_FALSE(fs::exists(t.path() / "two.txt"));
  EXPECT_EQ(read_file(t.path() / "one.txt"), "kept");

  // A retry takes the names the failed batch would have taken.
  r = batch(t.path() / "three.wav");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(json::parse(r.json), json({(t.path() / "one 2.txt").string(), (t.path() / "two.txt").string(),
                                       (t.path() / "three.txt").string()}));
}

}  // namespace
}  // namespace sorvat::app

namespace sorvat::app {
namespace {

TEST_F(Stored, AModelFileOfTheUsersOwn) {
  fs::path model = t.path() / "mine.svf";
  ASSERT_EQ(svfgen::write_file(svfgen::two_speaker_diarizer(), model.string()), "");
  // A speaker model is no speech model: refused, the settings untouched.
  CallResult r = app.call("open_model", {{"path", model.string()}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(json::parse(r.json)["key"], "model_file.damaged") << r.json;
  EXPECT_EQ(json::parse(r.json)["detail"], model.string() + ": a speaker model, not a speech model");
  EXPECT_FALSE(store::read_settings(data()).model_file);
  fs::path junk = t.path() / "junk.svf";
  std::ofstream(junk) << "not a model";
  r = app.call("open_model", {{"path", junk.string()}});
  EXPECT_FALSE(r.ok);
  // rfind with position 0 is a prefix test: any key starting with "model_file." passes.
  EXPECT_EQ(json::parse(r.json)["key"].get<std::string>().rfind("model_file.", 0), 0u) << r.json;

  ASSERT_EQ(svfgen::write_file(svfgen::burst_recognizer(), model.string()), "");
  r = app.call("open_model", {{"path", model.string()}});
  ASSERT_TRUE(r.ok) << r.json;
  // On success the call answers with the file's name alone, as a JSON string, while the settings
  // store the full path.
  EXPECT_EQ(r.json, "\"mine.svf\"");
  EXPECT_EQ(store::read_settings(data()).model_file, model);
  // With no scripted panel answer, use_model_file answers false.
  EXPECT_EQ(app.call("use_model_file").json, "false");  // the panel cancelled
}

// The model is opened by its name's bytes, UTF-8 or not, and stays chosen
// across a restart: the settings give back the same bytes.
TEST_F(Stored, AModelFileWhoseNameIsNotUtf8) {
  fs::path model = t.path() / "mod\xE8le.svf";
  ASSERT_EQ(svfgen::write_file(svfgen::burst_recognizer(), model.string()), "");
  // The path is sent in its page form and decoded back to the raw bytes before the file is opened.
  CallResult r = app.call("open_model", {{"path", page_path_text(model)}});
  ASSERT_TRUE(r.ok) << r.json;
  // The name shown to the user has the stray byte replaced, while the settings keep the raw bytes.
  EXPECT_EQ(r.json, "\"mod\xEF\xBF\xBDle.svf\"") << "only the name shown is repaired";

  const char *names[] = {
      "m\xFF.svf",
      "mod\xE8le.svf",
      "m\xF4\x8F\xBA\x80.svf",  // valid UTF-8 for a character the page's path form uses itself
      "mod\xC3\xA8le.svf",
  };
  // Each name is opened, its exact bytes are checked in the settings, and then a restart is
  // checked.
  for (const char *name : names) {
    SCOPED_TRACE(testing::PrintToString(std::string(name)));
    fs::path file = t.path() / name;
    ASSERT_EQ(svfgen::write_file(svfgen::burst_recognizer(), file.string()), "");
    ASSERT_TRUE(app.call("open_model", {{"path", page_path_text(file)}}).ok);
    EXPECT_EQ(store::read_settings(data()).model_file, file);
    // The next start still finds it: ready, and the settings untouched.
    HeadlessApp next;
    next.data_dir = data();
    next.cache_dir = cache();
    CallResult status = next.call("status");
    ASSERT_TRUE(status.ok) << status.json;
    EXPECT_EQ(json::parse(status.json)["ready"], true);
    EXPECT_EQ(store::read_settings(data()).model_file, file);
    EXPECT_TRUE(fs::exists(file));
  }
}

}  // namespace
}  // namespace sorvat::app
