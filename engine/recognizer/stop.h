// A run's stop request: the caller's question, asked from every thread of a
// run (the front end's and encoder's jobs, the decoder, the runners, the
// long-form plan) until it answers yes once. It has a file of its own so
// that the encoder and decoder, which the recognizer calls, can ask it
// without calling back into the recognizer.
#pragma once
#include "sorvat.h"

// The caller's question, and whether it has once answered yes (set and read
// with atomic operations from every thread of the run; after a yes the
// question is not asked again).
typedef struct sv_stop {
  sv_stop_fn fn;
  void *user;
  int hit;
} sv_stop;

#ifdef __cplusplus
extern "C" {
#endif

// 1 when the run is asked to stop (the caller's question is asked until it
// says yes once), else 0; 0 for no request (NULL). Any thread of the run.
int sv_stop_asked(sv_stop *stop);

#ifdef __cplusplus
}
#endif
