// The engine's reader of uncompressed audio files: RIFF WAVE (with
// WAVE_FORMAT_EXTENSIBLE), RF64, AIFF and AIFF-C, from a path or standard
// input. It never seeks: every skip is a read, so a pipe works like a file.
// Nothing it allocates depends on what the file says; header sizes only ever
// bound how much is read.
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/message.h"
#include "core/os.h"
#include "audio/wav.h"

namespace {

constexpr size_t kBufBytes = 65536;
constexpr size_t kSkipBytes = 4096;
constexpr size_t kReasonBytes = 160;
constexpr uint64_t kUnbounded = UINT64_MAX;

enum : uint32_t { kPcm = SV_WAV_PCM, kFloat = SV_WAV_FLOAT, kAlaw = SV_WAV_ALAW, kUlaw = SV_WAV_MULAW };

}  // namespace

struct sv_wav {
  FILE *file;
  bool owns_file;  // standard input is never closed
  sv_wav_info info;
  uint32_t frame_bytes;
  uint64_t bytes_left;  // kUnbounded when the length is unknown
  bool unknown_length;
  bool big_endian;
  bool signed8;         // AIFF 8-bit samples are signed; WAVE's are offset by 128
  int64_t promised;     // for the status message
  bool ended_early;
  bool unfinished;      // the sample chunk's size was never written
  bool read_error;
  bool done;            // a read came up short: nothing more is read
  unsigned char *buf;
  size_t fill, pos;
  float table[256];     // A-law and mu-law byte values
};

