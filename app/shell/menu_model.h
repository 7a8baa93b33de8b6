// The menu bar as data: the application menu, File and Edit, with the ids
// that reach the page as the "menu" event. Standard items act by themselves
// (quit, close the window, the web view's editing commands) and send nothing.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace sorvat::app::shell {

enum class MenuRole { item, separator, quit, close_window, undo, redo, cut, copy, paste, select_all };

struct MenuEntry {
  MenuRole role = MenuRole::item;
  std::string_view id;         // items only: the menu event's payload
  std::string_view label_key;  // items only: the catalog key of the label
  std::string_view accel;      // "CmdOrCtrl+Shift+S"; empty for none
};

struct BarMenu {
  std::string_view title_key;    // catalog key of the title, or empty
  std::string_view fixed_title;  // used when there is no key
  std::span<const MenuEntry> entries;
};

// The application menu, File, Edit, in that order.
std::span<const BarMenu> menu_bar();

// A standard item's label (with its mnemonic) and accelerator.
std::string_view standard_label(MenuRole role);
std::string_view standard_accel(MenuRole role);

// "CmdOrCtrl+Shift+S" in GTK's accelerator syntax: "<Primary><Shift>s";
// empty for an empty or unreadable text.
std::string gtk_accelerator(std::string_view accel);

}  // namespace sorvat::app::shell
