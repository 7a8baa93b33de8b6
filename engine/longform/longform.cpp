// Long-form transcription: a plan of chunks of at most L samples that begin
// and end in pauses, found by the voice-activity network and two segmenters
// (list 1, minimum silence 100 ms, measures speech; list 2, 32 ms, places
// chunk boundaries), run by the recognizer's chunk runners, stitched and
// re-run one chunk at a time, and handed to the caller in chunk order.
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "core/model.h"
#include "core/os.h"
#include "core/sample.h"
#include "recognizer/asr.h"
#include "longform/longform.h"
#include "recognizer/runners.h"

namespace {

constexpr int64_t VAD_WIN = 512;

void say(char *err, size_t size, const char *text) {
  if (err && size) snprintf(err, size, "%s", text);
}

int push_span(sv_span_list *l, sv_span s) {
  if (sv_grow((void **)&l->v, &l->cap, l->n + 1, sizeof(sv_span), 64) != 0) return -1;
  l->v[l->n++] = s;
  return 0;
}

int push_chunk(sv_steps *p, sv_span core, sv_span padded) {
  size_t cap = p->chunk_cap;
  if (sv_grow((void **)&p->core, &cap, p->n_chunks + 1, sizeof(sv_span), 16) != 0) return -1;
  cap = p->chunk_cap;
  if (sv_grow((void **)&p->padded, &cap, p->n_chunks + 1, sizeof(sv_span), 16) != 0) return -1;
  p->chunk_cap = cap;
  p->core[p->n_chunks] = core;
  p->padded[p->n_chunks] = padded;
  p->n_chunks++;
  return 0;
}

int fail(sv_steps *p) {
  p->failed = 1;
  return -1;
}

// Gap chunks of [a, b) appended to the chunk list.
int add_gap_chunks(sv_steps *p, int64_t a, int64_t b) {
  size_t cap = p->chunk_cap;
  sv_span *core = p->core, *padded = p->padded;
  size_t n = p->n_chunks;
  // sv_gap_chunks grows both arrays with one capacity; keep them in step.
  int r = sv_gap_chunks(&p->source, a, b, p->L, &core, &padded, &n, &cap);
  p->core = core;
  p->padded = padded;
  p->n_chunks = n;
  p->chunk_cap = cap;
  return r;
}

int feed(sv_steps *p, int set, const sv_span *spans, int k) {
  for (int i = 0; i < k; i++) {
    sv_span done;
    if (sv_pads_put(&p->pads[set], spans[i].start, spans[i].end, &done) && push_span(&p->list[set], done) != 0)
      return -1;
  }
  return 0;
}

// Plans every chunk the speech found so far allows; 0 or -1.
int plan_chunks(sv_steps *p) {
  const sv_span_list *l2 = &p->list[1];
  if (p->end_reached && p->n_chunks == 0 && p->next_unused == 0 && p->end <= p->L && l2->n > 0) {
    if (push_chunk(p, sv_span{0, p->end}, sv_span{0, p->end}) != 0) return -1;
    p->next_unused = l2->n;
    p->last_end = p->end;
    p->complete = 1;
    return 0;
  }
  while (p->next_unused < l2->n) {
    sv_span core, padded;
    size_t last;
    const int64_t pending = p->pads[1].pending ? p->pads[1].span.start : -1;
    if (!sv_chunk_at(l2->v, l2->n, pending, p->end_reached, p->end_reached ? p->end : p->pos, p->next_unused, p->L,
                     p->O, p->rate, &core, &padded, &last))
      return 0;
    if (add_gap_chunks(p, p->last_end, core.start) != 0) return -1;
    if (push_chunk(p, core, padded) != 0) return -1;
    p->last_end = core.end;
    p->next_unused = last + 1;
  }
  if (p->end_reached) {
    if (add_gap_chunks(p, p->last_end, p->end) != 0) return -1;
    p->last_end = p->end;
    p->complete = 1;
  }
  return 0;
}

void free_scan(sv_steps *p) {
  free(p->vad_x);
  free(p->vad_p);
  p->vad_x = p->vad_p = nullptr;
  p->vad_cap = 0;
}

// One step of the voice-activity scan, under the plan lock.
int scan_step(sv_steps *p, sv_pool *pool) {
  const int64_t W = (int64_t)sv_vad_run_frames(pool);
  const int64_t h = p->pos;
  int64_t available, target;
  if (p->growing) {
    target = h + std::min(W, p->L / VAD_WIN) * VAD_WIN;
    sv_lock_give(p->lock);
    int64_t got = p->avail(p->avail_user, target);
    sv_lock_take(p->lock);
    if (p->pos != h || p->end_reached) return 0;  // another runner moved the scan: look again
    if (got < h) return fail(p);
    available = got;
  } else {
    available = p->source.length;
    target = h + W * VAD_WIN;
  }
  const int64_t upto = std::min(available, target);
  const size_t n = (size_t)(upto - h), whole = n / VAD_WIN, part = n % VAD_WIN;
  const size_t windows = whole + (part ? 1 : 0);
  if (p->vad_cap < n + VAD_WIN || !p->vad_p) {
    free_scan(p);
    p->vad_x = (float *)malloc((n + VAD_WIN) * sizeof(float));
    p->vad_p = (float *)malloc((windows + 1) * sizeof(float));
    if (!p->vad_x || !p->vad_p) return fail(p);
    p->vad_cap = n + VAD_WIN;
  }
  if (n && sv_audio_read(&p->source, h, p->vad_x, n) != 0) return fail(p);
  sv_vad *vad = p->asr->vad;
  if (whole) sv_vad_probs_on(vad, pool, p->vad_x, whole, p->vad_p);
  if (part) {
    float last[VAD_WIN] = {0};
    memcpy(last, p->vad_x + whole * VAD_WIN, part * sizeof(float));
    p->vad_p[whole] = sv_vad_prob(vad, last);
  }
  p->pos = upto;
  if (available < target) {
    p->end_reached = 1;
    p->end = available;
  }
  sv_span out[2];
  for (size_t i = 0; i < windows; i++)
    for (int s = 0; s < 2; s++)
      if (feed(p, s, out, sv_segs_step(&p->seg[s], out, p->vad_p[i])) != 0) return fail(p);
  if (p->end_reached)
    for (int s = 0; s < 2; s++) {
      if (feed(p, s, out, sv_segs_end(&p->seg[s], p->end, out)) != 0) return fail(p);
      if (sv_pads_end(&p->pads[s], p->end, out) && push_span(&p->list[s], out[0]) != 0) return fail(p);
    }
  if (plan_chunks(p) != 0) return fail(p);
  if (p->complete) free_scan(p);
  return 0;
}

void chunk_spans(sv_steps *p, size_t i, sv_span *padded, sv_span *core) {
  sv_lock_take(p->lock);
  if (padded) *padded = p->padded[i];
  if (core) *core = p->core[i];
  sv_lock_give(p->lock);
}

size_t planned(sv_steps *p) {
  sv_lock_take(p->lock);
  size_t n = p->n_chunks;
  sv_lock_give(p->lock);
  return n;
}

bool by_frame(const sv_token &a, const sv_token &b) { return a.frame < b.frame; }

// A growing source's next chunk may be planned only after the previous one
// was delivered, so the current spans are copied again when tokens arrive.
void refresh_current(sv_steps *p) {
  if (p->cur < planned(p)) chunk_spans(p, p->cur, &p->cur_pad, &p->cur_core);
}

void make_current(sv_steps *p, size_t i) {
  p->cur = i;
  p->state = 0;
  p->retry_busy = 0;
  refresh_current(p);
}

}  // namespace

