// The .svf model file: layout constants and the structural checker that runs
// before anything in a file is bound. The checker knows no parameter or
// tensor names; which ones a model kind needs is the binder's business.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  SV_SVF_MAGIC = 0x01465653u,  // "SVF" then 0x01, little-endian
  SV_SVF_VERSION = 1,
  SV_SVF_HEADER = 256,
  SV_SVF_PARAM_RECORD = 40,
  SV_SVF_TENSOR_RECORD = 96,
  SV_SVF_ALIGN = 64,
  SV_SVF_MAX_PARAMS = 256,
  SV_SVF_MAX_TENSORS = 4096,
  SV_SVF_MAX_PIECES = 1048576,
};
#define SV_SVF_MAX_BYTES 17179869184ull /* 16 GiB, inclusive */

// Header field offsets.
enum {
  SV_H_MAGIC = 0,
  SV_H_VERSION = 4,
  SV_H_ARCH = 8,         // char[32]
  SV_H_NAME = 40,        // char[64]
  SV_H_NPARAMS = 104,
  SV_H_NTENSORS = 108,
  SV_H_PARAM_OFF = 112,
  SV_H_TENSOR_OFF = 120,
  SV_H_VOCAB_OFF = 128,
  SV_H_VOCAB_SIZE = 136,
  SV_H_META_OFF = 144,
  SV_H_META_SIZE = 152,
  SV_H_DATA_OFF = 160,
  SV_H_FILE_SIZE = 168,
  SV_H_UNUSED = 176,     // 32 bytes the reader ignores
  SV_H_RESERVED = 208,   // 48 bytes, all zero
};

// Parameter record: key char[32], kind u32, value u32/f32.
enum { SV_P_KEY = 0, SV_P_KIND = 32, SV_P_VALUE = 36 };
enum { SV_KIND_UINT = 0, SV_KIND_OTHER = 1, SV_KIND_FLOAT = 2 };

// Tensor record: name char[48], type, ndim, rows, cols, offset, size, reserved[2].
enum {
  SV_T_NAME = 0,
  SV_T_TYPE = 48,
  SV_T_NDIM = 52,
  SV_T_ROWS = 56,
  SV_T_COLS = 60,
  SV_T_OFFSET = 64,
  SV_T_SIZE = 72,
  SV_T_RESERVED = 80,
};
enum { SV_TYPE_F32 = 0, SV_TYPE_Q8 = 1 };

// Little-endian reads from unaligned bytes (the hosts are little-endian).
static inline uint32_t sv_rd32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
static inline uint64_t sv_rd64(const uint8_t *p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}
static inline float sv_rdf32(const uint8_t *p) {
  float v;
  memcpy(&v, p, 4);
  return v;
}

// 0 when the image is a sound .svf file, -1 with one message otherwise.
int sv_svf_validate(const uint8_t *image, size_t length, char *err, size_t err_size);
// A fixed-width string field: non-empty, NUL-terminated, zeros after the NUL.
int sv_fixed_string_ok(const uint8_t *field, size_t width);
// The vocabulary block's rules; 0 or -1 with a message.
int sv_vocab_validate(const uint8_t *block, uint64_t size, char *err, size_t err_size);

#ifdef __cplusplus
}
#endif
