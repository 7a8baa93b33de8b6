// A GTK module the end-to-end test loads into the window (GTK_MODULES) to
// answer its file panels as a user would. It watches for a file chooser
// that is shown, writes what the panel offers as a line of JSON to
// $SORVAT_TEST_DIALOGS/seen ({"action", "folder", "name"}), and answers from
// $SORVAT_TEST_DIALOGS/answer, which the test writes before it makes the
// panel appear: "accept" takes what the panel offers (its folder and file
// name), "cancel" closes it, any other text is the path of a file to choose.
// The answer file is removed once used; without one the panel waits.
#include <gtk/gtk.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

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

struct Pending {
  GtkFileChooser *chooser;
  std::string path;
  int tries;
};

gboolean finish_choice(gpointer data) {
  auto *pending = static_cast<Pending *>(data);
  gchar *chosen = gtk_file_chooser_get_filename(pending->chooser);
  bool ready = chosen && pending->path == chosen;
  g_free(chosen);
  // The panel loads its folder before the choice shows as selected.
  if (!ready && ++pending->tries < 50) return G_SOURCE_CONTINUE;
  gtk_dialog_response(GTK_DIALOG(pending->chooser), GTK_RESPONSE_ACCEPT);
  g_object_unref(pending->chooser);
  delete pending;
  return G_SOURCE_REMOVE;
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

  GtkFileChooser *chooser = GTK_FILE_CHOOSER(dialog);
  GtkFileChooserAction action = gtk_file_chooser_get_action(chooser);
  gchar *folder = gtk_file_chooser_get_current_folder(chooser);
  gchar *name = action == GTK_FILE_CHOOSER_ACTION_SAVE ? gtk_file_chooser_get_current_name(chooser) : nullptr;
  const char *kind = action == GTK_FILE_CHOOSER_ACTION_SAVE            ? "save"
                     : action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER ? "folder"
                                                                       : "open";
  if (FILE *log = std::fopen((dir + "/seen").c_str(), "a")) {
    std::fprintf(log, "{\"action\":\"%s\",\"folder\":%s,\"name\":%s}\n", kind, json_text(folder).c_str(),
                 json_text(name).c_str());
    std::fclose(log);
  }
  g_free(folder);
  g_free(name);

  if (reply == "cancel") {
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  } else if (reply == "accept") {
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  } else {
    gtk_file_chooser_select_filename(chooser, reply.c_str());
    g_timeout_add(50, finish_choice, new Pending{GTK_FILE_CHOOSER(g_object_ref(dialog)), reply, 0});
  }
}

std::set<GtkWidget *> answered;

gboolean look(gpointer) {
  GList *windows = gtk_window_list_toplevels();
  for (GList *w = windows; w; w = w->next) {
    auto *widget = GTK_WIDGET(w->data);
    if (!GTK_IS_FILE_CHOOSER_DIALOG(widget) || !gtk_widget_get_mapped(widget)) continue;
    if (answered.count(widget)) continue;
    size_t before = answered.size();
    std::ifstream probe(folder_of_answers() + "/answer");
    if (!probe) continue;  // the test has not answered yet
    probe.close();
    answered.insert(widget);
    g_signal_connect(widget, "destroy", G_CALLBACK(+[](GtkWidget *gone, gpointer) { answered.erase(gone); }),
                     nullptr);
    if (answered.size() > before) answer(widget);
  }
  g_list_free(windows);
  return G_SOURCE_CONTINUE;
}

}  // namespace

extern "C" G_MODULE_EXPORT void gtk_module_init(gint *, gchar ***) {
  if (!folder_of_answers().empty()) g_timeout_add(100, look, nullptr);
}