extern "C" int64_t sv_gap_pieces(int64_t start, int64_t end, int64_t piece) {
  if (end <= start || piece <= 0) return 0;
  return (end - start + piece - 1) / piece;
}

extern "C" int sv_gap_chunks(const sv_audio *source, int64_t start, int64_t end, int64_t piece, sv_span **core,
                             sv_span **padded, size_t *count, size_t *cap) {
  const int64_t k = sv_gap_pieces(start, end, piece);
  if (k == 0) return 0;
  if (start < 0) return -1;
  float *block = (float *)malloc(32768 * sizeof(float));
  if (!block) return -1;
  int result = 0;
  for (int64_t i = 0; i < k && result == 0; i++) {
    const int64_t a = start + i * (end - start) / k, b = start + (i + 1) * (end - start) / k;
    if (b - a < 48000) continue;
    bool keep = false;
    for (int64_t at = a; at < b && !keep; at += 32768) {
      const size_t m = (size_t)std::min<int64_t>(32768, b - at);
      if (sv_audio_read(source, at, block, m) != 0) {
        result = -1;
        break;
      }
      for (size_t w = 0; w < m && !keep; w += VAD_WIN) {
        const size_t len = std::min<size_t>(VAD_WIN, m - w);
        double e = 0;
        for (size_t j = w; j < w + len; j++) {
          const double v = sv_sample_bound(block[j]);
          e += v * v;
        }
        keep = e > (double)len * 1e-5;
      }
    }
    if (result == 0 && keep) {
      size_t c1 = *cap, c2 = *cap;
      if (sv_grow((void **)core, &c1, *count + 1, sizeof(sv_span), 16) != 0 ||
          sv_grow((void **)padded, &c2, *count + 1, sizeof(sv_span), 16) != 0) {
        result = -1;
        break;
      }
      *cap = std::min(c1, c2);
      (*core)[*count] = sv_span{a, b};
      (*padded)[*count] = sv_span{a, b};
      (*count)++;
    }
  }
  free(block);
  return result;
}

