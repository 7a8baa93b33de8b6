// The runner bodies driven directly: every width of the parallel runner and
// every slot count of the pipelined one (one slot included), which the entry
// points only reach through the width estimate and SORVAT_ANE_INFLIGHT; the
// same refusals in every runner; no runner beyond the width is made or used;
// and SORVAT_ANE_INFLIGHT as a process starts with it (runners.cmake).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ane_standin.h"
#include "recognizer/runners.h"
#include "speech_fixture.h"
#include "speech_io.h"

using namespace speech_test;

namespace {

using Tokens = std::vector<sv_token>;

bool same(const Tokens &p, const Tokens &q) {
  return p.size() == q.size() && (p.empty() || std::memcmp(p.data(), q.data(), p.size() * sizeof(sv_token)) == 0);
}

struct Delivery {
  std::thread::id caller = std::this_thread::get_id();
  bool off_thread = false;
  std::vector<size_t> order;
  std::vector<Tokens> tokens;
  static int fn(void *user, size_t index, const sv_token *t, size_t n, float *) {
    Delivery *d = (Delivery *)user;
    if (std::this_thread::get_id() != d->caller) d->off_thread = true;
    d->order.push_back(index);
    d->tokens.emplace_back(t, t + n);
    return 0;
  }
};

// A source whose reads are not safe from two threads at once (a plain
// counter): parallel runs read it through sv_audio_turns, and the
// ThreadSanitizer build would see any read that slipped past the lock.
struct CountingSource {
  const std::vector<float> *x;
  long reads = 0;
  static int read(void *user, int64_t pos, float *dst, size_t n) {
    CountingSource *c = (CountingSource *)user;
    c->reads++;
    std::memcpy(dst, c->x->data() + pos, n * sizeof(float));
    return 0;
  }
};

std::vector<size_t> upto(size_t n) {
  std::vector<size_t> v;
  for (size_t i = 0; i < n; i++) v.push_back(i);
  return v;
}

class RunnerBodies : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tiny_ = load(tiny_with_layers(2), "runner-bodies").release();
    audio_ = new std::vector<float>();
    for (auto piece : {svt::chirp(16000, 100, 4000), svt::noise(16000, 3), svt::tone(16000, 440)})
      audio_->insert(audio_->end(), piece.begin(), piece.end());
  }
  static void TearDownTestSuite() {
    delete tiny_;
    delete audio_;
  }
  void SetUp() override { ane_standin::reset(); }
  void TearDown() override { ane_standin::reset(); }

  const sv_model *m() { return tiny_->model; }
  const std::vector<float> &x() { return *audio_; }

  std::vector<Tokens> one_by_one(const std::vector<sv_span> &spans) {
    std::vector<Tokens> out;
    sv_audio src = sv_audio_floats(x().data(), x().size());
    sv_asr *a = sv_asr_new(m(), 1);
    for (const sv_span &s : spans) {
      const size_t n = (size_t)(s.end - s.start);
      EXPECT_EQ(sv_asr_reserve(a, (uint32_t)sv_mel_frames(m(), n)), 0);
      EXPECT_EQ(sv_asr_reserve_samples(a, n), 0);
      const int64_t T = sv_chunk_run(a, &src, s.start, s.end, a->joint[0]);
      EXPECT_GE(T, 0);
      const int64_t k = sv_decode(a, (uint32_t)T, a->joint[0], 1);
      EXPECT_GE(k, 0);
      out.emplace_back(a->tokens, a->tokens + k);
    }
    sv_asr_free(a);
    return out;
  }

  static inline ModelFile *tiny_ = nullptr;
  static inline std::vector<float> *audio_ = nullptr;
};

uint32_t largest_frames(const sv_model *m, const std::vector<sv_span> &spans) {
  size_t F = 0;
  for (const sv_span &s : spans) F = std::max(F, sv_mel_frames(m, (size_t)(s.end - s.start)));
  return (uint32_t)F;
}

size_t longest(const std::vector<sv_span> &spans) {
  size_t L = 0;
  for (const sv_span &s : spans) L = std::max(L, (size_t)(s.end - s.start));
  return L;
}

