// Chunk stitching and re-runs: letter comparison, the merge of a chunk with
// what the previous chunk heard past its end, and re-run candidates.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "longform/longform.h"
#include "speech_fixture.h"
#include "speech_io.h"

namespace {

// Pieces the tests spell words with; the rest of the vocabulary is filler.
const char *const kPieces[] = {
    "<unk>", "\xE2\x96\x81hel", "lo", "\xE2\x96\x81hello", "\xE2\x96\x81Hello", ",", ".",
    "\xE2\x96\x81\xC5\xB8",  // ▁Ÿ (376)
    "\xE2\x96\x81\xC3\xBF",  // ▁ÿ (255)
    "\xE2\x96\x81\xC5\xBA",  // ▁ź (378)
    "\xE2\x96\x81\xC4\x80",  // ▁Ā (256)
    "\xE2\x96\x81\xC4\x81",  // ▁ā
    "\xE2\x96\x81" "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuv",  // 48 letters
    "x", "y",
    "\xE2\x96\x81\xD0\x94",  // ▁Д
    "\xE2\x96\x81\xD0\xB4",  // ▁д
    "\xE2\x96\x81ok", "\xE2\x96\x81world",
};
enum { UNK, HEL, LO, HELLO, HELLO_CAP, COMMA, STOP, Y_DIA_CAP, Y_DIA, Z_ACUTE, A_MACRON_CAP, A_MACRON, LONG, X, Y,
       DE_CAP, DE, OK, WORLD };

svfgen::Blueprint stitch_model() {
  svfgen::Blueprint s = svfgen::tiny_recognizer(5);
  std::vector<svfgen::Piece> pieces;
  for (const char *p : kPieces) pieces.push_back({p, (uint8_t)(pieces.empty() ? 2 : 1)});
  while (pieces.size() < 40) pieces.push_back({"\xE2\x96\x81w" + std::to_string(pieces.size()), 1});
  s.vocab = svfgen::vocab_block(pieces, ".,?!");
  return s;
}

std::vector<sv_token> toks(std::initializer_list<std::pair<uint32_t, uint32_t>> id_frame) {
  std::vector<sv_token> v;
  for (auto [id, f] : id_frame) v.push_back({id, f, 1});
  return v;
}

// A plan over a model alone, for the merge and the re-run search.
struct Plan {
  sv_steps p{};
  std::vector<float> audio;
  explicit Plan(const sv_model *m) {
    p.model = m;
    p.rate = 16000;
    p.q = 1280;
    p.retry = 0;
  }
  ~Plan() {
    free(p.merged);
    free(p.words);
    free(p.cand);
    free(p.buf);
    free(p.text);
    free(p.list[0].v);
  }
  void chunk(int64_t cs, int64_t ce, int64_t pe) {
    p.cur_core = {cs, ce};
    p.cur_pad = {cs, pe};
  }
  std::vector<sv_token> merged() const { return std::vector<sv_token>(p.merged, p.merged + p.n_merged); }
};

std::vector<uint32_t> ids(const std::vector<sv_token> &t) {
  std::vector<uint32_t> v;
  for (const sv_token &x : t) v.push_back(x.id);
  return v;
}

}  // namespace

TEST(Stitch, SameWordsByTheirLetters) {
  auto mf = speech_test::load(stitch_model(), "stitch-letters");
  ASSERT_NE(mf->model, nullptr);
  std::vector<sv_token> long_x = toks({{LONG, 0}, {X, 1}}), long_y = toks({{LONG, 0}, {Y, 1}});
  struct Case {
    const char *name;
    std::vector<sv_token> a, b;
    int folded, exact;
  } cases[] = {
      {"pieces split differently", toks({{HEL, 0}, {LO, 1}}), toks({{HELLO, 0}}), 1, 1},
      {"capitals fold", toks({{HELLO_CAP, 0}}), toks({{HELLO, 0}}), 1, 0},
      {"punctuation is skipped", toks({{HELLO, 0}, {COMMA, 1}}), toks({{HELLO, 0}}), 1, 1},
      {"Y with diaeresis folds to its Latin-1 small form", toks({{Y_DIA_CAP, 0}}), toks({{Y_DIA, 0}}), 1, 0},
      {"...not to z with acute", toks({{Y_DIA_CAP, 0}}), toks({{Z_ACUTE, 0}}), 0, 0},
      {"Latin Extended-A capitals", toks({{A_MACRON_CAP, 0}}), toks({{A_MACRON, 0}}), 1, 0},
      {"Cyrillic capitals", toks({{DE_CAP, 0}}), toks({{DE, 0}}), 1, 0},
      {"the 49th letter is not compared", long_x, long_y, 1, 1},
      {"different words", toks({{HELLO, 0}}), toks({{OK, 0}}), 0, 0},
      {"no letters never match", toks({{COMMA, 0}}), toks({{COMMA, 0}}), 0, 0},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(sv_same_words(mf->model, c.a.data(), c.a.size(), c.b.data(), c.b.size(), 0), c.folded) << c.name;
    EXPECT_EQ(sv_same_words(mf->model, c.a.data(), c.a.size(), c.b.data(), c.b.size(), 1), c.exact) << c.name;
  }
}

