/*
 * Reads a WAV stream from a file descriptor and converts its samples through the svapp mixer to
 * SV_SAMPLE_RATE, appending them to the vector it is given. Chunks are walked in order. A "fmt "
 * chunk must come before "data" and must describe 32-bit samples; other chunks are skipped. The
 * data is then read until the descriptor ends, not by its declared size, in whole-frame blocks,
 * with a partial frame carried over to the next read. Reader retries interrupted reads and records
 * whether the end was reached, and every result reports that flag. The first result member is true
 * only when the stream is not a WAV this code accepts.
 */
#include "library/wav_stream.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "sorvat.h"

namespace sorvat {
namespace {

// Upper bound on the bytes taken in one read of the data chunk, rounded down to whole frames
// before use.
constexpr size_t kMaxBlock = 65536;

// Both helpers decode little-endian fields regardless of the host's byte order.
uint32_t le32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t le16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }

class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}
  // Bytes read (short only at the end), or -1 with errno.
  ssize_t read_some(uint8_t *buf, size_t n) {
    for (;;) {
      ssize_t r = read(fd_, buf, n);
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) at_end = true;
      return r;
    }
  }
  // Keeps reading until `n` bytes arrive or the input ends, so a short count means the end was
  // reached. A read error returns -1 and drops what was already read.
  ssize_t read_full(uint8_t *buf, size_t n) {
    size_t got = 0;
    while (got < n) {
      ssize_t r = read_some(buf + got, n - got);
      if (r < 0) return -1;
      if (r == 0) break;
      got += size_t(r);
    }
    return ssize_t(got);
  }
  // Set once any read returns 0 and never cleared; it is copied into every result.
  bool at_end = false;

 private:
  int fd_;
};

// `mask` stays 0 unless the format chunk is the extended kind that carries one.
struct Format {
  uint32_t channels = 0, rate = 0, mask = 0;
};

std::string channels_at(const Format &f) { return cant_convert_detail(f.channels, f.rate); }

// false in the first member means the input was a WAV, so `result` holds samples, an error or no
// error.
WavStreamResult finish(Reader &r, DecodeResult result) {
  return {false, std::move(result), r.at_end};
}
WavStreamResult not_wav(Reader &r) { return {true, std::optional<DecodeError>{}, r.at_end}; }

// What the mixer has made since the last call, appended to `samples`, so
// that the decoded audio is held once: in the caller's vector, never also
// as the mixer's buffer. With `end`, the resampler's tail too. False when
// memory ran out.
bool move_output(svapp_mix *mix, std::vector<float> &samples, bool end = false) {
  if (end && svapp_mix_end(mix) != 0) return false;
  float *out = nullptr;
  size_t n = 0;
  svapp_mix_drain(mix, &out, &n);
  try {
    if (n) samples.insert(samples.end(), out, out + n);
  } catch (const std::bad_alloc &) {
    return false;
  }
  return true;
}

}  // namespace

std::string cant_convert_detail(uint32_t channels, uint32_t rate) {
  // A rate below the mixer's minimum gets its own message. A zero rate skips that branch and falls
  // through to the channels-and-rate form.
  if (rate > 0 && rate < SV_MIX_MIN_RATE)
    return "a sample rate of " + std::to_string(rate) + " Hz; " + std::to_string(int(SV_MIX_MIN_RATE)) +
           " Hz at least";
  return std::to_string(channels) + " channels at " + std::to_string(rate) + " Hz";
}

