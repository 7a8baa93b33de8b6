// Long-form transcription end to end, on the designed model whose words are
// known from the script of the generated recording: which chunks, which
// words, once each and in order, across every chunk boundary.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bursts.h"
#include "recognizer/asr.h"
#include "longform/longform.h"
#include "speech_fixture.h"

namespace {

using bursts::Step;

struct Delivery {
  sv_chunk_result r;
  std::vector<sv_token> tokens;
};

// A run's stop question: yes from the moment it is raised (by the test's
// source or collector, from whatever thread), noting when.
struct StopQuestion {
  std::atomic<bool> raised{false};
  std::atomic<double> raised_at{0};
  void raise() {
    if (raised) return;
    raised_at = sv_os_now();
    raised = true;
  }
  static int ask(void *u) { return ((StopQuestion *)u)->raised ? 1 : 0; }
};

// A known-length source that counts the reads made on threads other than
// the one that made it: in a known-length run only the other parallel
// runners read there, one read per span they take.
struct RunnerSource {
  const std::vector<float> *x;
  std::thread::id caller = std::this_thread::get_id();
  std::mutex m;
  std::condition_variable cv;
  int other_reads = 0;
  static int read(void *u, int64_t pos, float *dst, size_t n) {
    auto *w = (RunnerSource *)u;
    memcpy(dst, w->x->data() + pos, n * sizeof(float));
    if (std::this_thread::get_id() != w->caller) {
      std::lock_guard<std::mutex> g(w->m);
      w->other_reads++;
      w->cv.notify_all();
    }
    return 0;
  }
  // Waits until the other runners have taken k spans; false if they never
  // do (a safeguard against a hang, not a measure of time).
  bool wait_other_reads(int k) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::minutes(2), [&] { return other_reads >= k; });
  }
  sv_audio source() { return sv_audio{(int64_t)x->size(), read, this, nullptr}; }
};

struct Collect {
  std::vector<Delivery> got;
  size_t stop_at = 0;                 // 0: never stop
  StopQuestion *raise_at_first = nullptr;  // raised at the first delivery
  StopQuestion *raise_at_last = nullptr;   // raised at the delivery of the chunk with the last word
  int64_t last_word_end = 0;
  // At the first delivery, before the stop is raised: wait until the other
  // runners have taken two spans, so the span after the first is worked out
  // whatever the order the runners took them in.
  RunnerSource *hold_first = nullptr;
  bool held = false;
};

int collect(void *user, const sv_chunk_result *r) {
  Collect *c = (Collect *)user;
  Delivery d{*r, std::vector<sv_token>(r->tokens, r->tokens + r->n_tokens)};
  d.r.tokens = nullptr;
  c->got.push_back(d);
  if (c->hold_first && c->got.size() == 1) c->held = c->hold_first->wait_other_reads(2);
  if (c->raise_at_first) c->raise_at_first->raise();
  if (c->raise_at_last && r->end >= c->last_word_end) c->raise_at_last->raise();
  return c->stop_at && c->got.size() >= c->stop_at ? 1 : 0;
}

// A known-length source that notes how far it was read and raises a stop
// once a read reaches past `trigger`.
struct WatchedSource {
  const std::vector<float> *x;
  int64_t trigger = INT64_MAX;
  StopQuestion *stop = nullptr;
  std::atomic<int64_t> furthest{0};
  static int read(void *u, int64_t pos, float *dst, size_t n) {
    auto *w = (WatchedSource *)u;
    memcpy(dst, w->x->data() + pos, n * sizeof(float));
    const int64_t end = pos + (int64_t)n;
    if (end > w->furthest) w->furthest = end;
    if (w->stop && end >= w->trigger) w->stop->raise();
    return 0;
  }
  sv_audio source() { return sv_audio{(int64_t)x->size(), read, this, nullptr}; }
};

struct GrowingSource {
  const std::vector<float> *x;
  static int64_t avail(void *u, int64_t upto) {
    const auto *g = (const GrowingSource *)u;
    return std::min<int64_t>(upto, (int64_t)g->x->size());
  }
  static int read(void *u, int64_t pos, float *dst, size_t n) {
    const auto *g = (const GrowingSource *)u;
    if (pos < 0 || pos + (int64_t)n > (int64_t)g->x->size()) return -1;
    memcpy(dst, g->x->data() + pos, n * sizeof(float));
    return 0;
  }
};

