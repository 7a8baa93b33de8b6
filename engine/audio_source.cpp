// A source that lets one read through at a time: the parallel runners read
// one caller's source from several threads, and most sources (a decoder's
// buffer, a file) are not safe for that.
#include "pool.h"
#include "sorvat.h"

namespace {
int sv_turns_read(void *user, int64_t pos, float *dst, size_t n) {
  sv_turns *t = (sv_turns *)user;
  sv_lock_take(t->lock);
  const int r = t->source.read(t->source.user, pos, dst, n);
  sv_lock_give(t->lock);
  return r;
}
}  // namespace

extern "C" int sv_audio_turns(sv_turns *turns, const sv_audio *source, sv_audio *out) {
  turns->source = *source;
  turns->lock = sv_lock_new();
  if (!turns->lock) return -1;
  *out = sv_audio{source->length, sv_turns_read, turns, nullptr};
  return 0;
}

extern "C" void sv_audio_turns_free(sv_turns *turns) {
  sv_lock_free(turns->lock);
  turns->lock = nullptr;
}
