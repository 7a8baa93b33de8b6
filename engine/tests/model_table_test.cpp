// Model files written tensor by tensor from the format's own tables of names
// and shapes, by a small writer of this test's own (it shares nothing with
// svfgen or the loader): the loader must take them, and they must run exactly
// as the generated models whose values they carry. The generated models must
// hold the same tensors in the same shapes, so that every other test's model
// agrees with the format too.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "bursts.h"
#include "diar_fixture.h"
#include "sorvat.h"
#include "speech_io.h"
#include "svfgen.h"
#include "svfgen_diar.h"

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t rd32(const Bytes &b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
uint64_t rd64(const Bytes &b, size_t at) {
  uint64_t v;
  std::memcpy(&v, b.data() + at, 8);
  return v;
}
void wr32(Bytes &b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
void wr64(Bytes &b, size_t at, uint64_t v) { std::memcpy(b.data() + at, &v, 8); }

enum : uint32_t { F32 = 0, Q8 = 1 };

struct Stored {
  uint32_t type = 0, ndim = 0, rows = 0, cols = 0;
  Bytes data;
};

// A model file as its header and tables say, read field by field.
struct File {
  Bytes head;  // the 256-byte header
  std::vector<Bytes> params;  // 40-byte records, in file order
  std::map<std::string, uint32_t> whole;
  std::vector<std::string> order;  // tensor names in file order
  std::map<std::string, Stored> tensors;
  Bytes vocab, meta;
};

File read_file(const Bytes &b) {
  File f;
  f.head.assign(b.begin(), b.begin() + 256);
  const uint32_t P = rd32(b, 104), T = rd32(b, 108);
  for (uint32_t i = 0; i < P; i++) {
    const size_t at = rd64(b, 112) + 40 * (size_t)i;
    f.params.emplace_back(b.begin() + (long)at, b.begin() + (long)at + 40);
    if (rd32(b, at + 32) == 0) f.whole[reinterpret_cast<const char *>(&b[at])] = rd32(b, at + 36);
  }
  for (uint32_t i = 0; i < T; i++) {
    const size_t at = rd64(b, 120) + 96 * (size_t)i;
    const std::string name = reinterpret_cast<const char *>(&b[at]);
    Stored t{rd32(b, at + 48), rd32(b, at + 52), rd32(b, at + 56), rd32(b, at + 60), {}};
    const uint64_t off = rd64(b, at + 64), size = rd64(b, at + 72);
    t.data.assign(b.begin() + (long)off, b.begin() + (long)(off + size));
    f.order.push_back(name);
    f.tensors[name] = std::move(t);
  }
  f.vocab.assign(b.begin() + (long)rd64(b, 128), b.begin() + (long)(rd64(b, 128) + rd64(b, 136)));
  f.meta.assign(b.begin() + (long)rd64(b, 144), b.begin() + (long)(rd64(b, 144) + rd64(b, 152)));
  return f;
}

// One row of the format's tensor tables: a one-dimensional vector when cols
// is 0, else a matrix of rows x cols.
struct Entry {
  std::string name;
  uint32_t type, rows, cols;
};

// The speech model's tensors, in binding order, as the format's table gives
// them (f32 [r] a vector of r values, f32 [r x k] r rows of k).
std::vector<Entry> recognizer_table(const std::map<std::string, uint32_t> &p) {
  auto v = [&](const char *k) { return p.at(k); };
  const uint32_t d = v("d_model"), ff = v("ff_dim"), c = v("sub_channels"), ph = v("pred_hidden"),
                 jh = v("joint_hidden"), n_mels = v("n_mels"), n_fft = v("n_fft");
  const uint32_t J = (v("vocab") + 1 + v("n_durations") + 15) / 16 * 16;
  std::vector<Entry> t = {
      {"mel.fb", F32, n_mels, n_fft / 2 + 1}, {"mel.window", F32, v("win_length"), 0},
      {"mel.fft.cos", F32, n_fft / 2, 0},     {"mel.fft.sin", F32, n_fft / 2, 0},
      {"pos.freq", F32, d / 2, 0},
  };
  if (!p.count("encoder_coreml")) {
    const std::vector<Entry> sub = {
        {"sub.conv0.w", F32, c, 9}, {"sub.conv0.b", F32, c, 0}, {"sub.dw1.w", F32, c, 9},
        {"sub.dw1.b", F32, c, 0},   {"sub.pw1.w", Q8, c, c},    {"sub.pw1.b", F32, c, 0},
        {"sub.dw2.w", F32, c, 9},   {"sub.dw2.b", F32, c, 0},   {"sub.pw2.w", Q8, c, c},
        {"sub.pw2.b", F32, c, 0},   {"sub.out.w", Q8, d, c * n_mels / 8}, {"sub.out.b", F32, d, 0},
    };
    t.insert(t.end(), sub.begin(), sub.end());
    for (uint32_t l = 0; l < v("n_layers"); l++) {
      const std::string L = "l" + std::to_string(l) + ".";
      const std::vector<Entry> layer = {
          {L + "ff1.norm.w", F32, d, 0},  {L + "ff1.norm.b", F32, d, 0}, {L + "ff1.up", Q8, ff, d},
          {L + "ff1.down", Q8, d, ff},    {L + "att.norm.w", F32, d, 0}, {L + "att.norm.b", F32, d, 0},
          {L + "att.q", Q8, d, d},        {L + "att.k", Q8, d, d},       {L + "att.v", Q8, d, d},
          {L + "att.pos", Q8, d, d},      {L + "att.o", Q8, d, d},       {L + "att.bias_u", F32, d, 0},
          {L + "att.bias_v", F32, d, 0},  {L + "conv.norm.w", F32, d, 0}, {L + "conv.norm.b", F32, d, 0},
          {L + "conv.pw1", Q8, 2 * d, d}, {L + "conv.dw", F32, d, v("conv_kernel")},
          {L + "conv.dw_b", F32, d, 0},   {L + "conv.pw2", Q8, d, d},    {L + "ff2.norm.w", F32, d, 0},
          {L + "ff2.norm.b", F32, d, 0},  {L + "ff2.up", Q8, ff, d},     {L + "ff2.down", Q8, d, ff},
          {L + "out.norm.w", F32, d, 0},  {L + "out.norm.b", F32, d, 0},
      };
      t.insert(t.end(), layer.begin(), layer.end());
    }
  }
  t.push_back({"dec.embed", F32, v("vocab") + 1, ph});
  for (uint32_t k = 0; k < v("pred_layers"); k++) {
    const std::string L = "dec.l" + std::to_string(k) + ".";
    t.push_back({L + "wx", Q8, 4 * ph, ph});
    t.push_back({L + "wh", Q8, 4 * ph, ph});
    t.push_back({L + "b", F32, 4 * ph, 0});
  }
  const std::vector<Entry> rest = {
      {"joint.enc.w", Q8, jh, d},      {"joint.enc.b", F32, jh, 0},      {"joint.pred.w", Q8, jh, ph},
      {"joint.pred.b", F32, jh, 0},    {"joint.out.w", Q8, J, jh},       {"joint.out.b", F32, J, 0},
      {"vad.stft.window", F32, 256, 0}, {"vad.fft.cos", F32, 128, 0},    {"vad.fft.sin", F32, 128, 0},
      {"vad.conv1.w", F32, 387, 128},  {"vad.conv1.b", F32, 128, 0},     {"vad.conv2.w", F32, 384, 64},
      {"vad.conv2.b", F32, 64, 0},     {"vad.conv3.w", F32, 192, 64},    {"vad.conv3.b", F32, 64, 0},
      {"vad.conv4.w", F32, 192, 128},  {"vad.conv4.b", F32, 128, 0},     {"vad.lstm.wx", F32, 128, 512},
      {"vad.lstm.wh", F32, 128, 512},  {"vad.lstm.b", F32, 512, 0},      {"vad.head.w", F32, 128, 0},
      {"vad.head.b", F32, 1, 0},
  };
  t.insert(t.end(), rest.begin(), rest.end());
  return t;
}

// The speaker model's tensors, in binding order, as the format's table
// gives them.
std::vector<Entry> diarizer_table(const std::map<std::string, uint32_t> &p) {
  auto v = [&](const char *k) { return p.at(k); };
  const uint32_t d = v("d_model"), ff = v("ff_dim"), hd = d / v("n_heads"), P = v("proj_dim"),
                 u = v("upsample"), S = (v("n_spk") + 15) / 16 * 16, n_fft = v("n_fft");
  std::vector<Entry> t = {
      {"mel.fb", F32, v("n_mels"), n_fft / 2 + 1}, {"mel.window", F32, v("win_length"), 0},
      {"mel.fft.cos", F32, n_fft / 2, 0},          {"mel.fft.sin", F32, n_fft / 2, 0},
      {"rope.freq", F32, hd / 2, 0},               {"stack", Q8, d, v("stack") * v("n_mels")},
      {"embed_norm.w", F32, d, 0},                 {"embed_norm.b", F32, d, 0},
  };
  for (uint32_t l = 0; l < v("n_layers"); l++) {
    const std::string L = "l" + std::to_string(l) + ".";
    const std::vector<Entry> layer = {
        {L + "att.norm.w", F32, d, 0}, {L + "att.norm.b", F32, d, 0}, {L + "att.q", Q8, d, d},
        {L + "att.k", Q8, d, d},       {L + "att.v", Q8, d, d},       {L + "att.o", Q8, d, d},
        {L + "att.o.b", F32, d, 0},    {L + "ff.norm.w", F32, d, 0},  {L + "ff.norm.b", F32, d, 0},
        {L + "ff.up", Q8, ff, d},      {L + "ff.up.b", F32, ff, 0},   {L + "ff.down", Q8, d, ff},
        {L + "ff.down.b", F32, d, 0},
    };
    t.insert(t.end(), layer.begin(), layer.end());
  }
  const std::vector<Entry> rest = {
      {"final_norm.w", F32, d, 0}, {"final_norm.b", F32, d, 0},  {"proj", Q8, P, d},
      {"proj.b", F32, P, 0},       {"up", Q8, u * P, 3 * P},     {"up.b", F32, u, P},
      {"head.hidden", Q8, P, P},   {"head.hidden.b", F32, P, 0}, {"head.out", Q8, S, P},
      {"head.out.b", F32, S, 0},   {"sil", F32, d, 0},
  };
  t.insert(t.end(), rest.begin(), rest.end());
  return t;
}

// Every q8 matrix brings an f32 vector of one scale per row.
std::vector<Entry> with_scales(const std::vector<Entry> &table) {
  std::vector<Entry> out;
  for (const Entry &e : table) {
    out.push_back(e);
    if (e.type == Q8) out.push_back({e.name + ".scale", F32, e.rows, 0});
  }
  return out;
}

// A file laid out as the format says, holding the table's tensors in the
// table's shapes with the source file's values (its parameters, vocabulary
// and metadata as they are). Reports each source tensor whose shape differs
// from the table's, and each tensor one holds and the other does not.
Bytes rewrite(const File &src, const std::vector<Entry> &table, std::vector<std::string> &differences) {
  const uint32_t P = (uint32_t)src.params.size(), T = (uint32_t)table.size();
  const uint64_t tensor_table = 256 + 40ull * P, vocab = tensor_table + 96ull * T;
  const uint64_t meta = vocab + src.vocab.size();
  uint64_t at = (meta + src.meta.size() + 63) / 64 * 64;
  const uint64_t data = at;
  std::vector<uint64_t> offsets;
  std::vector<const Bytes *> values;
  for (const Entry &e : table) {
    const uint32_t ndim = e.cols ? 2 : 1, cols = e.cols ? e.cols : 1;
    auto it = src.tensors.find(e.name);
    if (it == src.tensors.end()) {
      differences.push_back(e.name + " missing");
      return {};
    }
    const Stored &s = it->second;
    if (s.type != e.type || s.ndim != ndim || s.rows != e.rows || s.cols != cols)
      differences.push_back(e.name + " is " + std::to_string(s.rows) + "x" + std::to_string(s.cols) + " in " +
                            std::to_string(s.ndim) + " dimensions, not " + std::to_string(e.rows) + "x" +
                            std::to_string(cols) + " in " + std::to_string(ndim));
    const uint64_t size = (uint64_t)e.rows * cols * (e.type == F32 ? 4 : 1);
    if (s.data.size() != size) {
      differences.push_back(e.name + " holds " + std::to_string(s.data.size()) + " bytes");
      return {};
    }
    offsets.push_back(at);
    values.push_back(&s.data);
    at = (at + size + 63) / 64 * 64;
  }
  for (const std::string &name : src.order) {
    bool listed = false;
    for (const Entry &e : table) listed = listed || e.name == name;
    if (!listed) differences.push_back(name + " is not in the table");
  }
  Bytes b(at, 0);
  std::memcpy(b.data(), src.head.data(), 104);  // magic, version, architecture, name
  wr32(b, 104, P);
  wr32(b, 108, T);
  wr64(b, 112, 256);
  wr64(b, 120, tensor_table);
  wr64(b, 128, vocab);
  wr64(b, 136, src.vocab.size());
  wr64(b, 144, meta);
  wr64(b, 152, src.meta.size());
  wr64(b, 160, data);
  wr64(b, 168, at);
  for (uint32_t i = 0; i < P; i++) std::memcpy(&b[256 + 40 * (size_t)i], src.params[i].data(), 40);
  for (uint32_t i = 0; i < T; i++) {
    const Entry &e = table[i];
    const size_t r = tensor_table + 96 * (size_t)i;
    std::memcpy(&b[r], e.name.data(), e.name.size());
    wr32(b, r + 48, e.type);
    wr32(b, r + 52, e.cols ? 2 : 1);
    wr32(b, r + 56, e.rows);
    wr32(b, r + 60, e.cols ? e.cols : 1);
    wr64(b, r + 64, offsets[i]);
    wr64(b, r + 72, values[i]->size());
    std::memcpy(&b[offsets[i]], values[i]->data(), values[i]->size());
  }
  if (!src.vocab.empty()) std::memcpy(&b[vocab], src.vocab.data(), src.vocab.size());
  if (!src.meta.empty()) std::memcpy(&b[meta], src.meta.data(), src.meta.size());
  return b;
}

struct Pair {
  std::string generated_path, table_path;
  sv_model *generated = nullptr, *table = nullptr;
  std::vector<std::string> differences;
  ~Pair() {
    sv_model_free(generated);
    sv_model_free(table);
    std::remove(generated_path.c_str());
    std::remove(table_path.c_str());
  }
};

sv_model *load_path(const std::string &path, std::string &err) {
  char e[600] = "";
  sv_model *m = sv_model_load(path.c_str(), e, sizeof e);
  err = e;
  return m;
}

// The generated model and its rewrite from the table, both loaded.
std::unique_ptr<Pair> both(const svfgen::Blueprint &blueprint, const std::string &tag,
                           std::vector<Entry> (*table)(const std::map<std::string, uint32_t> &)) {
  auto p = std::make_unique<Pair>();
  const std::string base = std::string(SORVAT_TEST_TMP) + "/table-" + tag + "-" + std::to_string(getpid());
  p->generated_path = base + "-svfgen.svf";
  p->table_path = base + "-table.svf";
  const Bytes generated = svfgen::build(blueprint);
  EXPECT_EQ(svfgen::write_bytes(generated, p->generated_path), "");
  const File f = read_file(generated);
  const Bytes written = rewrite(f, with_scales(table(f.whole)), p->differences);
  EXPECT_FALSE(written.empty()) << tag;
  EXPECT_EQ(svfgen::write_bytes(written, p->table_path), "");
  std::string err;
  p->generated = load_path(p->generated_path, err);
  EXPECT_NE(p->generated, nullptr) << tag << ", svfgen's file: " << err;
  p->table = load_path(p->table_path, err);
  EXPECT_NE(p->table, nullptr) << tag << ", written from the table: " << err;
  return p;
}

std::string joined(const std::vector<std::string> &v) {
  std::string s;
  for (const std::string &x : v) s += x + "; ";
  return s;
}

bool same_bits(const std::vector<float> &a, const std::vector<float> &b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(ModelTable, SpeakerModelsWrittenFromTheTableLoadAndGiveTheSameProbabilities) {
  struct Case {
    const char *tag;
    svfgen::Blueprint blueprint;
  } cases[] = {
      {"tiny-diarizer", svfgen::tiny_diarizer(3)},  // upsample 1: up.b is 1 x p
      {"two-speaker-up2", svfgen::two_speaker_diarizer(2)},
      {"two-speaker-up4", svfgen::two_speaker_diarizer(4)},
  };
  const std::vector<float> x = svfgen::two_voices(svfgen::two_voice_turns(), svfgen::two_voice_seconds);
  for (Case &c : cases) {
    SCOPED_TRACE(c.tag);
    auto p = both(c.blueprint, c.tag, diarizer_table);
    EXPECT_TRUE(p->differences.empty()) << joined(p->differences);
    ASSERT_TRUE(p->generated && p->table);
    sv_diar *a = sv_diar_new(p->generated, 1), *b = sv_diar_new(p->table, 1);
    ASSERT_TRUE(a && b);
    diar_test::Output from_generated = diar_test::run(a, x, {4000}), from_table = diar_test::run(b, x, {4000});
    sv_diar_free(a);
    sv_diar_free(b);
    EXPECT_GT(from_generated.frames, 100u);
    EXPECT_EQ(from_generated.frames, from_table.frames);
    EXPECT_TRUE(same_bits(from_generated.probs, from_table.probs));
  }
}

// The table's up.b, u rows of p values, is what the loader asks for; the
// single column of u x p values is refused.
TEST(ModelTable, SpeakerModelUpBiasIsARowPerSubFrame) {
  svfgen::Blueprint s = svfgen::tiny_diarizer(1);
  svfgen::Tensor *t = s.tensor("up.b");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->ndim, 2u);
  EXPECT_EQ(t->rows, 1u);
  EXPECT_EQ(t->cols, 32u);
  t->ndim = 1, t->rows = 32, t->cols = 1;
  const std::string path = std::string(SORVAT_TEST_TMP) + "/table-column-" + std::to_string(getpid()) + ".svf";
  ASSERT_EQ(svfgen::write_file(s, path), "");
  std::string err;
  sv_model *m = load_path(path, err);
  std::remove(path.c_str());
  sv_model_free(m);
  EXPECT_EQ(m, nullptr);
  EXPECT_EQ(err, path + ": tensor up.b is f32 32x1; the model's is f32 1x32");
}

struct Heard {
  std::vector<sv_token> tokens;
};

int heard(void *user, const sv_chunk_result *r) {
  auto *h = static_cast<Heard *>(user);
  h->tokens.insert(h->tokens.end(), r->tokens, r->tokens + r->n_tokens);
  return 0;
}

std::vector<float> vad_probs(sv_model *m, const std::vector<float> &x) {
  sv_vad *v = sv_vad_new(m);
  EXPECT_NE(v, nullptr);
  if (!v) return {};
  std::vector<float> out(x.size() / 512);
  sv_vad_probs(v, x.data(), out.size(), out.data());
  sv_vad_free(v);
  return out;
}

TEST(ModelTable, SpeechModelsWrittenFromTheTableLoadAndHearTheSame) {
  struct Case {
    const char *tag;
    svfgen::Blueprint blueprint;
    bool encoder;
  } cases[] = {
      {"tiny", svfgen::tiny_recognizer(2), true},
      {"bursts", svfgen::burst_recognizer(), true},
      {"coreml", svfgen::tiny_recognizer_coreml(2), false},
  };
  const bursts::Take take = bursts::render(bursts::speech(4, 0.6, 0.5, 3));
  for (Case &c : cases) {
    SCOPED_TRACE(c.tag);
    auto p = both(c.blueprint, c.tag, recognizer_table);
    EXPECT_TRUE(p->differences.empty()) << joined(p->differences);
    ASSERT_TRUE(p->generated && p->table);
    EXPECT_TRUE(same_bits(vad_probs(p->generated, take.samples), vad_probs(p->table, take.samples)));
    if (!c.encoder) continue;
    Heard h[2];
    sv_model *models[2] = {p->generated, p->table};
    for (int i = 0; i < 2; i++) {
      sv_asr *asr = sv_asr_new(models[i], 1);
      ASSERT_NE(asr, nullptr);
      sv_audio src = sv_audio_floats(take.samples.data(), take.samples.size());
      EXPECT_EQ(sv_asr_transcribe(asr, &src, nullptr, heard, &h[i]), 0) << sv_asr_error(asr);
      sv_asr_free(asr);
    }
    if (std::string(c.tag) == "bursts") {
      EXPECT_FALSE(h[0].tokens.empty());
    }
    ASSERT_EQ(h[0].tokens.size(), h[1].tokens.size());
    EXPECT_EQ(std::memcmp(h[0].tokens.data(), h[1].tokens.data(), h[0].tokens.size() * sizeof(sv_token)), 0);
  }
}

}  // namespace
