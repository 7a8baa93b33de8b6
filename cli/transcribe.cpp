/*
 * Transcribes each file named on the command line and places its transcript, with one stderr line
 * per file that fails. transcribe_files does its checks first: an output that names an input or a
 * model file is refused, and the speaker model file is checked. Only then does it start the
 * recognizer, choose an encoder and, when asked, start the diarizer. All of these are held in one
 * Setup shared by every file. For each file it works out the placement, checks that it can be
 * written, has transcribe_one decode, transcribe and render the file, and then writes the result.
 * A failure at any of these steps is reported through failure_line, and the run's outcome is 1 if
 * any file failed.
 */
#include "cli/transcribe.h"

#include <fmt/core.h>

#include <cmath>
#include <filesystem>
#include <optional>

#include "cli/json_chunks.h"
#include "cli/model_choice.h"
#include "cli/output.h"
#include "cli/terminal.h"
#include "library/decode.h"
#include "library/driver.h"
#include "library/keepawake.h"
#include "library/recognizer.h"
#include "library/render.h"
#include "sorvat_text.h"
#include "sorvat.h"

namespace sorvat::cli {

namespace {

// Filled once by transcribe_files and reused for every file; speakers is empty unless speaker
// labelling was asked for.
struct Setup {
  Recognizer recognizer;
  std::string encoder;
  std::string name;
  std::optional<Diarizer> speakers;
  std::string speakers_name;
};

// The transcript of one file, or its failure text.
std::variant<std::string, std::string> transcribe_one(const CliOptions &options, Setup &setup,
                                                      const std::string &argument, const std::string &name,
                                                      ProgressLine &progress) {
  using Result = std::variant<std::string, std::string>;
  // Both alternatives are std::string, so results must be built by index: index 0 is the
  // transcript, index 1 the failure text.
  auto failed = [](std::string text) { return Result(std::in_place_index<1>, std::move(text)); };
  progress.show(name + ": reading the audio");
  bool cut_short = false;
  // cut_short is set when the audio ends early; the samples before the cut still come back, so the
  // file is transcribed and only warned about.
  DecodeResult decoded = decode_file(argument, &cut_short);
  if (auto *failure = std::get_if<std::optional<DecodeError>>(&decoded))
    return failed(problem_message(decode_problem(*failure)));
  if (cut_short) {
    // Cleared first so the warning starts on a clean line rather than over the progress text.
    progress.clear();
    failure_line(name, "warning: " + problem_text(Problem{"decode.cut_short", {}, {}}));
  }
  const std::vector<float> &samples = std::get<std::vector<float>>(decoded);

  ConsoleRun how;
  how.quiet = true;
  // Declared outside the if so that the pointer in how.speakers stays valid through
  // transcribe_console.
  SpeakerContext context;
  if (setup.speakers) {
    context = speaker_context(*setup.speakers);
    how.speakers = &context;
  }
  how.progress = [&](double fraction) { progress.show(percent_text(name, fraction)); };
  auto transcribed = transcribe_console(setup.recognizer.model_ref(), setup.recognizer.ref(), samples, how);
  if (auto *error = std::get_if<std::string>(&transcribed)) return failed(*error);
  const ConsoleTranscript &run = std::get<ConsoleTranscript>(transcribed);

  std::vector<std::string> no_names;
  TranscriptView view;
  view.name = name;
  view.segments = run.segments;
  // Length in seconds: the sample count divided by SV_SAMPLE_RATE.
  view.duration = static_cast<double>(samples.size()) / SV_SAMPLE_RATE;
  view.model = setup.name;
  if (setup.speakers) {
    // With a diarizer, the speaker names are an empty list and even a single speaker gets a label.
    view.names = std::span<const std::string>(no_names);
    view.diarizer = setup.speakers_name;
    view.label_single_speaker = true;
  }
  // JSON is built from captions plus the run's chunks; every other format goes through
  // render_transcript.
  if (options.format == "json") {
    auto captions = build_captions(view);
    if (auto *error = std::get_if<std::string>(&captions))
      return failed(problem_message(unexpected_problem(*error)));
    return Result(std::in_place_index<0>,
                  write_json_with_chunks(view, std::get<std::vector<Caption>>(captions), run.chunks));
  }
  auto rendered = render_transcript(view, options.format, options.times);
  if (auto *problem = std::get_if<Problem>(&rendered)) return failed(problem_message(*problem));
  return Result(std::in_place_index<0>, std::move(std::get<std::string>(rendered)));
}

}  // namespace

void failure_line(std::string_view name, std::string_view text) {
  // Both parts are made terminal-safe, so a name holding ESC is shown as the text \x1b instead of
  // driving the terminal.
  std::string line = "sorvat-cli: " + text::terminal_safe(name) + ": " + text::terminal_safe(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string percent_text(const std::string &name, double fraction) {
  // Rounded to the nearest percent: 0.996 shows as 100 and 0.344 as 34.
  return fmt::format("{}: transcribing {}%", name, std::lround(fraction * 100));
}

std::string display_name(const std::string &argument) {
  // A file name is bytes; what is shown of it is text, its bad bytes
  // repaired.
  std::filesystem::path name = std::filesystem::path(argument).filename();
  // filename() is empty for an argument such as "dir/" and is "." or ".." for those arguments, so
  // the whole argument is shown instead.
  if (name.empty() || name == "." || name == "..") return text::repaired(argument);
  return text::repaired(name.native());
}

Outcome transcribe_files(const CliOptions &options) {
  // Held for the whole run and released when the function returns.
  KeepAwake awake(kReasonCliTranscribing);
  // These refusals come before any model loads, so a bad -o fails at once.
  if (auto refused = output_names_an_input(options.output, options.files)) return *refused;

  auto path = resolve_model_path(options.model);
  if (auto *failure = std::get_if<std::string>(&path)) return std::move(*failure);
  const fs::path &model_path = std::get<fs::path>(path);
  if (auto refused = output_names_a_model(options.output, model_path, "the speech model")) return *refused;
  // The speaker model's file is checked before the speech model loads, so
  // a wrong one fails at once, not after the wait.
  std::optional<fs::path> speaker_path;
  if (options.speakers) {
    auto diarizer_path = resolve_diarizer_path(options.diarizer);
    if (auto *failure = std::get_if<std::string>(&diarizer_path)) return std::move(*failure);
    speaker_path = std::get<fs::path>(diarizer_path);
    if (auto problem = check_model_file(*speaker_path)) return *problem;
    if (auto refused = output_names_a_model(options.output, *speaker_path, "the speaker model")) return *refused;
  }
  Setup setup;
  auto started = Recognizer::start(model_path, options.threads);
  if (auto *failure = std::get_if<std::string>(&started)) return std::move(*failure);
  setup.recognizer = std::move(std::get<Recognizer>(started));
  auto encoder = choose_encoder(setup.recognizer.handle(), setup.recognizer.model_ref(), model_path, options.quiet,
                                options.cpu);
  if (auto *failure = std::get_if<std::string>(&encoder)) return std::move(*failure);
  setup.encoder = std::get<Encoder>(encoder).label;
  setup.name = model_name(setup.recognizer.model_ref());
  if (speaker_path) {
    auto diarizer = Diarizer::start(*speaker_path, options.threads);
    if (auto *failure = std::get_if<std::string>(&diarizer)) return std::move(*failure);
    setup.speakers = std::move(std::get<Diarizer>(diarizer));
    setup.speakers_name = model_name(setup.speakers->model_ref());
  }
  // The progress line is drawn only when it isn't quiet and stderr is a terminal.
  ProgressLine progress(!options.quiet && stderr_is_terminal());

  size_t failed = 0;
  for (const std::string &argument : options.files) {
    std::string name = display_name(argument);
    Placement placement = place(options.output, argument, options.files.size());
    // Checked before transcribing, so an output that can't be written fails without the work being
    // done.
    std::optional<std::string> failure = check_writable(placement, argument, options.format);
    if (!failure) {
      auto result = transcribe_one(options, setup, argument, name, progress);
      if (result.index() == 1) {
        failure = std::get<1>(result);
      } else {
        // Cleared before the write, so the line naming the written file starts clean.
        progress.clear();
        auto written = write_transcript(placement, argument, options.format, std::get<0>(result));
        if (auto *error = std::get_if<std::string>(&written)) {
          failure = *error;
        } else if (!options.quiet && !std::holds_alternative<ToStdout>(placement)) {
          std::string line = text::terminal_safe(name) + ": " + text::terminal_safe(std::get<fs::path>(written).string()) + "\n";
          std::fwrite(line.data(), 1, line.size(), stderr);
        }
      }
    }
    // failure may come from the writability check, from transcribing or from the write.
    if (failure) {
      progress.clear();
      failure_line(name, *failure);
      failed++;
    }
  }
  return failed > 0 ? 1 : 0;
}

}  // namespace sorvat::cli
