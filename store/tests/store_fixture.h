// Test support for the store: a scratch folder per test, files of a given
// length (sparse, so catalog sizes cost nothing), sidecars, hosts, and a
// catalog shaped like the built-in one with sizes and digests of the test's
// choosing.
#pragma once

#include <deque>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "store/catalog.h"
#include "store/host.h"

namespace store_test {

namespace fs = std::filesystem;
using namespace sorvat::store;

// A fresh empty folder, removed with its content at the end of the scope.
struct Scratch {
  explicit Scratch(const std::string &tag);
  ~Scratch();
  fs::path dir;
};

void write_text(const fs::path &p, const std::string &text);
std::string read_text(const fs::path &p);  // "" when missing
// The names in `dir` that start with `start`.
std::vector<std::string> names_in(const fs::path &dir, const std::string &start);
void sparse_file(const fs::path &p, uint64_t size);
void sidecar(const fs::path &p, const std::string &text);  // writes p + ".sha256"
void make_coreml_folder(const fs::path &folder);           // a folder holding model.mil
std::string sha256_hex(const std::string &bytes);          // computed independently

HostPlatform macos(uint32_t major, uint32_t minor);
HostPlatform linux_host();

// The built-in catalog's shape with chosen digests and sizes per file name.
class TestCatalog {
 public:
  struct FileData {
    std::string sha256;
    uint64_t size;
  };
  using Files = std::map<std::string, FileData>;
  explicit TestCatalog(const Files &files = {});
  TestCatalog(const TestCatalog &) = delete;
  const Catalog &catalog() const { return catalog_; }
  const CatalogModel &model(size_t i) const { return models_[i]; }

 private:
  std::string_view keep(std::string s);
  CatalogFile file(const CatalogFile &f, const std::map<std::string, FileData> &files);
  std::deque<std::string> texts_;
  std::deque<std::vector<Edition>> editions_;
  std::vector<CatalogModel> models_;
  Catalog catalog_;
};

}  // namespace store_test
