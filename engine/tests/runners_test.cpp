// The chunk runners: every runner, width, thread count and slot count hands
// over the same tokens as running the spans one by one, in span order, on the
// calling thread; stops, failures and gaps end delivery as they should; the
// Core ML paths run against the stand-in encoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ane_standin.h"
#include "pool.h"
#include "runners.h"
#include "speech_fixture.h"
#include "speech_io.h"

inline bool operator==(const sv_token &a, const sv_token &b) {
  return a.id == b.id && a.frame == b.frame && a.duration == b.duration;
}

namespace {

using namespace speech_test;

struct Delivery {
  std::thread::id caller = std::this_thread::get_id();
  bool off_thread = false;
  std::vector<size_t> order;
  std::vector<std::vector<sv_token>> tokens;
  long stop_at = -1;  // the span whose callback returns stop_value
  int stop_value = 0;
  // Seen inside the callbacks of a parallel run.
  sv_asr *asr = nullptr;
  uint32_t threads_seen = 0, countdown_seen = 99;
};

int collect(void *user, size_t index, const sv_token *t, size_t n, float *joint) {
  Delivery *d = (Delivery *)user;
  if (std::this_thread::get_id() != d->caller) d->off_thread = true;
  d->order.push_back(index);
  d->tokens.emplace_back(t, t + n);
  if (d->asr) {
    d->threads_seen = d->asr->cur_threads;
    d->countdown_seen = d->asr->countdown;
  }
  EXPECT_NE(joint, nullptr);
  return (long)index == d->stop_at ? d->stop_value : 0;
}

// A source whose reads are not safe to make from two threads at once: the
// parallel runs read it through sv_audio_turns.
struct CountingSource {
  const std::vector<float> *x;
  long reads = 0;  // plain, on purpose
  static int read(void *user, int64_t pos, float *dst, size_t n) {
    CountingSource *c = (CountingSource *)user;
    c->reads++;
    std::memcpy(dst, c->x->data() + pos, n * sizeof(float));
    return 0;
  }
};

// Hands out the spans of a list, from any runner's thread.
struct ListPlanner {
  std::vector<sv_span> spans;
  static int next(void *user, size_t index, sv_pool *, sv_span *out) {
    ListPlanner *p = (ListPlanner *)user;
    if (index >= p->spans.size()) return 0;
    *out = p->spans[index];
    return 1;
  }
};

class Runners : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    model_ = load(svfgen::tiny_recognizer(), "runners").release();
    audio_ = new std::vector<float>();
    for (auto piece : {svt::chirp(16000, 100, 4000), svt::noise(16000, 3), svt::tone(16000, 440)})
      audio_->insert(audio_->end(), piece.begin(), piece.end());
  }
  static void TearDownTestSuite() {
    delete model_;
    delete audio_;
  }
  void TearDown() override { ane_standin::uninstall(); }

  const sv_model *m() { return model_->model; }
  const std::string &path() { return model_->path; }
  const std::vector<float> &x() { return *audio_; }
  sv_audio source() { return sv_audio_floats(x().data(), x().size()); }

  // Each span's tokens, run one by one on a fresh one-thread recognizer.
  std::vector<std::vector<sv_token>> one_by_one(const std::vector<sv_span> &spans) {
    std::vector<std::vector<sv_token>> out;
    sv_audio src = source();
    for (const sv_span &s : spans) {
      sv_asr *a = sv_asr_new(m(), 1);
      const size_t n = (size_t)(s.end - s.start);
      EXPECT_EQ(sv_asr_reserve(a, (uint32_t)sv_mel_frames(m(), n)), 0);
      EXPECT_EQ(sv_asr_reserve_samples(a, n), 0);
      int64_t T = sv_chunk_run(a, &src, s.start, s.end, a->joint[0]);
      EXPECT_GE(T, 0);
      int64_t k = sv_decode(a, (uint32_t)T, a->joint[0], 1);
      EXPECT_GE(k, 0);
      out.emplace_back(a->tokens, a->tokens + k);
      sv_asr_free(a);
    }
    return out;
  }

  // The spans of the tests: a span shorter than a hop, an empty one,
  // overlapping ones and the whole signal.
  static std::vector<sv_span> spans() {
    return {{0, 8000},      {8000, 20000},  {20000, 20100}, {15000, 40000}, {40000, 48000},
            {0, 48000},     {30000, 30000}, {47000, 48000}, {5000, 21000},  {24000, 33600}};
  }

  static inline ModelFile *model_ = nullptr;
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

