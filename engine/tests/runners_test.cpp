// The chunk runners: every runner, width, thread count and number of Core ML
// predictions in flight delivers the same tokens as running the spans one by
// one, in order; stops, failures and gaps end delivery as they should.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ane_standin.h"
#include "recognizer/runners.h"
#include "speech_fixture.h"
#include "speech_io.h"

using namespace speech_test;

namespace {

using Tokens = std::vector<sv_token>;

// Records each delivery in order, with its index and a copy of its tokens. The callback returns
// stop_value for the delivery whose index equals stop_at and 0 for every other one, so a test can
// end a run at a chosen span with a chosen code. The default stop_at of (size_t)-1 matches no real
// index, so by default nothing is stopped.
struct Collect {
  std::vector<size_t> order;
  std::vector<Tokens> tokens;
  size_t stop_at = (size_t)-1;
  int stop_value = 0;
  sv_asr *asr = nullptr;
  // Filled only on the first delivery, and only when asr is set. The recognizer's own count comes
  // first, then one entry for each runner from 1 upward.
  std::vector<uint32_t> shares;  // runner thread counts seen during the first call
  static int fn(void *user, size_t index, const sv_token *t, size_t n, float *joint) {
    Collect *c = (Collect *)user;
    // The first delivery is the one point where a parallel run has already split the threads among
    // its runners, so the shares are read here and never again.
    if (c->order.empty() && c->asr) {
      c->shares.push_back(c->asr->cur_threads);
      // Slot 0 of runners is never read. The loop ends at the first runner that was never made, so
      // the shares list has one entry per runner in use after the recognizer's own.
      for (uint32_t k = 1; k < c->asr->n_runners && c->asr->runners[k]; k++)
        c->shares.push_back(c->asr->runners[k]->cur_threads);
    }
    // Order and tokens are recorded before the stop check, so a stopped run's last entry is the
    // span that stopped it.
    c->order.push_back(index);
    c->tokens.emplace_back(t, t + n);
    return index == c->stop_at ? c->stop_value : 0;
  }
};

// Hands out the spans of a fixed list by index. Any index past the end returns 0 with out
// untouched, which the runners take as the end of the spans.
struct ListPlanner {
  const std::vector<sv_span> *spans;
  static int fn(void *user, size_t index, sv_pool *pool, sv_span *out) {
    auto *p = (ListPlanner *)user;
    if (index >= p->spans->size()) return 0;
    *out = (*p->spans)[index];
    return 1;
  }
};

// Sets an environment variable for one scope, or unsets it when value is null. The destructor
// always unsets it, so each case after the first starts with the variable unset.
struct Env {
  std::string name;
  explicit Env(const char *n, const char *value) : name(n) {
    if (value)
      setenv(n, value, 1);
    else
      unsetenv(n);
  }
  ~Env() { unsetenv(name.c_str()); }
};

// Compares token bytes exactly. Two empty lists match without calling memcmp, whose pointers could
// then be null.
bool same(const Tokens &p, const Tokens &q) {
  return p.size() == q.size() && (p.empty() || std::memcmp(p.data(), q.data(), p.size() * sizeof(sv_token)) == 0);
}

class Runners : public ::testing::Test {
 protected:
  // Builds the model, the audio, the spans and the reference tokens once for every test in the
  // suite. The tests only read them.
  static void SetUpTestSuite() {
    tiny_ = load(tiny_with_layers(2), "runners").release();
    const sv_model *m = tiny_->model;
    audio_ = svt::chirp(16000 * 12, 90, 6000, 0.4);
    std::vector<float> n = svt::noise(audio_.size(), 5, 0.1);
    for (size_t i = 0; i < audio_.size(); i++) audio_[i] += n[i];
    // The spans are not sorted and they overlap. Span 6 lies inside span 0, and span 4 starts
    // before span 3 ends. Span 2 is only 100 samples long. Every span ends at or before 192000.
    spans_ = {{0, 30000},      {30000, 64000},  {64000, 64100}, {64100, 100000},
              {90000, 130000}, {130000, 192000}, {5000, 25000},  {150000, 170000}};
    // The tokens of each span run on its own.
    sv_asr *a = sv_asr_new(m, 1);
    sv_audio src = sv_audio_floats(audio_.data(), audio_.size());
    want_ = new std::vector<Tokens>;
    // The reference for each span comes from a one-thread recognizer whose buffers are reserved to
    // that span's own frame and sample counts. Every runner's output is compared against these
    // tokens.
    for (const sv_span &s : spans_) {
      size_t len = (size_t)(s.end - s.start);
      EXPECT_EQ(sv_asr_reserve(a, (uint32_t)sv_mel_frames(m, len)), 0);
      EXPECT_EQ(sv_asr_reserve_samples(a, len), 0);
      // sv_chunk_run fills joint[0] and returns its frame count, and sv_decode reads exactly T
      // frames from it. The two calls must stay paired on the same buffer.
      int64_t T = sv_chunk_run(a, &src, s.start, s.end, a->joint[0]);
      EXPECT_GE(T, 0);
      int64_t n = sv_decode(a, (uint32_t)T, a->joint[0], 1);
      EXPECT_GE(n, 0);
      want_->emplace_back(a->tokens, a->tokens + n);
    }
    sv_asr_free(a);
  }
  static void TearDownTestSuite() {
    delete tiny_;
    delete want_;
  }
  void SetUp() override { ane_standin::reset(); }
  void TearDown() override { ane_standin::reset(); }

