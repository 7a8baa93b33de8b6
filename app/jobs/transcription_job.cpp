// The transcription job: one media file to a stored transcript, everything
// the page learns coming as "job" events.
#include <chrono>
#include <mutex>

#include "app/jobs/job_events.h"
#include "app/jobs/jobs.h"
#include "app/models/loaded_models.h"
#include "app/jobs/media_decode.h"
#include "app/records/page_path.h"
#include "app/recent/playback_cache.h"
#include "app/recent/recent.h"
#include "library/driver.h"
#include "library/keepawake.h"
#include "store/editions.h"
#include "store/models_folder.h"
#include "store/settings.h"

namespace sorvat::app {

namespace {

// Jobs of this process take turns from decoding on: a job queued behind
// another holds no samples while it waits (50 queued jobs would otherwise
// each hold a whole decoded file). The page runs one job at a time anyway.
std::mutex &job_turn() {
  static std::mutex turn;
  return turn;
}

// The recent id stays in use (its playback copy safe from the start-up
// sweep) until the job has saved or given up.
struct RecentIdGuard {
  std::optional<fs::path> data_folder;
  std::string id;
  ~RecentIdGuard() { release_recent_id(data_folder, id); }
};

// Clears the running job's model path on every way out once it was set.
struct JobModelGuard {
  AppState &state;
  bool set = false;
  ~JobModelGuard() {
    if (!set) return;
    std::lock_guard<std::mutex> g(state.job_model.lock);
    state.job_model.value.reset();
  }
};

struct AssertionGuard {
  Assertion assertion;
  ~AssertionGuard() { release_idle_sleep(std::move(assertion)); }
};

std::string file_name_text(const fs::path &path) {
  // The page's texts are UTF-8; the name's bytes are kept, json_text
  // replaces what is not UTF-8 when the record is written.
  return path.filename().string();
}

}  // namespace

void run_transcription_job(AppHandle &app, uint32_t job_id, std::filesystem::path path) {
  AssertionGuard keep_awake{prevent_idle_sleep("sorvat is transcribing")};
  AppState &state = app.state();
  clear_if_own(state.stop, job_id);
  auto job_start = std::chrono::steady_clock::now();
  auto base = [job_id](const char *step) {
    JobEvent e;
    e.id = job_id;
    e.step = step;
    return e;
  };

  JobEvent reading = base("reading");
  reading.eta = -1;
  emit_job_event(app, reading);

  std::lock_guard<std::mutex> turn(job_turn());
  MediaSamples decoded = decode_media(path);
  if (auto *failure = std::get_if<std::optional<DecodeError>>(&decoded)) {
    emit_job_error(app, job_id, decode_problem(*failure));
    return;
  }
  const std::vector<float> samples = std::move(std::get<std::vector<float>>(decoded));
  const double duration = static_cast<double>(samples.size()) / 16000.0;
  const double fps = media_fps(path);

  std::optional<fs::path> id_folder;
  if (FolderLookup lookup = app.app_data_dir(); auto *folder = std::get_if<fs::path>(&lookup)) id_folder = *folder;
  const RecentIdGuard id_guard{id_folder, new_recent_id(id_folder)};
  const std::string &recent_id = id_guard.id;
  std::optional<std::string> audio;
  FolderLookup cache = app.audio_cache_dir();
  if (auto *folder = std::get_if<fs::path>(&cache)) {
    auto written = write_playback_wav(*folder, recent_id, samples);
    if (auto *p = std::get_if<fs::path>(&written)) audio = p->string();
  }
  std::vector<uint8_t> peaks = waveform_outline(samples);

  FolderLookup data = app.app_data_dir();
  if (auto *why = std::get_if<std::string>(&data)) {
    emit_job_error(app, job_id, Problem{"problem.unexpected", {}, *why});
    return;
  }
  const fs::path data_folder = std::get<fs::path>(data);
  store::Settings settings = store::read_settings(data_folder);
  std::optional<fs::path> model_path = store::chosen_model_file(data_folder, settings);
  if (!model_path) {
    emit_job_error(app, job_id, Problem{"transcribe.no_model", {}, {}});
    return;
  }
  std::optional<fs::path> speaker_path;
  if (settings.prefs.speakers) speaker_path = store::speaker_model_path(data_folder);
  const bool with_speakers = speaker_path.has_value();

  JobModelGuard job_model{state};
  {
    std::lock_guard<std::mutex> g(state.job_model.lock);
    state.job_model.value = model_path->string();
    job_model.set = true;
  }

  JobServices services(app, duration);
  std::vector<Segment> sentences;
  std::vector<Stretch> stretches;
  std::string diarizer_name, model_name_text;
  std::optional<std::string> failure;
  bool finished = false, rebuilt = false, neural = false;
  double transcribed = 0;
  {
    std::unique_lock<std::mutex> speech_lock(state.speech_model.lock);
    std::unique_lock<std::mutex> speaker_lock;
    if (with_speakers) speaker_lock = std::unique_lock<std::mutex>(state.speaker_model.lock);

    auto &speech_slot = state.speech_model.value;
    auto &speaker_slot = state.speaker_model.value;
    bool loaded = asr_model_loaded(speech_slot, data_folder, *model_path) &&
                  (!with_speakers || (speaker_slot && same_model_path(speaker_slot->path, speaker_path->string())));
    JobEvent first = base(loaded ? "transcribing" : "loading");
    first.eta = -1;
    first.duration = duration;
    first.peaks = peaks;
    first.audio = audio;
    first.fps = fps;
    first.speakers = with_speakers;
    emit_job_event(app, first);

    auto asr = load_asr_model(speech_slot, data_folder, *model_path);
    if (auto *why = std::get_if<std::string>(&asr)) {
      emit_job_error(app, job_id, problem_key_for("transcribe.cant_load_model", *why));
      return;
    }
    LoadedRecognizer &recognizer = *std::get<LoadedRecognizer *>(asr);
    std::optional<SpeakerContext> speakers;
    if (with_speakers) {
      auto diar = load_diarizer(speaker_slot, *speaker_path);
      if (auto *why = std::get_if<std::string>(&diar)) {
        emit_job_error(app, job_id, problem_key_for("transcribe.cant_load_model", *why));
        return;
      }
      LoadedDiarizer &d = *std::get<LoadedDiarizer *>(diar);
      diarizer_name = model_name(d.diarizer.model_ref());
      SpeakerContext context;
      context.model = d.diarizer.model_ref();
      context.diarizer = d.diarizer.handle();
      context.n_spk = d.diarizer.speakers();
      speakers = with_quit_check(std::move(context), quiet_check(services, job_id));
    }
    if (!loaded) {
      JobEvent go = base("transcribing");
      go.eta = -1;
      go.duration = duration;
      emit_job_event(app, go);
    }

    auto run_start = std::chrono::steady_clock::now();
    TranscriptionRun run(recognizer.recognizer.model_ref(), samples);
    run.rate = static_cast<double>(sv_model_rate(recognizer.recognizer.model()));
    run.services = &services;
    run.progress = ProgressContext{job_id, run_start};
    bool stopped_early = state.stop.load(std::memory_order_relaxed) == job_id;
    if (!stopped_early) {
      if (speakers) run.diarization = start_diarizer(*speakers);
      RunOutcome outcome = run_recognizer(recognizer.recognizer.ref(), samples,
                                          [&run](const ChunkView &v) { return on_chunk_job(run, v); });
      if (auto *error = std::get_if<std::string>(&outcome)) {
        failure = *error;
      } else {
        finished = std::get<bool>(outcome);
        rebuilt = finished && run.repeated && !run.error;
        if (auto error = finish_run(run, finished, false)) failure = *error;
      }
    }
    if (!failure) sentences = std::move(run.segments);
    transcribed = seconds_since(run_start);
    model_name_text = model_name(recognizer.recognizer.model_ref());
    neural = recognizer.neural;
    if (speakers) {
      stretches = speakers->stretches;
      if (!speakers->done) diarizer_name.clear();
    } else {
      diarizer_name.clear();
    }
  }

  if (!failure && finished && neural) store::note_model_worked(data_folder, *model_path);
  clear_if_own(state.stop, job_id);
  clear_if_own(state.quiet, job_id);

  if (failure) {
    emit_job_error(app, job_id, problem_key_for("transcribe.failed", *failure));
    return;
  }
  if (!finished) {
    JobEvent stopped = base("stopped");
    stopped.duration = duration;
    emit_job_event(app, stopped);
    return;
  }

  Transcript t;
  t.id = recent_id;
  // The page's form of the path: one to one with its bytes, so `existing`
  // and reopening find a name that is not UTF-8.
  t.path = page_path_text(path);
  t.name = file_name_text(path);
  t.model = model_name_text;
  t.duration = duration;
  t.finished = time_now_seconds();
  t.took = seconds_since(job_start);
  t.transcribed = transcribed;
  t.fps = fps;
  std::tie(t.size, t.modified) = file_size_and_mtime(path);
  t.peaks = peaks;
  t.segments = sentences;
  t.stretches = stretches;
  t.diarizer = diarizer_name;

  JobEvent done = base("done");
  done.done = 1;
  done.duration = duration;
  done.took = t.took;
  done.transcribed = transcribed;
  done.model = model_name_text;
  done.stretches = stretches;
  done.diarizer = diarizer_name;
  // A chunk delivered twice made the stored sentences differ from those the
  // page received: the page gets the whole rebuilt list to replace its own.
  if (rebuilt) done.segments = sentences;

  auto saved = save_transcript(data_folder, t);
  if (auto *why = std::get_if<std::string>(&saved)) {
    // The transcript is shown but not kept: the page must say so.
    done.problem = Problem{"problem.unexpected", {}, *why};
  } else {
    done.recent = recent_id;
    if (auto *folder = std::get_if<fs::path>(&cache)) {
      std::error_code ec;
      for (const std::string &id : std::get<std::vector<std::string>>(saved))
        fs::remove(*folder / (id + ".wav"), ec);
      std::vector<std::string> ids;
      for (const RecentItem &item : read_index(data_folder)) ids.push_back(item.id);
      trim_playback_cache(*folder, ids);
    }
  }
  emit_job_event(app, done);
}

}  // namespace sorvat::app