std::vector<size_t> upto(size_t n) {
  std::vector<size_t> v;
  for (size_t i = 0; i < n; i++) v.push_back(i);
  return v;
}

// How one case runs the spans.
enum class How { Parallel, Pipelined, Chunks, Planner };

struct Case {
  std::string name;
  How how;
  int threads;
  int width_or_slots = 1;
  bool ane = false;
  uint32_t ane_frames = 1u << 20;
  unsigned delay_ms = 0;
};

class RunnerCase {
 public:
  RunnerCase(const sv_model *m, const std::string &path, const Case &c) : c_(c) {
    if (c.ane) {
      ane_standin::Options o;
      o.frames = c.ane_frames;
      o.delay_ms = c.delay_ms;
      ane_standin::install(o);
    }
    a_ = sv_asr_new(m, c.threads);
    if (c.ane) {
      char err[256] = "";
      EXPECT_EQ(sv_asr_use_ane(a_, path.c_str(), err, sizeof err), 0) << err;
    }
  }
  ~RunnerCase() { sv_asr_free(a_); }
  sv_asr *asr() { return a_; }

  int run(const sv_audio *src, const std::vector<sv_span> &spans, Delivery &d) {
    sv_asr *a = a_;
    const uint32_t F = largest_frames(a->model, spans);
    const size_t L = longest(spans);
    const uint32_t w = (uint32_t)c_.width_or_slots;
    switch (c_.how) {
      case How::Parallel:
        EXPECT_EQ(sv_asr_reserve(a, F), 0);
        EXPECT_EQ(sv_asr_reserve_samples(a, L), 0);
        return sv_run_parallel(a, src, spans.data(), spans.size(), nullptr, F, L, w, collect, &d);
      case How::Pipelined:
        EXPECT_EQ(sv_asr_reserve(a, F), 0);
        EXPECT_EQ(sv_asr_reserve_samples(a, L), 0);
        return sv_run_pipelined(a, src, spans.data(), spans.size(), nullptr, F, w, collect, &d);
      case How::Chunks:
        return sv_run_chunks_with(a, src, spans.data(), spans.size(), collect, &d);
      case How::Planner: {
        ListPlanner p{spans};
        sv_span_source ss = {ListPlanner::next, &p};
        return sv_run_source_with(a, src, &ss, (int64_t)L, collect, &d);
      }
    }
    return -99;
  }

 private:
  Case c_;
  sv_asr *a_ = nullptr;
};

std::vector<Case> every_runner() {
  std::vector<Case> cases;
  for (int threads : {1, 3, 8, 12}) {
    const int runners = threads > 7 ? std::min(threads, 64) / 4 : 1;
    for (int w = 1; w <= runners; w++)
      cases.push_back({"parallel " + std::to_string(threads) + " threads, width " + std::to_string(w), How::Parallel,
                       threads, w});
  }
  for (int threads : {1, 4})
    for (int slots = 1; slots <= 4; slots++)
      for (uint32_t frames : {1u << 20, 150u})
        cases.push_back({"pipelined " + std::to_string(threads) + " threads, " + std::to_string(slots) +
                             " slots, largest length " + std::to_string(frames),
                         How::Pipelined, threads, slots, true, frames, slots == 3 ? 3u : 0u});
  cases.push_back({"sequential with Core ML", How::Parallel, 2, 1, true, 150});
  cases.push_back({"chunks, 8 threads", How::Chunks, 8});
  cases.push_back({"chunks with Core ML", How::Chunks, 2, 0, true, 150});
  cases.push_back({"planner, 8 threads", How::Planner, 8});
  cases.push_back({"planner, 12 threads", How::Planner, 12});
  cases.push_back({"planner with Core ML", How::Planner, 3, 0, true, 150, 2});
  return cases;
}

