// The encoder archives come as a block-compressed stream: "pbz" and a method
// letter ('z' zlib, 'x' LZMA, '4' LZ4, 'e' LZFSE), the block size as a 64-bit
// big-endian number, then per block its decoded size and stored size (both
// 64-bit big-endian) and the stored bytes, kept as they are when the two sizes
// are equal. The decoded stream is a sequence of entries: "AA01" or "YAA1", the
// header's total size (16-bit little-endian), then fields of a three-letter key
// and a type letter, and after the header the entry's data blobs in the order
// their fields came.
#include "store/archive.h"
#include "library/files.h"

#include <fcntl.h>
#include <lz4.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

namespace sorvat::store {

namespace {

namespace fs = std::filesystem;

constexpr uint64_t MAX_BLOCK = uint64_t(256) << 20;

struct Fail {
  ArchiveError error;
};

[[noreturn]] void damaged(std::string why) { throw Fail{{ArchiveError::Kind::damaged, std::move(why)}}; }
[[noreturn]] void unsafe(std::string why) { throw Fail{{ArchiveError::Kind::unsafe_entry, std::move(why)}}; }

uint64_t be64(const unsigned char *p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = (v << 8) | p[i];
  return v;
}

uint64_t le(const unsigned char *p, size_t n) {
  uint64_t v = 0;
  for (size_t i = n; i-- > 0;) v = (v << 8) | p[i];
  return v;
}

uint32_t le32(const unsigned char *p) { return uint32_t(le(p, 4)); }

class File {
 public:
  explicit File(int fd) : fd_(fd) {}
  int fd() const { return fd_.get(); }
  // Reads up to n bytes; fewer only at the end of the file.
  size_t read(void *dst, size_t n) {
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::read(fd_.get(), static_cast<char *>(dst) + got, n - got);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) damaged(std::strerror(errno));
      if (r == 0) break;
      got += size_t(r);
    }
    return got;
  }
  void write_all(const void *src, size_t n) {
    if (int err = files::write_all(fd_.get(), std::string_view(static_cast<const char *>(src), n)))
      damaged(std::string("couldn't write: ") + std::strerror(err));
  }

 private:
  files::Fd fd_;
};

