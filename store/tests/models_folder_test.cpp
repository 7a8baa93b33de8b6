// The models folder: file states from sidecars, sizes, ".next" and ".part"
// files; hashing; promotion; deletion; the failure records.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "store/models_folder.h"
#include "store_fixture.h"

using namespace store_test;

namespace {

// The built-in catalog's first model; sizes from the catalog, files sparse.
const CatalogModel &V2 = CATALOG[0];
const CatalogFile &SVF = V2.editions[0].model;
const CatalogFile &SLIM = V2.editions[1].model;
const CatalogFile &AAR = *V2.editions[1].encoder;

fs::path at(const fs::path &dir, std::string_view name, const char *suffix = "") {
  return dir / (std::string(name) + suffix);
}

}  // namespace

TEST(ModelsFolder, Names) {
  fs::path f("/m");
  EXPECT_EQ(installed_path(f, SVF), "/m/parakeet-tdt-0.6b-v2.svf");
  EXPECT_EQ(installed_path(f, AAR), "/m/parakeet-tdt-0.6b-v2-encoder.mlmodelc");
  EXPECT_EQ(part_path(f, AAR), "/m/parakeet-tdt-0.6b-v2-encoder.mlmodelc.aar.part");
  EXPECT_EQ(sidecar_path("/m/x.mlmodelc"), "/m/x.mlmodelc.sha256");
  EXPECT_TRUE(is_archive("a.mlmodelc.aar"));
  EXPECT_FALSE(is_archive("a.aar"));
  EXPECT_FALSE(is_archive("a.svf"));
  EXPECT_EQ(svf_path(f, V2), "/m/parakeet-tdt-0.6b-v2.svf");
}

TEST(ModelsFolder, PlainFileStates) {
  const std::string good(SVF.sha256);
  std::string other = good;
  other[20] = 'z';
  struct Case {
    const char *name;
    std::function<void(const fs::path &)> make;
    FileState want;
  } cases[] = {
      {"nothing", [](const fs::path &) {}, {FileState::missing}},
      {"matching sidecar", [&](const fs::path &d) { sparse_file(at(d, SVF.file), 5); sidecar(at(d, SVF.file), good + "\n"); },
       {FileState::current}},
      {"sidecar with blanks and CR", [&](const fs::path &d) { sparse_file(at(d, SVF.file), 5); sidecar(at(d, SVF.file), "  " + good + " \r\n"); },
       {FileState::current}},
      {"sidecar of another build", [&](const fs::path &d) { sparse_file(at(d, SVF.file), SVF.size); sidecar(at(d, SVF.file), other); },
       {FileState::outdated}},
      {"no sidecar, catalog size", [&](const fs::path &d) { sparse_file(at(d, SVF.file), SVF.size); }, {FileState::current}},
      {"no sidecar, other size", [&](const fs::path &d) { sparse_file(at(d, SVF.file), SVF.size - 1); }, {FileState::outdated}},
      {"empty sidecar counts as none", [&](const fs::path &d) { sparse_file(at(d, SVF.file), 7); sidecar(at(d, SVF.file), " \n"); },
       {FileState::outdated}},
      {"promotion stopped before the sidecar moved",
       [&](const fs::path &d) { sparse_file(at(d, SVF.file), 7); sidecar(at(d, SVF.file), other); sidecar(at(d, SVF.file, ".next"), good); },
       {FileState::current}},
      {"newer build waiting beside an old one",
       [&](const fs::path &d) { sparse_file(at(d, SVF.file), 7); sidecar(at(d, SVF.file), other);
                                sparse_file(at(d, SVF.file, ".next"), 7); sidecar(at(d, SVF.file, ".next"), good); },
       {FileState::outdated}},
      {"part file", [&](const fs::path &d) { sparse_file(at(d, SVF.file, ".part"), 100); }, {FileState::partial, 100}},
      {"part longer than the file", [&](const fs::path &d) { sparse_file(at(d, SVF.file, ".part"), SVF.size + 9); },
       {FileState::partial, SVF.size}},
      {"verified .next without the file",
       [&](const fs::path &d) { sparse_file(at(d, SVF.file, ".next"), 3); sidecar(at(d, SVF.file, ".next"), good); },
       {FileState::partial, SVF.size}},
      {"unverified .next without the file",
       [&](const fs::path &d) { sparse_file(at(d, SVF.file, ".next"), 3); sidecar(at(d, SVF.file, ".next"), other); },
       {FileState::missing}},
      {"a folder in its place", [&](const fs::path &d) { fs::create_directories(at(d, SVF.file)); }, {FileState::missing}},
  };
  for (const Case &c : cases) {
    Scratch s("states");
    c.make(s.dir);
    EXPECT_EQ(file_state(s.dir, SVF), c.want) << c.name;
  }
}

