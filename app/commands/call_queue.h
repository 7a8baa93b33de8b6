// The window's calls in the order the page sent them, taken as their text on
// the window's main thread and handed on to the dispatcher there, one after
// another.
//
// The main thread draws the window and answers it, so it never spends long
// on one call: a text past kLargeCallText (an edited transcript of hours,
// a long list of paths) is parsed on a task, and a main-thread command whose
// text was that large, whose answer holds a whole stored transcript, or that
// changes a stored file under a lock another instance may hold, runs on a
// task too: no wait on a lock happens on the main thread. The calls behind
// such a call wait for it, so nothing the page sent later overtakes it:
// main-thread commands still run one at a time in the order they came, and
// each sees what the one before it did. However the work on a task ends
// (its body or its answer threw), the call is answered and the queue moves
// on.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/commands/dispatch.h"

namespace sorvat::app {

// Text this long or longer is parsed away from the main thread; below it a
// parse takes well under a millisecond.
inline constexpr size_t kLargeCallText = 64 * 1024;

class CallQueue {
 public:
  // Where the queue's work goes: `to_main` runs work on the main thread on a
  // later turn of its loop; `away` starts work on another thread (false when
  // it could not: the work then runs on the main thread after all).
  struct Threads {
    std::function<void(std::function<void()>)> to_main;
    std::function<bool(std::function<void()>)> away;
  };
  CallQueue(AppHandle &app, Threads threads);
  CallQueue(const CallQueue &) = delete;
  CallQueue &operator=(const CallQueue &) = delete;

  // A call's text and what keeps it alive: the bridge hands over the buffer
  // it was given, since copying and freeing a long one is itself slow.
  struct Text {
    std::string_view text;
    std::shared_ptr<const void> keeper;
  };

  // Main thread only. Takes the page's call as the bridge sends it; `reply`
  // hears its answer (or the refusal of text that is no call) exactly once.
  // A long text is let go on the task that parses it.
  void take(Text text, std::shared_ptr<Reply> reply, bool from_window);
  void take(std::string text, std::shared_ptr<Reply> reply, bool from_window);

  // Told each command's name as it is handed on (main thread).
  std::function<void(std::string_view name)> on_start;

  // Calls taken and not yet handed on (main thread).
  size_t waiting() const { return entries_.size(); }

 private:
  struct Entry;
  void pump();
  bool runs_away(const Entry &entry, const Command *command) const;

  AppHandle &app_;
  Threads threads_;
  std::deque<std::shared_ptr<Entry>> entries_;
  bool busy_ = false;  // a main-thread command is running on a task
  bool pumping_ = false;
};

}  // namespace sorvat::app
