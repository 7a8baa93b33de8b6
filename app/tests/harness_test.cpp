// The harness program as the page tests use it: JSON lines in, answers and
// events out, and the records written to files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "temp_folder.h"

namespace sorvat::app {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Harness, AnswersEventsAndRecordFiles) {
  TempFolder t;
  fs::create_directory(t.path() / "records");
  fs::create_directory(t.path() / "data");
  // A call nested 100,000 deep is refused while it is read; the harness goes on.
  std::string deep = "{\"cmd\":\"stop\",\"args\":{\"id\":" + std::string(100000, '[') + std::string(100000, ']') + "}}\n";
  fs::path input = t.write("in.jsonl",
                           "{\"cmd\":\"stop\",\"args\":{\"id\":7}}\n"
                           "{\"cmd\":\"stop\",\"args\":{\"id\":\"7\"}}\n"
                           "{\"cmd\":\"Stop\"}\n"
                           "{\"cmd\":\"status\",\"save\":\"status.json\"}\n"
                           "{\"cmd\":\"window_menu\",\"args\":{\"atCursor\":true},\"window\":false}\n"
                           "not json\n" +
                               deep +
                           "{\"cmd\":\"transcribe\",\"args\":{\"id\":2,\"path\":\"/none.wav\"}}\n"
                           "{\"save_events\":\"events.json\"}\n");
  std::string exe = std::string(SORVAT_BIN_DIR) + "/sorvat-harness";
  std::string data = (t.path() / "data").string(), records = (t.path() / "records").string();
  std::vector<std::string> args{exe, "--data", data, "--records", records};
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  fs::path out = t.path() / "out";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ), 0);
  int status;
  waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::string reading = R"({"id":2,"step":"reading",)";
  std::string job = R"({"id":2,"step":"error",)";
  std::string lines = slurp(out);
  std::istringstream in(lines);
  std::vector<std::string> got;
  for (std::string line; std::getline(in, line);) got.push_back(line);
  ASSERT_EQ(got.size(), 10u) << lines.substr(0, 4000);
  EXPECT_EQ(got[0], R"({"n":1,"cmd":"stop","ok":true,"answer":null})");
  EXPECT_EQ(got[1],
            R"({"n":2,"cmd":"stop","ok":false,"answer":"invalid args `id` for command `stop`: invalid type: string \"7\", expected u32"})");
  EXPECT_EQ(got[2], R"({"n":3,"cmd":"Stop","ok":false,"answer":"Command Stop not found"})");
  EXPECT_TRUE(got[3].starts_with(R"({"n":4,"cmd":"status","ok":true,"answer":{"model":null,)")) << got[3];
  EXPECT_TRUE(got[4].starts_with(R"({"n":5,"cmd":"window_menu","ok":false,)")) << got[4];
  EXPECT_TRUE(got[5].starts_with(R"({"error":"not JSON: )")) << got[5];
  EXPECT_EQ(got[6], R"({"error":"not JSON: nested deeper than 32 levels"})");
  EXPECT_TRUE(got[7].starts_with(R"({"event":"job","payload":)" + reading)) << got[7];
  EXPECT_TRUE(got[8].starts_with(R"({"event":"job","payload":)" + job)) << got[8];
  EXPECT_EQ(got[9], R"({"n":6,"cmd":"transcribe","ok":true,"answer":null})");
  EXPECT_EQ(R"({"n":4,"cmd":"status","ok":true,"answer":)" + slurp(t.path() / "records/status.json") + "}", got[3]);
  EXPECT_TRUE(slurp(t.path() / "records/events.json").starts_with(R"([{"event":"job","payload":)" + reading));
}

