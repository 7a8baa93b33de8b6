#include "store_fixture.h"

#include <openssl/sha.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace store_test {

Scratch::Scratch(const std::string &tag) {
  dir = fs::path(SORVAT_TEST_TMP) / ("store-" + tag + "-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
}

Scratch::~Scratch() {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

void write_text(const fs::path &p, const std::string &text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

std::string read_text(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> names_in(const fs::path &dir, const std::string &start) {
  std::vector<std::string> out;
  for (const auto &e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind(start, 0) == 0) out.push_back(e.path().filename().string());
  return out;
}

void sparse_file(const fs::path &p, uint64_t size) {
  write_text(p, "");
  fs::resize_file(p, size);
}

void sidecar(const fs::path &p, const std::string &text) {
  fs::path s = p;
  s += ".sha256";
  write_text(s, text);
}

void make_coreml_folder(const fs::path &folder) { write_text(folder / "model.mil", "program"); }

std::string sha256_hex(const std::string &bytes) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), md);
  std::string out;
  char buf[3];
  for (unsigned char c : md) {
    snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

HostPlatform macos(uint32_t major, uint32_t minor) { return make_host("macos", {major, minor}); }
HostPlatform linux_host() { return make_host("linux", {12, 0}); }

std::string_view TestCatalog::keep(std::string s) { return texts_.emplace_back(std::move(s)); }

CatalogFile TestCatalog::file(const CatalogFile &f, const std::map<std::string, FileData> &files) {
  auto it = files.find(std::string(f.file));
  if (it == files.end()) return f;
  return {f.file, keep(it->second.sha256), it->second.size};
}

TestCatalog::TestCatalog(const std::map<std::string, FileData> &files) {
  for (const CatalogModel &m : built_in_catalog().models) {
    auto &eds = editions_.emplace_back();
    for (const Edition &e : m.editions) {
      Edition copy = e;
      copy.model = file(e.model, files);
      if (e.encoder) copy.encoder = file(*e.encoder, files);
      eds.push_back(copy);
    }
    CatalogModel mm = m;
    mm.editions = eds;
    models_.push_back(mm);
  }
  catalog_ = {models_, built_in_catalog().speaker};
  catalog_.speaker.file = file(catalog_.speaker.file, files);
}

}  // namespace store_test
