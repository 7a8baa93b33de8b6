#include "store/settings.h"

#include <time.h>

#include <cerrno>
#include <cmath>

#include "file_io.h"
#include "library/files.h"
#include "json_read.h"
#include "sorvat_text.h"

namespace sorvat::store {

namespace {

using nlohmann::json;

struct Bad {};

std::optional<std::string> text_or_none(const json &j) {
  if (j.is_null()) return std::nullopt;
  if (!j.is_string()) throw Bad{};
  return j.get<std::string>();
}

bool boolean(const json &j) {
  if (!j.is_boolean()) throw Bad{};
  return j.get<bool>();
}

double number(const json &j) {
  if (!j.is_number()) throw Bad{};
  return j.get<double>();
}

// Reads an object (keys in any order, unknown keys skipped, missing keys
// keep their defaults) or an array of the values in field order (a missing
// tail keeps its defaults, values past the last field are skipped). A field
// whose value has the wrong type keeps its default: one odd value must not
// cost the user every other choice.
template <size_t N, class Apply>
void fields(const json &j, const char *const (&names)[N], Apply apply) {
  auto one = [&](size_t i, const json &v) {
    try {
      apply(i, v);
    } catch (const Bad &) {
    } catch (const json::exception &) {
    }
  };
  if (j.is_object()) {
    for (size_t i = 0; i < N; i++)
      if (auto it = j.find(names[i]); it != j.end()) one(i, *it);
  } else if (j.is_array()) {
    for (size_t i = 0; i < j.size() && i < N; i++) one(i, j[i]);
  } else {
    throw Bad{};
  }
}

constexpr const char *PREF_NAMES[] = {"next_to_original", "times",  "frames", "fps",      "video_rate",
                                      "speed",            "volume", "side",   "speakers", "names"};
constexpr const char *SETTINGS_NAMES[] = {"model", "model_file", "model_file_is", "prefs", "window"};

Prefs prefs_of(const json &j) {
  Prefs p;
  fields(j, PREF_NAMES, [&](size_t i, const json &v) {
    switch (i) {
      case 0: p.next_to_original = boolean(v); break;
      case 1: p.times = boolean(v); break;
      case 2: p.frames = boolean(v); break;
      case 3: p.fps = number(v); break;
      case 4: p.video_rate = boolean(v); break;
      case 5: p.speed = number(v); break;
      case 6: p.volume = number(v); break;
      case 7: p.side = number(v); break;
      case 8: p.speakers = boolean(v); break;
      case 9: p.names = boolean(v); break;
    }
  });
  return p;
}

std::optional<std::pair<double, double>> window_of(const json &j) {
  if (j.is_null()) return std::nullopt;
  if (!j.is_array() || j.size() != 2) throw Bad{};
  return std::pair{number(j[0]), number(j[1])};
}

// A preference that is not finite is stored as its default: JSON has no
// such number and a null there would make the whole file unreadable.
std::string pref_number(double v, double fallback) { return text::json_number(std::isfinite(v) ? v : fallback); }

std::string text_or_null(const std::optional<std::string> &s) { return s ? text::json_quoted(*s) : "null"; }

}  // namespace

std::optional<Settings> parse_settings(std::string_view bytes) {
  auto doc = json_read::parse_strict(bytes);
  if (!doc) return std::nullopt;
  Settings s;
  try {
    fields(*doc, SETTINGS_NAMES, [&](size_t i, const json &v) {
      switch (i) {
        case 0: s.model = text_or_none(v); break;
        case 1:
          // Held in the lossless text form of paths: a name that is not
          // UTF-8 reads back as the same bytes.
          if (auto t = text_or_none(v)) s.model_file = std::filesystem::path(text::path_bytes(*t));
          else s.model_file.reset();
          break;
        case 2: s.model_file_is = text_or_none(v); break;
        case 3: s.prefs = prefs_of(v); break;
        case 4: s.window = window_of(v); break;
      }
    });
  } catch (const Bad &) {
    return std::nullopt;
  }
  return s;
}

namespace {

// The settings in what was read; a file whose bytes do not read is marked
// damaged.
SettingsRead settings_of(io::Stored &stored) {
  SettingsRead out;
  if (stored.state == io::Stored::State::read) {
    if (auto parsed = parse_settings(stored.bytes)) {
      out.settings = std::move(*parsed);
    } else {
      stored.state = io::Stored::State::damaged;
    }
  }
  out.state = stored.state == io::Stored::State::read      ? SettingsRead::State::read
              : stored.state == io::Stored::State::damaged ? SettingsRead::State::damaged
                                                           : SettingsRead::State::missing;
  return out;
}

}  // namespace

std::variant<SettingsRead, std::string> load_settings(const std::filesystem::path &data) {
  auto read = io::read_stored(data / "settings.json");
  if (auto *error = std::get_if<std::string>(&read)) return *error;
  return settings_of(std::get<io::Stored>(read));
}

Settings read_settings(const std::filesystem::path &data) {
  auto loaded = load_settings(data);
  if (auto *read = std::get_if<SettingsRead>(&loaded)) return std::move(read->settings);
  return {};
}

std::string settings_json(const Settings &s) {
  const Prefs d{}, &p = s.prefs;
  auto flag = [](bool b) { return b ? "true" : "false"; };
  std::string out = "{\n";
  out += "  \"model\": " + text_or_null(s.model) + ",\n";
  out += "  \"model_file\": " +
         text_or_null(s.model_file ? std::optional<std::string>(text::path_text(s.model_file->native())) : std::nullopt) + ",\n";
  out += "  \"model_file_is\": " + text_or_null(s.model_file_is) + ",\n";
  out += "  \"prefs\": {\n";
  out += std::string("    \"next_to_original\": ") + flag(p.next_to_original) + ",\n";
  out += std::string("    \"times\": ") + flag(p.times) + ",\n";
  out += std::string("    \"frames\": ") + flag(p.frames) + ",\n";
  out += "    \"fps\": " + pref_number(p.fps, d.fps) + ",\n";
  out += std::string("    \"video_rate\": ") + flag(p.video_rate) + ",\n";
  out += "    \"speed\": " + pref_number(p.speed, d.speed) + ",\n";
  out += "    \"volume\": " + pref_number(p.volume, d.volume) + ",\n";
  out += "    \"side\": " + pref_number(p.side, d.side) + ",\n";
  out += std::string("    \"speakers\": ") + flag(p.speakers) + ",\n";
  out += std::string("    \"names\": ") + flag(p.names) + "\n";
  out += "  },\n";
  // A size that is not finite is dropped rather than written as a null
  // inside the pair, which would make the whole file unreadable.
  if (s.window && std::isfinite(s.window->first) && std::isfinite(s.window->second))
    out += "  \"window\": [\n    " + text::json_number(s.window->first) + ",\n    " +
           text::json_number(s.window->second) + "\n  ]\n";
  else
    out += "  \"window\": null\n";
  return out + "}";
}

std::optional<std::string> update_settings(const std::filesystem::path &data,
                                           const std::function<void(Settings &)> &change) {
  return io::update_stored(data / "settings.json", data / "settings.lock",
                           [&](io::Stored &stored) -> std::optional<std::string> {
                             Settings settings = settings_of(stored).settings;
                             const Settings before = settings;
                             change(settings);
                             if (settings == before) return std::nullopt;
                             return settings_json(settings);
                           });
}

std::optional<std::string> write_settings(const std::filesystem::path &data, const Settings &settings) {
  return io::update_stored(data / "settings.json", data / "settings.lock",
                           [&](io::Stored &stored) -> std::optional<std::string> {
                             (void)settings_of(stored);  // marks a damaged file, to keep it beside
                             return settings_json(settings);
                           });
}

std::atomic<uint32_t> &settings_change_counter() {
  static std::atomic<uint32_t> counter{0};
  return counter;
}

void save_settings_later(const std::function<std::optional<std::filesystem::path>()> &data_folder, double width,
                         double height, uint32_t change) {
  struct timespec left{0, 500'000'000};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  if (settings_change_counter().load() != change) return;
  if (!std::isfinite(width) || !std::isfinite(height)) return;
  auto data = data_folder ? data_folder() : std::nullopt;
  if (!data) return;
  (void)update_settings(*data, [&](Settings &s) {
    // Asked again under the lock: a saver that was held up while a newer
    // one wrote must not put back an older size.
    if (settings_change_counter().load() == change) s.window = std::pair{width, height};
  });
}

}  // namespace sorvat::store
