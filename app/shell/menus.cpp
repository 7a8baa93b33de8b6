// The menu bar built from its data: items with ids send the "menu" event,
// the standard items quit, close the window or run the web view's editing
// commands.
#include "app/records/page_json.h"
#include "app/shell/menu_model.h"
#include "app/shell/window_shell.h"
#include "library/strings.h"
#include "sorvat_text.h"

namespace sorvat::app::shell {

namespace {

// GTK reads "_" as a mnemonic mark; catalog texts are shown as they are.
std::string menu_label(std::string_view text) {
  // A catalog text such as "save_as" becomes "save__as", which GTK shows as a literal underscore.
  std::string label;
  for (char c : text) {
    if (c == '_') label += '_';
    label += c;
  }
  return label;
}

// Only standard roles reach this function from `build_menus`; item and separator fall to the
// default and give nullptr.
const char *standard_action(MenuRole role) {
  switch (role) {
    case MenuRole::quit: return "quit";
    case MenuRole::close_window: return "close-window";
    case MenuRole::undo: return "undo";
    case MenuRole::redo: return "redo";
    case MenuRole::cut: return "cut";
    case MenuRole::copy: return "copy";
    case MenuRole::paste: return "paste";
    case MenuRole::select_all: return "select-all";
    default: return nullptr;
  }
}

// Takes the names that `standard_action` gives. "quit" and "close-window" give nullptr, so
// `standard` handles them before trying this.
const char *editing_command(std::string_view action) {
  if (action == "undo") return WEBKIT_EDITING_COMMAND_UNDO;
  if (action == "redo") return WEBKIT_EDITING_COMMAND_REDO;
  if (action == "cut") return WEBKIT_EDITING_COMMAND_CUT;
  if (action == "copy") return WEBKIT_EDITING_COMMAND_COPY;
  if (action == "paste") return WEBKIT_EDITING_COMMAND_PASTE;
  if (action == "select-all") return WEBKIT_EDITING_COMMAND_SELECT_ALL;
  return nullptr;
}

void set_accel(GtkApplication *app, const std::string &detailed_action, std::string_view accel) {
  std::string gtk = gtk_accelerator(accel);
  // An empty result, from no accelerator or an unreadable one, leaves the action without a
  // shortcut.
  if (gtk.empty()) return;
  // GTK expects a null-terminated list. `gtk` outlives the call because it lives until the
  // function returns.
  const char *accels[] = {gtk.c_str(), nullptr};
  gtk_application_set_accels_for_action(app, detailed_action.c_str(), accels);
}

}  // namespace

struct MenuSignals {
  static void menu(GSimpleAction *, GVariant *parameter, gpointer self) {
    // The parameter is the string target of the detailed name "app.menu::<id>", so the entry's id
    // is what reaches the page.
    static_cast<WindowShell *>(self)->on_menu_event(g_variant_get_string(parameter, nullptr));
  }
  static void standard(GSimpleAction *action, GVariant *, gpointer self) {
    auto *shell = static_cast<WindowShell *>(self);
    // One handler serves every standard action and chooses what to do by the action's name.
    std::string_view name = g_action_get_name(G_ACTION(action));
    if (name == "quit") {
      trace_time("quit asked for");
      g_application_quit(G_APPLICATION(shell->application()));
    } else if (name == "close-window") {
      if (shell->window()) gtk_window_close(shell->window());
    } else if (const char *command = editing_command(name); command && shell->view()) {
      webkit_web_view_execute_editing_command(shell->view(), command);
    }
  }
};

// The id is JSON-quoted so the page receives a JSON string as the payload; `emit`'s result is
// discarded.
void WindowShell::on_menu_event(std::string_view id) { (void)emit("menu", text::json_quoted(id)); }

void WindowShell::build_menus() {
  // A single string-typed action carries every plain item, told apart by its target.
  GSimpleAction *menu = g_simple_action_new("menu", G_VARIANT_TYPE_STRING);
  g_signal_connect(menu, "activate", G_CALLBACK(MenuSignals::menu), this);
  g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(menu));
  // The action map keeps its own reference, so the local one is dropped here.
  g_object_unref(menu);

  GMenu *bar = g_menu_new();
  for (const BarMenu &bar_menu : menu_bar()) {
    GMenu *submenu = g_menu_new();
    GMenu *section = g_menu_new();
    // A section is appended only if it has items, so leading, doubled or trailing separators never
    // create empty sections. A fresh section always replaces the old one.
    auto close_section = [&] {
      if (g_menu_model_get_n_items(G_MENU_MODEL(section)) > 0) g_menu_append_section(submenu, nullptr, G_MENU_MODEL(section));
      g_object_unref(section);
      section = g_menu_new();
    };
    for (const MenuEntry &entry : bar_menu.entries) {
      if (entry.role == MenuRole::separator) {
        close_section();
      } else if (entry.role == MenuRole::item) {
        std::string detailed = "app.menu::" + std::string(entry.id);
        g_menu_append(section, menu_label(tr(entry.label_key)).c_str(), detailed.c_str());
        set_accel(app_, detailed, entry.accel);
      } else {
        const char *name = standard_action(entry.role);
        // Each standard action is created and connected only once, even if its role appears in
        // several menus.
        if (!g_action_map_lookup_action(G_ACTION_MAP(app_), name)) {
          GSimpleAction *action = g_simple_action_new(name, nullptr);
          g_signal_connect(action, "activate", G_CALLBACK(MenuSignals::standard), this);
          g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(action));
          g_object_unref(action);
        }
        std::string detailed = "app." + std::string(name);
        // The built-in label bypasses `menu_label`, so its underscore still marks the mnemonic.
        g_menu_append(section, std::string(standard_label(entry.role)).c_str(), detailed.c_str());
        set_accel(app_, detailed, standard_accel(entry.role));
      }
    }
    close_section();
    // The final `close_section` leaves a new, empty section behind, which is released here.
    g_object_unref(section);
    // A fixed title is used verbatim; a catalog title gets its underscores escaped.
    std::string title = bar_menu.title_key.empty() ? std::string(bar_menu.fixed_title) : menu_label(tr(bar_menu.title_key));
    g_menu_append_submenu(bar, title.c_str(), G_MENU_MODEL(submenu));
    g_object_unref(submenu);
  }
  // The application holds the menu bar from here on, so the local reference is released.
  gtk_application_set_menubar(app_, G_MENU_MODEL(bar));
  g_object_unref(bar);
}

}  // namespace sorvat::app::shell