void inflate_block(const std::vector<unsigned char> &in, std::vector<unsigned char> &out) {
  // Accept a zlib-wrapped stream and a bare deflate stream alike.
  bool wrapped = in.size() >= 2 && (in[0] & 0x0F) == 8 && ((in[0] << 8) | in[1]) % 31 == 0;
  z_stream z{};
  if (inflateInit2(&z, wrapped ? 15 : -15) != Z_OK) damaged("zlib could not start");
  z.next_in = const_cast<unsigned char *>(in.data());
  z.avail_in = uInt(in.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  int rc = inflate(&z, Z_FINISH);
  size_t produced = out.size() - z.avail_out;
  inflateEnd(&z);
  if (rc != Z_STREAM_END || produced != out.size()) damaged("a zlib block is damaged");
}

void unxz_block(const std::vector<unsigned char> &in, std::vector<unsigned char> &out) {
  lzma_stream s = LZMA_STREAM_INIT;
  if (lzma_auto_decoder(&s, UINT64_MAX, 0) != LZMA_OK) damaged("LZMA could not start");
  s.next_in = in.data();
  s.avail_in = in.size();
  s.next_out = out.data();
  s.avail_out = out.size();
  lzma_ret rc = lzma_code(&s, LZMA_FINISH);
  size_t produced = out.size() - s.avail_out;
  lzma_end(&s);
  if (rc != LZMA_STREAM_END || produced != out.size()) damaged("an LZMA block is damaged");
}

void unlz4_block(const std::vector<unsigned char> &in, std::vector<unsigned char> &out) {
  // Either a sequence of framed pieces ("bv41" compressed, "bv4-" stored,
  // "bv4$" the end) or one bare LZ4 block.
  if (in.size() >= 4 && std::memcmp(in.data(), "bv4", 3) == 0) {
    size_t at = 0, done = 0;
    while (true) {
      if (at + 4 > in.size()) damaged("an LZ4 block ends early");
      const unsigned char *h = in.data() + at;
      if (std::memcmp(h, "bv4$", 4) == 0) break;
      if (std::memcmp(h, "bv41", 4) == 0) {
        if (at + 12 > in.size()) damaged("an LZ4 block ends early");
        uint32_t dsize = le32(h + 4), csize = le32(h + 8);
        if (at + 12 + csize > in.size() || done + dsize > out.size()) damaged("an LZ4 block is damaged");
        int n = LZ4_decompress_safe(reinterpret_cast<const char *>(h + 12), reinterpret_cast<char *>(out.data() + done),
                                    int(csize), int(dsize));
        if (n < 0 || uint32_t(n) != dsize) damaged("an LZ4 block is damaged");
        done += dsize;
        at += 12 + csize;
      } else if (std::memcmp(h, "bv4-", 4) == 0) {
        if (at + 8 > in.size()) damaged("an LZ4 block ends early");
        uint32_t size = le32(h + 4);
        if (at + 8 + size > in.size() || done + size > out.size()) damaged("an LZ4 block is damaged");
        std::memcpy(out.data() + done, h + 8, size);
        done += size;
        at += 8 + size;
      } else {
        damaged("an LZ4 block is damaged");
      }
    }
    if (done != out.size()) damaged("an LZ4 block is damaged");
    return;
  }
  int n = LZ4_decompress_safe(reinterpret_cast<const char *>(in.data()), reinterpret_cast<char *>(out.data()),
                              int(in.size()), int(out.size()));
  if (n < 0 || size_t(n) != out.size()) damaged("an LZ4 block is damaged");
}

// The decoded byte stream of the archive, block by block.
class Stream {
 public:
  explicit Stream(File &f) : file_(f) {
    unsigned char head[12];
    size_t n = file_.read(head, 4);
    if (n == 4 && std::memcmp(head, "pbz", 3) == 0) {
      method_ = char(head[3]);
      if (method_ == 'e') throw Fail{{ArchiveError::Kind::lzfse, "LZFSE compression cannot be read on this system"}};
      if (method_ != 'z' && method_ != 'x' && method_ != '4') damaged("unknown compression");
      if (file_.read(head + 4, 8) != 8) damaged("the stream ends early");
      block_size_ = be64(head + 4);
      if (block_size_ == 0 || block_size_ > MAX_BLOCK) damaged("implausible block size");
    } else {
      // An archive stored without compression: its bytes are the entries.
      method_ = 0;
      buf_.assign(head, head + n);
    }
  }

  // Copies exactly n bytes (or, with at_end_ok, none at a clean end of the
  // stream); false only for that clean end.
  bool read(unsigned char *dst, size_t n, bool at_end_ok = false) {
    size_t got = 0;
    while (got < n) {
      if (pos_ == buf_.size() && !refill()) {
        if (got == 0 && at_end_ok) return false;
        damaged("the archive ends early");
      }
      size_t take = std::min(n - got, buf_.size() - pos_);
      if (dst) std::memcpy(dst + got, buf_.data() + pos_, take);
      pos_ += take;
      got += take;
    }
    return true;
  }

  // Hands n bytes to sink in pieces.
  template <class Sink>
  void pass(uint64_t n, Sink sink) {
    while (n) {
      if (pos_ == buf_.size() && !refill()) damaged("the archive ends early");
      size_t take = size_t(std::min<uint64_t>(n, buf_.size() - pos_));
      sink(buf_.data() + pos_, take);
      pos_ += take;
      n -= take;
    }
  }

 private:
  bool refill() {
    buf_.clear();
    pos_ = 0;
    if (method_ == 0) {
      buf_.resize(1 << 20);
      buf_.resize(file_.read(buf_.data(), buf_.size()));
      return !buf_.empty();
    }
    unsigned char head[16];
    size_t n = file_.read(head, 16);
    if (n == 0) return false;
    if (n != 16) damaged("a block header ends early");
    uint64_t dsize = be64(head), csize = be64(head + 8);
    if (dsize > block_size_ || csize > MAX_BLOCK + 4096) damaged("implausible block sizes");
    std::vector<unsigned char> packed(static_cast<size_t>(csize));
    if (file_.read(packed.data(), packed.size()) != packed.size()) damaged("a block ends early");
    if (csize == dsize) {
      buf_ = std::move(packed);
    } else {
      buf_.resize(size_t(dsize));
      if (method_ == 'z') inflate_block(packed, buf_);
      else if (method_ == 'x') unxz_block(packed, buf_);
      else unlz4_block(packed, buf_);
    }
    return true;
  }

  File &file_;
  char method_ = 0;
  uint64_t block_size_ = 0;
  std::vector<unsigned char> buf_;
  size_t pos_ = 0;
};

struct Blob {
  std::string key;
  uint64_t size;
};

struct Entry {
  int type = -1;  // TYP letter
  std::optional<std::string> path;
  std::optional<uint32_t> mode;
  bool link = false;
  std::vector<Blob> blobs;
};

Entry parse_header(const std::vector<unsigned char> &h) {
  Entry e;
  size_t at = 0;
  auto need = [&](size_t n) {
    if (at + n > h.size()) damaged("an entry header is cut short");
  };
  while (at < h.size()) {
    need(4);
    std::string key(reinterpret_cast<const char *>(h.data() + at), 3);
    char kind = char(h[at + 3]);
    at += 4;
    auto number = [&](size_t n) {
      need(n);
      uint64_t v = le(h.data() + at, n);
      at += n;
      return v;
    };
    switch (kind) {
      case '*':
        break;
      case '1': case '2': case '4': case '8': {
        uint64_t v = number(size_t(kind - '0'));
        if (key == "TYP") e.type = int(v);
        else if (key == "MOD") e.mode = uint32_t(v);
        break;
      }
      case 'A': case 'B': case 'C': {
        uint64_t size = number(kind == 'A' ? 2 : kind == 'B' ? 4 : 8);
        e.blobs.push_back({key, size});
        break;
      }
      case 'P': {
        size_t len = size_t(number(2));
        need(len);
        std::string text(reinterpret_cast<const char *>(h.data() + at), len);
        at += len;
        if (key == "PAT") e.path = std::move(text);
        else if (key == "LNK") e.link = true;
        break;
      }
      case 'T': need(12), at += 12; break;
      case 'S': need(8), at += 8; break;
      case 'F': need(4), at += 4; break;
      case 'G': need(20), at += 20; break;
      case 'H': need(32), at += 32; break;
      case 'I': need(48), at += 48; break;
      case 'J': need(64), at += 64; break;
      default:
        damaged("an entry has a field of unknown type");
    }
  }
  return e;
}

// The entry's path made relative and checked: nothing absolute, no "..".
fs::path safe_relative(const std::string &path) {
  if (path.find('\0') != std::string::npos) unsafe("an entry's path holds a NUL");
  if (!path.empty() && path.front() == '/') unsafe("it holds an entry with an absolute path: " + path);
  fs::path out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part == "..") unsafe("it holds an entry that climbs out of its folder: " + path);
    if (!part.empty() && part != ".") out /= part;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

void make_folder(const fs::path &p, mode_t mode) {
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(p, ec))) return;
  fs::create_directories(p.parent_path(), ec);
  if (::mkdir(p.c_str(), mode) != 0 && errno != EEXIST) damaged("couldn't make " + p.string() + ": " + std::strerror(errno));
}