TEST_F(Runners, SameTokensWhicheverRunnerWidthThreadsOrSlots) {
  const std::vector<sv_span> spans = Runners::spans();
  const auto want = one_by_one(spans);
  size_t with_tokens = 0;
  for (const auto &t : want) with_tokens += !t.empty();
  ASSERT_GE(with_tokens, 5u) << "the spans should give tokens to compare";
  for (const Case &c : every_runner()) {
    RunnerCase rc(m(), path(), c);
    ASSERT_NE(rc.asr(), nullptr) << c.name;
    CountingSource counting{&x()};
    sv_audio plain = {(int64_t)x().size(), CountingSource::read, &counting, nullptr};
    sv_turns turns;
    sv_audio src;
    ASSERT_EQ(sv_audio_turns(&turns, &plain, &src), 0);
    for (int round = 0; round < 2; round++) {  // the second reuses every buffer
      Delivery d;
      const int r = rc.run(&src, spans, d);
      EXPECT_EQ(r, 0) << c.name;
      EXPECT_EQ(d.order, upto(spans.size())) << c.name;
      EXPECT_FALSE(d.off_thread) << c.name << ": a callback ran off the calling thread";
      for (size_t i = 0; i < d.tokens.size() && i < want.size(); i++) {
        ASSERT_EQ(d.tokens[i].size(), want[i].size()) << c.name << ", span " << i;
        EXPECT_EQ(std::memcmp(d.tokens[i].data(), want[i].data(), want[i].size() * sizeof(sv_token)), 0)
            << c.name << ", span " << i;
      }
    }
    sv_audio_turns_free(&turns);
    if (c.ane) {
      auto &st = ane_standin::stats();
      EXPECT_EQ(st.clashes.load(), 0) << c.name;
      EXPECT_EQ(st.bad_slot.load(), 0) << c.name;
      EXPECT_EQ(st.in_flight.load(), 0) << c.name;
      if (c.how == How::Pipelined) {
        EXPECT_EQ(st.top_slot.load(), c.width_or_slots - 1) << c.name;
        EXPECT_LE(st.most_in_flight.load(), c.width_or_slots) << c.name;
        // Spans above the largest length, and spans without frames, never
        // reach the encoder.
        int fit = 0;
        for (const sv_span &s : spans) {
          size_t F = sv_mel_frames(m(), (size_t)(s.end - s.start));
          fit += F > 0 && F <= c.ane_frames;
        }
        EXPECT_EQ(st.slot_encodes.load(), 2 * fit) << c.name;
      }
    }
  }
}

// Where a run fails: a span outside the source.
TEST_F(Runners, StopsFailuresAndGaps) {
  struct Stop {
    const char *name;
    long bad_span;  // -1: none; -2: span 4 starts before the source and is shorter than a hop
    long stop_at;
    int stop_value;
    int result;
    size_t delivered;  // spans 0 .. delivered - 1, in order
  } stops[] = {
      {"callback returns 5 at span 2", -1, 2, 5, 5, 3},
      {"span 3 fails", 3, -1, 0, -1, 3},
      {"the callback's value wins over a failure", 3, 2, 7, 7, 3},
      {"the first span fails", 0, -1, 0, -1, 0},
      {"a negative callback value is returned unchanged", -1, 0, -3, -3, 1},
      {"the last span fails", 9, -1, 0, -1, 9},
      {"a span shorter than a hop before the source fails", -2, -1, 0, -1, 4},
  };
  std::vector<Case> cases = {
      {"sequential", How::Parallel, 1, 1},
      {"sequential, 4 threads", How::Parallel, 4, 1},
      {"parallel, width 2", How::Parallel, 8, 2},
      {"parallel, width 4", How::Parallel, 16, 4},
      {"pipelined, 2 slots", How::Pipelined, 2, 2, true, 1u << 20, 2},
      {"pipelined, 4 slots", How::Pipelined, 1, 4, true, 1u << 20, 2},
      {"pipelined, every span too long for the encoder", How::Pipelined, 2, 3, true, 30},
      {"planner, 12 threads", How::Planner, 12},
  };
  std::vector<sv_span> good;
  for (int i = 0; i < 10; i++) good.push_back({i * 4000, i * 4000 + 6000});
  sv_audio src = source();
  for (const Case &c : cases)
    for (const Stop &s : stops) {
      std::vector<sv_span> spans = good;
      if (s.bad_span >= 0) spans[(size_t)s.bad_span] = {46000, 52000};  // past the end
      if (s.bad_span == -2) spans[4] = {-100, 50};
      RunnerCase rc(m(), path(), c);
      Delivery d;
      d.stop_at = s.stop_at;
      d.stop_value = s.stop_value;
      const std::string name = c.name + std::string(": ") + s.name;
      EXPECT_EQ(rc.run(&src, spans, d), s.result) << name;
      EXPECT_EQ(d.order, upto(s.delivered)) << name;
      if (c.ane) {
        EXPECT_EQ(ane_standin::stats().in_flight.load(), 0) << name << ": a prediction outlived the run";
        EXPECT_EQ(ane_standin::stats().clashes.load(), 0) << name;
      }
    }
}

