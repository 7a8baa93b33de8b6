// The .svf structural checker: fixed strings, the vocabulary
// block, and the edge cases of the header and tables. Every message of the
// checker is also produced by one damaged file in loader_test.cpp.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/format.h"
#include "core/model.h"
#include "core/os.h"
#include "svfgen.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string validate(const Bytes &b) {
  char err[256] = "";
  int rc = sv_svf_validate(b.data(), b.size(), err, sizeof err);
  return rc == 0 ? std::string("ok") : std::string(err);
}

TEST(FixedString, NeedsTextANulAndZerosAfterIt) {
  struct Case {
    const char *what;
    std::string field;  // padded with zeros to 8 bytes
    int valid;
  } cases[] = {
      {"short", "abc", 1},
      {"seven characters", "abcdefg", 1},
      {"empty", "", 0},
      {"no NUL", "abcdefgh", 0},
      {"stray byte after NUL", std::string("ab\0x", 4), 0},
  };
  for (const Case &c : cases) {
    uint8_t f[8] = {0};
    std::memcpy(f, c.field.data(), c.field.size());
    EXPECT_EQ(sv_fixed_string_ok(f, 8), c.valid) << c.what;
  }
}

TEST(VocabBlock, AcceptsEmptyPiecesAndRefusesShortBlocks) {
  char err[256];
  Bytes ok = svfgen::vocab_block({{"\xE2\x96\x81hi", 1}, {"", 1}, {"!", 1}}, ".");
  EXPECT_EQ(sv_vocab_validate(ok.data(), ok.size(), err, sizeof err), 0) << err;
  Bytes no_punct = svfgen::vocab_block({{"a", 1}}, "");
  EXPECT_EQ(sv_vocab_validate(no_punct.data(), no_punct.size(), err, sizeof err), 0) << err;

  Bytes three = {1, 0, 0};
  ASSERT_EQ(sv_vocab_validate(three.data(), three.size(), err, sizeof err), -1);
  EXPECT_STREQ(err, "the vocabulary is shorter than its count");
  // A punctuation length field cut to 3 bytes leaves too little after the text.
  Bytes cut(ok.begin(), ok.end() - 2);
  ASSERT_EQ(sv_vocab_validate(cut.data(), cut.size(), err, sizeof err), -1);
  EXPECT_STREQ(err, "the vocabulary's text runs past its end");
}

TEST(Validate, NoImage) {
  char err[64];
  EXPECT_EQ(sv_svf_validate(nullptr, 1000, err, sizeof err), -1);
  EXPECT_STREQ(err, "no model bytes");
}

TEST(Validate, SoundModelsPassAndTheirLastTensorEndsTheFile) {
  for (const svfgen::Blueprint &s :
       {svfgen::tiny_recognizer(1), svfgen::tiny_recognizer_coreml(2), svfgen::tiny_diarizer(3)}) {
    svfgen::Layout l = svfgen::layout(s);
    uint64_t last = l.tensor_offset.back();
    const svfgen::Tensor &t = s.tensors.back();
    EXPECT_EQ(last + (uint64_t)t.rows * t.cols * (t.type == svfgen::F32 ? 4 : 1), l.file_size) << s.name;
    EXPECT_EQ(validate(svfgen::build(s)), "ok") << s.name;
  }
  // The padding-byte damaged file needs a gap between metadata and data.
  svfgen::Layout l = svfgen::layout(svfgen::tiny_recognizer(1));
  EXPECT_LT(l.meta + l.meta_size + 1, l.data);
}

TEST(Validate, AcceptsWhatTheReaderIgnores) {
  svfgen::Blueprint s = svfgen::tiny_recognizer(1);
  svfgen::Layout l = svfgen::layout(s);
  struct Case {
    const char *what;
    std::function<void(Bytes &)> edit;
  } cases[] = {
      {"unused header bytes 176..207", [](Bytes &b) { std::memset(b.data() + 176, 0xA5, 32); }},
      {"a parameter of kind 1", [&](Bytes &b) { svfgen::put_u32(b, l.param_record(5) + 32, 1); }},
  };
  for (const Case &c : cases) {
    Bytes b = svfgen::build(s);
    c.edit(b);
    EXPECT_EQ(validate(b), "ok") << c.what;
  }
}

TEST(Validate, MetadataBlocksThatAreSound) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  for (const Pairs &p : {Pairs{}, Pairs{{"key", ""}}, Pairs{{"k", "1"}, {"k", "2"}}, Pairs{{"ключ", "值"}}}) {
    svfgen::Blueprint s = svfgen::tiny_recognizer(1);
    s.meta = svfgen::meta_block(p);
    EXPECT_EQ(validate(svfgen::build(s)), "ok") << p.size() << " pairs";
  }
}

