// The window with a stub page, for the check under a virtual display: the
// real shell (scheme, policy, bridge, events, playback server, single
// instance) serving a page folder that drives the bridge and reports back on
// a channel of its own. Prints "RESULT name json" lines, then the window's
// size, and ends.
//   sorvat-window-smoke PAGE_DIR           the window
//   sorvat-window-smoke PAGE_DIR FILE...   a second start that hands FILE over
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/page_host/content_types.h"
#include "app/page_host/page_files.h"
#include "app/shell/window_shell.h"

namespace {

using namespace sorvat::app;
using namespace sorvat::app::shell;

std::string page_dir;
int status = 1;

PageReply serve(std::string_view path) {
  PageReply reply;
  if (path.find("..") != std::string_view::npos) return reply;
  std::ifstream in(page_dir + std::string(path), std::ios::binary);
  if (!in) return reply;
  reply.status = 200;
  reply.content_type = std::string(content_type_for(path));
  reply.body.assign(std::istreambuf_iterator<char>(in), {});
  return reply;
}

void print(const std::string &line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void save_screenshot(WindowShell &shell) {
  const char *file = std::getenv("SORVAT_SMOKE_SHOT");
  if (!file || !shell.window()) return;
  GdkWindow *root = gdk_get_default_root_window();
  GdkPixbuf *shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  if (shot) {
    gdk_pixbuf_save(shot, file, "png", nullptr, nullptr);
    g_object_unref(shot);
  }
}

void finish(WindowShell &shell) {
  int w = 0, h = 0;
  gtk_window_get_size(shell.window(), &w, &h);
  print("RESULT window_size [" + std::to_string(w) + "," + std::to_string(h) + "]");
  GdkMonitor *monitor = gdk_display_get_monitor(gdk_display_get_default(), 0);
  GdkRectangle area{};
  if (monitor) gdk_monitor_get_geometry(monitor, &area);
  print("RESULT screen [" + std::to_string(area.width) + "," + std::to_string(area.height) + "]");
  save_screenshot(shell);
  status = 0;
  g_application_quit(G_APPLICATION(shell.application()));
}

gboolean on_test_message(WebKitUserContentManager *, JSCValue *value, WebKitScriptMessageReply *, gpointer data) {
  auto &shell = *static_cast<WindowShell *>(data);
  char *text = jsc_value_to_string(value);
  nlohmann::json message = nlohmann::json::parse(text ? text : "", nullptr, false);
  g_free(text);
  if (!message.is_object()) return FALSE;
  if (message.contains("report")) {
    print("RESULT " + message["report"].get<std::string>() + " " + message["value"].dump());
    return FALSE;
  }
  std::string what = message.value("do", "");
  if (what == "burst") {
    // From a worker thread, as jobs emit.
    std::thread([&shell] {
      for (int i = 0; i < 500; i++) (void)shell.emit("job", std::to_string(i));
    }).detach();
  } else if (what == "second") {
    std::string path = message.value("path", "");
    char exe[] = "/proc/self/exe";
    std::vector<char *> argv{exe, page_dir.data(), path.data(), nullptr};
    GError *error = nullptr;
    if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &error)) {
      print("RESULT spawn_error " + nlohmann::json(error->message).dump());
      g_error_free(error);
    }
  } else if (what == "menu") {
    // Shift-Ctrl-S is Save as Subtitles; Copy acts on the page and says nothing.
    gchar **actions = gtk_application_get_actions_for_accel(shell.application(), "<Primary><Shift>s");
    nlohmann::json names = nlohmann::json::array();
    for (gchar **a = actions; a && *a; a++) names.push_back(*a);
    g_strfreev(actions);
    print("RESULT shift_ctrl_s " + names.dump());
    g_action_group_activate_action(G_ACTION_GROUP(shell.application()), "copy", nullptr);
    g_action_group_activate_action(G_ACTION_GROUP(shell.application()), "menu", g_variant_new_string("save-srt"));
  } else if (what == "done") {
    // Let the last frame reach the screen before the picture is taken.
    g_timeout_add(300, [](gpointer d) -> gboolean {
      finish(*static_cast<WindowShell *>(d));
      return G_SOURCE_REMOVE;
    }, &shell);
  }
  return FALSE;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fputs("usage: sorvat-window-smoke PAGE_DIR [FILE...]\n", stderr);
    return 2;
  }
  page_dir = argv[1];
  std::vector<std::string> files(argv + 2, argv + argc);
  ShellOptions options;
  options.app_id = "app.sorvat.smoke";
  options.serve = serve;
  options.content_security_policy = std::string(content_security_policy());
  options.console_to_stdout = true;
  options.after_setup = [](WindowShell &shell) {
    WebKitUserContentManager *content = webkit_web_view_get_user_content_manager(shell.view());
    g_signal_connect(content, "script-message-with-reply-received::svtest", G_CALLBACK(on_test_message), &shell);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "svtest", nullptr);
    g_signal_connect(shell.view(), "load-failed", G_CALLBACK(+[](WebKitWebView *, WebKitLoadEvent, gchar *uri, GError *error, gpointer) -> gboolean {
                       print("LOG load failed " + std::string(uri) + ": " + error->message);
                       return FALSE;
                     }), nullptr);
    const char *limit = std::getenv("SORVAT_SMOKE_SECONDS");
    g_timeout_add_seconds(limit ? std::atoi(limit) : 80, [](gpointer d) -> gboolean {
      print("RESULT timeout true");
      save_screenshot(*static_cast<WindowShell *>(d));
      g_application_quit(G_APPLICATION(static_cast<WindowShell *>(d)->application()));
      return G_SOURCE_REMOVE;
    }, &shell);
  };
  WindowShell shell(std::move(options), files);
  int run = shell.run();
  std::fflush(stdout);
  // The primary's result is the page's; a second start ends with its own.
  std::_Exit(files.empty() ? (run == 0 ? status : run) : run);
}
