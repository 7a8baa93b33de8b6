// The content type a file is served with, by its extension. Shared by the
// page-file packer (build time) and the playback server.
#pragma once

#include <string_view>

namespace sorvat::app {

// Lowers only ASCII A–Z in s and never in tail, so tail must already be lower case or it cannot
// match. For example, "Song.MP3" matches ".mp3".
constexpr bool ends_with_ci(std::string_view s, std::string_view tail) {
  if (s.size() < tail.size()) return false;
  s.remove_prefix(s.size() - tail.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != tail[i]) return false;
  }
  return true;
}

constexpr std::string_view content_type_for(std::string_view name) {
  struct Entry { std::string_view ext, type; };
  constexpr Entry table[] = {
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".woff2", "font/woff2"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".wav", "audio/wav"},
      {".mp3", "audio/mpeg"},
      {".m4a", "audio/mp4"},
      {".flac", "audio/flac"},
      {".ogg", "audio/ogg"},
      {".aif", "audio/aiff"},
      {".aiff", "audio/aiff"},
  };
  // The first table entry whose extension ends the name wins. "x.json" fails ".js" because its
  // last three bytes are "son", and "a.aiff" fails ".aif" before matching ".aiff". A name ending
  // in no listed extension is served as octet-stream.
  for (const Entry &e : table)
    if (ends_with_ci(name, e.ext)) return e.type;
  return "application/octet-stream";
}

}  // namespace sorvat::app
