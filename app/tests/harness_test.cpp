// The harness program as the page tests use it: JSON lines in, answers and
// events out, and the records written to files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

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

}  // namespace
}  // namespace sorvat::app
