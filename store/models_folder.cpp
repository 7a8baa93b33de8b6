#include "store/models_folder.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "file_io.h"
#include "part_lock.h"
#include "store/archive.h"
#include "store/paths.h"
#include "sorvat_text.h"
#include "library/files.h"

namespace sorvat::store {

namespace {

constexpr std::string_view ARCHIVE_SUFFIX = ".mlmodelc.aar";

fs::path with_suffix(const fs::path &p, std::string_view suffix) {
  fs::path out = p;
  out += std::string(suffix);
  return out;
}

// Length of a Unicode white-space character encoded at s[i], or 0.
size_t white_at(std::string_view s, size_t i) {
  unsigned char c = s[i];
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  auto is = [&](std::string_view seq) { return s.substr(i, seq.size()) == seq; };
  if (is("\xC2\x85") || is("\xC2\xA0")) return 2;
  static const char *const three[] = {"\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
                                      "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (const char *t : three)
    if (is(t)) return 3;
  if (is("\xE2\x80") && i + 2 < s.size() && (unsigned char)s[i + 2] >= 0x80 && (unsigned char)s[i + 2] <= 0x8A)
    return 3;
  return 0;
}

std::string_view trim_white(std::string_view s) {
  while (!s.empty()) {
    size_t n = white_at(s, 0);
    if (!n) break;
    s.remove_prefix(n);
  }
  // From the end: step back over the last character and test it.
  while (!s.empty()) {
    size_t start = text::character_start(s, s.size() - 1);
    size_t n = white_at(s, start);
    if (n != s.size() - start) break;
    s.remove_suffix(n);
  }
  return s;
}


std::optional<uint64_t> size_of(const fs::path &p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return uint64_t(st.st_size);
}

bool rename_path(const fs::path &from, const fs::path &to, int *err = nullptr) {
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  if (err) *err = errno;
  return false;
}

// Deletes a file; a failure other than "not found" gives "{error}\n{path}".
std::optional<std::string> delete_reporting(const fs::path &p) {
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) return io_error_text(errno) + "\n" + p.string();
  return std::nullopt;
}

}  // namespace

fs::path svf_path(const fs::path &folder, const CatalogModel &model) {
  return folder / (std::string(model.id) + ".svf");
}

bool is_archive(std::string_view name) {
  return name.size() >= ARCHIVE_SUFFIX.size() && name.substr(name.size() - ARCHIVE_SUFFIX.size()) == ARCHIVE_SUFFIX;
}

fs::path installed_path(const fs::path &folder, const CatalogFile &file) {
  std::string_view n = file.file;
  if (is_archive(n)) n.remove_suffix(4);  // ".aar"
  return folder / std::string(n);
}

fs::path sidecar_path(const fs::path &path) { return with_suffix(path, ".sha256"); }

fs::path part_path(const fs::path &folder, const CatalogFile &file) {
  return with_suffix(folder / std::string(file.file), ".part");
}

fs::path download_target_path(const fs::path &folder, const CatalogFile &file) {
  fs::path f = folder / std::string(file.file);
  if (!is_archive(file.file) && io::is_regular(f)) return with_suffix(f, ".next");
  return f;
}

std::optional<std::string> read_sidecar(const fs::path &path) {
  auto bytes = io::read_file(sidecar_path(path));
  if (!bytes || !text::valid_utf8(*bytes)) return std::nullopt;
  std::string_view t = trim_white(*bytes);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

void write_sidecar(const fs::path &path, std::string_view digest) {
  (void)io::write_file_replacing(sidecar_path(path), std::string(digest) + "\n");
}

void remove_sidecar(const fs::path &path) { io::remove_file_quietly(sidecar_path(path)); }

HashResult sha256_of_file(int fd, StopFlags flags) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return Problem{.key = "download.cant_check", .args = {}, .detail = io_error_text(errno)};
  std::vector<unsigned char> buf(size_t(1) << 20);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return Problem{.key = "download.cant_check", .args = {}, .detail = "the digest could not be set up"};
  while (true) {
    if (flags.cancel && flags.cancel->load()) return Stopped{};
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;  // a signal cut the read short: read again
    if (n < 0) return Problem{.key = "download.cant_check", .args = {}, .detail = io_error_text(errno)};
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), size_t(n));
  }
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; i++) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

