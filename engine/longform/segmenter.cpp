// Speech segmenter and padder: window probabilities to speech spans, as
// streams. Hysteresis between the start and the stop threshold keeps a
// wavering probability from chopping a span; an over-long span is split at
// its best pause; the padder widens spans and splits short pauses between
// neighbours in the middle, so padded spans never overlap.
#include <math.h>

#include "sorvat.h"

// Returns the defaults and also writes them to o when o is not null; a neg_threshold of -1 asks
// sv_segs_init to derive the stop threshold.
extern "C" sv_seg_options sv_seg_defaults(sv_seg_options *o) {
  sv_seg_options d = {
      .threshold = 0.5,
      .neg_threshold = -1,
      .min_speech_ms = 250,
      .max_speech_s = INFINITY,
      .min_silence_ms = 100,
      .speech_pad_ms = 30,
      .min_silence_at_max_ms = 98,
      .use_max_silence = 1,
  };
  if (o) *o = d;
  return d;
}

namespace {

void clear_silence(sv_segs *s) {
  s->temp_end = 0;
  s->prev_end = 0;
  s->next_start = 0;
  s->n_candidates = 0;
  s->longest_start = 0;
  s->longest_len = 0;
}

void clear_all(sv_segs *s) {
  s->triggered = 0;
  s->open = 0;
  clear_silence(s);
}

}  // namespace

extern "C" void sv_segs_init(sv_segs *s, uint32_t rate, const sv_seg_options *options) {
  sv_seg_options o = options ? *options : sv_seg_defaults(nullptr);
  const double r = rate;
  *s = sv_segs{};
  // Converts every millisecond option to samples. At 16000 Hz the defaults give min_silence 1600
  // samples, a little over three 512-sample windows, and pad 480.
  s->window = rate == SV_SAMPLE_RATE ? 512 : 256;
  s->min_speech = o.min_speech_ms * r / 1000;
  s->pad = o.speech_pad_ms * r / 1000;
  s->min_silence = o.min_silence_ms * r / 1000;
  s->min_silence_at_max = o.min_silence_at_max_ms * r / 1000;
  // The window and both pads are taken off the limit, so a span stays under max_speech_s even
  // after padding.
  s->max_speech = o.max_speech_s * r - (double)s->window - 2 * s->pad;
  s->threshold = o.threshold;
  // A negative stop threshold is derived from the start threshold: 0.5 gives 0.35, and it never
  // drops below 0.01.
  s->neg_threshold = o.neg_threshold < 0 ? fmax(o.threshold - 0.15, 0.01) : o.neg_threshold;
  s->use_max_silence = o.use_max_silence;
}

// Returns how many spans were written. out needs room for two, because a cut for length and a
// close on silence can both happen in the same window.
extern "C" int sv_segs_step(sv_segs *s, sv_span *out, double p) {
  // x is this window's first sample. The counter is bumped before anything else, so sv_segs_floor
  // sees the next window.
  const int64_t x = s->window * s->windows;
  s->windows++;
  int emitted = 0;
  if (p >= s->threshold) {
    // A pause has just ended inside the span. If it is long enough it becomes a cut candidate, and
    // only the longest one is remembered.
    if (s->temp_end) {
      const int64_t len = x - s->temp_end;
      if ((double)len > s->min_silence_at_max) {
        if (s->n_candidates == 0 || len > s->longest_len) {
          s->longest_start = s->temp_end;
          s->longest_len = len;
        }
        s->n_candidates++;
      }
      s->temp_end = 0;
    }
    if (s->next_start < s->prev_end) s->next_start = x;
    if (!s->triggered) {
      s->triggered = 1;
      s->open = 1;
      s->start = x;
      return 0;
    }
  } else if (!s->triggered) {
    return 0;
  }

  // The open span has grown past max_speech. It is cut at the longest pause if there is one,
  // otherwise at x or at prev_end.
  if ((double)(x - s->start) > s->max_speech) {
    if (s->use_max_silence && s->n_candidates > 0) {
      out[emitted++] = sv_span{s->start, s->longest_start};
      // The silence's length, not its end, is compared with x: a quirk kept
      // so that spans stay where they always were.
      if (s->longest_len < x)
        s->start = s->longest_start + s->longest_len;
      else
        s->triggered = s->open = 0;
    } else if (s->prev_end == 0) {
      out[emitted++] = sv_span{s->start, x};
      clear_all(s);
      return 1;
    } else {
      out[emitted++] = sv_span{s->start, s->prev_end};
      if (s->next_start < s->prev_end)
        s->triggered = s->open = 0;
      else
        s->start = s->next_start;
    }
    clear_silence(s);
    // While still in a span and silent, the window goes on to the silence step, which may close
    // the span as well.
    if (!s->triggered || p >= s->neg_threshold) return emitted;
  } else if (p >= s->neg_threshold) {
    return 0;
  }

  // Silence inside a span.
  int64_t len = 0;
  // The first silent window marks where the pause began; later windows measure from it.
  if (s->temp_end == 0)
    s->temp_end = x;
  else
    len = x - s->temp_end;
  if (!s->use_max_silence && (double)len > s->min_silence_at_max) s->prev_end = s->temp_end;
  if ((double)len < s->min_silence) return emitted;
  // The span is closed at the start of the pause and emitted only if it is longer than min_speech;
  // a shorter one is dropped.
  if ((double)(s->temp_end - s->start) > s->min_speech) out[emitted++] = sv_span{s->start, s->temp_end};
  clear_all(s);
  return emitted;
}

extern "C" int sv_segs_end(const sv_segs *s, int64_t end, sv_span *out) {
  // Flushes the open span at end, again only if it is longer than min_speech.
  if (!s->open || (double)(end - s->start) <= s->min_speech) return 0;
  *out = sv_span{s->start, end};
  return 1;
}

// Returns the earliest sample that a later span could still start at.
extern "C" int64_t sv_segs_floor(const sv_segs *s) { return s->open ? s->start : s->window * s->windows; }

extern "C" void sv_pads_init(sv_pads *p, uint32_t rate, const sv_seg_options *options) {
  *p = sv_pads{};
  p->pad = (options ? options->speech_pad_ms : 30.0) * rate / 1000;
}

// Holds one span back until the next one shows the gap to split.
extern "C" int sv_pads_put(sv_pads *p, int64_t start, int64_t end, sv_span *out) {
  if (!p->started) {
    p->started = 1;
    p->pending = 1;
    const double s0 = (double)start - p->pad;
    p->span = sv_span{s0 > 0 ? (int64_t)s0 : 0, end};
    return 0;
  }
  const int64_t g = start - p->span.end;
  int64_t next;
  // When the gap is under two pads, each side gets half of it. With pad 480 and a gap of 600, each
  // side gets 300 and the spans meet.
  if (2 * p->pad > (double)g) {
    const int64_t half = (int64_t)floor((double)g / 2);
    p->span.end += half;
    next = start - half;
  } else {
    p->span.end += (int64_t)p->pad;
    next = (int64_t)((double)start - p->pad);
  }
  if (next < 0) next = 0;
  *out = p->span;
  p->span = sv_span{next, end};
  p->pending = 1;
  return 1;
}

extern "C" int sv_pads_end(sv_pads *p, int64_t end, sv_span *out) {
  if (!p->pending) return 0;
  // The last span gets its trailing pad, clipped to the end of the audio.
  int64_t e = p->span.end + (int64_t)p->pad;
  *out = sv_span{p->span.start, e < end ? e : end};
  p->pending = 0;
  return 1;
}
