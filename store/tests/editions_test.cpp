// Installed editions: which edition is usable, what a download fetches,
// which model file and encoder are loaded, and the management actions.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "store/editions.h"
#include "store/models_folder.h"
#include "store/paths.h"
#include "store_fixture.h"

using namespace store_test;

namespace {

// V2 and V3 are the first two catalog entries. Editions are indexed by position: [0] is the CPU
// edition, [1] the Core ML edition with a slim model file and an encoder, and [2] an NPU edition.
const CatalogModel &V2 = CATALOG[0];
const CatalogModel &V3 = CATALOG[1];
// The cases show the Core ML files counted as usable on MAC15 but not on MAC14.
const HostPlatform MAC15 = macos(15, 0), MAC14 = macos(14, 6);

// `data` is the root handed to settings-aware functions, and `m` is the models folder handed to
// the store functions.
struct Folder {
  Scratch s{"editions"};
  fs::path data = s.dir, m = s.dir / "models";
  Folder() { fs::create_directories(m); }
  fs::path at(std::string_view name) const { return m / std::string(name); }
  // The file installed at its catalog size (sparse; current by size).
  void cpu(const CatalogModel &model) { sparse_file(at(model.editions[0].model.file), model.editions[0].model.size); }
  // Installs edition 1's slim model file as sparse at its catalog size, like `cpu` does for
  // edition 0.
  void slim(const CatalogModel &model) { sparse_file(at(model.editions[1].model.file), model.editions[1].model.size); }
  // Writes a Core ML folder at the encoder's installed path, with a sidecar holding the catalog
  // digest, so the encoder reads as current.
  void encoder(const CatalogModel &model) {
    fs::path t = installed_path(m, *model.editions[1].encoder);
    make_coreml_folder(t);
    sidecar(t, std::string(model.editions[1].encoder->sha256));
  }
};

// Plan file names in order, for comparing against a case's expected list.
std::vector<std::string_view> names(const DownloadPlan &p) {
  std::vector<std::string_view> n;
  for (auto &f : p.files) n.push_back(f.file);
  return n;
}

// A refusal for the model's Core ML encoder digest on this host; in the table it makes the Core ML
// edition unusable and sends the plan back to the CPU file.
Refusal refused(const CatalogModel &model, const HostPlatform &host) {
  return {std::string(model.id), "coreml", std::string(model.editions[1].encoder->sha256), host.here, "failed"};
}

}  // namespace

