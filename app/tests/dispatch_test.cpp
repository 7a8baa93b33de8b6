#include <gtest/gtest.h>

#include <future>
#include <utility>
#include <vector>

#include "app/commands/dispatch.h"
#include "app/records/page_json.h"
#include "headless.h"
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

}  // namespace
}  // namespace sorvat::app
