#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/commands/call_queue.h"
#include "app/commands/dispatch.h"
#include "app/records/page_json.h"
#include "headless.h"
#include "store/catalog.h"
#include "testing/lock_holder.h"
#include "temp_folder.h"
#include "sorvat_text.h"

namespace sorvat::app {
namespace {

TEST(Dispatch, TableHoldsEachCommandOnce) {
  auto table = command_table();
  ASSERT_EQ(table.size(), 34u);
  for (size_t i = 0; i < table.size(); i++) {
    for (size_t j = i + 1; j < table.size(); j++) EXPECT_NE(table[i].name, table[j].name);
  }
}

// Whatever a command does with its reply, the caller hears exactly once:
// a second answer (a command that answers and then fails) is dropped, and a
// reply dropped unanswered (a task that never ran) says so as it goes.
TEST(Dispatch, EveryReplyAnswersExactlyOnce) {
  struct Case {
    const char *what;
    void (*use)(Reply &);
    bool ok;
    std::string json;
  };
  const Case cases[] = {
      {"answered", [](Reply &r) { r.resolve("1"); }, true, "1"},
      {"answered, then failed", [](Reply &r) { r.resolve("1"); r.refuse("late"); }, true, "1"},
      {"refused, then answered", [](Reply &r) { r.refuse("no"); r.resolve("2"); }, false, "\"no\""},
      {"dropped unanswered", [](Reply &) {}, false, "\"the command ended without an answer\""},
  };
  for (const Case &c : cases) {
    std::vector<std::pair<bool, std::string>> heard;
    {
      Reply reply([&heard](bool ok, const std::string &json) { heard.emplace_back(ok, json); });
      c.use(reply);
    }
    ASSERT_EQ(heard.size(), 1u) << c.what;
    EXPECT_EQ(heard[0].first, c.ok) << c.what;
    EXPECT_EQ(heard[0].second, c.json) << c.what;
  }
}

TEST(Dispatch, UnknownNamesAreRefusedByTheShellText) {
  HeadlessApp app;
  for (const char *name : {"Stop", "stop ", "sto", "stopp", ""}) {
    CallResult r = app.call(name);
    EXPECT_FALSE(r.ok) << name;
    EXPECT_EQ(r.json, "\"Command " + std::string(name) + " not found\"");
  }
}

// The window's bridge reads a call's text with read_call_request and hands it
// on with deliver_call; these run the same steps.
CallResult bridge(HeadlessApp &app, const std::string &text) {
  auto request = read_call_request(text);
  if (auto *refusal = std::get_if<std::string>(&request)) return {false, text::json_quoted(*refusal)};
  auto promise = std::make_shared<std::promise<CallResult>>();
  auto reply = std::make_shared<Reply>([promise](bool ok, const std::string &json) { promise->set_value({ok, json}); });
  CallRequest &call = std::get<CallRequest>(request);
  deliver_call(app, Call{std::move(call.name), std::move(call.args), reply, true});
  return promise->get_future().get();
}

std::string nested(size_t depth, bool objects) {
  std::string open = objects ? "{\"a\":" : "[", close = objects ? "}" : "]";
  std::string text;
  for (size_t i = 0; i < depth; i++) text += open;
  text += "1";
  for (size_t i = 0; i < depth; i++) text += close;
  return text;
}

TEST(Dispatch, TheBridgeRefusesWhatNoCallHolds) {
  HeadlessApp app;
  std::string too_deep = "invalid command call: nested deeper than 32 levels";
  struct Case {
    std::string text, refusal;
  } cases[] = {
      {R"({"cmd":"stop","args":{"id":)" + nested(100000, false) + "}}", too_deep},
      {R"({"cmd":"stop","args":{"id":)" + nested(100000, true) + "}}", too_deep},
      // The envelope and the arguments' object count: 30 more is one too many.
      {R"({"cmd":"stop","args":{"id":)" + nested(31, false) + "}}", too_deep},
      {"[1]", "invalid command call: not an object"},
      {R"({"args":{}})", "invalid command call: no command name"},
      {R"({"cmd":1})", "invalid command call: no command name"},
      {"{\"cmd\":\"stop\",\"args\":{\"\\u0000duplicate\":\"id\",\"id\":1}}",
       "invalid command call: a member named like the duplicate mark"},
      {R"({"cmd":"text_of","args":{"ext":"txt","name":"a","duration":1,"model":null,"times":false,)"
       R"("names":null,"diarizer":null,"segments":[{"start":0,"start":1,"end":1,"text":"a","words":[]}]}})",
       "invalid args `segments` for command `text_of`: duplicate field `start`"},
      {R"({"cmd":"Stop","args":{}})", "Command Stop not found"},
  };
  for (const Case &c : cases) EXPECT_EQ(bridge(app, c.text), (CallResult{false, text::json_quoted(c.refusal)})) << c.text.substr(0, 80);
  EXPECT_FALSE(bridge(app, "not json").ok);
  EXPECT_TRUE(bridge(app, "not json").json.starts_with("\"invalid command call: ")) << bridge(app, "not json").json;

  // At the limit the call is read; its argument is then refused by its type.
  EXPECT_EQ(bridge(app, R"({"cmd":"stop","args":{"id":)" + nested(30, false) + "}}").json,
            text::json_quoted("invalid args `id` for command `stop`: invalid type: sequence, expected u32"));
  // A duplicate in the arguments' own object keeps the last value.
  EXPECT_EQ(bridge(app, R"({"cmd":"stop","args":{"id":"x","id":5}})"), (CallResult{true, "null"}));
  EXPECT_EQ(app.state().stop.load(), 5u);
}

// The window's main loop and its tasks, turned by hand: what ran where, and
// in which order, is in the test's hands.
struct HandTurned {
  std::deque<std::function<void()>> main, away;
  bool away_starts = true;
  CallQueue::Threads threads() {
    return {.to_main = [this](std::function<void()> work) { main.push_back(std::move(work)); },
            .away = [this](std::function<void()> work) {
              // As the run time's tasks do, what escapes the work goes nowhere.
              if (away_starts)
                away.push_back([work = std::move(work)] {
                  try {
                    work();
                  } catch (...) {
                  }
                });
              return away_starts;
            }};
  }
  static void turn(std::deque<std::function<void()>> &queue) {
    ASSERT_FALSE(queue.empty());
    auto work = std::move(queue.front());
    queue.pop_front();
    work();
  }
  void settle() {
    while (!main.empty() || !away.empty()) turn(main.empty() ? away : main);
  }
};

// What each call heard, in the order the page heard it.
struct Heard {
  std::vector<std::pair<std::string, CallResult>> answers;
  std::shared_ptr<Reply> reply(std::string label) {
    return std::make_shared<Reply>([this, label](bool ok, const std::string &json) {
      answers.emplace_back(label, CallResult{ok, json});
    });
  }
};

std::string call_text(const std::string &name, const nlohmann::json &args) {
  return nlohmann::json{{"cmd", name}, {"args", args}}.dump();
}

// A call too long to parse on the main thread leaves it at once; when it is
// a main-thread command it runs on a task too, and the main-thread call
// behind it waits its turn, so the page hears both in the order it sent them.
TEST(CallQueue, ALongCallLeavesTheMainThreadAndKeepsItsTurn) {
  TempFolder folder;
  HeadlessApp app;
  app.data_dir = folder.path() / "data";
  app.cache_dir = folder.path() / "cache";
  HandTurned loop;
  CallQueue calls(app, loop.threads());
  Heard heard;

  std::string there = folder.write("there.wav", "x").string();
  nlohmann::json paths = nlohmann::json::array();
  for (int i = 0; i < 5000; i++) paths.push_back((folder.path() / ("gone" + std::to_string(i) + ".wav")).string());
  paths[2500] = there;
  std::string long_text = call_text("existing", {{"paths", paths}});
  ASSERT_GE(long_text.size(), kLargeCallText);

  calls.take(long_text, heard.reply("long"), true);
  EXPECT_EQ(loop.away.size(), 1u) << "the long text was parsed on the main thread";
  calls.take(call_text("existing", {{"paths", {there}}}), heard.reply("short"), true);
  EXPECT_TRUE(heard.answers.empty()) << "the short call overtook the long one";
  EXPECT_EQ(calls.waiting(), 2u);

  HandTurned::turn(loop.away);  // parsed
  HandTurned::turn(loop.main);  // handed on: the body goes to a task as well
  EXPECT_EQ(loop.away.size(), 1u) << "the long main-thread command ran on the main thread";
  EXPECT_TRUE(heard.answers.empty());
  loop.settle();

  std::string found = nlohmann::json::array({there}).dump();
  using Answers = std::vector<std::pair<std::string, CallResult>>;
  EXPECT_EQ(heard.answers, (Answers{{"long", {true, found}}, {"short", {true, found}}}));
  EXPECT_EQ(calls.waiting(), 0u);

  // A stored transcript's answer is built on a task, whatever the text's size.
  heard.answers.clear();
  calls.take(call_text("open_recent", {{"id", "00000001"}}), heard.reply("open"), true);
  EXPECT_EQ(loop.away.size(), 1u);
  EXPECT_TRUE(heard.answers.empty());
  loop.settle();
  ASSERT_EQ(heard.answers.size(), 1u);
  EXPECT_EQ(heard.answers[0].second, app.call("open_recent", {{"id", "00000001"}}));
}

// A long call answers as the same call sent short would, through the same
// refusals; when no task can start, the main thread does the work itself.
TEST(CallQueue, LongAndShortCallsAnswerAlike) {
  const std::string pad(kLargeCallText, 'p');
  nlohmann::json words = nlohmann::json::array();
  for (int i = 0; i < 3000; i++) words.push_back({{"start", i}, {"end", i + 0.5}, {"text", "w" + std::to_string(i)}});
  nlohmann::json text_of = {{"ext", "txt"}, {"name", "talk"}, {"duration", 3001}, {"model", nullptr},
                            {"segments", {{{"start", 0}, {"end", 3000}, {"text", "many words"}, {"words", words}}}},
                            {"times", true}, {"names", nullptr}, {"diarizer", nullptr}};
  struct Case {
    const char *what;
    std::string text;
    CallResult expected;
  };
  HeadlessApp app;
  const Case cases[] = {
      {"an asynchronous command", call_text("text_of", text_of), app.call("text_of", text_of)},
      {"an argument of the wrong type", call_text("stop", {{"id", "x"}, {"pad", pad}}),
       {false, text::json_quoted(refusal_text("stop", "id", "invalid type: string \"x\", expected u32"))}},
      {"no command of that name", call_text("stopp", {{"pad", pad}}), {false, "\"Command stopp not found\""}},
      {"no call", "[\"" + pad + "\"]", {false, "\"invalid command call: not an object\""}},
  };
  for (bool away_starts : {true, false}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.what) + (away_starts ? "" : ", no task"));
      ASSERT_GE(c.text.size(), kLargeCallText);
      HandTurned loop;
      loop.away_starts = away_starts;
      CallQueue calls(app, loop.threads());
      auto promise = std::make_shared<std::promise<CallResult>>();
      calls.take(c.text, std::make_shared<Reply>([promise](bool ok, const std::string &json) {
                   promise->set_value({ok, json});
                 }), true);
      loop.settle();
      EXPECT_EQ(promise->get_future().get(), c.expected);
    }
  }
}

