/*
 * Asks the caller's stop question until it first answers yes, then remembers that answer.
 */
#include "recognizer/stop.h"

extern "C" int sv_stop_asked(sv_stop *s) {
  if (!s) return 0;
  if (__atomic_load_n(&s->hit, __ATOMIC_ACQUIRE)) return 1;
  if (!s->fn(s->user)) return 0;
  __atomic_store_n(&s->hit, 1, __ATOMIC_RELEASE);
  return 1;
}