CheckResult holds_catalog_build(const fs::path &path, const CatalogFile &file, StopFlags flags) {
  if (auto s = read_sidecar(path)) return io::is_regular(path) && *s == file.sha256;
  auto size = size_of(path);
  if (!io::is_regular(path) || !size || *size != file.size) return false;
  files::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Problem{.key = "download.cant_check", .args = {}, .detail = io_error_text(errno) + "\n" + path.string()};
  HashResult r = sha256_of_file(fd.get(), flags);
  fd.close();
  if (auto *digest = std::get_if<std::string>(&r)) {
    write_sidecar(path, *digest);
    return *digest == file.sha256;
  }
  if (std::holds_alternative<Stopped>(r)) return Stopped{};
  return std::get<Problem>(r);
}

bool pending_verified(const fs::path &folder, const CatalogFile &file) {
  fs::path q = folder / std::string(file.file);
  if (!is_archive(file.file)) q = with_suffix(q, ".next");
  if (!io::is_regular(q)) return false;
  auto s = read_sidecar(q);
  return s && *s == file.sha256;
}

bool has_pending_update(const fs::path &folder, const CatalogModel &model) {
  for (const CatalogFile &f : catalog_files(model))
    if (pending_verified(folder, f)) return true;
  return false;
}

FileState file_state(const fs::path &folder, const CatalogFile &file) {
  const bool archive = is_archive(file.file);
  const fs::path p = installed_path(folder, file);
  const bool installed = archive ? io::is_regular(p / "model.mil") : io::is_regular(p);
  if (installed) {
    if (!archive) {
      // A promotion stopped between moving the newer build and its sidecar.
      fs::path next = with_suffix(p, ".next");
      if (!io::exists(next)) {
        auto s = read_sidecar(next);
        if (s && *s == file.sha256) return {FileState::current};
      }
    }
    if (auto s = read_sidecar(p)) return {*s == file.sha256 ? FileState::current : FileState::outdated};
    if (archive) return {FileState::outdated};
    auto size = size_of(p);
    return {size && *size == file.size ? FileState::current : FileState::outdated};
  }
  if (pending_verified(folder, file)) return {FileState::partial, file.size};
  fs::path part = part_path(folder, file);
  if (io::exists(part)) {
    uint64_t have = size_of(part).value_or(0);
    return {FileState::partial, std::min(have, file.size)};
  }
  return {FileState::missing};
}

bool same_file(const fs::path &a, const fs::path &b) {
  if (a == b) return true;
  std::error_code ea, eb;
  fs::path ca = fs::canonical(a, ea), cb = fs::canonical(b, eb);
  return !ea && !eb && ca == cb;
}

std::optional<fs::path> speaker_model_path(const fs::path &data, const Catalog &catalog) {
  fs::path p = models_folder(data) / std::string(catalog.speaker.file.file);
  if (io::is_regular(p)) return p;
  return std::nullopt;
}

std::string io_error_text(int err) { return io::errno_text(err); }

Problem save_error_problem(int err, const fs::path &path) {
  return {.key = err == ENOSPC ? "download.disk_full" : "download.cant_save",
          .args = {},
          .detail = io_error_text(err) + "\n" + path.string()};
}

Problem no_such_model() { return {.key = "problem.unexpected", .args = {}, .detail = "no such model"}; }

