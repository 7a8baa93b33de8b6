// The window's main thread per call of the page, for the calls of a save of
// a 400,000-word transcript: what parsing it where it arrives costs, against
// what is left on the main thread when the call queue hands the parse (and
// the command) to tasks.
#include <benchmark/benchmark.h>

#include <deque>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/commands/args.h"
#include "app/commands/call_queue.h"
#include "headless.h"

namespace {

using namespace sorvat::app;
using nlohmann::json;

constexpr int kWords = 400000, kPerSegment = 10;

// As the page's bridge writes them: text_of with the edited segments, then
// save_text with the rendered text.
const std::string &text_of_call() {
  static const std::string text = [] {
    json segments = json::array();
    for (int s = 0; s < kWords / kPerSegment; s++) {
      json words = json::array();
      std::string line;
      for (int w = 0; w < kPerSegment; w++) {
        double t = (s * kPerSegment + w) * 0.4;
        std::string word = "word" + std::to_string(w);
        words.push_back({{"text", word}, {"start", t}, {"end", t + 0.3}});
        line += (w ? " " : "") + word;
      }
      segments.push_back({{"start", words.front()["start"]}, {"end", words.back()["end"]}, {"text", line},
                          {"words", std::move(words)}, {"speaker", s % 3}});
    }
    return json{{"cmd", "text_of"},
                {"args", {{"ext", "srt"}, {"name", "talk"}, {"duration", kWords * 0.4}, {"model", nullptr},
                          {"segments", std::move(segments)}, {"times", true}, {"names", {"Ann", "Bo", "Cy"}},
                          {"diarizer", nullptr}}}}
        .dump();
  }();
  return text;
}

const std::string &save_text_call() {
  static const std::string text = [] {
    std::string body;
    for (int w = 0; w < kWords; w++) body += (w % kPerSegment ? " word" : "\nword") + std::to_string(w % 7);
    return json{{"cmd", "save_text"},
                {"args", {{"original", "/nowhere/talk.wav"}, {"ext", "txt"}, {"text", body}, {"nextTo", true}}}}
        .dump();
  }();
  return text;
}

const std::string &call_of(int which) { return which == 0 ? text_of_call() : save_text_call(); }
const char *label_of(int which) { return which == 0 ? "text_of" : "save_text"; }

// Parsing where the call arrives: the main thread's share before.
void ParseOnArrival(benchmark::State &state) {
  const std::string &text = call_of(int(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(read_call_request(text));
  state.SetLabel(std::string(label_of(int(state.range(0)))) + ", " + std::to_string(text.size() >> 10) + " KiB");
}

// A copy of the parsed arguments and its freeing, as the dispatcher's task
// took them before.
void CopyParsedArguments(benchmark::State &state) {
  json parsed = std::get<CallRequest>(read_call_request(call_of(int(state.range(0))))).args;
  for (auto _ : state) {
    json copy = parsed;
    benchmark::DoNotOptimize(copy);
  }
  state.SetLabel(label_of(int(state.range(0))));
}

// What the main thread does now: taking the text, and the turn that hands
// the parsed call on. The parse and the command run elsewhere, untimed.
void MainThreadWithQueue(benchmark::State &state) {
  const std::string &text = call_of(int(state.range(0)));
  HeadlessApp app;
  std::deque<std::function<void()>> main, away;
  CallQueue calls(app, {.to_main = [&](std::function<void()> w) { main.push_back(std::move(w)); },
                        .away = [&](std::function<void()> w) {
                          away.push_back(std::move(w));
                          return true;
                        }});
  for (auto _ : state) {
    state.PauseTiming();
    std::string copy = text;
    auto reply = std::make_shared<Reply>([](bool, const std::string &) {});
    state.ResumeTiming();
    calls.take(std::move(copy), std::move(reply), true);
    state.PauseTiming();
    while (!away.empty()) {
      auto w = std::move(away.front());
      away.pop_front();
      w();
    }
    state.ResumeTiming();
    while (!main.empty()) {
      auto w = std::move(main.front());
      main.pop_front();
      w();
    }
    state.PauseTiming();
    app.runtime().wait_idle();
    state.ResumeTiming();
  }
  state.SetLabel(label_of(int(state.range(0))));
}

BENCHMARK(ParseOnArrival)->Arg(0)->Arg(1)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(CopyParsedArguments)->Arg(0)->Iterations(5)->Unit(benchmark::kMillisecond);
// Each turn parses and renders untimed: a few turns tell enough.
BENCHMARK(MainThreadWithQueue)->Arg(0)->Arg(1)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
