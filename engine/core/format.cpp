// The structural checker of .svf files. It reads only the header, the tables,
// the vocabulary, the metadata and the padding before the data, never the
// tensor data, so a multi-gigabyte mapping is checked without touching its
// weight pages. Every offset is proven inside the image before it is read.
#include "core/format.h"

#include <cstdlib>
#include <cstring>

#include "core/message.h"
#include "sorvat_text.h"

namespace {
bool utf8_ok(const uint8_t *s, size_t n) {
  return sorvat::text::valid_utf8(std::string_view(reinterpret_cast<const char *>(s), n));
}
}  // namespace

extern "C" int sv_fixed_string_ok(const uint8_t *field, size_t width) {
  if (width == 0 || field[0] == 0) return 0;
  const uint8_t *nul = static_cast<const uint8_t *>(std::memchr(field, 0, width));
  if (!nul) return 0;
  for (const uint8_t *p = nul; p < field + width; p++)
    if (*p) return 0;
  return 1;
}

static bool text_ok(const uint8_t *s, size_t n) {
  return !std::memchr(s, 0, n) && utf8_ok(s, n);
}

// C0 controls, DEL and C1 controls (U+0080 to U+009F, bytes C2 80 to C2 9F)
// in text already known to be UTF-8.
static bool holds_control(const uint8_t *s, uint64_t n) {
  for (uint64_t i = 0; i < n; i++) {
    if (s[i] < 0x20 || s[i] == 0x7F) return true;
    if (s[i] == 0xC2 && i + 1 < n && s[i + 1] >= 0x80 && s[i + 1] <= 0x9F) return true;
  }
  return false;
}

extern "C" int sv_vocab_validate(const uint8_t *b, uint64_t v, char *err, size_t err_size) {
  if (v <= 3) {
    sv_format_error(err, err_size, "the vocabulary is shorter than its count");
    return -1;
  }
  uint32_t n = sv_rd32(b);
  if (n < 1 || n > SV_SVF_MAX_PIECES) {
    sv_format_error(err, err_size, "a vocabulary of %u pieces", n);
    return -1;
  }
  uint64_t tables = 5ull * n + 8;
  if (v < tables) {
    sv_format_error(err, err_size, "the vocabulary's tables run past its end");
    return -1;
  }
  const uint8_t *off = b + 4;
  if (sv_rd32(off) != 0) {
    sv_format_error(err, err_size, "the vocabulary's first offset is not 0");
    return -1;
  }
  for (uint32_t k = 0; k < n; k++) {
    if (sv_rd32(off + 4ull * (k + 1)) < sv_rd32(off + 4ull * k)) {
      sv_format_error(err, err_size, "the vocabulary's offsets go backward at piece %u", k);
      return -1;
    }
  }
  uint64_t r = v - tables;
  uint64_t l = sv_rd32(off + 4ull * n);
  if (r < l || r - l <= 3) {
    sv_format_error(err, err_size, "the vocabulary's text runs past its end");
    return -1;
  }
  const uint8_t *types = b + 4ull * n + 8;
  const uint8_t *text = b + tables;
  for (uint32_t k = 0; k < n; k++) {
    if (types[k] < 1 || types[k] > 5) {
      sv_format_error(err, err_size, "piece %u has type %u", k, (unsigned)types[k]);
      return -1;
    }
    uint32_t a = sv_rd32(off + 4ull * k), z = sv_rd32(off + 4ull * (k + 1));
    if (!text_ok(text + a, z - a)) {
      sv_format_error(err, err_size, "piece %u is not UTF-8 text", k);
      return -1;
    }
    // Pieces go into transcripts and onto terminals as they stand.
    if (holds_control(text + a, z - a)) {
      sv_format_error(err, err_size, "piece %u holds a control character", k);
      return -1;
    }
  }
  uint64_t left = r - l - 4;
  uint64_t plen = sv_rd32(text + l);
  if (plen != left) {
    sv_format_error(err, err_size, "the vocabulary's punctuation is %llu bytes where %llu are left",
                    (unsigned long long)plen, (unsigned long long)left);
    return -1;
  }
  if (!text_ok(text + l + 4, plen)) {
    sv_format_error(err, err_size, "the punctuation is not UTF-8 text");
    return -1;
  }
  if (holds_control(text + l + 4, plen)) {
    sv_format_error(err, err_size, "the punctuation holds a control character");
    return -1;
  }
  return 0;
}

