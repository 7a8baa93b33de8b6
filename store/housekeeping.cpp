#include "store/housekeeping.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string_view>

#include "file_io.h"
#include "store/models_folder.h"
#include "store/paths.h"
#include "library/files.h"

namespace sorvat::store {

namespace {

namespace fs = std::filesystem;

fs::path plus(const fs::path &p, const char *suffix) {
  fs::path out = p;
  out += suffix;
  return out;
}

template <class Step>
void each_file(const Catalog &catalog, Step step) {
  for (const CatalogModel &m : catalog.models)
    for (const CatalogFile &f : catalog_files(m)) step(f);
}

}  // namespace

void tidy_models_folder(const fs::path &data, const Catalog &catalog) {
  const fs::path folder = models_folder(data);

  // Sidecars whose file was moved into place before they followed.
  each_file(catalog, [&](const CatalogFile &f) {
    if (is_archive(f.file)) return;
    fs::path p = folder / std::string(f.file), next = plus(p, ".next");
    if (io::exists(next) || !io::exists(sidecar_path(next)) || !io::is_regular(p)) return;
    ::rename(sidecar_path(next).c_str(), sidecar_path(p).c_str());
  });

  // Encoder swaps that stopped half-way.
  each_file(catalog, [&](const CatalogFile &f) {
    if (!is_archive(f.file)) return;
    fs::path t = installed_path(folder, f), o = plus(t, ".old");
    io::remove_tree_quietly(plus(t, ".unpacking"));
    if (!io::exists(o)) return;
    if (io::is_regular(t / "model.mil")) {
      io::remove_tree_quietly(o);
      remove_sidecar(o);
    } else {
      io::remove_tree_quietly(t);
      ::rename(o.c_str(), t.c_str());
      ::rename(sidecar_path(o).c_str(), sidecar_path(t).c_str());
    }
  });

  // Obsolete files.
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() >= 8 && name.compare(name.size() - 8, 8, ".refused") == 0) ::unlink(it->path().c_str());
  }

  // Digests of installed files that have none. A file of the catalog size is
  // only taken as current after hashing.
  each_file(catalog, [&](const CatalogFile &f) {
    if (is_archive(f.file)) return;
    fs::path p = folder / std::string(f.file);
    struct stat st;
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || read_sidecar(p)) return;
    if (uint64_t(st.st_size) != f.size) return;
    files::Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return;
    HashResult r = sha256_of_file(fd.get());
    fd.close();
    if (auto *digest = std::get_if<std::string>(&r)) write_sidecar(p, *digest);
  });
}

std::vector<fs::path> tidy_temporaries(const fs::path &data) {
  auto digits_json = [](std::string_view name) {
    if (!name.ends_with(".json") || name.size() == 5) return false;
    for (char c : name.substr(0, name.size() - 5))
      if (c < '0' || c > '9') return false;
    return true;
  };
  const struct {
    fs::path folder;
    std::function<bool(std::string_view)> ours;
  } places[] = {
      {data, [](std::string_view name) { return name == "settings.json"; }},
      {data / "recent",
       [&](std::string_view name) { return name == "index.json" || name == "in-use" || digits_json(name); }},
      {models_folder(data),
       [](std::string_view name) { return name == "refusals.json" || name.ends_with(".sha256"); }},
  };
  std::vector<fs::path> removed;
  for (const auto &place : places)
    for (const std::string &name : files::remove_stale_temporaries(place.folder, place.ours))
      removed.push_back(place.folder / name);
  return removed;
}

}  // namespace sorvat::store
