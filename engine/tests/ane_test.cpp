// The Core ML encoder's shared part, driven through a stand-in platform that
// reads a description file inside each .mlmodelc folder: opening and its
// refusals, the function and length tables, the choice of length, inputs and
// outputs, failures, the trace, and the recognizer's fallback to the CPU.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ane_platform_standin.h"
#include "recognizer/ane_core.h"
#include "recognizer/runners.h"
#include "speech_fixture.h"
#include "speech_io.h"
#include "svfgen.h"

using nlohmann::json;
using namespace speech_test;
namespace standin = ane_platform_standin;

namespace {

// 64 characters, the length of a SHA-256 hex digest. The full model names it as its source_sha256,
// and fn() gives it to each function as its "source", so the two agree unless a case changes one
// of them.
const std::string kSha = "5e" + std::string(62, 'a');

class Ane : public ::testing::Test {
 protected:
  // Built once for the whole suite. model_ names the checkpoint in its meta; bare_ names none, for
  // the refusal of a Core ML model by a file without a checkpoint. release() hands ownership to
  // the raw pointers, which are deleted in TearDownTestSuite.
  static void SetUpTestSuite() {
    svfgen::Blueprint bp = svfgen::tiny_recognizer();
    bp.meta = svfgen::meta_block({{"description", "ane test"}, {"source_sha256", kSha}});
    model_ = load(bp, "ane").release();
    bare_ = load(svfgen::tiny_recognizer(), "ane-bare").release();
  }
  static void TearDownTestSuite() {
    delete model_;
    delete bare_;
  }
  void SetUp() override {
    standin::reset();
    standin::control().model = model_->model;
    sv_ane_use_platform(&standin::platform);
    dir_ = std::string(SORVAT_TEST_TMP) + "/ane-" + std::to_string(getpid());
  }
  void TearDown() override {
    sv_ane_use_platform(nullptr);
    std::filesystem::remove_all(dir_);
    unsetenv("SV_ANE_TRACE");
  }

  const sv_model *m() const { return model_->model; }
  uint32_t M() const { return m()->n_mels; }
  uint32_t D() const { return m()->d_model; }

  // A function serving the lengths as the given part, named "f0p<part>".
  json fn(uint32_t part, std::vector<int64_t> lengths, json extra = json::object()) {
    // Part 0 takes the mel input, M wide; every later part takes x, D wide. The source is always
    // the model's checkpoint, so a mismatch must come from `extra`.
    json f = {{"name", "f0p" + std::to_string(part)}, {"lengths", lengths}, {"source", kSha}};
    if (part == 0)
      f["mel"] = M();
    else
      f["x"] = D();
    // Later keys overwrite: {{"name", "g3"}} replaces "f0p0", and {{"mel", 81}} replaces the
    // model's width.
    for (auto &[k, v] : extra.items()) f[k] = v;
    return f;
  }
  // Writes the folder with its description; returns its path.
  std::string folder(const std::string &name, json desc) {
    // The description's width defaults to the model's own, so a case only sets "d" when it wants a
    // mismatch.
    if (!desc.contains("d")) desc["d"] = D();
    std::string p = dir_ + "/" + name + ".mlmodelc";
    std::filesystem::create_directories(p);
    std::ofstream(p + "/standin.json") << desc.dump();
    return p;
  }
  std::string functions(const std::string &name, json fns) { return folder(name, {{"functions", fns}}); }

  // Returns the handle, or null. Either way *message holds the error text, which is empty on
  // success. `with` opens against another model, such as bare_.
  sv_ane *open(const std::string &path, std::string *message = nullptr, const sv_model *with = nullptr) {
    char err[1024] = "";
    sv_ane *e = sv_ane_open(path.c_str(), with ? with : m(), err, sizeof err);
    if (message) *message = err;
    return e;
  }

