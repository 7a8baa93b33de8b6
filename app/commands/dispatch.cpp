#include "app/commands/dispatch.h"

#include <array>
#include <exception>

#include "app/commands/commands.h"
#include "app/records/page_json.h"
#include "sorvat_text.h"

namespace sorvat::app {

namespace {
constexpr const char *kNoAnswerText = "the command ended without an answer";
}  // namespace

void Reply::answer(bool ok, const std::string &json) {
  if (done_.exchange(true)) return;  // a call is answered once
  try {
    if (sink_) sink_(ok, json);
  } catch (...) {
    // Not delivered (out of memory on the way): a later answer may still be.
    done_.store(false);
    throw;
  }
}

Reply::~Reply() {
  try {
    if (!done_.load()) answer(false, text::json_quoted(kNoAnswerText));
  } catch (...) {
  }
}

void Reply::reject(const Problem &problem) { answer(false, problem_json(problem)); }
void Reply::refuse(const std::string &text) { answer(false, text::json_quoted(text)); }

void Reply::answer(const Outcome &outcome) {
  if (const auto *json = std::get_if<JsonText>(&outcome)) resolve(json->text);
  else reject(std::get<Problem>(outcome));
}

namespace {

constexpr auto M = Runs::main_thread;
constexpr auto A = Runs::async_task;
constexpr auto B = Runs::blocking_pool;

constexpr std::array<Command, 34> COMMANDS{{
    {"stop", M, stop_command},
    {"quiet", M, quiet_command},
    {"status", M, status_command, true},
    {"reveal", M, reveal_command},
    {"credits", M, credits_command},
    // Rendering a transcript of many hours, or listing a long index, takes
    // seconds: on a task of their own they never hold up the window.
    {"text_of", A, text_of_command},
    {"existing", M, existing_command},
    {"set_prefs", M, set_prefs_command, true},
    {"save_text", A, save_text_command},
    {"save_many", A, save_many_command},
    {"open_link", M, open_link_command},
    {"npu_notice", M, npu_notice_command},
    {"open_model", A, open_model_command},
    {"pick_files", A, pick_files_command},
    {"transcribe", B, transcribe_command},
    {"recent_list", A, recent_list_command},
    {"open_recent", M, open_recent_command, true},
    {"pick_folder", A, pick_folder_command},
    {"install_cli", B, install_cli_command},
    {"window_menu", M, window_menu_command},
    {"choose_model", M, choose_model_command, true},
    {"delete_model", M, delete_model_command, true},
    {"reload_audio", B, reload_audio_command},
    {"clear_recent", M, clear_recent_command, true},
    {"set_speakers", M, set_speakers_command, true},
    {"reveal_model", M, reveal_model_command},
    {"initial_files", M, initial_files_command},
    {"find_speakers", B, find_speakers_command},
    {"forget_recent", M, forget_recent_command, true},
    {"download_model", M, download_model_command},
    {"pause_download", M, pause_download_command},
    {"use_model_file", A, use_model_file_command},
    {"cancel_download", M, cancel_download_command},
    {"download_diarizer", M, download_diarizer_command},
}};

void run_body(AppHandle &app, const Command &command, Call call) {
  const std::shared_ptr<Reply> reply = call.reply;
  try {
    // The arguments move: a long call's copy would cost as much as parsing it.
    CommandCall context{app, Args(std::string(command.name), std::move(call.args)), call.from_window};
    Outcome outcome = [&]() -> Outcome {
      try {
        return command.body(context);
      } catch (const ArgRefusal &refusal) {
        reply->refuse(refusal.text);
        return json_null();  // dropped: the call is answered
      }
    }();
    reply->answer(outcome);
  } catch (...) {
    // Out of memory while reading the arguments, a body's own failure or
    // one while answering: the call is still answered (a second answer is
    // dropped), so nothing waits on it for ever.
    std::string detail = escaped_text(std::current_exception());
    try {
      reply->reject(unexpected_problem(detail));
    } catch (...) {
    }
  }
}

}  // namespace

std::span<const Command> command_table() { return COMMANDS; }

const Command *find_command(std::string_view name) {
  for (const Command &command : COMMANDS) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

std::string unknown_command_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

std::variant<CallRequest, std::string> call_request_of(nlohmann::json envelope) {
  if (!envelope.is_object()) return std::string("invalid command call: not an object");
  auto name = envelope.find("cmd");
  if (name == envelope.end() || !name->is_string())
    return std::string("invalid command call: no command name");
  CallRequest request{name->get<std::string>(), nlohmann::json::object()};
  if (auto args = envelope.find("args"); args != envelope.end()) request.args = std::move(*args);
  return request;
}

std::variant<CallRequest, std::string> read_call_request(std::string_view text) {
  try {
    return call_request_of(parse_call_json(text));
  } catch (const CallTextError &e) {
    return "invalid command call: " + e.reason;
  }
}

void deliver_call(AppHandle &app, Call call) {
  std::shared_ptr<Reply> reply = call.reply;
  std::string name = call.name;
  if (!invoke_handler(app, std::move(call)) && !reply->answered()) reply->refuse(unknown_command_text(name));
}

bool invoke_handler(AppHandle &app, Call call) {
  const Command *command = find_command(call.name);
  if (!command) return false;
  if (command->runs == Runs::main_thread) {
    run_body(app, *command, std::move(call));
    return true;
  }
  // The call moves to its task whole: a copy of a long call's arguments,
  // or freeing them, would hold up the caller's thread for as long as
  // parsing them did.
  std::shared_ptr<Reply> reply = call.reply;
  if (!app.runtime().spawn(
          [&app, command, call = std::move(call)]() mutable { run_body(app, *command, std::move(call)); })) {
    reply->reject(unexpected_problem("the command's task could not start"));
  }
  return true;
}

std::string escaped_text(const std::exception_ptr &error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception &e) {
    return e.what();
  } catch (...) {
    return "the command failed";
  }
}

}  // namespace sorvat::app