namespace {

// Header errors: the reason, at most 159 bytes, goes into a fixed buffer and
// is reported with the path in front once the walk gives up.
struct Walk {
  sv_wav *r;
  char reason[kReasonBytes];
};

bool fail(Walk &w, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
bool fail(Walk &w, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(w.reason, sizeof w.reason, fmt, ap);
  va_end(ap);
  return false;
}

bool read_exact(FILE *f, void *dst, size_t n) { return std::fread(dst, 1, n, f) == n; }

// Reads and drops n bytes in pieces; false when the stream ends first.
bool skip(FILE *f, uint64_t n) {
  unsigned char scratch[kSkipBytes];
  while (n > 0) {
    size_t piece = n < kSkipBytes ? (size_t)n : kSkipBytes;
    if (std::fread(scratch, 1, piece, f) != piece) return false;
    n -= piece;
  }
  return true;
}

// A chunk's body and its pad byte when the size is odd.
uint64_t padded(uint32_t size) { return (uint64_t)size + (size & 1u); }

uint16_t le16(const unsigned char *p) { return (uint16_t)(p[0] | p[1] << 8); }
uint32_t le32(const unsigned char *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
uint64_t le64(const unsigned char *p) { return (uint64_t)le32(p) | (uint64_t)le32(p + 4) << 32; }
uint16_t be16(const unsigned char *p) { return (uint16_t)(p[0] << 8 | p[1]); }
uint32_t be32(const unsigned char *p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

bool is_id(const unsigned char *p, const char *id) { return std::memcmp(p, id, 4) == 0; }

void set_length(sv_wav *r, uint64_t frames) {
  // A ds64 size can promise more frames than the int64 count can say; such a
  // file reads to its end and then reports the early end.
  if (frames > (uint64_t)INT64_MAX) frames = (uint64_t)INT64_MAX;
  r->info.frames = (int64_t)frames;
  r->promised = (int64_t)frames;
  r->bytes_left = frames * r->frame_bytes;
  if (r->bytes_left / r->frame_bytes != frames) r->bytes_left = kUnbounded;
}

void set_unknown_length(sv_wav *r) {
  r->info.frames = -1;
  r->promised = -1;
  r->bytes_left = kUnbounded;
  r->unknown_length = true;
}

// The largest chunk taken for the one after a sample chunk of size 0.
constexpr uint32_t kNextChunkMost = 16u << 20;

// What 8 bytes after a sample chunk of size 0 are: the header of a further
// chunk (a name of four printable characters and a modest size; the sample
// chunk is empty then) or samples.
bool looks_like_chunk(const unsigned char *p, bool big_endian) {
  for (int i = 0; i < 4; i++)
    if (p[i] < 0x20 || p[i] > 0x7E) return false;
  return (big_endian ? be32(p + 4) : le32(p + 4)) <= kNextChunkMost;
}

// A sample chunk of size 0 is what a recorder leaves when it dies before it
// writes its header back: the samples that follow run to the end of the
// file, and the status says the file was never finished. Nothing after it,
// less than a frame, or another chunk: the chunk really is empty. The bytes
// looked at stay in the buffer as the first samples.
void zero_size_samples(sv_wav *r, bool big_endian) {
  const size_t want = r->frame_bytes > 8 ? r->frame_bytes : 8;
  const size_t k = std::fread(r->buf, 1, want, r->file);
  if (k < r->frame_bytes || (k >= 8 && looks_like_chunk(r->buf, big_endian))) {
    if (std::ferror(r->file)) r->read_error = true;
    set_length(r, 0);
    return;
  }
  set_unknown_length(r);
  r->fill = k;
  r->unfinished = true;
}

const unsigned char kBaseGuid[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                     0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

bool wave_fmt(Walk &w, uint32_t size) {
  sv_wav *r = w.r;
  unsigned char f[40] = {0};
  uint32_t head = size < 40 ? size : 40;
  if (!read_exact(r->file, f, head) || !skip(r->file, padded(size) - head))
    return fail(w, "a fmt chunk cut short");
  if (size < 16) return fail(w, "a %u-byte fmt chunk (16 at least)", size);
  uint32_t tag = le16(f);
  uint32_t channels = le16(f + 2);
  uint32_t rate = le32(f + 4);
  uint32_t block = le16(f + 12);
  uint32_t bits = le16(f + 14);
  uint32_t code = tag, valid = bits;
  bool extensible = tag == 0xFFFE;
  if (extensible) {
    if (size < 40 || le16(f + 16) < 22)
      return fail(w, "a WAVE_FORMAT_EXTENSIBLE fmt chunk too short to hold its format");
    if (std::memcmp(f + 24 + 2, kBaseGuid, sizeof kBaseGuid) != 0)
      return fail(w, "an extensible format that is not one of the standard ones");
    code = le16(f + 24);
    valid = le16(f + 18);
  }
  if (code != kPcm && code != kFloat && code != kAlaw && code != kUlaw)
    return fail(w, "format 0x%04x; this reads PCM, float, A-law and mu-law", code);
  if (channels < 1 || channels > 256) return fail(w, "%u channels", channels);
  if (rate == 0) return fail(w, "a sample rate of 0");
  if (block == 0 || block % channels != 0) return fail(w, "a block of %u bytes for %u channels", block, channels);
  uint32_t bytes = block / channels;
  bool ok = false;
  if (code == kFloat) {
    ok = (bytes == 4 || bytes == 8) && bits == 8 * bytes;
  } else if (code == kPcm) {
    ok = bytes >= 1 && bytes <= 4 && valid != 0 &&
         (extensible ? bits == 8 * bytes && bits >= valid : bytes == (bits + 7) / 8);
  } else {
    ok = bytes == 1 && bits == 8;
  }
  if (!ok) return fail(w, "%u-bit samples in %u bytes for format %u", bits, bytes, code);
  r->info.sample_rate = rate;
  r->info.channels = channels;
  r->info.format = code;
  r->info.bytes_per_sample = bytes;
  r->frame_bytes = channels * bytes;
  if (code == kAlaw || code == kUlaw) sv_g711_table(code, r->table);
  return true;
}

bool wave_walk(Walk &w, bool rf64) {
  sv_wav *r = w.r;
  bool have_fmt = false, first = true;
  uint64_t ds64_data = 0;
  for (;;) {
    unsigned char h[8];
    if (!read_exact(r->file, h, 8)) return fail(w, "%s", have_fmt ? "no data chunk" : "no fmt chunk");
    uint32_t size = le32(h + 4);
    if (rf64 && first) {
      if (!is_id(h, "ds64")) return fail(w, "an RF64 file whose first chunk is not ds64");
      unsigned char d[24];
      if (size < 24 || !read_exact(r->file, d, 24) || !skip(r->file, padded(size) - 24))
        return fail(w, "a short ds64 chunk");
      ds64_data = le64(d + 8);
      first = false;
      continue;
    }
    first = false;
    if (is_id(h, "fmt ")) {
      if (have_fmt) return fail(w, "two fmt chunks");
      if (!wave_fmt(w, size)) return false;
      have_fmt = true;
    } else if (is_id(h, "data")) {
      if (!have_fmt) return fail(w, "a data chunk before the fmt chunk");
      if (size == 0xFFFFFFFFu && !rf64) {
        set_unknown_length(r);
      } else if (size == 0 && !rf64) {
        zero_size_samples(r, false);
      } else {
        uint64_t length = size == 0xFFFFFFFFu ? ds64_data : size;
        set_length(r, length / r->frame_bytes);
      }
      return true;  // whatever follows the samples is never looked at
    } else if (!skip(r->file, padded(size))) {
      char id[5];
      return fail(w, "a %s chunk cut short", sv_shown(id, sizeof id, h, 4));
    }
  }
}

struct Compression {
  char tag[5];
  uint32_t format;
  uint32_t bytes;  // 0: from the sample size
  bool little;
};

const Compression kCompressions[] = {
    {"NONE", kPcm, 0, false},   {"twos", kPcm, 0, false},   {"in24", kPcm, 3, false},
    {"in32", kPcm, 4, false},   {"sowt", kPcm, 0, true},    {"fl32", kFloat, 4, false},
    {"FL32", kFloat, 4, false}, {"fl64", kFloat, 8, false}, {"FL64", kFloat, 8, false},
    {"ulaw", kUlaw, 1, false},  {"ULAW", kUlaw, 1, false},  {"alaw", kAlaw, 1, false},
    {"ALAW", kAlaw, 1, false},
};

// The 80-bit extended rate: sign and 15-bit exponent, then a 64-bit mantissa
// whose top bit is the explicit integer bit. Only whole hertz in 1..2^32-1.
bool aiff_rate(Walk &w, const unsigned char *x, uint32_t *rate) {
  uint32_t se = be16(x);
  uint32_t exponent = se & 0x7FFF;
  uint64_t mantissa = (uint64_t)be32(x + 2) << 32 | be32(x + 6);
  if (se & 0x8000) return fail(w, "a negative sample rate");
  if (exponent == 0 && mantissa == 0) return fail(w, "a sample rate of 0");
  if (exponent == 0x7FFF) return fail(w, "a sample rate that is infinite or not a number");
  if (!(mantissa >> 63)) return fail(w, "a sample rate that is not a normalized number");
  if (exponent < 0x3FFF) return fail(w, "a sample rate below 1 Hz");
  if (exponent >= 0x401F) return fail(w, "a sample rate of 2^32 Hz or more");
  uint32_t shift = 16446 - exponent;  // 32..63: the bits below the binary point
  if (mantissa & ((UINT64_C(1) << shift) - 1)) return fail(w, "a sample rate that is not a whole number of hertz");
  *rate = (uint32_t)(mantissa >> shift);
  return true;
}

bool aiff_comm(Walk &w, uint32_t size, bool aifc) {
  sv_wav *r = w.r;
  unsigned char c[22] = {0};
  uint32_t head = size < 22 ? size : 22;
  if (!read_exact(r->file, c, head) || !skip(r->file, padded(size) - head))
    return fail(w, "a COMM chunk cut short");
  uint32_t minimum = aifc ? 22 : 18;
  if (size < minimum) return fail(w, "a %u-byte COMM chunk (%u at least)", size, minimum);
  uint32_t channels = be16(c);
  uint32_t comm_frames = be32(c + 2);
  uint32_t bits = be16(c + 6);
  uint32_t rate = 0;
  if (!aiff_rate(w, c + 8, &rate)) return false;
  if (channels < 1 || channels > 256) return fail(w, "%u channels", channels);
  uint32_t format = kPcm, bytes = 0;
  bool little = false;
  if (aifc) {
    const Compression *found = nullptr;
    for (const Compression &k : kCompressions)
      if (std::memcmp(k.tag, c + 18, 4) == 0) found = &k;
    if (!found) {
      char shown[5];
      return fail(w, "AIFF-C compression '%s'; this reads uncompressed PCM, float, A-law and mu-law",
                  sv_shown(shown, sizeof shown, c + 18, 4));
    }
    format = found->format;
    bytes = found->bytes;
    little = found->little;
  }
  if (format == kPcm) {
    if (bytes == 0) bytes = (bits + 7) / 8;
    if (bits < 1 || bits > 32 || bits > 8 * bytes) return fail(w, "%u-bit samples in %u bytes", bits, bytes);
  }
  r->info.sample_rate = rate;
  r->info.channels = channels;
  r->info.format = format;
  r->info.bytes_per_sample = bytes;
  r->frame_bytes = channels * bytes;
  r->big_endian = !little;
  r->signed8 = true;
  r->promised = comm_frames;
  if (format == kAlaw || format == kUlaw) sv_g711_table(format, r->table);
  return true;
}

bool aiff_walk(Walk &w, const unsigned char *form) {
  sv_wav *r = w.r;
  bool aifc;
  if (is_id(form, "AIFF")) {
    aifc = false;
  } else if (is_id(form, "AIFC")) {
    aifc = true;
  } else {
    return fail(w, "an IFF file that is not AIFF");
  }
  bool have_comm = false;
  for (;;) {
    unsigned char h[8];
    if (!read_exact(r->file, h, 8)) return fail(w, "%s", have_comm ? "no SSND chunk" : "no COMM chunk");
    uint32_t size = be32(h + 4);
    if (is_id(h, "COMM")) {
      if (have_comm) return fail(w, "two COMM chunks");
      if (!aiff_comm(w, size, aifc)) return false;
      have_comm = true;
    } else if (is_id(h, "SSND")) {
      if (!have_comm) return fail(w, "an SSND chunk before any COMM chunk");
      if (size >= 1 && size <= 7) return fail(w, "a %u-byte SSND chunk (8 at least)", size);
      unsigned char s[8];
      if (!read_exact(r->file, s, 8)) return fail(w, "an SSND chunk cut short");
      uint32_t offset = be32(s);
      if (size != 0 && offset > size - 8) return fail(w, "an SSND offset of %u in a %u-byte chunk", offset, size);
      if (!skip(r->file, offset)) return fail(w, "the file ends inside SSND's offset");
      if (size == 0) {
        zero_size_samples(r, true);
      } else {
        uint64_t held = (uint64_t)(size - 8 - offset) / r->frame_bytes;
        uint64_t comm = (uint64_t)r->promised;
        set_length(r, held < comm ? held : comm);
        r->promised = (int64_t)comm;
        if (held < comm) r->ended_early = true;
      }
      return true;
    } else if (!skip(r->file, padded(size))) {
      char id[5];
      return fail(w, "a %s chunk cut short", sv_shown(id, sizeof id, h, 4));
    }
  }
}

// Sample conversion, one run of whole frames at a time. The scale follows
// the container width, so left-justified samples keep their level.
void convert(const sv_wav *r, const unsigned char *src, float *out, size_t frames) {
  const size_t n = frames * r->info.channels;
  const uint32_t bytes = r->info.bytes_per_sample;
  switch (r->info.format) {
    case kAlaw:
    case kUlaw:
      for (size_t i = 0; i < n; i++) out[i] = r->table[src[i]];
      return;
    case kFloat:
      if (bytes == 4) {
        for (size_t i = 0; i < n; i++, src += 4) {
          uint32_t u = r->big_endian ? be32(src) : le32(src);
          float v;
          std::memcpy(&v, &u, 4);
          out[i] = v;
        }
      } else {
        for (size_t i = 0; i < n; i++, src += 8) {
          uint64_t u = r->big_endian ? (uint64_t)be32(src) << 32 | be32(src + 4) : le64(src);
          double v;
          std::memcpy(&v, &u, 8);
          out[i] = (float)v;
        }
      }
      return;
    default:
      break;
  }
  if (bytes == 1) {
    if (r->signed8) {
      for (size_t i = 0; i < n; i++) out[i] = (float)(int8_t)src[i] * (1.0f / 128.0f);
    } else {
      for (size_t i = 0; i < n; i++) out[i] = (float)((int)src[i] - 128) * (1.0f / 128.0f);
    }
    return;
  }
  const unsigned shift = 32 - 8 * bytes;
  const float scale = 1.0f / (float)(UINT32_C(1) << (8 * bytes - 1));
  for (size_t i = 0; i < n; i++, src += bytes) {
    uint32_t u = 0;
    if (r->big_endian) {
      for (uint32_t b = 0; b < bytes; b++) u = u << 8 | src[b];
    } else {
      for (uint32_t b = bytes; b-- > 0;) u = u << 8 | src[b];
    }
    // Sign-extend from the container width: move the sample to the top of
    // 32 bits, then shift back arithmetically.
    int32_t v = (int32_t)(u << shift) >> shift;
    out[i] = (float)v * scale;
  }
}

}  // namespace

extern "C" sv_wav *sv_wav_open(const char *path, sv_wav_info *info, char *err, size_t err_size) {
  if (!path) {
    sv_format_error(err, err_size, "no path");
    return nullptr;
  }
  bool is_stdin = std::strcmp(path, "-") == 0;
  FILE *f = is_stdin ? stdin : sv_os_fopen(path, "rb");
  if (!f) {
    int e = errno;
    sv_format_error(err, err_size, "%s: %s", path, e == EILSEQ ? "not a UTF-8 path" : std::strerror(e));
    return nullptr;
  }
  sv_wav *r = (sv_wav *)std::calloc(1, sizeof(sv_wav));
  unsigned char *buf = r ? (unsigned char *)std::malloc(kBufBytes) : nullptr;
  if (!r || !buf) {
    std::free(r);
    if (!is_stdin) std::fclose(f);
    sv_format_error(err, err_size, "%s: out of memory", path);
    return nullptr;
  }
  r->file = f;
  r->owns_file = !is_stdin;
  r->buf = buf;

  Walk w{r, {0}};
  unsigned char head[12];
  bool ok;
  if (!read_exact(f, head, 12)) {
    ok = fail(w, "shorter than a WAV or AIFF header");
  } else if (is_id(head, "FORM")) {
    ok = aiff_walk(w, head + 8);
  } else if ((is_id(head, "RIFF") || is_id(head, "RF64")) && is_id(head + 8, "WAVE")) {
    ok = wave_walk(w, is_id(head, "RF64"));
  } else {
    ok = fail(w, "not a WAV or AIFF file");
  }
  if (!ok) {
    sv_format_error(err, err_size, "%s: %s", path, w.reason);
    sv_wav_close(r);
    return nullptr;
  }
  if (info) *info = r->info;
  return r;
}

extern "C" size_t sv_wav_read_frames(sv_wav *r, float *out, size_t n) {
  if (!r || n == 0) return 0;
  const size_t fb = r->frame_bytes;
  size_t got = 0;
  while (got < n) {
    if (r->fill - r->pos < fb) {
      // Keep the partial frame, then ask for just what this call still
      // needs when that fits, else for a full buffer.
      size_t rem = r->fill - r->pos;
      std::memmove(r->buf, r->buf + r->pos, rem);
      r->fill = rem;
      r->pos = 0;
      if (r->done) break;
      size_t want = n - got;
      size_t room = kBufBytes - rem;
      size_t ask = want < room / fb ? want * fb - rem : room;
      if ((uint64_t)ask > r->bytes_left) ask = (size_t)r->bytes_left;
      if (ask == 0) break;
      size_t k = std::fread(r->buf + rem, 1, ask, r->file);
      r->fill += k;
      if (r->bytes_left != kUnbounded) r->bytes_left -= k;
      if (k < ask) {
        if (std::ferror(r->file)) {
          r->read_error = true;
        } else if (!r->unknown_length) {
          r->ended_early = true;
        }
        r->done = true;
      }
      if (r->fill < fb) break;
    }
    size_t frames = (r->fill - r->pos) / fb;
    if (frames > n - got) frames = n - got;
    convert(r, r->buf + r->pos, out + got * r->info.channels, frames);
    r->pos += frames * fb;
    got += frames;
  }
  return got;
}

extern "C" int sv_wav_status(const sv_wav *r, char *err, size_t err_size) {
  if (!r) return -1;
  if (r->read_error) {
    sv_format_error(err, err_size, "a read error before the end of the samples");
    return -1;
  }
  if (r->ended_early) {
    sv_format_error(err, err_size, "the samples end before the %llu frames the header promised",
                    (unsigned long long)r->promised);
    return -1;
  }
  if (r->unfinished) {
    sv_format_error(err, err_size, "the header gives the samples no length: the file was never finished");
    return -1;
  }
  return 0;
}

extern "C" void sv_wav_close(sv_wav *r) {
  if (!r) return;
  if (r->owns_file && r->file) std::fclose(r->file);
  std::free(r->buf);
  std::free(r);
}
