/*
 * Turns the handle's data folder lookup, either a path or the shell's error text, into the
 * path-or-Problem variant that command bodies return.
 */
#include "app/commands/commands.h"

namespace sorvat::app {

std::variant<fs::path, Problem> data_folder(AppHandle &app) {
  FolderLookup folder = app.app_data_dir();
  if (auto *path = std::get_if<fs::path>(&folder)) return *path;
  // Any lookup that does not hold a path is read as the shell's text.
  return unexpected_problem(std::get<std::string>(folder));
}

}  // namespace sorvat::app
