// Frame rate of a video file: the operating system's framework for the
// containers it reads, ffmpeg's stream listing for the rest.
#include <cmath>
#include <cstdlib>

#include "library/bindings.h"
#include "library/child.h"
#include "library/decode.h"
#include "sorvat_text.h"

namespace sorvat {
namespace {

double usable(double fps) { return std::isfinite(fps) && fps >= 1 && fps <= 1000 ? fps : 0; }

// The part of the file name after its last dot; none for dot files and "..".
std::optional<std::string> extension(const std::string &path) {
  std::string name = path;
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  size_t slash = name.rfind('/');
  if (slash != std::string::npos) name = name.substr(slash + 1);
  if (name == "." || name == "..") return std::nullopt;
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  if (!text::valid_utf8(ext)) return std::nullopt;
  for (char &c : ext)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return ext;
}

// The number before " fps" on the first video stream line of the listing.
double rate_from_listing(const std::string &listing) {
  size_t from = 0;
  while (from < listing.size()) {
    size_t end = listing.find('\n', from);
    std::string line = listing.substr(from, end == std::string::npos ? std::string::npos : end - from);
    from = end == std::string::npos ? listing.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find("Stream #") == std::string::npos || line.find(": Video:") == std::string::npos) continue;
    size_t fps = line.find(" fps");
    if (fps == std::string::npos) return 0;
    std::string before = line.substr(0, fps);
    size_t cut = before.find_last_of(" ,");
    std::string piece = cut == std::string::npos ? before : before.substr(cut + 1);
    if (piece.empty()) return 0;
    char *stop = nullptr;
    double v = std::strtod(piece.c_str(), &stop);
    if (stop != piece.c_str() + piece.size()) return 0;
    return usable(v);
  }
  return 0;
}

double rate_from_ffmpeg(const std::filesystem::path &path) {
  std::optional<std::string> ffmpeg = find_ffmpeg();
  if (!ffmpeg) return 0;
  // Given no output file, ffmpeg lists the input's streams and stops.
  Child child;
  std::string why;
  if (!start_child(*ffmpeg, {"-nostdin", "-hide_banner", "-protocol_whitelist", "file,pipe", "-i", ffmpeg_input(path)},
                   false, child, why))
    return 0;
  std::string listing = read_to_end(std::move(child.err));
  int status = 0;
  wait_child(child.pid, status);
  return rate_from_listing(text::repaired(listing));
}

}  // namespace

double probe_media_fps(const std::filesystem::path &path) {
  std::optional<std::string> ext = extension(path.native());
  if (!ext) return 0;
  const std::string &e = *ext;
  if (e == "mp4" || e == "m4v" || e == "mov" || e == "3gp") {
    if (path.native().find('\0') == std::string::npos) {
      double fps = svapp_video_rate_os(path.c_str());
      if (fps > 0) return usable(fps);
    }
    return rate_from_ffmpeg(path);
  }
  if (e == "mkv" || e == "wmv" || e == "avi" || e == "webm") return rate_from_ffmpeg(path);
  return 0;
}

}  // namespace sorvat