// Words of the script: the word index of each token (word i is token i + 1).
std::vector<int> words_of(const std::vector<Delivery> &d) {
  std::vector<int> w;
  for (const Delivery &x : d)
    for (const sv_token &t : x.tokens) w.push_back((int)t.id - 1);
  return w;
}

std::string names(const std::vector<int> &w) {
  std::string s;
  for (int i : w) s += std::string(s.empty() ? "" : " ") + bursts::word(i);
  return s;
}

// Words with pauses of 0.3, 0.5 and 3 s in turn, of 0.3 and 0.5 s, for about
// `seconds`.
std::vector<Step> mixed(double seconds, uint32_t seed) {
  std::vector<Step> words = bursts::speech(1000, 0.3, 0, seed), v;
  const double pauses[] = {0.3, 0.5, 3.0, 0.3, 0.5};
  double t = 0;
  for (size_t i = 0; t < seconds; i++) {
    Step w = words[i];
    w.seconds = i % 3 == 1 ? 0.5 : 0.3;
    v.push_back(w);
    v.push_back({-1, pauses[i % 5]});
    t += w.seconds + pauses[i % 5];
  }
  return v;
}

// A pause, then continuous speech (words back to back) of `seconds`.
std::vector<Step> continuous(double pause, double seconds, uint32_t seed) {
  std::vector<Step> v = bursts::speech((int)std::lround(seconds / 0.3), 0.3, 0, seed);
  v.insert(v.begin(), Step{-1, pause});
  v.push_back({-1, 0.5});
  return v;
}

class Longform : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { model_ = speech_test::load(svfgen::burst_recognizer(), "bursts").release(); }
  static void TearDownTestSuite() {
    delete model_;
    model_ = nullptr;
  }
  static const sv_model *model() { return model_->model; }

  int run(const bursts::Take &take, int threads, Collect &c, const sv_transcribe_options *o = nullptr,
          bool growing = false) {
    sv_asr *asr = sv_asr_new(model(), threads);
    EXPECT_NE(asr, nullptr);
    GrowingSource g{&take.samples};
    sv_audio src = growing ? sv_audio{-1, GrowingSource::read, &g, GrowingSource::avail}
                           : sv_audio_floats(take.samples.data(), take.samples.size());
    int r = sv_asr_transcribe(asr, &src, o, collect, &c);
    error_ = sv_asr_error(asr);
    sv_asr_free(asr);
    return r;
  }

  // Every final delivery of a known-length run: in order, spans that follow
  // each other and hold every spoken word, progress counts, and the script's
  // words once each, each inside the time it was spoken.
  static void check(const char *name, const bursts::Take &take, const std::vector<Delivery> &got) {
    ASSERT_FALSE(got.empty()) << name;
    int64_t done = 0;
    for (size_t i = 0; i < got.size(); i++) {
      const sv_chunk_result &r = got[i].r;
      EXPECT_EQ(r.index, (int64_t)i) << name;
      EXPECT_EQ(r.count, (int64_t)got.size()) << name;
      EXPECT_EQ(r.provisional, 0) << name;
      done += r.end - r.start;
      EXPECT_EQ(r.done, done) << name << " chunk " << i;
      EXPECT_EQ(r.first_frame, (uint32_t)((r.start + 640) / 1280)) << name;
      if (i) EXPECT_LE(got[i - 1].r.end, r.start) << name << " chunk " << i;
      for (size_t t = 1; t < got[i].tokens.size(); t++)
        EXPECT_LE(got[i].tokens[t - 1].frame, got[i].tokens[t].frame) << name << " chunk " << i;
    }
    EXPECT_EQ(got.back().r.total, done) << name;
    // The core spans, joined where they meet, hold every spoken word (a word
    // at a cut lies in two neighbouring chunks).
    std::vector<std::pair<int64_t, int64_t>> cover;
    for (const Delivery &d : got)
      if (!cover.empty() && cover.back().second == d.r.start)
        cover.back().second = d.r.end;
      else
        cover.push_back({d.r.start, d.r.end});
    for (const auto &[a, b] : take.spoken) {
      bool inside = false;
      for (const auto &[s, e] : cover) inside |= s <= a && b <= e;
      EXPECT_TRUE(inside) << name << ": the word at " << a << ".." << b << " is in no chunk";
    }
    std::vector<int> w = words_of(got);
    EXPECT_EQ(names(w), names(take.words)) << name;
    if (w.size() != take.words.size()) return;
    size_t k = 0;
    for (const Delivery &d : got)
      for (const sv_token &t : d.tokens) {
        const int64_t at = d.r.start + 1280 * (int64_t)t.frame;
        EXPECT_GE(at, take.spoken[k].first - 2 * 1280) << name << " word " << k;
        EXPECT_LE(at, take.spoken[k].second + 2 * 1280) << name << " word " << k;
        k++;
      }
  }

  static speech_test::ModelFile *model_;
  std::string error_;
};

