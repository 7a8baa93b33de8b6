#include "cli/bench.h"

#include <fmt/core.h>
#include <openssl/evp.h>

#include <chrono>
#include <cmath>
#include <memory>

#include "cli/bench_json.h"
#include "cli/model_choice.h"
#include "cli/output.h"
#include "cli/score.h"
#include "cli/terminal.h"
#include "cli/transcribe.h"
#include "library/bindings.h"
#include "library/decode.h"
#include "library/driver.h"
#include "library/export_json.h"
#include "library/files.h"
#include "library/keepawake.h"
#include "library/recognizer.h"
#include "sorvat_text.h"
#include "sorvat.h"

namespace sorvat::cli {
namespace {

namespace fs = std::filesystem;

constexpr const char *kMediaExtensions[] = {"mp3", "mp4", "m4a", "m4v", "mov", "wav", "aac",  "aif",  "caf",  "ogg",
                                            "mkv", "wma", "wmv", "avi", "3gp", "amr", "aiff", "flac", "opus", "webm"};

bool media_name(const std::string &name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  std::string ext = lower_case(name.substr(dot + 1));
  for (const char *known : kMediaExtensions)
    if (ext == known) return true;
  return false;
}

struct Totals {
  size_t files = 0;
  double audio = 0, seconds = 0;
  size_t scored = 0, identical = 0;
  uint64_t words = 0, word_errors = 0, char_edits = 0;
};

// What a reference gave: its text, nothing to read (missing, or a folder, a
// FIFO or a device in its place, never waited on, or past 64 MiB, far more
// than any transcript's text), or a file that is not UTF-8 text.
struct NoReference {};
struct NotUtf8 {};
using Reference = std::variant<std::string, NoReference, NotUtf8>;

Reference read_reference(const fs::path &path) {
  files::ReadResult read = files::read_small_file(path, size_t(64) << 20);
  auto *text = std::get_if<std::string>(&read);
  if (!text) return NoReference{};
  if (!text::valid_utf8(*text)) return NotUtf8{};
  return std::move(*text);
}

// A reference without a word has no word error rate: every word of the
// transcript is an error against nothing. Such a file is scored as "no
// words" and kept out of the totals; an empty transcript against it is
// still identical.
bool has_wer(const Score &score) { return score.words > 0 || score.identical; }

std::string plural(uint64_t n) { return n == 1 ? "" : "s"; }

double overall_wer(const Totals &t) {
  return t.words == 0 ? 0.0 : 100.0 * static_cast<double>(t.word_errors) / static_cast<double>(t.words);
}

}  // namespace

std::string format_clock(double seconds) {
  double rounded = std::round(seconds);
  long long total = std::isfinite(rounded) ? static_cast<long long>(rounded) : 0;
  if (total >= 3600) return fmt::format("{}:{:02}:{:02}", total / 3600, total / 60 % 60, total % 60);
  return fmt::format("{}:{:02}", total / 60, total % 60);
}

std::string compact_segments_json(std::span<const Segment> segments) {
  std::string out = "[";
  for (size_t s = 0; s < segments.size(); ++s) {
    const Segment &seg = segments[s];
    if (s > 0) out += ',';
    out += "{\"start\":" + bench_number(seg.start) + ",\"end\":" + bench_number(seg.end) +
           ",\"text\":" + text::json_quoted(seg.text) + ",\"words\":[";
    for (size_t w = 0; w < seg.words.size(); ++w) {
      const Word &word = seg.words[w];
      if (w > 0) out += ',';
      out += "{\"start\":" + bench_number(word.start) + ",\"end\":" + bench_number(word.end) +
             ",\"text\":" + text::json_quoted(word.text) + "}";
    }
    out += "]";
    if (seg.speaker) out += ",\"speaker\":" + std::to_string(*seg.speaker);
    out += "}";
  }
  return out + "]";
}

std::string transcript_sha256(std::span<const Segment> segments) {
  std::string json = compact_segments_json(segments);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(json.data(), json.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

std::variant<std::vector<fs::path>, std::string> collect_folder_files(const fs::path &folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code kind;
    if (!it->is_regular_file(kind)) continue;  // follows links
    if (media_name(it->path().filename().string())) files.push_back(it->path());
  }
  if (ec) return fmt::format("couldn't read {}: {}", folder.string(), ec.message());
  // fs::path compares component by component, each in byte order.
  std::sort(files.begin(), files.end());
  return files;
}

std::string compiler_name() { return sv_compiler(); }

Outcome run_bench(const CliOptions &options) {
  KeepAwake awake(kReasonCliTiming);
  // A reference folder that isn't there (a typo) would score nothing and
  // still end well: every row would say "no reference" and the run would
  // look like a success.
  if (options.ref) {
    std::error_code ec;
    fs::directory_iterator listing(*options.ref, ec);
    if (ec) return fmt::format("couldn't read {}: {}", *options.ref, ec.message());
  }
  std::vector<std::string> inputs;
  for (const std::string &argument : options.files) {
    std::error_code ec;
    if (fs::is_directory(argument, ec)) {
      auto listed = collect_folder_files(argument);
      if (auto *failure = std::get_if<std::string>(&listed)) return std::move(*failure);
      auto &found = std::get<std::vector<fs::path>>(listed);
      if (found.empty()) return fmt::format("no audio or video in {}", argument);
      for (const auto &p : found) inputs.push_back(p.string());
    } else {
      inputs.push_back(argument);
    }
  }

  auto path = resolve_model_path(options.model);
  if (auto *failure = std::get_if<std::string>(&path)) return std::move(*failure);
  const fs::path &model_path = std::get<fs::path>(path);
  auto loaded = Recognizer::start(model_path, options.threads);
  if (auto *failure = std::get_if<std::string>(&loaded)) return std::move(*failure);
  const Recognizer &recognizer = std::get<Recognizer>(loaded);
  auto encoder = choose_encoder(recognizer.handle(), recognizer.model_ref(), model_path, options.quiet, options.cpu);
  if (auto *failure = std::get_if<std::string>(&encoder)) return std::move(*failure);
  const bool json = options.format == "json";
  ProgressLine progress(!options.quiet && stderr_is_terminal());

  const std::string name = model_name(recognizer.model_ref()), label = std::get<Encoder>(encoder).label,
                    backend = backend_name(), compiler = compiler_name();
  const int threads = recognizer.threads();
  // The results are what this command is for: one that can't be written
  // ends the command with the reason.
  if (!json) {
    std::string header = fmt::format("sorvat-cli {}\nmodel    {}\nencoder  {}\nbackend  {}\ncompiler {}\nthreads  {}\n",
                                     kVersion, text::terminal_safe(name), text::terminal_safe(label), backend, text::terminal_safe(compiler), threads);
    if (int err = write_stdout(header)) return stdout_failure(err);
  }

  Totals totals;
  size_t failed = 0;
  nlohmann::json files = nlohmann::json::array();
  for (const std::string &argument : inputs) {
    std::string display = display_name(argument);
    auto fail = [&](const std::string &text) {
      progress.clear();
      failure_line(display, text);
      ++failed;
    };
    progress.show(display + ": reading the audio");
    DecodeResult decoded = decode_file(argument);
    if (auto *failure = std::get_if<std::optional<DecodeError>>(&decoded)) {
      fail(problem_message(decode_problem(*failure)));
      continue;
    }
    const std::vector<float> &samples = std::get<std::vector<float>>(decoded);

    // Only recognition and sentence building are timed.
    auto started = std::chrono::steady_clock::now();
    ConsoleRun how;
    how.quiet = true;
    how.progress = [&](double fraction) { progress.show(percent_text(display, fraction)); };
    auto transcribed = transcribe_console(recognizer.model_ref(), recognizer.ref(), samples, how);
    if (auto *error = std::get_if<std::string>(&transcribed)) {
      fail(*error);
      continue;
    }
    const ConsoleTranscript &run = std::get<ConsoleTranscript>(transcribed);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    double audio = static_cast<double>(samples.size()) / SV_SAMPLE_RATE;
    std::string digest = transcript_sha256(run.segments);
    std::string text;
    for (size_t i = 0; i < run.segments.size(); ++i) text += (i ? "\n" : "") + run.segments[i].text;
    progress.clear();

    std::optional<Reference> reference;  // --ref given
    std::optional<Score> score;          // and the reference read
    if (options.ref) {
      reference = read_reference(fs::path(*options.ref) / (fs::path(argument).stem().native() + ".txt"));
      if (auto *ref_text = std::get_if<std::string>(&*reference)) score = score_transcript(text, *ref_text);
    }
    double factor = audio / seconds;
    if (!json) {
      std::string suffix;
      if (reference && std::holds_alternative<NoReference>(*reference)) {
        suffix = "  no reference";
      } else if (reference && std::holds_alternative<NotUtf8>(*reference)) {
        suffix = "  no reference: not UTF-8 text";
      } else if (score && score->identical) {
        suffix = "  identical";
      } else if (score && !has_wer(*score)) {
        suffix = fmt::format("  no words in the reference, {} character edit{}", score->char_edits,
                             plural(score->char_edits));
      } else if (score) {
        suffix = fmt::format("  WER {:.3f}%, {} character edit{}", score->wer, score->char_edits,
                             plural(score->char_edits));
      }
      std::string row = fmt::format("{:>9}  {:>9.2f} s  {:>7.1f}x  {}{}\n", format_clock(audio), seconds, factor,
                                    text::terminal_safe(display), suffix);
      if (int err = write_stdout(row)) return stdout_failure(err);
    } else {
      nlohmann::json file{{"audio_seconds", audio}, {"file", display}, {"seconds", seconds},
                          {"transcript_sha256", digest}, {"x_real_time", factor}};
      if (reference) file["reference"] = score ? score_to_json(*score) : nlohmann::json(nullptr);
      // No word error rate exists against a reference without words.
      if (score && !has_wer(*score)) file["reference"]["wer"] = nullptr;
      files.push_back(std::move(file));
    }
    ++totals.files;
    totals.audio += audio;
    totals.seconds += seconds;
    if (score && has_wer(*score)) {
      const Score &s = *score;
      ++totals.scored;
      totals.identical += s.identical ? 1 : 0;
      totals.words += s.words;
      totals.word_errors += s.word_errors;
      totals.char_edits += s.char_edits;
    }
  }

  if (totals.files > 0) {
    std::string out;
    if (!json) {
      out = fmt::format("{:>9}  {:>9.2f} s  {:>7.1f}x  all {} file{}\n", format_clock(totals.audio), totals.seconds,
                        totals.audio / totals.seconds, totals.files, plural(totals.files));
      if (totals.scored > 0 && totals.identical == totals.scored) {
        out += fmt::format("{} of {} transcripts identical to their references\n", totals.scored, totals.scored);
      } else if (totals.scored > 0) {
        out += fmt::format(
            "{} of {} transcripts identical to their references; WER {:.3f}% ({} of {} words), {} character edit{}\n",
            totals.identical, totals.scored, overall_wer(totals), totals.word_errors, totals.words, totals.char_edits,
            plural(totals.char_edits));
      }
    } else {
      nlohmann::json report{{"audio_seconds", totals.audio}, {"backend", backend},   {"compiler", compiler},
                            {"encoder", label},              {"files", files},       {"model", name},
                            {"seconds", totals.seconds},     {"sorvat_cli", std::string(kVersion)},
                            {"threads", threads},            {"x_real_time", totals.audio / totals.seconds}};
      if (totals.scored > 0)
        report["reference"] = {{"char_edits", totals.char_edits}, {"files", totals.scored},
                               {"identical", totals.identical},   {"wer", overall_wer(totals)},
                               {"word_errors", totals.word_errors}, {"words", totals.words}};
      out = pretty_json(report) + "\n";
    }
    if (int err = write_stdout(out)) return stdout_failure(err);
  }
  return failed > 0 ? 1 : 0;
}

}  // namespace sorvat::cli