extern "C" int sv_chunk_at(const sv_span *spans, size_t n, int64_t next_start, int final, int64_t limit, size_t first,
                           int64_t L, int64_t O, int64_t G, sv_span *core, sv_span *padded, size_t *last_out) {
  auto half = [G](int64_t g) { return g < 2 * G ? g / 2 : G; };
  struct Cand {
    int64_t end, ext;
  };
  // Where a chunk that ends with span i would end; false when that cannot be
  // known yet.
  auto cand = [&](size_t i, Cand *c) {
    int64_t r;
    bool follows = true;
    if (i + 1 < n)
      r = spans[i + 1].start;
    else if (next_start >= 0)
      r = next_start;
    else {
      if (!final) return false;
      r = limit;
      follows = false;
    }
    c->end = spans[i].end + half(r - spans[i].end);
    c->ext = 0;
    if (follows && r - spans[i].end < G) {
      if (!final && limit - c->end < O) return false;
      c->ext = std::max<int64_t>(0, std::min(O, limit - c->end));
    }
    return true;
  };
  const int64_t prev_end = first > 0 ? spans[first - 1].end : 0;
  int64_t start = spans[first].start - half(spans[first].start - prev_end);
  Cand best;
  if (!cand(first, &best)) return 0;
  size_t last = first;
  bool reached = false;
  for (size_t i = first + 1; i < n; i++) {
    Cand c;
    if (!cand(i, &c)) return 0;
    if (c.end - start > L) {
      reached = true;
      break;
    }
    if (c.end + c.ext - start <= L) {
      best = c;
      last = i;
    }
  }
  if (!final && !reached) return 0;
  int64_t end = best.end;
  if (end - start > L) {
    start = std::max(start, spans[first].end - L);
    end = std::min(end, start + L);
  }
  if (end + best.ext - start > L) best.ext = 0;
  *core = sv_span{start, end};
  *padded = sv_span{start, end + best.ext};
  *last_out = last;
  return 1;
}