speech_test::ModelFile *Longform::model_ = nullptr;

}  // namespace

TEST_F(Longform, EveryWordOnceAcrossEveryBoundary) {
  struct Case {
    const char *name;
    std::vector<Step> script;
    int threads;
    size_t min_chunks;
  } cases[] = {
      {"20 s of words and pauses: one chunk", mixed(19, 1), 2, 1},
      {"100 s of words and pauses", mixed(100, 2), 2, 4},
      {"100 s on parallel runners", mixed(100, 3), 8, 4},
      // Speech longer than a chunk after a pause: the cut must keep its
      // overlap, or the word at the cut comes out twice.
      {"0.5 s pause, 40 s of speech", continuous(0.5, 40, 4), 2, 2},
      {"1 s pause, 40 s of speech", continuous(1, 40, 5), 2, 2},
      {"0.5 s pause, 70 s of speech", continuous(0.5, 70, 6), 2, 3},
      {"1 s pause, 70 s of speech", continuous(1, 70, 7), 2, 3},
  };
  for (const Case &c : cases) {
    bursts::Take take = bursts::render(c.script);
    Collect col;
    ASSERT_EQ(run(take, c.threads, col), 0) << c.name << ": " << error_;
    EXPECT_GE(col.got.size(), c.min_chunks) << c.name;
    if (std::string(c.name).find("20 s") == 0) {
      ASSERT_EQ(col.got.size(), 1u) << c.name;
      EXPECT_EQ(col.got[0].r.start, 0) << c.name;
      EXPECT_EQ(col.got[0].r.end, (int64_t)take.samples.size()) << c.name;
    }
    check(c.name, take, col.got);
  }
}

TEST_F(Longform, StopAfterTheFirstChunk) {
  bursts::Take take = bursts::render(mixed(100, 8));
  Collect col;
  col.stop_at = 1;
  EXPECT_EQ(run(take, 2, col), 1);
  EXPECT_EQ(col.got.size(), 1u);
}

// The voice-activity scan of a long recording takes seconds on its own: a
// stop raised while it runs ends the run at the scan's next step, long
// before the scan would have read the whole recording. The recognizer's next
// run is whole and gives what a run that was never stopped gives.
TEST_F(Longform, AStopDuringTheScanEndsTheRunAtTheScansNextStep) {
  bursts::Take take = bursts::render(mixed(300, 11));
  const int64_t n = (int64_t)take.samples.size();
  sv_asr *asr = sv_asr_new(model(), 2);
  ASSERT_NE(asr, nullptr);
  StopQuestion never;
  WatchedSource plain{&take.samples};
  sv_audio src = plain.source();
  Collect whole;
  ASSERT_EQ(sv_asr_transcribe_until(asr, &src, nullptr, collect, &whole, StopQuestion::ask, &never), 0)
      << sv_asr_error(asr);
  const double scan_seconds = asr->lf_scan_seconds;
  ASSERT_GE(whole.got.size(), 10u);

  // Raised once a tenth of the recording has been scanned.
  StopQuestion stop;
  WatchedSource watched{&take.samples, n / 10, &stop};
  src = watched.source();
  Collect cut;
  EXPECT_EQ(sv_asr_transcribe_until(asr, &src, nullptr, collect, &cut, StopQuestion::ask, &stop),
            SV_TRANSCRIBE_STOPPED);
  const double took = sv_os_now() - stop.raised_at;
  ASSERT_TRUE(stop.raised);
  EXPECT_STREQ(sv_asr_error(asr), "");
  EXPECT_TRUE(cut.got.empty());
  // One scan step reads 16 s here: the scan ended within a step or two of
  // the stop, and so did the run.
  EXPECT_LT(watched.furthest.load(), n / 5);
  EXPECT_LT(took, scan_seconds / 2) << "the whole scan took " << scan_seconds << " s";

  src = plain.source();
  Collect again;
  ASSERT_EQ(sv_asr_transcribe_until(asr, &src, nullptr, collect, &again, StopQuestion::ask, &never), 0)
      << sv_asr_error(asr);
  ASSERT_EQ(again.got.size(), whole.got.size());
  for (size_t i = 0; i < whole.got.size(); i++) {
    EXPECT_EQ(again.got[i].r.start, whole.got[i].r.start) << i;
    EXPECT_EQ(again.got[i].r.end, whole.got[i].r.end) << i;
    EXPECT_EQ(names(words_of({again.got[i]})), names(words_of({whole.got[i]}))) << i;
  }
  check("after a stopped run", take, again.got);
  sv_asr_free(asr);
}

