// The playback copies, served to the page's audio element from a server on
// the loopback address so that the player can seek (HTTP Range). Every URL
// carries a random token drawn once per server; only regular files whose real
// path (symbolic links resolved) lies inside the audio folder are served.
// A connection holds one of the limited serving threads only once its first
// request has shown the token, and every request head has a few seconds to
// arrive whole, so other local programs cannot starve playback by trickling.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace sorvat::app {

class PlaybackServer {
 public:
  explicit PlaybackServer(std::filesystem::path audio_folder);
  ~PlaybackServer();  // stops
  PlaybackServer(const PlaybackServer &) = delete;
  PlaybackServer &operator=(const PlaybackServer &) = delete;

  // Binds 127.0.0.1 at a port the system picks and starts serving on a thread
  // of its own; false when the socket cannot be set up. Never blocks.
  bool start();
  // Stops accepting, ends the connections and joins the threads. Idempotent.
  void stop();

  // "http://127.0.0.1:PORT/TOKEN/NAME" for a file inside the audio folder, ""
  // for one outside it or before start().
  std::string url_for(const std::filesystem::path &file) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sorvat::app