TEST_F(Runners, FailedPredictionEndsThePipelineAfterTheSpanBefore) {
  std::vector<sv_span> spans;
  for (int i = 0; i < 8; i++) spans.push_back({i * 5000, i * 5000 + 8000});
  spans[4].end -= 1000;  // the one span of 43 frames
  sv_audio src = source();
  for (int slots : {2, 4}) {
    ane_standin::Options o;
    o.fail_frames = 43;  // span 4's prediction fails
    o.delay_ms = 2;
    ane_standin::install(o);
    sv_asr *a = sv_asr_new(m(), 2);
    char err[256];
    ASSERT_EQ(sv_asr_use_ane(a, path().c_str(), err, sizeof err), 0) << err;
    Delivery d;
    const uint32_t F = largest_frames(m(), spans);
    ASSERT_EQ(sv_asr_reserve(a, F), 0);
    ASSERT_EQ(sv_asr_reserve_samples(a, longest(spans)), 0);
    EXPECT_EQ(sv_run_pipelined(a, &src, spans.data(), spans.size(), nullptr, F, (uint32_t)slots, collect, &d), -1)
        << slots << " slots";
    EXPECT_EQ(d.order, upto(4)) << slots << " slots";
    EXPECT_EQ(ane_standin::stats().in_flight.load(), 0);
    sv_asr_free(a);
  }
}

TEST_F(Runners, TooLongSpanGoesToTheCpuAndFailsWithoutCpuWeights) {
  const std::vector<sv_span> spans = {{0, 8000}, {0, 48000}, {8000, 16000}};
  const auto want = one_by_one(spans);
  sv_audio src = source();
  ane_standin::Options o;
  o.frames = 100;  // 1 s
  ane_standin::install(o);
  {
    sv_asr *a = sv_asr_new(m(), 2);
    char err[256];
    ASSERT_EQ(sv_asr_use_ane(a, path().c_str(), err, sizeof err), 0) << err;
    Delivery d;
    EXPECT_EQ(sv_run_chunks_with(a, &src, spans.data(), spans.size(), collect, &d), 0);
    EXPECT_EQ(d.tokens, want);
    EXPECT_EQ(ane_standin::stats().slot_encodes.load(), 2) << "the long span went to the Core ML encoder";
    sv_asr_free(a);
  }
  // A file whose encoder exists only for Core ML cannot take the long span.
  auto coreml = load(svfgen::tiny_recognizer_coreml(), "runners-coreml");
  sv_asr *a = sv_asr_new(coreml->model, 2);
  char err[256];
  ASSERT_EQ(sv_asr_use_ane(a, path().c_str(), err, sizeof err), 0) << err;
  Delivery d;
  EXPECT_EQ(sv_run_chunks_with(a, &src, spans.data(), spans.size(), collect, &d), -1);
  EXPECT_EQ(d.order, upto(1));
  EXPECT_EQ(ane_standin::stats().in_flight.load(), 0);
  sv_asr_free(a);
}

