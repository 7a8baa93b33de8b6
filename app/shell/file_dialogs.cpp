// The file panels the commands ask for, shown modally over the window on the
// main thread while the asking task waits for the answer.
#include <future>
#include <memory>

#include "app/shell/page_scripts.h"
#include "app/shell/window_shell.h"
#include "engine/core/check.h"

namespace sorvat::app::shell {

namespace {

GtkFileChooserNative *make_panel(const DialogRequest &request, GtkWindow *parent) {
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  if (request.kind == DialogRequest::Kind::folder) action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
  if (request.kind == DialogRequest::Kind::save) action = GTK_FILE_CHOOSER_ACTION_SAVE;
  GtkFileChooserNative *panel = gtk_file_chooser_native_new(
      request.title.empty() ? nullptr : request.title.c_str(), parent, action, nullptr, nullptr);
  GtkFileChooser *chooser = GTK_FILE_CHOOSER(panel);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(panel), TRUE);
  gtk_file_chooser_set_select_multiple(chooser, request.kind == DialogRequest::Kind::open_files);
  if (request.kind == DialogRequest::Kind::save) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!request.file_name.empty()) gtk_file_chooser_set_current_name(chooser, request.file_name.c_str());
  }
  if (request.directory) gtk_file_chooser_set_current_folder(chooser, request.directory->c_str());
  for (const auto &[label, extensions] : request.filters) {
    GtkFileFilter *filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, label.c_str());
    for (const std::string &extension : extensions) gtk_file_filter_add_pattern(filter, extension_pattern(extension).c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the filter
  }
  return panel;
}

// A chosen location that is no local file stays in the answer as an empty
// path: the commands skip it or report it.
DialogAnswer chosen(GtkFileChooserNative *panel, gint response) {
  DialogAnswer answer;
  if (response != GTK_RESPONSE_ACCEPT) return answer;
  GSList *files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(panel));
  for (GSList *f = files; f; f = f->next) {
    char *path = g_file_get_path(G_FILE(f->data));
    answer.emplace_back(path ? fs::path(path) : fs::path());
    g_free(path);
  }
  g_slist_free_full(files, g_object_unref);
  return answer;
}

struct Waiting {
  GtkFileChooserNative *panel;
  std::shared_ptr<std::promise<DialogAnswer>> answer;
  WindowShell *shell;
  DialogRequest::Kind kind;
  uint64_t page;  // the page shown when the panel opened
};

void on_response(GtkNativeDialog *, gint response, gpointer data) {
  auto *waiting = static_cast<Waiting *>(data);
  waiting->answer->set_value(
      waiting->shell->for_page_shown(waiting->kind, waiting->page, chosen(waiting->panel, response)));
  // Let go once its own response has finished: the panel's dialog is still
  // inside the signal that brought the answer.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer panel) -> gboolean {
        g_object_unref(panel);
        return G_SOURCE_REMOVE;
      },
      waiting->panel, nullptr);
  delete waiting;
}

}  // namespace

// The page that asked for the files is gone when it was loaded again while
// the panel was open: its answer would go nowhere, so the files the user
// chose are handed to the page shown now instead, as files opened with the
// application are. A folder or a save name means nothing to another page.
DialogAnswer WindowShell::for_page_shown(DialogRequest::Kind kind, uint64_t page, DialogAnswer answer) {
  SV_ASSERT(on_main_thread());
  if (kind != DialogRequest::Kind::open_files || page == page_shown_) return answer;
  for (fs::path &path : answer) {
    if (!path.empty()) owed_files_.push_back(std::move(path));
  }
  if (page_running_ == page_shown_) give_owed_files();
  return {};
}

void WindowShell::page_called() {
  SV_ASSERT(on_main_thread());
  if (page_running_ == page_shown_) return;
  // Its first call: the page's script has run and listens for "open".
  page_running_ = page_shown_;
  give_owed_files();
}

DialogAnswer WindowShell::show_dialog(const DialogRequest &request) {
  if (g_main_context_is_owner(g_main_context_default())) {
    // Asked on the main thread itself: the panel runs its own loop.
    GtkFileChooserNative *panel = make_panel(request, window_);
    uint64_t page = page_shown_;
    gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(panel));
    DialogAnswer answer = for_page_shown(request.kind, page, chosen(panel, response));
    g_object_unref(panel);
    return answer;
  }
  auto promise = std::make_shared<std::promise<DialogAnswer>>();
  std::future<DialogAnswer> future = promise->get_future();
  on_main([this, &request, promise] {
    SV_ASSERT(on_main_thread());
    auto *waiting = new Waiting{make_panel(request, window_), promise, this, request.kind, page_shown_};
    g_signal_connect(waiting->panel, "response", G_CALLBACK(on_response), waiting);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(waiting->panel));
  });
  return future.get();
}

}  // namespace sorvat::app::shell
