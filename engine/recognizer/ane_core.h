// The Core ML encoder's shared part: everything but the calls into the
// platform. The platform (Core ML on Apple systems; a stand-in in tests)
// supplies a table of operations; this part keeps the function and length
// tables, chooses lengths, loads parts on first use, fills the half-precision
// inputs, runs the parts in order and copies the output by its strides.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "recognizer/ane.h"

// One error of a chain as the platform reports it: "%s%s (%s %ld)" of
// description, reason, domain and code.
struct sv_ane_error_item {
  std::string description;
  std::string reason;  // failure reason, "" when the platform gives none
  std::string domain;
  long code = 0;
};
// An error and up to three errors under it, outermost first. Empty when the
// platform gave no error object.
using sv_ane_error = std::vector<sv_ane_error_item>;

struct sv_ane_shape {
  std::vector<int64_t> dims;
};

// What the platform says of one function of the compiled model.
struct sv_ane_function_info {
  bool has_mask = false, has_mel = false, has_x = false, has_pe = false;
  sv_ane_shape mask, mel, x;             // the inputs' default shapes
  std::vector<sv_ane_shape> mask_shapes;  // the lengths it serves: enumerated, or the one fixed shape
  bool has_source = false;                // the creator-defined source_sha256
  std::string source_sha256;
};

// A half-precision input: rank 4, element [0, 0, i, j] at i * shape[3] + j.
struct sv_ane_input {
  const char *name;
  int64_t shape[4];
  const uint16_t *data;
};

// An output array as the platform hands it: rank, shape and strides in
// elements, half or single precision.
struct sv_ane_array {
  const void *data = nullptr;
  bool half = false;
  std::vector<int64_t> shape, strides;
};

// One part's prediction. `x` is the platform's value passed on to the next
// part; `enc` is valid while the result is held.
struct sv_ane_output {
  void *x = nullptr;
  bool has_enc = false;
  sv_ane_array enc;
  void *hold = nullptr;  // what the platform keeps alive for enc and x
};

struct sv_ane_platform {
  const char *name;
  // The running system can run the encoder (macOS 15 or later).
  bool (*available)(void);
  void *(*open_asset)(const char *path, sv_ane_error *err);
  bool (*list_functions)(void *asset, std::vector<std::string> *names, sv_ane_error *err);
  bool (*describe)(void *asset, const std::string &name, sv_ane_function_info *info, sv_ane_error *err);
  // A function's model ("" for the default function), or NULL.
  void *(*load)(void *asset, const char *path, const std::string &name, sv_ane_error *err);
  // Runs one part; x_in is the previous part's x (NULL for part 0).
  bool (*predict)(void *model, const sv_ane_input *inputs, size_t n, void *x_in, sv_ane_output *out,
                  sv_ane_error *err);
  void (*release_output)(sv_ane_output *out);
  void (*release_model)(void *model);
  void (*release_asset)(void *asset);
};

// The platform sv_ane_open uses: Core ML on Apple systems, none elsewhere.
// Tests put a stand-in in its place (NULL restores the built-in one).
void sv_ane_use_platform(const sv_ane_platform *platform);
const sv_ane_platform *sv_ane_platform_in_use(void);

// The shared implementation behind sv_ane_open and friends.
sv_ane *sv_ane_open_on(const sv_ane_platform *platform, const char *path, const sv_model *model, char *err,
                       size_t err_size);

// Internals exposed for tests.
void sv_ane_trace(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// msg, then ": " and the chain, as the encoder reports failures.
std::string sv_ane_chain(const std::string &msg, const sv_ane_error &err);
// Part of a function name: the second number of "f%up%u", else 0.
uint32_t sv_ane_name_part(const std::string &name);
// Index of the length to use for frames among ascending lengths, given the
// 1-based index of the one used last (0 = none); -1 when none fits.
int sv_ane_pick_length(const std::vector<uint32_t> &lengths, int last, uint32_t frames);
// Lengths compiled and each length's part count, in ascending order.
std::vector<uint32_t> sv_ane_lengths(const sv_ane *ane);
uint32_t sv_ane_parts(const sv_ane *ane, uint32_t length);
uint32_t sv_ane_last_length(const sv_ane *ane);
// Copies element [0, c, 0, t] of a rank-4 array to out[t * d + c].
void sv_ane_copy_out(const sv_ane_array &a, uint32_t d, uint32_t T, float *out);
uint16_t sv_f16_from(float f);
float sv_f16_to(uint16_t h);
// The three positional arrays of length L8 (d rows each, row-major).
void sv_ane_positions(const float *freq, uint32_t d, uint32_t L8, uint16_t *pe, uint16_t *turn_cos,
                      uint16_t *turn_sin);

// The handle's operations behind the sv_ane_* calls.
uint32_t sv_ane_encode_on(sv_ane *ane, uint32_t slot, const float *mel, uint32_t frames, float *out);
int sv_ane_warm_on(sv_ane *ane, char *err, size_t err_size);
uint32_t sv_ane_frames_of(const sv_ane *ane);
void sv_ane_free_on(sv_ane *ane);