// Runs the same spans with SORVAT_ANE_INFLIGHT as the process was started
// with (runners.cmake starts one process per value).
void check_inflight(const sv_model *m, const std::string &path, const sv_audio &src, int want_inflight,
                    int want_top_slot) {
  ASSERT_EQ(sv_ane_inflight(), (uint32_t)want_inflight);
  std::vector<sv_span> spans;
  for (int i = 0; i < 9; i++) spans.push_back({i * 5000, i * 5000 + 6000});
  ane_standin::Options o;
  o.delay_ms = 2;
  ane_standin::install(o);
  sv_asr *a = sv_asr_new(m, 2);
  char err[256];
  ASSERT_EQ(sv_asr_use_ane(a, path.c_str(), err, sizeof err), 0) << err;
  Delivery d;
  EXPECT_EQ(sv_run_chunks_with(a, &src, spans.data(), spans.size(), collect, &d), 0);
  EXPECT_EQ(d.order, upto(spans.size()));
  auto &st = ane_standin::stats();
  EXPECT_EQ(st.top_slot.load(), want_top_slot);
  EXPECT_LE(st.most_in_flight.load(), std::max(want_inflight, 1));
  if (want_top_slot < 0) {
    EXPECT_EQ(st.encodes.load(), (int)spans.size()) << "the sequential runner encodes in slot 4";
  }
  // The planner's entry keeps 2 in flight when unset and min(value, 4) above 1.
  ane_standin::install(o);
  ListPlanner p{spans};
  sv_span_source ss = {ListPlanner::next, &p};
  Delivery d2;
  EXPECT_EQ(sv_run_source_with(a, &src, &ss, 6000, collect, &d2), 0);
  EXPECT_EQ(d2.tokens, d.tokens);
  EXPECT_EQ(st.top_slot.load(), want_top_slot);
  sv_asr_free(a);
}

bool env_is(const char *value) {
  const char *e = std::getenv("SORVAT_ANE_INFLIGHT");
  return value ? e && std::strcmp(e, value) == 0 : !e;
}

TEST_F(Runners, InflightUnsetKeepsTwo) {
  if (!env_is(nullptr)) GTEST_SKIP() << "needs SORVAT_ANE_INFLIGHT unset";
  check_inflight(m(), path(), source(), 2, 1);
}

TEST_F(Runners, InflightOneRunsSequentially) {
  if (!env_is("1")) GTEST_SKIP() << "needs SORVAT_ANE_INFLIGHT=1";
  check_inflight(m(), path(), source(), 1, -1);
}

TEST_F(Runners, InflightNineKeepsFour) {
  if (!env_is("9")) GTEST_SKIP() << "needs SORVAT_ANE_INFLIGHT=9";
  check_inflight(m(), path(), source(), 4, 3);
}

TEST_F(Runners, ThreadSharesAndRunnersMadeOnlyUpToTheWidth) {
  struct {
    int threads;
    uint32_t runners;
  } counts[] = {{7, 0}, {8, 2}, {11, 2}, {100, 16}};
  for (auto &c : counts) {
    sv_asr *a = sv_asr_new(m(), c.threads);
    EXPECT_EQ(a->n_runners, c.runners) << c.threads << " threads";
    sv_asr_free(a);
  }

  // 11 threads at width 2: runner 0 works with 6 and runner 1 with 5, without
  // tuning; the recognizer's own settings come back afterwards.
  const std::vector<sv_span> spans = {{0, 16000}, {16000, 32000}, {32000, 48000}};
  sv_audio src = source();
  sv_asr *a = sv_asr_new(m(), 11);
  a->countdown = 2;
  Delivery d;
  d.asr = a;
  const uint32_t F = largest_frames(m(), spans);
  ASSERT_EQ(sv_asr_reserve(a, F), 0);
  ASSERT_EQ(sv_asr_reserve_samples(a, 16000), 0);
  EXPECT_EQ(sv_run_parallel(a, &src, spans.data(), spans.size(), nullptr, F, 16000, 2, collect, &d), 0);
  EXPECT_EQ(d.threads_seen, 6u);
  EXPECT_EQ(d.countdown_seen, 0u);
  EXPECT_EQ(a->cur_threads, 11u);
  EXPECT_EQ(a->countdown, 2u);
  EXPECT_EQ(sv_pool_active(a->pool), 11);
  ASSERT_NE(a->runners, nullptr);
  ASSERT_NE(a->runners[1], nullptr);
  EXPECT_EQ(a->runners[1]->cur_threads, 5u);
  EXPECT_EQ(sv_pool_threads(a->runners[1]->pool), 5) << "the largest share runner 1 can get";
  sv_asr_free(a);

  // 16 threads have four runners; a run at width 2 makes and uses only the
  // first two, and participants of the outer pool beyond them take no part.
  a = sv_asr_new(m(), 16);
  ASSERT_EQ(sv_asr_reserve(a, F), 0);
  ASSERT_EQ(sv_asr_reserve_samples(a, 16000), 0);
  for (int round = 0; round < 3; round++) {
    Delivery d2;
    EXPECT_EQ(sv_run_parallel(a, &src, spans.data(), spans.size(), nullptr, F, 16000, 2, collect, &d2), 0);
    EXPECT_EQ(d2.order, upto(3));
  }
  EXPECT_NE(a->runners[1], nullptr);
  EXPECT_EQ(a->runners[2], nullptr);
  EXPECT_EQ(a->runners[3], nullptr);
  sv_asr_free(a);
}