// Runs spans through the parallel runner at width w (pipelined: slots > 0).
int run_body(sv_asr *a, const sv_audio *src, const std::vector<sv_span> &spans, uint32_t w, uint32_t slots,
             Delivery &d) {
  const uint32_t F = largest_frames(a->model, spans);
  const size_t L = longest(spans);
  EXPECT_EQ(sv_asr_reserve(a, F), 0);
  EXPECT_EQ(sv_asr_reserve_samples(a, L), 0);
  if (slots) return sv_run_pipelined(a, src, spans.data(), spans.size(), nullptr, F, slots, Delivery::fn, &d);
  return sv_run_parallel(a, src, spans.data(), spans.size(), nullptr, F, L, w, Delivery::fn, &d);
}

TEST_F(RunnerBodies, EveryWidthAndSlotCountDeliversTheOneByOneTokens) {
  const std::vector<sv_span> spans = {{0, 8000},      {8000, 20000},  {20000, 20100}, {15000, 40000},
                                      {40000, 48000}, {0, 48000},     {30000, 30000}, {47000, 48000},
                                      {5000, 21000},  {24000, 33600}};
  const auto want = one_by_one(spans);
  struct Case {
    int threads;
    uint32_t width, slots;
    uint32_t ane_frames;  // 0: no Core ML encoder
  };
  std::vector<Case> cases;
  for (int threads : {1, 3, 8, 12}) {
    const uint32_t runners = threads > 7 ? (uint32_t)threads / 4 : 1;
    for (uint32_t w = 1; w <= runners; w++) cases.push_back({threads, w, 0, 0});
  }
  for (int threads : {1, 4})
    for (uint32_t slots = 1; slots <= 4; slots++)
      for (uint32_t frames : {3000u, 150u})  // 150: spans 3 and 5 run on the CPU
        cases.push_back({threads, 1, slots, frames});
  for (const Case &c : cases) {
    const std::string what = std::to_string(c.threads) + " threads, width " + std::to_string(c.width) + ", " +
                             std::to_string(c.slots) + " slots, largest length " + std::to_string(c.ane_frames);
    ane_standin::reset();
    ane_standin::config().enabled = c.ane_frames > 0;
    ane_standin::config().frames = c.ane_frames;
    ane_standin::config().delay_ms = c.slots == 3 ? 2 : 0;
    sv_asr *a = sv_asr_new(m(), c.threads);
    if (c.ane_frames) {
      char err[256];
      ASSERT_EQ(sv_asr_use_ane(a, "standin.mlmodelc", err, sizeof err), 0) << err;
    }
    CountingSource counting{&x()};
    sv_audio plain = {(int64_t)x().size(), CountingSource::read, &counting, nullptr};
    sv_turns turns;
    sv_audio src;
    ASSERT_EQ(sv_audio_turns(&turns, &plain, &src), 0);
    for (int round = 0; round < 2; round++) {  // the second run reuses every buffer
      Delivery d;
      EXPECT_EQ(run_body(a, &src, spans, c.width, c.slots, d), 0) << what;
      EXPECT_EQ(d.order, upto(spans.size())) << what;
      EXPECT_FALSE(d.off_thread) << what << ": a callback ran off the calling thread";
      for (size_t i = 0; i < d.tokens.size() && i < want.size(); i++)
        EXPECT_TRUE(same(d.tokens[i], want[i])) << what << ", span " << i;
    }
    if (c.slots) {
      EXPECT_LE(ane_standin::most_in_flight().load(), (int)c.slots) << what;
      EXPECT_EQ(ane_standin::in_flight().load(), 0) << what;
    }
    sv_audio_turns_free(&turns);
    sv_asr_free(a);
  }
}

// A width past the runners that exist runs as wide as they allow: a
// recognizer of fewer than 8 threads has none, and one of 12 has three.
TEST_F(RunnerBodies, WidthPastTheRunnersRunsAsWideAsTheyAllow) {
  const std::vector<sv_span> spans = {{0, 16000}, {16000, 32000}, {32000, 48000}, {8000, 24000}, {4000, 9000}};
  const auto want = one_by_one(spans);
  sv_audio plain = sv_audio_floats(x().data(), x().size());
  struct Case {
    int threads;
    uint32_t width;
  } cases[] = {{1, 2}, {3, 8}, {7, 64}, {12, 4}, {12, 1000}};
  for (const Case &c : cases) {
    const std::string what = std::to_string(c.threads) + " threads, width " + std::to_string(c.width);
    sv_asr *a = sv_asr_new(m(), c.threads);
    ASSERT_NE(a, nullptr) << what;
    sv_turns turns;
    sv_audio src;
    ASSERT_EQ(sv_audio_turns(&turns, &plain, &src), 0);
    Delivery d;
    EXPECT_EQ(run_body(a, &src, spans, c.width, 0, d), 0) << what;
    EXPECT_EQ(d.order, upto(spans.size())) << what;
    for (size_t i = 0; i < d.tokens.size() && i < want.size(); i++)
      EXPECT_TRUE(same(d.tokens[i], want[i])) << what << ", span " << i;
    sv_audio_turns_free(&turns);
    sv_asr_free(a);
  }
}

