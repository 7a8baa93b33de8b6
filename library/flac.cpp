// FLAC length cap from the STREAMINFO block at the start of the file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "library/length_fix.h"
#include "library/files.h"
#include "sorvat.h"

namespace sorvat {

std::vector<float> cap_flac_length(const std::string &path, std::vector<float> samples) {
  files::Fd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return samples;
  const int fd = file.get();
  uint8_t b[26];
  size_t got = 0;
  bool ok = lseek(fd, 0, SEEK_SET) == 0;
  while (ok && got < sizeof b) {
    ssize_t r = read(fd, b + got, sizeof b - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) ok = false;
    else got += size_t(r);
  }
  file.close();
  if (!ok) return samples;
  // "fLaC", then a STREAMINFO block (type 0, the last-block bit aside) of 34 bytes.
  if (std::memcmp(b, "fLaC", 4) != 0 || (b[4] & 0x7F) != 0 || b[5] != 0 || b[6] != 0 || b[7] != 0x22)
    return samples;
  uint64_t rate = uint64_t(b[18]) << 12 | uint64_t(b[19]) << 4 | b[20] >> 4;
  uint64_t total = uint64_t(b[21] & 0x0F) << 32 | uint64_t(b[22]) << 24 | uint64_t(b[23]) << 16 |
                   uint64_t(b[24]) << 8 | b[25];
  if (rate == 0 || total == 0) return samples;
  uint64_t cap = (total * SV_SAMPLE_RATE + rate / 2) / rate;
  // What a decoder adds runs at most to the end of the last block. Audio
  // past that is the stream's own, under a header that understates it
  // (a file written before its length was known, or patched): it is kept.
  uint64_t block = uint64_t(b[10]) << 8 | b[11];
  if (block < 16) block = 65535;  // not set: the largest a block may be
  const uint64_t overrun = (block * SV_SAMPLE_RATE + rate - 1) / rate + 1;
  if (samples.size() > cap && samples.size() <= cap + overrun) samples.resize(size_t(cap));
  return samples;
}

}  // namespace sorvat
