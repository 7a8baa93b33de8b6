#include "library/speakers.h"

#include <algorithm>
#include <cmath>

namespace sorvat {

namespace {
// Feeds reach this far past the samples the words need, so that speaker
// finding keeps pace with transcription without running ahead of it.
constexpr int64_t kLookAhead = 496000;  // 31 s
}  // namespace

int64_t samples_per_frame(ModelRef model) {
  double v = model.engine->model_frame_seconds(model.handle) *
             static_cast<double>(model.engine->model_rate(model.handle));
  return static_cast<int64_t>(std::round(v));
}

SpeakerContext with_quit_check(SpeakerContext context, std::function<bool()> check) {
  context.quit = std::move(check);
  return context;
}

SpeakerContext speaker_context(const Diarizer &diarizer) {
  SpeakerContext context;
  context.model = diarizer.model_ref();
  context.diarizer = diarizer.handle();
  context.n_spk = diarizer.speakers();
  return context;
}

std::string speakers_failure(ModelRef model) {
  if (model.engine && model.engine->model_changed(model.handle)) return SV_MODEL_CHANGED;
  return kSpeakersOutOfMemory;
}

DiarizationState start_diarizer(SpeakerContext &context) {
  context.model.engine->diar_reset(context.diarizer);
  context.stretches.clear();
  context.done = false;
  DiarizationState s;
  int n = context.model.engine->model_speakers(context.model.handle);
  s.numbering.assign(static_cast<size_t>(std::max(n, 0)), 0);
  s.context = &context;
  return s;
}

std::variant<std::vector<uint32_t>, std::string, SpeakersStopped> words_with_speakers(
    DiarizationState &s, ModelRef rec, std::span<const float> samples, const ChunkView &chunk,
    const std::function<bool()> &stop) {
  SpeakerContext &ctx = *s.context;
  Engine &engine = *ctx.model.engine;
  const int64_t p = samples_per_frame(rec);
  const int64_t q = samples_per_frame(ctx.model);
  const int64_t N = static_cast<int64_t>(samples.size());
  const size_t n_spk = static_cast<size_t>(std::max(ctx.n_spk, 1));

  std::vector<sv_word> words(chunk.tokens.size());
  if (!chunk.tokens.empty()) {
    size_t n = rec.engine->words(rec.handle, chunk.tokens.data(), chunk.tokens.size(), words.data());
    words.resize(std::min(n, chunk.tokens.size()));
  }
  std::vector<sv_span> spans;
  spans.reserve(words.size());
  for (const sv_word &w : words)
    spans.push_back({chunk.start + p * static_cast<int64_t>(w.start_frame),
                     chunk.start + p * static_cast<int64_t>(w.end_frame)});

  int64_t need = 0;
  if (!spans.empty() && p > 0) {
    int64_t e = spans.back().end;
    need = p * (std::max<int64_t>(e - 1, 0) / p + 1);
  }

  ProbabilityCollector collector{&s.probabilities, static_cast<int>(n_spk), &stop};
  while (!s.finished && static_cast<int64_t>(s.probabilities.size() / n_spk) * q < need) {
    int64_t target = std::min(N, std::max(s.fed + q, need + kLookAhead));
    const bool finishing = target <= s.fed;
    const int rc = finishing ? engine.diar_finish(ctx.diarizer, diar_callback, &collector)
                             : engine.diar_feed(ctx.diarizer, samples.data() + s.fed,
                                                static_cast<size_t>(target - s.fed), diar_callback, &collector);
    // A stopped feed leaves the state half fed: the run that asked drops it.
    if (rc == kDiarStopped) return SpeakersStopped{};
    if (rc != 0) return speakers_failure(ctx.model);
    if (finishing) {
      s.finished = true;
      break;
    }
    s.fed = target;
  }

  std::vector<int32_t> index =
      speakers_for_spans(ctx.model, s.probabilities, static_cast<uint32_t>(p), spans);

  std::vector<uint32_t> numbers(chunk.tokens.size(), 0);
  for (size_t i = 0; i < std::min(words.size(), index.size()); i++) {
    int32_t k = index[i];
    if (k < 0 || static_cast<size_t>(k) >= s.numbering.size()) continue;
    uint32_t &number = s.numbering[static_cast<size_t>(k)];
    if (number == 0) number = ++s.last_number;
    for (size_t t = words[i].first; t < words[i].first + words[i].count && t < numbers.size(); t++)
      numbers[t] = number;
  }
  // Tokens between numbered words follow the one before them; those before
  // the first numbered token take its number (1 when there is none).
  uint32_t first = 1;
  for (uint32_t n : numbers)
    if (n) {
      first = n;
      break;
    }
  uint32_t previous = first;
  for (uint32_t &n : numbers) {
    if (n == 0)
      n = previous;
    else
      previous = n;
  }
  return numbers;
}

std::optional<std::string> finish_diarization(DiarizationState s, std::span<const float> samples) {
  SpeakerContext &ctx = *s.context;
  Engine &engine = *ctx.model.engine;
  const int64_t N = static_cast<int64_t>(samples.size());
  ProbabilityCollector collector{&s.probabilities, std::max(ctx.n_spk, 1)};
  if (!s.finished) {
    if (s.fed < N && engine.diar_feed(ctx.diarizer, samples.data() + s.fed,
                                      static_cast<size_t>(N - s.fed), diar_callback,
                                      &collector) != 0)
      return speakers_failure(ctx.model);
    if (engine.diar_finish(ctx.diarizer, diar_callback, &collector) != 0)
      return speakers_failure(ctx.model);
  }
  const double rate = static_cast<double>(engine.model_rate(ctx.model.handle));
  std::vector<Stretch> stretches;
  for (const sv_speaker_segment &turn : speaker_turns(ctx.model, s.probabilities)) {
    if (turn.speaker < 0 || static_cast<size_t>(turn.speaker) >= s.numbering.size()) continue;
    uint32_t number = s.numbering[static_cast<size_t>(turn.speaker)];
    if (number == 0) continue;
    stretches.push_back({static_cast<double>(turn.start) / rate,
                         static_cast<double>(turn.end) / rate, number});
  }
  ctx.stretches = std::move(stretches);
  ctx.done = true;
  return std::nullopt;
}

}  // namespace sorvat
