// A GTK module the end-to-end test loads into the window (GTK_MODULES) to
// answer its file panels as a user would. It watches for a file chooser
// that is shown, writes what the panel offers as a line of JSON to
// $SORVAT_TEST_DIALOGS/seen ({"action", "folder", "name", "filter"}), and
// answers from $SORVAT_TEST_DIALOGS/answer, which the test writes before it
// makes the panel appear: "accept" takes what the panel offers (its folder
// and file name), "cancel" closes it, any other text is the path of a file
// to choose, or the paths of every file of one folder, a line each, to
// choose together.
// The answer file is removed once used; without one the panel waits, and
// $SORVAT_TEST_DIALOGS/shown is made to say that a panel is open.
#include <gtk/gtk.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string folder_of_answers() {
  const char *dir = g_getenv("SORVAT_TEST_DIALOGS");
  return dir ? dir : "";
}

std::string json_text(const char *s) {
  std::string out = "\"";
  for (const char *p = s ? s : ""; *p; p++) {
    if (*p == '"' || *p == '\\') out += '\\';
    if (static_cast<unsigned char>(*p) < 0x20) continue;
    out += *p;
  }
  return out + "\"";
}

void log_offer(GtkFileChooser *chooser) {
  GtkFileChooserAction action = gtk_file_chooser_get_action(chooser);
  gchar *folder = gtk_file_chooser_get_current_folder(chooser);
  gchar *name = action == GTK_FILE_CHOOSER_ACTION_SAVE ? gtk_file_chooser_get_current_name(chooser) : nullptr;
  const char *kind = action == GTK_FILE_CHOOSER_ACTION_SAVE            ? "save"
                     : action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER ? "folder"
                                                                       : "open";
  GtkFileFilter *filter = gtk_file_chooser_get_filter(chooser);
  const char *filter_name = filter ? gtk_file_filter_get_name(filter) : nullptr;
  if (FILE *log = std::fopen((folder_of_answers() + "/seen").c_str(), "a")) {
    std::fprintf(log, "{\"action\":\"%s\",\"folder\":%s,\"name\":%s,\"filter\":%s}\n", kind,
                 json_text(folder).c_str(), json_text(name).c_str(), json_text(filter_name).c_str());
    std::fclose(log);
  }
  g_free(folder);
  g_free(name);
}

// One panel being answered. The panel refuses a response while it is still
// loading its folder, so the answer is given again on every tick until the
// panel has gone.
struct Pending {
  GtkWidget *dialog;
  std::string reply;
  int ticks = 0;
  bool logged = false;
};

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

std::set<std::string> chosen_files(GtkFileChooser *chooser) {
  std::set<std::string> chosen;
  GSList *names = gtk_file_chooser_get_filenames(chooser);
  for (GSList *n = names; n; n = n->next) chosen.insert(static_cast<char *>(n->data));
  g_slist_free_full(names, g_free);
  return chosen;
}

gboolean tick(gpointer data) {
  auto *pending = static_cast<Pending *>(data);
  if (!gtk_widget_get_mapped(pending->dialog) || ++pending->ticks > 200) {
    g_object_unref(pending->dialog);
    delete pending;
    return G_SOURCE_REMOVE;
  }
  GtkFileChooser *chooser = GTK_FILE_CHOOSER(pending->dialog);
  bool ready = true;
  if (pending->reply == "accept") {
    gchar *folder = gtk_file_chooser_get_current_folder(chooser);
    ready = folder != nullptr;
    g_free(folder);
  } else if (pending->reply != "cancel") {
    std::vector<std::string> paths = lines_of(pending->reply);
    std::set<std::string> chosen = chosen_files(chooser);
    ready = chosen == std::set<std::string>(paths.begin(), paths.end());
    if (!ready && pending->ticks % 10 == 1) {
      if (paths.size() == 1) {
        gtk_file_chooser_select_filename(chooser, paths[0].c_str());
      } else {
        // The panel takes several files as a user picks them: all of a
        // folder that holds just them.
        gchar *folder = g_path_get_dirname(paths[0].c_str());
        gchar *current = gtk_file_chooser_get_current_folder(chooser);
        if (!current || std::string(current) != folder) gtk_file_chooser_set_current_folder(chooser, folder);
        else gtk_file_chooser_select_all(chooser);
        g_free(current);
        g_free(folder);
      }
    }
  }
  if (!ready) return G_SOURCE_CONTINUE;
  if (!pending->logged) {
    log_offer(chooser);
    pending->logged = true;
  }
  gtk_dialog_response(GTK_DIALOG(pending->dialog),
                      pending->reply == "cancel" ? GTK_RESPONSE_CANCEL : GTK_RESPONSE_ACCEPT);
  return G_SOURCE_CONTINUE;
}

void answer(GtkWidget *dialog) {
  std::string dir = folder_of_answers();
  std::ifstream in(dir + "/answer");
  if (!in) return;
  std::stringstream text;
  text << in.rdbuf();
  std::string reply = text.str();
  while (!reply.empty() && (reply.back() == '\n' || reply.back() == '\r')) reply.pop_back();
  in.close();
  std::remove((dir + "/answer").c_str());
  g_timeout_add(100, tick, new Pending{GTK_WIDGET(g_object_ref(dialog)), reply});
}

std::set<GtkWidget *> answered;

gboolean look(gpointer) {
  GList *windows = gtk_window_list_toplevels();
  for (GList *w = windows; w; w = w->next) {
    auto *widget = GTK_WIDGET(w->data);
    if (!GTK_IS_FILE_CHOOSER_DIALOG(widget) || !gtk_widget_get_mapped(widget) || answered.count(widget)) continue;
    if (!g_file_test((folder_of_answers() + "/answer").c_str(), G_FILE_TEST_EXISTS)) {
      // Not yet: a test that acts while a panel is open waits for this mark.
      std::string shown = folder_of_answers() + "/shown";
      if (!g_file_test(shown.c_str(), G_FILE_TEST_EXISTS)) g_file_set_contents(shown.c_str(), "", 0, nullptr);
      continue;
    }
    answered.insert(widget);
    g_signal_connect(widget, "destroy", G_CALLBACK(+[](GtkWidget *gone, gpointer) { answered.erase(gone); }),
                     nullptr);
    answer(widget);
  }
  g_list_free(windows);
  return G_SOURCE_CONTINUE;
}

}  // namespace

extern "C" G_MODULE_EXPORT void gtk_module_init(gint *, gchar ***) {
  if (!folder_of_answers().empty()) g_timeout_add(100, look, nullptr);
}