// A stop raised while a chunk is worked out (here as soon as the first chunk
// is delivered, the closure going on) ends the run before the next delivery,
// on the sequential and the parallel runners, and the run is stopped, not
// failed; the next run on the same recognizer is whole. On the parallel
// runners the next chunk is already worked out when the stop is raised, so
// only the question asked before its delivery holds it back.
TEST_F(Longform, AStopBetweenDeliveriesEndsTheRunBeforeTheNextChunk) {
  bursts::Take take = bursts::render(mixed(200, 12));
  for (int threads : {2, 8}) {
    const bool parallel = threads == 8;
    sv_asr *asr = sv_asr_new(model(), threads);
    ASSERT_NE(asr, nullptr);
    RunnerSource runners{&take.samples};
    sv_audio src = runners.source();
    StopQuestion stop;
    Collect cut;
    cut.raise_at_first = &stop;
    if (parallel) cut.hold_first = &runners;
    EXPECT_EQ(sv_asr_transcribe_until(asr, &src, nullptr, collect, &cut, StopQuestion::ask, &stop),
              SV_TRANSCRIBE_STOPPED)
        << threads;
    EXPECT_STREQ(sv_asr_error(asr), "") << threads;
    EXPECT_EQ(cut.got.size(), 1u) << threads;
    if (parallel) {
      EXPECT_NE(asr->outer, nullptr) << "the run never reached the parallel runners";
      EXPECT_TRUE(cut.held) << "the other runner never took a second span";
    }
    Collect whole;
    ASSERT_EQ(sv_asr_transcribe(asr, &src, nullptr, collect, &whole), 0) << threads << ": " << sv_asr_error(asr);
    check(parallel ? "parallel, after a stop" : "sequential, after a stop", take, whole.got);
    sv_asr_free(asr);
  }
}

// A stop raised in the last chunk's delivery finds every chunk delivered:
// the run is done, on every runner and whatever the chunk count. A growing
// source's chunks delivered provisionally are still to be delivered again,
// and such a run is stopped.
TEST_F(Longform, AStopInTheLastDeliveryLeavesTheRunDone) {
  struct Case {
    const char *name;
    std::vector<Step> script;
    int threads;
    bool growing;
  } cases[] = {
      {"one chunk", mixed(19, 21), 2, false},
      {"one chunk, growing source", mixed(19, 21), 2, true},
      {"several chunks, sequential", mixed(200, 22), 2, false},
      {"several chunks, parallel", mixed(200, 22), 8, false},
      {"several chunks, growing source on parallel runners", mixed(200, 22), 8, true},
  };
  for (const Case &c : cases) {
    bursts::Take take = bursts::render(c.script);
    sv_asr *asr = sv_asr_new(model(), c.threads);
    ASSERT_NE(asr, nullptr);
    GrowingSource g{&take.samples};
    sv_audio src = c.growing ? sv_audio{-1, GrowingSource::read, &g, GrowingSource::avail}
                             : sv_audio_floats(take.samples.data(), take.samples.size());
    StopQuestion stop;
    Collect col;
    col.raise_at_last = &stop;
    col.last_word_end = take.spoken.back().second;
    const int got = sv_asr_transcribe_until(asr, &src, nullptr, collect, &col, StopQuestion::ask, &stop);
    EXPECT_TRUE(stop.raised) << c.name;
    bool again = false;
    for (const Delivery &d : col.got) again |= d.r.provisional != 0;
    EXPECT_EQ(got, again ? SV_TRANSCRIBE_STOPPED : SV_TRANSCRIBE_DONE) << c.name << ": " << sv_asr_error(asr);
    EXPECT_GE(col.got.back().r.end, col.last_word_end) << c.name << ": the last chunk holds the last word";
    if (c.threads == 8) EXPECT_NE(asr->outer, nullptr) << c.name << ": the run never reached the parallel runners";
    if (!c.growing) check(c.name, take, col.got);
    sv_asr_free(asr);
  }
}

