// The refusals record: reading tolerant files, matching by identity and
// encoder build, recording (which deletes the refused files) and confirming.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "store/refusals.h"
#include "store/models_folder.h"
#include "store_fixture.h"

using namespace store_test;

namespace {

const CatalogModel &V2 = CATALOG[0];
const CatalogModel &V3 = CATALOG[1];
const Edition &CPU = V3.editions[0];
const Edition &COREML = V3.editions[1];
const std::string ENC(COREML.encoder->sha256);

Refusal coreml_refusal(const CatalogModel &m, std::string here = "macos 15.2 0.9.8") {
  return {std::string(m.id), "coreml", std::string(m.editions[1].encoder->sha256), here, "no ANE"};
}

// A folder with the v3 Core ML edition installed and current, and optionally
// the CPU file too.
void install_coreml(const fs::path &d, bool with_cpu) {
  const CatalogFile &slim = COREML.model, &aar = *COREML.encoder;
  sparse_file(d / std::string(slim.file), slim.size);
  make_coreml_folder(installed_path(d, aar));
  sidecar(installed_path(d, aar), ENC);
  write_text(d / (std::string(aar.file) + ".part"), "x");
  if (with_cpu) sparse_file(d / std::string(CPU.model.file), CPU.model.size);
}

}  // namespace

TEST(Refusals, ReadingToleratesAnythingAsEmpty) {
  const std::string full =
      R"([{"why": "w", "here": "h", "encoder": "e", "edition": "coreml", "model": "m", "extra": [1, {"a": 2}]}])";
  struct Case {
    const char *name;
    std::optional<std::string> file;
    size_t count;
  } cases[] = {
      {"missing", std::nullopt, 0},
      {"empty object", "{}", 0},
      {"garbage", "not json at all", 0},
      {"keys in any order, one extra", full, 1},
      {"array form", R"(  [["m", "coreml", "e", "h", "w"]]  )", 1},
      {"array form of four", R"([["m", "coreml", "e", "h"]])", 0},
      {"lacking why", R"([{"model": "m", "edition": "coreml", "encoder": "e", "here": "h"}])", 0},
      {"a number for why", R"([{"model": "m", "edition": "coreml", "encoder": "e", "here": "h", "why": 1}])", 0},
      {"repeated key", R"([{"model": "m", "model": "m", "edition": "c", "encoder": "e", "here": "h", "why": "w"}])", 0},
      {"trailing characters", full + "x", 0},
      {"one bad entry spoils all", "[" + full.substr(1, full.size() - 2) + ", 5]", 0},
  };
  for (const Case &c : cases) {
    Scratch s("read-refusals");
    if (c.file) write_text(s.dir / "refusals.json", *c.file);
    EXPECT_EQ(read_refusals(s.dir).size(), c.count) << c.name;
  }
}

TEST(Refusals, WrittenFormReadsBack) {
  Scratch s("write-refusals");
  EXPECT_EQ(refusals_json({}), "[]");
  std::vector<Refusal> list{coreml_refusal(V2), {"m", "coreml", "e", "h", "quote \" back\\slash\nline\ttab\x01"}};
  write_refusals(list, s.dir / "models");
  EXPECT_EQ(read_refusals(s.dir / "models"), list);
  EXPECT_EQ(refusals_json({list[1]}),
            "[\n  {\n    \"model\": \"m\",\n    \"edition\": \"coreml\",\n    \"encoder\": \"e\",\n"
            "    \"here\": \"h\",\n    \"why\": \"quote \\\" back\\\\slash\\nline\\ttab\\u0001\"\n  }\n]");
}