// Starts a program with standard input and output on files; `env` adds
// variables to this process's own.
pid_t spawn(const std::vector<std::string> &args, const fs::path &in, const fs::path &out,
            const std::vector<std::string> &env = {}) {
  std::vector<char *> argv;
  std::vector<std::string> copy = args, env_copy = env;
  for (auto &a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char *> envp;
  for (auto &e : env_copy) envp.push_back(e.data());
  for (char **e = environ; *e; e++) envp.push_back(*e);
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The child's wait status; -1 when it could not be had.
int wait_status(pid_t pid) {
  int status = 0;
  if (pid <= 0 || waitpid(pid, &status, 0) != pid) return -1;
  return status;
}

bool ran(pid_t pid) {
  int status = wait_status(pid);
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A model file and a short recording, made by svfgen, and a data folder
// whose settings choose the model.
struct JobFiles {
  fs::path model, sound, data;
  explicit JobFiles(const TempFolder &t) {
    const std::string bin = SORVAT_BIN_DIR;
    model = t.path() / "bursts.svf";
    sound = t.path() / "chirp.wav";
    data = t.path() / "data";
    EXPECT_TRUE(ran(spawn({bin + "/svfgen", "bursts", model.string()}, "/dev/null", t.path() / "m.out")));
    EXPECT_TRUE(ran(spawn({bin + "/svfgen", "chirp", sound.string(), "1.2"}, "/dev/null", t.path() / "c.out")));
    fs::create_directory(data);
    t.write("data/settings.json", "{\"model_file\":\"" + model.string() + "\",\"prefs\":{\"speakers\":false}}");
  }
};

// The last "job" event's step for each job id in the harness's output.
std::map<int, std::string> last_steps(const std::string &output) {
  std::map<int, std::string> last;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    const std::string head = R"({"event":"job","payload":{"id":)";
    if (!line.starts_with(head)) continue;
    int id = std::stoi(line.substr(head.size()));
    size_t at = line.find("\"step\":\"");
    if (at == std::string::npos) continue;
    at += 8;
    last[id] = line.substr(at, line.find('"', at) - at);
  }
  return last;
}

// The page enables Stop before it asks to transcribe, so a stop can land
// before the job's thread has begun: each such job still ends stopped, and
// nothing is kept.
TEST(Harness, AStopRightAfterTheStartStopsTheJob) {
  TempFolder t;
  JobFiles files(t);
  const int pairs = 40;
  std::string lines;
  for (int i = 1; i <= pairs; i++) {
    std::string id = std::to_string(i);
    lines += "{\"cmd\":\"transcribe\",\"args\":{\"id\":" + id + ",\"path\":\"" + files.sound.string() +
             "\"},\"nowait\":true}\n{\"cmd\":\"stop\",\"args\":{\"id\":" + id + "}}\n{\"wait\":true}\n";
  }
  fs::path in = t.write("in", lines), out = t.path() / "out";
  ASSERT_TRUE(ran(spawn({std::string(SORVAT_BIN_DIR) + "/sorvat-harness", "--data", files.data.string(), "--cache",
                         (t.path() / "cache").string()},
                        in, out)));
  std::map<int, std::string> last = last_steps(slurp(out));
  ASSERT_EQ(last.size(), size_t(pairs));
  for (const auto &[id, step] : last) EXPECT_EQ(step, "stopped") << "job " << id;
  EXPECT_FALSE(fs::exists(files.data / "recent" / "index.json"));
}

// A port on 127.0.0.1 that takes connections (the system completes them)
// and never answers; closed with the object.
struct SilentPort {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  uint16_t port = 0;
  SilentPort() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), len) == 0 && ::listen(fd, 8) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
      port = ntohs(a.sin_port);
  }
  ~SilentPort() { ::close(fd); }
};

// Input that ends while a download runs: the download is paused, the
// harness waits for its worker and exits normally.
TEST(Harness, EndingWhileADownloadRunsPausesItAndExitsCleanly) {
  TempFolder t;
  SilentPort server;
  ASSERT_NE(server.port, 0);
  fs::create_directory(t.path() / "data");
  fs::path in = t.write("in", "{\"cmd\":\"download_diarizer\"}\n"), out = t.path() / "out";
  pid_t pid = spawn({std::string(SORVAT_BIN_DIR) + "/sorvat-harness", "--data", (t.path() / "data").string()}, in,
                    out, {"SORVAT_MODEL_BASE=http://127.0.0.1:" + std::to_string(server.port)});
  int status = wait_status(pid);
  std::string output = slurp(out);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << "\n" << output;
  EXPECT_EQ(WEXITSTATUS(status), 0) << output;
  EXPECT_NE(output.find(R"({"n":1,"cmd":"download_diarizer","ok":true,"answer":null})"), std::string::npos) << output;
  EXPECT_NE(output.find(R"("step":"paused")"), std::string::npos) << output;
}

