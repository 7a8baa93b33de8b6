#include "app/shell/script_reply.h"

#include <utility>

#include "app/shell/page_scripts.h"
#include "app/shell/window_shell.h"
#include "engine/core/check.h"
#include "sorvat_text.h"

namespace sorvat::app::shell {

ScriptReply::ScriptReply(WebKitScriptMessageReply *reply, uint64_t page)
    : reply_(webkit_script_message_reply_ref(reply)), page_(page) {
  SV_ASSERT(on_main_thread());
}

ScriptReply::ScriptReply(ScriptReply &&other) noexcept
    : reply_(std::exchange(other.reply_, nullptr)), page_(other.page_) {}

ScriptReply &ScriptReply::operator=(ScriptReply &&other) noexcept {
  if (this != &other) {
    SV_ASSERT(!reply_);  // an owed answer is never overwritten
    release();
    reply_ = std::exchange(other.reply_, nullptr);
    page_ = other.page_;
  }
  return *this;
}

ScriptReply::~ScriptReply() {
  if (!reply_) return;
  SV_ASSERT(!"a script message dropped without an answer");
  // WebKit's objects are the main thread's: elsewhere the reference is left
  // rather than touched.
  if (!on_main_thread()) return;
  answer(reply_envelope(false, text::json_quoted("no answer")), page_);
}

void ScriptReply::answer(const std::string &envelope, uint64_t shown) {
  SV_ASSERT(on_main_thread());
  SV_ASSERT(reply_);  // answered once
  if (!reply_) return;
  // The bridge reads its envelope from the reply's error text: see above.
  if (shown == page_) webkit_script_message_reply_return_error_message(reply_, envelope.c_str());
  release();
}

void ScriptReply::release() {
  if (WebKitScriptMessageReply *reply = std::exchange(reply_, nullptr)) webkit_script_message_reply_unref(reply);
}

}  // namespace sorvat::app::shell