extern "C" sv_steps *sv_steps_new(sv_asr *asr, const sv_audio *source, const sv_transcribe_options *options,
                                  char *err, size_t err_size) {
  const sv_transcribe_options o = options ? *options : sv_transcribe_options{30.72, 1, 1};
  const sv_model *m = asr->model;
  const uint32_t rate = sv_model_rate(m);
  // A chunk must hold at least a second; an absurd length would overflow
  // the sample counts.
  if (!isfinite(o.chunk_seconds) || o.chunk_seconds < 1.0 || o.chunk_seconds > 86400.0) {
    say(err, err_size, "chunk_seconds must be a finite number of seconds from 1 to 86400");
    return nullptr;
  }
  const int64_t L = (int64_t)(o.chunk_seconds * rate);
  if (L < (int64_t)rate) {
    say(err, err_size, "chunk_seconds must be a finite number of seconds from 1 to 86400");
    return nullptr;
  }
  if (!asr->vad && !(asr->vad = sv_vad_new(m))) {
    say(err, err_size, m->vad_conv1_w ? "out of memory for the voice-activity network"
                                     : "the model has no voice-activity network");
    return nullptr;
  }
  sv_vad_reset(asr->vad);
  sv_steps *p = (sv_steps *)calloc(1, sizeof(sv_steps));
  if (!p || !(p->lock = sv_lock_new())) {
    free(p);
    say(err, err_size, "out of memory while planning chunks");
    return nullptr;
  }
  p->model = m;
  p->asr = asr;
  p->source = *source;
  p->rate = rate;
  p->q = (int64_t)llround(sv_model_frame_seconds(m) * rate);
  if (p->q <= 0) p->q = 1;
  p->L = L;
  p->O = o.overlap ? 2 * (int64_t)rate : 0;
  if (p->L < 4 * p->O) p->O = 0;
  p->retry = o.retry != 0;
  p->chunk_seconds = o.chunk_seconds;
  p->next_hand = 0;
  sv_seg_options so;
  sv_seg_defaults(&so);
  // Room before a chunk's first span for the largest half-gap (one second)
  // when chunks overlap: otherwise a chunk of speech longer than a chunk
  // that follows a pause has no room left for its overlap, and the word at
  // the cut would reach both chunks unstitched.
  const double room = p->O ? 1.0 : 0.1;
  so.max_speech_s = o.chunk_seconds - (double)p->O / rate - 2 * so.speech_pad_ms / 1000 - room;
  sv_segs_init(&p->seg[0], rate, &so);
  sv_pads_init(&p->pads[0], rate, &so);
  so.min_silence_ms = 32;
  sv_segs_init(&p->seg[1], rate, &so);
  sv_pads_init(&p->pads[1], rate, &so);
  return p;
}

extern "C" void sv_steps_free(sv_steps *p) {
  if (!p) return;
  free_scan(p);
  for (int s = 0; s < 2; s++) free(p->list[s].v);
  free(p->core);
  free(p->padded);
  for (size_t i = 0; i < p->slot_cap; i++) {
    free(p->slots[i].raw);
    free(p->slots[i].kept);
  }
  free(p->slots);
  free(p->merged);
  free(p->words);
  free(p->cand);
  free(p->buf);
  free(p->text);
  sv_lock_free(p->lock);
  free(p);
}

extern "C" int sv_steps_scan(sv_steps *p, size_t wanted, sv_pool *pool) {
  sv_lock_take(p->lock);
  int r;
  for (;;) {
    if (p->failed) {
      r = -1;
      break;
    }
    if (wanted < p->n_chunks) {
      r = 1;
      break;
    }
    if (p->complete) {
      r = 0;
      break;
    }
    // A stop ends the scan between steps (the scan of a long recording alone
    // takes seconds); the plan itself stays sound.
    if (sv_stop_asked(p->asr->stop)) {
      r = -1;
      break;
    }
    const double t0 = sv_os_now();
    const int step = scan_step(p, pool);
    p->scan_seconds += sv_os_now() - t0;
    if (step != 0) {
      r = -1;
      break;
    }
  }
  sv_lock_give(p->lock);
  return r;
}

extern "C" void sv_steps_spans(sv_steps *p, size_t index, sv_span *padded, sv_span *core) {
  chunk_spans(p, index, padded, core);
}

extern "C" int sv_steps_level(sv_steps *p) {
  const double t0 = sv_os_now();
  double sum = 0;
  int64_t count = 0, total = 0;
  const sv_span_list *l1 = &p->list[0];
  for (size_t c = 0; c < p->n_chunks; c++) {
    if (sv_stop_asked(p->asr->stop)) return -1;
    const sv_span s = p->core[c];
    total += s.end - s.start;
    for (size_t i = 0; i < l1->n; i++) {
      const int64_t a = std::max(s.start, l1->v[i].start), b = std::min(s.end, l1->v[i].end);
      if (a >= b) continue;
      if (sv_grow((void **)&p->buf, &p->buf_cap, (size_t)(b - a), sizeof(float), 16384) != 0) return fail(p);
      if (sv_audio_read(&p->source, a, p->buf, (size_t)(b - a)) != 0) return fail(p);
      for (int64_t j = 0; j < b - a; j++)
        if (isfinite(p->buf[j])) {
          const double v = sv_sample_bound(p->buf[j]);
          sum += v * v;
          count++;
        }
    }
  }
  p->total = total;
  p->level = count ? sum / (double)count * 0.39810717055349726 : 0.0;
  p->budget = std::max((int64_t)floor((double)total * 0.2), p->L);
  p->scan_seconds += sv_os_now() - t0;
  return 0;
}

