#include "media_files.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

extern char **environ;

namespace media_files {

std::string make(const std::string &dir, const std::string &name, const std::vector<std::string> &args) {
  const std::string path = dir + "/" + name;
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && st.st_size > 0) return path;
  std::filesystem::create_directories(dir);
  // The temporary name keeps the extension, which tells ffmpeg the format.
  const std::string part = dir + "/part" + std::to_string(getpid()) + "-" + name;
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(part);
  std::vector<char *> cargv;
  for (auto &a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, cargv.data(), environ) != 0) return "";
  int status = 0;
  if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::remove(part.c_str());
    return "";
  }
  if (std::rename(part.c_str(), path.c_str()) != 0) return "";
  return path;
}

std::string damaged_mp3(const std::string &dir) {
  const std::string whole = make(dir, "burst.mp3",
                                 {"-f", "lavfi", "-i",
                                  "aevalsrc=0.5*sin(2*PI*440*t)*between(t\\,15\\,16):s=44100:d=20", "-c:a",
                                  "libmp3lame", "-b:a", "64k"});
  if (whole.empty()) return "";
  const std::string path = dir + "/damaged-middle.mp3";
  std::ifstream in(whole, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  uint32_t state = 12345;
  for (size_t i = bytes.size() / 3; i < bytes.size() * 2 / 3; i++) {
    state = state * 1664525u + 1013904223u;
    bytes[i] = (char)(state >> 24);
  }
  const std::string part = dir + "/part" + std::to_string(getpid()) + "-damaged-middle.mp3";
  std::ofstream(part, std::ios::binary) << bytes;
  if (std::rename(part.c_str(), path.c_str()) != 0) return "";
  return path;
}

long first_loud(const std::vector<float> &samples) {
  for (size_t i = 0; i < samples.size(); i++)
    if (samples[i] > 0.1f || samples[i] < -0.1f) return (long)i;
  return -1;
}

}  // namespace media_files