TEST_F(Runners, WidthFromTheMakespanEstimate) {
  sv_asr *a = sv_asr_new(m(), 8), *b = sv_asr_new(m(), 16), *c = sv_asr_new(m(), 4);
  const sv_span two[] = {{0, 1000}, {1000, 2000}};
  const sv_span one[] = {{0, 1000}};
  const sv_span four[] = {{0, 1000}, {0, 1000}, {0, 1000}, {0, 1000}};
  const sv_span lopsided[] = {{0, 10000}, {0, 1000}};
  EXPECT_EQ(sv_run_width(a, two, 2), 2u) << "2s x 2 / 1.11 beats 2s";
  EXPECT_EQ(sv_run_width(a, one, 1), 1u);
  EXPECT_EQ(sv_run_width(b, four, 4), 4u) << "4 / 1.32 beats 2 x 2 / 1.11 and 3 / 1.22 x 2";
  EXPECT_EQ(sv_run_width(a, four, 4), 2u) << "at most the runners there are";
  EXPECT_EQ(sv_run_width(a, lopsided, 2), 1u) << "the long span alone costs more at width 2";
  EXPECT_EQ(sv_run_width(c, two, 2), 1u) << "no runners below 8 threads";
  sv_asr_free(a);
  sv_asr_free(b);
  sv_asr_free(c);
}

TEST_F(Runners, EmptyAndOversizedLists) {
  sv_asr *a = sv_asr_new(m(), 2);
  sv_audio src = source();
  Delivery d;
  EXPECT_EQ(sv_run_chunks_with(a, &src, nullptr, 0, collect, &d), 0);
  const sv_span huge[] = {{0, 8000}, {0, ((int64_t)1 << 30) * 160}};
  EXPECT_EQ(sv_run_chunks_with(a, &src, huge, 2, collect, &d), -1);
  EXPECT_TRUE(d.order.empty()) << "nothing is delivered";
  sv_asr_free(a);
}

TEST_F(Runners, CoreMlAttachment) {
  sv_asr *a = sv_asr_new(m(), 2);
  char err[256] = "";
  // This system has no Core ML: the CPU keeps the work.
  EXPECT_EQ(sv_asr_use_ane(a, "encoder.mlmodelc", err, sizeof err), -1);
  EXPECT_STRNE(err, "");
  EXPECT_EQ(a->ane, nullptr);
  EXPECT_EQ(sv_asr_ane_warm(a, err, sizeof err), -1);
  EXPECT_STREQ(err, "no Core ML model given");

  ane_standin::Options o;
  ane_standin::install(o);
  ASSERT_EQ(sv_asr_use_ane(a, path().c_str(), err, sizeof err), 0) << err;
  sv_ane *first = a->ane;
  EXPECT_EQ(sv_asr_ane_warm(a, err, sizeof err), 0);
  o.fail_open = true;
  o.fail_warm = true;
  ane_standin::install(o);
  EXPECT_EQ(sv_asr_use_ane(a, path().c_str(), err, sizeof err), -1);
  EXPECT_STREQ(err, "the stand-in encoder was told to fail");
  EXPECT_EQ(a->ane, first) << "a failed open keeps the encoder attached";
  EXPECT_EQ(sv_asr_ane_warm(a, err, sizeof err), -1);
  EXPECT_EQ(sv_asr_use_ane(a, nullptr, err, sizeof err), 0);
  EXPECT_EQ(a->ane, nullptr);
  EXPECT_EQ(ane_standin::stats().freed.load(), 1);
  sv_asr_free(a);
}