TEST_F(Longform, EmptyChunkBetweenSpokenOnesIsRerunWithoutRepeatingAWord) {
  // Words, a hum the recognizer has no word for, words: the hum's chunk holds
  // speech but no word, so it is re-run; the re-runs find nothing.
  std::vector<Step> s = bursts::speech(84, 0.3, 0, 9), tail = bursts::speech(84, 0.3, 0, 10);
  s.push_back({-1, 3});
  s.push_back({-2, 6});
  s.push_back({-1, 3});
  if (tail[0].word == s[s.size() - 4].word) tail.erase(tail.begin());
  s.insert(s.end(), tail.begin(), tail.end());
  s.push_back({-1, 0.5});
  bursts::Take take = bursts::render(s);
  Collect col;
  ASSERT_EQ(run(take, 2, col), 0) << error_;
  int empty_retried = 0;
  for (size_t i = 1; i + 1 < col.got.size(); i++)
    if (col.got[i].tokens.empty() && col.got[i].r.retried > 0) empty_retried++;
  EXPECT_EQ(empty_retried, 1);
  check("hum between words", take, col.got);
}

TEST_F(Longform, GrowingSourceGivesProvisionalThenFinalChunks) {
  // Hums give chunks stretches of speech without words; while the source
  // grows, their re-runs wait for the end.
  std::vector<Step> s;
  std::vector<Step> w = bursts::speech(200, 0.3, 0, 11);
  for (size_t i = 0; i < w.size(); i++) {
    s.push_back(w[i]);
    if (i % 40 == 20) {
      s.push_back({-1, 0.5});
      s.push_back({-2, 2.5});
    }
    s.push_back({-1, i % 7 == 3 ? 0.5 : 0.05});
  }
  bursts::Take take = bursts::render(s);
  // 8 threads: parallel runners, whose planner scans on their own threads.
  for (int threads : {2, 8}) {
    SCOPED_TRACE(threads);
    Collect col;
    ASSERT_EQ(run(take, threads, col, nullptr, true), 0) << error_;
    std::vector<Delivery> last;
    std::vector<int> was_provisional;
    for (const Delivery &d : col.got) {
      if ((size_t)d.r.index >= last.size()) last.resize((size_t)d.r.index + 1), was_provisional.resize(last.size());
      if (d.r.provisional) {
        was_provisional[(size_t)d.r.index] = 1;
        EXPECT_EQ(d.r.count, 0);
        EXPECT_EQ(d.r.total, 0);
      }
      last[(size_t)d.r.index] = d;
    }
    int provisional = 0;
    for (size_t i = 0; i < last.size(); i++) {
      EXPECT_EQ(last[i].r.provisional, 0) << "chunk " << i << " was never delivered final";
      if (!was_provisional[i]) continue;
      provisional++;
      // Delivered again at the end, with the whole plan known.
      EXPECT_EQ(last[i].r.count, (int64_t)last.size()) << "chunk " << i;
      EXPECT_EQ(last[i].r.done, last[i].r.total) << "chunk " << i;
    }
    EXPECT_GT(provisional, 0);
    // The final deliveries come after every provisional one, and give the
    // script's words.
    EXPECT_EQ(col.got.back().r.provisional, 0);
    EXPECT_EQ(names(words_of(last)), names(take.words));
  }
}