TEST(Editions, UsableEditionAndPlan) {
  // svf, slim and aar are V3's CPU model file, slim model file and encoder archive.
  const CatalogFile &svf = V3.editions[0].model, &slim = V3.editions[1].model, &aar = *V3.editions[1].encoder;
  struct Case {
    const char *name;
    std::function<void(Folder &)> make;
    HostPlatform host;
    bool refuse;
    // The expected edition name from `usable_edition`, or nullptr when nothing is usable.
    const char *usable;  // edition name, or nullptr
    // Whether the usable edition comes with an encoder path; only the Core ML rows expect one.
    bool usable_encoder;
    std::vector<std::string_view> plan;  // empty: nothing to fetch
    // The expected plan kind, as the rows set it: 0 when nothing usable is installed, 1 when the
    // CPU edition works and the Core ML files are fetched, 2 when an installed file is outdated.
    uint8_t kind;
    // The bytes already on disk in `.part` files; a 100-byte encoder `.part` gives 100.
    uint64_t partial;
  } cases[] = {
      {"empty folder on macOS 15", [](Folder &) {}, MAC15, false, nullptr, false, {slim.file, aar.file}, 0, 0},
      {"empty folder here", [](Folder &) {}, linux_host(), false, nullptr, false, {svf.file}, 0, 0},
      {"CPU file on macOS 15", [](Folder &f) { f.cpu(V3); }, MAC15, false, "cpu", false, {slim.file, aar.file}, 1, 0},
      {"CPU file on macOS 14", [](Folder &f) { f.cpu(V3); }, MAC14, false, "cpu", false, {}, 0, 0},
      {"Core ML files", [](Folder &f) { f.slim(V3); f.encoder(V3); }, MAC15, false, "coreml", true, {}, 0, 0},
      {"Core ML files refused", [](Folder &f) { f.slim(V3); f.encoder(V3); }, MAC15, true, nullptr, false, {svf.file}, 0, 0},
      {"Core ML files on macOS 14", [](Folder &f) { f.slim(V3); f.encoder(V3); }, MAC14, false, nullptr, false, {svf.file}, 0, 0},
      {"encoder with the CPU file standing in for the slim one", [](Folder &f) { f.cpu(V3); f.encoder(V3); }, MAC15,
       false, "coreml", true, {}, 0, 0},
      {"outdated slim with a verified newer build waiting",
       [&](Folder &f) {
         // An "old" sidecar marks the installed slim file's digest as differing from the
         // catalog's.
         f.slim(V3); sidecar(f.at(slim.file), "old"); f.encoder(V3);
         // A one-byte `.next` whose sidecar holds the catalog digest counts as a verified newer
         // build, so nothing is fetched. Without it, the next row plans the slim file with kind 2.
         sparse_file(f.at(std::string(slim.file) + ".next"), 1); sidecar(f.at(std::string(slim.file) + ".next"), std::string(slim.sha256));
       },
       MAC15, false, "coreml", true, {}, 0, 0},
      {"outdated slim", [&](Folder &f) { f.slim(V3); sidecar(f.at(slim.file), "old"); f.encoder(V3); }, MAC15, false,
       "coreml", true, {slim.file}, 2, 0},
      {"outdated encoder", [&](Folder &f) { f.slim(V3); f.encoder(V3); sidecar(installed_path(f.m, aar), "old"); }, MAC15,
       false, "coreml", true, {aar.file}, 2, 0},
      {"a part of the encoder archive", [&](Folder &f) { f.cpu(V3); sparse_file(f.at(std::string(aar.file) + ".part"), 100); },
       MAC15, false, "cpu", false, {slim.file, aar.file}, 1, 100},
      {"a downloaded archive waiting to be unpacked",
       [&](Folder &f) { f.cpu(V3); f.slim(V3); sparse_file(f.at(aar.file), 10); sidecar(f.at(aar.file), std::string(aar.sha256)); },
       MAC15, false, "cpu", false, {}, 0, 0},
  };
  for (const Case &c : cases) {
    Folder f;
    c.make(f);
    std::vector<Refusal> refusals;
    // The refusal is built for the case's own host, so its `host.here` matches.
    if (c.refuse) refusals.push_back(refused(V3, c.host));
    auto usable = usable_edition(f.m, V3, refusals, c.host);
    // Compares by name, so both a missing edition and a wrong one show up in the message.
    EXPECT_EQ(usable ? usable->edition->name : "none", c.usable ? c.usable : "none") << c.name;
    if (usable) {
      EXPECT_EQ(usable->encoder_path.has_value(), c.usable_encoder) << c.name;
    }
    // The plan takes the same folder, refusals and host as `usable_edition`, so the two answers
    // must agree for each row.
    auto plan = plan_download(f.m, V3, refusals, c.host);
    EXPECT_EQ(plan ? names(*plan) : std::vector<std::string_view>{}, c.plan) << c.name;
    // Without a plan there is no kind, partial or total to check.
    if (!plan) continue;
    EXPECT_EQ(plan->kind, c.kind) << c.name;
    EXPECT_EQ(plan->partial, c.partial) << c.name;
    uint64_t total = 0;
    for (auto &file : plan->files) total += file.size;
    // The plan's total must equal the sum of its files' sizes, for example the slim size plus the
    // encoder size for an empty folder on macOS 15.
    EXPECT_EQ(plan->total, total) << c.name;
  }
}

// Edition 1 with only the CPU file and the encoder installed resolves its model path and model
// file to the CPU file.
TEST(Editions, CpuFileStandsInForTheSlimOne) {
  Folder f;
  f.cpu(V2);
  f.encoder(V2);
  auto p = edition_paths(f.m, V2, V2.editions[1]);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->model_path, f.at(V2.editions[0].model.file));
  EXPECT_EQ(p->model_file.file, V2.editions[0].model.file);
  EXPECT_EQ(p->encoder_path.value_or(""), installed_path(f.m, *V2.editions[1].encoder));
  // An edition with none of its files installed yields no paths.
  EXPECT_FALSE(edition_paths(f.m, V2, V2.editions[2])) << "an NPU edition without its files";
}

