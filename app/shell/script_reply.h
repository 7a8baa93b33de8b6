// The answer the window owes one script message of the page. The page's
// bridge waits on each message's promise, so every message is answered
// exactly once, on the main thread, and only while the page that sent it is
// still the one shown; a page loaded since gets nothing (its promise went
// with it).
//
// The answer crosses to WebKit as plain text only (the bridge's envelope).
// A JavaScript value would have to belong to the script context WebKit
// reads replies with, and WebKit lets that context go after a few idle
// seconds and makes another: a value made later in the context the message
// came with belongs to another engine, and reading it there breaks memory.
#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <string>

namespace sorvat::app::shell {

class ScriptReply {
 public:
  ScriptReply() = default;
  // Takes a reference of its own to `reply`, for the page shown as `page`
  // (the window's count of pages loaded).
  ScriptReply(WebKitScriptMessageReply *reply, uint64_t page);
  ScriptReply(ScriptReply &&other) noexcept;
  ScriptReply &operator=(ScriptReply &&other) noexcept;
  ScriptReply(const ScriptReply &) = delete;
  ScriptReply &operator=(const ScriptReply &) = delete;
  // Owed and dropped: a fault of ours (checked builds stop); others answer
  // that there is no answer, so the page does not wait for ever.
  ~ScriptReply();

  // Main thread only, once. `shown` is the page shown now: a reply to a
  // page since replaced is let go unanswered.
  void answer(const std::string &envelope, uint64_t shown);
  bool owed() const { return reply_ != nullptr; }

 private:
  void release();
  WebKitScriptMessageReply *reply_ = nullptr;
  uint64_t page_ = 0;
};

}  // namespace sorvat::app::shell