TEST_F(Longform, RefusedOptionsAndSources) {
  bursts::Take take = bursts::render(mixed(5, 12));
  const double bad[] = {0.5, 0.999, -1, NAN, INFINITY, 1e300};
  for (double secs : bad) {
    sv_transcribe_options o = {secs, 1, 1};
    Collect col;
    EXPECT_EQ(run(take, 1, col, &o), -1) << secs;
    EXPECT_NE(error_.find("chunk_seconds"), std::string::npos) << secs << ": " << error_;
    EXPECT_TRUE(col.got.empty()) << secs;
  }
  sv_transcribe_options one = {1.0, 1, 1};
  Collect col;
  EXPECT_EQ(run(take, 1, col, &one), 0) << error_;
  check("1 s chunks", take, col.got);

  sv_asr *asr = sv_asr_new(model(), 1);
  sv_audio empty = sv_audio_floats(nullptr, 0);
  Collect none;
  EXPECT_EQ(sv_asr_transcribe(asr, &empty, nullptr, collect, &none), 0);
  sv_audio no_avail = {-1, GrowingSource::read, nullptr, nullptr};
  EXPECT_EQ(sv_asr_transcribe(asr, &no_avail, nullptr, collect, &none), -1);
  EXPECT_TRUE(none.got.empty());
  sv_asr_free(asr);
}

TEST_F(Longform, OverlapNeedsChunksOfEightSeconds) {
  sv_asr *asr = sv_asr_new(model(), 1);
  std::vector<float> x(16000);
  sv_audio src = sv_audio_floats(x.data(), x.size());
  struct Case {
    double seconds;
    uint32_t overlap;
    int64_t want;
  } cases[] = {{7, 1, 0}, {8, 1, 32000}, {30.72, 1, 32000}, {30.72, 0, 0}};
  for (const Case &c : cases) {
    sv_transcribe_options o = {c.seconds, 1, c.overlap};
    sv_steps *p = sv_steps_new(asr, &src, &o, nullptr, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->O, c.want) << c.seconds;
    EXPECT_EQ(p->L, (int64_t)(c.seconds * 16000)) << c.seconds;
    sv_steps_free(p);
  }
  sv_asr_free(asr);
}

TEST_F(Longform, GapChunksFindSpeechTheDetectorMissed) {
  // 70 s without speech but for a faint 5 s tone at 40 s: too quiet for the
  // detector, above the energy floor. The stretch is cut into pieces of at
  // most one chunk (three of 23.3 s); the piece that holds the tone becomes
  // a chunk.
  bursts::Take take = bursts::render({{-1, 70}});
  for (size_t i = 640000; i < 720000; i++) take.samples[i] += 0.01f * (float)std::sin(2 * M_PI * 500 * i / 16000.0);
  Collect col;
  ASSERT_EQ(run(take, 2, col), 0) << error_;
  ASSERT_EQ(col.got.size(), 1u);
  EXPECT_EQ(col.got[0].r.start, 373333);
  EXPECT_EQ(col.got[0].r.end, 746666);

  // Without the tone, nothing at all.
  bursts::Take quiet = bursts::render({{-1, 70}});
  Collect none;
  EXPECT_EQ(run(quiet, 2, none), 0);
  EXPECT_TRUE(none.got.empty());
}

TEST_F(Longform, PlanTakesChunkTokensWhenTheHandOutCounterIsDisabled) {
  bursts::Take take = bursts::render(mixed(100, 13));
  sv_asr *asr = sv_asr_new(model(), 1);
  sv_audio src = sv_audio_floats(take.samples.data(), take.samples.size());
  for (size_t counter : {(size_t)0, SIZE_MAX}) {
    sv_steps *p = sv_steps_new(asr, &src, nullptr, nullptr, 0);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(sv_steps_scan(p, SIZE_MAX, nullptr), 0);
    ASSERT_GE(p->n_chunks, 2u);
    p->next_hand = counter;
    sv_plan_job job = {1, 0, p->padded[1]};
    // A later chunk's tokens are kept until it is current; with the counter
    // at 0 (nothing handed out) they are refused.
    EXPECT_EQ(sv_steps_put(p, &job, nullptr, 0), counter == SIZE_MAX ? 0 : -1) << counter;
    sv_steps_free(p);
  }
  sv_asr_free(asr);
}
