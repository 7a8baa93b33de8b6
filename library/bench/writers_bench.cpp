// Rendering an hour of two-speaker talk in each format: what copying or
// saving a long transcript costs.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "library/render.h"

namespace {

using namespace sorvat;

std::vector<Segment> hour_of_talk() {
  std::vector<Segment> segments;
  double t = 0;
  for (int s = 0; s < 1200; s++) {
    Segment seg;
    seg.speaker = 1 + (s / 3) % 2;
    for (int w = 0; w < 9; w++) {
      std::string text = w == 8 ? "done." : "word" + std::to_string(w);
      seg.words.push_back({text, t, t + 0.3});
      seg.text += (w ? " " : "") + text;
      t += 0.33;
    }
    seg.start = seg.words.front().start;
    seg.end = seg.words.back().end;
    segments.push_back(std::move(seg));
  }
  return segments;
}

void render_format(benchmark::State &state, const char *format) {
  static const std::vector<Segment> segments = hour_of_talk();
  static const std::vector<std::string> names = {"Ann", "Bo"};
  TranscriptView view{.name = "hour", .segments = segments, .duration = 3600,
                      .model = "parakeet-tdt-0.6b-v2", .names = names};
  size_t bytes = 0;
  for (auto _ : state) {
    auto out = render_transcript(view, format, true);
    bytes = std::get<std::string>(out).size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

// One unbroken run of alike words 10 ms apart: every caption plan ties with
// many others, the hardest case for the plan's tie-breaking.
void render_long_run(benchmark::State &state) {
  const size_t n = static_cast<size_t>(state.range(0));
  Segment seg;
  seg.text = "the words";
  for (size_t i = 0; i < n; i++) seg.words.push_back({"w" + std::to_string(i % 100), i * 0.01, i * 0.01 + 0.01});
  seg.end = n * 0.01;
  const std::vector<Segment> segments = {seg};
  TranscriptView view{.name = "run", .segments = segments, .duration = n * 0.01};
  for (auto _ : state) benchmark::DoNotOptimize(render_transcript(view, "srt", true));
  state.SetComplexityN(static_cast<int64_t>(n));
}

BENCHMARK(render_long_run)->RangeMultiplier(2)->Range(50000, 400000)->Unit(benchmark::kMillisecond)->Complexity();

BENCHMARK_CAPTURE(render_format, txt, "txt")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(render_format, md, "md")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(render_format, srt, "srt")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(render_format, vtt, "vtt")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(render_format, json, "json")->Unit(benchmark::kMillisecond);

}  // namespace