static int check_metadata(const uint8_t *b, uint64_t size, char *err, size_t err_size) {
  uint64_t pos = 0, count = 0;
  while (pos < size) {
    const uint8_t *s = b + pos;
    const uint8_t *nul = static_cast<const uint8_t *>(std::memchr(s, 0, size - pos));
    if (!nul) {
      sv_format_error(err, err_size, "the metadata's last string is not terminated");
      return -1;
    }
    size_t len = (size_t)(nul - s);
    if (count % 2 == 0 && len == 0) {
      sv_format_error(err, err_size, "an empty metadata key");
      return -1;
    }
    if (!utf8_ok(s, len)) {
      sv_format_error(err, err_size, "a metadata string is not UTF-8");
      return -1;
    }
    pos += len + 1;
    count++;
  }
  if (count % 2) {
    sv_format_error(err, err_size, "a metadata key with no value");
    return -1;
  }
  return 0;
}

static bool names_equal(const uint8_t *a, const uint8_t *b, size_t width) {
  // Both are valid fixed strings: equal names are equal whole fields.
  return std::memcmp(a, b, width) == 0;
}

// Expected byte size of a tensor; false when the product does not fit in 64
// bits (rows = cols = 2^31 in f32 would wrap to 0 and match a size of 0).
static bool tensor_bytes(uint32_t type, uint32_t rows, uint32_t cols, uint64_t *out) {
  uint64_t n = (uint64_t)rows * cols;  // at most (2^32-1)^2: fits
  uint64_t elem = type == SV_TYPE_F32 ? 4 : 1;
  if (n > UINT64_MAX / elem) return false;
  *out = n * elem;
  return true;
}

static int check_tensors(const uint8_t *image, size_t length, uint32_t t, uint64_t data_off, char *err,
                         size_t err_size) {
  const uint8_t *table_in = image + sv_rd64(image + SV_H_TENSOR_OFF);
  // A private copy of the table, and an index array for the ordering by offset.
  uint8_t *table = static_cast<uint8_t *>(std::malloc((size_t)t * SV_SVF_TENSOR_RECORD));
  uint32_t *order = static_cast<uint32_t *>(std::malloc((size_t)t * sizeof(uint32_t)));
  if (!table || !order) {
    std::free(table);
    std::free(order);
    sv_format_error(err, err_size, "out of memory");
    return -1;
  }
  std::memcpy(table, table_in, (size_t)t * SV_SVF_TENSOR_RECORD);
  int rc = -1;

  for (uint32_t i = 0; i < t; i++) {
    const uint8_t *r = table + (size_t)i * SV_SVF_TENSOR_RECORD;
    if (!sv_fixed_string_ok(r + SV_T_NAME, 48)) {
      sv_format_error(err, err_size, "tensor %u: the name is empty or not terminated", i);
      goto done;
    }
    char name[48];
    sv_shown(name, sizeof name, r + SV_T_NAME, 48);
    uint32_t type = sv_rd32(r + SV_T_TYPE), ndim = sv_rd32(r + SV_T_NDIM);
    uint32_t rows = sv_rd32(r + SV_T_ROWS), cols = sv_rd32(r + SV_T_COLS);
    uint64_t off = sv_rd64(r + SV_T_OFFSET), size = sv_rd64(r + SV_T_SIZE);
    if (type > SV_TYPE_Q8) {
      sv_format_error(err, err_size, "tensor %s: type %u", name, type);
      goto done;
    }
    if ((ndim != 1 && ndim != 2) || rows == 0 || cols == 0 || (ndim == 1 && cols != 1)) {
      sv_format_error(err, err_size, "tensor %s: shape %ux%u in %u dimensions", name, rows, cols, ndim);
      goto done;
    }
    if (off % SV_SVF_ALIGN != 0 || off < data_off) {
      sv_format_error(err, err_size, "tensor %s: offset %llu is misaligned or inside the tables", name,
                      (unsigned long long)off);
      goto done;
    }
    if (off > length || size > length - off) {
      sv_format_error(err, err_size, "tensor %s runs past the end of the file", name);
      goto done;
    }
    uint64_t want;
    if (!tensor_bytes(type, rows, cols, &want) || size != want) {
      sv_format_error(err, err_size, "tensor %s: %llu bytes for %ux%u", name, (unsigned long long)size,
                      rows, cols);
      goto done;
    }
    if (sv_rd64(r + SV_T_RESERVED) || sv_rd64(r + SV_T_RESERVED + 8)) {
      sv_format_error(err, err_size, "tensor %s: reserved bytes are not zero", name);
      goto done;
    }
  }

  // Stable insertion sort by data offset: equal offsets keep table order.
  for (uint32_t i = 0; i < t; i++) {
    uint32_t x = order[i] = i;
    uint64_t ox = sv_rd64(table + (size_t)x * SV_SVF_TENSOR_RECORD + SV_T_OFFSET);
    uint32_t j = i;
    while (j > 0 && sv_rd64(table + (size_t)order[j - 1] * SV_SVF_TENSOR_RECORD + SV_T_OFFSET) > ox) {
      order[j] = order[j - 1];
      j--;
    }
    order[j] = x;
  }
  for (uint32_t i = 1; i < t; i++) {
    const uint8_t *a = table + (size_t)order[i - 1] * SV_SVF_TENSOR_RECORD;
    const uint8_t *b = table + (size_t)order[i] * SV_SVF_TENSOR_RECORD;
    // Both ranges lie inside the file, so the end cannot wrap.
    if (sv_rd64(b + SV_T_OFFSET) < sv_rd64(a + SV_T_OFFSET) + sv_rd64(a + SV_T_SIZE)) {
      char na[48], nb[48];
      sv_format_error(err, err_size, "tensors %s and %s overlap", sv_shown(na, sizeof na, a, 48),
                      sv_shown(nb, sizeof nb, b, 48));
      goto done;
    }
  }

  for (uint32_t i = 0; i < t; i++) {
    const uint8_t *a = table + (size_t)i * SV_SVF_TENSOR_RECORD;
    for (uint32_t k = i + 1; k < t; k++) {
      if (names_equal(a, table + (size_t)k * SV_SVF_TENSOR_RECORD, 48)) {
        char na[48];
        sv_format_error(err, err_size, "tensor %s appears twice", sv_shown(na, sizeof na, a, 48));
        goto done;
      }
    }
  }
  rc = 0;
done:
  std::free(table);
  std::free(order);
  return rc;
}

