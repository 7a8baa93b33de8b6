#include "app/recent/playback_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "library/files.h"
#include "sorvat.h"

namespace sorvat::app {

namespace {

void put16(std::string &out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
void put32(std::string &out, uint32_t v) {
  for (int i = 0; i < 4; i++) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put64(std::string &out, uint64_t v) {
  for (int i = 0; i < 8; i++) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::error_code error_of(int err) { return std::error_code(err, std::generic_category()); }

}  // namespace

int16_t playback_sample(float sample) {
  if (std::isnan(sample)) return 0;
  float clamped = sample < -1.0f ? -1.0f : (sample > 1.0f ? 1.0f : sample);
  float scaled = clamped * 32767.0f;
  float rounded = std::round(scaled);  // halves away from zero
  if (rounded < -32768.0f) rounded = -32768.0f;
  if (rounded > 32767.0f) rounded = 32767.0f;
  return static_cast<int16_t>(rounded);
}

std::string playback_header(uint64_t samples, bool force_rf64) {
  uint64_t data = samples * 2;
  bool rf64 = force_rf64 || data + 36 > 0xffffffffull;
  std::string h;
  h.reserve(80);
  if (!rf64) {
    h += "RIFF";
    put32(h, static_cast<uint32_t>(36 + data));
    h += "WAVE";
  } else {
    // RF64: the 32-bit sizes say "see ds64"; ds64 holds the real ones.
    h += "RF64";
    put32(h, 0xffffffffu);
    h += "WAVE";
    h += "ds64";
    put32(h, 28);
    put64(h, 72 + data);  // the RIFF size: everything after its own field
    put64(h, data);
    put64(h, samples);    // sample count
    put32(h, 0);          // no table entries
  }
  h += "fmt ";
  put32(h, 16);
  put16(h, 1);
  put16(h, 1);
  put32(h, SV_SAMPLE_RATE);
  put32(h, SV_SAMPLE_RATE * 2);  // bytes a second
  put16(h, 2);
  put16(h, 16);
  h += "data";
  put32(h, rf64 ? 0xffffffffu : static_cast<uint32_t>(data));
  return h;
}

std::variant<fs::path, std::error_code> write_playback_wav(const fs::path &folder, const std::string &id,
                                                           std::span<const float> samples) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return ec;
  fs::path final_path = folder / (id + ".wav");
  // Written to a temporary file beside it, synced and renamed over the name:
  // the copy is whole or not there, and a failed copy leaves nothing behind.
  auto made = files::TempFile::create(folder, final_path.filename().native(), 0644 & files::new_file_mode());
  if (auto *err = std::get_if<int>(&made)) return error_of(*err);
  files::TempFile &temp = std::get<files::TempFile>(made);
  std::string header = playback_header(samples.size());
  if (int err = files::write_all(temp.fd(), header)) return error_of(err);
  constexpr size_t kBlock = 32768;
  std::vector<int16_t> block(kBlock);
  for (size_t at = 0; at < samples.size(); at += kBlock) {
    size_t n = std::min(kBlock, samples.size() - at);
    for (size_t i = 0; i < n; i++) {
      int16_t v = playback_sample(samples[at + i]);
      // Little-endian on disk, whatever the machine.
      uint16_t u = static_cast<uint16_t>(v);
      reinterpret_cast<unsigned char *>(&block[i])[0] = static_cast<unsigned char>(u & 0xff);
      reinterpret_cast<unsigned char *>(&block[i])[1] = static_cast<unsigned char>(u >> 8);
    }
    if (int err = files::write_all(temp.fd(), std::string_view(reinterpret_cast<const char *>(block.data()), n * 2)))
      return error_of(err);
  }
  if (int err = temp.finish({})) return error_of(err);
  if (int err = temp.replace(final_path)) return error_of(err);
  (void)files::sync_folder_of(final_path);
  return final_path;
}

void trim_playback_cache(const fs::path &folder, const std::vector<std::string> &ids) {
  uint64_t total = 0;
  bool first = true;
  for (const std::string &id : ids) {
    if (id.empty() || id.find('/') != std::string::npos) continue;
    fs::path path = folder / (id + ".wav");
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    total += static_cast<uint64_t>(st.st_size);
    // The newest copy stays even alone past the limit: it is the one the
    // user just made.
    if (total > kPlaybackCacheLimit && !first) ::unlink(path.c_str());
    first = false;
  }
}

}  // namespace sorvat::app