nlohmann::json some_prefs() {
  return {{"next_to_original", true}, {"times", false}, {"frames", false}, {"fps", 24.0}, {"video_rate", true},
          {"speed", 1.0}, {"volume", 1.0}, {"side", 0.0}, {"speakers", true}, {"names", false}};
}

// Another instance holding a stored file's lock (paused, hung, or on a
// network file system) neither holds up the window's main thread nor its
// later calls for long: a command that changes the file runs on a task in
// its turn, fails after a bounded wait with a message that says why, and
// the call behind it is answered then, while the lock is still held.
TEST(CallQueue, ALockAnotherProcessHoldsFailsItsCallInTimeAndLaterCallsAreAnswered) {
  TempFolder folder;
  HeadlessApp app;
  const fs::path data = folder.path() / "data";
  app.data_dir = data;
  app.cache_dir = folder.path() / "cache";
  fs::create_directories(data / "recent");
  fs::create_directories(data / "models");
  sorvat::testing::LockHolder holder({data / "settings.lock", data / "models" / "refusals.lock", data / "recent" / "lock"});
  ASSERT_TRUE(holder.held());

  const nlohmann::json prefs = some_prefs();
  struct Case {
    const char *command;
    nlohmann::json args;
    fs::path lock;
    HandTurned loop;
    Heard heard;
    std::unique_ptr<CallQueue> calls;
  } cases[] = {
      {"set_prefs", {{"prefs", prefs}}, data / "settings.lock", {}, {}, {}},
      {"forget_recent", {{"id", "00000001"}}, data / "recent" / "lock", {}, {}, {}},
      {"clear_recent", nlohmann::json::object(), data / "recent" / "lock", {}, {}, {}},
      {"set_speakers",
       {{"id", "00000001"}, {"segments", nlohmann::json::array()}, {"names", nlohmann::json::array()},
        {"stretches", nlohmann::json::array()}, {"hidden", false}},
       data / "recent" / "lock", {}, {}, {}},
      {"delete_model", {{"name", std::string(store::active_catalog().models.front().id)}, {"part", false}}, data / "settings.lock", {}, {}, {}},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.command);
    c.calls = std::make_unique<CallQueue>(app, c.loop.threads());
    c.calls->take(call_text(c.command, c.args), c.heard.reply("held"), true);
    c.calls->take(call_text("stop", {{"id", 7}}), c.heard.reply("behind"), true);
    // Nothing of it ran on the main thread: the body waits on a task.
    EXPECT_EQ(c.loop.away.size(), 1u);
    EXPECT_TRUE(c.loop.main.empty());
    EXPECT_TRUE(c.heard.answers.empty());
  }
  // The bodies wait side by side, each on its own task.
  std::vector<std::thread> tasks;
  for (Case &c : cases) tasks.emplace_back([&c] { HandTurned::turn(c.loop.away); });
  for (std::thread &t : tasks) t.join();
  for (Case &c : cases) {
    SCOPED_TRACE(c.command);
    c.loop.settle();
    ASSERT_EQ(c.heard.answers.size(), 2u);
    EXPECT_EQ(c.heard.answers[0].first, "held");
    EXPECT_FALSE(c.heard.answers[0].second.ok);
    std::string said = c.heard.answers[0].second.json;
    EXPECT_NE(said.find("couldn't lock " + c.lock.string() + ": another sorvat is holding it"), std::string::npos)
        << said;
    EXPECT_EQ(c.heard.answers[1], (std::pair<std::string, CallResult>{"behind", {true, "null"}}));
    EXPECT_EQ(c.calls->waiting(), 0u);
  }
}

