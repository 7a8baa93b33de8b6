// libFuzzer target: any bytes as an audio file, read through the reader and,
// for the common rates, the mixer and resampler. Built by scripts/fuzz.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "sorvat.h"

namespace {

// The reader opens paths; an in-memory file behind /proc/self/fd serves as
// one without touching the disk.
int memory_file() {
  static int fd = memfd_create("wav_fuzz", 0);
  return fd;
}

bool common_rate(uint32_t rate) {
  for (uint32_t r : {8000u, 11025u, 16000u, 22050u, 32000u, 44100u, 48000u})
    if (rate == r) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  int fd = memory_file();
  if (fd < 0 || ftruncate(fd, 0) != 0) abort();
  if (size && pwrite(fd, data, size, 0) != (ssize_t)size) abort();
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);

  char err[256];
  sv_wav_info info;
  sv_wav *r = sv_wav_open(path, &info, err, sizeof err);
  if (!r) return 0;
  if (info.sample_rate < 1 || info.channels < 1 || info.channels > 256) abort();
  svapp_mix *mix = nullptr;
  if (common_rate(info.sample_rate) && info.channels <= 32) {
    mix = svapp_mix_new(16000);
    if (svapp_mix_format_wave(mix, (int32_t)info.sample_rate, info.channels, 0) != 0) abort();
  }
  // Odd block sizes exercise the partial frames left between refills.
  std::vector<float> buf((size_t)info.channels * 1031);
  size_t total = 0;
  for (size_t block = 1;; block = block * 3 % 1031 + 1) {
    size_t got = sv_wav_read_frames(r, buf.data(), block);
    if (got > block) abort();
    if (mix && svapp_mix_push(mix, buf.data(), got) != 0) abort();
    total += got;
    if (got < block) break;
  }
  if (info.frames >= 0 && total > (uint64_t)info.frames) abort();
  if (sv_wav_read_frames(r, buf.data(), 1) != 0) abort();
  sv_wav_status(r, err, sizeof err);
  sv_wav_close(r);
  if (mix) {
    float *out;
    size_t n;
    if (svapp_mix_take(mix, &out, &n) != 0) abort();
    uint64_t want = (total * 16000 + info.sample_rate - 1) / info.sample_rate;
    if (n != want) abort();
    std::free(out);
    svapp_mix_free(mix);
  }
  return 0;
}