TEST(Validate, TensorsAtTheSameOffsetOverlapInTableOrder) {
  svfgen::Blueprint s = svfgen::tiny_recognizer(1);
  svfgen::Layout l = svfgen::layout(s);
  Bytes b = svfgen::build(s);
  // Table records 3 and 2 share record 2's offset: the sort keeps table order.
  svfgen::put_u64(b, l.tensor_record(3) + 64, l.tensor_offset[2]);
  EXPECT_EQ(validate(b), "tensors mel.fft.cos and mel.fft.sin overlap");
}

// A sparse file of the given length, mapped: no data pages are ever written.
struct SparseFile {
  std::string path;
  void *map = nullptr;
  size_t len = 0;
  explicit SparseFile(uint64_t length, const Bytes &head) {
    path = std::string(SORVAT_TEST_TMP) + "/sparse-" + std::to_string(length) + "-" + std::to_string(getpid());
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return;
    bool ok = ftruncate(fd, (off_t)length) == 0 &&
              (head.empty() || pwrite(fd, head.data(), head.size(), 0) == (ssize_t)head.size());
    close(fd);
    char err[256];
    if (ok) map = sv_map_file(path.c_str(), &len, err, sizeof err);
  }
  ~SparseFile() {
    if (map) sv_unmap(map, len);
    unlink(path.c_str());
  }
};

TEST(Validate, SixteenGibibytesIsTheLargestFile) {
  const uint64_t limit = 17179869184ull;
  // A header that claims the whole file but is not a model: passing the
  // length check shows up as the next check's message.
  Bytes head = svfgen::build(svfgen::tiny_recognizer(1));
  head.resize(256);
  svfgen::put_u32(head, 0, 0);
  {
    SparseFile f(limit, head);
    ASSERT_NE(f.map, nullptr) << "sparse files unsupported in " << SORVAT_TEST_TMP;
    char err[256];
    EXPECT_EQ(sv_svf_validate(static_cast<const uint8_t *>(f.map), f.len, err, sizeof err), -1);
    EXPECT_STREQ(err, "not a sorvat model file (magic 00000000)");
  }
  {
    SparseFile f(limit + 1, head);
    ASSERT_NE(f.map, nullptr);
    char err[256];
    EXPECT_EQ(sv_svf_validate(static_cast<const uint8_t *>(f.map), f.len, err, sizeof err), -1);
    EXPECT_STREQ(err, "17179869185 bytes is larger than any model file");
  }
}

TEST(Validate, MessagesAreCutToTheBufferAndNeverWrittenWithoutOne) {
  Bytes b = svfgen::build(svfgen::tiny_recognizer(1));
  b[208] = 1;
  char err[8];
  std::memset(err, 'x', sizeof err);
  EXPECT_EQ(sv_svf_validate(b.data(), b.size(), err, sizeof err), -1);
  EXPECT_STREQ(err, "reserve");
  EXPECT_EQ(sv_svf_validate(b.data(), b.size(), nullptr, 0), -1);
}

}  // namespace

// Every truncation and every single-byte change of the tables region, each in
// a buffer of exactly its own size, so an out-of-bounds read shows under
// AddressSanitizer. The checker must answer, and binding what it passes must
// not crash or leak.
TEST(Validate, NeverReadsPastTheImage) {
  svfgen::Blueprint s = svfgen::tiny_recognizer(1);
  s.meta = svfgen::meta_block({{"k", "v"}});
  const Bytes good = svfgen::build(s);
  const svfgen::Layout l = svfgen::layout(s);
  auto check = [](const uint8_t *image, size_t len) -> int {
    char err[256];
    int rc = sv_svf_validate(image, len, err, sizeof err);
    if (rc != 0) return rc;
    sv_model *m = static_cast<sv_model *>(std::calloc(1, sizeof(sv_model)));
    m->map = image;
    m->map_len = len;
    rc = sv_model_bind(m, err);
    m->map = nullptr;  // the heap copy is not a mapping
    sv_model_free(m);
    return rc;
  };
  for (uint64_t len = 0; len <= l.data + 64; len++) {
    std::unique_ptr<uint8_t[]> b(new uint8_t[len + !len]);
    std::memcpy(b.get(), good.data(), len);
    if (len >= 176) std::memcpy(b.get() + 168, &len, 8);  // the header agrees with the length
    ASSERT_EQ(check(b.get(), len), -1) << "truncated to " << len;
  }
  int passed = 0;
  std::unique_ptr<uint8_t[]> b(new uint8_t[good.size()]);
  std::memcpy(b.get(), good.data(), good.size());
  for (uint64_t at = 0; at < l.data; at++) {
    for (uint8_t v : {uint8_t(good[at] ^ 0x01), uint8_t(0xFF), uint8_t(0x00)}) {
      if (good[at] == v) continue;
      b[at] = v;
      passed += check(b.get(), good.size()) == 0;
      b[at] = good[at];
    }
  }
  EXPECT_GT(passed, 0);  // some changes (names of unused bytes, values) still load
}