// Two instances on one data folder, twenty jobs each sent at once: every
// job that says it kept its transcript did, under an id of its own, and no
// save reports a failure.
TEST(Harness, TwoInstancesOnOneDataFolderKeepEveryTranscript) {
  TempFolder t;
  const std::string bin = SORVAT_BIN_DIR;
  JobFiles files(t);
  const fs::path &sound = files.sound;
  pid_t pids[2];
  for (int p = 0; p < 2; p++) {
    std::string lines;
    for (int i = 1; i <= 20; i++) {
      fs::path media = t.path() / ("p" + std::to_string(p) + "-" + std::to_string(i) + ".wav");
      fs::copy_file(sound, media);
      lines += "{\"cmd\":\"transcribe\",\"args\":{\"id\":" + std::to_string(i) + ",\"path\":\"" + media.string() +
               "\"},\"nowait\":true}\n";
    }
    lines += "{\"wait\":true}\n";
    fs::path in = t.write("in" + std::to_string(p), lines);
    pids[p] = spawn({bin + "/sorvat-harness", "--data", (t.path() / "data").string(), "--cache",
                     (t.path() / "cache" / std::to_string(p)).string()},
                    in, t.path() / ("out" + std::to_string(p)));
  }
  for (pid_t pid : pids) ASSERT_TRUE(ran(pid));
  std::set<std::string> ids;
  for (int p = 0; p < 2; p++) {
    std::istringstream out(slurp(t.path() / ("out" + std::to_string(p))));
    int done = 0;
    for (std::string line; std::getline(out, line);) {
      if (line.find("\"step\":\"done\"") == std::string::npos) continue;
      done++;
      EXPECT_NE(line.find("\"problem\":null"), std::string::npos) << line;
      size_t at = line.find("\"recent\":\"");
      ASSERT_NE(at, std::string::npos) << line;
      at += 10;
      ids.insert(line.substr(at, line.find('"', at) - at));
    }
    EXPECT_EQ(done, 20);
  }
  EXPECT_EQ(ids.size(), 40u);
  std::string index = slurp(t.path() / "data" / "recent" / "index.json");
  for (const std::string &id : ids) {
    EXPECT_NE(index.find("\"id\":\"" + id + "\""), std::string::npos) << id;
    EXPECT_TRUE(fs::exists(t.path() / "data" / "recent" / (id + ".json"))) << id;
  }
}

// Three instances on one data folder change the settings at once, each its
// own choice (one the preferences, two the model file): every change is
// answered ok, the last of each is what the file holds, and what nobody
// changed (the window) is still there.
TEST(Harness, InstancesChangingTheSettingsAtOnceLoseNoChoice) {
  TempFolder t;
  const std::string bin = SORVAT_BIN_DIR;
  fs::path model = t.path() / "bursts.svf";
  ASSERT_TRUE(ran(spawn({bin + "/svfgen", "bursts", model.string()}, "/dev/null", t.path() / "m.out")));
  fs::create_directory(t.path() / "data");
  t.write("data/settings.json", "{\"window\": [800, 600], \"prefs\": {\"speakers\": false}}");
  constexpr int rounds = 40;
  pid_t pids[3];
  for (int p = 0; p < 3; p++) {
    std::string lines;
    for (int i = 1; i <= rounds; i++)
      lines += p == 0 ? "{\"cmd\":\"set_prefs\",\"args\":{\"prefs\":{\"speakers\":false,\"fps\":" +
                            std::to_string(i) + "}}}\n"
                      : "{\"cmd\":\"open_model\",\"args\":{\"path\":\"" + model.string() + "\"}}\n";
    fs::path in = t.write("in" + std::to_string(p), lines);
    pids[p] = spawn({bin + "/sorvat-harness", "--data", (t.path() / "data").string(), "--cache",
                     (t.path() / "cache" / std::to_string(p)).string()},
                    in, t.path() / ("out" + std::to_string(p)));
  }
  for (pid_t pid : pids) ASSERT_TRUE(ran(pid));
  for (int p = 0; p < 3; p++) {
    std::istringstream out(slurp(t.path() / ("out" + std::to_string(p))));
    int ok = 0;
    for (std::string line; std::getline(out, line);) {
      if (line.find("\"ok\":true") != std::string::npos) ok++;
      else ADD_FAILURE() << line;
    }
    EXPECT_EQ(ok, rounds) << p;
  }
  nlohmann::json settings = nlohmann::json::parse(slurp(t.path() / "data" / "settings.json"));
  EXPECT_EQ(settings["model_file"], model.string());
  EXPECT_EQ(settings["prefs"]["fps"], double(rounds));
  EXPECT_EQ(settings["prefs"]["speakers"], false);
  EXPECT_EQ(settings["window"], nlohmann::json::array({800.0, 600.0}));
  for (const auto &e : fs::directory_iterator(t.path() / "data"))
    EXPECT_NE(e.path().filename().string().rfind(".settings.json.", 0), 0u) << e.path();
}

}  // namespace
}  // namespace sorvat::app