extern "C" int sv_svf_validate(const uint8_t *image, size_t length, char *err, size_t err_size) {
  if (!image) {
    sv_format_error(err, err_size, "no model bytes");
    return -1;
  }
  if (length < SV_SVF_HEADER) {
    sv_format_error(err, err_size, "%zu bytes is shorter than a header", length);
    return -1;
  }
  if ((uint64_t)length > SV_SVF_MAX_BYTES) {
    sv_format_error(err, err_size, "%zu bytes is larger than any model file", length);
    return -1;
  }
  const uint8_t *h = image;
  uint32_t magic = sv_rd32(h + SV_H_MAGIC);
  if (magic != SV_SVF_MAGIC) {
    sv_format_error(err, err_size, "not a sorvat model file (magic %08x)", magic);
    return -1;
  }
  uint32_t version = sv_rd32(h + SV_H_VERSION);
  if (version != SV_SVF_VERSION) {
    sv_format_error(err, err_size, "model file version %u; this build reads %u", version,
                    (unsigned)SV_SVF_VERSION);
    return -1;
  }
  uint64_t file_size = sv_rd64(h + SV_H_FILE_SIZE);
  if (file_size != length) {
    sv_format_error(err, err_size, "the header says %llu bytes and there are %zu",
                    (unsigned long long)file_size, length);
    return -1;
  }
  const char *arch = reinterpret_cast<const char *>(h + SV_H_ARCH);
  if (!sv_fixed_string_ok(h + SV_H_ARCH, 32) ||
      (std::strcmp(arch, "parakeet-tdt") != 0 && std::strcmp(arch, "sortformer") != 0)) {
    sv_format_error(err, err_size, "the architecture is neither parakeet-tdt nor sortformer");
    return -1;
  }
  bool diarizer = std::strcmp(arch, "sortformer") == 0;
  if (!sv_fixed_string_ok(h + SV_H_NAME, 64)) {
    sv_format_error(err, err_size, "the model's name is empty or not terminated");
    return -1;
  }
  // The name is shown to users as it stands: strict UTF-8, like the
  // metadata, and no control character (a terminal escape would act).
  const char *model_name = reinterpret_cast<const char *>(h + SV_H_NAME);
  if (!utf8_ok(h + SV_H_NAME, std::strlen(model_name))) {
    sv_format_error(err, err_size, "the model's name is not UTF-8");
    return -1;
  }
  char shown_name[64];
  if (std::strcmp(sv_shown(shown_name, sizeof shown_name, model_name, 64), model_name) != 0) {
    sv_format_error(err, err_size, "the model's name holds a control character");
    return -1;
  }
  for (size_t i = 0; i < 48; i++) {
    if (h[SV_H_RESERVED + i]) {
      sv_format_error(err, err_size, "reserved header byte %zu is not zero", i);
      return -1;
    }
  }

  uint32_t p = sv_rd32(h + SV_H_NPARAMS), t = sv_rd32(h + SV_H_NTENSORS);
  if (p < 1 || p > SV_SVF_MAX_PARAMS) {
    sv_format_error(err, err_size, "%u params", p);
    return -1;
  }
  if (t < 1 || t > SV_SVF_MAX_TENSORS) {
    sv_format_error(err, err_size, "%u tensors", t);
    return -1;
  }
  if (sv_rd64(h + SV_H_PARAM_OFF) != SV_SVF_HEADER) {
    sv_format_error(err, err_size, "the params do not follow the header");
    return -1;
  }
  uint64_t tensor_off = SV_SVF_HEADER + (uint64_t)SV_SVF_PARAM_RECORD * p;
  if (sv_rd64(h + SV_H_TENSOR_OFF) != tensor_off) {
    sv_format_error(err, err_size, "the tensor table does not follow the params");
    return -1;
  }
  // From here on every range is compared against the length before it is
  // read; the tables end at the vocabulary offset, which lies inside the file.
  uint64_t vocab_off = tensor_off + (uint64_t)SV_SVF_TENSOR_RECORD * t;
  uint64_t vocab_size = sv_rd64(h + SV_H_VOCAB_SIZE);
  if (sv_rd64(h + SV_H_VOCAB_OFF) != vocab_off || vocab_off > length || vocab_size > length - vocab_off) {
    sv_format_error(err, err_size, "the vocabulary is misplaced or runs past the end of the file");
    return -1;
  }
  uint64_t meta_off = vocab_off + vocab_size;
  uint64_t meta_size = sv_rd64(h + SV_H_META_SIZE);
  if (sv_rd64(h + SV_H_META_OFF) != meta_off || meta_size > length - meta_off) {
    sv_format_error(err, err_size, "the metadata is misplaced or runs past the end of the file");
    return -1;
  }
  uint64_t meta_end = meta_off + meta_size;
  uint64_t data_off = (meta_end + SV_SVF_ALIGN - 1) / SV_SVF_ALIGN * SV_SVF_ALIGN;
  if (sv_rd64(h + SV_H_DATA_OFF) != data_off || data_off > length) {
    sv_format_error(err, err_size, "the tensor data does not start after the tables");
    return -1;
  }
  for (uint64_t i = meta_end; i < data_off; i++) {
    if (image[i]) {
      sv_format_error(err, err_size, "padding byte %llu is not zero", (unsigned long long)i);
      return -1;
    }
  }

  const uint8_t *params = image + SV_SVF_HEADER;
  for (uint32_t i = 0; i < p; i++) {
    const uint8_t *r = params + (size_t)i * SV_SVF_PARAM_RECORD;
    if (!sv_fixed_string_ok(r + SV_P_KEY, 32)) {
      sv_format_error(err, err_size, "param %u: the key is empty or not terminated", i);
      return -1;
    }
    char key[32];
    sv_shown(key, sizeof key, r + SV_P_KEY, 32);
    uint32_t kind = sv_rd32(r + SV_P_KIND);
    if (kind > SV_KIND_FLOAT) {
      sv_format_error(err, err_size, "param %s: kind %u", key, kind);
      return -1;
    }
    for (uint32_t k = 0; k < i; k++) {
      if (names_equal(params + (size_t)k * SV_SVF_PARAM_RECORD, r, 32)) {
        sv_format_error(err, err_size, "param %s appears twice", key);
        return -1;
      }
    }
  }

  if (diarizer) {
    if (vocab_size != 0) {
      sv_format_error(err, err_size, "a diarizer's file with a vocabulary");
      return -1;
    }
  } else if (sv_vocab_validate(image + vocab_off, vocab_size, err, err_size) != 0) {
    return -1;
  }

  if (check_metadata(image + meta_off, meta_size, err, err_size) != 0) return -1;

  return check_tensors(image, length, t, data_off, err, err_size);
}