// `samples` is taken by value, appended to, and moved into the result on success.
WavStreamResult parse_wav_stream(int fd, const std::function<bool()> &stop, std::vector<float> samples) {
  Reader r(fd);
  uint8_t head[12];
  if (r.read_full(head, 12) != 12 || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0)
    return not_wav(r);
  std::optional<Format> format;
  for (;;) {
    uint8_t ch[8];
    if (r.read_full(ch, 8) != 8) return not_wav(r);
    const uint32_t size = le32(ch + 4);
    // Chunk bodies are padded to an even length, so a size of 17 means 18 bytes to read or skip.
    const uint64_t body = uint64_t(size) + (size & 1);
    if (std::memcmp(ch, "fmt ", 4) == 0) {
      if (size < 16 || size > 64) return not_wav(r);
      // The size is at most 64 and the body therefore at most 64 bytes, which this buffer holds.
      uint8_t f[66];
      if (r.read_full(f, size_t(body)) != ssize_t(body)) return not_wav(r);
      Format fm;
      const uint16_t tag = le16(f);
      // Only format tag 3 is accepted, or tag 0xFFFE with at least 40 bytes and the value 3 at
      // offset 24. Only the latter supplies a channel mask, read from offset 20.
      if (tag == 0xFFFE && size >= 40 && le16(f + 24) == 3) {
        fm.mask = le32(f + 20);
      } else if (tag != 3) {
        return not_wav(r);
      }
      fm.channels = le16(f + 2);
      fm.rate = le32(f + 4);
      // Offset 14 holds the bits per sample: anything but 32, or zero channels, is rejected.
      if (le16(f + 14) != 32 || fm.channels == 0) return not_wav(r);
      format = fm;
    } else if (std::memcmp(ch, "data", 4) == 0) {
      if (!format) return not_wav(r);
      svapp_mix *mix = svapp_mix_new(SV_SAMPLE_RATE);
      if (!mix || svapp_mix_format_wave(mix, int32_t(format->rate), format->channels, format->mask) != 0) {
        svapp_mix_free(mix);
        return finish(r, DecodeError{"decode.cant_convert",
                                     channels_at(*format)});
      }
      // For 2 channels, frame = 8 and block = 65536. For 3 channels, frame = 12 and block = 65532,
      // so a full buffer always ends on a frame boundary.
      const size_t frame = size_t(format->channels) * 4;
      const size_t block = kMaxBlock / frame * frame;
      if (block == 0) {  // a frame larger than a block cannot occur below 16,384 channels
        svapp_mix_free(mix);
        return finish(r, DecodeError{"decode.cant_convert",
                                     channels_at(*format)});
      }
      std::vector<uint8_t> buf(block);
      std::vector<float> frames(block / 4);
      size_t held = 0;  // bytes of an incomplete frame kept from the last read
      for (;;) {
        if (stop && stop()) {
          svapp_mix_free(mix);
          return finish(r, std::optional<DecodeError>{});
        }
        ssize_t got = r.read_some(buf.data() + held, block - held);
        if (got < 0) {
          std::string why = std::strerror(errno);
          svapp_mix_free(mix);
          return finish(r, DecodeError{"decode.unreadable", "ffmpeg's output: " + why});
        }
        if (got == 0) break;
        held += size_t(got);
        const size_t whole = held / frame;
        // Copies the raw bits into floats through memcpy, so the little-endian sample bytes become
        // floats on any host.
        for (size_t i = 0; i < whole * format->channels; i++) {
          uint32_t bits = le32(buf.data() + 4 * i);
          std::memcpy(&frames[i], &bits, 4);
        }
        if (whole > 0 && (svapp_mix_push(mix, frames.data(), whole) != 0 || !move_output(mix, samples))) {
          svapp_mix_free(mix);
          return finish(r, DecodeError{"problem.memory", ""});
        }
        const size_t used = whole * frame;
        // Moves the incomplete frame to the front. With frame 8 and 13 bytes held, 8 are pushed
        // and 5 are kept for the next read.
        std::memmove(buf.data(), buf.data() + used, held - used);
        held -= used;
      }
      // Flushes the mixer's tail. Bytes of a final incomplete frame still in `held` are not
      // pushed.
      const bool ended = move_output(mix, samples, true);
      svapp_mix_free(mix);
      if (!ended) return finish(r, DecodeError{"problem.memory", ""});
      return finish(r, std::move(samples));
    } else {
      // Skipped in pieces; an early end leads to the next header read.
      uint8_t skip[4096];
      // A chunk's early end stops the skip; a read error makes the whole input count as not WAV.
      uint64_t left = body;
      while (left > 0) {
        ssize_t got = r.read_some(skip, size_t(std::min<uint64_t>(left, sizeof skip)));
        if (got < 0) return not_wav(r);
        if (got == 0) break;
        left -= uint64_t(got);
      }
    }
  }
}

}  // namespace sorvat
