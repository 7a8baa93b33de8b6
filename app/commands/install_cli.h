// Where the command-line tool is installed from and to. Tests point both
// elsewhere (they run as the administrator, and the real folder belongs to
// the machine).
#pragma once

#include <filesystem>
#include <optional>

namespace sorvat::app {

struct CliInstallPlaces {
  std::optional<std::filesystem::path> executable;  // none: this process's own
  std::filesystem::path link_folder = "/usr/local/bin";
};

// Test builds only: replaces the places (none restores them).
void set_cli_install_places_for_tests(std::optional<CliInstallPlaces> places);

}  // namespace sorvat::app