// Flushes a folder's entries (the names of what was unpacked into it).
void sync_folder(const fs::path &folder) {
  files::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int err = dir ? files::sync_fd(dir.get()) : errno;
  if (err) damaged("couldn't flush " + folder.string() + ": " + std::strerror(err));
}

// The folder and each one above it up to `into`, which holds it.
void note_folders(const fs::path &folder, const fs::path &into, std::set<fs::path> &folders) {
  for (fs::path f = folder; folders.insert(f).second && f != into && f.has_relative_path();) f = f.parent_path();
}

// Unpacks every entry, and flushes every file and folder it made: the
// caller deletes the archive next, and after a power cut nothing could
// repair a model file that was only in the page cache.
void extract(Stream &in, const fs::path &into) {
  std::set<fs::path> folders{into};
  while (true) {
    unsigned char head[6];
    if (!in.read(head, 4, true)) {
      // The deepest first, so each folder's flush follows those of its own.
      for (auto f = folders.rbegin(); f != folders.rend(); ++f) sync_folder(*f);
      return;
    }
    if (std::memcmp(head, "AA01", 4) != 0 && std::memcmp(head, "YAA1", 4) != 0) damaged("an entry lacks its mark");
    in.read(head + 4, 2);
    size_t size = size_t(le(head + 4, 2));
    if (size < 6) damaged("an entry header is too short");
    std::vector<unsigned char> fields(size - 6);
    in.read(fields.data(), fields.size());
    Entry e = parse_header(fields);
    const std::string shown = e.path.value_or("");
    if (e.type == 'L' || e.link) unsafe("it holds a link: " + shown);
    if (e.type == 'B' || e.type == 'C') unsafe("it holds a device: " + shown);
    if (e.type != 'D' && e.type != 'F') unsafe("it holds an entry of an unsupported kind: " + shown);
    if (!e.path) damaged("an entry has no path");
    fs::path rel = safe_relative(*e.path);
    fs::path dest = into / rel;
    if (e.type == 'D') {
      if (!rel.empty()) {
        make_folder(dest, mode_t((e.mode.value_or(0755) & 0777) | 0700));
        note_folders(dest, into, folders);
      }
      for (const Blob &b : e.blobs) in.pass(b.size, [](const unsigned char *, size_t) {});
      continue;
    }
    if (rel.empty()) damaged("a file entry has an empty path");
    make_folder(dest.parent_path(), 0755);
    note_folders(dest.parent_path(), into, folders);
    mode_t mode = mode_t((e.mode.value_or(0644) & 0777) | 0600);
    File out(::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
    if (out.fd() < 0) damaged("couldn't write " + dest.string() + ": " + std::strerror(errno));
    for (const Blob &b : e.blobs) {
      if (b.key == "DAT") in.pass(b.size, [&](const unsigned char *p, size_t n) { out.write_all(p, n); });
      else in.pass(b.size, [](const unsigned char *, size_t) {});
    }
    if (int err = files::sync_fd(out.fd())) damaged("couldn't flush " + dest.string() + ": " + std::strerror(err));
  }
}

}  // namespace

std::optional<ArchiveError> extract_archive(const fs::path &archive, const fs::path &into) {
  File file(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd() < 0) return ArchiveError{ArchiveError::Kind::cant_open, std::strerror(errno)};
  try {
    Stream stream(file);
    extract(stream, into);
  } catch (const Fail &f) {
    return f.error;
  } catch (const std::exception &e) {
    return ArchiveError{ArchiveError::Kind::damaged, e.what()};
  }
  return std::nullopt;
}

}  // namespace sorvat::store
