// The page's commands through the headless application: the shell's
// refusals of every command's arguments, and the short commands' answers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/records/page_json.h"
#include "app/records/page_path.h"
#include "headless.h"
#include "store/settings.h"
#include "temp_folder.h"
#include "sorvat_text.h"

namespace sorvat::app {
namespace {

using nlohmann::json;

std::string read_file(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

CallResult call_text(HeadlessApp &app, const std::string &name, const std::string &args) {
  return app.call_text(name, args).get();
}

CallResult refused(const std::string &text) { return {false, text::json_quoted(text)}; }
CallResult answered(const std::string &json) { return {true, json}; }

TEST(Arguments, EveryCommandRefusesWhatItCannotRead) {
  struct Case {
    const char *command;
    const char *args;
    const char *key;
    const char *reason;  // null: the missing-key reason
  } cases[] = {
      {"stop", "{}", "id", nullptr},
      {"stop", R"({"id":-1})", "id", "invalid value: integer `-1`, expected u32"},
      {"stop", R"({"id":1.5})", "id", "invalid type: floating point `1.5`, expected u32"},
      {"stop", R"({"id":"1"})", "id", "invalid type: string \"1\", expected u32"},
      {"stop", R"({"id":4294967296})", "id", "invalid value: integer `4294967296`, expected u32"},
      {"stop", R"({"id":null})", "id", "invalid type: null, expected u32"},
      {"quiet", R"({"id":true})", "id", "invalid type: boolean `true`, expected u32"},
      {"reveal", R"({"path":3})", "path", "invalid type: integer `3`, expected a string"},
      {"text_of", R"({"name":"a"})", "ext", nullptr},
      {"text_of", R"({"ext":"txt","name":"a","duration":"1"})", "duration", "invalid type: string \"1\", expected f64"},
      {"text_of", R"({"ext":"txt","name":"a","duration":1,"model":null,"segments":[]})", "times", nullptr},
      {"text_of", R"({"ext":"txt","name":"a","duration":1,"segments":[],"times":true,"names":[1]})", "names",
       "invalid type: integer `1`, expected a string"},
      {"existing", R"({"paths":"/x"})", "paths", "invalid type: string \"/x\", expected a sequence"},
      {"set_prefs", R"({"prefs":{"fps":"24"}})", "prefs", "invalid type: string \"24\", expected f64"},
      {"set_prefs", R"({"prefs":{"times":true,"times":false}})", "prefs", "duplicate field `times`"},
      {"set_prefs", R"({"prefs":[true,false,false,24,true,1,1,0,true,false,1]})", "prefs",
       "invalid length 11, expected fewer elements in array"},
      {"save_text", R"({"original":"/a","ext":"txt","text":"t"})", "nextTo", nullptr},
      {"save_text", R"({"original":"/a","ext":"../../x","text":"t","nextTo":true})", "ext",
       "invalid value: string \"../../x\", expected letters and digits"},
      {"save_text", R"({"original":"/a","ext":"","text":"t","nextTo":true})", "ext",
       "invalid value: string \"\", expected letters and digits"},
      {"save_many", R"({"dir":null})", "files", nullptr},
      {"save_many", R"({"dir":5,"files":[]})", "dir", "invalid type: integer `5`, expected a string"},
      {"save_many", R"({"dir":null,"files":[{"original":"/a/x.wav","original":"/b/y.wav","ext":"txt","text":"t"}]})",
       "files", "duplicate field `original`"},
      {"save_many", R"({"dir":null,"files":[["/a/x.wav","txt","t"],{"original":"/a/x.wav","ext":"md","ext":"txt","text":"t"}]})",
       "files", "duplicate field `ext`"},
      {"save_many", R"({"dir":null,"files":[{"original":"/a/x.wav","ext":"txt"}]})", "files", "missing field `text`"},
      {"save_many", R"({"dir":null,"files":[["/a/x.wav","txt"]]})", "files",
       "invalid length 2, expected struct Export with 3 elements"},
      // A NUL would let the system take only the part of a path before it.
      {"save_many", R"({"dir":"/tmp\u0000/etc","files":[]})", "dir",
       R"(invalid value: string "/tmp\u0000/etc", expected a path without NUL)"},
      {"save_many", R"({"dir":null,"files":[["/tmp\u0000x.wav","txt","t"]]})", "files",
       R"(invalid value: string "/tmp\u0000x.wav", expected a path without NUL)"},
      {"reveal", R"({"path":"/tmp\u0000x"})", "path", R"(invalid value: string "/tmp\u0000x", expected a path without NUL)"},
      {"existing", R"({"paths":["/tmp","/etc/passwd\u0000x"]})", "paths",
       R"(invalid value: string "/etc/passwd\u0000x", expected a path without NUL)"},
      {"open_model", R"({"path":"/tmp/a.svf\u0000"})", "path",
       R"(invalid value: string "/tmp/a.svf\u0000", expected a path without NUL)"},
      {"transcribe", R"({"id":1,"path":"/tmp/a.wav\u0000.txt"})", "path",
       R"(invalid value: string "/tmp/a.wav\u0000.txt", expected a path without NUL)"},
      // A path that is not whole would be taken from the working folder.
      {"save_text", R"({"original":"rel.wav","ext":"txt","text":"t","nextTo":true})", "original",
       R"(invalid value: string "rel.wav", expected an absolute path)"},
      {"save_many", R"({"dir":"","files":[["/a/x.wav","txt","t"]]})", "dir",
       R"(invalid value: string "", expected an absolute path)"},
      {"save_many", R"({"dir":null,"files":[["rel.wav","txt","t"]]})", "files",
       R"(invalid value: string "rel.wav", expected an absolute path)"},
      {"transcribe", R"({"id":1,"path":"./a.wav"})", "path", R"(invalid value: string "./a.wav", expected an absolute path)"},
      {"reveal", R"({"path":"a/b"})", "path", R"(invalid value: string "a/b", expected an absolute path)"},
      {"open_model", R"({"path":"a.svf"})", "path", R"(invalid value: string "a.svf", expected an absolute path)"},
      {"existing", R"({"paths":["/tmp","~/x"]})", "paths", R"(invalid value: string "~/x", expected an absolute path)"},
      {"open_link", "{}", "url", nullptr},
      {"open_model", "{}", "path", nullptr},
      {"transcribe", R"({"id":"1","path":"/a.wav"})", "id", "invalid type: string \"1\", expected u32"},
      {"transcribe", R"({"id":1})", "path", nullptr},
      {"transcribe", R"({"id":0,"path":"/a.wav"})", "id", "invalid value: integer `0`, expected a job id from 1"},
      {"open_recent", R"({"id":3})", "id", "invalid type: integer `3`, expected a string"},
      {"window_menu", R"({"atCursor":"yes"})", "atCursor", "invalid type: string \"yes\", expected a boolean"},
      {"choose_model", "{}", "name", nullptr},
      {"delete_model", R"({"name":"x"})", "part", nullptr},
      {"reload_audio", "{}", "id", nullptr},
      {"set_speakers", R"({"id":"a","segments":[],"names":[],"stretches":[[0,1]],"hidden":false})", "stretches",
       "invalid length 2, expected struct Stretch with 3 elements"},
      {"set_speakers", R"({"id":"a","segments":[],"names":[],"stretches":[]})", "hidden", nullptr},
      {"find_speakers", "{}", "id", nullptr},
      {"forget_recent", "{}", "id", nullptr},
      {"download_model", R"({"name":null})", "name", "invalid type: null, expected a string"},
  };
  TempFolder data;
  HeadlessApp app;
  app.data_dir = data.path();
  for (const Case &c : cases) {
    std::string reason = c.reason ? c.reason
                                  : "command " + std::string(c.command) + " missing required key " + c.key;
    std::string text = "invalid args `" + std::string(c.key) + "` for command `" + c.command + "`: " + reason;
    EXPECT_EQ(call_text(app, c.command, c.args), refused(text)) << c.command << " " << c.args;
  }
  // Nothing of a refused command ran.
  EXPECT_FALSE(fs::exists("rel.txt"));
  EXPECT_FALSE(fs::exists("x.txt"));
  EXPECT_EQ(app.state().stop.load(), 0u);
  EXPECT_FALSE(fs::exists(data.path() / "settings.json"));
  EXPECT_TRUE(app.events().empty());
  EXPECT_EQ(app.call("window_menu", {{"atCursor", true}}, /*from_window=*/false).ok, false);
}

TEST(SimpleCommands, StopAndQuietStoreTheLastId) {
  HeadlessApp app;
  EXPECT_EQ(app.call("stop", {{"id", 4294967295u}}), answered("null"));
  EXPECT_EQ(app.state().stop.load(), 4294967295u);
  EXPECT_EQ(app.call("quiet", {{"id", 3}}), answered("null"));
  EXPECT_EQ(app.call("quiet", {{"id", 4}}), answered("null"));
  EXPECT_EQ(app.state().quiet.load(), 4u);
  // Id 0 means no job: storing it steers nothing.
  EXPECT_EQ(app.call("stop", {{"id", 0}}), answered("null"));
  EXPECT_EQ(app.state().stop.load(), 0u);
}

TEST(SimpleCommands, ExistingKeepsRegularFilesOnly) {
  TempFolder t;
  fs::path file = t.write("a.wav", "x");
  fs::path latin = t.write("caf\xe9.wav", "x");
  fs::create_directory(t.path() / "folder");
  fs::create_symlink(file, t.path() / "link.wav");
  fs::create_symlink(t.path() / "gone", t.path() / "dangling.wav");
  HeadlessApp app;
  json paths = json::array({file.string(), (t.path() / "folder").string(), (t.path() / "missing").string(),
                            (t.path() / "link.wav").string(), (t.path() / "dangling.wav").string(),
                            page_path_text(latin)});
  json expected = json::array({file.string(), (t.path() / "link.wav").string(), page_path_text(latin)});
  EXPECT_EQ(app.call("existing", {{"paths", paths}}), answered(expected.dump()));
  EXPECT_EQ(app.call("existing", {{"paths", json::array()}}), answered("[]"));
}

TEST(SimpleCommands, SetPrefsWritesTheWholeRecord) {
  TempFolder data;
  HeadlessApp app;
  app.data_dir = data.path();
  store::Settings before;
  before.model = "parakeet-tdt-0.6b-v3";
  before.prefs.times = true;
  ASSERT_FALSE(store::write_settings(data.path(), before));
  EXPECT_EQ(app.call("set_prefs", {{"prefs", json::object()}}), answered("null"));
  store::Settings after = store::read_settings(data.path());
  EXPECT_EQ(after.model, before.model);
  EXPECT_EQ(after.prefs, store::Prefs{});
  EXPECT_EQ(app.call_text("set_prefs", R"({"prefs":[false,true,false,30]})").get(), answered("null"));
  after = store::read_settings(data.path());
  EXPECT_FALSE(after.prefs.next_to_original);
  EXPECT_TRUE(after.prefs.times);
  EXPECT_EQ(after.prefs.fps, 30);
  EXPECT_TRUE(after.prefs.video_rate);

  app.data_dir = std::string("no home folder");
  EXPECT_EQ(app.call("set_prefs", {{"prefs", json::object()}}),
            (CallResult{false, problem_json(unexpected_problem("no home folder"))}));
  EXPECT_EQ(app.call("recent_list"), (CallResult{false, problem_json(unexpected_problem("no home folder"))}));
}

// A preference change never writes defaults over settings it could not
// read: a value of the wrong type costs that value, a damaged file is kept
// beside, and a file that cannot be read just now fails the command and
// stays as it was.
TEST(SimpleCommands, SetPrefsKeepsTheChoicesItCouldNotRead) {
  const std::string kept = R"({"model_file": "/m/own.svf", "window": [680, 800], "prefs": {"volume": "loud"}})";
  struct Case {
    const char *name;
    std::string file;  // "/" for a folder in the file's place
    bool ok;
    bool choices_kept;
    bool kept_beside;
  } cases[] = {
      {"a value of the wrong type", kept, true, true, false},
      {"not JSON", "{\"model_file\": \"/m/own.svf\", \"win", true, false, true},
      {"a folder in the file's place", "/", false, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder data;
    HeadlessApp app;
    app.data_dir = data.path();
    const fs::path file = data.path() / "settings.json";
    if (c.file == "/") fs::create_directories(file / "inside");
    else data.write("settings.json", c.file);
    CallResult r = app.call("set_prefs", {{"prefs", {{"times", true}}}});
    EXPECT_EQ(r.ok, c.ok) << r.json;
    std::vector<std::string> beside;
    for (const auto &e : fs::directory_iterator(data.path()))
      if (e.path().filename().string().rfind("settings.json.damaged-", 0) == 0) beside.push_back(e.path().string());
    EXPECT_EQ(beside.size(), c.kept_beside ? 1u : 0u);
    if (!c.ok) {
      EXPECT_TRUE(fs::is_directory(file / "inside"));
      continue;
    }
    store::Settings after = store::read_settings(data.path());
    EXPECT_TRUE(after.prefs.times);
    EXPECT_EQ(after.prefs.volume, 1.0);
    EXPECT_EQ(after.model_file.has_value(), c.choices_kept);
    EXPECT_EQ(after.window.has_value(), c.choices_kept);
  }
}

TEST(SimpleCommands, ChooseModelRefusesUnknownAndMissingModels) {
  TempFolder data;
  HeadlessApp app;
  app.data_dir = data.path();
  EXPECT_EQ(app.call("choose_model", {{"name", "parakeet"}}), (CallResult{false, problem_json(no_such_model())}));
  EXPECT_EQ(app.call("choose_model", {{"name", "parakeet-tdt-0.6b-v2"}}),
            (CallResult{false, R"({"key":"choose.not_downloaded","args":{},"detail":""})"}));
  EXPECT_FALSE(fs::exists(data.path() / "settings.json"));
}

// Subtitles of a very long transcript (one run of words 10 ms apart) are
// rendered in time linear in its length, on a task: the window's own
// commands are answered meanwhile.
TEST(SimpleCommands, ALongTranscriptRendersWithoutHoldingTheWindow) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const size_t n = 40000;
#else
  const size_t n = 400000;
#endif
  json words = json::array();
  for (size_t i = 0; i < n; i++) words.push_back({i * 0.01, i * 0.01 + 0.01, "w1"});
  json segment = {{"start", 0}, {"end", n * 0.01}, {"text", "the words"}, {"words", std::move(words)}};
  json args = {{"ext", "srt"},   {"name", "talk"},  {"duration", n * 0.01}, {"model", nullptr},
               {"segments", json::array({std::move(segment)})},
               {"times", true}, {"names", nullptr}, {"diarizer", nullptr}};
  HeadlessApp app;
  // Processor time, not wall time: a loaded machine stretches the one, not
  // the other.
  std::clock_t started = std::clock();
  auto rendering = app.call_async("text_of", std::move(args));
  EXPECT_NE(rendering.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(app.call("stop", {{"id", 3}}).json, "null");
  CallResult srt = rendering.get();
  double seconds = double(std::clock() - started) / CLOCKS_PER_SEC;
  ASSERT_TRUE(srt.ok) << srt.json.substr(0, 200);
  std::string text = json::parse(srt.json).get<std::string>();
  EXPECT_TRUE(text.ends_with(" w1\n\n")) << text.substr(text.size() - 100);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // A few seconds of processor time; the quadratic caption plan took over
  // thirty.
  EXPECT_LT(seconds, 15.0);
#endif
  (void)seconds;
}

TEST(SimpleCommands, TextOfRendersOrNamesTheUnknownFormat) {
  HeadlessApp app;
  json args = {{"ext", "txt"},   {"name", "talk"}, {"duration", 2},   {"model", nullptr},
               {"segments", json::parse(R"([[0,1,"Hello there.",[[0,0.5,"Hello"],[0.5,1,"there."]]]])")},
               {"times", false}, {"names", nullptr}, {"diarizer", nullptr}};
  CallResult txt = app.call("text_of", args);
  ASSERT_TRUE(txt.ok) << txt.json;
  EXPECT_NE(json::parse(txt.json).get<std::string>().find("Hello there."), std::string::npos);
  for (const char *ext : {"TXT", "pdf", "../x", ""}) {
    args["ext"] = ext;
    EXPECT_EQ(app.call("text_of", args),
              (CallResult{false, problem_json(unexpected_problem(std::string("No such format: ") + ext))}));
  }
}

TEST(SimpleCommands, CreditsAndStatus) {
  HeadlessApp app;
  CallResult credits = app.call("credits");
  ASSERT_TRUE(credits.ok);
  json list = json::parse(json::parse(credits.json).get<std::string>());
  ASSERT_EQ(list.size(), 4u);
  const char *names[] = {"parakeet-tdt-0.6b-v2", "Silero VAD", "parakeet-tdt-0.6b-v3", "nemotron-3-diarization"};
  for (size_t i = 0; i < 4; i++) EXPECT_EQ(list[i]["name"], names[i]);
  EXPECT_FALSE(list[1].contains("changes"));
  EXPECT_TRUE(list[1].contains("notice"));
  CallResult status = app.call("status");
  EXPECT_TRUE(status.ok && status.json.find(R"("platform":"linux")") != std::string::npos) << status.json;
}

TEST(SimpleCommands, NpuNoticeNeedsTheVersionFile) {
  TempFolder res;
  HeadlessApp app;
  EXPECT_EQ(app.call("npu_notice"), answered("null"));  // no resource folder
  app.resources = res.path();
  res.write("licenses/QNN_NOTICE.txt", "notice");
  EXPECT_EQ(app.call("npu_notice"), answered("null"));
  res.write("licenses/QNN_VERSION.txt", "  2.31.0\n");
  EXPECT_EQ(app.call("npu_notice"), answered(R"(["2.31.0",[["QNN_NOTICE.txt","notice"]]])"));
  res.write("licenses/QNN_NOTICE_WINDOWS.txt", "w\n");
  EXPECT_EQ(app.call("npu_notice"), answered(R"(["2.31.0",[["QNN_NOTICE.txt","notice"],["QNN_NOTICE_WINDOWS.txt","w\n"]]])"));
}

TEST(SimpleCommands, InitialFilesTakesPendingPathsOnce) {
  TempFolder t;
  fs::path old = fs::current_path();
  fs::current_path(t.path());
  t.write("talk.wav", "x");
  t.write("-rf", "x");
  t.write("sub/b\xff.mp3", "x");
  fs::create_directory(t.path() / "dir");
  HeadlessApp app;
  app.arguments = {"-rf", "dir", "missing.wav", "./talk.wav", "sub//b\xff.mp3", "sub/../talk.wav"};
  app.state().pending.value = {"/opened/one.wav", "/opened/two\xe9.wav"};
  std::string root = t.path().string();
  json first = json::array({root + "/talk.wav", page_path_text(root + "/sub/b\xff.mp3"), root + "/sub/../talk.wav",
                            "/opened/one.wav", page_path_text(std::string("/opened/two\xe9.wav"))});
  EXPECT_EQ(app.call("initial_files"), answered(first.dump()));
  EXPECT_TRUE(app.state().page_ready.load());
  EXPECT_TRUE(app.state().pending.value.empty());
  first.erase(3);
  first.erase(3);
  EXPECT_EQ(app.call("initial_files"), answered(first.dump()));
  fs::current_path(old);
}

// A stand-in for the desktop opener on PATH that writes its arguments to a
// log, one per line.
class FakeOpener {
 public:
  FakeOpener() {
    log_ = folder_.path() / "log";
    fs::path script = folder_.write("xdg-open", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" +
                                                    log_.string() + "'\n");
    fs::permissions(script, fs::perms::owner_all);
    const char *path = std::getenv("PATH");
    saved_ = path ? path : "";
    setenv("PATH", (folder_.path().string() + ":" + saved_).c_str(), 1);
  }
  ~FakeOpener() { setenv("PATH", saved_.c_str(), 1); }
  // The lines written so far, after waiting for `lines` of them (at most 5 s).
  std::vector<std::string> lines(size_t count) {
    std::vector<std::string> out;
    for (int i = 0; i < 500; i++) {
      out.clear();
      std::istringstream in(read_file(log_));
      for (std::string line; std::getline(in, line);) out.push_back(line);
      if (out.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return out;
  }

 private:
  TempFolder folder_;
  fs::path log_;
  std::string saved_;
};

TEST(Links, OnlySecureWebAddressesReachTheOpener) {
  FakeOpener opener;
  HeadlessApp app;
  struct Case {
    const char *url;
    bool accepted;
  } cases[] = {
      {"https://", true},
      {"https://example.org/a?b=c#d", true},
      {"https://example.org/caf\xc3\xa9", true},
      {"http://example.org/", false},
      {"HTTPS://example.org/", false},
      {"https:/", false},
      {"https://example.org/a b", false},
      {"https://example.org/\tb", false},
      {"https://example.org/\n", false},
      {"https://example.org/\xc2\xa0", false},       // U+00A0
      {"https://example.org/\xe2\x80\x8a", false},   // U+200A
      {"https://example.org/\xe3\x80\x80", false},   // U+3000
      {"https://example.org/\xc2\x85", false},       // U+0085
      {"file:///etc/passwd", false},
      {"-https://x", false},
  };
  std::vector<std::string> opened;
  for (const Case &c : cases) {
    CallResult r = app.call("open_link", {{"url", c.url}});
    if (c.accepted) {
      EXPECT_EQ(r, answered("null")) << c.url;
      opened.push_back(c.url);
    } else {
      EXPECT_EQ(r, (CallResult{false, problem_json(unexpected_problem(std::string("Not a web address: ") + c.url))}))
          << c.url;
    }
  }
  // The openers run side by side: their lines may come in any order.
  std::vector<std::string> lines = opener.lines(opened.size());
  std::sort(lines.begin(), lines.end());
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(lines, opened);
}

TEST(Links, RevealOpensTheFolderAsAFileUri) {
  FakeOpener opener;
  TempFolder t;
  HeadlessApp app;
  // A folder whose name begins with a dash reaches the opener inside a URI
  // only (a relative "-rf/x" is refused as every relative path is).
  EXPECT_EQ(app.call("reveal", {{"path", (t.path() / "-rf" / "x").string()}}), answered("null"));
  EXPECT_EQ(app.call("reveal", {{"path", page_path_text(std::string("/tmp/a b\xff/c.wav"))}}), answered("null"));
  auto lines = opener.lines(2);
  std::sort(lines.begin(), lines.end());
  std::vector<std::string> expected{"file://" + t.path().string() + "/-rf", "file:///tmp/a%20b%FF"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected);
}

TEST(Links, OpenerMissingIsReported) {
  const char *path = std::getenv("PATH");
  std::string saved = path ? path : "";
  setenv("PATH", "/nonexistent", 1);
  HeadlessApp app;
  CallResult link = app.call("open_link", {{"url", "https://example.org"}});
  CallResult reveal = app.call("reveal", {{"path", "/tmp/x"}});
  setenv("PATH", saved.c_str(), 1);
  EXPECT_FALSE(link.ok);
  EXPECT_EQ(json::parse(link.json)["key"], "link.failed");
  EXPECT_EQ(json::parse(reveal.json)["key"], "reveal.failed");
  EXPECT_NE(json::parse(reveal.json)["detail"].get<std::string>(), "");
}

TEST(BlockingCommands, AJobWithoutAResultFailsItsCommand) {
  HeadlessApp app;
  auto thrown = app.runtime().run_blocking<std::string>([]() -> std::variant<std::string, Problem> {
    throw std::runtime_error("disk on fire");
  });
  ASSERT_TRUE(std::holds_alternative<Problem>(thrown));
  EXPECT_EQ(std::get<Problem>(thrown).key, "problem.unexpected");
  EXPECT_EQ(std::get<Problem>(thrown).detail, "the blocking job failed: disk on fire");
}

TEST(BlockingCommands, TranscribeAnswersNullWhateverTheJobDid) {
  HeadlessApp app;
  EXPECT_EQ(app.call("transcribe", {{"id", 1}, {"path", "/nonexistent.wav"}}), answered("null"));
  // "reading", then the decoding failure.
  auto events = app.events_named("job");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_NE(events[1].payload.find("\"step\":\"error\""), std::string::npos);
}

}  // namespace
}  // namespace sorvat::app
