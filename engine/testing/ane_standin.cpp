#include "ane_standin.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "ane.h"
#include "asr.h"
#include "message.h"

struct sv_ane {
  sv_model *model;  // the file the stand-in encodes with
  sv_asr *slot[5];  // 0..3 for sv_ane_encode_in, 4 for sv_ane_encode
  std::atomic<int> busy[5];
};

namespace ane_standin {
namespace {

Options g_options;
Stats g_stats;

void bump_max(std::atomic<int> &m, int v) {
  int old = m.load();
  while (v > old && !m.compare_exchange_weak(old, v)) {
  }
}

void st_free(sv_ane *e) {
  if (!e) return;
  for (sv_asr *a : e->slot) sv_asr_free(a);
  sv_model_free(e->model);
  delete e;
  g_stats.freed++;
}

sv_ane *st_open(const char *path, const sv_model *model, char *err, size_t errsize) {
  if (g_options.fail_open) {
    sv_format_error(err, errsize, "the stand-in encoder was told to fail");
    return nullptr;
  }
  sv_ane *e = new (std::nothrow) sv_ane{};
  if (!e) return nullptr;
  e->model = sv_model_load(path, err, errsize);
  if (!e->model) {
    delete e;
    return nullptr;
  }
  if (e->model->n_mels != model->n_mels || e->model->d_model != model->d_model || !sv_model_has_encoder(e->model)) {
    sv_format_error(err, errsize, "%s isn't an encoder for this model", path);
    sv_model_free(e->model);
    delete e;
    return nullptr;
  }
  for (sv_asr *&a : e->slot) {
    a = sv_asr_create(e->model, 1);
    if (!a) {
      sv_format_error(err, errsize, "out of memory");
      st_free(e);
      return nullptr;
    }
  }
  g_stats.opened++;
  return e;
}

uint32_t run(sv_ane *e, uint32_t s, const float *mel, uint32_t frames, float *out) {
  if (frames == 0 || frames > g_options.frames) return 0;
  if (frames == g_options.fail_frames) return 0;
  sv_asr *a = e->slot[s];
  if (sv_asr_reserve(a, frames) != 0) return 0;
  const sv_model *m = e->model;
  std::memcpy(a->feat, mel, (size_t)frames * m->n_mels * sizeof(float));
  const uint32_t T = sv_encode(a, frames);
  std::memcpy(out, a->x, (size_t)T * m->d_model * sizeof(float));
  return T;
}

int st_warm(sv_ane *e, char *err, size_t errsize) {
  if (g_options.fail_warm) {
    sv_format_error(err, errsize, "the stand-in encoder was told to fail");
    return -1;
  }
  return 0;
}

uint32_t st_frames(const sv_ane *) { return g_options.frames; }

uint32_t st_encode(sv_ane *e, const float *mel, uint32_t frames, float *out) {
  g_stats.encodes++;
  return run(e, 4, mel, frames, out);
}

uint32_t st_encode_in(sv_ane *e, uint32_t slot, const float *mel, uint32_t frames, float *out) {
  g_stats.slot_encodes++;
  if (slot > 3) {
    g_stats.bad_slot++;
    return 0;
  }
  bump_max(g_stats.top_slot, (int)slot);
  if (e->busy[slot].exchange(1)) g_stats.clashes++;
  bump_max(g_stats.most_in_flight, ++g_stats.in_flight);
  if (g_options.delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(g_options.delay_ms));
  const uint32_t T = run(e, slot, mel, frames, out);
  g_stats.in_flight--;
  e->busy[slot].store(0);
  return T;
}

const sv_ane_ops g_ops = {st_open, st_warm, st_frames, st_encode, st_encode_in, st_free};

}  // namespace

void install(const Options &options) {
  g_options = options;
  g_stats.opened = g_stats.freed = g_stats.encodes = g_stats.slot_encodes = 0;
  g_stats.top_slot = -1;
  g_stats.in_flight = g_stats.most_in_flight = g_stats.clashes = g_stats.bad_slot = 0;
  sv_ane_test_set_ops(&g_ops);
}

void uninstall() { sv_ane_test_set_ops(nullptr); }

Stats &stats() { return g_stats; }

}  // namespace ane_standin
