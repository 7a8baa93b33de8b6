// The thin layer between the engine's C interface and the rest of the native
// side: texts instead of NUL-terminated buffers, owned vectors instead of
// caller-sized arrays, closures instead of callbacks with a user pointer.
// Nothing thrown ever unwinds through the engine.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "library/engine.h"

namespace sorvat {

// Engine text up to its NUL, with invalid UTF-8 replaced by U+FFFD.
std::string engine_text(const char *text);
// A path as the engine takes it: its bytes as they are (a name that is not
// UTF-8 still names its file); none when it holds a NUL byte.
std::optional<std::string> engine_path(const std::filesystem::path &path);

// A model loaded from a file, freed with the object.
class LoadedModel {
 public:
  LoadedModel() = default;
  explicit LoadedModel(sv_model *handle) : handle_(handle) {}
  LoadedModel(LoadedModel &&other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  LoadedModel &operator=(LoadedModel &&other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
  }
  ~LoadedModel() { sv_model_free(handle_); }
  sv_model *get() const { return handle_; }
  ModelRef ref() const { return {&real_engine(), handle_}; }

 private:
  sv_model *handle_ = nullptr;
};

// Why `path` can't be a model file, before anything opens it: "{path}: No
// such file or directory", "{path}: a FIFO, not a file" (a FIFO would hang
// the open, a device or a folder would only fail later with a puzzling
// reason); none for a regular file (links followed).
std::optional<std::string> check_model_file(const std::filesystem::path &path);
// The model, or the reason: `check_model_file`, "bad path" for a NUL in
// the path, or the engine's.
std::variant<LoadedModel, std::string> model_load(const std::filesystem::path &path);
std::string model_name(ModelRef model);
std::string backend_name();
std::string tokens_text(ModelRef model, std::span<const sv_token> tokens);
size_t word_count(ModelRef model, std::span<const sv_token> tokens);
// Attaches (with a folder) or detaches (without) the Core ML encoder; the
// engine's reason on failure.
std::optional<std::string> use_neural_engine(sv_asr *asr,
                                             const std::optional<std::filesystem::path> &folder);
// SORVAT_THREADS as a signed 32-bit number; 0 (every core) otherwise.
int32_t thread_count();
// The thread count a recognizer or diarizer is made with for a request of
// `threads`: 0 or less stays (the engine's one thread per core); more
// threads than the processors this process may run on gain nothing and cost
// a worker and its scratch each, so a larger request gets that many.
int32_t usable_threads(int32_t threads);
std::optional<std::string> guess_language(std::span<const std::string> texts,
                                          Engine &engine = real_engine());
std::vector<sv_speaker_segment> speaker_turns(ModelRef diarizer_model,
                                              std::span<const float> probabilities);
std::vector<int32_t> speakers_for_spans(ModelRef diarizer_model,
                                        std::span<const float> probabilities,
                                        uint32_t samples_per_frame,
                                        std::span<const sv_span> spans);

// One delivery of a chunk, borrowing the engine's tokens for the call.
struct ChunkView {
  std::span<const sv_token> tokens;
  int64_t index = 0;
  int64_t count = 0;  // chunks planned; 0 while unknown
  int64_t start = 0, end = 0;
  int64_t done = 0, total = 0;
  int32_t retried = 0;
  uint32_t first_frame = 0;
  bool provisional = false;
  bool last = false;
};

ChunkView chunk_view(const sv_chunk_result &result);

// The user pointer of a transcription run: the per-chunk closure (nonzero
// asks the engine to stop) and what escaped it.
struct ChunkCallbackRecord {
  std::function<int(const ChunkView &)> closure;
  std::exception_ptr captured;
};

extern "C" int chunk_callback(void *user, const sv_chunk_result *result);

// The user pointer of a diarizer feed: the probabilities so far, and the
// question, asked after each diarizer step, whether to stop the feed (none:
// never).
struct ProbabilityCollector {
  std::vector<float> *probabilities = nullptr;
  int n_spk = 1;
  const std::function<bool()> *stop = nullptr;
};

// diar_callback's answer once the collector's question says stop; the feed
// ends and returns it.
inline constexpr int kDiarStopped = 2;

extern "C" int diar_callback(void *user, uint64_t first_frame, uint64_t n_frames,
                             const float *probs);

}  // namespace sorvat