// An application whose data folder cannot be looked up without a throw that
// is no std::exception: every command body that asks for it throws.
struct ThrowingApp : HeadlessApp {
  FolderLookup app_data_dir() override { throw 7; }
};

// However the work of a call ends, the call is answered and the calls behind
// it go on: a body that throws (on a task or on the main thread) answers
// "problem.unexpected", and so does a call whose first answer failed on its
// way to the page.
TEST(CallQueue, ACallThatThrowsIsAnsweredAndTheQueueGoesOn) {
  ThrowingApp app;
  struct Case {
    const char *what;
    std::string text;
    bool answer_fails_once;
  } cases[] = {
      {"a body that throws on its task", call_text("set_prefs", {{"prefs", some_prefs()}}), false},
      {"a body that throws on the main thread", call_text("reveal_model", nlohmann::json::object()), false},
      {"an answer that fails", call_text("stop", {{"id", 3}}), true},
      {"a long call whose body throws",
       call_text("set_prefs", {{"prefs", some_prefs()}, {"pad", std::string(kLargeCallText, 'p')}}), false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    HandTurned loop;
    CallQueue calls(app, loop.threads());
    Heard heard;
    int failures_left = c.answer_fails_once ? 1 : 0;
    calls.take(c.text, std::make_shared<Reply>([&](bool ok, const std::string &json) {
                 if (failures_left-- > 0) throw std::bad_alloc();
                 heard.answers.emplace_back("first", CallResult{ok, json});
               }), true);
    calls.take(call_text("stop", {{"id", 4}}), heard.reply("behind"), true);
    loop.settle();
    ASSERT_EQ(heard.answers.size(), 2u);
    EXPECT_EQ(heard.answers[0].first, "first");
    EXPECT_FALSE(heard.answers[0].second.ok);
    EXPECT_EQ(nlohmann::json::parse(heard.answers[0].second.json).value("key", ""), "problem.unexpected")
        << heard.answers[0].second.json;
    EXPECT_EQ(heard.answers[1], (std::pair<std::string, CallResult>{"behind", {true, "null"}}));
    EXPECT_EQ(calls.waiting(), 0u);
  }
}

}  // namespace
}  // namespace sorvat::app