extern "C" int sv_steps_advance(sv_steps *p) {
  if (p->failed) return -1;
  if (p->state == 2 || p->retry_busy || p->cur >= planned(p)) return 0;
  if (p->state == 0) {
    if (p->cur >= p->slot_cap || !p->slots[p->cur].have_raw) return 0;
    sv_chunk_slot *sl = &p->slots[p->cur];
    refresh_current(p);
    if (sv_steps_merge(p, sl->raw, sl->n_raw) != 0) return fail(p);
    free(sl->raw);
    sl->raw = nullptr;
    p->state = 1;
  }
  sv_span next;
  if (sv_steps_next_retry(p, &next)) return 0;
  std::stable_sort(p->merged, p->merged + p->n_merged, by_frame);
  p->state = 2;
  p->done += p->cur_core.end - p->cur_core.start;
  return 0;
}

extern "C" int sv_steps_job(sv_steps *p, sv_plan_job *out) {
  if (p->failed || sv_steps_advance(p) != 0) return -1;
  sv_span span;
  if (p->state == 1 && !p->retry_busy && sv_steps_next_retry(p, &span)) {
    *out = sv_plan_job{p->cur, 1, span};
    p->retry_busy = 1;
    return 1;
  }
  if (p->next_hand != SIZE_MAX && p->next_hand < planned(p)) {
    sv_span padded;
    chunk_spans(p, p->next_hand, &padded, nullptr);
    *out = sv_plan_job{p->next_hand, 0, padded};
    p->next_hand++;
    return 1;
  }
  return 0;
}

extern "C" int sv_steps_put(sv_steps *p, const sv_plan_job *job, const sv_token *tokens, int64_t n) {
  if (p->failed || n < 0) return fail(p);
  if (!job->retry) {
    const size_t i = job->index;
    // A disabled hand-out counter (SIZE_MAX) sets no limit: the runners hand
    // out the chunks themselves.
    if (i < p->cur || (p->next_hand != SIZE_MAX && i >= p->next_hand) || i >= planned(p)) return fail(p);
    sv_span padded;
    chunk_spans(p, i, &padded, nullptr);
    if (padded.start != job->span.start || padded.end != job->span.end) return fail(p);
    const size_t old = p->slot_cap;
    if (sv_grow((void **)&p->slots, &p->slot_cap, i + 1, sizeof(sv_chunk_slot), 16) != 0) return fail(p);
    memset(p->slots + old, 0, (p->slot_cap - old) * sizeof(sv_chunk_slot));
    sv_chunk_slot *sl = &p->slots[i];
    if (sl->have_raw || (i == p->cur && p->state != 0)) return fail(p);
    if (i == p->cur) {
      refresh_current(p);
      if (sv_steps_merge(p, tokens, (size_t)n) != 0) return fail(p);
      p->state = 1;
    } else {
      sl->raw = (sv_token *)malloc((size_t)(n ? n : 1) * sizeof(sv_token));
      if (!sl->raw) return fail(p);
      if (n) memcpy(sl->raw, tokens, (size_t)n * sizeof(sv_token));
      sl->n_raw = (size_t)n;
      sl->have_raw = 1;
    }
  } else {
    sv_span span;
    if (!p->retry_busy || job->index != p->cur || !sv_steps_next_retry(p, &span) || span.start != job->span.start ||
        span.end != job->span.end)
      return fail(p);
    if (sv_steps_add_retry(p, span.start, span.end, tokens, (size_t)n) != 0) return fail(p);
    p->retry_busy = 0;
  }
  return sv_steps_advance(p);
}