std::optional<std::string> unpack_coreml_archive(const fs::path &a, const fs::path &t) {
  const fs::path w = with_suffix(t, ".unpacking");
  io::remove_tree_quietly(w);
  if (auto e = io::make_folders(w)) return "couldn't make " + w.string() + ": " + *e;
  for (const fs::path *p : {&a, &w})
    if (p->native().find('\0') != std::string::npos) {
      io::remove_tree_quietly(w);
      return p->string() + " has a NUL in its name";
    }
  if (auto err = extract_archive(a, w)) {
    io::remove_tree_quietly(w);
    switch (err->kind) {
      case ArchiveError::Kind::cant_open:
        return "couldn't open " + a.string();
      case ArchiveError::Kind::damaged:
        return "couldn't unpack " + a.string();
      case ArchiveError::Kind::lzfse:
      case ArchiveError::Kind::unsafe_entry:
        return "couldn't unpack " + a.string() + ": " + err->reason;
    }
  }
  if (!io::is_regular(w / "model.mil")) {
    io::remove_tree_quietly(w);
    return a.string() + " holds no Core ML model";
  }
  const fs::path o = with_suffix(t, ".old");
  io::remove_tree_quietly(o);
  int err = 0;
  if (io::exists(t) && !rename_path(t, o, &err)) return "couldn't move " + t.string() + " aside: " + io_error_text(err);
  if (!rename_path(w, t, &err)) return "couldn't put " + t.string() + " in place: " + io_error_text(err);
  remove_sidecar(t);
  rename_path(sidecar_path(a), sidecar_path(t));
  // The unpacked files are flushed (extract_archive does it); the new names
  // in the models folder are flushed too before the archive goes, so a power
  // cut leaves either the archive or the whole unpacked model.
  if (int e = files::sync_folder_of(t)) return "couldn't flush " + t.parent_path().string() + ": " + io_error_text(e);
  io::remove_file_quietly(a);
  io::remove_tree_quietly(o);
  return std::nullopt;
}

std::optional<std::string> promote_next(const fs::path &folder, const CatalogModel &model) {
  for (const CatalogFile &f : catalog_files(model)) {
    if (!pending_verified(folder, f)) continue;
    if (is_archive(f.file)) {
      if (auto e = unpack_coreml_archive(folder / std::string(f.file), installed_path(folder, f))) return e;
      continue;
    }
    fs::path p = folder / std::string(f.file);
    int err = 0;
    if (!rename_path(with_suffix(p, ".next"), p, &err))
      return "couldn't put " + p.string() + " in place: " + io_error_text(err);
    rename_path(sidecar_path(with_suffix(p, ".next")), sidecar_path(p));
  }
  return std::nullopt;
}

std::optional<std::string> unpack_missing_archives(const fs::path &folder, const CatalogModel &model) {
  for (const CatalogFile &f : catalog_files(model)) {
    if (!is_archive(f.file) || !pending_verified(folder, f) || io::exists(installed_path(folder, f))) continue;
    if (auto e = unpack_coreml_archive(folder / std::string(f.file), installed_path(folder, f))) return e;
  }
  return std::nullopt;
}

void delete_catalog_file(const fs::path &folder, std::string_view name) {
  const CatalogFile file{name, {}, 0};
  const fs::path f = folder / std::string(name), u = installed_path(folder, file);
  // A ".part" file that another worker or process is writing stays its own,
  // and so does the ".next" it may be about to fill.
  std::vector<fs::path> files{f, u};
  if (part_lock::remove_if_free(with_suffix(f, ".part")) != EWOULDBLOCK) {
    remove_sidecar(with_suffix(f, ".part"));
    // A ".next" still locked was just renamed from a verified ".part".
    if (part_lock::remove_if_free(with_suffix(f, ".next")) != EWOULDBLOCK) remove_sidecar(with_suffix(f, ".next"));
  }
  for (const fs::path &p : files) {
    io::remove_file_quietly(p);
    remove_sidecar(p);
  }
  for (const fs::path &p : {u, with_suffix(u, ".old"), with_suffix(u, ".unpacking")}) {
    io::remove_tree_quietly(p);
    remove_sidecar(p);
  }
}

std::optional<std::string> delete_speaker_model(const fs::path &folder, bool part_only, const Catalog &catalog) {
  fs::path f = folder / std::string(catalog.speaker.file.file);
  // A ".part" file that another worker or process is writing stays its own.
  const fs::path part = with_suffix(f, ".part");
  if (int err = part_lock::remove_if_free(part); err == 0)
    remove_sidecar(part);
  else if (err != EWOULDBLOCK)
    return io_error_text(err) + "\n" + part.string();
  std::vector<fs::path> paths;
  if (!part_only) paths.push_back(f);
  for (const fs::path &p : paths) {
    if (auto e = delete_reporting(p)) return e;
    remove_sidecar(p);
  }
  return std::nullopt;
}

}  // namespace sorvat::store