TEST(ModelsFolder, ArchiveStates) {
  const std::string good(AAR.sha256);
  const fs::path folder_name = installed_path("", AAR);
  struct Case {
    const char *name;
    std::function<void(const fs::path &)> make;
    FileState want;
    bool pending;
  } cases[] = {
      {"folder without model.mil", [&](const fs::path &d) { fs::create_directories(d / folder_name); }, {FileState::missing}, false},
      {"folder without sidecar", [&](const fs::path &d) { make_coreml_folder(d / folder_name); }, {FileState::outdated}, false},
      {"folder with matching sidecar", [&](const fs::path &d) { make_coreml_folder(d / folder_name); sidecar(d / folder_name, good); },
       {FileState::current}, false},
      {"verified archive waiting", [&](const fs::path &d) { sparse_file(at(d, AAR.file), 10); sidecar(at(d, AAR.file), good); },
       {FileState::partial, AAR.size}, true},
      {"archive without sidecar", [&](const fs::path &d) { sparse_file(at(d, AAR.file), 10); }, {FileState::missing}, false},
      {"archive part", [&](const fs::path &d) { sparse_file(at(d, AAR.file, ".part"), 100); }, {FileState::partial, 100}, false},
  };
  for (const Case &c : cases) {
    Scratch s("archive-states");
    c.make(s.dir);
    EXPECT_EQ(file_state(s.dir, AAR), c.want) << c.name;
    EXPECT_EQ(pending_verified(s.dir, AAR), c.pending) << c.name;
    EXPECT_EQ(has_pending_update(s.dir, V2), c.pending) << c.name;
  }
}

TEST(ModelsFolder, DownloadTarget) {
  Scratch s("target");
  EXPECT_EQ(download_target_path(s.dir, SVF), at(s.dir, SVF.file));
  sparse_file(at(s.dir, SVF.file), 1);
  EXPECT_EQ(download_target_path(s.dir, SVF), at(s.dir, SVF.file, ".next"));
  make_coreml_folder(installed_path(s.dir, AAR));
  EXPECT_EQ(download_target_path(s.dir, AAR), at(s.dir, AAR.file));
}

TEST(ModelsFolder, Sha256OfFile) {
  Scratch s("hash");
  struct Case {
    std::string bytes;
  } cases[] = {{""}, {"abc"}, {std::string((1 << 20) + 17, 'q')}};
  for (const Case &c : cases) {
    write_text(s.dir / "f", c.bytes);
    int fd = ::open((s.dir / "f").c_str(), O_RDONLY);
    ::lseek(fd, 2, SEEK_SET);  // hashing starts at byte 0 wherever the file stands
    HashResult r = sha256_of_file(fd);
    ::close(fd);
    ASSERT_TRUE(std::holds_alternative<std::string>(r));
    EXPECT_EQ(std::get<std::string>(r), sha256_hex(c.bytes)) << c.bytes.size();
  }
  std::atomic<bool> cancel{true};
  int fd = ::open((s.dir / "f").c_str(), O_RDONLY);
  EXPECT_TRUE(std::holds_alternative<Stopped>(sha256_of_file(fd, {nullptr, &cancel})));
  ::close(fd);
  int dir = ::open(s.dir.c_str(), O_RDONLY | O_DIRECTORY);
  HashResult bad = sha256_of_file(dir);
  ::close(dir);
  ASSERT_TRUE(std::holds_alternative<Problem>(bad));
  EXPECT_EQ(std::get<Problem>(bad).key, "download.cant_check");
}

