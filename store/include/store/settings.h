// The persisted choices, "settings.json" in the data folder: the chosen
// catalog model or model file of the user's own, the page's preferences and
// the window's size. Every reader reads the file afresh; every writer goes
// through `update_settings`, which reads, changes and writes the whole file
// under one lock shared by every thread and process, so no change made
// meanwhile is lost.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace sorvat::store {

struct Prefs {
  bool next_to_original = true;
  bool times = false;
  bool frames = false;
  double fps = 24;
  bool video_rate = true;
  double speed = 1;
  double volume = 1;
  double side = 0;
  bool speakers = true;
  bool names = false;
  bool operator==(const Prefs &) const = default;
};

struct Settings {
  std::optional<std::string> model;
  std::optional<std::filesystem::path> model_file;
  std::optional<std::string> model_file_is;
  Prefs prefs;
  std::optional<std::pair<double, double>> window;  // logical width, height
  bool operator==(const Settings &) const = default;
};

// The settings as stored: a missing file gives the defaults, and so does a
// damaged one (not JSON, a key given twice, not an object); a field whose
// value has the wrong type takes its default and the rest are kept.
struct SettingsRead {
  Settings settings;
  enum class State { missing, read, damaged } state = State::missing;
};
// The text of the error when the file is there but could not be read just
// now (no permission, out of descriptors, a folder in its place).
std::variant<SettingsRead, std::string> load_settings(const std::filesystem::path &data_folder);
// For readers that only read: whatever reads, the defaults on any failure.
Settings read_settings(const std::filesystem::path &data_folder);
// Parses the file's bytes; none when they are damaged.
std::optional<Settings> parse_settings(std::string_view bytes);
// The file's text (pretty, two-space indentation, no newline at the end).
std::string settings_json(const Settings &settings);

// The one way to change the settings: under the settings' lock the file is
// read afresh, `change` applied and the result written (through a temporary
// file renamed into place; nothing is written when nothing changed). A
// damaged file is first kept beside as "settings.json.damaged-{ms}". A file
// that could not be read, a lock that could not be taken or a failed write
// leaves the file as it was: the error text.
std::optional<std::string> update_settings(const std::filesystem::path &data_folder,
                                           const std::function<void(Settings &)> &change);
// Writes `settings` whole, under the same lock and by the same rules as
// `update_settings`; the error text on failure.
std::optional<std::string> write_settings(const std::filesystem::path &data_folder, const Settings &settings);

// The window-size saver's change counter, process-wide.
std::atomic<uint32_t> &settings_change_counter();
// Body of the saver thread: after 500 ms, when no newer size came
// (the counter still equals `change`), stores the size in the settings of the
// folder that `data_folder` finds. A size that is not finite is never stored.
void save_settings_later(const std::function<std::optional<std::filesystem::path>()> &data_folder, double width,
                         double height, uint32_t change);

}  // namespace sorvat::store