// The pipelined runner reads and checks a span before it looks at its frame
// count, as a span run on the CPU does, so that no runner delivers a span
// another refuses.
TEST_F(RunnerBodies, ShortSpanOutsideTheSourceFailsInEveryRunner) {
  std::vector<sv_span> spans;
  for (int i = 0; i < 8; i++) spans.push_back({i * 4000, i * 4000 + 6000});
  spans[4] = {-100, 50};
  sv_audio src = sv_audio_floats(x().data(), x().size());
  struct Case {
    const char *name;
    int threads;
    uint32_t width, slots;
  } cases[] = {{"sequential", 2, 1, 0}, {"parallel", 8, 2, 0}, {"pipelined, 1 slot", 2, 1, 1},
               {"pipelined, 2 slots", 2, 1, 2}, {"pipelined, 4 slots", 1, 1, 4}};
  for (const Case &c : cases) {
    ane_standin::reset();
    ane_standin::config().enabled = c.slots > 0;
    sv_asr *a = sv_asr_new(m(), c.threads);
    if (c.slots) {
      char err[256];
      ASSERT_EQ(sv_asr_use_ane(a, "standin.mlmodelc", err, sizeof err), 0) << err;
    }
    Delivery d;
    EXPECT_EQ(run_body(a, &src, spans, c.width, c.slots, d), -1) << c.name;
    EXPECT_EQ(d.order, upto(4)) << c.name;
    EXPECT_EQ(ane_standin::in_flight().load(), 0) << c.name;
    sv_asr_free(a);
  }
}

// Every runner asks the run's stop request only when a span is about to be
// delivered: a stop raised in the first delivery holds back every later
// span and fails the run, while one raised in the last delivery leaves a
// run that delivered every span, whatever the runner.
TEST_F(RunnerBodies, AStopIsAskedOnlyBeforeADelivery) {
  std::vector<sv_span> spans;
  for (int i = 0; i < 6; i++) spans.push_back({i * 8000, i * 8000 + 8000});
  struct Raise {
    std::atomic<int> raised{0};
    size_t at = 0;
    Delivery d;
    static int ask(void *u) { return ((Raise *)u)->raised.load(); }
    static int fn(void *u, size_t index, const sv_token *t, size_t n, float *joint) {
      Raise *r = (Raise *)u;
      Delivery::fn(&r->d, index, t, n, joint);
      if (index == r->at) r->raised = 1;
      return 0;
    }
  };
  struct Case {
    const char *name;
    int threads;
    uint32_t width, slots;
  } cases[] = {{"sequential", 2, 1, 0},          {"parallel, width 2", 8, 2, 0}, {"parallel, width 3", 12, 3, 0},
               {"pipelined, 1 slot", 2, 1, 1}, {"pipelined, 2 slots", 2, 1, 2}};
  sv_audio src = sv_audio_floats(x().data(), x().size());
  for (const Case &c : cases)
    for (size_t at : {(size_t)0, spans.size() - 1}) {
      const std::string what = std::string(c.name) + ", raised in delivery " + std::to_string(at);
      ane_standin::reset();
      ane_standin::config().enabled = c.slots > 0;
      sv_asr *a = sv_asr_new(m(), c.threads);
      ASSERT_NE(a, nullptr);
      if (c.slots) {
        char err[256];
        ASSERT_EQ(sv_asr_use_ane(a, "standin.mlmodelc", err, sizeof err), 0) << err;
      }
      Raise r;
      r.at = at;
      sv_stop stop = {Raise::ask, &r, 0};
      a->stop = &stop;
      const uint32_t F = largest_frames(a->model, spans);
      ASSERT_EQ(sv_asr_reserve(a, F), 0);
      ASSERT_EQ(sv_asr_reserve_samples(a, 8000), 0);
      const int got = c.slots ? sv_run_pipelined(a, &src, spans.data(), spans.size(), nullptr, F, c.slots, Raise::fn, &r)
                              : sv_run_parallel(a, &src, spans.data(), spans.size(), nullptr, F, 8000, c.width,
                                                Raise::fn, &r);
      a->stop = nullptr;
      if (at == 0) {
        EXPECT_EQ(got, -1) << what;
        EXPECT_EQ(r.d.order, upto(1)) << what;
      } else {
        EXPECT_EQ(got, 0) << what;
        EXPECT_EQ(r.d.order, upto(spans.size())) << what;
      }
      if (c.width > 1) EXPECT_NE(a->outer, nullptr) << what << ": the parallel runners never ran";
      EXPECT_EQ(ane_standin::in_flight().load(), 0) << what;
      sv_asr_free(a);
    }
}