TEST(Refusals, FindMatchesModelEditionEncoderAndIdentity) {
  std::vector<Refusal> list{coreml_refusal(V3)};
  EXPECT_EQ(find_refusal(list, V3, COREML, "macos 15.2 0.9.8").value_or("-"), "no ANE");
  EXPECT_FALSE(find_refusal(list, V3, COREML, "macos 15.3 0.9.8")) << "a system update lapses it";
  EXPECT_FALSE(find_refusal(list, V3, COREML, "macos 15.2 0.9.9")) << "an application update lapses it";
  EXPECT_FALSE(find_refusal(list, V2, V2.editions[1], "macos 15.2 0.9.8"));
  list[0].encoder[5] = '0';
  EXPECT_FALSE(find_refusal(list, V3, COREML, "macos 15.2 0.9.8")) << "another encoder build lapses it";
  std::vector<Refusal> cpu{{std::string(V3.id), "cpu", "", "macos 15.2 0.9.8", "x"}};
  EXPECT_FALSE(find_refusal(cpu, V3, CPU, "macos 15.2 0.9.8")) << "the CPU edition is never refused";
}

TEST(Refusals, RecordReplacesAndDeletesTheRefusedFiles) {
  struct Case {
    const char *name;
    bool with_cpu, encoder_current;
    bool refusal_written, slim_kept;
  } cases[] = {
      {"CPU file present", true, true, true, true},
      {"CPU file missing", false, true, true, false},
      {"encoder not current", true, false, false, true},
  };
  for (const Case &c : cases) {
    Scratch s("record");
    install_coreml(s.dir, c.with_cpu);
    if (!c.encoder_current) sidecar(installed_path(s.dir, *COREML.encoder), "another build");
    write_refusals({coreml_refusal(V3, "macos 14.0 0.9.8"), coreml_refusal(V2)}, s.dir);
    record_refusal(s.dir, V3, COREML, "macos 15.2 0.9.8", "the ANE failed");
    auto list = read_refusals(s.dir);
    if (c.refusal_written) {
      ASSERT_EQ(list.size(), 2u) << c.name;
      EXPECT_EQ(list[0], coreml_refusal(V2)) << c.name << ": the other model's refusal stays";
      EXPECT_EQ(list[1].why, "the ANE failed") << c.name;
      EXPECT_EQ(list[1].here, "macos 15.2 0.9.8") << c.name;
      EXPECT_EQ(list[1].encoder, ENC) << c.name;
    } else {
      EXPECT_EQ(list.size(), 2u) << c.name;
      EXPECT_EQ(list[0].here, "macos 14.0 0.9.8") << c.name;
    }
    const fs::path folder = installed_path(s.dir, *COREML.encoder);
    EXPECT_FALSE(fs::exists(folder)) << c.name;
    EXPECT_FALSE(fs::exists(folder.string() + ".sha256")) << c.name;
    EXPECT_FALSE(fs::exists(s.dir / (std::string(COREML.encoder->file) + ".part"))) << c.name;
    EXPECT_EQ(fs::exists(s.dir / std::string(COREML.model.file)), c.slim_kept) << c.name;
  }
}

TEST(Refusals, ConfirmDropsRefusalsAndTheUnneededCpuFile) {
  struct Case {
    const char *name;
    bool ran_with_slim;
    bool cpu_deleted;
  } cases[] = {{"ran with the slim file", true, true}, {"ran with the CPU file", false, false}};
  for (const Case &c : cases) {
    Scratch s("confirm");
    install_coreml(s.dir, true);
    write_refusals({coreml_refusal(V3, "macos 14.0 0.9.8"), coreml_refusal(V2)}, s.dir);
    fs::path used = s.dir / std::string(c.ran_with_slim ? COREML.model.file : CPU.model.file);
    confirm_edition(s.dir, V3, COREML, used);
    EXPECT_EQ(read_refusals(s.dir), std::vector<Refusal>{coreml_refusal(V2)}) << c.name;
    EXPECT_EQ(!fs::exists(s.dir / std::string(CPU.model.file)), c.cpu_deleted) << c.name;
  }
}