namespace {

struct Run {
  sv_steps *plan;
  sv_asr *asr;
  sv_transcribe_fn fn;
  void *user;
  double caller_seconds;  // inside the caller's callback
};

int transcribe_step(Run *r, size_t index, const sv_token *tokens, size_t n, float *joint);

int deliver(Run *r, int final_pass) {
  sv_steps *p = r->plan;
  const bool known = !p->growing;
  sv_chunk_result res = {
      .index = (int64_t)p->cur,
      .count = known ? (int64_t)planned(p) : 0,
      .start = p->cur_core.start,
      .end = p->cur_core.end,
      .tokens = p->merged,
      .n_tokens = (int64_t)p->n_merged,
      .retried = p->retried,
      .done = final_pass ? p->total : p->done,
      .total = known ? p->total : 0,
      .first_frame = (uint32_t)sv_frame_of(p->model, p->cur_core.start),
      .provisional = final_pass ? 0 : p->provisional,
  };
  // Tokens worked out over weights that changed under the run are not
  // delivered as a transcript.
  if (sv_model_changed(p->model)) {
    say(r->asr->error, sizeof r->asr->error, SV_MODEL_CHANGED);
    return -1;
  }
  const double t0 = sv_os_now();
  const int stop = r->fn(r->user, &res) != 0 ? 1 : 0;
  r->caller_seconds += sv_os_now() - t0;
  return stop;
}

// Reads a re-run span and transcribes it on the recognizer; the token count
// (tokens in the recognizer's array) or -1.
int64_t rerun(sv_steps *p, sv_asr *asr, sv_span span, float *joint) {
  const size_t n = (size_t)(span.end - span.start);
  if (sv_grow((void **)&p->buf, &p->buf_cap, n, sizeof(float), 16384) != 0) return -1;
  if (sv_audio_read(&p->source, span.start, p->buf, n) != 0) return -1;
  return sv_retry_run(asr, p->buf, n, joint);
}

int transcribe_cb(void *user, size_t index, const sv_token *tokens, size_t n, float *joint) {
  Run *r = (Run *)user;
  const double t0 = sv_os_now(), c0 = r->caller_seconds;
  const int result = transcribe_step(r, index, tokens, n, joint);
  r->asr->lf_stitch_seconds += (sv_os_now() - t0) - (r->caller_seconds - c0);
  return result;
}

int transcribe_step(Run *r, size_t index, const sv_token *tokens, size_t n, float *joint) {
  sv_steps *p = r->plan;
  sv_plan_job job = {index, 0, {0, 0}};
  chunk_spans(p, index, &job.span, nullptr);
  if (sv_steps_put(p, &job, tokens, (int64_t)n) != 0) return -1;
  for (;;) {
    const int got = sv_steps_job(p, &job);
    if (got < 0) return -1;
    if (got == 0) break;
    if (!job.retry) return fail(p);  // the runners hand out the chunks
    const int64_t k = rerun(p, r->asr, job.span, joint);
    if (k < 0 || sv_steps_put(p, &job, r->asr->tokens, k) != 0) return fail(p);
  }
  if (sv_steps_advance(p) != 0 || p->state != 2) return fail(p);
  const int stop = deliver(r, 0);
  make_current(p, p->cur + 1);
  return stop;
}

int scan_cb(void *user, size_t index, sv_pool *pool, sv_span *out) {
  sv_steps *p = (sv_steps *)user;
  const int r = sv_steps_scan(p, index, pool);
  if (r == 1) chunk_spans(p, index, out, nullptr);
  return r;
}

// The final pass of a growing source: chunks delivered provisionally get
// their re-runs, measured against the whole recording's level.
int transcribe_finish(Run *r) {
  sv_steps *p = r->plan;
  // With no chunk to deliver again, every chunk has been delivered: the run
  // is done, and a stop raised in the last delivery has nothing to hold back.
  bool any = false;
  for (size_t i = 0; i < p->n_chunks && i < p->slot_cap; i++) any |= p->slots[i].provisional != 0;
  if (!any) {
    p->growing = 0;
    return 0;
  }
  if (sv_steps_level(p) != 0) return -1;
  p->growing = 0;
  sv_throttle t = sv_os_unthrottle();
  int result = 0;
  for (size_t i = 0; i < p->n_chunks && i < p->slot_cap && result == 0; i++) {
    sv_chunk_slot *sl = &p->slots[i];
    if (!sl->provisional) continue;
    make_current(p, i);
    if (sv_grow((void **)&p->merged, &p->merged_cap, sl->n_kept + 1, sizeof(sv_token), 64) != 0) {
      result = -1;
      break;
    }
    memcpy(p->merged, sl->kept, sl->n_kept * sizeof(sv_token));
    p->n_merged = sl->n_kept;
    p->f0 = sl->kept_f0;
    p->retried = 0;
    p->provisional = 0;
    const int nc = sv_find_retries(p, p->cur_core, p->merged, p->n_merged, p->f0, 0, INT64_MAX);
    if (nc < 0) {
      result = -1;
      break;
    }
    p->n_cand = (size_t)nc;
    p->next_cand = 0;
    sv_span span;
    while (result == 0 && sv_steps_next_retry(p, &span)) {
      const int64_t k = rerun(p, r->asr, span, r->asr->joint[0]);
      if (k < 0 || sv_steps_add_retry(p, span.start, span.end, r->asr->tokens, (size_t)k) != 0) result = -1;
    }
    if (result) break;
    std::stable_sort(p->merged, p->merged + p->n_merged, by_frame);
    result = deliver(r, 1);
  }
  sv_os_rethrottle(t);
  return result;
}

}  // namespace

