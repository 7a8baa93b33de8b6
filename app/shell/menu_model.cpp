#include "app/shell/menu_model.h"

#include <array>
#include <cctype>

namespace sorvat::app::shell {

namespace {

using R = MenuRole;

constexpr MenuEntry kSeparator{R::separator, "", "", ""};
constexpr MenuEntry standard(MenuRole role) { return {role, "", "", ""}; }

// Hiding the application or the others has no meaning on this desktop, so
// the application menu goes straight from the tool's installer to Quit.
constexpr std::array kAppMenu{
    MenuEntry{R::item, "about", "menu.about", ""},
    kSeparator,
    MenuEntry{R::item, "install-cli", "menu.install_cli", ""},
    kSeparator,
    standard(R::quit),
};

constexpr std::array kFileMenu{
    MenuEntry{R::item, "add", "menu.add", "CmdOrCtrl+O"},
    kSeparator,
    MenuEntry{R::item, "save-txt", "menu.save_txt", "CmdOrCtrl+S"},
    MenuEntry{R::item, "save-srt", "menu.save_srt", "CmdOrCtrl+Shift+S"},
    MenuEntry{R::item, "save-vtt", "menu.save_vtt", ""},
    MenuEntry{R::item, "save-md", "menu.save_md", ""},
    MenuEntry{R::item, "save-json", "menu.save_json", ""},
    kSeparator,
    standard(R::close_window),
};

constexpr std::array kEditMenu{
    standard(R::undo),      standard(R::redo),  kSeparator,
    standard(R::cut),       standard(R::copy),  standard(R::paste),
    standard(R::select_all), kSeparator,
    MenuEntry{R::item, "find", "menu.find", "CmdOrCtrl+F"},
};

const std::array kBar{
    BarMenu{"", "sorvat", kAppMenu},
    BarMenu{"menu.file", "", kFileMenu},
    BarMenu{"menu.edit", "", kEditMenu},
};

}  // namespace

std::span<const BarMenu> menu_bar() { return kBar; }

std::string_view standard_label(MenuRole role) {
  switch (role) {
    case R::quit: return "_Quit";
    case R::close_window: return "_Close Window";
    case R::undo: return "_Undo";
    case R::redo: return "_Redo";
    case R::cut: return "Cu_t";
    case R::copy: return "_Copy";
    case R::paste: return "_Paste";
    case R::select_all: return "Select _All";
    default: return "";
  }
}

std::string_view standard_accel(MenuRole role) {
  switch (role) {
    case R::quit: return "CmdOrCtrl+Q";
    case R::close_window: return "CmdOrCtrl+W";
    case R::undo: return "CmdOrCtrl+Z";
    case R::redo: return "CmdOrCtrl+Shift+Z";
    case R::cut: return "CmdOrCtrl+X";
    case R::copy: return "CmdOrCtrl+C";
    case R::paste: return "CmdOrCtrl+V";
    case R::select_all: return "CmdOrCtrl+A";
    default: return "";
  }
}

std::string gtk_accelerator(std::string_view accel) {
  std::string mods, key;
  while (!accel.empty()) {
    size_t plus = accel.find('+');
    // A trailing "+" is the plus key itself ("CmdOrCtrl++").
    if (plus == 0 && accel.size() == 1) plus = std::string_view::npos;
    std::string_view part = accel.substr(0, plus);
    accel = plus == std::string_view::npos ? std::string_view{} : accel.substr(plus + 1);
    if (!key.empty()) return "";  // a modifier after the key
    if (part == "CmdOrCtrl" || part == "CommandOrControl" || part == "Ctrl" || part == "Control") {
      mods += "<Primary>";
    } else if (part == "Shift") {
      mods += "<Shift>";
    } else if (part == "Alt" || part == "Option") {
      mods += "<Alt>";
    } else if (part.size() == 1) {
      key = part == "+" ? "plus" : std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(part[0]))));
    } else if (part.size() > 1 && part[0] == 'F' && std::isdigit(static_cast<unsigned char>(part[1]))) {
      key = std::string(part);
    } else {
      return "";
    }
  }
  return key.empty() ? "" : mods + key;
}

}  // namespace sorvat::app::shell