  // Runs the spans through the list runner (or the planner runner) and
  // checks every delivery against the one-by-one tokens.
  void check(sv_asr *a, bool planner, const char *what) {
    // Every delivery must arrive in list order and match the reference. The ASSERTs return from
    // check at once, so the indexing below never runs past a short delivery list.
    sv_audio src = sv_audio_floats(audio_.data(), audio_.size());
    Collect c;
    int r;
    if (planner) {
      ListPlanner lp{&spans_};
      sv_span_source ps{ListPlanner::fn, &lp};
      r = sv_run_source_with(a, &src, &ps, 62000, Collect::fn, &c);
    } else {
      r = sv_run_chunks_with(a, &src, spans_.data(), spans_.size(), Collect::fn, &c);
    }
    ASSERT_EQ(r, 0) << what;
    ASSERT_EQ(c.order.size(), spans_.size()) << what;
    for (size_t i = 0; i < spans_.size(); i++) {
      EXPECT_EQ(c.order[i], i) << what;
      EXPECT_TRUE(same(c.tokens[i], (*want_)[i])) << what << ": span " << i;
    }
    // Span 2 is 100 samples, fewer than a hop, so it gives zero frames and zero tokens. Even so,
    // it must still be delivered in its place.
    EXPECT_TRUE(c.tokens[2].empty()) << "a span shorter than a hop has no tokens";
  }

