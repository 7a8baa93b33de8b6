// The command dispatcher: the page's 34 commands by name, where each runs
// (on the main thread inside the dispatcher, as a task, or as a task that
// hands its work to the blocking pool) and the one answer each call gets.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "app/commands/args.h"
#include "app/core/handle.h"
#include "library/problem.h"

namespace sorvat::app {

// A success: the answer's compact JSON text ("null" for nothing).
struct JsonText {
  std::string text;
};
inline JsonText json_null() { return {"null"}; }

using Outcome = std::variant<JsonText, Problem>;

// Where a call's answer goes. Answered exactly once: later answers are
// dropped, and a reply dropped unanswered answers as it goes. `ok` false is a rejection, its JSON a Problem object or, for the
// shell's own refusals, a JSON string.
class Reply {
 public:
  using Sink = std::function<void(bool ok, const std::string &json)>;
  explicit Reply(Sink sink) : sink_(std::move(sink)) {}
  // Dropped unanswered (a task that never ran): answers that there is no
  // answer, so that the caller does not wait for ever.
  ~Reply();
  Reply(const Reply &) = delete;
  Reply &operator=(const Reply &) = delete;
  void resolve(const std::string &json) { answer(true, json); }
  void reject(const Problem &problem);
  void refuse(const std::string &text);  // the shell's plain-text refusal
  void answer(const Outcome &outcome);
  bool answered() const { return done_.load(); }

 private:
  void answer(bool ok, const std::string &json);
  Sink sink_;
  std::atomic<bool> done_{false};
};

// One call of the page.
struct Call {
  std::string name;
  nlohmann::json args = nlohmann::json::object();
  std::shared_ptr<Reply> reply;
  // The calling page is shown in a window of its own (window_menu needs one).
  bool from_window = true;
};

// What a command's body gets: the handle and a reader of its arguments.
// The body reads every argument before it does anything; the first that
// cannot be read throws ArgRefusal and the dispatcher refuses the call.
struct CommandCall {
  AppHandle &app;
  Args args;
  bool from_window = true;
};

using Body = Outcome (*)(CommandCall &call);

enum class Runs { main_thread, async_task, blocking_pool };

struct Command {
  std::string_view name;
  Runs runs;
  Body body;
  // A main-thread command that the window runs on a task, in its turn
  // (call_queue.h): its answer holds a whole stored transcript, or it
  // changes a stored file under a lock that another instance may hold for
  // seconds.
  bool on_task = false;
};

// The 34 commands, shortest name first; a lookup goes by name.
std::span<const Command> command_table();
const Command *find_command(std::string_view name);

// The shell's text for a name that is none of the commands.
std::string unknown_command_text(std::string_view name);

// The page's call as its bridge sends it: a JSON object with the command's
// name under "cmd" and its arguments under "args" (an empty object when
// left out). The window's bridge and the test harness read calls only
// through these, so both refuse the same texts the same way.
struct CallRequest {
  std::string name;
  nlohmann::json args;
};
// From text parsed by parse_call_json; the refusal's text otherwise.
std::variant<CallRequest, std::string> call_request_of(nlohmann::json envelope);
// Parses and reads the text; the refusal's text ("invalid command call: "
// and the reason) otherwise.
std::variant<CallRequest, std::string> read_call_request(std::string_view text);

// invoke_handler, and the shell's refusal for a name that is none of the
// commands.
void deliver_call(AppHandle &app, Call call);

// Matches the call's name exactly. Unknown: answers nothing, false (the
// shell refuses). Main-thread commands run to their end here; the others
// start as tasks on the handle's run time and answer later. Whatever a body
// throws (out of memory included) answers the call as "problem.unexpected":
// no call is ever left without its answer.
bool invoke_handler(AppHandle &app, Call call);

// The text of an exception that escaped a command's work, for the
// "problem.unexpected" it is answered with.
std::string escaped_text(const std::exception_ptr &error);

}  // namespace sorvat::app
