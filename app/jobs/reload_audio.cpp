// Making a transcript's playback copy again from its source file, while the
// file still holds the same recording.
#include <sys/stat.h>

#include <cmath>

#include "app/jobs/jobs.h"
#include "app/records/page_json.h"
#include "app/records/page_path.h"
#include "app/recent/playback_cache.h"
#include "app/recent/recent.h"
#include "library/decode.h"
#include "library/files.h"
#include "sorvat.h"

namespace sorvat::app {

std::variant<std::string, Problem> reload_audio_job(AppHandle &app, std::string id) {
  FolderLookup data = app.app_data_dir();
  if (auto *why = std::get_if<std::string>(&data)) return unexpected_problem(*why);
  auto opened = open_transcript(std::get<fs::path>(data), id);
  if (auto *problem = std::get_if<Problem>(&opened)) return *problem;
  const Transcript &t = std::get<Transcript>(opened);
  // The stored path is the page's form of the source's bytes.
  const fs::path source = path_from_page(t.path);
  if (!files::is_regular(source)) return Problem{"play.moved", {}, {}};
  DecodeResult decoded = decode_file(source);
  if (auto *failure = std::get_if<std::optional<DecodeError>>(&decoded)) return decode_problem(*failure);
  const auto &samples = std::get<std::vector<float>>(decoded);
  if (std::fabs(static_cast<double>(samples.size()) / SV_SAMPLE_RATE - t.duration) > 0.1)
    return Problem{"play.changed", {}, {}};
  FolderLookup cache = app.audio_cache_dir();
  if (auto *why = std::get_if<std::string>(&cache)) return unexpected_problem(*why);
  auto written = write_playback_wav(std::get<fs::path>(cache), t.id, samples);
  if (auto *error = std::get_if<std::error_code>(&written)) return unexpected_problem(error->message());
  return path_json(std::get<fs::path>(written));
}

}  // namespace sorvat::app
