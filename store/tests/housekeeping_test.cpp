// Tidying the models folder at start, after each kind of interruption, and
// the temporaries killed writers left beside our stored files.
#include <gtest/gtest.h>

#include "library/files.h"
#include "store/housekeeping.h"
#include "store/models_folder.h"
#include "store_fixture.h"

using namespace store_test;

namespace {

const std::string SVF = "parakeet-tdt-0.6b-v2.svf";
const std::string ENC = "parakeet-tdt-0.6b-v2-encoder.mlmodelc";

std::vector<std::string> listing(const fs::path &d) {
  std::vector<std::string> names;
  for (auto &e : fs::recursive_directory_iterator(d)) names.push_back(fs::relative(e.path(), d).string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

TEST(Housekeeping, AfterEachInterruption) {
  // The catalog's v2 CPU file is 3 bytes ("abc") so that hashing is cheap.
  TestCatalog tc(TestCatalog::Files{{SVF, {std::string(64, 'a'), 3}}});
  using Names = std::vector<std::string>;
  struct Case {
    const char *name;
    std::function<void(const fs::path &)> make;
    Names want;
    std::string svf_sidecar;  // expected content, "" when none
  } cases[] = {
      {"sidecar not yet moved after a promotion",
       [](const fs::path &m) { write_text(m / SVF, "abc"); sidecar(m / (SVF + ".next"), "new\n"); },
       {SVF, SVF + ".sha256"}, "new\n"},
      {"orphaned .next sidecar without the file stays",
       [](const fs::path &m) { sidecar(m / (SVF + ".next"), "new\n"); }, {SVF + ".next.sha256"}, ""},
      {"a waiting .next is not promoted",
       [](const fs::path &m) {
         write_text(m / SVF, "abc"); sidecar(m / SVF, "old\n");
         write_text(m / (SVF + ".next"), "xyz"); sidecar(m / (SVF + ".next"), "new\n");
       },
       {SVF, SVF + ".next", SVF + ".next.sha256", SVF + ".sha256"}, "old\n"},
      {"unpacking left behind",
       [](const fs::path &m) { make_coreml_folder(m / (ENC + ".unpacking")); },
       {}, ""},
      {"old folder beside a complete one",
       [](const fs::path &m) {
         make_coreml_folder(m / ENC); sidecar(m / ENC, "new\n");
         make_coreml_folder(m / (ENC + ".old")); sidecar(m / (ENC + ".old"), "old\n");
       },
       {ENC, ENC + ".sha256", ENC + "/model.mil"}, ""},
      {"old folder and no folder",
       [](const fs::path &m) { make_coreml_folder(m / (ENC + ".old")); sidecar(m / (ENC + ".old"), "old\n"); },
       {ENC, ENC + ".sha256", ENC + "/model.mil"}, ""},
      {"old folder beside an incomplete one",
       [](const fs::path &m) {
         write_text(m / ENC / "half", "x");
         make_coreml_folder(m / (ENC + ".old")); sidecar(m / (ENC + ".old"), "old\n");
       },
       {ENC, ENC + ".sha256", ENC + "/model.mil"}, ""},
      {"refused files go, a refused folder stays",
       [](const fs::path &m) {
         write_text(m / "a.svf.refused", "x"); write_text(m / "refusals.json", "[]");
         fs::create_directories(m / "keep.refused");
       },
       {"keep.refused", "refusals.json"}, ""},
      {"file of the catalog size gets its own digest",
       [](const fs::path &m) { write_text(m / SVF, "abc"); }, {SVF, SVF + ".sha256"}, sha256_hex("abc") + "\n"},
      {"file of another size gets none", [](const fs::path &m) { write_text(m / SVF, "abcd"); }, {SVF}, ""},
      {"an existing sidecar is kept",
       [](const fs::path &m) { write_text(m / SVF, "abc"); sidecar(m / SVF, "mine\n"); }, {SVF, SVF + ".sha256"}, "mine\n"},
  };
  for (const Case &c : cases) {
    Scratch s("tidy");
    const fs::path m = s.dir / "models";
    fs::create_directories(m);
    c.make(m);
    tidy_models_folder(s.dir, tc.catalog());
    EXPECT_EQ(listing(m), c.want) << c.name;
    EXPECT_EQ(read_text(m / (SVF + ".sha256")), c.svf_sidecar) << c.name;
    if (fs::exists(m / (ENC + ".sha256"))) {
      EXPECT_EQ(read_text(m / (ENC + ".sha256")), c.name == std::string("old folder beside a complete one") ? "new\n" : "old\n")
          << c.name;
    }
  }
}

TEST(Housekeeping, HashedDigestDecidesTheState) {
  // A file of the right size but other bytes is current until it is hashed,
  // then outdated, so the next plan fetches the catalog's build.
  TestCatalog tc(TestCatalog::Files{{SVF, {sha256_hex("xyz"), 3}}});
  const CatalogFile &f = tc.model(0).editions[0].model;
  Scratch s("tidy-state");
  write_text(s.dir / "models" / SVF, "abc");
  EXPECT_EQ(file_state(s.dir / "models", f).kind, FileState::current);
  tidy_models_folder(s.dir, tc.catalog());
  EXPECT_EQ(file_state(s.dir / "models", f).kind, FileState::outdated);
}

TEST(Housekeeping, MissingFolderDoesNothing) {
  Scratch s("tidy-none");
  tidy_models_folder(s.dir / "nowhere");
  tidy_models_folder(s.dir);
  EXPECT_TRUE(fs::is_empty(s.dir));
}

// What writers killed part-way left beside our stored files goes at start;
// a temporary a live writer holds, downloads' files and names that are not
// ours stay.
TEST(Housekeeping, StaleTemporariesOfOurFilesGo) {
  Scratch s("tidy-temporaries");
  const fs::path data = s.dir, recent = data / "recent", models = data / "models";
  fs::create_directories(recent);
  fs::create_directories(models);
  const std::vector<std::string> stale = {
      ".settings.json.aB3dE9",
      "recent/.index.json.Qw3rTy",
      "recent/.1765000000000.json.zX81pL",
      "recent/.in-use.Hk42Zq",  // the record of ids in use
      "models/.refusals.json.mN0pQ1",
      "models/." + SVF + ".sha256.Ab12Cd",
  };
  const std::vector<std::string> others = {
      ".recent.json.aB3dE9",           // not a file of ours
      "recent/.notes.json.Qw3rTy",     // an item's name is a number
      "models/." + SVF + ".Ab12Cd",    // a model file is never written that way
      "models/" + SVF + ".part",       // a download's own
      "models/" + SVF + ".next",
      "settings.json",
      "settings.lock",                 // locks stay for good
      "recent/lock",
      "recent/in-use",
      "models/refusals.lock",
      "models/refusals.json.damaged-1765000000000",
  };
  for (const auto &name : stale) write_text(data / name, "left");
  for (const auto &name : others) write_text(data / name, "kept");
  auto live = sorvat::files::TempFile::create(data, "settings.json");
  ASSERT_TRUE(std::holds_alternative<sorvat::files::TempFile>(live));
  const fs::path held = std::get<sorvat::files::TempFile>(live).path();

  std::vector<std::string> removed;
  for (const fs::path &p : tidy_temporaries(data)) removed.push_back(fs::relative(p, data).string());
  std::sort(removed.begin(), removed.end());
  std::vector<std::string> want = stale;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(removed, want);
  for (const auto &name : stale) EXPECT_FALSE(fs::exists(data / name)) << name;
  for (const auto &name : others) EXPECT_EQ(read_text(data / name), "kept") << name;
  EXPECT_TRUE(fs::exists(held));
  // No folders: nothing to do.
  EXPECT_TRUE(tidy_temporaries(s.dir / "nowhere").empty());
}
