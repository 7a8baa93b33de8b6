#include "library/driver.h"

#include <algorithm>
#include <atomic>

namespace sorvat {

namespace {

// The last delivery of one chunk index.
struct ChunkResult {
  std::vector<sv_token> tokens;
  int64_t start = 0, end = 0;  // samples
  int32_t retried = 0;
  uint32_t first_frame = 0;
};

// finished (true) or stopped by the closure (false), or the error text.
using RunOutcome = std::variant<bool, std::string>;

// Runs the recognizer over the samples, calling the closure once per
// delivery on this thread. An exception thrown by the closure stops the
// engine and is rethrown here once the engine has returned. stop (NULL:
// none) is the engine's question all through the run.
RunOutcome run_recognizer(RecognizerRef recognizer, std::span<const float> samples,
                          std::function<int(const ChunkView &)> closure, sv_stop_fn stop = nullptr,
                          void *stop_user = nullptr);

// The state of one run, reached from its per-chunk closure.
struct TranscriptionRun {
  ModelRef model;
  std::span<const float> samples;
  double rate = SV_SAMPLE_RATE;

  std::vector<std::optional<ChunkResult>> slots;
  bool repeated = false;
  SentenceAccumulator accumulator;
  std::optional<DiarizationState> diarization;
  bool drop_speakers = false;
  std::optional<std::string> error;
  std::vector<ChunkInfo> chunks;
  double fraction = 0;
  std::vector<Segment> segments;

  // The job closure's.
  AppServices *services = nullptr;
  ProgressContext progress;
  // Set once the chunk still to come is the last: the engine's stop question
  // then answers no, as the closure does at the last chunk. Read from the
  // engine's threads.
  std::atomic<bool> last_to_come{false};
  // A stop cut a chunk's speaker step short.
  bool speakers_stopped = false;
  // The console closure's: nothing printed when set.
  bool quiet = false;
  std::FILE *console = stdout;
  // Called with the fraction done after each chunk's first delivery.
  std::function<void(double)> console_progress;

