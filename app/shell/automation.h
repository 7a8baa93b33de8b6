// Remote control of the window by WebKit's WebDriver (end-to-end tests only).
#pragma once

#include <string>
#include <vector>

#include "app/shell/window_shell.h"

namespace sorvat::app::shell {

// The program's arguments without "--automation", which asks for remote
// control; it is taken only when SORVAT_ALLOW_AUTOMATION=1 is set, else the
// arguments come back unchanged.
std::vector<std::string> take_automation_flag(const std::vector<std::string> &args);
bool automation_requested();

// Lets the driver's session reach the context and hands it the window's view.
void allow_automation(WebKitWebContext *context, WindowShell &shell);

}  // namespace sorvat::app::shell
