#include "app/jobs/media_decode.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#if __has_include("library/decode.h")
#include "library/decode.h"
#define SORVAT_APP_HAS_DECODER 1
#else
#include "sorvat.h"
#define SORVAT_APP_HAS_DECODER 0
#endif

namespace sorvat::app {

#if SORVAT_APP_HAS_DECODER

MediaSamples decode_media(const std::filesystem::path &path) {
  DecodeResult result = decode_file(path);
  if (auto *samples = std::get_if<std::vector<float>>(&result)) return std::move(*samples);
  return std::get<std::optional<DecodeError>>(std::move(result));
}

double media_fps(const std::filesystem::path &path) { return probe_media_fps(path); }

#else

MediaSamples decode_media(const std::filesystem::path &path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return std::optional<DecodeError>(DecodeError{"decode.not_found", ""});
  }
  float *samples = nullptr;
  size_t count = 0;
  char err[512] = "";
  int rc = svapp_decode_os(path.c_str(), 16000, &samples, &count, err, sizeof err);
  if (rc == -1) return std::optional<DecodeError>();
  if (rc != 0) return std::optional<DecodeError>(DecodeError{"decode.unreadable", err});
  std::vector<float> out(samples, samples + count);
  std::free(samples);
  return out;
}

double media_fps(const std::filesystem::path &path) { return svapp_video_rate_os(path.c_str()); }

#endif

}  // namespace sorvat::app
