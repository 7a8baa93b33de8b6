#include "app/commands/call_queue.h"

#include <exception>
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
  std::optional<std::string> failure;  // the parsing task failed: set instead of `request`
  bool ready() const { return request || failure; }
};

namespace {

// Hands the queue back to the main thread when the work on a task ends,
// however it ends: a task's runner swallows what escapes it, and a queue
// whose hand-back never ran would leave every later call unanswered.
class HandBack {
 public:
  HandBack(const CallQueue::Threads &threads, std::function<void()> back) : threads_(threads), back_(std::move(back)) {}
  HandBack(const HandBack &) = delete;
  HandBack &operator=(const HandBack &) = delete;
  ~HandBack() {
    try {
      threads_.to_main(std::move(back_));
    } catch (...) {
    }
  }

 private:
  const CallQueue::Threads &threads_;
  std::function<void()> back_;
};

// Hands the call on; what escapes it (a reply that failed on its way)
// answers the call as unexpected rather than leave the queue.
void hand_on(AppHandle &app, Call call) {
  std::shared_ptr<Reply> reply = call.reply;
  try {
    deliver_call(app, std::move(call));
  } catch (...) {
    try {
      reply->reject(unexpected_problem(escaped_text(std::current_exception())));
    } catch (...) {
    }
  }
}

}  // namespace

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
      // Both are moved into the hand-back only once the parse has ended.
      auto request = std::make_shared<std::optional<std::variant<CallRequest, std::string>>>();
      auto failure = std::make_shared<std::string>("the call could not be read");
      HandBack back(threads_, [this, entry, request, failure] {
        if (*request) entry->request = std::move(**request);
        else entry->failure = std::move(*failure);
        pump();
      });
      try {
        *request = read_call_request(entry->text.text);
      } catch (...) {
        *failure = escaped_text(std::current_exception());
      }
      entry->text = {};
    });
    if (started) return;
  }
  try {
    entry->request = read_call_request(entry->text.text);
  } catch (...) {
    entry->failure = escaped_text(std::current_exception());
  }
  entry->text = {};
  pump();
}

bool CallQueue::runs_away(const Entry &entry, const Command *command) const {
  return command && command->runs == Runs::main_thread && (entry.large || command->on_task);
}

void CallQueue::pump() {
  // A body that turns the main loop (a panel) lets later calls wait for it
  // rather than run inside it.
  if (pumping_) return;
  pumping_ = true;
  while (!busy_ && !entries_.empty() && entries_.front()->ready()) {
    std::shared_ptr<Entry> entry = std::move(entries_.front());
    entries_.pop_front();
    try {
      if (entry->failure) {
        entry->reply->reject(unexpected_problem(*entry->failure));
        continue;
      }
      if (auto *refusal = std::get_if<std::string>(&*entry->request)) {
        entry->reply->refuse(*refusal);
        continue;
      }
    } catch (...) {
      continue;  // its reply failed: the calls behind it still go on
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
        HandBack back(threads_, [this] {
          busy_ = false;
          pump();
        });
        hand_on(app_, std::move(*call));
      });
      if (started) break;
      busy_ = false;
    }
    hand_on(app_, std::move(*call));
  }
  pumping_ = false;
}

}  // namespace sorvat::app
