// Remote control of the window by WebKit's WebDriver, for the end-to-end
// tests only. The test has the driver start the program with "--automation"
// (the driver's own address comes in WEBKIT_INSPECTOR_SERVER); the flag
// counts only when the environment says SORVAT_ALLOW_AUTOMATION=1, so a user
// who passes it by chance gets an ordinary window and "--automation" stays an
// argument like any other. With it, the one web view is the page the driver
// controls.
#include "app/shell/automation.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace sorvat::app::shell {

namespace {

bool requested = false;

WebKitWebView *hand_view(WebKitAutomationSession *, gpointer data) {
  // The driver asks for a browsing context: it is the window's own view.
  return static_cast<WindowShell *>(data)->view();
}

void on_automation_started(WebKitWebContext *, WebKitAutomationSession *session, gpointer data) {
  WebKitApplicationInfo *info = webkit_application_info_new();
  webkit_application_info_set_name(info, "sorvat");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(hand_view), data);
}

}  // namespace

std::vector<std::string> take_automation_flag(const std::vector<std::string> &args) {
  const char *allow = std::getenv("SORVAT_ALLOW_AUTOMATION");
  if (!allow || std::strcmp(allow, "1") != 0) return args;
  std::vector<std::string> rest;
  for (const std::string &arg : args) {
    if (arg == "--automation") {
      requested = true;
    } else {
      rest.push_back(arg);
    }
  }
  return rest;
}

bool automation_requested() { return requested; }

void allow_automation(WebKitWebContext *context, WindowShell &shell) {
  if (!requested) return;
  webkit_web_context_set_automation_allowed(context, TRUE);
  g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), &shell);
}

}  // namespace sorvat::app::shell
