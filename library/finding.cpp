#include "library/finding.h"

#include <algorithm>
#include <cmath>

#include "library/speakers.h"

namespace sorvat {

namespace {

// Word spans use the shipped speaker model's frame: ready-ness of a span and
// its speaker are judged on 1280-sample frames.
constexpr int64_t kFrame = 1280;

struct Run {
  size_t speaker;
  uint64_t first, end;
};

int64_t round_half_away(double v) { return static_cast<int64_t>(std::round(v)); }

int64_t ceil_div(int64_t a, int64_t b) { return a >= 0 ? (a + b - 1) / b : -((-a) / b); }
int64_t floor_div(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

}  // namespace

std::variant<FoundSpeakers, std::string> find_speakers_pass(ModelRef model, sv_diar *diarizer,
                                                            int n_spk_in,
                                                            std::span<const float> samples,
                                                            std::vector<Segment> segments,
                                                            FindingProgress &progress) {
  Engine &engine = *model.engine;
  const double r = static_cast<double>(engine.model_rate(model.handle));
  const size_t n_spk = static_cast<size_t>(std::max(n_spk_in, 1));
  const int64_t N = static_cast<int64_t>(samples.size());

  std::vector<sv_span> spans;
  for (const Segment &s : segments)
    for (const Word &w : s.words) spans.push_back({round_half_away(w.start * r), round_half_away(w.end * r)});

  engine.diar_reset(diarizer);
  std::vector<float> probabilities;
  ProbabilityCollector collector{&probabilities, static_cast<int>(n_spk)};
  const int64_t F = samples_per_frame(model);

  std::vector<uint32_t> number(n_spk, 0);
  uint32_t last_number = 0;
  std::vector<bool> open(n_spk, false);
  std::vector<uint64_t> opened_at(n_spk, 0);
  std::vector<Run> pending;         // closed runs of speakers without a number yet
  std::vector<Stretch> closed;      // in the order they closed
  size_t next_span = 0;
  uint64_t examined = 0;

  for (int64_t fed = 0;;) {
    int64_t step = std::max<int64_t>(static_cast<int64_t>(r), std::max(N, fed) / 100);
    int64_t end = std::min(N, fed + step);
    if (end <= fed) break;
    if (engine.diar_feed(diarizer, samples.data() + fed, static_cast<size_t>(end - fed),
                         diar_callback, &collector) != 0)
      return speakers_failure(model);
    const uint64_t frames = probabilities.size() / n_spk;

    // Words whose frames the diarizer has put out by now.
    size_t ready = next_span;
    while (ready < spans.size()) {
      int64_t need = std::max(floor_div(spans[ready].start, kFrame) + 1,
                              ceil_div(spans[ready].end, kFrame)) * kFrame;
      if (need > static_cast<int64_t>(frames) * F) break;
      ready++;
    }
    if (ready > next_span) {
      std::vector<int32_t> found = speakers_for_spans(
          model, probabilities, kFrame,
          std::span<const sv_span>(spans.data() + next_span, ready - next_span));
      for (int32_t k : found)
        if (k >= 0 && static_cast<size_t>(k) < n_spk && number[static_cast<size_t>(k)] == 0)
          number[static_cast<size_t>(k)] = ++last_number;
      next_span = ready;
    }

    // Runs of frames where a speaker's probability is above one half.
    for (uint64_t f = examined; f < frames; f++) {
      for (size_t k = 0; k < n_spk; k++) {
        bool talking = probabilities[f * n_spk + k] > 0.5f;
        if (open[k] && !talking) {
          pending.push_back({k, opened_at[k], f});
          open[k] = false;
        } else if (!open[k] && talking) {
          open[k] = true;
          opened_at[k] = f;
        }
      }
    }
    examined = frames;

    std::vector<Run> still;
    for (const Run &run : pending) {
      if (number[run.speaker] == 0) {
        still.push_back(run);
        continue;
      }
      closed.push_back({static_cast<double>(run.first * F) / r, static_cast<double>(run.end * F) / r,
                        number[run.speaker]});
    }
    pending = std::move(still);
    std::vector<Stretch> opened;
    for (size_t k = 0; k < n_spk; k++)
      if (open[k] && number[k])
        opened.push_back({static_cast<double>(opened_at[k] * F) / r,
                          static_cast<double>(frames * F) / r, number[k]});

    fed = end;
    double fraction = static_cast<double>(fed) / static_cast<double>(std::max(N, fed));
    uint32_t percent = static_cast<uint32_t>(fraction * 100);
    if (percent > progress.last_percent) {
      progress.last_percent = percent;
      if (progress.services) {
        JsonObjectWriter w;
        w.key("recent");
        w.string(progress.recent);
        w.key("done");
        w.number(fraction);
        size_t from = std::min(progress.closed_sent, closed.size());
        bool ok = !progress.services->serialize_stretches_field(
                      w, "closed", std::span<const Stretch>(closed).subspan(from));
        ok = ok && !progress.services->serialize_stretches_field(w, "open", opened);
        // An event that cannot be built or sent is skipped.
        if (ok) progress.services->emit("finding", w.finish());
      }
      progress.closed_sent = closed.size();
    }
  }

  if (engine.diar_finish(diarizer, diar_callback, &collector) != 0)
    return speakers_failure(model);

  // Numbers again from scratch, in word order.
  std::vector<int32_t> index = speakers_for_spans(model, probabilities, kFrame, spans);
  std::fill(number.begin(), number.end(), 0u);
  last_number = 0;
  std::vector<uint32_t> word_number(spans.size(), 1);
  for (size_t i = 0; i < std::min(index.size(), spans.size()); i++) {
    int32_t k = index[i];
    if (k < 0 || static_cast<size_t>(k) >= n_spk) continue;
    if (number[static_cast<size_t>(k)] == 0) number[static_cast<size_t>(k)] = ++last_number;
    word_number[i] = number[static_cast<size_t>(k)];
  }

  FoundSpeakers result;
  size_t w = 0;
  for (Segment &seg : segments) {
    const size_t n = seg.words.size();
    bool same = true;
    for (size_t i = 1; i < n; i++) same = same && word_number[w + i] == word_number[w];
    if (n <= 1 || same) {
      seg.speaker = n ? word_number[w] : 1;
      w += n;
      result.segments.push_back(std::move(seg));
      continue;
    }
    for (size_t i = 0; i < n;) {
      size_t j = i;
      while (j < n && word_number[w + j] == word_number[w + i]) j++;
      Segment piece;
      for (size_t k = i; k < j; k++) {
        if (k > i) piece.text += ' ';
        piece.text += seg.words[k].text;
        piece.words.push_back(seg.words[k]);
      }
      piece.start = piece.words.front().start;
      piece.end = piece.words.back().end;
      piece.speaker = word_number[w + i];
      result.segments.push_back(std::move(piece));
      i = j;
    }
    w += n;
  }

  for (const sv_speaker_segment &turn : speaker_turns(model, probabilities)) {
    if (turn.speaker < 0 || static_cast<size_t>(turn.speaker) >= n_spk) continue;
    uint32_t num = number[static_cast<size_t>(turn.speaker)];
    if (num == 0) continue;
    result.stretches.push_back({static_cast<double>(turn.start) / r, static_cast<double>(turn.end) / r, num});
  }
  return result;
}

}  // namespace sorvat