// The window and a second process (or two threads) recording refusals at the
// same time: each change is made to what the other wrote, none is lost.
TEST(Refusals, ChangesAtTheSameTimeAreAllKept) {
  Scratch s("refusals-together");
  const fs::path models = s.dir / "models";
  constexpr int each = 25;
  auto add = [&](const std::string &who) {
    bool ok = true;
    for (int i = 0; i < each; i++)
      ok = !update_refusals(models,
                            [&](std::vector<Refusal> &list) {
                              list.push_back({who + "-" + std::to_string(i), "coreml", ENC, "h", "w"});
                            }) &&
           ok;
    return ok;
  };
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(add("process") ? 0 : 1);
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (const char *who : {"first", "second"})
    threads.emplace_back([&, who] {
      if (!add(who)) failed++;
    });
  for (auto &t : threads) t.join();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(read_refusals(models).size(), 3u * each);
  EXPECT_EQ(names_in(models, ".refusals.json."), std::vector<std::string>{});
}

// A file that does not read is kept beside before the change is written; one
// that cannot be read just now fails the change and is left as it was.
TEST(Refusals, DamagedFilesAreKeptAsideAndUnreadableOnesUntouched) {
  const Refusal added = coreml_refusal(V3);
  const std::string garbage = "not json at all";
  struct Case {
    const char *name;
    std::function<void(const fs::path &)> make;
    bool adds;                   // the change adds a refusal, else changes nothing
    const char *says;            // the error, or none
    std::optional<std::string> kept_beside;
  } cases[] = {
      {"garbage", [&](const fs::path &d) { write_text(d / "refusals.json", garbage); }, true, nullptr, garbage},
      {"an entry lacking why",
       [](const fs::path &d) {
         write_text(d / "refusals.json", R"([{"model": "m", "edition": "c", "encoder": "e", "here": "h"}])");
       },
       true, nullptr, R"([{"model": "m", "edition": "c", "encoder": "e", "here": "h"}])"},
      {"garbage and nothing to change", [&](const fs::path &d) { write_text(d / "refusals.json", garbage); }, false,
       nullptr, std::nullopt},
      {"a folder in its place", [](const fs::path &d) { fs::create_directories(d / "refusals.json" / "x"); }, true,
       "couldn't read", std::nullopt},
      {"a FIFO in its place", [](const fs::path &d) { ASSERT_EQ(::mkfifo((d / "refusals.json").c_str(), 0600), 0); },
       true, "couldn't read", std::nullopt},
      {"a folder where the lock goes",
       [&](const fs::path &d) {
         write_text(d / "refusals.json", refusals_json({coreml_refusal(V2)}));
         fs::create_directories(d / "refusals.lock");
       },
       true, "couldn't lock", std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s("refusals-damaged");
    c.make(s.dir);
    const auto kind = fs::symlink_status(s.dir / "refusals.json").type();
    const std::string before = kind == fs::file_type::regular ? read_text(s.dir / "refusals.json") : "";
    auto error = update_refusals(s.dir, [&](std::vector<Refusal> &list) {
      if (c.adds) list.push_back(added);
    });
    if (c.says) {
      ASSERT_TRUE(error);
      EXPECT_NE(error->find(c.says), std::string::npos) << *error;
    } else {
      EXPECT_FALSE(error) << *error;
    }
    std::vector<std::string> beside = names_in(s.dir, "refusals.json.damaged-");
    ASSERT_EQ(beside.size(), c.kept_beside ? 1u : 0u);
    if (c.kept_beside) {
      EXPECT_EQ(read_text(s.dir / beside[0]), *c.kept_beside);
      EXPECT_EQ(read_text(s.dir / "refusals.json"), refusals_json({added}));
    } else {
      // Untouched: the same kind of entry with the same content.
      EXPECT_EQ(fs::symlink_status(s.dir / "refusals.json").type(), kind);
      if (kind == fs::file_type::regular) EXPECT_EQ(read_text(s.dir / "refusals.json"), before);
    }
    EXPECT_EQ(names_in(s.dir, ".refusals.json."), std::vector<std::string>{});
  }
}