TEST(Stitch, BoundaryWordsComeOnceInTheEarlierChunksForm) {
  auto mf = speech_test::load(stitch_model(), "stitch-merge");
  ASSERT_NE(mf->model, nullptr);
  Plan pl(mf->model);
  // Chunk A: core [0, 20 frames), transcribed to frame 45. "Hello" at 18
  // runs past the core end (the straddle word); "ok", "Hello", "world" start
  // in the extension (the tail).
  pl.chunk(0, 20 * 1280, 45 * 1280);
  std::vector<sv_token> a = {{HEL, 5, 1}, {LO, 6, 1}, {HELLO_CAP, 18, 4}, {OK, 25, 1}, {HELLO_CAP, 30, 2}, {WORLD, 35, 2}};
  ASSERT_EQ(sv_steps_merge(&pl.p, a.data(), a.size()), 0);
  EXPECT_EQ(ids(pl.merged()), (std::vector<uint32_t>{HEL, LO, HELLO_CAP}));
  EXPECT_EQ(pl.p.n_tail_words, 3u);
  EXPECT_EQ(pl.p.straddle_end, 22 * 1280);

  // Chunk B starts at frame 20 of the recording. It hears the straddle word
  // again (dropped), then "hello" in lower case at the tail's second word:
  // the tail's "ok" goes in front and its "Hello" replaces "hello".
  struct Case {
    const char *name;
    std::vector<sv_token> b;
    std::vector<uint32_t> want;
    std::vector<uint32_t> frames;
  } cases[] = {
      {"matched at the tail's second word", {{HELLO_CAP, 0, 1}, {HELLO, 10, 1}, {COMMA, 11, 0}, {WORLD, 15, 1}},
       {OK, HELLO_CAP, COMMA, WORLD}, {5, 10, 11, 15}},
      {"five frames away is no match", {{HELLO, 15, 1}, {WORLD, 20, 1}}, {HELLO, WORLD}, {15, 20}},
  };
  sv_steps saved = pl.p;
  for (const Case &c : cases) {
    // Each case starts from chunk A's stitching state.
    memcpy(pl.p.tail, saved.tail, sizeof saved.tail);
    memcpy(pl.p.tail_pos, saved.tail_pos, sizeof saved.tail_pos);
    memcpy(pl.p.tail_off, saved.tail_off, sizeof saved.tail_off);
    pl.p.n_tail_words = saved.n_tail_words;
    memcpy(pl.p.straddle, saved.straddle, sizeof saved.straddle);
    pl.p.n_straddle = saved.n_straddle;
    pl.p.straddle_end = saved.straddle_end;
    pl.chunk(20 * 1280, 60 * 1280, 60 * 1280);
    ASSERT_EQ(sv_steps_merge(&pl.p, c.b.data(), c.b.size()), 0) << c.name;
    std::vector<sv_token> m = pl.merged();
    EXPECT_EQ(ids(m), c.want) << c.name;
    std::vector<uint32_t> frames;
    for (const sv_token &t : m) frames.push_back(t.frame);
    EXPECT_EQ(frames, c.frames) << c.name;
    // Without an extension, chunk B leaves nothing to stitch to.
    EXPECT_EQ(pl.p.n_tail_words, 0u) << c.name;
    EXPECT_EQ(pl.p.n_straddle, 0u) << c.name;
  }
}

namespace {

// Speech-like noise with a quiet dip of `dip` samples at `at`.
std::vector<float> noisy(size_t n, size_t at, size_t dip) {
  std::vector<float> x = svt::noise(n, 9, 0.2);
  for (size_t i = at; i < at + dip && i < n; i++) x[i] *= 0.01f;
  return x;
}

int read_vec(void *user, int64_t pos, float *dst, size_t n) {
  const std::vector<float> *v = (const std::vector<float> *)user;
  memcpy(dst, v->data() + pos, n * sizeof(float));
  return 0;
}

}  // namespace