  static ModelFile *model_, *bare_;
  std::string dir_;
};
ModelFile *Ane::model_ = nullptr;
ModelFile *Ane::bare_ = nullptr;

// One error of a chain. The cases below show a chain rendered as "description (domain code)", each
// further entry after "; under it, ".
json err(const char *d, const char *dom, long code) {
  return {{"description", d}, {"domain", dom}, {"code", code}};
}

TEST_F(Ane, OpeningRefusesWhatIsNotThisModelsEncoder) {
  json many = json::array(), lengths = json::array();
  // Seventeen functions named g0 to g16, each with a length of its own. The case expects 17
  // functions to be refused.
  for (int i = 0; i < 17; i++) many.push_back(fn(0, {1000 + i}, {{"name", "g" + std::to_string(i)}}));
  // Seventeen distinct lengths, 1000 to 1128 in steps of 8, all in one function.
  for (int i = 0; i < 17; i++) lengths.push_back(1000 + 8 * i);
  // Two functions that both serve part 0 at 2000 frames. The second, "other", is the one named in
  // the refusal.
  json repeat = json::array({fn(0, {1000, 2000}), fn(0, {2000}, {{"name", "other"}})});
  struct Case {
    const char *what;
    json desc;
    std::string message;
  } cases[] = {
      {"unreadable", {{"open_error", {err("The file is damaged.", "NSCocoaErrorDomain", 259),
                                      err("Bad header.", "com.apple.CoreML", 3)}}},
       "the Core ML model can't be read: The file is damaged. (NSCocoaErrorDomain 259); under it, Bad header. "
       "(com.apple.CoreML 3)"},
      {"unlisted", {{"list_error", {err("No functions.", "com.apple.CoreML", 7)}}},
       "the Core ML model's functions can't be listed: No functions. (com.apple.CoreML 7)"},
      {"wrong mels", {{"functions", {fn(0, {1000}, {{"mel", 81}})}}},
       "function f0p0 of the Core ML model isn't this model's encoder"},
      {"wrong width", {{"functions", {fn(0, {1000}), fn(1, {1000}, {{"x", 33}})}}},
       "function f0p1 of the Core ML model isn't this model's encoder"},
      {"mask of rank 3", {{"functions", {fn(0, {1000}, {{"mask_rank", 3}})}}},
       "function f0p0 of the Core ML model isn't this model's encoder"},
      {"part 8", {{"functions", {fn(0, {1000}), fn(8, {1000})}}},
       "function f0p8 of the Core ML model isn't this model's encoder"},
      {"undescribed", {{"functions", {fn(0, {1000}, {{"describe_error", {err("Gone.", "com.apple.CoreML", 4)}}})}}},
       "function f0p0 of the Core ML model isn't this model's encoder: Gone. (com.apple.CoreML 4)"},
      {"another checkpoint", {{"functions", {fn(0, {1000}, {{"source", "abc"}})}}},
       "the Core ML model was made from another checkpoint than the model file's (abc; the file's " + kSha + ")"},
      {"no checkpoint named", {{"functions", {fn(0, {1000})}}}, ""},
      {"17 functions", {{"functions", many}}, "the Core ML model has more functions than sorvat takes"},
      {"17 lengths", {{"functions", {fn(0, lengths)}}}, "the Core ML model has more lengths than sorvat takes"},
      {"repeated part", {{"functions", repeat}}, "function other of the Core ML model repeats a part"},
      {"lacking part", {{"functions", {fn(0, {3000}), fn(1, {1000, 3000})}}},
       "the Core ML model's 1000 frames lack part 0"},
  };
  // fn() always sets "source", so case 8 removes it after the table is built. The message then
  // reads "none named" on the Core ML side.
  cases[8].desc["functions"][0].erase("source");
  cases[8].message = "the Core ML model was made from another checkpoint than the model file's (none named; the "
                     "file's " + kSha + ")";
  for (Case &c : cases) {
    std::string message;
    // Every case rewrites the same "refused" folder, so each case is read from its own description
    // alone.
    EXPECT_EQ(open(folder("refused", c.desc), &message), nullptr) << c.what;
    EXPECT_EQ(message, c.message) << c.what;
  }
  std::string message;
  // No folder is written at this path, so the platform's not-found error, NSCocoaErrorDomain 260,
  // comes back as the open error.
  EXPECT_EQ(open(dir_ + "/missing.mlmodelc", &message), nullptr);
  EXPECT_EQ(message, "the Core ML model can't be read: The file couldn't be opened. (NSCocoaErrorDomain 260)");
  // A model file that names no checkpoint takes no Core ML model.
  EXPECT_EQ(open(functions("any", {fn(0, {1000})}), &message, bare_->model), nullptr);
  EXPECT_EQ(message, "the Core ML model was made from another checkpoint than the model file's (" + kSha +
                         "; the file's none named)");
  // Older systems, and systems without Core ML at all.
  standin::control().available = false;
  EXPECT_EQ(open(functions("any", {fn(0, {1000})}), &message), nullptr);
  EXPECT_EQ(message, "the Neural Engine's encoder needs macOS 15 or iOS 18, or later");
  sv_ane_use_platform(nullptr);
  EXPECT_EQ(open(functions("any", {fn(0, {1000})}), &message), nullptr);
  EXPECT_EQ(message, "the Neural Engine's encoder needs macOS 15 or iOS 18, or later (this system has no Core ML)");
  // A null handle yields 0 frames, the same result as a failed encode.
  EXPECT_EQ(sv_ane_encode(nullptr, nullptr, 10, nullptr), 0u);
}

TEST_F(Ane, FunctionsBecomeLengthsWithTheirParts) {
  struct Case {
    const char *what;
    json fns;
    std::vector<uint32_t> lengths, parts;
  } cases[] = {
      {"two parts of two lengths", {fn(0, {1000, 3000}), fn(1, {3000, 1000})}, {1000, 3000}, {2, 2}},
      {"lengths of their own", {fn(0, {2000}, {{"name", "f7p0"}}), fn(0, {1000}, {{"name", "one"}})}, {1000, 2000},
       {1, 1}},
      {"default function", {fn(0, {1000, 1500}, {{"name", ""}, {"default", true}})}, {1000, 1500}, {1, 1}},
      {"fixed shape", {fn(0, {1000, 1500}, {{"enumerated", false}}), fn(1, {1000}), fn(2, {1000})}, {1000}, {3}},
      {"names that are no part", {fn(0, {800}, {{"name", "f1p"}}), fn(0, {900}, {{"name", "fxp1"}})}, {800, 900},
       {1, 1}},
  };
  for (const Case &c : cases) {
    std::string message;
    sv_ane *e = open(functions("tables", c.fns), &message);
    ASSERT_NE(e, nullptr) << c.what << ": " << message;
    // Lengths come out ascending and without repeats, whatever order the functions list them in. A
    // function with enumerated false contributes only its first length: "fixed shape" gives {1000}
    // served by 3 parts, not 1500.
    EXPECT_EQ(sv_ane_lengths(e), c.lengths) << c.what;
    for (size_t i = 0; i < c.lengths.size(); i++) EXPECT_EQ(sv_ane_parts(e, c.lengths[i]), c.parts[i]) << c.what;
    // The handle's frame limit is the largest length.
    EXPECT_EQ(sv_ane_frames(e), c.lengths.back()) << c.what;
    sv_ane_free(e);
  }
  // Opening only describes functions. Loading waits for the first warm or encode.
  EXPECT_EQ(standin::loads().load(), 0) << "opening loads no part";
  // The part is the number after "p" in a name of the form f<digits>p<digits>. A missing number
  // ("f0p") or trailing characters ("f0p1x") give 0.
  EXPECT_EQ(sv_ane_name_part("f12p3"), 3u);
  EXPECT_EQ(sv_ane_name_part("f0p"), 0u);
  EXPECT_EQ(sv_ane_name_part("f0p1x"), 0u);
}

TEST_F(Ane, LengthChoiceKeepsTheLastUsedWithin1536Frames) {
  struct Case {
    std::vector<uint32_t> lengths;
    int last;
    uint32_t frames;
    int want;
  } cases[] = {
      {{1000, 2000}, 2, 900, 1},  {{1000, 3000}, 2, 900, 0},   {{1000, 3000}, 0, 900, 0},
      {{1000, 3000}, 1, 1200, 1}, {{1000, 3000}, 0, 3100, -1}, {{1000, 3000}, 2, 0, -1},
      {{1000, 2535}, 2, 1000, 1}, {{1000, 2536}, 2, 1000, 0},  {{1000, 2000, 4000}, 3, 1500, 1},
  };
  // `last` counts from 1, with 0 for none, and the result is a 0-based index or -1. The last-used
  // length is kept while it fits and is less than 1536 frames longer than needed; otherwise the
  // smallest fitting length is chosen. Example: last 2000 for 900 frames leaves 1100 spare, so
  // index 1 is kept; last 3000 leaves 2100, so 1000 is chosen; 2535 − 1000 = 1535 keeps, while
  // 2536 does not.
  for (const Case &c : cases)
    EXPECT_EQ(sv_ane_pick_length(c.lengths, c.last, c.frames), c.want) << c.frames << " frames, last " << c.last;

  sv_ane *e = open(functions("choice", {fn(0, {1000, 2000})}));
  ASSERT_NE(e, nullptr);
  std::vector<float> mel((size_t)2000 * M(), 0.25f), out((size_t)250 * D());
  // T is frames / 8 rounded up: 1800 gives 225 and 900 gives 113.
  EXPECT_EQ(sv_ane_encode(e, mel.data(), 1800, out.data()), 225u);
  EXPECT_EQ(sv_ane_encode(e, mel.data(), 900, out.data()), 113u);
  // The 2000 length loaded for 1800 frames has 1100 frames spare at 900, which is under 1536, so
  // it stays in use.
  EXPECT_EQ(sv_ane_last_length(e), 2000u) << "900 frames stay with the loaded 2000";
  // Too many frames (2001 > 2000) or none return 0 before any prediction, so the load count below
  // stays at 1.
  EXPECT_EQ(sv_ane_encode(e, mel.data(), 2001, out.data()), 0u);
  EXPECT_EQ(sv_ane_encode(e, mel.data(), 0, out.data()), 0u);
  EXPECT_EQ(standin::loads().load(), 1) << "parts load once, at first use";
  sv_ane_free(e);
}

// The stand-in's formula of part 0 plus one per further part.
float formula(const std::vector<float> &mel, uint32_t M, uint32_t frames, uint32_t c, uint32_t t, uint32_t parts) {
  // Channel c starts at 0.001·(c + 1). While frame 8t lies inside the recording, that frame's mel
  // at channel c mod M is added, rounded through half precision. Each part after the first adds 1:
  // with 3 parts, channel 0 past the end is 2.001.
  float v = 0.001f * (float)(c + 1);
  if (8 * t < frames) v += sv_f16_to(sv_f16_from(mel[(size_t)8 * t * M + c % M]));
  for (uint32_t p = 1; p < parts; p++) v += 1.0f;
  return v;
}

TEST_F(Ane, EncodeFillsInputsRunsThePartsAndCopiesTheOutputByItsStrides) {
  struct Case {
    const char *what;
    json fns;
    uint32_t parts, frames, T;
  } cases[] = {
      {"half output", {fn(0, {1024})}, 1, 1000, 125},
      {"single output", {fn(0, {1024}, {{"half", false}})}, 1, 1001, 126},
      {"three parts with positions",
       {fn(0, {512, 1024}), fn(1, {512, 1024}, {{"pe", true}}), fn(2, {512, 1024}, {{"half", false}})}, 3, 1017, 128},
  };
  for (const Case &c : cases) {
    sv_ane *e = open(functions("encode", c.fns));
    ASSERT_NE(e, nullptr) << c.what;
    // The output is filled with −7 first, so any entry the encode fails to write shows up in the
    // comparison.
    std::vector<float> mel((size_t)c.frames * M()), out((size_t)c.T * D(), -7.0f);
    for (size_t i = 0; i < mel.size(); i++) mel[i] = std::sin(0.37 * (double)i) * 3;
    // T is frames / 8 rounded up: 1000 gives 125, 1001 gives 126 and 1017 gives 128. The 1017
    // frames need the 1024 length, so all three parts run.
    ASSERT_EQ(sv_ane_encode_in(e, 2, mel.data(), c.frames, out.data()), c.T) << c.what;
    // Only the last part's output precision decides whether the expected values are rounded to
    // half.
    const bool half = c.fns.back().value("half", true);
    for (uint32_t t = 0; t < c.T; t++)
      for (uint32_t ch = 0; ch < D(); ch++) {
        float want = formula(mel, M(), c.frames, ch, t, c.parts);
        if (half) want = sv_f16_to(sv_f16_from(want));
        ASSERT_EQ(out[(size_t)t * D() + ch], want) << c.what << ": frame " << t << ", channel " << ch;
      }
    sv_ane_free(e);
  }
  // A missing output, or one that is not this model's width.
  struct Bad {
    json fns;
    const char *why;
  } bad[] = {{{fn(0, {1024}, {{"no_enc", true}})}, "no enc"},
             {{fn(0, {1024}), fn(1, {1024})}, "no x"},
             {{fn(0, {1024}, {{"enc_d", 31}})}, "narrow enc"}};
  // In the "no x" case part 0 lacks its x output. The flag is set after construction, so part 1
  // has no input to run on.
  bad[1].fns[0]["no_x"] = true;
  for (Bad &b : bad) {
    sv_ane *e = open(functions("bad", b.fns));
    ASSERT_NE(e, nullptr) << b.why;
    std::vector<float> mel((size_t)1000 * M()), out((size_t)125 * D());
    EXPECT_EQ(sv_ane_encode(e, mel.data(), 1000, out.data()), 0u) << b.why;
    char message[512];
    EXPECT_EQ(sv_ane_warm(e, message, sizeof message), -1) << b.why;
    // Only a wrong output width has its own message. A missing output reads as a failed
    // prediction.
    EXPECT_STREQ(message, b.fns[0].contains("enc_d") ? "the Core ML model's output isn't this model's encoder's"
                                                      : "the Core ML model's prediction failed")
        << b.why;
    sv_ane_free(e);
  }
}

TEST_F(Ane, PositionalArraysAndHalfPrecision) {
  // For frequency k, rows 2k and 2k+1 of pe hold sin and cos minus their mean over the L8 frames.
  // tc holds −cos and cos, and ts holds sin twice. Each row is L8 halves long.
  const float freq[2] = {1.0f, 0.25f};
  const uint32_t d = 4, L8 = 5;
  std::vector<uint16_t> pe(d * L8), tc(d * L8), ts(d * L8);
  sv_ane_positions(freq, d, L8, pe.data(), tc.data(), ts.data());
  for (uint32_t k = 0; k < 2; k++) {
    double ms = 0, mc = 0;
    for (uint32_t t = 0; t < L8; t++) ms += std::sin(freq[k] * t) / L8, mc += std::cos(freq[k] * t) / L8;
    for (uint32_t t = 0; t < L8; t++) {
      const double s = std::sin((double)freq[k] * t), c = std::cos((double)freq[k] * t);
      EXPECT_EQ(pe[2 * k * L8 + t], sv_f16_from((float)(s - ms)));
      EXPECT_EQ(pe[(2 * k + 1) * L8 + t], sv_f16_from((float)(c - mc)));
      EXPECT_EQ(tc[2 * k * L8 + t], sv_f16_from((float)-c));
      EXPECT_EQ(tc[(2 * k + 1) * L8 + t], sv_f16_from((float)c));
      EXPECT_EQ(ts[2 * k * L8 + t], sv_f16_from((float)s));
      EXPECT_EQ(ts[(2 * k + 1) * L8 + t], sv_f16_from((float)s));
    }
  }
  struct Half {
    float f;
    uint16_t h;
    bool exact;  // the half reads back as f
  } halves[] = {{0.0f, 0x0000, true},          {-0.0f, 0x8000, true},           {1.0f, 0x3c00, true},
                {-2.0f, 0xc000, true},         {0.1f, 0x2e66, false},           {65504.0f, 0x7bff, true},
                {65520.0f, 0x7c00, false},     {1e9f, 0x7c00, false},           {INFINITY, 0x7c00, true},
                {5.9604645e-8f, 0x0001, true}, {2.9e-8f, 0x0000, false},        {3.0e-8f, 0x0001, false},
                {6.0975552e-5f, 0x03ff, true}, {1.00048828125f, 0x3c00, false}, {1.00146484375f, 0x3c02, false}};
  // Rounding is to nearest, ties to even. 1.00048828125 is exactly half a step above 1 and stays
  // 0x3c00, while 1.00146484375 is one and a half steps and goes to 0x3c02. 65520 overflows to
  // infinity. 2.9e-8 lies under half the smallest subnormal and gives 0, while 3.0e-8 lies over it
  // and gives 0x0001.
  for (const Half &h : halves) {
    EXPECT_EQ(sv_f16_from(h.f), h.h) << h.f;
    if (h.exact) {
      EXPECT_EQ(sv_f16_to(h.h), h.f) << h.f;
    }
  }
  EXPECT_TRUE(std::isnan(sv_f16_to(sv_f16_from(NAN))));
  // Every finite non-negative half survives the trip through float and back unchanged.
  for (uint32_t h = 0; h < 0x7c00; h++) ASSERT_EQ(sv_f16_from(sv_f16_to((uint16_t)h)), h) << "half " << h;
}

TEST_F(Ane, FailuresOfLoadingAndPredictionReturnNothingAndWarmTellsWhy) {
  // Part 1 fails to load. Warm reports the load error by its function name, and encode returns 0
  // so the caller can fall back.
  json fns = {fn(0, {1000, 2000}), fn(1, {1000, 2000}, {{"load_error", {err("No compiler.", "com.apple.CoreML", 9)}}})};
  sv_ane *e = open(functions("unloadable", fns));
  ASSERT_NE(e, nullptr);
  char message[512];
  EXPECT_EQ(sv_ane_warm(e, message, sizeof message), -1);
  EXPECT_STREQ(message, "function f0p1 of the Core ML model can't be loaded: No compiler. (com.apple.CoreML 9)");
  std::vector<float> mel((size_t)2000 * M()), out((size_t)250 * D());
  EXPECT_EQ(sv_ane_encode(e, mel.data(), 1000, out.data()), 0u);
  sv_ane_free(e);

  e = open(functions("failing", {fn(0, {1000, 2000})}));
  ASSERT_NE(e, nullptr);
  // Indices count predictions from 0 since the reset. Warm predicts once per length in ascending
  // order, so index 1 is the 2000-frame one.
  standin::control().fail_predictions = {1};
  EXPECT_EQ(sv_ane_warm(e, message, sizeof message), -1) << "the second length fails";
  EXPECT_STREQ(message,
               "the Core ML model's prediction failed: The prediction could not be run. (com.apple.CoreML 1); under "
               "it, The Neural Engine is busy. (com.apple.ane 5)");
  EXPECT_EQ(standin::predictions().load(), 2) << "lengths are warmed in ascending order";
  // The retry issues predictions 2 and 3, both of which succeed.
  EXPECT_EQ(sv_ane_warm(e, message, sizeof message), 0);
  // Prediction 4 is the first encode, giving 700 / 8 rounded up = 88 frames. Prediction 5, the
  // second encode, fails and returns 0.
  standin::control().fail_predictions = {5};
  EXPECT_EQ(sv_ane_encode(e, mel.data(), 700, out.data()), 88u);
  EXPECT_EQ(sv_ane_encode(e, mel.data(), 700, out.data()), 0u);
  sv_ane_free(e);
}

// Nothing thrown inside (a platform call or a message that runs out of
// memory) leaves the encoder's calls: open fails with "out of memory", warm
// says so, and an encode returns 0 so the CPU takes over; the handle keeps
// working afterwards.
TEST_F(Ane, NothingThrownLeavesItsCalls) {
  const std::string path = functions("throwing", {fn(0, {1000, 2000})});
  // A throw while functions are described makes open fail with "out of memory".
  standin::control().throw_describing = true;
  std::string message;
  EXPECT_EQ(open(path, &message), nullptr);
  EXPECT_EQ(message, "out of memory");
  standin::control().throw_describing = false;

  sv_ane *e = open(path, &message);
  ASSERT_NE(e, nullptr) << message;
  std::vector<float> mel((size_t)2000 * M(), 0.25f), out((size_t)250 * D());
  // Predictions 0 and 1 throw: each encode returns 0. The 1500-frame call goes through slot 2
  // instead of slot 4.
  standin::control().throw_predictions = {0, 1};
  EXPECT_EQ(sv_ane_encode(e, mel.data(), 1000, out.data()), 0u);
  EXPECT_EQ(sv_ane_encode_in(e, 2, mel.data(), 1500, out.data()), 0u);
  char why[256] = "";
  // Warm's next prediction is index 2; its throw is reported as "out of memory", and the following
  // encode succeeds.
  standin::control().throw_predictions = {2};
  EXPECT_EQ(sv_ane_warm(e, why, sizeof why), -1);
  EXPECT_STREQ(why, "out of memory");
  EXPECT_EQ(sv_ane_encode(e, mel.data(), 1000, out.data()), 125u);
  sv_ane_free(e);

  // A later part throwing: the earlier part's output is let go.
  e = open(functions("throwing-later", {fn(0, {1000}), fn(1, {1000})}), &message);
  ASSERT_NE(e, nullptr) << message;
  // reset() zeroes the prediction count and clears the model, so the model is set again. Index 1
  // is then part 1 of the first encode, after part 0 has already predicted.
  standin::reset();
  standin::control().model = m();
  standin::control().throw_predictions = {1};
  EXPECT_EQ(sv_ane_encode(e, mel.data(), 1000, out.data()), 0u);
  EXPECT_EQ(sv_ane_encode(e, mel.data(), 1000, out.data()), 125u);
  sv_ane_free(e);
}

TEST_F(Ane, TraceLinesGoToStandardErrorWhenAsked) {
  // With trace off, opening and freeing print nothing. With SV_ANE_TRACE set, even to an empty
  // value, each step prints one line, including the open that fails.
  std::string path = functions("traced", {fn(0, {1000}, {{"name", "f0p0"}})});
  testing::internal::CaptureStderr();
  sv_ane_free(open(path));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "quiet without SV_ANE_TRACE";
  setenv("SV_ANE_TRACE", "", 1);
  testing::internal::CaptureStderr();
  sv_ane *e = open(path);
  ASSERT_NE(e, nullptr);
  std::vector<float> mel((size_t)1000 * M()), out((size_t)125 * D());
  EXPECT_EQ(sv_ane_encode(e, mel.data(), 999, out.data()), 125u);
  sv_ane_free(e);
  std::string message;
  EXPECT_EQ(open(dir_ + "/none.mlmodelc", &message), nullptr);
  std::string trace = testing::internal::GetCapturedStderr();
  std::vector<std::string> lines, want = {
      "opening " + path, "asset made", "functions: 1", "described f0p0", "loading f0p0", "loaded f0p0: ok",
      "predicting part 0 of 1000 frames, 999 of them the recording's", "predicted: ok",
      "opening " + dir_ + "/none.mlmodelc", "asset The file couldn't be opened.", "error: " + message};
  // Each line is "ane", the seconds to two decimals, "s:", and the text. Only the text is
  // compared.
  std::regex line("ane +[0-9]+\\.[0-9]{2} s: (.*)");
  std::istringstream in(trace);
  for (std::string l; std::getline(in, l);) {
    std::smatch mt;
    ASSERT_TRUE(std::regex_match(l, mt, line)) << l;
    lines.push_back(mt[1]);
  }
  EXPECT_EQ(lines, want);
  // This goes to the real standard error, after the capture has ended. The call has no result to
  // check.
  sv_ane_trace("%s", std::string(600, 'x').c_str());  // cut at 511 bytes
}

TEST_F(Ane, TheRecognizerEncodesThroughItAndFallsBackToTheCpu) {
  // The CPU's own encoding of a span, to compare with.
  std::vector<float> audio = svt::chirp(16000 * 3, 90, 6000, 0.4);
  sv_audio src = sv_audio_floats(audio.data(), audio.size());
  std::vector<sv_span> spans = {{0, 16000}, {16000, 40000}, {40000, 48000}};
  auto tokens_of = [&](sv_asr *a) {
    std::vector<std::vector<sv_token>> got;
    struct C {
      std::vector<std::vector<sv_token>> *got;
      static int fn(void *u, size_t, const sv_token *t, size_t n, float *) {
        ((C *)u)->got->emplace_back(t, t + n);
        return 0;
      }
    } c{&got};
    // The callback stores each chunk's tokens in order, so results compare chunk by chunk.
    EXPECT_EQ(sv_run_chunks_with(a, &src, spans.data(), spans.size(), C::fn, &c), 0);
    return got;
  };
  sv_asr *cpu = sv_asr_new(m(), 2);
  auto want = tokens_of(cpu);
  sv_asr_free(cpu);

  std::string path = functions("cpu", {fn(0, {256, 1024}, {{"enc", "cpu"}, {"half", false}})});
  sv_asr *a = sv_asr_new(m(), 2);
  char message[512] = "";
  ASSERT_EQ(sv_asr_use_ane(a, path.c_str(), message, sizeof message), 0) << message;
  ASSERT_EQ(sv_asr_ane_warm(a, message, sizeof message), 0) << message;
  const int warmed = standin::predictions().load();
  // Warming makes one prediction per length, 256 and 1024.
  EXPECT_EQ(warmed, 2);
  // Every prediction fails: each span is encoded again on the CPU.
  standin::control().fail_predictions = {2, 3, 4, 5, 6, 7};
  EXPECT_EQ(tokens_of(a), want);
  standin::control().fail_predictions.clear();
  auto through = tokens_of(a);
  EXPECT_EQ(through.size(), want.size());
  // With the failures cleared, more than one further prediction shows the spans went through the
  // Core ML path. For this path the test compares only the number of chunks.
  EXPECT_GT(standin::predictions().load(), warmed + 1);

  // Without Core ML the encoder cannot be attached; the recognizer keeps
  // encoding on the CPU.
  sv_ane_use_platform(nullptr);
  sv_asr *b = sv_asr_new(m(), 2);
  EXPECT_EQ(sv_asr_use_ane(b, path.c_str(), message, sizeof message), -1);
  EXPECT_STREQ(message, "the Neural Engine's encoder needs macOS 15 or iOS 18, or later (this system has no Core ML)");
  // A recognizer whose attach failed has no Core ML model to warm, and it still encodes on the CPU
  // with the same tokens.
  EXPECT_EQ(sv_asr_ane_warm(b, message, sizeof message), -1);
  EXPECT_STREQ(message, "no Core ML model given");
  EXPECT_EQ(tokens_of(b), want);
  sv_asr_free(b);
  sv_asr_free(a);
}

}  // namespace

// Tokens compare byte for byte, so EXPECT_EQ on token vectors needs every field to match exactly.
bool operator==(const sv_token &x, const sv_token &y) { return std::memcmp(&x, &y, sizeof x) == 0; }