  TranscriptionRun(ModelRef m, std::span<const float> s);
};

int on_chunk_job(TranscriptionRun &run, const ChunkView &chunk);
int on_chunk_console(TranscriptionRun &run, const ChunkView &chunk);

// The end of a run after run_recognizer: the last sentence, the speakers'
// end, or the rebuild from stored chunks. The error text on failure.
std::optional<std::string> finish_run(TranscriptionRun &run, bool finished, bool console);

TranscriptionRun::TranscriptionRun(ModelRef m, std::span<const float> s)
    : model(m), samples(s), rate(static_cast<double>(m.engine->model_rate(m.handle))) {}

RunOutcome run_recognizer(RecognizerRef recognizer, std::span<const float> samples,
                          std::function<int(const ChunkView &)> closure, sv_stop_fn stop,
                          void *stop_user) {
  ChunkCallbackRecord record{std::move(closure), nullptr};
  std::string message;
  int rc = recognizer.engine->transcribe(recognizer.handle, samples, chunk_callback, &record, stop,
                                         stop_user, message);
  if (record.captured) std::rethrow_exception(record.captured);
  if (rc == 0) return true;
  if (rc == 1) return false;
  // Only a failure the engine does not explain, or one it puts down to
  // memory, is reported as running out of memory.
  if (message.empty() || message.find("memory") != std::string::npos)
    return std::string(kTranscribeOutOfMemory);
  return message;
}

size_t sum_words(const std::vector<Segment> &segments) {
  size_t n = 0;
  for (const Segment &s : segments) n += s.words.size();
  return n;
}

// Stores the delivery; true when its slot was already filled.
bool store_chunk(TranscriptionRun &run, const ChunkView &v) {
  size_t index = static_cast<size_t>(std::max<int64_t>(v.index, 0));
  if (run.slots.size() < index + 1) run.slots.resize(index + 1);
  bool filled = run.slots[index].has_value();
  run.slots[index] = ChunkResult{std::vector<sv_token>(v.tokens.begin(), v.tokens.end()), v.start,
                                 v.end, v.retried, v.first_frame};
  return filled;
}

// Speakers, sentences and the chunk summary of a first delivery (or of a
// stored chunk during a rebuild). Returns the new segments, or none when the
// speaker step failed (its text is then the run's error). A speaker step cut
// short by `stop` leaves this chunk's words without speakers and closes its
// unfinished sentence; the run then notes that it was stopped.
std::optional<std::vector<Segment>> chunk_sentences(TranscriptionRun &run, const ChunkView &v,
                                                    bool final, bool quit_check,
                                                    const std::function<bool()> &stop = {}) {
  size_t before = word_count(run.model, run.accumulator.tokens);
  std::optional<std::vector<uint32_t>> speakers;
  if (run.diarization) {
    const auto &quit = run.diarization->context->quit;
    if (quit_check && quit && quit()) {
      run.diarization.reset();
      run.drop_speakers = true;
    } else {
      auto found = words_with_speakers(*run.diarization, run.model, run.samples, v, stop);
      if (auto *error = std::get_if<std::string>(&found)) {
        run.error = std::move(*error);
        return std::nullopt;
      }
      if (std::holds_alternative<SpeakersStopped>(found)) {
        run.speakers_stopped = true;
        final = true;
      } else {
        speakers = std::move(std::get<std::vector<uint32_t>>(found));
      }
    }
  }
  std::vector<Segment> segments =
      build_sentences(run.model, v.tokens, speakers ? &*speakers : nullptr, v.first_frame, final,
                      static_cast<double>(v.start) / run.rate,
                      static_cast<double>(v.end) / run.rate, run.accumulator);
  // A chunk whose first token continues a pending word must not count that
  // word twice; the count never goes below zero.
  int64_t added = static_cast<int64_t>(sum_words(segments)) +
                  static_cast<int64_t>(word_count(run.model, run.accumulator.tokens)) -
                  static_cast<int64_t>(before);
  run.chunks.push_back({static_cast<double>(v.start) / run.rate,
                        static_cast<double>(v.end) / run.rate,
                        static_cast<uint64_t>(std::max<int64_t>(added, 0)), v.retried});
  return segments;
}

double fraction_of(const ChunkView &v) {
  if (v.total > 0) return static_cast<double>(v.done) / static_cast<double>(v.total);
  // A growing source, never passed by this driver: any fraction below 1.
  return std::min(static_cast<double>(v.end), 0.99);
}

void print_segments(TranscriptionRun &run, const std::vector<Segment> &segments) {
  if (run.quiet) return;
  for (const Segment &s : segments) std::fprintf(run.console, "%10.2f  %s\n", s.start, s.text.c_str());
  std::fflush(run.console);
}

bool stop_asked(const TranscriptionRun &run) {
  return run.services && run.services->stop_id() == run.progress.job_id;
}

// The job's stop as the engine asks it between its own steps (from any of
// its threads), so that a stop ends the run within moments rather than at
// the next chunk's delivery.
extern "C" int job_stop_question(void *user) {
  const TranscriptionRun &run = *static_cast<const TranscriptionRun *>(user);
  return !run.last_to_come.load(std::memory_order_relaxed) && stop_asked(run) ? 1 : 0;
}

int on_chunk_job(TranscriptionRun &run, const ChunkView &v) {
  if (store_chunk(run, v)) {
    run.repeated = true;
    return v.last ? 0 : (stop_asked(run) ? 1 : 0);
  }
  if (v.last) run.last_to_come.store(true, std::memory_order_relaxed);
  // A stop turns this chunk into the last, so its unfinished sentence closes.
  bool stop = !v.last && stop_asked(run);
  bool final = v.last || stop;
  // Finding the speakers of a long chunk takes many diarizer steps: a stop
  // that comes meanwhile is heeded between them.
  const std::function<bool()> stop_speakers = [&run] { return job_stop_question(&run) != 0; };
  auto segments = chunk_sentences(run, v, final, true, stop_speakers);
  if (!segments) return 1;
  stop = stop || run.speakers_stopped;
  run.fraction = fraction_of(v);
  run.services->report_job_progress(run.progress, *segments, run.fraction);
  for (Segment &s : *segments) run.segments.push_back(std::move(s));
  if (v.count > 0 && v.index + 2 >= v.count) run.last_to_come.store(true, std::memory_order_relaxed);
  return stop ? 1 : 0;
}

int on_chunk_console(TranscriptionRun &run, const ChunkView &v) {
  if (store_chunk(run, v)) {
    run.repeated = true;
    return 0;
  }
  auto segments = chunk_sentences(run, v, v.last, true);
  if (!segments) return 1;
  run.fraction = fraction_of(v);
  print_segments(run, *segments);
  for (Segment &s : *segments) run.segments.push_back(std::move(s));
  if (run.console_progress) run.console_progress(run.fraction);
  return 0;
}

void clear_speakers(std::vector<Segment> &segments) {
  for (Segment &s : segments) s.speaker.reset();
}

std::optional<std::string> rebuild(TranscriptionRun &run) {
  run.segments.clear();
  run.chunks.clear();
  if (run.diarization) {
    std::fill(run.diarization->numbering.begin(), run.diarization->numbering.end(), 0u);
    run.diarization->last_number = 0;
  }
  run.accumulator = SentenceAccumulator{};
  for (size_t i = 0; i < run.slots.size(); i++) {
    if (!run.slots[i]) return std::string(kChunkMissing);
    const ChunkResult &r = *run.slots[i];
    ChunkView v;
    v.tokens = r.tokens;
    v.index = static_cast<int64_t>(i);
    v.start = r.start;
    v.end = r.end;
    v.retried = r.retried;
    v.first_frame = r.first_frame;
    v.last = i + 1 == run.slots.size();
    auto segments = chunk_sentences(run, v, v.last, false);
    if (!segments) return run.error;
    for (Segment &s : *segments) run.segments.push_back(std::move(s));
  }
  if (auto last = take_sentence(run.accumulator, run.model)) run.segments.push_back(std::move(*last));
  if (run.drop_speakers) clear_speakers(run.segments);
  if (run.diarization) {
    DiarizationState state = std::move(*run.diarization);
    run.diarization.reset();
    if (auto error = finish_diarization(std::move(state), run.samples)) return error;
  }
  return std::nullopt;
}

std::optional<std::string> finish_run(TranscriptionRun &run, bool finished, bool console) {
  if (run.error) return run.error;
  if (finished && run.repeated) return rebuild(run);
  std::optional<Segment> last = take_sentence(run.accumulator, run.model);
  if (run.drop_speakers) {
    clear_speakers(run.segments);
    if (last) last->speaker.reset();
  }
  if (last) {
    std::vector<Segment> one{*last};
    if (console)
      print_segments(run, one);
    else if (run.services)
      run.services->report_job_progress(run.progress, one, run.fraction);
    run.segments.push_back(std::move(*last));
  }
  if (run.diarization) {
    DiarizationState state = std::move(*run.diarization);
    run.diarization.reset();
    if (finished)
      if (auto error = finish_diarization(std::move(state), run.samples)) return error;
  }
  return std::nullopt;
}

}  // namespace

std::variant<ConsoleTranscript, std::string> transcribe_console(ModelRef model, RecognizerRef recognizer,
                                                               std::span<const float> samples,
                                                               const ConsoleRun &how) {
  TranscriptionRun run(model, samples);
  run.quiet = how.quiet;
  run.console = how.out;
  run.console_progress = how.progress;
  if (how.speakers) run.diarization = start_diarizer(*how.speakers);
  RunOutcome outcome =
      run_recognizer(recognizer, samples, [&run](const ChunkView &v) { return on_chunk_console(run, v); });
  if (auto *error = std::get_if<std::string>(&outcome)) return std::move(*error);
  size_t before = run.segments.size();
  if (auto error = finish_run(run, std::get<bool>(outcome), true)) return std::move(*error);
  if (how.progress && !run.repeated && run.segments.size() > before) how.progress(run.fraction);
  return ConsoleTranscript{std::move(run.segments), std::move(run.chunks)};
}

std::variant<std::vector<Segment>, std::string> transcribe_samples(ModelRef model,
                                                                   RecognizerRef recognizer,
                                                                   std::span<const float> samples,
                                                                   bool quiet, std::FILE *out) {
  ConsoleRun how;
  how.quiet = quiet;
  how.out = out;
  auto result = transcribe_console(model, recognizer, samples, how);
  if (auto *error = std::get_if<std::string>(&result)) return std::move(*error);
  return std::move(std::get<ConsoleTranscript>(result).segments);
}

std::variant<JobTranscript, std::string> transcribe_job(AppServices &services,
                                                        ProgressContext progress, ModelRef model,
                                                        RecognizerRef recognizer,
                                                        std::span<const float> samples,
                                                        SpeakerContext *speakers) {
  TranscriptionRun run(model, samples);
  run.services = &services;
  run.progress = progress;
  // A stop that came before the start: the recognizer never starts and the
  // speakers' context stays as it was.
  if (stop_asked(run)) return JobTranscript{};
  if (speakers) run.diarization = start_diarizer(*speakers);
  RunOutcome outcome = run_recognizer(
      recognizer, samples, [&run](const ChunkView &v) { return on_chunk_job(run, v); }, job_stop_question, &run);
  if (auto *error = std::get_if<std::string>(&outcome)) return std::move(*error);
  bool finished = std::get<bool>(outcome);
  if (auto error = finish_run(run, finished, false)) return std::move(*error);
  JobTranscript result;
  result.segments = std::move(run.segments);
  result.chunks = std::move(run.chunks);
  result.language = run.accumulator.language;
  result.finished = finished;
  result.rebuilt = finished && run.repeated;
  if (speakers && speakers->done) result.stretches = speakers->stretches;
  return result;
}

}  // namespace sorvat
