#include "app/commands/call_queue.h"

#include <optional>
#include <utility>
#include <variant>

namespace sorvat::app {

struct CallQueue::Entry {
  Text text;  // read by the parsing task while `request` is unset
  std::shared_ptr<Reply> reply;
  bool from_window = true;
  bool large = false;
  std::optional<std::variant<CallRequest, std::string>> request;  // set on the main thread
};

CallQueue::CallQueue(AppHandle &app, Threads threads) : app_(app), threads_(std::move(threads)) {}

void CallQueue::take(std::string text, std::shared_ptr<Reply> reply, bool from_window) {
  auto kept = std::make_shared<const std::string>(std::move(text));
  take(Text{*kept, kept}, std::move(reply), from_window);
}

void CallQueue::take(Text text, std::shared_ptr<Reply> reply, bool from_window) {
  auto entry = std::make_shared<Entry>();
  entry->text = std::move(text);
  entry->reply = std::move(reply);
  entry->from_window = from_window;
  entry->large = entry->text.text.size() >= kLargeCallText;
  entries_.push_back(entry);
  if (entry->large) {
    bool started = threads_.away([this, entry] {
      auto request = read_call_request(entry->text.text);
      entry->text = {};
      threads_.to_main([this, entry, request = std::move(request)]() mutable {
        entry->request = std::move(request);
        pump();
      });
    });
    if (started) return;
  }
  entry->request = read_call_request(entry->text.text);
  entry->text = {};
  pump();
}

bool CallQueue::runs_away(const Entry &entry, const Command *command) const {
  return command && command->runs == Runs::main_thread && (entry.large || command->holds_transcript);
}

void CallQueue::pump() {
  // A body that turns the main loop (a panel) lets later calls wait for it
  // rather than run inside it.
  if (pumping_) return;
  pumping_ = true;
  while (!busy_ && !entries_.empty() && entries_.front()->request) {
    std::shared_ptr<Entry> entry = std::move(entries_.front());
    entries_.pop_front();
    if (auto *refusal = std::get_if<std::string>(&*entry->request)) {
      entry->reply->refuse(*refusal);
      continue;
    }
    auto &request = std::get<CallRequest>(*entry->request);
    auto call = std::make_shared<Call>(Call{.name = std::move(request.name),
                                            .args = std::move(request.args),
                                            .reply = entry->reply,
                                            .from_window = entry->from_window});
    if (on_start) on_start(call->name);
    if (runs_away(*entry, find_command(call->name))) {
      // Its answer goes to the main thread before the calls behind it move
      // on, so the page hears the answers of main-thread commands in order.
      busy_ = true;
      bool started = threads_.away([this, call] {
        deliver_call(app_, std::move(*call));
        threads_.to_main([this] {
          busy_ = false;
          pump();
        });
      });
      if (started) break;
      busy_ = false;
    }
    deliver_call(app_, std::move(*call));
  }
  pumping_ = false;
}

}  // namespace sorvat::app