TEST(ModelsFolder, AFileOfTheRightLengthCountsAsDoneOnlyWhenItsBytesMatch) {
  Scratch s("build");
  const std::string bytes = "abc";
  const CatalogFile right{"m.svf", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", 3};
  const CatalogFile wrong{"m.svf", std::string_view(SVF.sha256), 3};
  write_text(s.dir / "m.svf", bytes);
  EXPECT_EQ(std::get<bool>(holds_catalog_build(s.dir / "m.svf", wrong)), false);
  EXPECT_EQ(read_text(s.dir / "m.svf.sha256"), sha256_hex(bytes) + "\n") << "the digest is recorded";
  EXPECT_EQ(std::get<bool>(holds_catalog_build(s.dir / "m.svf", right)), true);
  EXPECT_EQ(std::get<bool>(holds_catalog_build(s.dir / "missing.svf", right)), false);
}

TEST(ModelsFolder, SidecarsAreReplacedWhole) {
  Scratch s("sidecar");
  write_sidecar(s.dir / "f", "abc");
  write_sidecar(s.dir / "f", "de");
  EXPECT_EQ(read_text(s.dir / "f.sha256"), "de\n");
  EXPECT_EQ(read_sidecar(s.dir / "f").value_or("?"), "de");
  // Nothing but the sidecar is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(s.dir), fs::directory_iterator()), 1);
  sidecar(s.dir / "u", "\xC2\xA0 abc\xE2\x80\x83\n");
  EXPECT_EQ(read_sidecar(s.dir / "u").value_or("?"), "abc");
  sidecar(s.dir / "bad", "ab\xFF");
  EXPECT_FALSE(read_sidecar(s.dir / "bad"));
  remove_sidecar(s.dir / "f");
  EXPECT_FALSE(read_sidecar(s.dir / "f"));
}

TEST(ModelsFolder, SameFile) {
  Scratch s("same");
  write_text(s.dir / "a", "x");
  fs::create_symlink(s.dir / "a", s.dir / "link");
  EXPECT_TRUE(same_file(s.dir / "a", s.dir / "link"));
  EXPECT_TRUE(same_file(s.dir / "a", s.dir / "." / "a"));
  EXPECT_TRUE(same_file(s.dir / "gone", s.dir / "gone"));
  EXPECT_FALSE(same_file(s.dir / "gone", s.dir / "." / "gone"));
  EXPECT_FALSE(same_file(s.dir / "a", s.dir / "gone"));
}

TEST(ModelsFolder, PromoteNextPutsVerifiedBuildsInPlace) {
  Scratch s("promote");
  const std::string good(SVF.sha256);
  write_text(at(s.dir, SVF.file), "old");
  sidecar(at(s.dir, SVF.file), "old-digest");
  write_text(at(s.dir, SVF.file, ".next"), "new");
  sidecar(at(s.dir, SVF.file, ".next"), good + "\n");
  write_text(at(s.dir, SLIM.file, ".next"), "unverified");
  EXPECT_FALSE(promote_next(s.dir, V2));
  EXPECT_EQ(read_text(at(s.dir, SVF.file)), "new");
  EXPECT_EQ(read_sidecar(at(s.dir, SVF.file)).value_or("?"), good);
  EXPECT_FALSE(fs::exists(at(s.dir, SVF.file, ".next")));
  EXPECT_FALSE(fs::exists(at(s.dir, SVF.file, ".next.sha256")));
  EXPECT_TRUE(fs::exists(at(s.dir, SLIM.file, ".next"))) << "an unverified copy stays where it is";
  EXPECT_EQ(file_state(s.dir, SVF).kind, FileState::current);
}

TEST(ModelsFolder, DeleteCatalogFileRemovesEveryCompanion) {
  Scratch s("delete");
  EXPECT_NO_FATAL_FAILURE(delete_catalog_file(s.dir / "absent", AAR.file));
  const fs::path t = installed_path(s.dir, AAR);
  for (const char *suffix : {"", ".part", ".sha256", ".part.sha256"}) write_text(at(s.dir, AAR.file, suffix), "x");
  make_coreml_folder(t);
  make_coreml_folder(fs::path(t.string() + ".old"));
  make_coreml_folder(fs::path(t.string() + ".unpacking"));
  sidecar(t, "d");
  sidecar(fs::path(t.string() + ".old"), "d");
  write_text(at(s.dir, SVF.file), "keep");
  delete_catalog_file(s.dir, AAR.file);
  std::vector<std::string> left;
  for (auto &e : fs::directory_iterator(s.dir)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{std::string(SVF.file)});

  for (const char *suffix : {"", ".sha256", ".part", ".next", ".next.sha256"}) write_text(at(s.dir, SVF.file, suffix), "x");
  delete_catalog_file(s.dir, SVF.file);
  EXPECT_TRUE(fs::is_empty(s.dir));
}

TEST(ModelsFolder, DeleteSpeakerModel) {
  Scratch s("speaker");
  const fs::path f = s.dir / "nemotron-3-diarization.svf";
  for (const char *suffix : {"", ".sha256", ".part", ".part.sha256"}) write_text(f.string() + suffix, "x");
  EXPECT_FALSE(delete_speaker_model(s.dir, true));
  EXPECT_TRUE(fs::exists(f));
  EXPECT_FALSE(fs::exists(f.string() + ".part"));
  EXPECT_FALSE(delete_speaker_model(s.dir, false));
  EXPECT_TRUE(fs::is_empty(s.dir));
  EXPECT_FALSE(delete_speaker_model(s.dir, false)) << "already gone is no error";
  fs::create_directories(f);
  fs::create_directories(f / "inside");
  auto e = delete_speaker_model(s.dir, false);
  ASSERT_TRUE(e);
  EXPECT_NE(e->find("\n" + f.string()), std::string::npos) << *e;
}

TEST(ModelsFolder, SpeakerModelPath) {
  Scratch s("speaker-path");
  EXPECT_FALSE(speaker_model_path(s.dir));
  write_text(s.dir / "models" / "nemotron-3-diarization.svf", "x");
  EXPECT_EQ(speaker_model_path(s.dir).value_or(""), s.dir / "models" / "nemotron-3-diarization.svf");
}

TEST(ModelsFolder, FailureRecords) {
  Problem full = save_error_problem(ENOSPC, "/m/x.part");
  EXPECT_EQ(full.key, "download.disk_full");
  EXPECT_EQ(full.detail, "No space left on device (os error 28)\n/m/x.part");
  EXPECT_EQ(save_error_problem(EROFS, "/m/x").key, "download.cant_save");
  EXPECT_EQ(save_error_problem(EACCES, "/m/x").detail, "Permission denied (os error 13)\n/m/x");
  EXPECT_EQ(no_such_model(), (Problem{.key = "problem.unexpected", .args = {}, .detail = "no such model"}));
}