// The settings' own model file wins while it exists; once it is gone, the installed CPU file of
// `s.model` is chosen, and an unknown id or an uninstalled model gives nothing.
TEST(Editions, ChosenModelFile) {
  Folder f;
  f.cpu(V3);
  Settings s;
  s.model = std::string(V3.id);
  s.model_file = f.s.dir / "own.svf";
  write_text(*s.model_file, "own");
  EXPECT_EQ(chosen_model_file(f.data, s, built_in_catalog(), MAC14).value_or(""), *s.model_file);
  fs::remove(*s.model_file);
  EXPECT_EQ(chosen_model_file(f.data, s, built_in_catalog(), MAC14).value_or(""), f.at(V3.editions[0].model.file));
  s.model = "nonsense";
  EXPECT_FALSE(chosen_model_file(f.data, s, built_in_catalog(), MAC14));
  s.model = std::string(V2.id);
  EXPECT_FALSE(chosen_model_file(f.data, s, built_in_catalog(), MAC14)) << "nothing of it installed";
}

TEST(Editions, EncoderForModelFile) {
  Folder f;
  f.slim(V2);
  f.encoder(V2);
  const fs::path enc2 = installed_path(f.m, *V2.editions[1].encoder);
  // A catalog slim file maps to its model's installed encoder on macOS 15.
  EXPECT_EQ(encoder_for_model_file(f.data, f.at(V2.editions[1].model.file), built_in_catalog(), MAC15).value_or(""), enc2);

  // The user's own file, recorded as a copy of the second model.
  f.encoder(V3);
  Settings s;
  s.model_file = f.s.dir / "copy.svf";
  // Records which catalog model the user's own file copies. `encoder_for_model_file` only receives
  // the data folder, so the record has to be written to disk.
  s.model_file_is = std::string(V3.id);
  write_text(*s.model_file, "own");
  // `write_settings` gives a falsy result when it succeeds.
  ASSERT_FALSE(write_settings(f.data, s));
  const fs::path enc3 = installed_path(f.m, *V3.editions[1].encoder);
  EXPECT_EQ(encoder_for_model_file(f.data, *s.model_file, built_in_catalog(), MAC15).value_or(""), enc3);
  // The same file gets no encoder on macOS 14 or on the Linux host.
  EXPECT_FALSE(encoder_for_model_file(f.data, *s.model_file, built_in_catalog(), MAC14));
  EXPECT_FALSE(encoder_for_model_file(f.data, *s.model_file, built_in_catalog(), linux_host()));
  // A path that is neither a catalog file nor the recorded copy gets no encoder.
  EXPECT_FALSE(encoder_for_model_file(f.data, f.s.dir / "other.svf", built_in_catalog(), MAC15));
  // Without model.mil the encoder folder is incomplete and no longer counts.
  fs::remove(enc3 / "model.mil");
  EXPECT_FALSE(encoder_for_model_file(f.data, *s.model_file, built_in_catalog(), MAC15));
}

TEST(Editions, CatalogModelOfFile) {
  Folder f;
  f.slim(V3);
  // Matches by file name only: a name that is not installed still maps to its model, and an
  // unknown name maps to nullptr.
  EXPECT_EQ(catalog_model_of_file(f.data, f.at(V3.editions[1].model.file)), &CATALOG[1]);
  EXPECT_EQ(catalog_model_of_file(f.data, f.at(V2.editions[0].model.file)), &CATALOG[0]) << "as written, even when missing";
  EXPECT_EQ(catalog_model_of_file(f.data, f.at("other.svf")), nullptr);
}

