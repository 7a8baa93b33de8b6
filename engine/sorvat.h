/* sorvat: speech to text on the user's own computer.
 *
 * The engine's public interface: a flat C surface of opaque handles created
 * and freed in pairs, plain records, and integer returns with a message
 * written into the caller's buffer. No exception crosses it. */
#ifndef SORVAT_H
#define SORVAT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Models ------------------------------------------------------------ */

typedef struct sv_model sv_model;

/* Maps, validates and binds a .svf file; NULL with a message on failure. */
sv_model *sv_model_load(const char *path, char *err, size_t err_size);
void sv_model_free(sv_model *model);
const char *sv_model_name(const sv_model *model);
/* "parakeet-tdt" or "sortformer". */
const char *sv_model_architecture(const sv_model *model);
int sv_model_has_encoder(const sv_model *model);
uint32_t sv_model_rate(const sv_model *model);
double sv_model_frame_seconds(const sv_model *model);
/* Value of the first metadata pair with this key, or NULL. */
const char *sv_model_meta(const sv_model *model, const char *key);
/* Walks the metadata pairs: index from 0; returns 0 past the last pair. */
int sv_model_meta_at(const sv_model *model, size_t index, const char **key, const char **value);

/* The picked kernel backend's description. */
const char *sv_k_name(void);

/* ---- Audio input: WAV/AIFF reader and channel mixer ------------------- */

/* What sv_wav_open found in a file's header. */
typedef struct sv_wav_info {
  uint32_t sample_rate;      /* frames per second, at least 1 */
  uint32_t channels;         /* 1 to 256 */
  uint32_t format;           /* 1 integer PCM, 3 IEEE float, 6 A-law, 7 mu-law */
  uint32_t bytes_per_sample; /* per channel, as stored in the file */
  int64_t frames;            /* frames to deliver, or -1: read to the end */
} sv_wav_info;

typedef struct sv_wav sv_wav;

/* Opens a RIFF WAVE, RF64, AIFF or AIFF-C file, or standard input for "-",
 * and stands at its first sample; NULL with a message on failure. */
sv_wav *sv_wav_open(const char *path, sv_wav_info *info, char *err, size_t err_size);
/* Up to n interleaved float frames; fewer only at the end or after an error. */
size_t sv_wav_read_frames(sv_wav *reader, float *out, size_t n);
/* 0 when every sample promised was read, else -1 with the cause. */
int sv_wav_status(const sv_wav *reader, char *err, size_t err_size);
void sv_wav_close(sv_wav *reader);

/* Folds frames of up to 32 channels to mono by channel role and resamples
 * them to a fixed output rate, collecting the result. */
typedef struct svapp_mix svapp_mix;

svapp_mix *svapp_mix_new(int32_t out_rate);
/* roles: one per channel (0 front left/right, 1 centre, 2 low-frequency
 * effects, 3 any other position), or NULL for the defaults. */
int svapp_mix_format(svapp_mix *mix, int32_t in_rate, uint32_t channels, const uint8_t *roles);
int svapp_mix_format_wave(svapp_mix *mix, int32_t in_rate, uint32_t channels, uint32_t channel_mask);
int svapp_mix_push(svapp_mix *mix, const float *frames, size_t n);
/* Hands over the whole output (malloc'd; the caller frees it) and ends the stream. */
int svapp_mix_take(svapp_mix *mix, float **out, size_t *n);
/* The output collected since the last drain; stays the mixer's. */
void svapp_mix_drain(svapp_mix *mix, float **out, size_t *n);
int svapp_mix_end(svapp_mix *mix);
void svapp_mix_free(svapp_mix *mix);

#ifdef __cplusplus
}
#endif

#endif
