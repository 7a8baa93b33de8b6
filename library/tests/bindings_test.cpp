// The bindings' conversions at the engine's edge: texts, paths, the thread
// count from the environment, buffers sized by the engine, chunk views and
// the exception boundary of the chunk callback.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "engine_double.h"
#include "library/bindings.h"
#include "svfgen.h"

namespace sorvat {
namespace {

using testing::DoubleModel;
using testing::EngineDouble;

// The repair itself is the shared text rule (its table is with the text
// module's tests); engine texts end at their NUL.
TEST(EngineText, EndsAtTheNulAndRepairs) {
  EXPECT_EQ(engine_text("a\xFFz"), "a\xEF\xBF\xBDz");
  const char buf[] = "up to\0 the NUL";
  EXPECT_EQ(engine_text(buf), "up to");
  EXPECT_EQ(engine_text(static_cast<const char *>(nullptr)), "");
}

TEST(EnginePath, NulIsABadPathAndNeverReachesTheEngine) {
  std::filesystem::path with_nul(std::string("model\0.svf", 10));
  auto loaded = model_load(with_nul);
  ASSERT_TRUE(std::holds_alternative<std::string>(loaded));
  EXPECT_EQ(std::get<std::string>(loaded), "bad path");
  EXPECT_EQ(use_neural_engine(nullptr, with_nul), std::optional<std::string>("bad path"));
  EXPECT_EQ(engine_path("a\xFF.svf"), std::optional<std::string>("a\xFF.svf")) << "bytes as they are";
}

// A model whose file name is not UTF-8 is opened by its bytes; the message
// about a missing one shows the name repaired.
TEST(ModelLoad, ANameThatIsNotUtf8OpensItsOwnFile) {
  const std::string dir = std::string(SORVAT_TEST_TMP) + "/bindings-" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  const std::string name = dir + "/mod\xE8le.svf";
  ASSERT_EQ(svfgen::write_file(svfgen::tiny_recognizer(1), name), "");
  auto loaded = model_load(name);
  EXPECT_TRUE(std::holds_alternative<LoadedModel>(loaded))
      << (std::holds_alternative<std::string>(loaded) ? std::get<std::string>(loaded) : "");
  auto missing = model_load(dir + "/autre\xE8.svf");
  ASSERT_TRUE(std::holds_alternative<std::string>(missing));
  EXPECT_EQ(std::get<std::string>(missing), dir + "/autre\xEF\xBF\xBD.svf: No such file or directory");
  std::filesystem::remove_all(dir);
}

TEST(ModelLoad, GivesTheEnginesReason) {
  auto loaded = model_load("/nonexistent/sorvat-model.svf");
  ASSERT_TRUE(std::holds_alternative<std::string>(loaded));
  EXPECT_NE(std::get<std::string>(loaded).find("/nonexistent/sorvat-model.svf"), std::string::npos);
}

TEST(ThreadCount, ReadsASigned32BitNumber) {
  struct Case {
    const char *value;  // nullptr: unset
    int32_t want;
  } cases[] = {
      {nullptr, 0}, {"", 0}, {"4", 4}, {"  6 \t", 6}, {"+3", 3}, {"-2", -2}, {"+", 0}, {"-", 0},
      {"4x", 0}, {"x4", 0}, {"1 2", 0}, {"2147483647", 2147483647}, {"2147483648", 0},
      {"-2147483648", -2147483647 - 1}, {"99999999999999999999", 0}, {"\xFF", 0},
  };
  for (const Case &c : cases) {
    if (c.value)
      setenv("SORVAT_THREADS", c.value, 1);
    else
      unsetenv("SORVAT_THREADS");
    EXPECT_EQ(thread_count(), c.want) << (c.value ? c.value : "(unset)");
  }
  unsetenv("SORVAT_THREADS");
}

// A request for more threads than this process can run at once gets as
// many as it can; the engine's own default (0 or less) is left to it.
TEST(ThreadCount, UsableThreadsAreCappedAtTheProcessors) {
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  const int32_t cpus = CPU_COUNT(&set);
  struct Case {
    int32_t asked, want;
  } cases[] = {
      {0, 0}, {-1, -1}, {-2147483647 - 1, -2147483647 - 1}, {1, 1}, {cpus, cpus},
      {cpus + 1, cpus}, {1000, std::min(1000, cpus)}, {100000, cpus}, {2147483647, cpus},
  };
  for (const Case &c : cases) EXPECT_EQ(usable_threads(c.asked), c.want) << c.asked;
}

// What is not a model file is said before anything opens it: a FIFO would
// hang the open, a device or a folder fail with a puzzling reason.
TEST(ModelLoad, OnlyARegularFileIsOpened) {
  const std::filesystem::path dir = std::filesystem::path(SORVAT_TEST_TMP) / ("model-kinds-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "folder.svf");
  ASSERT_EQ(mkfifo((dir / "fifo.svf").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir / "zero.svf");
  std::filesystem::create_symlink("missing.svf", dir / "dangling.svf");
  struct Case {
    const char *name, *reason;
  } cases[] = {
      {"folder.svf", "a folder, not a file"},
      {"fifo.svf", "a FIFO, not a file"},
      {"zero.svf", "a device, not a file"},
      {"dangling.svf", "No such file or directory"},
      {"missing.svf", "No such file or directory"},
  };
  for (const Case &c : cases) {
    const std::string path = (dir / c.name).string(), want = path + ": " + c.reason;
    EXPECT_EQ(check_model_file(dir / c.name).value_or("(none)"), want);
    auto loaded = model_load(dir / c.name);  // returns at once, FIFO or not
    ASSERT_TRUE(std::holds_alternative<std::string>(loaded)) << c.name;
    EXPECT_EQ(std::get<std::string>(loaded), want);
  }
  std::filesystem::remove_all(dir);
}

// An engine whose text is longer than the first buffer guess.
class LongText final : public EngineDouble {
 public:
  mutable std::vector<size_t> sizes;
  size_t text(const sv_model *, const sv_token *, size_t n, char *buf, size_t size) const override {
    sizes.push_back(size);
    std::string s(n * 40, 'w');
    if (size) {
      size_t k = std::min(s.size(), size - 1);
      std::copy(s.begin(), s.begin() + k, buf);
      buf[k] = 0;
    }
    return s.size();
  }
};

TEST(TokensText, MeasuresAndAsksAgainWhenTheFirstBufferIsShort) {
  LongText engine;
  DoubleModel m;
  std::vector<sv_token> tokens(3, sv_token{0, 0, 1});
  EXPECT_EQ(tokens_text({&engine, engine.model(m)}, tokens), std::string(120, 'w'));
  EXPECT_EQ(engine.sizes, (std::vector<size_t>{3 * 16 + 64, 121}));
  engine.sizes.clear();
  EXPECT_EQ(tokens_text({&engine, engine.model(m)}, {}), "");
  EXPECT_TRUE(engine.sizes.empty());
}

TEST(ChunkView, FromTheEnginesRecord) {
  sv_token t[2] = {{1, 0, 1}, {2, 1, 1}};
  sv_chunk_result r{};
  r.index = 2;
  r.count = 3;
  r.tokens = t;
  r.n_tokens = 2;
  EXPECT_TRUE(chunk_view(r).last);
  EXPECT_EQ(chunk_view(r).tokens.size(), 2u);
  r.n_tokens = -1;
  EXPECT_TRUE(chunk_view(r).tokens.empty());
  r.count = 0;  // a growing source before its final deliveries
  EXPECT_FALSE(chunk_view(r).last);
  r.provisional = 1;
  EXPECT_TRUE(chunk_view(r).provisional);
}

TEST(ChunkCallback, AnExceptionStopsTheEngineAndWaitsForTheCaller) {
  ChunkCallbackRecord record{[](const ChunkView &v) -> int {
                               if (v.index == 1) throw std::runtime_error("closure failed");
                               return 0;
                             },
                             nullptr};
  sv_chunk_result r{};
  EXPECT_EQ(chunk_callback(&record, &r), 0);
  r.index = 1;
  EXPECT_EQ(chunk_callback(&record, &r), 1);
  ASSERT_TRUE(record.captured);
  EXPECT_THROW(std::rethrow_exception(record.captured), std::runtime_error);
}

TEST(SpeakerBindings, SizesAndEmptyInput) {
  EngineDouble engine;
  DoubleModel spk;
  spk.speakers = 2;
  // Frames 0-1 speaker 0, frame 2 speaker 1.
  std::vector<float> p = {0.9f, 0.1f, 0.9f, 0.1f, 0.1f, 0.9f};
  auto turns = speaker_turns(engine.ref(spk), p);
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[0].speaker, 0);
  EXPECT_EQ(turns[0].end, 2 * 1280);
  EXPECT_EQ(turns[1].start, 2 * 1280);
  EXPECT_TRUE(speakers_for_spans(engine.ref(spk), p, 1280, {}).empty());
  std::vector<sv_span> spans = {{0, 1280}, {2560, 3840}};
  EXPECT_EQ(speakers_for_spans(engine.ref(spk), p, 1280, spans), (std::vector<int32_t>{0, 1}));
}

}  // namespace
}  // namespace sorvat
