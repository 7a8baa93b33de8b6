/*
 * Implements a scripted engine for the library's tests, with each handle being the address of one
 * of the double's own structs cast back on every call. `tokens` grows a model's piece list as
 * words arrive. `text`, `words` and `sentences` then rebuild words from the "_" mark at the start
 * of a piece. `transcribe` replays the scripted deliveries through the caller's callback and can
 * end with a scripted failure. The diarizer functions count fed samples and send out per-frame
 * speaker probabilities from `speaker_at_frame`, holding back `lag_frames` until `diar_finish`
 * flushes and zeroes the counters.
 */
#include "engine_double.h"

#include <algorithm>
#include <cstring>

namespace sorvat::testing {

namespace {
const DoubleModel &M(const sv_model *m) { return *reinterpret_cast<const DoubleModel *>(m); }
DoubleDiarizer &D(sv_diar *d) { return *reinterpret_cast<DoubleDiarizer *>(d); }
bool starts_word(const std::string &piece) { return !piece.empty() && piece[0] == '_'; }
// Samples per frame: at the default 16000 Hz rate, 1280 samples are 0.08 s, matching
// `frame_seconds`.
constexpr uint64_t kFrameSamples = 1280;
}  // namespace

std::vector<sv_token> EngineDouble::tokens(DoubleModel &m,
                                           const std::vector<std::pair<std::string, uint32_t>> &words,
                                           uint32_t duration) {
  std::vector<sv_token> out;
  for (const auto &[word, frame] : words) {
    // "+" joins a continuation piece to the word before it.
    std::string piece = word[0] == '+' ? word.substr(1) : "_" + word;
    auto it = std::find(m.pieces.begin(), m.pieces.end(), piece);
    // The id is taken before the push, so a new piece gets the old size, which is its index once
    // appended.
    uint32_t id = static_cast<uint32_t>(it - m.pieces.begin());
    if (it == m.pieces.end()) m.pieces.push_back(piece);
    out.push_back({id, frame, duration});
  }
  return out;
}

const char *EngineDouble::model_name(const sv_model *m) const { return M(m).name.c_str(); }
uint32_t EngineDouble::model_rate(const sv_model *m) const { return M(m).rate; }
double EngineDouble::model_frame_seconds(const sv_model *m) const { return M(m).frame_seconds; }
int EngineDouble::model_speakers(const sv_model *m) const { return M(m).speakers; }

size_t EngineDouble::text(const sv_model *m, const sv_token *t, size_t n, char *buf, size_t size) const {
  std::string s;
  for (size_t i = 0; i < n; i++) {
    const std::string &p = M(m).pieces.at(t[i].id);
    if (starts_word(p)) {
      // Only word-starting pieces get a space before them; continuation pieces are glued to the
      // previous piece.
      if (!s.empty()) s += ' ';
      s += p.substr(1);
    } else {
      s += p;
    }
  }
  // The full length is returned even when the text is cut: "hi there" with size 4 writes "hi " and
  // returns 8. With size 0 nothing is written.
  if (size > 0) {
    size_t k = std::min(s.size(), size - 1);
    std::memcpy(buf, s.data(), k);
    buf[k] = '\0';
  }
  return s.size();
}

size_t EngineDouble::words(const sv_model *m, const sv_token *t, size_t n, sv_word *out) const {
  size_t count = 0;
  for (size_t i = 0; i < n; i++) {
    // The first token always opens a word, even without the "_" mark.
    if (i == 0 || starts_word(M(m).pieces.at(t[i].id))) {
      out[count++] = {static_cast<uint32_t>(i), 0, t[i].frame, 0};
    }
    // The word's count grows with each token, and its end frame is overwritten each time, so the
    // last token sets it.
    sv_word &w = out[count - 1];
    w.count++;
    w.end_frame = t[i].frame + t[i].duration;
  }
  return count;
}

int64_t EngineDouble::sentences(const sv_model *m, const sv_token *t, size_t n, const int32_t *speakers,
                            const char *language, int keep_tail, sv_sentence *out) const {
  if (sentences_fail) return -1;
  // There are never more words than tokens, so n slots are enough.
  std::vector<sv_word> w(n);
  size_t nw = words(m, t, n, w.data());
  int count = 0;
  uint32_t first = 0;
  for (size_t i = 0; i < nw; i++) {
    uint32_t end = w[i].first + w[i].count;
    std::string last = M(m).pieces.at(t[end - 1].id);
    bool ends = !last.empty() && std::strchr(".?!", last.back());
    // Speakers are indexed by token and compared at the first token of this word and of the next.
    bool change = speakers && i + 1 < nw && speakers[w[i + 1].first] != speakers[w[i].first];
    if (i + 1 == nw) {
      // A tail without closing punctuation is dropped unless `keep_tail` is set. For "hi." "there"
      // with `keep_tail` 0, this yields one sentence {0, 1}.
      if (keep_tail || ends) out[count++] = {first, end - first, 0};
    } else if (ends || change) {
      out[count++] = {first, end - first, 0};
      first = end;
    }
  }
  return count;
}

const char *EngineDouble::language(const sv_caption_word *words, size_t n) const {
  language_texts_.clear();
  for (size_t i = 0; i < n; i++) language_texts_.push_back(words[i].text);
  const_cast<EngineDouble *>(this)->languages_asked.push_back(std::to_string(n));
  // Fewer than three words never get a language.
  if (language_answer.empty() || n < 3) return nullptr;
  return language_answer.c_str();
}

int EngineDouble::transcribe(sv_asr *, std::span<const float>, sv_transcribe_fn fn, void *user,
                             sv_stop_fn stop, void *stop_user, std::string &message) {
  for (const Delivery &d : deliveries) {
    // The stop is checked before each delivery, so a stop returns 1 before that chunk reaches
    // `fn`.
    if (asks_stop && stop && stop(stop_user)) return 1;
    sv_chunk_result r{};
    r.index = d.index;
    r.count = d.count;
    r.start = d.start;
    r.end = d.end;
    r.tokens = d.tokens.data();
    r.n_tokens = static_cast<int64_t>(d.tokens.size());
    r.retried = d.retried;
    r.done = d.done;
    r.total = d.total;
    // `start` is in samples, so start 2560 gives frame 2.
    r.first_frame = static_cast<uint32_t>(d.start / 1280);
    r.provisional = d.provisional;
    delivered++;
    // `delivered` already counts the chunk whose callback aborted.
    if (fn(user, &r) != 0) return 1;
  }
  // A scripted failure comes only after every delivery has been made.
  if (fail_rc) {
    message = fail_message;
    return fail_rc;
  }
  return 0;
}

void EngineDouble::diar_reset(sv_diar *d) {
  DoubleDiarizer &x = D(d);
  x.received = x.emitted = 0;
  x.resets++;
}

namespace {
int emit(DoubleDiarizer &x, uint64_t upto, sv_diar_fn fn, void *user) {
  if (upto <= x.emitted) return 0;
  std::vector<float> probs;
  // The layout is frame-major with `n_spk` values per frame. The frame's speaker gets 0.9 and the
  // others 0.05; frames past the list get 0.05 for everyone.
  for (uint64_t f = x.emitted; f < upto; f++)
    for (int k = 0; k < x.n_spk; k++) {
      int who = f < x.speaker_at_frame.size() ? x.speaker_at_frame[f] : -1;
      probs.push_back(who == k ? 0.9f : 0.05f);
    }
  uint64_t first = x.emitted;
  x.emitted = upto;
  return fn(user, first, upto - first, probs.data());
}
}  // namespace

int EngineDouble::diar_feed(sv_diar *d, const float *, size_t n, sv_diar_fn fn, void *user) {
  DoubleDiarizer &x = D(d);
  // The failing call is zero-based. It returns before being recorded, so neither `feeds` nor
  // `received` changes.
  if (x.fail_feed_at >= 0 && static_cast<int64_t>(x.feeds.size()) == x.fail_feed_at) return -1;
  x.feeds.push_back({x.received, x.received + n});
  x.received += n;
  if (x.on_feed) x.on_feed();
  uint64_t whole = x.received / kFrameSamples;
  // For example, 4000 samples give 3 whole frames, and with a lag of 1 frames up to 2 are sent.
  uint64_t upto = whole > x.lag_frames ? whole - x.lag_frames : 0;
  return emit(x, upto, fn, user);
}

int EngineDouble::diar_finish(sv_diar *d, sv_diar_fn fn, void *user) {
  DoubleDiarizer &x = D(d);
  x.finishes++;
  // This rounds up so a partial last frame is sent too: 4000 samples give 4 frames.
  int rc = emit(x, (x.received + kFrameSamples - 1) / kFrameSamples, fn, user);
  x.received = x.emitted = 0;  // the real one resets after a finish
  return rc;
}

size_t EngineDouble::speaker_segments(const sv_model *m, const float *p, size_t frames,
                                      sv_speaker_segment *out) const {
  // At least one column is used, so a model with no speakers still reads `p` as one value per
  // frame.
  int c = std::max(M(m).speakers, 1);
  std::vector<sv_speaker_segment> segs;
  for (int k = 0; k < c; k++) {
    for (size_t f = 0; f < frames;) {
      if (p[f * c + k] <= 0.5f) {
        f++;
        continue;
      }
      size_t g = f;
      while (g < frames && p[g * c + k] > 0.5f) g++;
      segs.push_back({static_cast<int64_t>(f * kFrameSamples), static_cast<int64_t>(g * kFrameSamples), k});
      f = g;
    }
  }
  // Segments are ordered by start sample, then speaker index. `out` must have room for every
  // segment.
  std::sort(segs.begin(), segs.end(), [](const auto &a, const auto &b) {
    return a.start != b.start ? a.start < b.start : a.speaker < b.speaker;
  });
  std::copy(segs.begin(), segs.end(), out);
  return segs.size();
}

void EngineDouble::speakers(const sv_model *m, const float *p, size_t frames, uint32_t block,
                            const sv_span *spans, size_t n, int32_t *out) const {
  int c = std::max(M(m).speakers, 1);
  for (size_t i = 0; i < n; i++) {
    std::vector<double> sum(c, 0.0);
    size_t a = static_cast<size_t>(spans[i].start / block);
    // Sample spans round outward to whole blocks: start 1000 and end 3000 with block 1280 cover
    // frames 0 to 2. The range is then clamped to `frames`.
    size_t b = static_cast<size_t>((spans[i].end + block - 1) / block);
    for (size_t f = a; f < std::min(b, frames); f++)
      for (int k = 0; k < c; k++) sum[k] += p[f * c + k];
    // Ties and empty ranges go to the lowest speaker index.
    out[i] = static_cast<int32_t>(std::max_element(sum.begin(), sum.end()) - sum.begin());
  }
}

}  // namespace sorvat::testing
