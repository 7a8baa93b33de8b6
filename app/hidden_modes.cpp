#include "app/hidden_modes.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/models/encoder_choice.h"
#include "app/records/page_json.h"
#include "app/records/page_path.h"
#include "library/bindings.h"
#include "library/decode.h"
#include "library/driver.h"
#include "library/problem.h"
#include "library/recognizer.h"
#include "store/catalog.h"
#include "store/download_state.h"
#include "store/download_worker.h"
#include "store/editions.h"
#include "store/paths.h"
#include "sorvat.h"
#include "sorvat_text.h"

namespace sorvat::app {

namespace {

using Clock = std::chrono::steady_clock;

int fail(const std::string &message) {
  std::fprintf(stderr, "sorvat: %s\n", message.c_str());
  return 1;
}

// A download's failure: the line end first closes its progress line.
int fail_download(const std::string &message) {
  std::fprintf(stderr, "\nsorvat: %s\n", message.c_str());
  return 1;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

int transcribe_mode(const std::vector<std::string> &args) {
  if (args.size() < 2) return fail("--transcribe FILE [--model SVF] [--json]");
  const std::string &file = args[1];
  bool json = false;
  for (const std::string &a : args) json = json || a == "--json";

  std::optional<std::string> model_path;
  for (size_t i = 0; i < args.size(); i++) {
    if (args[i] != "--model") continue;
    if (i + 1 >= args.size()) return fail("--model needs a path");
    model_path = args[i + 1];
    break;
  }
  if (!model_path) {
    const char *env = std::getenv("SORVAT_MODEL");
    if (!env || !text::valid_utf8(env)) return fail("--model SVF, or SORVAT_MODEL");
    model_path = env;
  }

  Clock::time_point t0 = Clock::now();
  DecodeResult decoded = decode_file(file);
  if (auto *failure = std::get_if<std::optional<DecodeError>>(&decoded)) {
    return fail(problem_message(decode_problem(*failure)));
  }
  std::vector<float> samples = std::get<std::vector<float>>(std::move(decoded));
  double fps = probe_media_fps(file);

  Clock::time_point t1 = Clock::now();
  auto started = Recognizer::start(*model_path);
  if (auto *error = std::get_if<std::string>(&started)) return fail(*error);
  const Recognizer &recognizer = std::get<Recognizer>(started);

  if (auto data = store::app_data_dir_fallback()) {
    auto encoder = store::encoder_for_model_file(*data, *model_path);
    auto choice = choose_encoder_edition(recognizer.handle(), recognizer.model(), encoder);
    if (auto *error = std::get_if<std::string>(&choice)) return fail(*error);
  }

  auto result = transcribe_samples(recognizer.model_ref(), recognizer.ref(), samples,
                                   /*quiet=*/json, stdout);
  if (auto *error = std::get_if<std::string>(&result)) return fail(*error);
  const std::vector<Segment> &segments = std::get<std::vector<Segment>>(result);
  if (json) {
    std::string line = segments_json(segments) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  std::fflush(stdout);

  char video[64] = "";
  if (fps > 0) std::snprintf(video, sizeof video, ", video at %.3f fps", fps);
  std::fprintf(stderr, "%zu segments, %.3f s of audio%s: decoded in %.3f s, transcribed in %.3f s (%s, %s, %d threads)\n",
               segments.size(), static_cast<double>(samples.size()) / SV_SAMPLE_RATE, video,
               std::chrono::duration<double>(t1 - t0).count(), seconds_since(t1), model_name(recognizer.model_ref()).c_str(),
               backend_name().c_str(), recognizer.threads());
  return 0;
}

int download_mode(const std::vector<std::string> &args) {
  if (args.size() < 2) return fail_download("--download NAME DIR");
  const store::CatalogModel *model = nullptr;
  if (args[1] == "parakeet-tdt-0.6b-v2" || args[1] == "parakeet-tdt-0.6b-v3") model = store::catalog_model(args[1]);
  if (!model) return fail_download("no such model");
  if (args.size() < 3) return fail_download("--download NAME DIR");
  std::filesystem::path dir = args[2];

  std::shared_ptr<store::DownloadShared> shared = store::download_progress_for(dir, *model);
  if (!shared) return fail_download("nothing to download");
  shared->pause.store(false);
  auto channel = std::make_shared<store::OneShot<std::filesystem::path>>();
  store::ProblemText problem_text = [](const Problem &p) { return problem_message(p); };
  try {
    store::start_download_thread(*shared, [dir, shared, model, channel, problem_text] {
      store::console_download_entry(dir, shared, model, channel, problem_text);
    });
  } catch (const std::system_error &e) {
    return fail_download(std::string("the download could not start: ") + e.what());
  }
  while (shared->running.load(std::memory_order_acquire)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (auto path = channel->take()) {
    std::printf("\nverified: %s\n", path->c_str());
    return 0;
  }
  store::DownloadProgress last = store::download_snapshot(*shared);
  return fail_download(last.problem ? problem_text(*last.problem) : std::string());
}

}  // namespace sorvat::app