// Participant k of the outer pool always uses runner k, and the pool runs
// with as many participants as the width: the runners past it are never made.
TEST_F(RunnerBodies, RunnersBeyondTheWidthAreNeverMade) {
  const std::vector<sv_span> spans = {{0, 16000}, {16000, 32000}, {32000, 48000}, {8000, 24000}};
  const auto want = one_by_one(spans);
  sv_audio src = sv_audio_floats(x().data(), x().size());
  sv_asr *a = sv_asr_new(m(), 16);
  ASSERT_EQ(a->n_runners, 4u);
  for (uint32_t w : {2u, 1u, 2u}) {
    Delivery d;
    EXPECT_EQ(run_body(a, &src, spans, w, 0, d), 0) << "width " << w;
    ASSERT_EQ(d.tokens.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) EXPECT_TRUE(same(d.tokens[i], want[i])) << "width " << w;
  }
  EXPECT_NE(a->runners[1], nullptr);
  EXPECT_EQ(a->runners[2], nullptr);
  EXPECT_EQ(a->runners[3], nullptr);
  EXPECT_EQ(sv_pool_active(a->pool), 16) << "the recognizer's own active count comes back";
  sv_asr_free(a);
}

// SORVAT_ANE_INFLIGHT as the process was started with it: unset keeps two
// predictions in flight, 1 runs the sequential runner (every encode through
// the single-prediction slot), 9 keeps four.
TEST_F(RunnerBodies, InflightFromTheProcessEnvironment) {
  const char *env = std::getenv("SORVAT_ANE_INFLIGHT");
  const std::string value = env ? env : "unset";
  if (value != "unset" && value != "1" && value != "9") GTEST_SKIP() << "for SORVAT_ANE_INFLIGHT unset, 1 or 9";
  const uint32_t inflight = value == "unset" ? 2 : value == "1" ? 1 : 4;
  EXPECT_EQ(sv_ane_inflight(), inflight);
  std::vector<sv_span> spans;
  for (int i = 0; i < 9; i++) spans.push_back({i * 5000, i * 5000 + 6000});
  const auto want = one_by_one(spans);
  ane_standin::config().enabled = true;
  ane_standin::config().delay_ms = 3;
  sv_asr *a = sv_asr_new(m(), 2);
  char err[256];
  ASSERT_EQ(sv_asr_use_ane(a, "standin.mlmodelc", err, sizeof err), 0) << err;
  sv_audio src = sv_audio_floats(x().data(), x().size());
  Delivery d;
  EXPECT_EQ(sv_run_chunks_with(a, &src, spans.data(), spans.size(), Delivery::fn, &d), 0);
  EXPECT_EQ(d.order, upto(spans.size()));
  for (size_t i = 0; i < want.size() && i < d.tokens.size(); i++) EXPECT_TRUE(same(d.tokens[i], want[i])) << i;
  EXPECT_LE(ane_standin::most_in_flight().load(), (int)inflight);
  if (inflight == 1) {
    EXPECT_EQ(ane_standin::single_calls().load(), (int)spans.size());
  } else {
    EXPECT_EQ(ane_standin::single_calls().load(), 0);
    EXPECT_EQ(ane_standin::calls().load(), (int)spans.size());
  }
  sv_asr_free(a);
}

}  // namespace
