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

#ifdef __cplusplus
}
#endif

#endif
