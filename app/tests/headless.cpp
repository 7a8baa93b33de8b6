/*
 * Implements the test AppHandle: emitted events are kept under lock_ and then handed to on_event,
 * file panels take their answers in order from the queue script_dialog fills, and commands go
 * through deliver_call with a reply that fulfils a shared promise. The event list, panel log and
 * script share one mutex, so a test may read them while command threads emit.
 */
#include "headless.h"

#include "app/commands/args.h"
#include "app/models/download_control.h"
#include "app/records/page_json.h"

namespace sorvat::app {

HeadlessApp::HeadlessApp() = default;

HeadlessApp::~HeadlessApp() { end_tasks(*this); }

std::optional<std::string> HeadlessApp::emit(std::string_view event, const std::string &payload) {
  // A set emit_failure makes every event fail at once: it is neither recorded nor passed to
  // on_event.
  if (emit_failure) return emit_failure;
  RecordedEvent recorded{std::string(event), payload};
  {
    std::lock_guard guard(lock_);
    events_.push_back(recorded);
  }
  // on_event runs after the lock is released, so a callback that calls events() does not block on
  // lock_.
  if (on_event) on_event(recorded);
  return std::nullopt;
}

DialogAnswer HeadlessApp::show_dialog(const DialogRequest &request) {
  std::lock_guard guard(lock_);
  dialogs_.push_back(request);
  // The request is logged even when nothing is scripted; the empty answer reads as a cancel.
  if (script_.empty()) return {};
  DialogAnswer answer = std::move(script_.front());
  script_.pop_front();
  return answer;
}

void HeadlessApp::script_dialog(DialogAnswer answer) {
  std::lock_guard guard(lock_);
  script_.push_back(std::move(answer));
}

std::vector<DialogRequest> HeadlessApp::dialogs() const {
  std::lock_guard guard(lock_);
  return dialogs_;
}

std::shared_future<CallResult> HeadlessApp::call_async(std::string name, nlohmann::json args, bool from_window) {
  auto promise = std::make_shared<std::promise<CallResult>>();
  std::shared_future<CallResult> future = promise->get_future().share();
  // The reply holds the promise by shared pointer, so the command can answer after call_async has
  // returned.
  auto reply = std::make_shared<Reply>(
      [promise](bool ok, const std::string &json) { promise->set_value(CallResult{ok, json}); });
  deliver_call(*this, Call{std::move(name), std::move(args), reply, from_window});
  return future;
}

std::shared_future<CallResult> HeadlessApp::call_text(std::string name, std::string_view args_json,
                                                      bool from_window) {
  return call_async(std::move(name), parse_call_json(args_json), from_window);
}

CallResult HeadlessApp::call(std::string name, nlohmann::json args, bool from_window) {
  return call_async(std::move(name), std::move(args), from_window).get();
}

std::vector<RecordedEvent> HeadlessApp::events() const {
  std::lock_guard guard(lock_);
  return events_;
}

std::vector<RecordedEvent> HeadlessApp::events_named(std::string_view name) const {
  std::lock_guard guard(lock_);
  std::vector<RecordedEvent> out;
  for (const auto &e : events_) {
    if (e.name == name) out.push_back(e);
  }
  return out;
}

void HeadlessApp::clear_events() {
  std::lock_guard guard(lock_);
  events_.clear();
}

}  // namespace sorvat::app