  static ModelFile *tiny_;
  static std::vector<float> audio_;
  static std::vector<sv_span> spans_;
  static std::vector<Tokens> *want_;
};
ModelFile *Runners::tiny_ = nullptr;
std::vector<float> Runners::audio_;
std::vector<sv_span> Runners::spans_;
std::vector<Tokens> *Runners::want_ = nullptr;

TEST_F(Runners, SequentialAndParallelRunnersDeliverTheOneByOneTokens) {
  ASSERT_TRUE(tiny_->model);
  struct Case {
    int threads;
    bool planner;
  } cases[] = {{1, false}, {4, true}, {8, false}, {12, true}, {16, false}};
  for (auto &c : cases) {
    sv_asr *a = sv_asr_new(tiny_->model, c.threads);
    std::string what = std::to_string(c.threads) + " threads" + (c.planner ? ", planner" : ", list");
    check(a, c.planner, what.c_str());
    // A second run reuses the runners and buffers.
    if (c.threads == 16) check(a, c.planner, (what + ", again").c_str());
    // A parallel run splits the recognizer's threads among its runners, and this check shows the
    // original count is put back once the run ends.
    EXPECT_EQ(sv_asr_threads(a), c.threads) << what << ": the thread count is restored";
    EXPECT_EQ(sv_pool_active(a->pool), c.threads) << what;
    sv_asr_free(a);
  }
}

// A planner with state (what it has handed out, guarded by its own lock):
// the parallel runner calls it from its runner threads at once and out of
// order, yet asks every index exactly once, and the spans still arrive in
// order.
struct CountingPlanner {
  const std::vector<sv_span> *spans;
  std::mutex mu;
  std::map<size_t, int> asked;  // index -> times asked
  // Every call is counted under the lock, including the calls past the end, because runner threads
  // call it at the same time.
  static int fn(void *user, size_t index, sv_pool *, sv_span *out) {
    auto *p = (CountingPlanner *)user;
    std::lock_guard<std::mutex> lk(p->mu);
    p->asked[index]++;
    if (index >= p->spans->size()) return 0;
    *out = (*p->spans)[index];
    return 1;
  }
};

TEST_F(Runners, PlannerWithStateIsAskedForEveryIndexOnce) {
  for (int threads : {1, 4, 16}) {
    const std::string what = std::to_string(threads) + " threads";
    sv_asr *a = sv_asr_new(tiny_->model, threads);
    sv_audio src = sv_audio_floats(audio_.data(), audio_.size());
    CountingPlanner planner;
    planner.spans = &spans_;
    sv_span_source ps{CountingPlanner::fn, &planner};
    Collect c;
    ASSERT_EQ(sv_run_source_with(a, &src, &ps, 62000, Collect::fn, &c), 0) << what;
    ASSERT_EQ(c.order.size(), spans_.size()) << what;
    for (size_t i = 0; i < spans_.size(); i++) {
      EXPECT_EQ(c.order[i], i) << what;
      EXPECT_TRUE(same(c.tokens[i], (*want_)[i])) << what << ": span " << i;
      // operator[] would insert a zero for an index never asked, so a missing request shows up
      // here as a count of 0.
      EXPECT_EQ(planner.asked[i], 1) << what << ": index " << i;
    }
    // Past the last span each runner asks once more and hears 0.
    for (const auto &[index, times] : planner.asked) EXPECT_EQ(times, 1) << what << ": index " << index;
    // The map holds the 8 span indexes plus at most one index past the end for each runner. With
    // 16 threads that is 8 + 4 = 12. The max with 1 allows the one extra request of a run with no
    // runners.
    EXPECT_LE(planner.asked.size(), spans_.size() + std::max<size_t>(a->n_runners, 1)) << what;
    sv_asr_free(a);
  }
}

TEST_F(Runners, PipelinedRunnerDeliversTheSameTokensForEveryInFlightCount) {
  ane_standin::config().enabled = true;
  // The 5 ms delay keeps each prediction running long enough for the next one to start, so any
  // overlap can be seen.
  ane_standin::config().delay_ms = 5;
  struct Case {
    const char *inflight;
    bool planner;
    uint32_t most;   // predictions in flight at most
    // The "1" cases use only the single-prediction slot. "9" is held to 4 in flight, and "unset"
    // gives 2.
    bool pipelined;  // slots 0-3 used (else only the single-prediction slot)
  } cases[] = {{nullptr, false, 2, true}, {nullptr, true, 2, true}, {"1", false, 1, false},
               {"9", false, 4, true},     {"3", true, 3, true},     {"1", true, 1, false}};
  for (auto &c : cases) {
    Env env("SORVAT_ANE_INFLIGHT", c.inflight);
    ane_standin::config().await_overlap = c.pipelined && c.most > 1 ? 2 : 0;
    // The counters are cleared by hand here because reset() is not called between cases.
    ane_standin::calls() = 0;
    ane_standin::single_calls() = 0;
    ane_standin::most_in_flight() = 0;
    sv_asr *a = sv_asr_new(tiny_->model, 4);
    char err[256];
    ASSERT_EQ(sv_asr_use_ane(a, "standin.mlmodelc", err, sizeof err), 0) << err;
    std::string what = std::string("SORVAT_ANE_INFLIGHT=") + (c.inflight ? c.inflight : "unset") +
                       (c.planner ? ", planner" : ", list");
    check(a, c.planner, what.c_str());
    EXPECT_LE(ane_standin::most_in_flight().load(), (int)c.most) << what;
    if (c.pipelined) {
      EXPECT_EQ(ane_standin::single_calls().load(), 0) << what;
      EXPECT_GT(ane_standin::calls().load(), 0) << what;
      if (c.most > 1) {
        EXPECT_GT(ane_standin::most_in_flight().load(), 1) << what << ": predictions overlap";
      }
    } else {
      EXPECT_EQ(ane_standin::calls().load(), ane_standin::single_calls().load()) << what;
    }
    sv_asr_free(a);
  }
  {
    Env env("SORVAT_ANE_INFLIGHT", nullptr);
    EXPECT_EQ(sv_ane_inflight(), 2u);
  }
  // Pairs of value and expected result. 0 and a non-number both give 1, and 9 is held to 4.
  const char *vals[][2] = {{"1", "1"}, {"0", "1"}, {"2", "2"}, {"4", "4"}, {"9", "4"}, {"x", "1"}};
  for (auto &v : vals) {
    Env env("SORVAT_ANE_INFLIGHT", v[0]);
    EXPECT_EQ(sv_ane_inflight(), (uint32_t)std::atoi(v[1])) << v[0];
  }
}

TEST_F(Runners, SpansTooLongForTheCoreMlEncoderRunOnTheCpu) {
  ane_standin::config().enabled = true;
  // Spans over 200 frames skip the Core ML encoder and are run on the CPU. The tokens must still
  // match the reference.
  ane_standin::config().frames = 200;  // spans 1, 3, 4 and 5 are longer
  sv_asr *a = sv_asr_new(tiny_->model, 3);
  char err[256];
  ASSERT_EQ(sv_asr_use_ane(a, "standin.mlmodelc", err, sizeof err), 0) << err;
  check(a, false, "list");
  check(a, true, "planner");
  sv_asr_free(a);

  // A Core ML-only file has nothing to run a too-long span with.
  ane_standin::config().frames = 100;
  auto co = load(svfgen::tiny_recognizer_coreml(), "runners-coreml");
  ASSERT_TRUE(co->model);
  a = sv_asr_new(co->model, 2);
  ASSERT_EQ(sv_asr_use_ane(a, "standin.mlmodelc", err, sizeof err), 0) << err;
  sv_audio src = sv_audio_floats(audio_.data(), audio_.size());
  Collect c;
  // Span 0 is 30000 samples, more than 100 frames, and there is no CPU encoder to take it. So the
  // run fails before it delivers anything.
  EXPECT_EQ(sv_run_chunks_with(a, &src, spans_.data(), spans_.size(), Collect::fn, &c), -1);
  EXPECT_TRUE(c.order.empty()) << "span 0 is too long and stops the run";
  sv_asr_free(a);
}

// Each runner kind: the recognizer's thread count, whether Core ML is on, and
// whether spans come from the planner.
struct Kind {
  const char *name;
  int threads;
  bool ane;
  bool planner;
};
// Covers the sequential runner (2 threads), the parallel runners through both the planner and the
// list, and the pipelined runner through both as well.
const Kind kKinds[] = {{"sequential", 2, false, false}, {"parallel", 12, false, true},
                       {"parallel list", 16, false, false}, {"pipelined", 4, true, false},
                       {"pipelined planner", 4, true, true}};

int run_kind(const Kind &k, const sv_model *m, const sv_audio *src, const std::vector<sv_span> &spans, Collect &c) {
  sv_asr *a = sv_asr_new(m, k.threads);
  char err[256];
  if (k.ane) {
    ane_standin::config().enabled = true;
    EXPECT_EQ(sv_asr_use_ane(a, "standin.mlmodelc", err, sizeof err), 0) << err;
  }
  int r;
  if (k.planner) {
    ListPlanner lp{&spans};
    sv_span_source ps{ListPlanner::fn, &lp};
    r = sv_run_source_with(a, src, &ps, 62000, Collect::fn, &c);
  } else {
    r = sv_run_chunks_with(a, src, spans.data(), spans.size(), Collect::fn, &c);
  }
  sv_asr_free(a);
  return r;
}

TEST_F(Runners, CallbackStopsTheRunAndItsValueIsReturned) {
  sv_audio src = sv_audio_floats(audio_.data(), audio_.size());
  // With a 20 ms delay, predictions are still unfinished when the callback stops the run, so the
  // check below shows the run waits for them.
  ane_standin::config().delay_ms = 20;  // predictions are still in flight at the stop
  for (const Kind &k : kKinds) {
    Collect c;
    c.stop_at = 2;
    c.stop_value = 5;
    // The run returns the callback's nonzero value (5) as it is, and no span after 2 is delivered.
    EXPECT_EQ(run_kind(k, tiny_->model, &src, spans_, c), 5) << k.name;
    EXPECT_EQ(c.order, (std::vector<size_t>{0, 1, 2})) << k.name;
    EXPECT_EQ(ane_standin::in_flight().load(), 0) << k.name << ": the run waits for every prediction it started";
  }
}

TEST_F(Runners, FailedSpanEndsDeliveryAndTheCallbackValueWins) {
  sv_audio src = sv_audio_floats(audio_.data(), audio_.size());
  std::vector<sv_span> bad = spans_;
  // Span 3 reads past the end of the source, so spans 0–2 are delivered and the run fails with -1.
  bad[3] = {180000, 200000};  // runs past the source
  for (const Kind &k : kKinds) {
    Collect c;
    EXPECT_EQ(run_kind(k, tiny_->model, &src, bad, c), -1) << k.name;
    EXPECT_EQ(c.order, (std::vector<size_t>{0, 1, 2})) << k.name << ": spans after the gap are never delivered";
    Collect d;
    d.stop_at = 2;
    d.stop_value = 7;
    // The callback stops at span 2, before span 3's failure would be delivered, so its value of 7
    // is returned in place of -1.
    EXPECT_EQ(run_kind(k, tiny_->model, &src, bad, d), 7) << k.name;
  }
}

TEST_F(Runners, FailedPredictionIsRerunOnTheCpuAndLaterSpansStayThere) {
  sv_audio src = sv_audio_floats(audio_.data(), audio_.size());
  // Span 3 is the third prediction (span 2 has no frames); with two in flight
  // span 4 has been handed over too by the time span 3's failure is seen.
  for (const Kind &k : {kKinds[3], kKinds[4]}) {
    ane_standin::reset();
    // The call with index 2 fails, which is span 3's prediction because span 2 has no frames. The
    // run must still finish with tokens equal to the reference.
    ane_standin::config().fail_call = 2;
    Collect c;
    EXPECT_EQ(run_kind(k, tiny_->model, &src, spans_, c), 0) << k.name;
    ASSERT_EQ(c.order.size(), spans_.size()) << k.name;
    for (size_t i = 0; i < spans_.size(); i++)
      EXPECT_TRUE(same(c.tokens[i], (*want_)[i])) << k.name << ": span " << i;
    // Span 5 may be handed over too when span 4's prediction ends before span
    // 3's failure is collected; nothing after that reaches Core ML.
    EXPECT_GE(ane_standin::calls().load(), 4) << k.name;
    // At least spans 0, 1, 3 and 4 reach the Core ML encoder, and span 5 may as well. After the
    // failure, later spans stay on the CPU.
    EXPECT_LE(ane_standin::calls().load(), 5) << k.name << ": spans 6 and 7 never reach the Core ML encoder";
  }
  // A Core ML-only file has no CPU encoder to fall back to.
  ane_standin::reset();
  ane_standin::config().enabled = true;
  // Here the very first prediction fails. With no CPU encoder in a Core ML-only file, the run
  // fails before any delivery.
  ane_standin::config().fail_call = 0;
  auto co = load(svfgen::tiny_recognizer_coreml(), "runners-coreml-fail");
  ASSERT_TRUE(co->model);
  sv_asr *a = sv_asr_new(co->model, 2);
  char err[256];
  ASSERT_EQ(sv_asr_use_ane(a, "standin.mlmodelc", err, sizeof err), 0) << err;
  Collect c;
  EXPECT_EQ(sv_run_chunks_with(a, &src, spans_.data(), spans_.size(), Collect::fn, &c), -1);
  EXPECT_TRUE(c.order.empty());
  sv_asr_free(a);
}

// Spans whose length does not fit in 64 bits (end - start would overflow):
// a list is refused before anything runs, a planner's span where it comes.
TEST_F(Runners, SpanWhoseLengthDoesNotFitIsRefused) {
  sv_audio src = sv_audio_floats(audio_.data(), audio_.size());
  // For each pair, end - start overflows int64_t. For example, 100 - (INT64_MIN + 5) is beyond
  // INT64_MAX.
  const sv_span hostile[] = {{INT64_MIN, 0}, {INT64_MIN, INT64_MAX}, {-1, INT64_MAX}, {INT64_MIN + 5, 100}};
  for (const sv_span &h : hostile) {
    std::vector<sv_span> bad = spans_;
    bad[3] = h;
    for (const Kind &k : kKinds) {
      const std::string what = std::string(k.name) + ", span " + std::to_string(h.start) + ":" + std::to_string(h.end);
      Collect c;
      // A list is checked as a whole before anything runs, so nothing is delivered. A planner's
      // span is only seen when it is asked for, so spans 0–2 come first.
      EXPECT_EQ(run_kind(k, tiny_->model, &src, bad, c), -1) << what;
      if (k.planner)
        EXPECT_EQ(c.order, (std::vector<size_t>{0, 1, 2})) << what;
      else
        EXPECT_TRUE(c.order.empty()) << what << ": a list is checked before the run";
      EXPECT_EQ(ane_standin::in_flight().load(), 0) << what;
    }
  }
}

TEST_F(Runners, ParallelRunSharesTheThreadsAmongTheRunners) {
  sv_audio src = sv_audio_floats(audio_.data(), audio_.size());
  // Each row is the thread count, then the expected share of the recognizer, then the share of
  // runner 1. 10 threads split 5 and 5. 11 threads split 6 and 5, with the extra thread going to
  // the first share.
  const int cases[][3] = {{10, 5, 5}, {11, 6, 5}};
  for (auto &t : cases) {
    sv_asr *a = sv_asr_new(tiny_->model, t[0]);
    ASSERT_EQ(a->n_runners, 2u);
    // Both spans are 30000 samples long, which is what lets the width estimate pick 2.
    std::vector<sv_span> two = {spans_[0], {100000, 130000}};  // equal lengths: width 2
    ASSERT_EQ(sv_run_width(a, two.data(), 2), 2u);
    Collect c;
    c.asr = a;
    ASSERT_EQ(sv_run_chunks_with(a, &src, two.data(), 2, Collect::fn, &c), 0);
    EXPECT_EQ(c.shares, (std::vector<uint32_t>{(uint32_t)t[1], (uint32_t)t[2]})) << t[0] << " threads";
    // Runner 1's pool is made with exactly its share of the threads.
    EXPECT_EQ(a->runners[1]->n_threads, (uint32_t)t[2]) << "runner 1's pool is its largest share";
    EXPECT_EQ(sv_asr_threads(a), t[0]);
    sv_asr_free(a);
  }
}

TEST_F(Runners, WidthEstimate) {
  // By thread count, 4 threads give no runners, 8 give two, and 16 give four.
  sv_asr *none = sv_asr_new(tiny_->model, 4), *two = sv_asr_new(tiny_->model, 8), *four = sv_asr_new(tiny_->model, 16);
  std::vector<sv_span> eq = {{0, 1000}, {0, 1000}}, one = {{0, 1000}}, skew = {{0, 10000}, {0, 100}};
  EXPECT_EQ(sv_run_width(none, eq.data(), 2), 1u);
  EXPECT_EQ(sv_run_width(two, eq.data(), 2), 2u);
  EXPECT_EQ(sv_run_width(two, one.data(), 1), 1u);
  // With spans of 10000 and 100 samples, the long span alone sets the run's time, so the estimate
  // stays at 1.
  EXPECT_EQ(sv_run_width(two, skew.data(), 2), 1u) << "one long span gains nothing from a second runner";
  std::vector<sv_span> many(8, sv_span{0, 1000});
  EXPECT_EQ(sv_run_width(four, many.data(), 8), 4u);
  sv_asr_free(none);
  sv_asr_free(two);
  sv_asr_free(four);
}

TEST_F(Runners, EmptyListAndHugeSpans) {
  sv_asr *a = sv_asr_new(tiny_->model, 2);
  sv_audio src = sv_audio_floats(audio_.data(), audio_.size());
  Collect c;
  // An empty list succeeds without calling the callback. A null pointer is accepted here because
  // the count is 0.
  EXPECT_EQ(sv_run_chunks_with(a, &src, nullptr, 0, Collect::fn, &c), 0);
  EXPECT_TRUE(c.order.empty());
  // 2^30 hops long and far past the end of the source. It is refused before any delivery.
  sv_span huge = {0, ((int64_t)1 << 30) * tiny_->model->hop_length};
  EXPECT_EQ(sv_run_chunks_with(a, &src, &huge, 1, Collect::fn, &c), -1);
  EXPECT_TRUE(c.order.empty());
  sv_asr_free(a);
}

TEST_F(Runners, AttachingTheCoreMlEncoder) {
  sv_asr *a = sv_asr_new(tiny_->model, 2);
  char err[256] = "";
  // With no Core ML model attached, warming fails and writes its reason into err.
  EXPECT_EQ(sv_asr_ane_warm(a, err, sizeof err), -1);
  EXPECT_STREQ(err, "no Core ML model given");
  EXPECT_EQ(sv_asr_use_ane(a, "x.mlmodelc", err, sizeof err), -1);
  EXPECT_STREQ(err, "the Neural Engine's encoder needs macOS 15 or iOS 18, or later");
  EXPECT_EQ(a->ane, nullptr);
  ane_standin::config().enabled = true;
  ASSERT_EQ(sv_asr_use_ane(a, "x.mlmodelc", err, sizeof err), 0);
  sv_ane *first = a->ane;
  EXPECT_EQ(sv_asr_ane_warm(a, err, sizeof err), 0);
  ane_standin::config().enabled = false;
  EXPECT_EQ(sv_asr_use_ane(a, "y.mlmodelc", err, sizeof err), -1);
  EXPECT_EQ(a->ane, first) << "a failed open keeps the previous encoder";
  // A null path detaches the current encoder and succeeds.
  EXPECT_EQ(sv_asr_use_ane(a, nullptr, err, sizeof err), 0);
  EXPECT_EQ(a->ane, nullptr);
  sv_asr_free(a);
}

// Asked to stop, a recognizer's encoder, decoder and runners give up their
// work and deliver nothing; asked no more, it gives the same tokens as
// before, in every runner.
TEST_F(Runners, AStopEndsEncodingDecodingAndDelivery) {
  const sv_model *m = tiny_->model;
  // A stop whose callback always returns 1, so every check made while it is set sees a stop
  // request.
  sv_stop asked = {[](void *) { return 1; }, nullptr, 0};
  sv_asr *a = sv_asr_new(m, 2);
  const size_t n = audio_.size();
  const uint32_t F = (uint32_t)sv_mel_frames(m, n);
  ASSERT_EQ(sv_asr_reserve(a, F), 0);
  sv_mel(a, audio_.data(), n);
  const uint32_t T = sv_encode(a, F);
  // A decode of at least 100 frames runs through many steps, so a stop can cut it off partway.
  ASSERT_GE(T, 100u);  // a decode of many steps, which a stop cuts short
  sv_joint_frames(a, T, a->joint[0]);
  const int64_t whole = sv_decode(a, T, a->joint[0], 1);
  ASSERT_GE(whole, 0);
  const Tokens want(a->tokens, a->tokens + whole);
  a->stop = &asked;
  // A stopped encode gives 0 frames and a stopped decode gives -1. Both leave the pool's active
  // count as it was.
  EXPECT_EQ(sv_encode(a, F), 0u);
  EXPECT_EQ(sv_decode(a, T, a->joint[0], 1), -1);
  EXPECT_EQ(sv_pool_active(a->pool), (int)a->cur_threads) << "a stopped decode gives the pool back";
  EXPECT_EQ(sv_retry_run(a, audio_.data(), n, a->joint[1]), -1);
  a->stop = nullptr;
  // Once the stop is cleared, a retry on the same recognizer gives the same tokens, so a stopped
  // run leaves no state behind.
  ASSERT_EQ(sv_retry_run(a, audio_.data(), n, a->joint[1]), whole);
  EXPECT_TRUE(same(Tokens(a->tokens, a->tokens + whole), want));
  sv_asr_free(a);

  // 2 threads run the sequential runner and 16 run the parallel ones. After a stopped run delivers
  // nothing, a normal run must still match the reference.
  for (int threads : {2, 16}) {
    sv_asr *r = sv_asr_new(m, threads);
    sv_audio src = sv_audio_floats(audio_.data(), audio_.size());
    Collect c;
    r->stop = &asked;
    EXPECT_EQ(sv_run_chunks_with(r, &src, spans_.data(), spans_.size(), Collect::fn, &c), -1) << threads;
    EXPECT_TRUE(c.order.empty()) << threads;
    r->stop = nullptr;
    check(r, false, threads == 2 ? "sequential, after a stopped run" : "parallel, after a stopped run");
    sv_asr_free(r);
  }
}

TEST_F(Runners, RetryRunAndSerialisedSource) {
  sv_asr *a = sv_asr_new(tiny_->model, 2);
  // 400 frames cover span 1's 34000 samples. sv_retry_run takes raw samples here, with no sv_audio
  // source.
  ASSERT_EQ(sv_asr_reserve(a, 400), 0);
  const sv_span s = spans_[1];
  EXPECT_EQ(sv_retry_run(a, audio_.data() + s.start, (size_t)(s.end - s.start), a->joint[1]),
            (int64_t)(*want_)[1].size());
  EXPECT_TRUE(same(Tokens(a->tokens, a->tokens + a->n_tokens), (*want_)[1]));
  // 100 samples are fewer than a hop, so the run gives zero tokens and does not fail.
  EXPECT_EQ(sv_retry_run(a, audio_.data(), 100, a->joint[1]), 0) << "fewer samples than a hop";

  sv_audio src = sv_audio_floats(audio_.data(), audio_.size()), shared;
  sv_turns turns;
  // shared reads through the turns lock. It keeps the source's length and has no avail callback.
  ASSERT_EQ(sv_audio_turns(&turns, &src, &shared), 0);
  EXPECT_EQ(shared.length, src.length);
  EXPECT_EQ(shared.avail, nullptr);
  float got[3];
  ASSERT_EQ(sv_audio_read(&shared, 1000, got, 3), 0);
  EXPECT_EQ(std::memcmp(got, audio_.data() + 1000, sizeof got), 0);
  // A read of 2 samples from length - 1 runs past the end, so it fails.
  EXPECT_EQ(sv_audio_read(&shared, src.length - 1, got, 2), -1);
  sv_asr_free(a);
  // Several runners reading through it at once.
  sv_asr *p = sv_asr_new(tiny_->model, 16);
  Collect c;
  ASSERT_EQ(sv_run_chunks_with(p, &shared, spans_.data(), spans_.size(), Collect::fn, &c), 0);
  for (size_t i = 0; i < spans_.size(); i++) EXPECT_TRUE(same(c.tokens[i], (*want_)[i])) << i;
  sv_asr_free(p);
  // The turns are freed only after the recognizer that read through them is gone.
  sv_audio_turns_free(&turns);
}

}  // namespace