extern "C" const char *sv_asr_error(const sv_asr *asr) { return asr ? asr->error : ""; }

extern "C" int sv_asr_transcribe(sv_asr *asr, const sv_audio *source, const sv_transcribe_options *options,
                                 sv_transcribe_fn fn, void *user) {
  return sv_asr_transcribe_until(asr, source, options, fn, user, nullptr, nullptr);
}

extern "C" int sv_asr_transcribe_until(sv_asr *asr, const sv_audio *source, const sv_transcribe_options *options,
                                       sv_transcribe_fn fn, void *user, sv_stop_fn stop, void *stop_user) {
  if (!asr || !source || !fn) return SV_TRANSCRIBE_FAILED;
  asr->error[0] = 0;
  if (sv_model_changed(asr->model)) {
    say(asr->error, sizeof asr->error, SV_MODEL_CHANGED);
    return SV_TRANSCRIBE_FAILED;
  }
  if (source->length == 0) return SV_TRANSCRIBE_DONE;
  if (source->length < 0 && !source->avail) {
    say(asr->error, sizeof asr->error, "a growing source needs an avail callback");
    return SV_TRANSCRIBE_FAILED;
  }
  sv_turns turns;
  sv_audio wrapped;
  if (sv_audio_turns(&turns, source, &wrapped) != 0) {
    say(asr->error, sizeof asr->error, "out of memory while transcribing");
    return SV_TRANSCRIBE_FAILED;
  }
  const bool growing = source->length < 0;
  if (growing) wrapped.length = INT64_MAX;
  sv_steps *p = sv_steps_new(asr, &wrapped, options, asr->error, sizeof asr->error);
  if (!p) {
    sv_audio_turns_free(&turns);
    return SV_TRANSCRIBE_FAILED;
  }
  if (growing) {
    p->growing = 1;
    p->avail = source->avail;
    p->avail_user = source->user;
  }
  Run run = {p, asr, fn, user, 0};
  asr->lf_scan_seconds = asr->lf_stitch_seconds = 0;
  // Every engine thread of the run has returned when this call does, so the
  // request may live here.
  sv_stop request = {stop, stop_user, 0};
  asr->stop = stop ? &request : nullptr;
  int result = sv_steps_scan(p, growing ? 0 : SIZE_MAX, asr->pool);
  // Both runners hand out the chunks themselves; the plan only hands out
  // re-runs.
  p->next_hand = SIZE_MAX;
  if (result >= 0) {
    make_current(p, 0);
    if (p->complete) {
      p->growing = 0;
      result = sv_steps_level(p);
      if (result == 0) result = sv_run_chunks_with(asr, &wrapped, p->padded, p->n_chunks, transcribe_cb, &run);
    } else {
      sv_span_source planner = {scan_cb, p};
      result = sv_run_source_with(asr, &wrapped, &planner, p->L, transcribe_cb, &run);
      if (result == 0) {
        const double t0 = sv_os_now(), c0 = run.caller_seconds;
        result = transcribe_finish(&run);
        asr->lf_stitch_seconds += (sv_os_now() - t0) - (run.caller_seconds - c0);
      }
    }
  }
  asr->stop = nullptr;
  // Whatever a stop cut short (a scan, an encoding, a decode, a re-run) ends
  // the run as stopped, not failed.
  if (result != 0 && __atomic_load_n(&request.hit, __ATOMIC_ACQUIRE)) {
    result = SV_TRANSCRIBE_STOPPED;
    asr->error[0] = 0;
  }
  if (result < 0 && !asr->error[0])
    say(asr->error, sizeof asr->error,
        p->failed ? "the recording could not be read or planned" : "a chunk could not be transcribed");
  if (result > 0) result = SV_TRANSCRIBE_STOPPED;
  asr->lf_scan_seconds = p->scan_seconds;
  sv_steps_free(p);
  sv_audio_turns_free(&turns);
  return result;
}