TEST(Stitch, QuietSplitFindsTheQuietestWindowOfTheMiddleThird) {
  std::vector<float> x = noisy(64000, 30000, 4800);
  // Windows start at 64000 / 3 = 21333 in steps of 800; the one at 30133
  // lies nearly all in the dip.
  EXPECT_EQ(sv_quiet_split(x.data(), x.size(), 16000), 30133 + 2400);
  std::vector<float> short_one(6000, 0.1f);
  EXPECT_EQ(sv_quiet_split(short_one.data(), short_one.size(), 16000), 3000);
}

TEST(Stitch, EmptyChunkRerunsStayAfterWhatWasDelivered) {
  auto mf = speech_test::load(stitch_model(), "stitch-retry");
  ASSERT_NE(mf->model, nullptr);
  struct Case {
    const char *name;
    size_t speech;         // samples of speech in the chunk
    uint32_t f0;           // first frame the previous chunk left undelivered
    size_t want;           // candidates
  } cases[] = {
      {"4 s of speech: two candidates", 64000, 0, 2},
      {"0.9 s of speech: none", 14400, 0, 0},
      // The previous chunk delivered audio up to frame 40, past the quiet
      // split: no candidate may reach back before it.
      {"split before the delivered end", 64000, 40, 2},
  };
  for (const Case &c : cases) {
    Plan pl(mf->model);
    pl.audio = noisy(64000, 30000, 4800);
    pl.p.source = sv_audio{(int64_t)pl.audio.size(), read_vec, &pl.audio, nullptr};
    pl.p.level = 1e-4;
    sv_span sp = {0, (int64_t)c.speech};
    pl.p.list[0].v = (sv_span *)malloc(sizeof(sv_span));
    pl.p.list[0].v[0] = sp;
    pl.p.list[0].n = pl.p.list[0].cap = 1;
    int n = sv_find_retries(&pl.p, sv_span{0, 64000}, nullptr, 0, c.f0, 0, INT64_MAX);
    ASSERT_EQ(n, (int)c.want) << c.name;
    for (int i = 0; i < n; i++) {
      const sv_retry_cand k = pl.p.cand[i];
      EXPECT_TRUE(k.first >= c.f0 || k.first == k.end) << c.name << " candidate " << i << " from " << k.first;
      EXPECT_LE(k.first, k.end) << c.name;
    }
    if (n == 2) {
      const uint32_t t = (uint32_t)((30133 + 2400) / 1280);
      EXPECT_EQ(pl.p.cand[0].end, t) << c.name;
      EXPECT_EQ(pl.p.cand[1].end, 50u) << c.name;  // ceil(64000 / 1280)
    }
  }
}

TEST(Stitch, RerunBudget) {
  auto mf = speech_test::load(stitch_model(), "stitch-budget");
  ASSERT_NE(mf->model, nullptr);
  Plan pl(mf->model);
  pl.chunk(0, 160000, 160000);
  pl.p.budget = 80000;
  pl.p.cand = (sv_retry_cand *)malloc(3 * sizeof(sv_retry_cand));
  pl.p.cand_cap = 3;
  pl.p.cand[0] = {0, 75};     // 96000 samples: over the budget, skipped for good
  pl.p.cand[1] = {75, 112};   // 47360 samples
  pl.p.cand[2] = {112, 125};  // 16640 samples (clipped to the core end at 160000)
  pl.p.n_cand = 3;
  sv_span s;
  ASSERT_EQ(sv_steps_next_retry(&pl.p, &s), 1);
  EXPECT_EQ(s.start, 75 * 1280);
  ASSERT_EQ(sv_steps_add_retry(&pl.p, s.start, s.end, nullptr, 0), 0);  // fruitless: charged
  EXPECT_EQ(pl.p.budget, 80000 - 47360);
  ASSERT_EQ(sv_steps_next_retry(&pl.p, &s), 1);
  EXPECT_EQ(s.end, 160000);
  sv_token found = {OK, 2, 1};
  ASSERT_EQ(sv_steps_add_retry(&pl.p, s.start, s.end, &found, 1), 0);  // fruitful: free
  EXPECT_EQ(pl.p.budget, 80000 - 47360);
  EXPECT_EQ(pl.p.merged[pl.p.n_merged - 1].frame, 114u);
  EXPECT_EQ(pl.p.retried, 2);
  EXPECT_EQ(sv_steps_next_retry(&pl.p, &s), 0);
}