TEST(Editions, NoteModelWorked) {
  Folder f;
  f.cpu(V3);
  f.slim(V3);
  f.encoder(V3);
  write_refusals({refused(V3, macos(14, 0))}, f.m);
  // Success of the slim file on macOS 15 clears the refusals, including one recorded for macOS
  // 14.0, and removes the now-unneeded CPU file.
  note_model_worked(f.data, f.at(V3.editions[1].model.file), built_in_catalog(), MAC15);
  EXPECT_TRUE(read_refusals(f.m).empty());
  EXPECT_FALSE(fs::exists(f.at(V3.editions[0].model.file))) << "the CPU file is no longer needed";
  EXPECT_TRUE(fs::exists(f.at(V3.editions[1].model.file)));
}

TEST(Editions, DiscardLeftovers) {
  const CatalogFile &svf = V3.editions[0].model, &slim = V3.editions[1].model;
  const std::string svf_name(svf.file), slim_name(slim.file);
  {
    // A cancelled update: the installed file stays, its leftovers go.
    Folder f;
    f.cpu(V3);
    // The `.part` and `.next` temporaries of the installed CPU file, each with its sidecar.
    for (const char *suffix : {".part", ".part.sha256", ".next", ".next.sha256"}) write_text(f.at(svf_name + suffix), "x");
    write_text(f.at(slim_name + ".part"), "x");
    // `discard_model_leftovers` gives nothing on success and an error string otherwise.
    ASSERT_FALSE(discard_model_leftovers(f.m, V3, MAC14));
    std::vector<std::string> left;
    for (auto &e : fs::directory_iterator(f.m)) left.push_back(e.path().filename().string());
    // Only the installed CPU file is left; the slim `.part` goes too.
    EXPECT_EQ(left, std::vector<std::string>{svf_name});
  }
  {
    // Nothing usable: every file of the model goes.
    Folder f;
    write_text(f.at(svf_name + ".part"), "x");
    write_text(f.at(slim_name), "x");
    // On macOS 15 a slim file without an encoder leaves nothing usable, so the slim file and the
    // CPU `.part` both go.
    ASSERT_FALSE(discard_model_leftovers(f.m, V3, MAC15));
    EXPECT_TRUE(fs::is_empty(f.m));
  }
  {
    Folder f;
    f.cpu(V3);
    // A non-empty directory under a `.part` name makes the discard fail.
    fs::create_directories(f.at(svf_name + ".part") / "x");
    auto e = discard_model_leftovers(f.m, V3, MAC14);
    ASSERT_TRUE(e);
    // The error lists each path that failed on a line of its own, so the search includes the
    // preceding newline.
    EXPECT_NE(e->find("\n" + f.at(svf_name + ".part").string()), std::string::npos) << *e;
  }
  for (bool usable : {true, false}) {
    // A ".part" file that another download is writing (it holds the file's
    // lock) stays, with the ".next" it is about to fill; so does a ".part"
    // of a file that is not in use.
    Folder f;
    if (usable) f.cpu(V3);
    for (const std::string &name : {svf_name + ".part", svf_name + ".next", slim_name + ".part"})
      write_text(f.at(name), "x");
    // These descriptors stay open while the first discard runs; the flock on each stands in for a
    // download writer's lock.
    std::vector<int> held;
    for (const std::string &name : {svf_name + ".part", slim_name + ".part"}) {
      held.push_back(::open(f.at(name).c_str(), O_RDWR | O_CLOEXEC));
      ASSERT_EQ(::flock(held.back(), LOCK_EX), 0);
    }
    // While locked, the CPU `.part` stays along with the `.next` it feeds, and so does the slim
    // `.part`.
    ASSERT_FALSE(discard_model_leftovers(f.m, V3, MAC14));
    for (const std::string &name : {svf_name + ".part", svf_name + ".next", slim_name + ".part"})
      EXPECT_TRUE(fs::exists(f.at(name))) << usable << " " << name;
    // Closing the descriptors releases the flocks.
    for (int fd : held) ::close(fd);
    ASSERT_FALSE(discard_model_leftovers(f.m, V3, MAC14));
    for (const std::string &name : {svf_name + ".part", svf_name + ".next", slim_name + ".part"})
      EXPECT_FALSE(fs::exists(f.at(name))) << usable << " " << name << ": free again, it goes";
  }
  for (bool usable : {true, false}) {
    // The writer has just renamed its verified ".part" to ".next" (its lock
    // goes with the file) and is writing the digest beside it: no ".part"
    // is left, and the ".next" is no leftover.
    Folder f;
    if (usable) f.cpu(V3);
    write_text(f.at(svf_name + ".next"), "x");
    write_text(f.at(svf_name + ".next.sha256"), "x");
    // The lock is taken on `.next` because a rename keeps the inode and therefore its flock.
    int held = ::open(f.at(svf_name + ".next").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    ASSERT_FALSE(discard_model_leftovers(f.m, V3, MAC14));
    EXPECT_TRUE(fs::exists(f.at(svf_name + ".next"))) << usable;
    EXPECT_TRUE(fs::exists(f.at(svf_name + ".next.sha256"))) << usable;
    ::close(held);
    // Once the lock is released, the `.next` counts as a leftover and goes.
    ASSERT_FALSE(discard_model_leftovers(f.m, V3, MAC14));
    EXPECT_FALSE(fs::exists(f.at(svf_name + ".next"))) << usable << ": free again, it goes";
  }
}

TEST(Editions, DeleteModelFiles) {
  struct Case {
    const char *name;
    bool other_installed;
    bool own_file;
    // The model id expected in the settings after deletion.
    const char *settings_model_after;  // nullptr: none
    // The model `delete_model_files` returns: the other installed model, or nullptr when there is
    // none or an own model file is chosen.
    const CatalogModel *answer;
  } cases[] = {
      {"switches to the other installed model", true, false, "parakeet-tdt-0.6b-v2", &CATALOG[0]},
      {"no other model installed", false, false, nullptr, nullptr},
      {"own model file chosen", true, true, "parakeet-tdt-0.6b-v2", nullptr},
  };
  for (const Case &c : cases) {
    Folder f;
    f.cpu(V3);
    f.slim(V3);
    f.encoder(V3);
    // A V3 download leftover, so that deletion is checked on temporaries as well as on installed
    // files.
    write_text(f.at(std::string(V3.editions[0].model.file) + ".part"), "x");
    if (c.other_installed) f.cpu(V2);
    // Both refusals are written, and only V3's should be dropped.
    write_refusals({refused(V3, MAC15), refused(V2, MAC15)}, f.m);
    Settings s;
    s.model = std::string(V3.id);
    // With an own file, the settings still switch to V2, but the answer is nullptr.
    if (c.own_file) s.model_file = "/elsewhere/own.svf";
    ASSERT_FALSE(write_settings(f.data, s));

    DeleteResult r = delete_model_files(f.data, V3, built_in_catalog(), MAC15);
    // The result must be the model alternative, not a failure.
    ASSERT_TRUE(std::holds_alternative<const CatalogModel *>(r)) << c.name;
    EXPECT_EQ(std::get<const CatalogModel *>(r), c.answer) << c.name;
    Settings after = read_settings(f.data);
    EXPECT_EQ(after.model, c.settings_model_after ? std::optional<std::string>(c.settings_model_after) : std::nullopt)
        << c.name;
    auto refusals = read_refusals(f.m);
    ASSERT_EQ(refusals.size(), 1u) << c.name;
    EXPECT_EQ(refusals[0].model, V2.id) << c.name;
    // Every name that contains V3's id has gone, including leftovers and sidecars.
    for (auto &e : fs::directory_iterator(f.m))
      EXPECT_EQ(e.path().filename().string().find(V3.id), std::string::npos) << c.name << ": " << e.path();
  }
  // Another model chosen: the settings stay as they are.
  Folder f;
  f.cpu(V3);
  Settings s;
  s.model = std::string(V2.id);
  ASSERT_FALSE(write_settings(f.data, s));
  // Deleting a model that is not the chosen one returns nullptr and leaves the settings as they
  // are, compared as a whole.
  DeleteResult r = delete_model_files(f.data, V3, built_in_catalog(), MAC15);
  EXPECT_EQ(std::get<const CatalogModel *>(r), nullptr);
  EXPECT_EQ(read_settings(f.data), s);
}
