// Model loading: every checker and binder message from one damaged file each,
// the bound record of each model kind, and the edges the binder must accept.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "kernels/kernels.h"
#include "core/model.h"
#include "sorvat.h"
#include "svfgen.h"

namespace {

// Exercises the model loader end to end. Each test builds a model file in memory with svfgen,
// writes it under a temporary name, loads it with sv_model_load and deletes the file right after
// the call. Tests then either read the bound sv_model fields directly or compare the error text
// with an expected message. The bound-field tests check derived tables, such as the padded window,
// bit-reversal orders, mel band runs and the q8 panel layout, against the source tensors. The
// process id in the name keeps concurrent test processes from sharing a file, and the tag shows
// which test wrote it.
std::string tmp_path(const std::string &name) {
  return std::string(SORVAT_TEST_TMP) + "/" + name + "-" + std::to_string(getpid()) + ".svf";
}

// Result of one load. A null model means failure, and err then holds the message exactly as the
// loader wrote it, path prefix included.
struct Loaded {
  sv_model *model = nullptr;
  std::string err;
};

// A write failure is reported in err with the model left null, so callers see it as a failed load
// with its own message.
Loaded load_bytes(const std::vector<uint8_t> &bytes, const std::string &path) {
  Loaded r;
  std::string why = svfgen::write_bytes(bytes, path);
  if (!why.empty()) {
    r.err = "cannot write " + path + ": " + why;
    return r;
  }
  // The buffer starts empty, so err reads as empty when the loader writes nothing. 600 bytes
  // leaves room for a long temporary path plus the message.
  char err[600] = "";
  r.model = sv_model_load(path.c_str(), err, sizeof err);
  r.err = err;
  // The file is removed whether or not the load succeeded. Models returned from here are used
  // after the file is gone.
  unlink(path.c_str());
  return r;
}

// Frees the model when a test's scope ends, including when an ASSERT failure returns from the test
// early.
struct ModelPtr {
  sv_model *m;
  ~ModelPtr() { sv_model_free(m); }
};

// Loads a Blueprint; fails the test with the loader's message when it does not load.
sv_model *load_blueprint(const svfgen::Blueprint &s, const char *tag) {
  // A failure is recorded but null is still returned, so callers must ASSERT on the result before
  // using it.
  Loaded r = load_bytes(svfgen::build(s), tmp_path(tag));
  EXPECT_NE(r.model, nullptr) << tag << ": " << r.err;
  return r.model;
}

// Returns "loaded" when the file binds. Otherwise it returns the message with the leading "path: "
// removed, so expected texts do not depend on the temporary path.
std::string load_error(const svfgen::Blueprint &s, const char *tag) {
  std::string path = tmp_path(tag);
  Loaded r = load_bytes(svfgen::build(s), path);
  sv_model_free(r.model);
  if (r.model) return "loaded";
  // rfind at position 0 looks for the prefix only at the start. A message without the prefix is
  // returned whole.
  return r.err.rfind(path + ": ", 0) == 0 ? r.err.substr(path.size() + 2) : r.err;
}

TEST(Loader, EveryDamagedFileFailsWithItsMessage) {
  // At least 91 damaged files must come from the generator, so a shortened or empty list cannot
  // pass by looping over nothing.
  ASSERT_GT(svfgen::damaged_files().size(), 90u);
  for (const svfgen::Damaged &d : svfgen::damaged_files()) {
    std::string path = tmp_path("damaged-" + d.name);
    Loaded r = load_bytes(d.bytes(), path);
    EXPECT_EQ(r.model, nullptr) << d.name << " loaded";
    sv_model_free(r.model);
    // Every message must be exactly the path, a colon and a space, and the generator's text, with
    // nothing appended.
    EXPECT_EQ(r.err, path + ": " + d.message) << d.name;
  }
}

TEST(Loader, MissingPathAndFile) {
  char err[256];
  EXPECT_EQ(sv_model_load(nullptr, err, sizeof err), nullptr);
  // A null path fails with a message that carries no path prefix.
  EXPECT_STREQ(err, "no model path");
  EXPECT_EQ(sv_model_load("/nonexistent", err, sizeof err), nullptr);
  // A missing file gives the path followed by the system's error text for the failed open.
  EXPECT_STREQ(err, "/nonexistent: No such file or directory");
  EXPECT_EQ(sv_model_load("/nonexistent", nullptr, 0), nullptr);  // no buffer: no message
}

TEST(Loader, BindsTheTinyRecognizer) {
  svfgen::Blueprint blueprint = svfgen::tiny_recognizer(7);
  ModelPtr p{load_blueprint(blueprint, "tiny")};
  const sv_model *m = p.m;
  ASSERT_NE(m, nullptr);
  EXPECT_STREQ(sv_model_name(m), "svfgen-tiny");
  EXPECT_STREQ(sv_model_architecture(m), "parakeet-tdt");
  EXPECT_EQ(sv_model_rate(m), 16000u);
  EXPECT_DOUBLE_EQ(sv_model_frame_seconds(m), 0.08);
  EXPECT_EQ(sv_model_has_encoder(m), 1);

  EXPECT_EQ(m->diarizer, 0u);
  EXPECT_EQ(m->n_fft, 512u);
  EXPECT_EQ(m->d_model, 64u);
  EXPECT_EQ(m->n_durations, 5u);
  // The duration choices bind as the values 0 to 4, in order.
  for (uint32_t i = 0; i < 5; i++) EXPECT_EQ(m->dur[i], i);
  EXPECT_FLOAT_EQ(m->preemph, 0.97f);
  EXPECT_EQ(m->blank, 40u);
  EXPECT_EQ(m->j0, 46u);
  EXPECT_EQ(m->j, 48u);
  EXPECT_EQ(m->joint_out_w.rows, 48u);

  // The window of 400 points sits at 56 in the 512-point padded window.
  const float *w = blueprint.tensor("mel.window")->f32.data();
  // (512 − 400) / 2 = 56, so indices 56 to 455 hold the 400 window values and every other index
  // must be exactly zero.
  for (uint32_t i = 0; i < 512; i++) {
    float want = i >= 56 && i < 456 ? w[i - 56] : 0.0f;
    ASSERT_EQ(m->mel_window_padded[i], want) << i;
  }
  EXPECT_EQ(m->mel_plan.window, m->mel_window_padded);
  EXPECT_EQ(m->mel_plan.n_fft, 512u);
  // Bit reversal over 8 bits for the 256-point half-size transform.
  EXPECT_EQ(m->mel_rev[1], 128u);
  EXPECT_EQ(m->mel_rev[6], 96u);
  // The VAD plan has 256 points, so its half-size order uses 7 bits: 1 becomes 64, and 127, all
  // ones, stays 127.
  EXPECT_EQ(m->vad_rev[1], 64u);
  EXPECT_EQ(m->vad_rev[127], 127u);
  EXPECT_EQ(m->vad_plan.n_fft, 256u);
  EXPECT_EQ(m->vad_plan.rev, m->vad_rev);

  // Every band's run covers exactly its non-zero weights.
  const std::vector<float> &fb = blueprint.tensor("mel.fb")->f32;
  // Each mel band is a row of 257 weights, one per bin of the 512-point transform (512 / 2 + 1).
  for (uint32_t b = 0; b < m->n_mels; b++) {
    uint32_t first = m->mel_first[b], len = m->mel_len[b];
    ASSERT_GT(len, 0u) << b;
    for (uint32_t k = 0; k < 257; k++) {
      bool inside = k >= first && k < first + len;
      if (!inside) {
        ASSERT_EQ(fb[b * 257 + k], 0.0f) << b << "," << k;
      }
    }
    // Both ends of the run are non-zero, so the run is the tightest span, not just any span that
    // contains the weights.
    EXPECT_NE(fb[b * 257 + first], 0.0f);
    EXPECT_NE(fb[b * 257 + first + len - 1], 0.0f);
  }

  // Tensors point into the mapping, in place.
  ASSERT_NE(m->layers, nullptr);
  const uint8_t *lo = m->map, *hi = m->map + m->map_len;
  // Compares addresses against the mapped bytes [map, map + map_len), which shows that these
  // weights are bound in place rather than copied.
  auto inside = [&](const void *p) { return p >= (const void *)lo && p < (const void *)hi; };
  EXPECT_TRUE(inside(m->layers[1].att_pos.data));
  EXPECT_TRUE(inside(m->layers[1].out_norm_b));
  EXPECT_EQ(m->layers[1].conv_pw1.rows, 128u);
  // The subsampling output weights must start on a 64-byte boundary.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(m->sub_out_w.data) % 64, 0u);
  EXPECT_EQ(m->sub_out_w.cols, 128u);
  ASSERT_NE(m->pred, nullptr);
  EXPECT_EQ(m->pred[0].wx.rows, 128u);
  EXPECT_TRUE(inside(m->vad_head_b));

  // The q8 panel order: row j, column k at (j/16)*16*cols + (k/4)*64 + (j%16)*4 + k%4.
  const svfgen::Tensor *q = blueprint.tensor("l1.att.q");
  // Rows are grouped by 16 and columns by 4. For example, row 17, column 33 lands at 1·16·64 +
  // 8·64 + 1·4 + 1 = 1541. The sampled rows and columns cross both group edges.
  for (uint32_t j : {0u, 5u, 17u, 63u})
    for (uint32_t k : {0u, 3u, 4u, 33u, 63u})
      ASSERT_EQ(m->layers[1].att_q.data[(j / 16) * 16 * 64 + (k / 4) * 64 + (j % 16) * 4 + k % 4],
                q->q8[j * 64 + k])
          << j << "," << k;
  // Scale 3 equals source element 3, so the scales keep source order and are not moved with the
  // panels.
  EXPECT_EQ(m->layers[1].att_q.scales[3], blueprint.tensor("l1.att.q.scale")->f32[3]);

  // The vocabulary in place.
  EXPECT_EQ(m->n_pieces, 40u);
  auto piece = [&](uint32_t k) {
    // Piece k spans piece_offsets[k] up to piece_offsets[k + 1] in one shared text buffer, so
    // reading the last piece, 39, needs offsets[40].
    return std::string(m->piece_text + m->piece_offsets[k], m->piece_offsets[k + 1] - m->piece_offsets[k]);
  };
  EXPECT_EQ(piece(0), "<unk>");
  EXPECT_EQ(m->piece_types[0], 2u);
  EXPECT_EQ(piece(2), "\xE2\x96\x81the");
  EXPECT_EQ(std::string(m->punct, m->punct_len), ".,?!;:\xE2\x80\xA6");

  EXPECT_STREQ(sv_model_meta(m, "language"), "en");
  EXPECT_STREQ(sv_model_meta(m, "seed"), "7");
  // An absent key gives null, not an empty string.
  EXPECT_EQ(sv_model_meta(m, "missing"), nullptr);
  const char *k, *v;
  ASSERT_EQ(sv_model_meta_at(m, 0, &k, &v), 1);
  EXPECT_STREQ(k, "description");
  // Entries are indexed from 0 in file order, and index 3 is past the last entry.
  EXPECT_EQ(sv_model_meta_at(m, 3, &k, &v), 0);
}

TEST(Loader, CoreMlEditionHasNoCpuEncoder) {
  ModelPtr p{load_blueprint(svfgen::tiny_recognizer_coreml(1), "coreml")};
  ASSERT_NE(p.m, nullptr);
  // The Core ML edition binds no CPU encoder layers or subsampling weights, yet pos.freq and the
  // VAD weights are still bound.
  EXPECT_EQ(sv_model_has_encoder(p.m), 0);
  EXPECT_EQ(p.m->encoder_coreml, 1u);
  EXPECT_EQ(p.m->layers, nullptr);
  EXPECT_EQ(p.m->sub_out_w.data, nullptr);
  EXPECT_NE(p.m->pos_freq, nullptr);
  EXPECT_NE(p.m->vad_lstm_wx, nullptr);
  // The source digest is stored as 64 characters, the length of a SHA-256 value written in hex.
  EXPECT_EQ(std::strlen(sv_model_meta(p.m, "source_sha256")), 64u);
}

TEST(Loader, BindsTheTinyDiarizer) {
  ModelPtr p{load_blueprint(svfgen::tiny_diarizer(1), "diarizer")};
  const sv_model *m = p.m;
  ASSERT_NE(m, nullptr);
  EXPECT_STREQ(sv_model_architecture(m), "sortformer");
  EXPECT_EQ(sv_model_has_encoder(m), 1);
  EXPECT_DOUBLE_EQ(sv_model_frame_seconds(m), 0.08);
  EXPECT_EQ(m->diarizer, 1u);
  EXPECT_EQ(m->n_spk, 4u);
  EXPECT_EQ(m->n_spk_padded, 16u);
  EXPECT_EQ(m->head_out.rows, 16u);  // four speakers bind as 16 rows
  EXPECT_EQ(m->stack_w.cols, 128u);
  EXPECT_EQ(m->up.cols, 96u);
  ASSERT_NE(m->diar_layers, nullptr);
  EXPECT_NE(m->diar_layers[1].ff_down_b, nullptr);
  EXPECT_EQ(m->rope_freq[0], 1.0f);  // theta^0 is exactly 1
  EXPECT_EQ(m->vad_stft_window, nullptr);  // a diarizer cannot serve the VAD
  EXPECT_EQ(m->n_pieces, 0u);
}

TEST(Loader, FrameSecondsOfADiarizerDividesTheStackFirst) {
  svfgen::Blueprint good = svfgen::tiny_diarizer(1);
  // "up" grows to (2p) x 3p and "up.b" to 2 x p with upsample 2.
  for (svfgen::Tensor &t : good.tensors) {
    // Only the row counts double. Each changed tensor is then resized to rows × cols, with q8
    // filled with 1 and floats with 0.01, so its data length matches its new shape.
    if (t.name == "up" || t.name == "up.scale" || t.name == "up.b") t.rows *= 2;
    if (t.name == "up") t.q8.resize((size_t)t.rows * t.cols, 1);
    if (t.name == "up.scale" || t.name == "up.b") t.f32.resize((size_t)t.rows * t.cols, 0.01f);
  }
  good.set_uint("upsample", 2);
  ModelPtr p{load_blueprint(good, "upsample2")};
  ASSERT_NE(p.m, nullptr);
  // Frame time is 0.08 seconds at upsample 1 and halves to 0.04 at upsample 2.
  EXPECT_DOUBLE_EQ(sv_model_frame_seconds(p.m), 0.04);
}

TEST(Loader, AcceptsTheEdgesOfItsChecks) {
  struct Case {
    const char *what;
    std::function<void(svfgen::Blueprint &)> edit;
  } recognizer_cases[] = {
      {"twiddle off by 1e-7", [](svfgen::Blueprint &s) { s.tensor("mel.fft.cos")->f32[5] += 1e-7f; }},
      {"VAD twiddle off by 1e-7", [](svfgen::Blueprint &s) { s.tensor("vad.fft.sin")->f32[9] -= 1e-7f; }},
      {"VAD window off by 5e-7", [](svfgen::Blueprint &s) { s.tensor("vad.stft.window")->f32[10] += 5e-7f; }},
      {"pos.freq exactly 1", [](svfgen::Blueprint &s) { s.tensor("pos.freq")->f32.assign(32, 1.0f); }},
      {"duplicate metadata keys",
       [](svfgen::Blueprint &s) { s.meta = svfgen::meta_block({{"k", "first"}, {"k", "second"}, {"e", ""}}); }},
      {"empty metadata", [](svfgen::Blueprint &s) { s.meta.clear(); }},
      {"win_length equal to n_fft",
       [](svfgen::Blueprint &s) {
         s.set_uint("win_length", 512);
         s.tensor("mel.window")->rows = 512;
         s.tensor("mel.window")->f32.resize(512, 0.5f);
       }},
  };
  // Every edit stays just inside a loader tolerance or limit, so each must still load: twiddles
  // within 1e-7, the VAD window within 5e-7, pos.freq at exactly 1, repeated or empty metadata,
  // and a window as long as n_fft.
  for (const Case &c : recognizer_cases) {
    svfgen::Blueprint s = svfgen::tiny_recognizer(1);
    c.edit(s);
    EXPECT_EQ(load_error(s, "edge"), "loaded") << c.what;
  }
  // Reuses the Case type for the diarizer edits.
  struct Case diarizer_cases[] = {
      {"cache exactly n_spk x (1 + sil_frames)", [](svfgen::Blueprint &s) { s.set_uint("cache_len", 16); }},
      {"no silence frames, cache of n_spk",
       [](svfgen::Blueprint &s) {
         s.set_uint("sil_frames", 0);
         s.set_uint("cache_len", 4);
       }},
      {"rope.freq two units in the last place off",
       [](svfgen::Blueprint &s) {
         float &v = s.tensor("rope.freq")->f32[3];
         // Two steps toward zero, that is two units in the last place, are accepted. The
         // three-step change further down is rejected with its message.
         v = std::nextafter(std::nextafter(v, 0.0f), 0.0f);
       }},
  };
  for (const Case &c : diarizer_cases) {
    svfgen::Blueprint s = svfgen::tiny_diarizer(1);
    c.edit(s);
    EXPECT_EQ(load_error(s, "edge"), "loaded") << c.what;
  }
  svfgen::Blueprint s = svfgen::tiny_diarizer(1);
  s.set_uint("sil_frames", 0);
  s.set_uint("cache_len", 3);
  // With no silence frames, a cache of n_spk = 4 frames loads above, and 3 frames, one short,
  // fails with this message.
  EXPECT_EQ(load_error(s, "edge"), "a speaker cache of 3 frames for 4 speakers and 0 silence frames each");
  s = svfgen::tiny_diarizer(1);
  float &v = s.tensor("rope.freq")->f32[3];
  v = std::nextafter(std::nextafter(std::nextafter(v, 0.0f), 0.0f), 0.0f);
  EXPECT_EQ(load_error(s, "edge"), "rope.freq: element 3 is not theta^(-3/16)") << "three units off";
}

TEST(Loader, FirstOfDuplicateMetadataKeysWins) {
  svfgen::Blueprint s = svfgen::tiny_recognizer(1);
  s.meta = svfgen::meta_block({{"k", "first"}, {"empty", ""}, {"k", "second"}});
  ModelPtr p{load_blueprint(s, "meta")};
  ASSERT_NE(p.m, nullptr);
  // When a key repeats, its first occurrence wins, and an empty value reads as an empty string
  // rather than null.
  EXPECT_STREQ(sv_model_meta(p.m, "k"), "first");
  EXPECT_STREQ(sv_model_meta(p.m, "empty"), "");
}

TEST(Loader, AllZeroFilterRowIsABandOfLengthZero) {
  svfgen::Blueprint s = svfgen::tiny_recognizer(1);
  std::vector<float> &fb = s.tensor("mel.fb")->f32;
  // Zeroes row 3 of the filter bank, elements 771 to 1027 (3·257 up to, but not including, 4·257).
  std::fill(fb.begin() + 3 * 257, fb.begin() + 4 * 257, 0.0f);
  ModelPtr p{load_blueprint(s, "zero-band")};
  ASSERT_NE(p.m, nullptr);
  // An empty band loads with length 0 and first set to 257, one past the last bin, instead of
  // failing the load.
  EXPECT_EQ(p.m->mel_len[3], 0u);
  EXPECT_EQ(p.m->mel_first[3], 257u);
}

// Runs only with SORVAT_KERNELS naming no backend (loader.cmake): every load
// then fails with the kernel table's own message and no path.
TEST(LoaderEnvironment, UnknownBackendFailsEveryLoadWithoutThePath) {
  const char *k = std::getenv("SORVAT_KERNELS");
  // Skipped in an ordinary run, where SORVAT_KERNELS is unset or names some other value.
  if (!k || std::strcmp(k, "bogus") != 0) GTEST_SKIP() << "needs SORVAT_KERNELS=bogus";
  std::string path = tmp_path("bogus-kernels");
  // write_file returns an empty string on success.
  ASSERT_EQ(svfgen::write_file(svfgen::tiny_recognizer(1), path), "");
  char err[256];
  EXPECT_EQ(sv_model_load(path.c_str(), err, sizeof err), nullptr);
  unlink(path.c_str());
  EXPECT_STREQ(err, "SORVAT_KERNELS=bogus is not among this build's backends");
  char pick[160];
  // Calling the kernel picker directly also returns null, and its message must match the loader's
  // text exactly.
  EXPECT_EQ(sv_kernels_pick(pick, sizeof pick), nullptr);
  EXPECT_STREQ(err, pick);
}

}  // namespace
