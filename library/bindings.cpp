/*
 * Wraps the engine's C calls for the rest of the native side. Paths go to the engine as raw bytes
 * and are checked before loading, and engine texts are repaired to valid UTF-8. Buffers the engine
 * fills are sized here and trimmed to the count it reports. The two C callbacks forward into a
 * closure or a probability vector held behind the user pointer and turn exceptions into nonzero
 * returns. The speaker helpers get the frame count by dividing the probabilities' length by the
 * model's speaker count.
 */
#include "library/bindings.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "library/files.h"
#include "sorvat_text.h"

namespace sorvat {

std::string engine_text(const char *text) {
  // A null pointer gives an empty string rather than a repair of nothing.
  return text ? text::repaired(text) : std::string();
}

std::optional<std::string> engine_path(const std::filesystem::path &path) {
  // The file is opened by its bytes as given, UTF-8 or not; only texts shown
  // to the user (the engine's messages, which may quote the path) are
  // repaired.
  const std::string &bytes = path.native();
  // A NUL would end the C string the engine receives early and so name a different file, so such a
  // path is refused.
  if (bytes.find('\0') != std::string::npos) return std::nullopt;
  return bytes;
}

std::optional<std::string> check_model_file(const std::filesystem::path &path) {
  struct stat st;
  // stat follows links, so a link to a regular file passes; the message pairs the repaired path
  // with the system's error text.
  if (::stat(path.c_str(), &st) != 0) return text::repaired(path.native()) + ": " + std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return text::repaired(path.native()) + ": " + files::not_a_file(st.st_mode);
  return std::nullopt;
}

std::variant<LoadedModel, std::string> model_load(const std::filesystem::path &path) {
  std::optional<std::string> p = engine_path(path);
  if (!p) return std::string("bad path");
  // Checked before the engine opens the file, so a FIFO never blocks the load.
  if (auto problem = check_model_file(path)) return std::move(*problem);
  char err[512] = {0};
  // err starts zeroed, so engine_text reads a terminated string even when the engine writes no
  // reason.
  sv_model *model = sv_model_load(p->c_str(), err, sizeof err);
  if (!model) return engine_text(err);
  return LoadedModel(model);
}

std::string model_name(ModelRef model) {
  return engine_text(model.engine->model_name(model.handle));
}

std::string backend_name() { return engine_text(sv_backend()); }

std::string tokens_text(ModelRef model, std::span<const sv_token> tokens) {
  if (tokens.empty()) return {};
  // First guess: 16 bytes per token plus 64, e.g. 10 tokens give 224 bytes.
  size_t size = 16 * tokens.size() + 64;
  for (;;) {
    std::string buf(size, '\0');
    size_t m = model.engine->text(model.handle, tokens.data(), tokens.size(), buf.data(), size);
    if (m < size) {
      buf.resize(m);
      return text::repaired(buf);
    }
    // The engine reported needing m bytes, so the retry has room for them plus the NUL; e.g. 224
    // then m = 300 retries with 301, and 300 < 301 ends the loop.
    size = m + 1;
  }
}

size_t word_count(ModelRef model, std::span<const sv_token> tokens) {
  if (tokens.empty()) return 0;
  std::vector<sv_word> words(tokens.size());
  size_t n = model.engine->words(model.handle, tokens.data(), tokens.size(), words.data());
  // Clamped so a larger count from the engine never exceeds the words buffer.
  return std::min(n, tokens.size());
}

std::optional<std::string> use_neural_engine(sv_asr *asr,
                                             const std::optional<std::filesystem::path> &folder) {
  char err[1024] = {0};
  if (folder) {
    std::optional<std::string> p = engine_path(*folder);
    if (!p) return std::string("bad path");
    if (sv_asr_use_ane(asr, p->c_str(), err, sizeof err) != 0) return engine_text(err);
    // Warming happens only after a folder was attached successfully.
    if (sv_asr_ane_warm(asr, err, sizeof err) != 0) return engine_text(err);
    return std::nullopt;
  }
  // With no folder, passing null detaches the encoder.
  if (sv_asr_use_ane(asr, nullptr, err, sizeof err) != 0) return engine_text(err);
  return std::nullopt;
}

int32_t thread_count() {
  const char *value = std::getenv("SORVAT_THREADS");
  if (!value) return 0;
  std::string_view s(value);
  // A value that is not UTF-8 counts as unset.
  if (!text::valid_utf8(s)) return 0;
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  // Surrounding white space is ignored and anything unparsable gives 0: " 8 " gives 8, "eight"
  // gives 0.
  return text::parse_int32(s).value_or(0);
}

int32_t usable_threads(int32_t threads) {
  if (threads <= 0) return threads;
  int32_t most = 0;
  cpu_set_t set;
  // Counts the CPUs this process may run on; a request of 32 with 8 allowed gives 8. If that count
  // is unavailable, the online processor count is used, and 1 when that is unusable too.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) most = CPU_COUNT(&set);
  if (most <= 0) {
    long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    most = online > 0 && online < INT32_MAX ? static_cast<int32_t>(online) : 1;
  }
  return std::min(threads, most);
}

std::optional<std::string> guess_language(std::span<const std::string> texts, Engine &engine) {
  std::vector<std::string> owned;
  owned.reserve(texts.size());
  for (const std::string &t : texts) {
    std::string s;
    s.reserve(t.size());
    for (char c : t)
      if (c != '\0') s += c;
    owned.push_back(std::move(s));
  }
  std::vector<sv_caption_word> words(owned.size());
  // Pointers are taken only after owned is complete, so no later growth of owned moves the strings
  // they borrow.
  for (size_t i = 0; i < owned.size(); i++) words[i] = {owned[i].c_str(), 0, 0};
  const char *code = engine.language(words.data(), words.size());
  if (!code) return std::nullopt;
  return engine_text(code);
}

namespace {
size_t speakers_of(ModelRef model) {
  int c = model.engine->model_speakers(model.handle);
  // Counts below 2 become one speaker, so the callers' divisions never divide by zero.
  return c < 2 ? 1 : static_cast<size_t>(c);
}
}  // namespace

std::vector<sv_speaker_segment> speaker_turns(ModelRef model,
                                              std::span<const float> probabilities) {
  size_t c = speakers_of(model);
  // A trailing partial frame is dropped.
  size_t frames = probabilities.size() / c;
  // Room for c*(frames+1)/2 segments; e.g. 2 speakers and 99 frames give 100, trimmed afterwards
  // to what the engine reports.
  std::vector<sv_speaker_segment> out(c * (frames + 1) / 2);
  size_t n = model.engine->speaker_segments(model.handle, probabilities.data(), frames, out.data());
  out.resize(std::min(n, out.size()));
  return out;
}

std::vector<int32_t> speakers_for_spans(ModelRef model, std::span<const float> probabilities,
                                        uint32_t samples_per_frame,
                                        std::span<const sv_span> spans) {
  if (spans.empty()) return {};
  size_t c = speakers_of(model);
  std::vector<int32_t> out(spans.size(), 0);
  model.engine->speakers(model.handle, probabilities.data(), probabilities.size() / c,
                         samples_per_frame, spans.data(), spans.size(), out.data());
  return out;
}

ChunkView chunk_view(const sv_chunk_result &r) {
  ChunkView v;
  if (r.n_tokens > 0 && r.tokens)
    v.tokens = std::span<const sv_token>(r.tokens, static_cast<size_t>(r.n_tokens));
  v.index = r.index;
  v.count = r.count;
  v.start = r.start;
  v.end = r.end;
  v.done = r.done;
  v.total = r.total;
  v.retried = r.retried;
  v.first_frame = r.first_frame;
  v.provisional = r.provisional != 0;
  // Only known when count is nonzero: index 4 of count 5 is last.
  v.last = r.count != 0 && r.index + 1 == r.count;
  return v;
}

extern "C" int chunk_callback(void *user, const sv_chunk_result *result) {
  auto *record = static_cast<ChunkCallbackRecord *>(user);
  try {
    return record->closure(chunk_view(*result));
  } catch (...) {
    // The exception is kept for the caller instead of unwinding through the engine, and 1 asks the
    // engine to stop.
    record->captured = std::current_exception();
    return 1;
  }
}

extern "C" int diar_callback(void *user, uint64_t first_frame, uint64_t n_frames,
                             const float *probs) {
  (void)first_frame;  // blocks arrive in order
  auto *collector = static_cast<ProbabilityCollector *>(user);
  try {
    size_t n = static_cast<size_t>(n_frames) * static_cast<size_t>(collector->n_spk);
    // Each frame carries one value per speaker: 10 frames with 2 speakers append 20 floats.
    collector->probabilities->insert(collector->probabilities->end(), probs, probs + n);
    // The stop question is asked only when a function is both set and non-empty.
    return collector->stop && *collector->stop && (*collector->stop)() ? kDiarStopped : 0;
  } catch (...) {
    return 1;  // out of memory: the feed reports the failure
  }
}

}  // namespace sorvat