TEST_F(Runners, RetryRunMatchesTheSpanRun) {
  const std::vector<sv_span> spans = {{8000, 20000}};
  const auto want = one_by_one(spans);
  sv_asr *a = sv_asr_new(m(), 3);
  ASSERT_EQ(sv_asr_reserve(a, (uint32_t)sv_mel_frames(m(), 12000)), 0);
  EXPECT_EQ(sv_retry_run(a, x().data() + 8000, 12000, a->joint[1]), (int64_t)want[0].size());
  EXPECT_EQ(std::vector<sv_token>(a->tokens, a->tokens + a->n_tokens), want[0]);
  EXPECT_EQ(sv_retry_run(a, x().data(), 159, a->joint[1]), 0) << "below one hop";
  EXPECT_EQ(sv_retry_run(a, x().data(), 13000, a->joint[1]), -1) << "beyond the reserved arena";
  sv_asr_free(a);
}

TEST_F(Runners, TurnsPassReadsThrough) {
  CountingSource counting{&x()};
  sv_audio plain = {(int64_t)x().size(), CountingSource::read, &counting, nullptr};
  sv_turns turns;
  sv_audio src;
  ASSERT_EQ(sv_audio_turns(&turns, &plain, &src), 0);
  EXPECT_EQ(src.length, (int64_t)x().size());
  EXPECT_EQ(src.avail, nullptr);
  float buf[4];
  EXPECT_EQ(sv_audio_read(&src, 100, buf, 4), 0);
  EXPECT_EQ(std::memcmp(buf, x().data() + 100, sizeof buf), 0);
  EXPECT_EQ(sv_audio_read(&src, (int64_t)x().size(), buf, 1), -1);
  EXPECT_EQ(counting.reads, 1);
  sv_audio_turns_free(&turns);
  EXPECT_EQ(turns.lock, nullptr);
}

}  // namespace

namespace {

using namespace speech_test;

std::string run_command(const std::string &cmd, int &status) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) {
    status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  status = pclose(p);
  return out;
}

TEST_F(Runners, ProbePrintsEachDeliveredSpanInOrder) {
  const std::vector<sv_span> spans = {{0, 8000}, {8000, 20000}, {20000, 20100}, {5000, 48000}};
  const auto want = one_by_one(spans);
  const std::string wav = tmp("runners-probe-" + std::to_string(getpid()) + ".wav");
  ASSERT_TRUE(svt::write_wav_f32(wav, x()));
  const std::string probe = std::string(SORVAT_BIN_DIR) + "/svprobe chunks " + path() + " " + wav;
  int status;
  std::string out = run_command(probe + " --threads 8 --spans 0:8000,8000:20000,20000:20100,5000:48000", status);
  EXPECT_EQ(status, 0);
  std::string expected;
  for (size_t i = 0; i < spans.size(); i++) {
    std::string line = "{\"span\":" + std::to_string(i) + ",\"start\":" + std::to_string(spans[i].start) +
                       ",\"end\":" + std::to_string(spans[i].end) + ",\"tokens\":[";
    for (size_t k = 0; k < want[i].size(); k++)
      line += (k ? ",[" : "[") + std::to_string(want[i][k].id) + "," + std::to_string(want[i][k].frame) + "," +
              std::to_string(want[i][k].duration) + "]";
    expected += line + "],\"text\":\"";
    const size_t at = out.find('\n', expected.size());
    ASSERT_NE(at, std::string::npos) << "line " << i;
    ASSERT_EQ(out.compare(0, expected.size(), expected), 0) << "line " << i << " of\n" << out;
    expected = out.substr(0, at + 1);
  }
  EXPECT_EQ(expected, out) << "nothing after the last span";

  // A span past the end: the spans before it are printed, then the failure.
  out = run_command(probe + " --spans 0:8000,40000:60000,0:100 2>/dev/null", status);
  EXPECT_NE(status, 0);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  out = run_command(probe + " --spans 0:8000,nine 2>/dev/null", status);
  EXPECT_NE(status, 0);
  EXPECT_EQ(out, "");
  std::remove(wav.c_str());
}

}  // namespace
